#include "cmd/korvand-ctl/update/update.h"

#include <fmt/format.h>

#include <ostream>

#include "cmd/korvand-ctl/cli/cli.h"
#include "pkg/flag/flag.h"

namespace korvand::cmd::korvand_ctl::update {

Error DataCommand::Run(const std::vector<std::string>& args) {
  flag::FlagSet flags("update-data");
  if (Error err = cli::parseOptions(flags, args,
                                    "Usage: korvand-ctl update-data <old-addr> <new-addr>\n"
                                    "    Updates a data node address in the meta store\n\n"
                                    "Arguments:\n"
                                    "    <old-addr> is the old bind address of the data node.\n"
                                    "    <new-addr> is the new bind address of the data node.\n",
                                    Stdout, Stderr)) {
    return err;
  }
  // The words as typed after the command name; with no options defined,
  // the parser has refused any dash word already.
  const std::string oldAddr = args.size() > 0 ? args[0] : "";
  const std::string newAddr = args.size() > 1 ? args[1] : "";
  meta::control::Client client = c.NewControlClient(Stdout, Stderr);
  cli::Deferred closing([&client] { client.Close(); });
  auto node = client.UpdateDataNode(oldAddr, newAddr);
  if (!node) return node.error();
  Stdout << fmt::format("updated data node {} to {}\n", node->ID, node->TCPAddr) << std::flush;
  return {};
}

}  // namespace korvand::cmd::korvand_ctl::update
