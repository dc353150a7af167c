// "add-data" and "add-meta": add a node to the cluster through the bound
// meta node and print what it recorded.
#pragma once

#include "cmd/korvand-ctl/cli/command.h"

namespace korvand::cmd::korvand_ctl::add {

// "add-data <addr>": the data node at the TCP address joins.
struct DataCommand : cli::Command { using cli::Command::Command; Error Run(const cli::Words& args); };

// "add-meta <addr>": the meta node at the HTTP address joins. Its option
// parsing never ends the run: a rejected option prints the usage and the
// command goes on with the words after it.
struct MetaCommand : cli::Command { using cli::Command::Command; Error Run(const cli::Words& args); };

}  // namespace korvand::cmd::korvand_ctl::add
