#include "cmd/korvand-ctl/update/update.h"

#include <fmt/format.h>

#include <ostream>

namespace korvand::cmd::korvand_ctl::update {

Error DataCommand::Run(const cli::Words& args) {
  flag::FlagSet flags("update-data");
  if (Error err = parse(flags, args,
                        cli::synopsis("update-data <old-addr> <new-addr>", "Updates a data node address in the meta store",
                                      {"<old-addr> is the old bind address of the data node.",
                                       "<new-addr> is the new bind address of the data node."}))) {
    return err;
  }
  // The words as typed after the command name; with no options defined,
  // the parser has refused any dash word already.
  auto node = client().UpdateDataNode(cli::word(args, 0), cli::word(args, 1));
  if (!node) return node.error();
  Stdout << fmt::format("updated data node {} to {}\n", node->ID, node->TCPAddr) << std::flush;
  return {};
}

}  // namespace korvand::cmd::korvand_ctl::update
