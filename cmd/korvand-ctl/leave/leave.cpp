#include "cmd/korvand-ctl/leave/leave.h"

#include <fmt/format.h>

#include <ostream>

#include "cmd/korvand-ctl/cli/cli.h"
#include "cmd/korvand-ctl/join/join.h"
#include "pkg/flag/flag.h"

namespace korvand::cmd::korvand_ctl::leave {

bool Command::confirmed(const std::string& prompt) {
  if (yes_) return true;
  Stdout << prompt << std::flush;
  return cli::confirms(cli::readLine(Stdin));
}

void Command::printResults(std::string_view kind, const std::string& addr, bool removed, const Error& err) {
  if (removed) {
    Stdout << fmt::format("  * Removed {} node {} from cluster\n", kind, addr);
  } else if (err) {
    Stdout << fmt::format("Failed to remove {} node.\n", kind);
  } else {
    Stdout << fmt::format("  * No {} node removed from cluster\n", kind);
  }
  Stdout << std::flush;
}

Error Command::Run(const std::vector<std::string>& args) {
  flag::FlagSet flags("leave");
  const bool* y = flags.Bool("y", false, "Assume Yes to all prompts");
  flags.SetOutput(Stderr);
  flags.Usage = [this, &flags] {
    Stdout << "Usage: korvand-ctl [options] leave [options]\n"
              "    Removes a node from the cluster. \n\n"
              "Options:\n"
           << std::flush;
    flags.PrintDefaults();
  };
  // A rejected option or a help request shows the usage and does nothing
  // else; leave ends with status 0 whatever happens.
  if (flags.Parse(args)) return {};
  yes_ = *y;

  auto candidates = join::findAddrs();
  if (!candidates) return candidates.error();
  const std::string host = join::hostName();
  if (!flags.Args().empty() && !flags.Args().front().empty()) c = c.WithAddr(flags.Args().front());

  meta::control::Client probe = c.NewControlClient(Stdout, Stderr, join::probeOptions());
  cli::Deferred closeProbe([&probe] { probe.Close(); });

  bool dataFound = false, dataRemoved = false;
  std::string dataAddr;
  Error dataErr;
  Stdout << fmt::format("Searching for data node on {}:{}...\n", host, join::kDataPort) << std::flush;
  for (const std::string& candidate : *candidates) {
    auto status = probe.DataNodeStatus(candidate + ":" + std::string(join::kDataPort));
    if (!status || status->NodeType != "data") continue;
    dataFound = true;
    dataAddr = status->TCPAddr;
    if (status->MetaHTTPAddrs.empty()) {
      Stdout << fmt::format("  * Data node at {} is not part of a cluster\n", dataAddr) << std::flush;
      break;
    }
    if (!confirmed(fmt::format("Remove data node {} from the cluster [y/N]: ", dataAddr))) break;
    for (const std::string& metaAddr : status->MetaHTTPAddrs) {
      meta::control::Client client = c.WithAddr(metaAddr).NewControlClient(Stdout, Stderr, join::probeOptions());
      Error err = client.RemoveDataNode(dataAddr, false);
      client.Close();
      if (!err) {
        dataRemoved = true;
        Stdout << fmt::format("Removed {} from the cluster\n", dataAddr) << std::flush;
        break;
      }
      // Kept even when a later meta node succeeds: the operator learns that
      // one of them could not be reached.
      dataErr = err;
    }
    break;
  }
  if (!dataFound) Stdout << "  * No data node found.\n" << std::flush;
  if (dataErr) Stderr << fmt::format("  * Failed to remove data node at {}: {}\n", dataAddr, dataErr) << std::flush;

  bool metaFound = false, metaRemoved = false;
  std::string metaAddr;
  Error metaErr;
  Stdout << fmt::format("Searching for meta node on {}:{}...\n", host, join::kMetaPort) << std::flush;
  for (const std::string& candidate : *candidates) {
    auto status = probe.Status(candidate + ":" + std::string(join::kMetaPort));
    if (!status) continue;
    metaFound = true;
    metaAddr = status->HTTPAddr;
    if (status->Peers.empty()) {
      Stdout << fmt::format("  * Meta node at {} is not part of a cluster\n", metaAddr) << std::flush;
      break;
    }
    if (!confirmed(fmt::format("Remove meta node {} from the cluster [y/N]: ", metaAddr))) break;
    meta::control::Client client = c.WithAddr(metaAddr).NewControlClient(Stdout, Stderr, join::probeOptions());
    if (Error err = client.LeaveCluster()) {
      metaErr = err;
    } else {
      metaRemoved = true;
    }
    client.Close();
    break;
  }
  if (!metaFound) Stdout << "  * No meta node found.\n" << std::flush;
  if (metaErr) Stderr << fmt::format("  * Failed to remove meta node at {}: {}\n", metaAddr, metaErr) << std::flush;

  if (dataRemoved || metaRemoved) {
    Stdout << "\nSuccessfully left cluster\n\n";
    printResults("data", dataAddr, dataRemoved, dataErr);
    printResults("meta", metaAddr, metaRemoved, metaErr);
  } else {
    Stdout << "No nodes removed from cluster.\n" << std::flush;
  }
  return {};
}

}  // namespace korvand::cmd::korvand_ctl::leave
