/*
 * Takes this host's data node and then its meta node out of their cluster. For each kind, a search
 * finds the node, readyToRemove checks its membership and asks the operator, and the outcome comes
 * back as a Removal that Run reports. The data node goes first because it is removed through the
 * meta nodes it lists, and the local meta node may be one of them. Failed removals are printed and
 * do not stop the other kind; only a failed address lookup makes Run return an error.
 */
#include "cmd/korvand-ctl/leave/leave.h"

#include <fmt/format.h>

#include <ostream>

#include "cmd/korvand-ctl/discovery/discovery.h"

namespace korvand::cmd::korvand_ctl::leave {

bool Command::confirmed(const std::string& prompt) {
  if (yes_) return true;
  // Flushed so that the question is visible before the read blocks.
  Stdout << prompt << std::flush;
  return cli::confirms(cli::readLine(Stdin));
}

// The prompt comes last, so the operator is asked only about a node that was found and belongs to
// a cluster. A false result leaves the Removal without an error, which printResults reports as "No
// ... node removed".
bool Command::readyToRemove(bool found, std::string_view kind, std::string_view title, const std::string& addr,
                            bool inCluster) {
  if (!found) {
    Stdout << fmt::format("  * No {} node found.\n", kind) << std::flush;
    return false;
  }
  if (!inCluster) {
    Stdout << fmt::format("  * {} node at {} is not part of a cluster\n", title, addr) << std::flush;
    return false;
  }
  return confirmed(fmt::format("Remove {} node {} from the cluster [y/N]: ", kind, addr));
}

void Command::printResults(std::string_view kind, const std::string& addr, bool removed, const Error& err) {
  // `removed` is tested before `err` because removeData can set both.
  if (removed) {
    Stdout << fmt::format("  * Removed {} node {} from cluster\n", kind, addr);
  } else if (err) {
    Stdout << fmt::format("Failed to remove {} node.\n", kind);
  } else {
    Stdout << fmt::format("  * No {} node removed from cluster\n", kind);
  }
  Stdout << std::flush;
}

Command::Removal Command::removeData(const std::vector<std::string>& candidates, const meta::control::Client& probe) {
  Removal r;
  auto status = discovery::findNode(candidates, discovery::kDataPort,
                                    [&](const std::string& addr) -> Result<meta::control::DataNodeStatus> {
                                      auto s = probe.DataNodeStatus(addr);
                                      // Something that answers on the data port but is not a data
                                      // node fails the probe, so it is not taken for one.
                                      if (s && s->NodeType != "data") return fail(Error::message("not a data node"));
                                      return s;
                                    });
  if (status) r.addr = status->TCPAddr;
  // The arguments are evaluated before readyToRemove can look at `found`, so `status &&` is needed
  // to keep an empty result from being dereferenced.
  if (!readyToRemove(status.has_value(), "data", "Data", r.addr, status && !status->MetaHTTPAddrs.empty())) return r;
  // Any one meta node can carry out the removal, so they are tried in turn until one succeeds. If
  // the first two of three fail and the third succeeds, `removed` is true and `err` holds the
  // second one's failure.
  for (const std::string& metaAddr : status->MetaHTTPAddrs) {
    const meta::control::Client node = c.WithAddr(metaAddr).NewControlClient(Stdout, Stderr, discovery::probeOptions());
    Error err = node.RemoveDataNode(r.addr, false);
    if (!err) {
      r.removed = true;
      Stdout << fmt::format("Removed {} from the cluster\n", r.addr) << std::flush;
      break;
    }
    // Kept even when a later meta node succeeds: the operator learns that
    // one of them could not be reached.
    r.err = err;
  }
  return r;
}

Command::Removal Command::removeMeta(const std::vector<std::string>& candidates, const meta::control::Client& probe) {
  Removal r;
  auto status =
      discovery::findNode(candidates, discovery::kMetaPort, [&](const std::string& addr) { return probe.Status(addr); });
  if (status) r.addr = status->HTTPAddr;
  if (!readyToRemove(status.has_value(), "meta", "Meta", r.addr, status && !status->Peers.empty())) return r;
  // The request goes to the leaving meta node itself, at the address it reported, whereas a data
  // node is removed by asking a meta node.
  r.err = c.WithAddr(r.addr).NewControlClient(Stdout, Stderr, discovery::probeOptions()).LeaveCluster();
  r.removed = !r.err;
  return r;
}

Error Command::Run(const std::vector<std::string>& args) {
  flag::FlagSet flags("leave");
  const bool* y = flags.Bool("y", false, "Assume Yes to all prompts");
  // A rejected option or a help request shows the usage and does nothing
  // else, with status 0.
  if (parse(flags, args, cli::synopsis("[options] leave [options]", "Removes a node from the cluster. ", {}, true))) {
    return {};
  }
  yes_ = *y;
  auto candidates = discovery::findAddrs();
  if (!candidates) return candidates.error();
  const std::string host = discovery::hostName();
  if (!cli::word(flags.Args(), 0).empty()) c = c.WithAddr(flags.Args().front());
  const meta::control::Client probe = client(discovery::probeOptions());

  Stdout << fmt::format("Searching for data node on {}:{}...\n", host, discovery::kDataPort) << std::flush;
  const Removal data = removeData(*candidates, probe);
  // Printed even when a later meta node removed the data node, so this line can come before a
  // "Successfully left cluster".
  if (data.err) Stderr << fmt::format("  * Failed to remove data node at {}: {}\n", data.addr, data.err) << std::flush;
  Stdout << fmt::format("Searching for meta node on {}:{}...\n", host, discovery::kMetaPort) << std::flush;
  const Removal meta = removeMeta(*candidates, probe);
  if (meta.err) Stderr << fmt::format("  * Failed to remove meta node at {}: {}\n", meta.addr, meta.err) << std::flush;

  // One removed node is enough for the success heading; the two result lines then tell how each
  // kind fared.
  if (data.removed || meta.removed) {
    Stdout << "\nSuccessfully left cluster\n\n";
    printResults("data", data.addr, data.removed, data.err);
    printResults("meta", meta.addr, meta.removed, meta.err);
  } else {
    Stdout << "No nodes removed from cluster.\n" << std::flush;
  }
  return {};
}

}  // namespace korvand::cmd::korvand_ctl::leave
