// "update-data <old-addr> <new-addr>": the meta store records a data node
// under a new TCP address.
#pragma once

#include "cmd/korvand-ctl/cli/command.h"

namespace korvand::cmd::korvand_ctl::update {

struct DataCommand : cli::Command { using cli::Command::Command; Error Run(const cli::Words& args); };

}  // namespace korvand::cmd::korvand_ctl::update
