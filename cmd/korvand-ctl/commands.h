// The command table of korvand-ctl: each command's name, the description the
// global usage lists and how it runs, in the order of the usage.
#pragma once

#include <string>
#include <vector>

#include "cmd/korvand-ctl/cli/command.h"

namespace korvand::cmd::korvand_ctl {

using cli::Context;

struct CommandRow {
  std::string name;  // matched exactly, with its case
  std::string description;
  cli::CommandRun run;
};

// The 19 commands.
std::vector<CommandRow> commandTable();

}  // namespace korvand::cmd::korvand_ctl
