// "entropy": looks at and steers the anti-entropy service of the data
// nodes. "show" lists the shards one data node reports as inconsistent with
// its repair queue, "repair" asks for a shard to be repaired, "kill-repair"
// cancels such a request. The command picks one data node of the cluster at
// random through the meta node and talks to that node's HTTP service.
#pragma once

#include <iosfwd>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cmd/korvand-ctl/config/config.h"
#include "meta/control/access_records.h"
#include "meta/control/control.h"
#include "pkg/errors/errors.h"

namespace korvand::cmd::korvand_ctl::entropy {

class Command {
 public:
  // `random` picks the data node; `globalOptions` is the tool's option list,
  // shown under the usage.
  Command(config::Config settings, std::istream& in, std::ostream& out, std::ostream& err, std::mt19937_64& random,
          std::string globalOptions)
      : c(std::move(settings)),
        Stdin(in),
        Stdout(out),
        Stderr(err),
        random_(random),
        globalOptions_(std::move(globalOptions)) {}

  // `args` are the words after "entropy": the sub-command and its words,
  // all positional.
  Error Run(const std::vector<std::string>& args);

  // The settings with a data node's HTTP address in place of the meta
  // node's, or unchanged when the cluster view fails or offers no data node.
  config::Config dataConfig();

  config::Config c;
  std::istream& Stdin;
  std::ostream& Stdout;
  std::ostream& Stderr;

 private:
  std::mt19937_64& random_;
  std::string globalOptions_;
};

// The sub-commands, each with the chosen data node's settings.
class ShowCommand {
 public:
  ShowCommand(config::Config settings, std::ostream& out, std::ostream& err)
      : c(std::move(settings)), Stdout(out), Stderr(err) {}
  Error Run(const std::vector<std::string>& args);

  config::Config c;
  std::ostream& Stdout;
  std::ostream& Stderr;
};

class RepairCommand {
 public:
  RepairCommand(config::Config settings, std::ostream& out, std::ostream& err)
      : c(std::move(settings)), Stdout(out), Stderr(err) {}
  Error Run(const std::vector<std::string>& args);

  config::Config c;
  std::ostream& Stdout;
  std::ostream& Stderr;
};

class KillCommand {
 public:
  KillCommand(config::Config settings, std::ostream& out, std::ostream& err)
      : c(std::move(settings)), Stdout(out), Stderr(err) {}
  Error Run(const std::vector<std::string>& args);

  config::Config c;
  std::ostream& Stdout;
  std::ostream& Stderr;
};

// The HTTP address of one data node picked uniformly at random among those
// that have one: a node whose announcement has expired shows none and
// cannot be reached. None when no node has an address.
std::optional<std::string> chooseDataNode(const std::vector<meta::control::DataNode>& nodes,
                                          std::mt19937_64& random);

// The shard table of "show": the title, the header and one aligned line per
// shard, times in the local zone.
Error writeShardStatus(std::ostream& out, const std::vector<meta::control::EntropyShardStatus>& shards);

}  // namespace korvand::cmd::korvand_ctl::entropy
