#include "cmd/korvand-ctl/add/add.h"

#include <fmt/format.h>

#include <ostream>

#include "cmd/korvand-ctl/cli/cli.h"
#include "pkg/flag/flag.h"

namespace korvand::cmd::korvand_ctl::add {
namespace {

std::string firstWord(const flag::FlagSet& flags) { return flags.Args().empty() ? "" : flags.Args()[0]; }

}  // namespace

Error DataCommand::Run(const std::vector<std::string>& args) {
  flag::FlagSet flags("add-data");
  if (Error err = cli::parseOptions(flags, args,
                                    "Usage: korvand-ctl add-data <addr>\n"
                                    "    Adds a data node to the cluster\n\n"
                                    "Arguments:\n"
                                    "    <addr> is the TCP bind address of the data node.\n",
                                    Stdout, Stderr)) {
    return err;
  }
  meta::control::Client client = c.NewControlClient(Stdout, Stderr);
  cli::Deferred closing([&client] { client.Close(); });
  auto node = client.AddDataNode(firstWord(flags));
  if (!node) return node.error();
  Stdout << fmt::format("Added data node {} at {}\n", node->ID, node->TCPAddr) << std::flush;
  return {};
}

Error MetaCommand::Run(const std::vector<std::string>& args) {
  flag::FlagSet flags("add-meta");
  cli::setUsage(flags,
                "Usage: korvand-ctl [options] add-meta <addr>\n"
                "    Adds a meta node to the cluster\n\n"
                "Arguments:\n"
                "    <addr> is the HTTP bind address of the meta node.\n",
                Stdout, Stderr);
  // A rejected option or "-h" does not end the run: the parser has printed
  // its message and the usage, and the words it left are still the
  // command's.
  (void)flags.Parse(args);
  meta::control::Client client = c.NewControlClient(Stdout, Stderr);
  cli::Deferred closing([&client] { client.Close(); });
  auto node = client.AddMetaNode(firstWord(flags));
  if (!node) return node.error();
  Stdout << fmt::format("Added meta node {} at {}\n", node->ID, node->HTTPAddr) << std::flush;
  return {};
}

}  // namespace korvand::cmd::korvand_ctl::add
