#include "cmd/korvand-ctl/kill/kill.h"

#include <fmt/format.h>

#include <ostream>

#include "cmd/korvand-ctl/cli/cli.h"
#include "cmd/korvand-ctl/copy/copy.h"
#include "pkg/flag/flag.h"

namespace korvand::cmd::korvand_ctl::kill {

Error ShardCommand::Run(const std::vector<std::string>& args) {
  flag::FlagSet flags("kill-copy-shard");
  if (Error err = cli::parseOptions(flags, args,
                                    "Usage: korvand-ctl kill-copy-shard <srcAddr> <destAddr> <shardID>\n"
                                    "    Aborts an in-progress shard copy from src to dest\n\n"
                                    "Arguments:\n"
                                    "    <srcAddr> is the TCP bind address of the source data node.\n"
                                    "    <destAddr> is the TCP bind address of the dest data node.\n"
                                    "    <shardID> is the shard ID\n",
                                    Stdout, Stderr)) {
    return err;
  }
  meta::control::Client client = c.NewControlClient(Stdout, Stderr);
  cli::Deferred closing([&client] { client.Close(); });
  auto t = copy::readTransfer(flags.Args());
  if (!t) return t.error();
  if (Error err = client.KillCopyShard(t->src, t->dest, t->shardID)) {
    return errorf("error killing shard copy {} from {} to {}: {}\n", t->shardID, t->src, t->dest, err);
  }
  Stdout << fmt::format("Killed shard copy {} from {} to {}\n", t->shardID, t->src, t->dest) << std::flush;
  return {};
}

}  // namespace korvand::cmd::korvand_ctl::kill
