// "leave": takes the data node and the meta node running on this host out of
// their cluster. Like join it probes the standard ports of this host; it
// always ends with status 0 and says what it did.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/korvand-ctl/config/config.h"
#include "pkg/errors/errors.h"

namespace korvand::cmd::korvand_ctl::leave {

class Command {
 public:
  Command(config::Config settings, std::istream& in, std::ostream& out, std::ostream& err)
      : c(std::move(settings)), Stdin(in), Stdout(out), Stderr(err) {}

  // `args`: [-y] [addr].
  Error Run(const std::vector<std::string>& args);

  // The result line of one kind of node ("data" or "meta").
  void printResults(std::string_view kind, const std::string& addr, bool removed, const Error& err);

  config::Config c;
  std::istream& Stdin;  // the answers to the prompts
  std::ostream& Stdout;
  std::ostream& Stderr;

 private:
  bool confirmed(const std::string& prompt);
  bool yes_ = false;  // -y
};

}  // namespace korvand::cmd::korvand_ctl::leave
