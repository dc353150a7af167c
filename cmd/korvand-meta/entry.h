// The entry of korvand-meta: picks the sub-command ("run" by default,
// "config", "help"), runs it, and for the run command waits for SIGINT or
// SIGTERM and shuts the node down, giving up on an orderly close after a
// second signal or the time limit.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/korvand-meta/run/command.h"
#include "cmd/korvand-meta/signals.h"
#include "meta/config.h"
#include "pkg/errors/errors.h"
#include "pkg/sync/signal.h"

namespace korvand::cmd::korvand_meta {

// The build identity; a value the build left empty reads "unknown".
run::BuildInfo buildIdentity();

struct CommandLine {
  std::string name;  // empty for the run command
  std::vector<std::string> args;
};
CommandLine ParseCommandName(const std::vector<std::string>& args);

extern const char* const kPrintConfigUsage;

// "config": prints the effective configuration as TOML.
class PrintConfigCommand {
 public:
  PrintConfigCommand(std::istream& in, std::ostream& out, std::ostream& err) : Stdin(in), Stdout(out), Stderr(err) {}
  Error Run(const std::vector<std::string>& args);

  std::istream& Stdin;
  std::ostream& Stdout;
  std::ostream& Stderr;
  meta::EnvLookup Getenv;  // empty: the process environment
};

class Main {
 public:
  Main();
  ~Main();

  Error Run(const std::vector<std::string>& args);

  std::istream* Stdin;
  std::ostream* Stdout;
  std::ostream* Stderr;
  // How long the orderly shutdown may take.
  std::chrono::nanoseconds shutdownLimit = std::chrono::seconds(30);
  // Adjusts the run command before it runs (its environment, the usage endpoint).
  std::function<void(run::Command&)> prepare;
  // Closed once the run command is up and signals are caught.
  const sync::SignalPtr Listening = sync::makeSignal();
  // True when Run returned while the close was still running: the process
  // must then end without running destructors under it.
  bool closeUnfinished = false;

 private:
  Error runAndWait(const std::vector<std::string>& args);

  std::unique_ptr<SignalCatcher> signals_;
  std::shared_ptr<run::Command> command_;
  // Runs the orderly close after the first signal. A forced exit leaves it
  // running and ends the process without this object's destructor, which
  // otherwise waits for it.
  std::thread closer_;
};

}  // namespace korvand::cmd::korvand_meta
