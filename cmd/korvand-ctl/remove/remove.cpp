/*
 * Takes a data node, a meta node or a single shard out of the cluster, with one Run for each. Each
 * Run parses its flags and words, sends its request through a control client, and prints a
 * "Removed ..." line once the request has succeeded. Data nodes, shards and forced meta removals
 * go through the client of the bound node. An unforced meta removal goes to the leaving node
 * itself, after its status has shown that it is a meta node.
 */
#include "cmd/korvand-ctl/remove/remove.h"

#include <fmt/format.h>

#include <chrono>
#include <ostream>

#include "pkg/strconv/strconv.h"

namespace korvand::cmd::korvand_ctl::remove {
namespace {

constexpr std::string_view kMetaUsage =
    "Usage: korvand-ctl [options] remove-meta [options] <addr>\n"
    "    Removes a meta node from the cluster.  By default, the local meta node will be\n"
    "    contacted to remove the specified node.  If -bind is specified, the bound address will be used.\n\n"
    "    To force remove a meta node, bind to an existing meta node and specify\n"
    "    the -tcpAddr and -force options along with the meta nodes HTTP Addr.  Force removing a meta\n"
    "    node should only be used if the meta node is no longer reachable and is unrecoverable.\n"
    "    If the node is restarted after being force removed, it may interfere with the cluster."
    "\n\nOptions:\n";

constexpr std::string_view kMetaExamples =
    "\nExamples:\n"
    "    # Remove the local meta node running on :8091\n"
    "    $ korvand-ctl remove-meta localhost:8091\n\n"
    "    # Remove the meta node running on meta2:8091\n"
    "    $ korvand-ctl remove-meta meta2:8091\n\n"
    "    # Force remove the meta node that existed at meta2:8091 using the local meta node\n"
    "    $ korvand-ctl remove-meta -force -tcpAddr meta2:8089 meta2:8091\n\n"
    "    # Force remove the meta node that existed at meta2:8091 using the meta1:8091\n"
    "    $ korvand-ctl -bind meta1:8091 remove-meta -force -tcpAddr meta2:8089 meta2:8091\n\n";

// The one word remove-meta takes, or the failure after its usage.
Result<std::string> metaAddr(const flag::FlagSet& flags, bool force, const std::string& tcpAddr) {
  // Checked ahead of the address, so -force with neither address nor -tcpAddr reports the missing
  // -tcpAddr.
  if (force && tcpAddr.empty()) return fail(Error::message("-tcpAddr is required with -force"));
  const std::vector<std::string>& words = flags.Args();
  // An empty first word counts as missing: remove-meta "" fails just like remove-meta with no
  // word.
  if (words.empty() || words[0].empty()) return fail(Error::message("addr is required"));
  if (words.size() > 1) return fail(Error::message(fmt::format("unknown argument: {}\n", words[1])));
  return words[0];
}

}  // namespace

Error DataCommand::Run(const cli::Words& args) {
  flag::FlagSet flags("remove-data");
  const bool* force = flags.Bool("force", false, "Force the removal of a data node.  Useful if the node is down.");
  if (Error err = parse(flags, args,
                        cli::synopsis("remove-data [options] <addr>", "Removes a data node from the cluster",
                                      {"<addr> is the TCP bind address of the data node."}, true))) {
    return err;
  }
  const std::string addr = cli::word(flags.Args(), 0);
  // The value of -force is passed on as it is; a refusal goes back to the caller before the
  // success line can be printed.
  if (Error err = client().RemoveDataNode(addr, *force)) return err;
  Stdout << fmt::format("Removed data node at {}\n", addr) << std::flush;
  return {};
}

Error MetaCommand::Run(const cli::Words& args) {
  flag::FlagSet flags("remove-meta");
  const bool* yes = flags.Bool("y", false, "Assume Yes to all prompts");
  const bool* force = flags.Bool("force", false, "Force the removal of a meta node.  Useful if the node is down.");
  const std::string* tcpAddr = flags.String("tcpAddr", "", "The TCP address of the node to remove.");
  // Whatever parseOptions reports is replaced by ErrBadOption here, and both of its streams are
  // Stderr, which keeps usage text out of the normal output.
  if (cli::parseOptions(flags, args, {kMetaUsage, kMetaExamples}, Stderr, Stderr)) return cli::ErrBadOption;

  // The words are checked before the prompt, so the operator is not asked to confirm a command
  // that cannot run.
  auto addr = metaAddr(flags, *force, *tcpAddr);
  if (!addr) {
    flags.Usage();
    return addr.error();
  }
  // With -y neither the prompt is written nor standard input read.
  if (!*yes) {
    Stdout << (*force ? fmt::format("Force remove {} from the cluster [y/N]:", *addr)
                      : fmt::format("Remove {} from the cluster [y/N]: ", *addr))
           << std::flush;
    const std::string answer = cli::readLine(Stdin);
    // The answer is written back with a newline, so captured output shows the choice even when the
    // input came from a pipe.
    Stdout << answer << '\n' << std::flush;
    // Declining is not a failure: an empty error is returned before any removal is requested.
    if (!cli::confirms(answer)) return {};
  }
  // With -force the bound node is given both addresses of the lost node, which need not answer.
  // Otherwise leave() has the node take itself out.
  if (*force) {
    if (Error err = client().RemoveMetaNode(*addr, *tcpAddr, true)) return err;
  } else if (Error err = leave(*addr)) {
    return err;
  }
  Stdout << fmt::format("Removed meta node at {}\n", *addr) << std::flush;
  return {};
}

// Builds a client for `addr` in place of the bound address, checks what kind of node answers, and
// then has that node leave. The status has to come first, since LeaveCluster is sent to whatever
// node listens there.
Error MetaCommand::leave(const std::string& addr) const {
  // The node itself is asked, with a short deadline: an operator removing a
  // node that does not answer should hear so at once.
  meta::control::Client node =
      c.WithAddr(addr).NewControlClient(Stdout, Stderr, {meta::control::WithTimeout(std::chrono::seconds(1))});
  auto status = node.Status(addr);
  // A node that cannot be reached and one that refuses the status request end up here alike, with
  // the cause at the end of the message.
  if (!status) return errorf("unable to determine if {} is a meta node: {}", addr, status.error());
  // Only a meta node leaves a meta cluster; a data node told to leave would
  // quit its own cluster instead.
  if (status->NodeType != "meta") return errorf("{} is not a meta node", addr);
  return node.LeaveCluster();
}

Error ShardCommand::Run(const cli::Words& args) {
  flag::FlagSet flags("remove-shard");
  if (Error err = parse(flags, args,
                        cli::synopsis("remove-shard <srcAddr> <shardID>", "Removes a shard from a node",
                                      {"<srcAddr> is the TCP bind address of the source data node.",
                                       "<shardID> is the shard ID"}))) {
    return err;
  }
  // Built before the words are checked, and closed on the way out.
  meta::control::Client client = this->client();
  const std::string src = cli::word(flags.Args(), 0);
  const std::string id = cli::word(flags.Args(), 1);
  // Both words are checked before RemoveShard is called, the source first, so a missing source is
  // reported even when the ID is bad too.
  if (src.empty()) return Error::message("src is required");
  // The ID must be a decimal number that fits in 64 unsigned bits, the type in which metadata
  // holds shard IDs.
  auto shardID = strconv::parseUint(id, 10, 64);
  if (!shardID) {
    Stdout << fmt::format("Invalid shardID: {}: {}", id, shardID.error()) << std::flush;
    return shardID.error();
  }
  // The shard and its source are put in front of the cause, so the error names the copy that is
  // still in place.
  if (Error err = client.RemoveShard(src, *shardID)) {
    return errorf("Error removing shard {} from {}: {}\n", *shardID, src, err);
  }
  Stdout << fmt::format("Removed shard {} from {}\n", *shardID, src) << std::flush;
  return {};
}

}  // namespace korvand::cmd::korvand_ctl::remove
