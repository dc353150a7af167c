#include "cmd/korvand-ctl/copy/copy.h"

#include <fmt/format.h>

#include <ostream>

#include "cmd/korvand-ctl/cli/cli.h"
#include "pkg/flag/flag.h"
#include "pkg/strconv/strconv.h"

namespace korvand::cmd::korvand_ctl::copy {

Result<Transfer> readTransfer(const std::vector<std::string>& words) {
  Transfer t;
  t.src = words.size() > 0 ? words[0] : "";
  t.dest = words.size() > 1 ? words[1] : "";
  const std::string id = words.size() > 2 ? words[2] : "";
  if (t.src.empty()) return fail(Error::message("src is required"));
  if (t.dest.empty()) return fail(Error::message("dest is required"));
  auto shardID = strconv::parseUint(id, 10, 64);
  if (!shardID) return fail(errorf("invalid shard ID {}", strconv::quote(id)));
  t.shardID = *shardID;
  return t;
}

Error ShardCommand::Run(const std::vector<std::string>& args) {
  flag::FlagSet flags("copy-shard");
  if (Error err = cli::parseOptions(flags, args,
                                    "Usage: korvand-ctl copy-shard <srcAddr> <destAddr> <shardID>\n"
                                    "    Copies a shard from src to dest\n\n"
                                    "Arguments:\n"
                                    "    <srcAddr> is the TCP bind address of the source data node.\n"
                                    "    <destAddr> is the TCP bind address of the dest data node.\n"
                                    "    <shardID> is the shard ID\n",
                                    Stdout, Stderr)) {
    return err;
  }
  meta::control::Client client = c.NewControlClient(Stdout, Stderr);
  cli::Deferred closing([&client] { client.Close(); });
  auto t = readTransfer(flags.Args());
  if (!t) return t.error();
  if (Error err = client.CopyShard(t->src, t->dest, t->shardID)) {
    return errorf("error copying shard {} from {} to {}: {}\n", t->shardID, t->src, t->dest, err);
  }
  Stdout << fmt::format("Copied shard {} from {} to {}\n", t->shardID, t->src, t->dest) << std::flush;
  return {};
}

}  // namespace korvand::cmd::korvand_ctl::copy
