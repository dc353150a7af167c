// The run command: parses the run flags, finds and loads the configuration,
// sets up logging, prints the banner, writes the PID file, applies the
// environment overrides and flags, validates, then creates and opens the
// server and starts the monitor that prints server errors. Run returns once
// the server is open; the entry point then waits for a signal and calls
// Close on another thread.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/korvand-meta/run/server.h"
#include "logger/logger.h"
#include "meta/config.h"
#include "pkg/errors/errors.h"
#include "pkg/sync/signal.h"

namespace korvand::cmd::korvand_meta::run {

struct Options {
  std::string ConfigPath;
  bool SingleServer = false;
  std::string PIDFile;
  std::string Hostname;
  std::string CPUProfile;
  std::string MemProfile;

  // The flag's path, else ZOZORUVU_META_CONFIG_PATH, else the first of
  // "${HOME}/.zozoruvu/zozoruvu-meta.conf" and
  // "/etc/zozoruvu/zozoruvu-meta.conf" that exists, else empty.
  std::string GetConfigPath(const meta::EnvLookup& getenv = {}) const;
};

// The usage text printed for "-h" and for flags that do not parse.
extern const char* const kUsage;

class Command {
 public:
  Command();
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  Error Run(const std::vector<std::string>& args);
  // Closes the server, if there is one, and then Closed. Returns no error.
  Error Close();
  Result<Options> ParseFlags(const std::vector<std::string>& args);

  // Parts of the server that had not closed (for a forced shutdown).
  std::vector<std::string> unclosedParts() const;

  BuildInfo buildInfo;
  const sync::SignalPtr Closed = sync::makeSignal();
  const sync::SignalPtr ServerLive = sync::makeSignal();
  std::istream* Stdin;
  std::ostream* Stdout;
  std::ostream* Stderr;
  logger::Logger Logger;  // discards until Run builds the real one
  std::unique_ptr<Server> server;
  // Source of environment overrides; empty means the process environment.
  meta::EnvLookup Getenv;
  // Base address of the usage-statistics endpoint; empty: the default one.
  std::string UsageURL;

 private:
  Error writePIDFile(const std::string& path);
  // Prints each server error as one stamped line until `closing_`.
  void monitorServerErrors(const logger::WriterPtr& out);
  logger::WriterPtr stderrWriter() const;

  const sync::SignalPtr closing_ = sync::makeSignal();
  std::shared_ptr<meta::Config> config_;
  std::thread monitor_;  // started by Run, joined by Close
};

}  // namespace korvand::cmd::korvand_meta::run
