// "entropy": looks at and steers the anti-entropy service of the data
// nodes. "show" lists the shards one data node reports as inconsistent with
// its repair queue, "repair" asks for a shard to be repaired, "kill-repair"
// cancels such a request. The command picks one data node of the cluster at
// random through the meta node and talks to that node's HTTP service.
#pragma once

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cmd/korvand-ctl/cli/command.h"
#include "meta/control/access_records.h"
#include "meta/control/control.h"

namespace korvand::cmd::korvand_ctl::entropy {

struct Command : cli::Command {
  using cli::Command::Command;

  // `args` are the words after "entropy": the sub-command and its words,
  // all positional. The data node is picked with the process's random
  // source; the tool's option list shows under the usage.
  Error Run(const std::vector<std::string>& args);

  // The settings with a data node's HTTP address in place of the meta
  // node's, or unchanged when the cluster view fails or offers no data node.
  config::Config dataConfig();
};

// The sub-commands, each with the chosen data node's settings.
struct ShowCommand : cli::Command { using cli::Command::Command; Error Run(const cli::Words& args); };

struct RepairCommand : cli::Command { using cli::Command::Command; Error Run(const cli::Words& args); };

struct KillCommand : cli::Command { using cli::Command::Command; Error Run(const cli::Words& args); };

// The HTTP address of one data node picked uniformly at random among those
// that have one: a node whose announcement has expired shows none and
// cannot be reached. None when no node has an address.
std::optional<std::string> chooseDataNode(const std::vector<meta::control::DataNode>& nodes,
                                          std::mt19937_64& random);

// The shard table of "show": the title, the header and one aligned line per
// shard, times in the local zone.
Error writeShardStatus(std::ostream& out, const std::vector<meta::control::EntropyShardStatus>& shards);

}  // namespace korvand::cmd::korvand_ctl::entropy
