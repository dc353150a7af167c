// "remove-data", "remove-meta" and "remove-shard": take a data node, a meta
// node or one shard copy out of the cluster.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "cmd/korvand-ctl/config/config.h"
#include "pkg/errors/errors.h"

namespace korvand::cmd::korvand_ctl::remove {

// "remove-data [-force] <addr>".
class DataCommand {
 public:
  DataCommand(config::Config settings, std::ostream& out, std::ostream& err)
      : c(std::move(settings)), Stdout(out), Stderr(err) {}

  Error Run(const std::vector<std::string>& args);

  config::Config c;
  std::ostream& Stdout;
  std::ostream& Stderr;
};

// "remove-meta [-y] [-force -tcpAddr <addr>] <http-addr>": asks the node
// itself to leave, or with -force has the bound meta node drop it.
class MetaCommand {
 public:
  MetaCommand(config::Config settings, std::istream& in, std::ostream& out, std::ostream& err)
      : c(std::move(settings)), Stdin(in), Stdout(out), Stderr(err) {}

  Error Run(const std::vector<std::string>& args);

  config::Config c;
  std::istream& Stdin;  // the prompt's answer
  std::ostream& Stdout;
  std::ostream& Stderr;
};

// "remove-shard <addr> <shardID>": deletes one shard from a data node.
class ShardCommand {
 public:
  ShardCommand(config::Config settings, std::ostream& out, std::ostream& err)
      : c(std::move(settings)), Stdout(out), Stderr(err) {}

  Error Run(const std::vector<std::string>& args);

  config::Config c;
  std::ostream& Stdout;
  std::ostream& Stderr;
};

}  // namespace korvand::cmd::korvand_ctl::remove
