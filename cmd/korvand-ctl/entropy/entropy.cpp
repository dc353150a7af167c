#include "cmd/korvand-ctl/entropy/entropy.h"

#include <fmt/format.h>

#include <ostream>

#include "cmd/korvand-ctl/cli/cli.h"
#include "pkg/tabwriter/tabwriter.h"
#include "pkg/timeutil/local.h"
#include "pkg/timeutil/time.h"

namespace korvand::cmd::korvand_ctl::entropy {
namespace {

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

std::string localTime(int64_t unixNanos) {
  return timeutil::rfc3339NanoLocal(timeutil::Time::fromUnixNanos(unixNanos));
}

std::string idList(const std::vector<uint64_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += std::to_string(ids[i]);
  }
  out.push_back(']');
  return out;
}

// repair and kill-repair differ only in the call and the line they print.
Error requestRepair(const config::Config& settings, std::ostream& out, std::ostream& err,
                    const std::vector<std::string>& args, bool cancel) {
  const std::string id = args.empty() ? "" : args.front();
  if (id.empty()) return ErrShardIDRequired;
  meta::control::Client client = settings.NewControlClient(out, err);
  cli::Deferred closing([&client] { client.Close(); });
  Error failed = cancel ? client.CancelRepairEntropy(id) : client.RepairEntropy(id);
  if (failed) return errorf("error repairing shard {}: {}", id, failed);
  out << (cancel ? fmt::format("Canceled Repair Shard {}\n", id) : fmt::format("Repair Shard {} queued\n", id))
      << std::flush;
  return {};
}

}  // namespace

std::optional<std::string> chooseDataNode(const std::vector<meta::control::DataNode>& nodes,
                                          std::mt19937_64& random) {
  std::vector<const std::string*> reachable;
  for (const auto& node : nodes) {
    if (!node.HTTPAddr.empty()) reachable.push_back(&node.HTTPAddr);
  }
  if (reachable.empty()) return std::nullopt;
  std::uniform_int_distribution<size_t> pick(0, reachable.size() - 1);
  return *reachable[pick(random)];
}

config::Config Command::dataConfig() {
  meta::control::Client client = c.NewControlClient(Stdout, Stderr);
  cli::Deferred closing([&client] { client.Close(); });
  config::Config chosen = c;
  auto cluster = client.ShowCluster();
  if (!cluster) return chosen;
  // Only the address changes: TLS and credentials are the cluster's own.
  if (auto addr = chooseDataNode(cluster->DataNodes, random_)) chosen.Addr = *addr;
  return chosen;
}

Error Command::Run(const std::vector<std::string>& args) {
  const std::string name = args.empty() ? "" : args.front();
  if (name != "show" && name != "repair" && name != "kill-repair") {
    Stdout << kUsage << '\n' << std::flush;
    Stderr << globalOptions_ << std::flush;
    return cli::ErrShown;
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  const config::Config settings = dataConfig();
  Error err;
  if (name == "show") {
    err = ShowCommand(settings, Stdout, Stderr).Run(rest);
  } else if (name == "repair") {
    err = RepairCommand(settings, Stdout, Stderr).Run(rest);
  } else {
    err = KillCommand(settings, Stdout, Stderr).Run(rest);
  }
  if (!err) return {};
  return errorf("{}: {}", name, err);
}

Error ShowCommand::Run(const std::vector<std::string>&) {
  meta::control::Client client = c.NewControlClient(Stdout, Stderr);
  cli::Deferred closing([&client] { client.Close(); });
  auto status = client.ShowEntropy();
  if (!status) return status.error();
  if (Error err = writeShardStatus(Stdout, status->Shards)) return err;
  Stdout << "\nQueued Shards: " << idList(status->QueuedShards) << "\n"
         << "\nProcessing Shards: " << idList(status->ProcessingShards) << "\n"
         << std::flush;
  return {};
}

Error RepairCommand::Run(const std::vector<std::string>& args) {
  return requestRepair(c, Stdout, Stderr, args, /*cancel=*/false);
}

Error KillCommand::Run(const std::vector<std::string>& args) {
  return requestRepair(c, Stdout, Stderr, args, /*cancel=*/true);
}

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
