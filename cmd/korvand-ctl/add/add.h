// "add-data" and "add-meta": add a node to the cluster through the bound
// meta node and print what it recorded.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "cmd/korvand-ctl/config/config.h"
#include "pkg/errors/errors.h"

namespace korvand::cmd::korvand_ctl::add {

// "add-data <addr>": the data node at the TCP address joins.
class DataCommand {
 public:
  DataCommand(config::Config settings, std::ostream& out, std::ostream& err)
      : c(std::move(settings)), Stdout(out), Stderr(err) {}

  Error Run(const std::vector<std::string>& args);

  config::Config c;
  std::ostream& Stdout;
  std::ostream& Stderr;
};

// "add-meta <addr>": the meta node at the HTTP address joins. Its option
// parsing never ends the run: a rejected option prints the usage and the
// command goes on with the words after it.
class MetaCommand {
 public:
  MetaCommand(config::Config settings, std::ostream& out, std::ostream& err)
      : c(std::move(settings)), Stdout(out), Stderr(err) {}

  Error Run(const std::vector<std::string>& args);

  config::Config c;
  std::ostream& Stdout;
  std::ostream& Stderr;
};

}  // namespace korvand::cmd::korvand_ctl::add
