/*
 * Describes the abort to copy::runTransfer as a command name, a summary, the client method to call
 * and the two result texts, and passes the words on unchanged.
 */
#include "cmd/korvand-ctl/kill/kill.h"

#include "cmd/korvand-ctl/copy/copy.h"

namespace korvand::cmd::korvand_ctl::kill {

Error ShardCommand::Run(const cli::Words& args) {
  return copy::runTransfer(*this,
                           {"kill-copy-shard", "Aborts an in-progress shard copy from src to dest",
                            &meta::control::Client::KillCopyShard, "Killed shard copy {} from {} to {}\n",
                            "error killing shard copy {} from {} to {}: {}\n"},
                           args);
}

}  // namespace korvand::cmd::korvand_ctl::kill
