// The read-only views of the cluster: "show" (the nodes), "show-shards"
// (every shard with its time range and owners) and "copy-shard-status"
// (the shard copies under way), each an aligned table on standard output.
#pragma once

#include <cstdint>
#include <string>

#include "cmd/korvand-ctl/cli/command.h"

namespace korvand::cmd::korvand_ctl::status {

// "show".
struct NodesCommand : cli::Command { using cli::Command::Command; Error Run(const cli::Words& args); };

// "show-shards [-v]".
struct ShardsCommand : cli::Command { using cli::Command::Command; Error Run(const cli::Words& args); };

// "copy-shard-status".
struct Command : cli::Command { using cli::Command::Command; Error Run(const cli::Words& args); };

// The short form of a shard owner that "show-shards" prints without -v.
struct LocalShardOwner {
  uint64_t ID = 0;
  std::string TCPAddr;
};

}  // namespace korvand::cmd::korvand_ctl::status
