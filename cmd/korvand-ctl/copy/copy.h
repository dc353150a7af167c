// "copy-shard <srcAddr> <destAddr> <shardID>": the bound meta node has the
// destination data node copy a shard from the source. "kill-copy-shard"
// shares its words and its run.
#pragma once

#include <string_view>

#include "cmd/korvand-ctl/cli/command.h"

namespace korvand::cmd::korvand_ctl::copy {

struct ShardCommand : cli::Command { using cli::Command::Command; Error Run(const cli::Words& args); };

// What copy-shard and kill-copy-shard differ in: the name, the usage's
// summary, the call, and the lines of success and failure, each formatted
// with the shard ID, the source and the destination (and the call's error).
struct TransferCommand {
  std::string_view name;
  std::string_view summary;
  Error (meta::control::Client::*call)(std::string_view src, std::string_view dest, uint64_t shardID) const;
  std::string_view done;
  std::string_view failed;
};

// Parses, builds the client, checks the words, calls, prints.
Error runTransfer(const cli::Command& command, const TransferCommand& kind, const std::vector<std::string>& args);

}  // namespace korvand::cmd::korvand_ctl::copy
