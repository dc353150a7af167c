/*
 * Checks that the bound address is a meta node, then looks for a meta node and a data node among
 * this host's candidate addresses and adds the first of each kind that answers. searchAndAdd
 * returns each outcome as a Search, which printFailure and printJoined turn into text.
 * Short-deadline probes do the looking, while a quiet client does the adding. The cluster view
 * fetched last decides between "created" and "joined", so it has to come after both adds.
 */
#include "cmd/korvand-ctl/join/join.h"

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <ostream>

#include "cmd/korvand-ctl/discovery/discovery.h"
#include "logger/logger.h"

namespace korvand::cmd::korvand_ctl::join {
namespace {

using discovery::kDataPort;
using discovery::kMetaPort;
using meta::control::Client;

// The reason lines are printed behind four spaces, so 76 characters of text fill an 80-column
// line.
constexpr size_t kWrapWidth = 76;

// What the search for one kind of node found.
template <typename Node>
struct Search {
  bool found = false;         // a candidate answered
  std::string addr;           // the address its status gave
  std::optional<Node> added;  // what the add call recorded
  Error err;                  // the add call's failure
};

// The first candidate that answers `probe` ends the search, added or not.
template <typename Node, typename Probe, typename Addr, typename Add>
Search<Node> searchAndAdd(const std::vector<std::string>& candidates, std::string_view port, Probe probe,
                          Addr addrOf, Add add) {
  // Leaves here in one of three states: nothing found (all defaults), found with `added` set, or
  // found with `err` set.
  Search<Node> s;
  auto found = discovery::findNode(candidates, port, probe);
  if (!found) return s;
  s.found = true;
  // std::invoke accepts a pointer to a data member, so callers can pass
  // `&MetaNodeStatus::HTTPAddr` without a lambda. The node is added under the address it reports
  // itself, which may differ from the candidate address that was probed.
  s.addr = std::invoke(addrOf, *found);
  auto added = add(s.addr);
  if (added) {
    s.added = *added;
  } else {
    s.err = added.error();
  }
  return s;
}

// The words of the -v block of one kind of node.
struct Kind {
  std::string_view name;  // "meta" or "data"
  std::string_view port;
  std::string_view program;
  std::string_view command;
  std::string_view placeholder;
};

// The -v block of one kind of node that was not added.
template <typename Node>
void printFailure(std::ostream& out, std::ostream& err, const Search<Node>& s, const Kind& kind,
                  const std::string& host, const std::string& bound) {
  // Callers come here only when `added` is empty, so a found node means that the add call failed
  // and `s.err` holds the reason.
  if (s.found) {
    err << fmt::format("Failed to add {} node {}\n", kind.name, s.addr) << "\n  Reason:\n\n";
    for (const std::string& line : discovery::wrap(s.err.text(), kWrapWidth)) err << fmt::format("    {}\n", line);
    err << std::flush;
  } else {
    out << fmt::format("No {} node found on {}:{}!\n", kind.name, host, kind.port);
  }
  out << fmt::format("\n  If a {} node is running on this host,\n", kind.name)
      << "  you may need to add it manually using the following command:\n\n"
      << fmt::format("  korvand-ctl -bind {} {} <{}>\n\n", bound, kind.command, kind.placeholder) << std::flush;
  err << "  Common problems:\n\n"
      << fmt::format("    * The {} process is using a non-standard port (default {})\n", kind.program, kind.port)
      << fmt::format("    * The {} process it not running.  Check the logs for startup errors\n\n", kind.program)
      << std::flush;
}

// The cause is printed here, so the caller gets ErrShown in its place and not the cause a second
// time.
Error connectFailure(std::ostream& err, const std::string& bound, const Error& cause) {
  err << fmt::format("\nUnable to connect to {}\n\n  {}\n\n", bound, cause) << "Common problems:\n\n"
      << "  * Make sure the address (host and port) are for a meta node\n"
      << fmt::format("  * Verify a meta node is listening on {}\n", bound)
      << fmt::format("  * Verify this host can connect to {} using TCP\n", bound) << std::flush;
  return cli::ErrShown;
}

// `alone` means the cluster view lists exactly one meta node. At least one of the two searches
// must have added a node, or the success line would be untrue.
void printJoined(std::ostream& out, bool alone, const Search<meta::control::MetaNode>& meta,
                 const Search<meta::control::DataNode>& data) {
  out << (alone ? "Successfully created cluster\n\n" : "Successfully joined cluster\n\n");
  if (meta.added) {
    out << fmt::format("  * Added meta node {} at {}\n", meta.added->ID, meta.added->HTTPAddr);
  } else {
    out << "  * No meta node added.  Run with -v to see more information\n";
  }
  if (data.added) {
    out << fmt::format("  * Added data node {} at {}\n", data.added->ID, data.added->TCPAddr);
  } else {
    out << "  * No data node added.  Run with -v to see more information\n";
  }
  // The hint prints the added meta node's address, so it needs `meta.added` as well. If only a
  // data node was added to a cluster with one meta node, the heading says "created" but no hint
  // follows.
  if (alone && meta.added) {
    out << "\n  To join additional nodes to this cluster, run the following command:\n\n"
        << fmt::format("  korvand-ctl join {}\n\n", meta.added->HTTPAddr);
  }
  out << std::flush;
}

}  // namespace

Error Command::Run(const std::vector<std::string>& args) {
  flag::FlagSet flags("join");
  const bool* v = flags.Bool("v", false, "Print verbose information when joining");
  if (Error err = parse(
          flags, args,
          cli::synopsis("[options] join [addr]", "Adds a node to the cluster",
                        {"addr is the HTTP bind address of the meta node. (Optional: default localhost:8091)"}, true))) {
    return err;
  }
  verbose = *v;
  auto candidates = discovery::findAddrs();
  if (!candidates) return candidates.error();
  const std::string host = discovery::hostName();
  // An absent or empty address keeps the configured one. The change is made before `bound` is read
  // and before either client is created.
  if (!cli::word(flags.Args(), 0).empty()) c = c.WithAddr(flags.Args().front());
  const std::string bound = c.Addr;
  Stdout << fmt::format("Joining meta node at {}\n", bound) << std::flush;

  // Probes give up after 250 ms. The add calls and the cluster view get the
  // client's full deadline: a node that has no leader yet answers "/join"
  // only once it has made itself a cluster, which takes longer than that.
  const Client probe = client(discovery::probeOptions());
  // Log output is dropped because failures come back in the results, and this command words them
  // itself.
  const Client quiet = client({meta::control::WithOutputLogger(logger::Logger::nop()),
                               meta::control::WithErrorLogger(logger::Logger::nop())});
  // Both checks on the bound node come before any search, so a wrong address ends the command with
  // nothing added.
  auto status = probe.Status(bound);
  if (!status) return connectFailure(Stderr, bound, status.error());
  if (status->NodeType != "meta") return errorf("{} is not a meta node", bound);

  Stdout << fmt::format("Searching for meta node on {}:{}...\n", host, kMetaPort) << std::flush;
  // The meta node's add call returns before the data node search begins, so a cluster that forms
  // during the first call is there for the second.
  auto metaFound = searchAndAdd<meta::control::MetaNode>(
      *candidates, kMetaPort, [&](const std::string& a) { return probe.Status(a); },
      &meta::control::MetaNodeStatus::HTTPAddr, [&](const std::string& a) { return quiet.AddMetaNode(a); });
  Stdout << fmt::format("Searching for data node on {}:{}...\n\n", host, kDataPort) << std::flush;
  auto dataFound = searchAndAdd<meta::control::DataNode>(
      *candidates, kDataPort, [&](const std::string& a) { return probe.DataNodeStatus(a); },
      &meta::control::DataNodeStatus::TCPAddr, [&](const std::string& a) { return quiet.AddDataNode(a); });
  // The -v blocks wait until both searches are over, so a failure with one kind of node does not
  // keep the other from being tried.
  if (verbose && !metaFound.added) {
    printFailure(Stdout, Stderr, metaFound, {"meta", kMetaPort, "korvand-meta", "add-meta", "metaAddr:port"}, host, bound);
  }
  if (verbose && !dataFound.added) {
    printFailure(Stdout, Stderr, dataFound, {"data", kDataPort, "korvand", "add-data", "dataAddr:port"}, host, bound);
  }

  auto cluster = quiet.ShowCluster();
  // One added node of either kind is enough, but the cluster view must succeed too, since the
  // heading depends on it.
  if (!cluster || (!metaFound.added && !dataFound.added)) {
    Stdout << "Failed to join cluster.  Run with -v to see more information\n" << std::flush;
    return cli::ErrShown;
  }
  // The view is taken after the adds, so the new meta node is counted: one meta node prints
  // "created", three print "joined".
  printJoined(Stdout, cluster->MetaNodes.size() == 1, metaFound, dataFound);
  return {};
}

}  // namespace korvand::cmd::korvand_ctl::join
