/*
 * Runs a shard transfer command from its words to its printed result. runTransfer holds the whole
 * sequence and takes what varies from a TransferCommand, so a command such as copy-shard only
 * supplies that record.
 */
#include "cmd/korvand-ctl/copy/copy.h"

#include <fmt/format.h>

#include <ostream>

namespace korvand::cmd::korvand_ctl::copy {

Error runTransfer(const cli::Command& command, const TransferCommand& kind, const std::vector<std::string>& args) {
  flag::FlagSet flags(std::string(kind.name));
  if (Error err = command.parse(flags, args,
                                cli::synopsis(fmt::format("{} <srcAddr> <destAddr> <shardID>", kind.name), kind.summary,
                                              {"<srcAddr> is the TCP bind address of the source data node.",
                                               "<destAddr> is the TCP bind address of the dest data node.",
                                               "<shardID> is the shard ID"}))) {
    return err;
  }
  // Built before the words are checked, and closed on the way out.
  meta::control::Client client = command.client();
  auto t = cli::readTransfer(flags.Args());
  if (!t) return t.error();
  // The call takes the shard ID last, but both message formats take it first.
  if (Error err = (client.*kind.call)(t->src, t->dest, t->shardID)) {
    // fmt::runtime puts off checking the format until it is used: a placeholder without an
    // argument compiles and throws here.
    return Error::message(fmt::format(fmt::runtime(kind.failed), t->shardID, t->src, t->dest, err));
  }
  command.Stdout << fmt::format(fmt::runtime(kind.done), t->shardID, t->src, t->dest) << std::flush;
  return {};
}

Error ShardCommand::Run(const cli::Words& args) {
  // The success text precedes the failure text; swapped, they would still compile.
  return runTransfer(*this,
                     {"copy-shard", "Copies a shard from src to dest", &meta::control::Client::CopyShard, "Copied shard {} from {} to {}\n",
                      "error copying shard {} from {} to {}: {}\n"},
                     args);
}

}  // namespace korvand::cmd::korvand_ctl::copy
