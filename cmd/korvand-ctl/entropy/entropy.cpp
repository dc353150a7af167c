/*
 * Lets an operator look at shard entropy on a data node and queue or cancel repairs there.
 * Command::Run looks up the first word in kSubCommands, has dataConfig swap the meta node's
 * address for a data node's, and runs the sub-command on the remaining words. ShowCommand prints
 * what the node reports, while RepairCommand and KillCommand share requestRepair. Errors travel
 * back up through Run, which puts the sub-command's name in front.
 */
#include "cmd/korvand-ctl/entropy/entropy.h"

#include <fmt/format.h>

#include <ostream>

#include "pkg/tabwriter/tabwriter.h"
#include "pkg/timeutil/local.h"
#include "pkg/timeutil/time.h"

namespace korvand::cmd::korvand_ctl::entropy {
namespace {

// Ends at the "Options:" heading because Run writes the global option list right after it, on the
// other stream.
constexpr std::string_view kUsage =
    "Usage: korvand-ctl [options] entropy <command> [options] [<args>]\n"
    "\n"
    "Available commands are:\n"
    "   show        Show shard entropy\n"
    "   repair      Repair entropy found in a shard\n"
    "   kill-repair Cancel repair entropy request for shard\n"
    "\n"
    "Options:\n";

const ErrorDef ErrShardIDRequired{"shardID is required"};

// A value of 0 would come out as the start of 1970, which is why writeShardStatus leaves out zero
// ends and expiries before calling this.
std::string localTime(int64_t unixNanos) {
  return timeutil::rfc3339NanoLocal(timeutil::Time::fromUnixNanos(unixNanos));
}

// repair and kill-repair differ only in the call and the line they print.
Error requestRepair(const cli::Command& command, const std::vector<std::string>& args, bool cancel) {
  // Checked before the client is made, so an empty id sends no repair or cancel request.
  const std::string id = cli::word(args, 0);
  if (id.empty()) return ErrShardIDRequired;
  const meta::control::Client client = command.client();
  Error failed = cancel ? client.CancelRepairEntropy(id) : client.RepairEntropy(id);
  if (failed) return errorf("error repairing shard {}: {}", id, failed);
  command.Stdout << (cancel ? fmt::format("Canceled Repair Shard {}\n", id)
                            : fmt::format("Repair Shard {} queued\n", id))
                 << std::flush;
  return {};
}

// The name serves twice: as the word to match and as the prefix of the sub-command's errors.
struct SubCommandRow {
  std::string_view name;
  cli::CommandRun run;
};

const SubCommandRow kSubCommands[] = {
    {"show", cli::run<ShowCommand>},
    {"repair", cli::run<RepairCommand>},
    {"kill-repair", cli::run<KillCommand>},
};

}  // namespace

std::optional<std::string> chooseDataNode(const std::vector<meta::control::DataNode>& nodes,
                                          std::mt19937_64& random) {
  // Pointers into `nodes`, which stays unchanged during the call; only the chosen address is
  // copied, on return.
  std::vector<const std::string*> reachable;
  for (const auto& node : nodes) {
    if (!node.HTTPAddr.empty()) reachable.push_back(&node.HTTPAddr);
  }
  // Must come before the distribution: with nothing reachable, size() - 1 would wrap around to the
  // largest size_t.
  if (reachable.empty()) return std::nullopt;
  // Both bounds are inclusive: three reachable nodes give indexes 0 to 2.
  std::uniform_int_distribution<size_t> pick(0, reachable.size() - 1);
  return *reachable[pick(random)];
}

config::Config Command::dataConfig() {
  config::Config chosen = c;
  auto cluster = client().ShowCluster();
  // The failure is not reported here; the sub-command goes on with the address it was given.
  if (!cluster) return chosen;
  // Only the address changes: TLS and credentials are the cluster's own.
  if (auto addr = chooseDataNode(cluster->DataNodes, ctx.Random)) chosen.Addr = *addr;
  return chosen;
}

Error Command::Run(const cli::Words& args) {
  const SubCommandRow* row = cli::findRow<SubCommandRow>(kSubCommands, cli::word(args, 0));
  if (row == nullptr) {
    Stdout << kUsage << '\n' << std::flush;
    // Standard output is flushed first, so on a terminal the option list lands below the usage
    // text.
    Stderr << ctx.GlobalOptions << std::flush;
    return cli::ErrShown;
  }
  // dataConfig runs after the lookup, so an unknown sub-command asks no node anything. A row was
  // found, so there is a first word to skip.
  Error err = row->run(dataConfig(), ctx, std::vector<std::string>(args.begin() + 1, args.end()));
  if (!err) return {};
  return errorf("{}: {}", row->name, err);
}

Error ShowCommand::Run(const cli::Words&) {
  auto status = client().ShowEntropy();
  if (!status) return status.error();
  // The table is flushed to the same stream before the queue lists are written, which keeps it
  // above them.
  if (Error err = writeShardStatus(Stdout, status->Shards)) return err;
  Stdout << "\nQueued Shards: " << cli::wordList(status->QueuedShards) << "\n"
         << "\nProcessing Shards: " << cli::wordList(status->ProcessingShards) << "\n"
         << std::flush;
  return {};
}

Error RepairCommand::Run(const cli::Words& args) { return requestRepair(*this, args, /*cancel=*/false); }

Error KillCommand::Run(const cli::Words& args) { return requestRepair(*this, args, /*cancel=*/true); }

Error writeShardStatus(std::ostream& out, const std::vector<meta::control::EntropyShardStatus>& shards) {
  tabwriter::Writer table(out, 4, 4, 2, ' ');
  table << "Entropy\n==========\n"
        << "ID\tDatabase\tRetention Policy\tStart\tEnd\tExpires\tStatus\n";
  for (const auto& shard : shards) {
    // An end or expiry of 0 is no time at all; the start is always shown.
    table << fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\n", shard.ID, shard.Database, shard.RetentionPolicy,
                         localTime(shard.StartTime), shard.EndTime == 0 ? "" : localTime(shard.EndTime),
                         shard.Expires == 0 ? "" : localTime(shard.Expires), shard.Status);
  }
  return table.flush();
}

}  // namespace korvand::cmd::korvand_ctl::entropy
