// "truncate-shards [-delay d]": the current shard groups end at now plus the
// delay, so that later writes go to new groups, which include nodes added
// since.
#pragma once

#include "cmd/korvand-ctl/cli/command.h"

namespace korvand::cmd::korvand_ctl::truncate {

struct Command : cli::Command { using cli::Command::Command; Error Run(const cli::Words& args); };

}  // namespace korvand::cmd::korvand_ctl::truncate
