// "kill-copy-shard <srcAddr> <destAddr> <shardID>": aborts a shard copy
// under way.
#pragma once

#include "cmd/korvand-ctl/cli/command.h"

namespace korvand::cmd::korvand_ctl::kill {

struct ShardCommand : cli::Command { using cli::Command::Command; Error Run(const cli::Words& args); };

}  // namespace korvand::cmd::korvand_ctl::kill
