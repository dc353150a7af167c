// The command table of korvand-ctl: each command's name, the description the
// global usage lists and how it runs, in the order of the usage.
#pragma once

#include <functional>
#include <iosfwd>
#include <random>
#include <string>
#include <vector>

#include "cmd/korvand-ctl/config/config.h"
#include "pkg/errors/errors.h"

namespace korvand::cmd::korvand_ctl {

// What the entry hands a command besides its settings and its words.
struct Context {
  std::istream& Stdin;
  std::ostream& Stdout;
  std::ostream& Stderr;
  // The process's random source, seeded from the clock at start.
  std::mt19937_64& Random;
  // The list of the global options, for the usage texts of the commands
  // that show it (entropy, ldap).
  std::string GlobalOptions{};
};

using CommandRun =
    std::function<Error(const config::Config& settings, const Context& context, const std::vector<std::string>& args)>;

struct CommandRow {
  std::string name;  // matched exactly, with its case
  std::string description;
  CommandRun run;
};

// The 19 commands.
std::vector<CommandRow> commandTable();

}  // namespace korvand::cmd::korvand_ctl
