// "leave": takes the data node and the meta node running on this host out of
// their cluster. Like join it finds them on the standard ports of this host
// (cmd/korvand-ctl/discovery), and says what it did.
#pragma once

#include <string>
#include <string_view>

#include "cmd/korvand-ctl/cli/command.h"

namespace korvand::cmd::korvand_ctl::leave {

class Command : public cli::Command {
 public:
  using cli::Command::Command;

  // `args`: [-y] [addr]. The answers to the prompts come from standard input.
  Error Run(const std::vector<std::string>& args);

  // The result line of one kind of node ("data" or "meta").
  void printResults(std::string_view kind, const std::string& addr, bool removed, const Error& err);

 private:
  // What the search for one kind of node found and did.
  struct Removal {
    bool removed = false;
    std::string addr;
    Error err;
  };
  Removal removeData(const std::vector<std::string>& candidates, const meta::control::Client& probe);
  Removal removeMeta(const std::vector<std::string>& candidates, const meta::control::Client& probe);
  // Whether the node found (if any) is in a cluster and the operator agrees
  // to its removal; says why not otherwise. `title` is `kind` at the head
  // of a line.
  bool readyToRemove(bool found, std::string_view kind, std::string_view title, const std::string& addr,
                     bool inCluster);
  bool confirmed(const std::string& prompt);
  bool yes_ = false;  // -y
};

}  // namespace korvand::cmd::korvand_ctl::leave
