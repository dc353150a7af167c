/*
 * Takes a node from its command line to an open server and down again. Settings come in layers,
 * each laid over the one before: the configuration file, then the environment, then the flags;
 * they are validated once merged, in one configuration object that the server shares. After a
 * successful Run a background thread prints the server's errors, and both Close and the destructor
 * join it before the server goes away. A failing step leaves the effects of earlier ones in place,
 * such as a written PID file.
 */
#include "cmd/korvand-meta/run/command.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "logger/line_logger.h"
#include "pkg/flag/flag.h"

namespace korvand::cmd::korvand_meta::run {
namespace {

namespace fs = std::filesystem;

const char* const kBanner =
    "\n"
    "  ######  ####  ######  ####  #####  #    # #    # #    #  \n"
    "       # #    #      # #    # #    # #    # #    # #    #  \n"
    "      #  #    #     #  #    # #    # #    # #    # #    #  \n"
    "     #   #    #    #   #    # #####  #    # #    # #    #  \n"
    "    #    #    #   #    #    # #  #   #    #  #  #  #    #  \n"
    "   #     #    #  #     #    # #   #  #    #  #  #  #    #  \n"
    "  #      #    # #      #    # #    # #    #   ##   #    #  \n"
    "  ######  ####  ######  ####  #    #  ####    ##    ####   \n"
    "\n";

std::optional<std::string> processEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The processors this process may run on.
int64_t usableProcessors() {
  // Counts the affinity mask, so a process confined to 4 of 16 processors reports 4. Should the
  // call fail, the library's own count is used, which may be 0.
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return std::thread::hardware_concurrency();
}

// Every client connection of the HTTP API is a descriptor: the soft limit
// goes up to the hard one. Returns the limits in force (-1 when unlimited).
std::pair<int64_t, int64_t> raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return {-1, -1};
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // `limit` changes only when the kernel accepts the new value, so the result is what is in
    // force: from 1024 soft and 4096 hard, {4096, 4096} on success and {1024, 4096} on refusal.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  auto value = [](rlim_t v) { return v == RLIM_INFINITY ? int64_t{-1} : static_cast<int64_t>(v); };
  return {value(limit.rlim_cur), value(limit.rlim_max)};
}

}  // namespace

const char* const kUsage =
    "usage: korvand-meta [flags]\n"
    "\n"
    "Vornalite Meta is a raft-based meta service for Vornalite.\n"
    "\n"
    "Options:\n"
    "\t-config <path>       Set the path to the configuration file.\n"
    "\n"
    "\t-single-server       Start the server in single server mode.  This\n"
    "\t                     will trigger an election.  If you are starting\n"
    "\t                     multiple nodes to form a cluster, this option\n"
    "\t                     should not be used.\n"
    "\n"
    "\t-hostname <name>     Override the hostname, the 'hostname' configuration\n"
    "\t                     option will be overridden.\n"
    "\n"
    "\t-pidfile <path>      Write process ID to a file.\n"
    "\n"
    "\t-cpuprofile <path>   Write CPU profiling information to a file.\n"
    "\n"
    "\t-memprofile <path>   Write memory usage information to a file.\n";

std::string Options::GetConfigPath(const meta::EnvLookup& getenv) const {
  if (!ConfigPath.empty()) return ConfigPath;
  const meta::EnvLookup& get = getenv ? getenv : meta::EnvLookup(processEnv);
  // A path from the environment is returned unchecked, so a missing file fails in ParseConfig
  // instead of falling through to the default locations.
  if (auto env = get("ZOZORUVU_META_CONFIG_PATH"); env && !env->empty()) return *env;
  std::string home = get("HOME").value_or("");
  for (const std::string& candidate :
       {home + "/.zozoruvu/zozoruvu-meta.conf", std::string("/etc/zozoruvu/zozoruvu-meta.conf")}) {
    std::error_code ec;
    if (fs::exists(candidate, ec)) return candidate;
  }
  return "";
}

Command::Command() : Stdin(&std::cin), Stdout(&std::cout), Stderr(&std::cerr), UsageURL() {}

Command::~Command() {
  // Destroying a joinable std::thread ends the process, so a command that was run but not closed
  // stops its monitor here, while `server`, which the monitor uses, still exists.
  if (monitor_.joinable()) {
    closing_->close();
    monitor_.join();
  }
}

logger::WriterPtr Command::stderrWriter() const {
  // The process's own standard error keeps its descriptor, so that "auto"
  // can see a terminal.
  if (Stderr == &std::cerr) return logger::lockedWriter(logger::stderrWriter());
  return logger::lockedWriter(std::make_shared<logger::OstreamWriter>(*Stderr));
}

Result<Options> Command::ParseFlags(const std::vector<std::string>& args) {
  flag::FlagSet flags;
  flags.SetOutput(*Stderr);
  std::string* configPath = flags.String("config", "", "");
  bool* singleServer = flags.Bool("single-server", false, "Start as a single-server");
  std::string* pidFile = flags.String("pidfile", "", "");
  std::string* hostname = flags.String("hostname", "", "");
  std::string* cpuProfile = flags.String("cpuprofile", "", "");
  std::string* memProfile = flags.String("memprofile", "", "");
  // The usage is this fixed text, not one built from the registered flags, so a new flag has to be
  // added to kUsage as well.
  flags.Usage = [this] { *Stderr << kUsage << '\n'; };
  if (Error err = flags.Parse(args)) return fail(err);
  // Filled by position: the order must match the fields of Options, where swapping two strings
  // would still compile.
  return Options{*configPath, *singleServer, *pidFile, *hostname, *cpuProfile, *memProfile};
}

