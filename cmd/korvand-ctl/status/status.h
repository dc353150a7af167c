// The read-only views of the cluster: "show" (the nodes), "show-shards"
// (every shard with its time range and owners) and "copy-shard-status"
// (the shard copies under way), each an aligned table on standard output.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "cmd/korvand-ctl/config/config.h"
#include "pkg/errors/errors.h"

namespace korvand::cmd::korvand_ctl::status {

// "show".
class NodesCommand {
 public:
  NodesCommand(config::Config settings, std::ostream& out, std::ostream& err)
      : c(std::move(settings)), Stdout(out), Stderr(err) {}

  Error Run(const std::vector<std::string>& args);

  config::Config c;
  std::ostream& Stdout;
  std::ostream& Stderr;
};

// "show-shards [-v]".
class ShardsCommand {
 public:
  ShardsCommand(config::Config settings, std::ostream& out, std::ostream& err)
      : c(std::move(settings)), Stdout(out), Stderr(err) {}

  Error Run(const std::vector<std::string>& args);

  config::Config c;
  std::ostream& Stdout;
  std::ostream& Stderr;
};

// "copy-shard-status".
class Command {
 public:
  Command(config::Config settings, std::ostream& out, std::ostream& err)
      : c(std::move(settings)), Stdout(out), Stderr(err) {}

  Error Run(const std::vector<std::string>& args);

  config::Config c;
  std::ostream& Stdout;
  std::ostream& Stderr;
};

// The short form of a shard owner that "show-shards" prints without -v.
struct LocalShardOwner {
  uint64_t ID = 0;
  std::string TCPAddr;
};

}  // namespace korvand::cmd::korvand_ctl::status
