#include "cmd/korvand-ctl/remove/remove.h"

#include <fmt/format.h>

#include <chrono>
#include <istream>
#include <ostream>

#include "cmd/korvand-ctl/cli/cli.h"
#include "pkg/flag/flag.h"
#include "pkg/strconv/strconv.h"

namespace korvand::cmd::korvand_ctl::remove {

Error DataCommand::Run(const std::vector<std::string>& args) {
  flag::FlagSet flags("remove-data");
  const bool* force = flags.Bool("force", false, "Force the removal of a data node.  Useful if the node is down.");
  flags.SetOutput(Stderr);
  flags.Usage = [this, &flags] {
    Stdout << "Usage: korvand-ctl remove-data [options] <addr>\n"
              "    Removes a data node from the cluster\n\n"
              "Options:\n"
           << std::flush;
    flags.PrintDefaults();
    Stdout << "\nArguments:\n"
              "    <addr> is the TCP bind address of the data node.\n"
           << std::flush;
  };
  if (flags.Parse(args)) return cli::ErrBadOption;
  const std::string addr = flags.Args().empty() ? "" : flags.Args()[0];
  meta::control::Client client = c.NewControlClient(Stdout, Stderr);
  cli::Deferred closing([&client] { client.Close(); });
  if (Error err = client.RemoveDataNode(addr, *force)) return err;
  Stdout << fmt::format("Removed data node at {}\n", addr) << std::flush;
  return {};
}

Error MetaCommand::Run(const std::vector<std::string>& args) {
  flag::FlagSet flags("remove-meta");
  const bool* yes = flags.Bool("y", false, "Assume Yes to all prompts");
  const bool* force = flags.Bool("force", false, "Force the removal of a meta node.  Useful if the node is down.");
  const std::string* tcpAddr = flags.String("tcpAddr", "", "The TCP address of the node to remove.");
  flags.SetOutput(Stderr);
  flags.Usage = [this, &flags] {
    Stderr << "Usage: korvand-ctl [options] remove-meta [options] <addr>\n"
              "    Removes a meta node from the cluster.  By default, the local meta node will be\n"
              "    contacted to remove the specified node.  If -bind is specified, the bound address will be used.\n\n"
              "    To force remove a meta node, bind to an existing meta node and specify\n"
              "    the -tcpAddr and -force options along with the meta nodes HTTP Addr.  Force removing a meta\n"
              "    node should only be used if the meta node is no longer reachable and is unrecoverable.\n"
              "    If the node is restarted after being force removed, it may interfere with the cluster."
              "\n\nOptions:\n"
           << std::flush;
    flags.PrintDefaults();
    Stderr << "\nExamples:\n"
              "    # Remove the local meta node running on :8091\n"
              "    $ korvand-ctl remove-meta localhost:8091\n\n"
              "    # Remove the meta node running on meta2:8091\n"
              "    $ korvand-ctl remove-meta meta2:8091\n\n"
              "    # Force remove the meta node that existed at meta2:8091 using the local meta node\n"
              "    $ korvand-ctl remove-meta -force -tcpAddr meta2:8089 meta2:8091\n\n"
              "    # Force remove the meta node that existed at meta2:8091 using the meta1:8091\n"
              "    $ korvand-ctl -bind meta1:8091 remove-meta -force -tcpAddr meta2:8089 meta2:8091\n\n"
           << std::flush;
  };
  if (flags.Parse(args)) return cli::ErrBadOption;

  if (*force && tcpAddr->empty()) {
    flags.Usage();
    return Error::message("-tcpAddr is required with -force");
  }
  const std::vector<std::string>& words = flags.Args();
  if (words.empty() || words[0].empty()) {
    flags.Usage();
    return Error::message("addr is required");
  }
  if (words.size() > 1) {
    flags.Usage();
    return Error::message(fmt::format("unknown argument: {}\n", words[1]));
  }
  const std::string& addr = words[0];

  if (!*yes) {
    Stdout << (*force ? fmt::format("Force remove {} from the cluster [y/N]:", addr)
                      : fmt::format("Remove {} from the cluster [y/N]: ", addr))
           << std::flush;
    const std::string answer = cli::readLine(Stdin);
    Stdout << answer << '\n' << std::flush;
    if (!cli::confirms(answer)) return {};
  }

  if (*force) {
    meta::control::Client client = c.NewControlClient(Stdout, Stderr);
    cli::Deferred closing([&client] { client.Close(); });
    if (Error err = client.RemoveMetaNode(addr, *tcpAddr, true)) return err;
    Stdout << fmt::format("Removed meta node at {}\n", addr) << std::flush;
    return {};
  }

  // The node itself is asked, with a short deadline: an operator removing a
  // node that does not answer should hear so at once.
  meta::control::Client client =
      c.WithAddr(addr).NewControlClient(Stdout, Stderr, {meta::control::WithTimeout(std::chrono::seconds(1))});
  cli::Deferred closing([&client] { client.Close(); });
  auto status = client.Status(addr);
  if (!status) return errorf("unable to determine if {} is a meta node: {}", addr, status.error());
  // Only a meta node leaves a meta cluster; a data node told to leave would
  // quit its own cluster instead.
  if (status->NodeType != "meta") return errorf("{} is not a meta node", addr);
  if (Error err = client.LeaveCluster()) return err;
  Stdout << fmt::format("Removed meta node at {}\n", addr) << std::flush;
  return {};
}

Error ShardCommand::Run(const std::vector<std::string>& args) {
  flag::FlagSet flags("remove-shard");
  if (Error err = cli::parseOptions(flags, args,
                                    "Usage: korvand-ctl remove-shard <srcAddr> <shardID>\n"
                                    "    Removes a shard from a node\n\n"
                                    "Arguments:\n"
                                    "    <srcAddr> is the TCP bind address of the source data node.\n"
                                    "    <shardID> is the shard ID\n",
                                    Stdout, Stderr)) {
    return err;
  }
  meta::control::Client client = c.NewControlClient(Stdout, Stderr);
  cli::Deferred closing([&client] { client.Close(); });
  const std::vector<std::string>& words = flags.Args();
  const std::string src = words.size() > 0 ? words[0] : "";
  const std::string id = words.size() > 1 ? words[1] : "";
  if (src.empty()) return Error::message("src is required");
  auto shardID = strconv::parseUint(id, 10, 64);
  if (!shardID) {
    Stdout << fmt::format("Invalid shardID: {}: {}", id, shardID.error()) << std::flush;
    return shardID.error();
  }
  if (Error err = client.RemoveShard(src, *shardID)) {
    return errorf("Error removing shard {} from {}: {}\n", *shardID, src, err);
  }
  Stdout << fmt::format("Removed shard {} from {}\n", *shardID, src) << std::flush;
  return {};
}

}  // namespace korvand::cmd::korvand_ctl::remove
