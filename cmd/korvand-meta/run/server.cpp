#include "cmd/korvand-meta/run/server.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/context.hpp>

#include "cmd/korvand-meta/run/profile.h"
#include "cmd/korvand-meta/usage-client/client.h"
#include "logger/line_logger.h"
#include "meta/client/client.h"
#include "meta/consensus/transport.h"
#include "meta/httpapi/service.h"
#include "meta/ldap/service.h"
#include "meta/store/store.h"
#include "pkg/addr/addr.h"
#include "pkg/addr/listen.h"
#include "pkg/httpx/server.h"
#include "pkg/iopool/iopool.h"
#include "pkg/tlsconfig/tlsconfig.h"
#include "rpc/pool.h"
#include "tcp/conn.h"
#include "tcp/mux.h"
#include "tcp/socket_conn.h"

namespace korvand::cmd::korvand_meta::run {
namespace {

namespace asio = boost::asio;

// In the meta directory, held locked while a process runs on it.
constexpr const char* kDirectoryLockFile = "korvand-meta.lock";
// The header byte of Raft traffic on the cluster TCP port.
constexpr uint8_t kRaftHeaderByte = 8;
// How long closing waits for the multiplexer's accept loop to end.
constexpr auto kMuxCloseLimit = std::chrono::seconds(10);
// The node's own meta client refreshes its copy at most this often. What it
// serves after Open (the server list, its node ID) changes only with
// membership, while a refresh costs the node an encoding of the whole state
// and the client its fetch and decoding: about 70 ms of a processor at
// 50,000 databases. Unpaced, a stream of writes kept a thread per node
// decoding one full state per index; once a second still took about a
// quarter of the nodes' processor time under such a stream.
constexpr auto kOwnClientPollInterval = std::chrono::seconds(10);
constexpr auto kReportInterval = std::chrono::hours(24);

meta::client::AuthInfo internalCredentials(const meta::MetaConfig& meta) {
  if (!meta.AuthEnabled) return {};
  return {meta::client::AuthType::Bearer, "", "", meta.InternalSharedSecret};
}

}  // namespace

std::string BuildInfo::String() const {
  return fmt::format("version {}, branch {}, commit {}, tags {}", Version, Branch, Commit, Tags);
}

// The node's parts, opened in this order and closed in reverse. The four
// that make up the meta service report their failure to open as its own.
const std::array<Server::Part, 7> Server::kParts = {{
    {"cluster listener", &Server::openClusterListener, &Server::closeClusterListener, false},
    {"HTTP listener", &Server::listenHTTP, &Server::closeHTTPListener, true},
    {"RPC pool", &Server::openRPCPool, &Server::closeRPCPool, true},
    {"meta store", &Server::openStore, &Server::closeStore, true},
    {"meta handler", &Server::openHandler, &Server::closeHandler, true},
    {"HTTP server", &Server::serveHTTP, &Server::stopServing, false},
    {"meta client", &Server::openMetaClient, &Server::closeMetaClient, false},
}};

// ---- the node's life ----

Result<std::unique_ptr<Server>> NewServer(std::shared_ptr<meta::Config> config, const BuildInfo& buildInfo) {
  meta::MetaConfig& metaConfig = *config->Meta;
  // 0700: the meta directory holds the cluster's metadata.
  if (Error err = file::MakePrivateDir(metaConfig.Dir)) return fail(errorf("mkdir all: {}", err));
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

  std::unique_ptr<Server> s(new Server());
  s->dirLock_ = std::move(*dirLock);
  s->buildInfo_ = buildInfo;
  s->config_ = config;
  s->reportingDisabled_ = config->ReportingDisabled;
  s->BindAddress = metaConfig.BindAddress;
  s->tcpAddr_ = metaConfig.BindAddress;
  s->Node = std::move(*identity);
  s->UsageURL = usage_client::DefaultURL;
  s->io_ = std::make_unique<iopool::IoPool>(static_cast<int>(std::max(2u, std::thread::hardware_concurrency() / 2)));
  if (metaConfig.LDAPAllowed) s->ldap_ = meta::ldap::NewLDAPService(nullptr, std::nullopt);
  s->metaService_ = std::make_unique<meta::httpapi::Service>(*config);
  s->metaService_->SetVersion(buildInfo.Version);
  // The node's own client keeps no state file and logs nothing: it never
  // outlives the node, and what it would log the node logs itself. It is
  // given no LDAP service: the store hands the node's service its settings
  // as it applies them, where this client's paced copy could hand over
  // settings up to an interval old.
  s->metaClient_ = meta::client::Client::NewClient(metaConfig, nullptr, s->MetaClientTCPAddr());
  s->metaClient_->SetAuthInfo(internalCredentials(metaConfig));
  s->metaClient_->SetMinPollInterval(kOwnClientPollInterval);
  return s;
}

Error Server::Open() {
  startProfile(CPUProfile, MemProfile);
  for (size_t i = 0; i < kParts.size(); ++i) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Error::message("server closed");
      states_[i] = PartState::Opening;
    }
    if (Error err = (this->*kParts[i].open)()) {
      return kParts[i].ofMetaService ? errorf("open meta service: {}", err) : err;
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
  for (size_t i = kParts.size(); i-- > 0;) {
    {
      std::lock_guard lock(mu_);
      if (states_[i] == PartState::Waiting) continue;
      states_[i] = PartState::Closing;
    }
    Error err = (this->*kParts[i].close)();
    if (err && !first) first = wrap(err, std::string("close ") + kParts[i].name);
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

Server::Server() = default;

Server::~Server() {
  Error ignored = Close();
  (void)ignored;
  // Before the parts its requests in flight use; the rest go in reverse
  // order of declaration.
  http_.reset();
}

std::vector<std::string> Server::unclosedParts() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (size_t i = kParts.size(); i-- > 0;) {
    if (states_[i] != PartState::Waiting && states_[i] != PartState::Closed) names.emplace_back(kParts[i].name);
  }
  if (reporting_) names.emplace_back("usage report");
  return names;
}

void Server::WithLogger(const logger::Logger& log) {
  logger_ = log.with({logger::String("service", "metastore")});
  metaLogger_ = log.with({logger::String("service", "meta")});
  metaService_->WithLogger(log);
  if (ldap_) ldap_->WithLogger(log);
}

std::string Server::remoteAddr(const std::string& address) const {
  std::string host = config_->Hostname.empty() ? "localhost" : config_->Hostname;
  auto remote = addr::DefaultHost(host, address);
  return remote ? *remote : address;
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

// ---- cluster listener: the TCP port and its multiplexer ----

Error Server::openClusterListener() {
  const meta::MetaConfig& meta = *config_->Meta;
  if (meta.HTTPSEnabled) {
    auto https = meta.TLSConfig();
    if (!https) return https.error();
    clusterTLS_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    if (*https) {
      if (Error err = (*https)->configureServer(clusterTLS_->native_handle())) return err;
    }
  }
  auto acceptor = addr::listenTCP(io_->executor(), BindAddress);
  if (!acceptor) {
    if (clusterTLS_) return acceptor.error();
    return errorf("listen: {}", acceptor.error());
  }
  boost::system::error_code ec;
  std::string bound = tcp::formatEndpoint(acceptor->local_endpoint(ec));
  logger_.info("Listening on TCP: " + bound);
  raftAddr_ = meta.BindAddress;
  if (addr::IsDynamicPort(raftAddr_)) {
    auto fixed = addr::ActualPort(bound, raftAddr_);
    if (!fixed) return fixed.error();
    raftAddr_ = *fixed;
  }

  mux_ = tcp::NewMux();
  mux_->setTimeout(std::chrono::seconds(30));
  mux_->setLogger(logger::LineLogger("[tcp] "));
  asio::co_spawn(io_->executor(), mux_->serve(std::move(*acceptor), clusterTLS_.get()),
                 [log = logger_, done = muxDone_](std::exception_ptr, Error err) {
                   if (err) log.error("TCP MUX server failed: %v", {logger::Err(err)});
                   done->close();
                 });
  return {};
}

Error Server::closeClusterListener() {
  if (!mux_) return {};
  mux_->closeListener();
  // The accept loop ends once the connections still handing over their
  // header byte have done so.
  if (!muxDone_->wait_for(kMuxCloseLimit)) return Error::message("the cluster port's accept loop did not end");
  return {};
}

// ---- HTTP listener: bound before the store, so that it records the port ----

Error Server::listenHTTP() {
  const meta::MetaConfig& meta = *config_->Meta;
  metaLogger_.info("Starting meta service");
  if (meta.AuthEnabled && meta.InternalSharedSecret.empty()) {
    return Error::message("internal-shared-secret is blank and must be set in config when auth is enabled");
  }
  auto options = meta::httpapi::serverOptions(*config_, metaLogger_);
  if (!options) return options.error();
  options->runsInline = [this](const httpx::Request& r) { return metaService_->Handler()->neverBlocks(r); };
  // Nothing is accepted before the handler exists: serving starts last.
  http_ = std::make_unique<httpx::Server>(
      [this](httpx::Request& r, httpx::ResponseWriter& w) { metaService_->Handler()->ServeHTTP(r, w); },
      std::move(*options));
  if (Error err = http_->listen(meta.HTTPBindAddress)) return err;
  std::string bound = http_->boundAddress();
  metaLogger_.info("Listening on HTTP", {logger::String("addr", bound), logger::Bool("https", meta.HTTPSEnabled)});
  httpAddr_ = meta.HTTPBindAddress;
  if (addr::IsDynamicPort(httpAddr_)) {
    auto fixed = addr::ActualPort(bound, httpAddr_);
    if (!fixed) return fixed.error();
    httpAddr_ = *fixed;
  }
  return {};
}

Error Server::closeHTTPListener() { return http_ ? http_->closeListener() : Error{}; }

// ---- RPC pool towards the data nodes ----

Error Server::openRPCPool() {
  const meta::MetaConfig& meta = *config_->Meta;
  auto https = meta.TLSConfig();
  if (!https) return https.error();
  rpc::TLSSetup base;
  if (*https) {
    base = [settings = (*https)->base](asio::ssl::context& ctx) {
      ctx.set_default_verify_paths();
      return tlsconfig::configure(ctx.native_handle(), settings);
    };
  }
  rpc_ = rpc::NewPool(*io_, {rpc::WithTLS(base, meta.DataAPIUseTLS, meta.DataAPIInsecureTLS)});
  return {};
}

Error Server::closeRPCPool() {
  if (rpc_) rpc_->Close();
  return {};
}

// ---- meta store with Raft: returns once the node has a leader or joined ----

Error Server::openStore() {
  const meta::MetaConfig& meta = *config_->Meta;
  store_ = std::make_unique<meta::store::Store>(*config_, meta::httpapi::remoteAddress(meta, httpAddr_),
                                                meta::httpapi::remoteAddress(meta, raftAddr_), rpc_.get());
  store_->setLogger(metaLogger_);
  store_->setLDAPService(ldap_.get());
  store_->setNetwork(io_->executor());
  return store_->open(meta::consensus::makeMuxRaftListener(mux_->listen(kRaftHeaderByte)));
}

Error Server::closeStore() { return store_ ? store_->close() : Error{}; }

// ---- meta handler with gossip ----

Error Server::openHandler() {
  const meta::MetaConfig& meta = *config_->Meta;
  return metaService_->Open({meta::store::Stores::of(*store_), rpc_.get(), ldap_.get(),
                             meta::httpapi::remoteAddress(meta, httpAddr_),
                             meta::httpapi::remoteAddress(meta, raftAddr_), io_.get()});
}

Error Server::closeHandler() { return metaService_->Close(); }

// ---- HTTP serving ----

Error Server::serveHTTP() {
  http_->start([this](Error err) {
    std::lock_guard lock(forwarderMu_);
    forwarder_ = std::thread([this, err = errorf("listener failed: addr={}, err={}", http_->boundAddress(), err)] {
      (void)forwardError(err, *stopForwarding_);
    });
  });
  MetaServiceReady->close();
  return {};
}

Error Server::stopServing() {
  Error err = http_->closeListener();
  stopForwarding_->close();
  std::thread forwarder;
  {
    std::lock_guard lock(forwarderMu_);
    forwarder = std::move(forwarder_);
  }
  if (forwarder.joinable()) forwarder.join();
  return err;
}

// ---- the node's own meta client: it reads the metadata from this node ----

Error Server::openMetaClient() {
  const meta::MetaConfig& meta = *config_->Meta;
  meta::client::Client& client = *metaClient_;
  if (Error err = client.SetMetaServers({httpAddr_})) return err;
  client.SetTLS(meta.HTTPSEnabled);
  httpx::ClientOptions options;
  if (meta.HTTPSEnabled) {
    auto tls = meta.TLSConfig();
    if (!tls) return tls.error();
    if (*tls) {
      auto settings = std::make_shared<meta::HTTPSConfig>(**tls);
      options.tls = [settings](ssl_ctx_st* ctx) { return settings->configureClient(ctx); };
    }
  }
  client.SetHTTPClient(std::move(options), io_.get());
  client.SetAuthInfo(internalCredentials(meta));
  return client.Open();
}

Error Server::closeMetaClient() { return metaClient_->Close(); }

// ---- usage report ----

void Server::startServerReporting() {
  // The signal is looked at before each report, so none starts after Close.
  while (!closing_->closed()) {
    reportServer();
    if (closing_->wait_for(kReportInterval)) break;
  }
}

void Server::reportServer() {
  meta::store::DataPtr data = store_ ? store_->snapshot() : nullptr;
  usage_client::Usage usage;
  usage.Product = "zozoruvu";
  usage.Data.push_back(usage_client::UsageData{
      std::nullopt,
      {{"os", "linux"},
       {"arch", "amd64"},
       {"version", buildInfo_.Version},
       {"server_id", std::to_string(Node.ID)},
       {"cluster_id", std::to_string(data ? data->ClusterID : 0)},
       {"num_databases", data ? static_cast<int64_t>(data->Databases.size()) : int64_t{0}}}});
  usage_client::Client client{UsageURL, "", io_.get()};
  logger_.info("Sending anonymous usage statistics to " + client.URL);
  // A failed report is neither retried nor logged; the next follows in a day.
  usage_client::SaveResult ignored = client.Save(usage, closing_);
  (void)ignored;
}

}  // namespace korvand::cmd::korvand_meta::run
