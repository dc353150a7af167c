#include "cmd/korvand-ctl/add/add.h"

#include <fmt/format.h>

#include <ostream>

namespace korvand::cmd::korvand_ctl::add {

Error DataCommand::Run(const cli::Words& args) {
  flag::FlagSet flags("add-data");
  if (Error err = parse(flags, args,
                        cli::synopsis("add-data <addr>", "Adds a data node to the cluster",
                                      {"<addr> is the TCP bind address of the data node."}))) {
    return err;
  }
  auto node = client().AddDataNode(cli::word(flags.Args(), 0));
  if (!node) return node.error();
  Stdout << fmt::format("Added data node {} at {}\n", node->ID, node->TCPAddr) << std::flush;
  return {};
}

Error MetaCommand::Run(const cli::Words& args) {
  flag::FlagSet flags("add-meta");
  // A rejected option or "-h" does not end the run: the parser has printed
  // its message and the usage, and the words it left are still the
  // command's.
  (void)parse(flags, args,
              cli::synopsis("[options] add-meta <addr>", "Adds a meta node to the cluster",
                            {"<addr> is the HTTP bind address of the meta node."}));
  auto node = client().AddMetaNode(cli::word(flags.Args(), 0));
  if (!node) return node.error();
  Stdout << fmt::format("Added meta node {} at {}\n", node->ID, node->HTTPAddr) << std::flush;
  return {};
}

}  // namespace korvand::cmd::korvand_ctl::add
