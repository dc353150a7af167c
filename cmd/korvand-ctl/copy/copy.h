// "copy-shard <srcAddr> <destAddr> <shardID>": the bound meta node has the
// destination data node copy a shard from the source.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "cmd/korvand-ctl/config/config.h"
#include "pkg/errors/errors.h"

namespace korvand::cmd::korvand_ctl::copy {


class ShardCommand {
 public:
  ShardCommand(config::Config settings, std::ostream& out, std::ostream& err)
      : c(std::move(settings)), Stdout(out), Stderr(err) {}

  Error Run(const std::vector<std::string>& args);

  config::Config c;
  std::ostream& Stdout;
  std::ostream& Stderr;
};

// The words of copy-shard and kill-copy-shard, checked; the failure is the
// command's own.
struct Transfer {
  std::string src;
  std::string dest;
  uint64_t shardID = 0;
};
Result<Transfer> readTransfer(const std::vector<std::string>& words);

}  // namespace korvand::cmd::korvand_ctl::copy
