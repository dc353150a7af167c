// The command kit of korvand-ctl: what the entry hands every command, the
// record every command type starts from, and the one way the command table
// runs a command. A command is a type built from the tool's settings and
// this context with a `Run` over the words after its name.
#pragma once

#include <functional>
#include <iosfwd>
#include <random>
#include <string>
#include <vector>

#include "cmd/korvand-ctl/cli/cli.h"
#include "cmd/korvand-ctl/config/config.h"
#include "pkg/errors/errors.h"

namespace korvand::cmd::korvand_ctl::cli {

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

using Words = std::vector<std::string>;

// A command's settings and streams. Command types derive from it and keep
// its constructor; the context outlives the command.
class Command {
 public:
  Command(config::Config settings, const Context& context)
      : c(std::move(settings)), Stdin(context.Stdin), Stdout(context.Stdout), Stderr(context.Stderr), ctx(context) {}

  config::Config c;
  std::istream& Stdin;
  std::ostream& Stdout;
  std::ostream& Stderr;

  // A control client for `c`, logging on the command's streams.
  meta::control::Client client(std::vector<meta::control::ClientOption> extra = {}) const {
    return c.NewControlClient(Stdout, Stderr, std::move(extra));
  }
  // Parses the options with `usage`, its lines on standard output and the
  // option list and the parser's messages on standard error.
  Error parse(flag::FlagSet& flags, const std::vector<std::string>& args, Usage usage) const {
    return parseOptions(flags, args, std::move(usage), Stdout, Stderr);
  }

 protected:
  const Context& ctx;
};

using CommandRun =
    std::function<Error(const config::Config& settings, const Context& context, const std::vector<std::string>& args)>;

// Runs the command type `T` once; every row of the command table is one.
template <typename T>
Error run(const config::Config& settings, const Context& context, const std::vector<std::string>& args) {
  return T(settings, context).Run(args);
}

}  // namespace korvand::cmd::korvand_ctl::cli
