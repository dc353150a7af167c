// "join": adds the meta node and the data node running on this host to a
// cluster, through a meta node of that cluster. It is not told which nodes
// run here: it finds them (cmd/korvand-ctl/discovery) and adds the first
// node of each kind that answers.
#pragma once

#include "cmd/korvand-ctl/cli/command.h"

namespace korvand::cmd::korvand_ctl::join {

struct Command : cli::Command {
  using cli::Command::Command;

  // `args`: [-v] [addr].
  Error Run(const std::vector<std::string>& args);

  bool verbose = false;  // -v
};

}  // namespace korvand::cmd::korvand_ctl::join
