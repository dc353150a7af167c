// "remove-data", "remove-meta" and "remove-shard": take a data node, a meta
// node or one shard copy out of the cluster.
#pragma once

#include <string>

#include "cmd/korvand-ctl/cli/command.h"

namespace korvand::cmd::korvand_ctl::remove {

// "remove-data [-force] <addr>".
struct DataCommand : cli::Command { using cli::Command::Command; Error Run(const cli::Words& args); };

// "remove-meta [-y] [-force -tcpAddr <addr>] <http-addr>": asks the node
// itself to leave, or with -force has the bound meta node drop it. The
// prompt's answer comes from standard input.
struct MetaCommand : cli::Command {
  using Command::Command;
  Error Run(const std::vector<std::string>& args);

 private:
  // The node at `addr` is asked to leave.
  Error leave(const std::string& addr) const;
};

// "remove-shard <addr> <shardID>": deletes one shard from a data node.
struct ShardCommand : cli::Command { using cli::Command::Command; Error Run(const cli::Words& args); };

}  // namespace korvand::cmd::korvand_ctl::remove