Error Command::Run(const std::vector<std::string>& args) {
  auto options = ParseFlags(args);
  if (!options) return options.error();
  const logger::WriterPtr errWriter = stderrWriter();

  // A first, silent read only to set up logging; the real one follows.
  auto early = meta::ParseConfig(options->GetConfigPath(Getenv), logger::Logger::nop());
  bool suppressLogo = false;
  Error loggerError;
  bool loggerFromFile = false;
  if (early) {
    // Taken before the logger is built, so the logo stays hidden even when the logging settings
    // are refused.
    suppressLogo = early->Logging.SuppressLogo;
    auto log = logger::New(early->Logging, errWriter);
    if (log) {
      Logger = *log;
      loggerFromFile = true;
    } else {
      loggerError = log.error();
    }
  } else {
    loggerError = early.error();
  }
  if (!loggerFromFile) Logger = logger::New(errWriter);

  if (!suppressLogo) *Stdout << kBanner << std::flush;
  Logger.info("ZozoruVU Meta starting",
              {logger::String("version", buildInfo.Version), logger::String("branch", buildInfo.Branch),
               logger::String("commit", buildInfo.Commit), logger::String("tags", buildInfo.Tags)});
  Logger.info("Run time", {logger::String("version", "gcc " __VERSION__), logger::Int("maxprocs", usableProcessors())});
  if (loggerError) Logger.error("Unable to configure logger", {logger::Err(loggerError)});
  auto [openFiles, openFilesHard] = raiseDescriptorLimit();
  Logger.info("Open file limit", {logger::Int("limit", openFiles), logger::Int("hard-limit", openFilesHard)});

  if (Error err = writePIDFile(options->PIDFile)) return errorf("write pid file: {}", err);

  auto parsed = meta::ParseConfig(options->GetConfigPath(Getenv), Logger);
  if (!parsed) return errorf("parse config: {}", parsed.error());
  config_ = std::make_shared<meta::Config>(std::move(*parsed));
  meta::Config& config = *config_;

  if (Error err = config.ApplyEnvOverrides(Getenv)) return errorf("apply env config: {}", err);

  // The overrides may have changed the logging settings, so the logger is built again; if that
  // fails, the one from the file stays. A fallback logger is not replaced.
  if (loggerFromFile) {
    auto log = logger::New(config.Logging, errWriter);
    if (log) {
      Logger = *log;
    } else {
      Logger.error("Unable to configure logger after parsing env vars", {logger::Err(log.error())});
    }
  }

  // Applied last, so the flag beats both file and environment; RemoteHostname is copied afterwards
  // to pick up the result.
  if (!options->Hostname.empty()) config.Hostname = options->Hostname;
  config.Meta->RemoteHostname = config.Hostname;
  config.Meta->SingleServer = options->SingleServer;

  if (Error err = config.Meta->Validate()) {
    return errorf("{}. To generate a valid configuration file run `korvand config > zozoruvu.generated.conf`", err);
  }

  auto created = NewServer(config_, buildInfo);
  if (!created) return errorf("create server: {}", created.error());
  server = std::move(*created);
  if (!UsageURL.empty()) server->UsageURL = UsageURL;
  // Closed once `server` is set but before Open, which waits for Raft: from here on unclosedParts
  // can name the parts still opening.
  ServerLive->close();
  server->CPUProfile = options->CPUProfile;
  server->MemProfile = options->MemProfile;
  // Has to come before Open, where the parts start logging and the store is handed its logger.
  if (config.Meta->LoggingEnabled) server->WithLogger(Logger);

  if (Error err = server->Open()) return errorf("open server: {}", err);

  // The lambda holds its own reference to the writer, since the thread outlives this call.
  monitor_ = std::thread([this, errWriter] { monitorServerErrors(errWriter); });
  return {};
}

void Command::monitorServerErrors(const logger::WriterPtr& out) {
  logger::LineLogger lines("", [out](std::string_view line) { out->write(line); });
  while (auto err = server->nextError(*closing_)) lines.print(err->text());
}

Error Command::writePIDFile(const std::string& path) {
  if (path.empty()) return {};
  std::error_code ec;
  fs::path dir = fs::path(path).parent_path();
  if (!dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) return errorf("mkdir: mkdir {}: {}", dir.string(), ec.message());
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return errorf("write file: open {}: {}", path, std::strerror(errno));
  out << ::getpid();
  // Closing flushes the buffer, so a full disk shows in the check below; left to the destructor,
  // the failure would go unnoticed.
  out.close();
  if (!out) return errorf("write file: write {}: {}", path, std::strerror(errno));
  return {};
}

// The monitor takes its errors from `server`, so it is joined before the server is closed. Closed
// comes last, whether or not the server reported an error, so a waiter on it finds the shutdown
// done.
Error Command::Close() {
  closing_->close();
  if (monitor_.joinable()) monitor_.join();
  Error err;
  if (server) err = server->Close();
  Closed->close();
  return err;
}

std::vector<std::string> Command::unclosedParts() const {
  if (!server || !ServerLive->closed()) return {};
  return server->unclosedParts();
}

}  // namespace korvand::cmd::korvand_meta::run
