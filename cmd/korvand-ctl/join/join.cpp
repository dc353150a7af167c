#include "cmd/korvand-ctl/join/join.h"

#include <fmt/format.h>

#include <optional>
#include <ostream>

#include "cmd/korvand-ctl/cli/cli.h"
#include "logger/logger.h"
#include "pkg/flag/flag.h"

namespace korvand::cmd::korvand_ctl::join {
namespace {

constexpr size_t kWrapWidth = 76;

std::string probeAddr(const std::string& host, std::string_view port) { return host + ":" + std::string(port); }

// What the search for one kind of node found.
struct Search {
  bool found = false;  // a candidate answered
  std::string addr;    // the address its status gave
  bool added = false;
  Error err;           // the add call's failure
};

// The -v block of one kind of node that was not added.
void printFailure(std::ostream& out, std::ostream& err, const Search& s, std::string_view kind,
                  std::string_view port, std::string_view program, std::string_view command,
                  std::string_view placeholder, const std::string& host, const std::string& bound) {
  if (s.found) {
    err << fmt::format("Failed to add {} node {}\n", kind, s.addr) << "\n  Reason:\n\n";
    for (const std::string& line : wrap(s.err.text(), kWrapWidth)) err << fmt::format("    {}\n", line);
    err << std::flush;
  } else {
    out << fmt::format("No {} node found on {}:{}!\n", kind, host, port);
  }
  out << fmt::format("\n  If a {} node is running on this host,\n", kind)
      << "  you may need to add it manually using the following command:\n\n"
      << fmt::format("  korvand-ctl -bind {} {} <{}>\n\n", bound, command, placeholder) << std::flush;
  err << "  Common problems:\n\n"
      << fmt::format("    * The {} process is using a non-standard port (default {})\n", program, port)
      << fmt::format("    * The {} process it not running.  Check the logs for startup errors\n\n", program)
      << std::flush;
}

}  // namespace

Error Command::Run(const std::vector<std::string>& args) {
  flag::FlagSet flags("join");
  bool* v = flags.Bool("v", false, "Print verbose information when joining");
  flags.SetOutput(Stderr);
  flags.Usage = [this, &flags] {
    Stdout << "Usage: korvand-ctl [options] join [addr]\n"
              "    Adds a node to the cluster\n\n"
              "Options:\n"
           << std::flush;
    flags.PrintDefaults();
    Stdout << "\nArguments:\n"
              "    addr is the HTTP bind address of the meta node. (Optional: default localhost:8091)\n"
           << std::flush;
  };
  if (flags.Parse(args)) return cli::ErrBadOption;
  verbose = *v;

  auto candidates = findAddrs();
  if (!candidates) return candidates.error();
  const std::string host = hostName();
  if (!flags.Args().empty() && !flags.Args().front().empty()) c = c.WithAddr(flags.Args().front());
  const std::string bound = c.Addr;
  Stdout << fmt::format("Joining meta node at {}\n", bound) << std::flush;

  // Probes give up after 250 ms. The add calls and the cluster view get the
  // client's full deadline: a node that has no leader yet answers "/join"
  // only once it has made itself a cluster, which takes longer than that.
  meta::control::Client probe = c.NewControlClient(Stdout, Stderr, probeOptions());
  cli::Deferred closeProbe([&probe] { probe.Close(); });
  meta::control::Client client = c.NewControlClient(Stdout, Stderr, {meta::control::WithOutputLogger(logger::Logger::nop()),
                                                                     meta::control::WithErrorLogger(logger::Logger::nop())});
  cli::Deferred closeClient([&client] { client.Close(); });

  auto status = probe.Status(bound);
  if (!status) {
    Stderr << fmt::format("\nUnable to connect to {}\n\n  {}\n\n", bound, status.error())
           << "Common problems:\n\n"
           << "  * Make sure the address (host and port) are for a meta node\n"
           << fmt::format("  * Verify a meta node is listening on {}\n", bound)
           << fmt::format("  * Verify this host can connect to {} using TCP\n", bound) << std::flush;
    return cli::ErrShown;
  }
  if (status->NodeType != "meta") return errorf("{} is not a meta node", bound);

  Search meta;
  meta::control::MetaNode metaNode;
  Stdout << fmt::format("Searching for meta node on {}:{}...\n", host, kMetaPort) << std::flush;
  for (const std::string& candidate : *candidates) {
    auto found = probe.Status(probeAddr(candidate, kMetaPort));
    if (!found) continue;
    // The first node that answers ends the search, added or not.
    meta.found = true;
    meta.addr = found->HTTPAddr;
    auto added = client.AddMetaNode(meta.addr);
    if (added) {
      meta.added = true;
      metaNode = *added;
    } else {
      meta.err = added.error();
    }
    break;
  }

  Search data;
  meta::control::DataNode dataNode;
  Stdout << fmt::format("Searching for data node on {}:{}...\n\n", host, kDataPort) << std::flush;
  for (const std::string& candidate : *candidates) {
    auto found = probe.DataNodeStatus(probeAddr(candidate, kDataPort));
    if (!found) continue;
    data.found = true;
    data.addr = found->TCPAddr;
    auto added = client.AddDataNode(data.addr);
    if (added) {
      data.added = true;
      dataNode = *added;
    } else {
      data.err = added.error();
    }
    break;
  }

  if (verbose) {
    if (!meta.added) {
      printFailure(Stdout, Stderr, meta, "meta", kMetaPort, "korvand-meta", "add-meta", "metaAddr:port", host, bound);
    }
    if (!data.added) {
      printFailure(Stdout, Stderr, data, "data", kDataPort, "korvand", "add-data", "dataAddr:port", host, bound);
    }
  }

  auto cluster = client.ShowCluster();
  if (!cluster || (!meta.added && !data.added)) {
    Stdout << "Failed to join cluster.  Run with -v to see more information\n" << std::flush;
    return cli::ErrShown;
  }
  const bool alone = cluster->MetaNodes.size() == 1;
  Stdout << (alone ? "Successfully created cluster\n\n" : "Successfully joined cluster\n\n");
  if (meta.added) {
    Stdout << fmt::format("  * Added meta node {} at {}\n", metaNode.ID, metaNode.HTTPAddr);
  } else {
    Stdout << "  * No meta node added.  Run with -v to see more information\n";
  }
  if (data.added) {
    Stdout << fmt::format("  * Added data node {} at {}\n", dataNode.ID, dataNode.TCPAddr);
  } else {
    Stdout << "  * No data node added.  Run with -v to see more information\n";
  }
  if (alone && meta.added) {
    Stdout << "\n  To join additional nodes to this cluster, run the following command:\n\n"
           << fmt::format("  korvand-ctl join {}\n\n", metaNode.HTTPAddr);
  }
  Stdout << std::flush;
  return {};
}

}  // namespace korvand::cmd::korvand_ctl::join
