#include "cmd/korvand-meta/run/server.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "cmd/korvand-meta/run/profile.h"
#include "cmd/korvand-meta/usage-client/client.h"
#include "pkg/addr/addr.h"
#include "pkg/file/file.h"

namespace korvand::cmd::korvand_meta::run {
namespace {

constexpr auto kReportInterval = std::chrono::hours(24);
// In the meta directory, held locked while a process runs on it.
constexpr const char* kDirectoryLockFile = "korvand-meta.lock";

// Creates `dir` and its missing parents, each 0700: the meta directory
// holds the cluster's metadata.
Error makeDirectory(const std::string& dir) { return file::MakePrivateDir(dir); }

}  // namespace

std::string BuildInfo::String() const {
  return fmt::format("version {}, branch {}, commit {}, tags {}", Version, Branch, Commit, Tags);
}

bool Server::forwardError(Error err, sync::Signal& until) {
  // Whichever of the two closes first ends the wait. A callback may still
  // run after it is unsubscribed, so it holds the signal it closes.
  sync::SignalPtr either = sync::makeSignal();
  uint64_t a = until.subscribe([either] { either->close(); });
  uint64_t b = closing_->subscribe([either] { either->close(); });
  bool taken = (a != 0 && b != 0) && err_.send(std::move(err), *either);
  if (a != 0) until.unsubscribe(a);
  if (b != 0) closing_->unsubscribe(b);
  return taken;
}

// ---- construction ----

Result<std::unique_ptr<Server>> NewServer(std::shared_ptr<meta::Config> config, const BuildInfo& buildInfo,
                                          const AssemblyFactory& assembly) {
  meta::MetaConfig& metaConfig = *config->Meta;
  if (Error err = makeDirectory(metaConfig.Dir)) return fail(errorf("mkdir all: {}", err));
  // Two processes on one meta directory would write one raft.db and one log
  // side by side: the second is refused before it reads anything.
  auto dirLock = file::DirectoryLock::take(metaConfig.Dir, kDirectoryLockFile);
  if (!dirLock) return fail(dirLock.error());

  auto tls = tlsconfig::parse(config->TLS);
  if (!tls) return fail(errorf("tls configuration: {}", tls.error()));
  if (*tls && !metaConfig.TLS) metaConfig.TLS = **tls;

  auto identity = node::establishNode(metaConfig.Dir);
  if (!identity) return fail(identity.error());

  if (config->BindAddress.empty()) config->BindAddress = metaConfig.BindAddress;

  std::unique_ptr<Server> server(new Server());
  server->buildInfo_ = buildInfo;
  server->config_ = config;
  server->BindAddress = metaConfig.BindAddress;
  server->tcpAddr_ = metaConfig.BindAddress;
  server->Node = std::move(*identity);
  server->dirLock_ = std::move(*dirLock);
  server->reportingDisabled_ = config->ReportingDisabled;
  server->UsageURL = usage_client::DefaultURL;

  if (!assembly) return fail(ErrAssemblyMissing);
  auto parts = assembly(*server);
  if (!parts) return fail(parts.error());
  server->assembly_ = std::move(*parts);
  server->states_.assign(server->assembly_.parts.size(), Server::PartState::Waiting);
  return server;
}

Server::~Server() {
  Error ignored = Close();
  (void)ignored;
}

std::string Server::remoteAddr(const std::string& address) const {
  std::string host = config_->Hostname.empty() ? "localhost" : config_->Hostname;
  auto remote = addr::DefaultHost(host, address);
  return remote ? *remote : address;
}

void Server::WithLogger(const logger::Logger& log) {
  logger_ = log.with({logger::String("service", "metastore")});
  if (assembly_.withLogger) assembly_.withLogger(log);
}

// ---- lifecycle ----

Error Server::Open() {
  startProfile(CPUProfile, MemProfile);
  for (size_t i = 0; i < assembly_.parts.size(); ++i) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Error::message("server closed");
      states_[i] = PartState::Opening;
    }
    const ServerPart& part = assembly_.parts[i];
    if (part.open) {
      if (Error err = part.open()) return err;
    }
    std::lock_guard lock(mu_);
    if (states_[i] == PartState::Opening) states_[i] = PartState::Open;
  }
  if (!reportingDisabled_) {
    std::lock_guard lock(mu_);
    if (!closed_) {
      reporting_ = true;
      reporter_ = std::thread([this] { startServerReporting(); });
    }
  }
  return {};
}

Error Server::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  stopProfile();
  Error first;
  for (size_t i = assembly_.parts.size(); i-- > 0;) {
    {
      std::lock_guard lock(mu_);
      if (states_[i] == PartState::Waiting) continue;
      states_[i] = PartState::Closing;
    }
    const ServerPart& part = assembly_.parts[i];
    if (part.close) {
      Error err = part.close();
      if (err && !first) first = wrap(err, "close " + part.name);
    }
    std::lock_guard lock(mu_);
    states_[i] = PartState::Closed;
  }
  // Ends the error forwarding and the usage report, cancelling a report in
  // flight, so a slow endpoint never holds up the shutdown.
  closing_->close();
  if (reporter_.joinable()) reporter_.join();
  std::lock_guard lock(mu_);
  reporting_ = false;
  return first;
}

std::vector<std::string> Server::unclosedParts() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (size_t i = assembly_.parts.size(); i-- > 0;) {
    if (states_[i] != PartState::Waiting && states_[i] != PartState::Closed) names.push_back(assembly_.parts[i].name);
  }
  if (reporting_) names.emplace_back("usage report");
  return names;
}

// ---- usage report ----

void Server::startServerReporting() {
  // The signal is looked at before each report, so none starts after Close.
  while (!closing_->closed()) {
    reportServer();
    if (closing_->wait_for(kReportInterval)) break;
  }
}

void Server::reportServer() {
  MetadataFacts facts = assembly_.metadata ? assembly_.metadata() : MetadataFacts{};
  usage_client::Usage usage;
  usage.Product = "zozoruvu";
  usage.Data.push_back(usage_client::UsageData{std::nullopt,
                                               {{"os", "linux"},
                                                {"arch", "amd64"},
                                                {"version", buildInfo_.Version},
                                                {"server_id", std::to_string(Node.ID)},
                                                {"cluster_id", std::to_string(facts.clusterID)},
                                                {"num_databases", facts.databases}}});
  usage_client::Client client{UsageURL, "", assembly_.io};
  logger_.info("Sending anonymous usage statistics to " + client.URL);
  // A failed report is neither retried nor logged; the next follows in a day.
  usage_client::SaveResult ignored = client.Save(usage, closing_);
  (void)ignored;
}

}  // namespace korvand::cmd::korvand_meta::run
