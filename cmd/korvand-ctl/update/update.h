// "update-data <old-addr> <new-addr>": the meta store records a data node
// under a new TCP address.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "cmd/korvand-ctl/config/config.h"
#include "pkg/errors/errors.h"

namespace korvand::cmd::korvand_ctl::update {


class DataCommand {
 public:
  DataCommand(config::Config settings, std::ostream& out, std::ostream& err)
      : c(std::move(settings)), Stdout(out), Stderr(err) {}

  Error Run(const std::vector<std::string>& args);

  config::Config c;
  std::ostream& Stdout;
  std::ostream& Stderr;
};

}  // namespace korvand::cmd::korvand_ctl::update
