/*
 * Turns the argument list into a sub-command and carries it out. Main::Run splits the arguments
 * with ParseCommandName, then either prints the configuration or hands over to runAndWait, which
 * starts the shared run command, catches signals and closes the command on a second thread while
 * it waits for the outcome. Each layer puts its own prefix before an error it passes up, so a bad
 * file given to "config" reads "config: parse config: ...".
 */
#include "cmd/korvand-meta/entry.h"

#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "pkg/flag/flag.h"
#include "pkg/tomlw/tomlw.h"

#ifndef KORVAND_VERSION
#define KORVAND_VERSION ""
#endif
#ifndef KORVAND_BRANCH
#define KORVAND_BRANCH ""
#endif
#ifndef KORVAND_COMMIT
#define KORVAND_COMMIT ""
#endif

namespace korvand::cmd::korvand_meta {
namespace {

std::string orUnknown(std::string_view value) { return value.empty() ? "unknown" : std::string(value); }

}  // namespace

run::BuildInfo buildIdentity() {
  return run::BuildInfo{orUnknown(KORVAND_VERSION), orUnknown(KORVAND_COMMIT), orUnknown(KORVAND_BRANCH),
                        orUnknown("")};
}

// A first argument that starts with "-" is a flag, so the whole list goes to the run command under
// an empty name. "-h" is the exception and acts as "help": {"-h", "config"} gives the name
// "config" with the arguments {"-h"}.
CommandLine ParseCommandName(const std::vector<std::string>& args) {
  std::string name;
  if (!args.empty() && !args[0].starts_with("-")) name = args[0];
  if (!args.empty() && args[0] == "-h") name = "help";
  if (name == "help") {
    if (args.size() < 2) return {"", {"--help"}};
    // "help config" behaves as "config -h".
    name = args[1];
    // With {"help", "config", "more"} the copy becomes {"config", "-h", "more"}; dropping its
    // first entry leaves {"-h", "more"} for the command.
    std::vector<std::string> rewritten = args;
    rewritten[0] = name;
    rewritten[1] = "-h";
    return {name, {rewritten.begin() + 1, rewritten.end()}};
  }
  if (name.empty()) return {"", args};
  return {name, {args.begin() + 1, args.end()}};
}

const char* const kPrintConfigUsage = "usage: config\n\n\tconfig displays the default configuration\n";

// Later sources win: the file is read over the defaults, and the environment is applied last, over
// both.
Error PrintConfigCommand::Run(const std::vector<std::string>& args) {
  flag::FlagSet flags;
  flags.SetOutput(Stderr);
  std::string* path = flags.String("config", "", "");
  flags.Usage = [this] { Stderr << kPrintConfigUsage << '\n'; };
  if (Error err = flags.Parse(args)) return err;

  // FromToml fills this default configuration in place. Each branch that fails replaces it with an
  // error, so a single check after the chain covers both reading and parsing.
  Result<meta::Config> config = meta::NewConfig();
  if (path->empty()) {
    config = meta::NewDemoConfig();
  } else if (auto text = meta::readConfigFile(*path); !text) {
    config = fail(text.error());
  } else if (Error err = config->FromToml(*text)) {
    config = fail(err);
  }
  if (!config) return errorf("parse config: {}", config.error());
  if (Error err = config->ApplyEnvOverrides(Getenv)) return errorf("apply env config: {}", err);

  Stdout << tomlw::encode(config->ToToml()) << '\n' << std::flush;
  return {};
}

Main::Main() : Stdin(&std::cin), Stdout(&std::cout), Stderr(&std::cerr) {}

// Destroying a thread that is still joinable terminates the process. After a completed shutdown
// runAndWait has already joined it, and nothing is left to wait for.
Main::~Main() {
  if (closer_.joinable()) closer_.join();
}

Error Main::Run(const std::vector<std::string>& args) {
  CommandLine line = ParseCommandName(args);
  if (line.name.empty() || line.name == "run") return runAndWait(line.args);
  if (line.name == "config") {
    PrintConfigCommand command(*Stdin, *Stdout, *Stderr);
    if (Error err = command.Run(line.args)) return errorf("config: {}", err);
    return {};
  }
  return errorf("unknown command \"{}\"\nRun 'korvand-meta help' for usage\n\n", line.name);
}

Error Main::runAndWait(const std::vector<std::string>& args) {
  command_ = std::make_shared<run::Command>();
  command_->buildInfo = buildIdentity();
  command_->Stdin = Stdin;
  command_->Stdout = Stdout;
  command_->Stderr = Stderr;
  // Runs after the streams and build identity are set, so the hook can replace them, and before
  // Run reads any of them.
  if (prepare) prepare(*command_);
  if (Error err = command_->Run(args)) {
    // Asking for help is a success, so the caller sees no error and no signal handling starts.
    if (err.is(flag::ErrHelp)) return {};
    return errorf("run: {}", err);
  }

  // Until here a signal ends the process at once.
  signals_ = std::make_unique<SignalCatcher>();
  // Must follow the creation of the catcher: whoever waits on this may send a signal at once.
  Listening->close();
  const logger::Logger& log = command_->Logger;
  log.info("Listening for signals");
  signals_->wait();

  log.info("Signal received, initializing clean shutdown...");
  // The thread holds its own reference to the command, and closing here leaves this thread free to
  // notice a second signal or the time limit.
  closer_ = std::thread([command = command_] {
    Error ignored = command->Close();
    (void)ignored;
  });
  log.info("Waiting for clean shutdown...");

  // Only the Closed case joins the thread and returns. The other two fall through to the report of
  // what is still open.
  switch (signals_->wait(command_->Closed, shutdownLimit)) {
    case SignalCatcher::Wake::Signal: log.info("second signal received, initializing hard shutdown"); break;
    case SignalCatcher::Wake::Timeout: log.info("time limit reached, initializing hard shutdown"); break;
    case SignalCatcher::Wake::Closed:
      log.info("server shutdown completed");
      closer_.join();
      return {};
  }
  std::vector<std::string> unclosed = command_->unclosedParts();
  if (!unclosed.empty()) {
    log.error("Shutdown did not finish", {logger::String("unclosed", fmt::format("{}", fmt::join(unclosed, ", ")))});
  }
  closeUnfinished = true;
  return {};
}

}  // namespace korvand::cmd::korvand_meta
