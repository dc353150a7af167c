#include "meta/httpapi/service.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/ssl/context.hpp>

#include "pkg/addr/addr.h"
#include "pkg/httpx/server.h"
#include "pkg/iopool/iopool.h"
#include "pkg/tlsconfig/tlsconfig.h"
#include "rpc/pool.h"

namespace korvand::meta::httpapi {

namespace {
// How long the worker that answered a request waits on its connection for
// the client's next one (see httpx::ServerOptions::holdConnection).
constexpr std::chrono::milliseconds kHoldConnection{20};
// The most handlers that run at once; the server adds workers up to it only
// while every worker is busy, and lets the added ones go once idle.
constexpr int kMaxWorkerThreads = 512;
}  // namespace

bool ErrorQueue::send(Error err) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return closed_ || !pending_; });
  if (closed_) return false;
  pending_ = std::move(err);
  taken_ = false;
  changed_.notify_all();
  changed_.wait(lock, [&] { return closed_ || taken_; });
  bool delivered = taken_;
  taken_ = false;
  if (!delivered) pending_.reset();
  changed_.notify_all();
  return delivered;
}

std::optional<Error> ErrorQueue::receive() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return closed_ || (pending_ && !taken_); });
  if (!pending_ || taken_) return std::nullopt;
  Error err = std::move(*pending_);
  pending_.reset();
  taken_ = true;
  changed_.notify_all();
  return err;
}

void ErrorQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  changed_.notify_all();
}

Result<std::unique_ptr<Service>> Service::NewService(const Config& config) {
  auto tls = tlsconfig::parse(config.TLS);
  if (!tls) return fail(errorf("tls configuration: {}", tls.error()));
  if (*tls && !config.Meta->TLS) config.Meta->TLS = **tls;
  auto https = config.Meta->TLSConfig();
  if (!https) return fail(https.error());

  std::unique_ptr<Service> s(new Service(config));
  s->httpAddr_ = config.Meta->HTTPBindAddress;
  s->raftAddr_ = config.Meta->BindAddress;
  s->https_ = config.Meta->HTTPSEnabled;
  s->cert_ = config.Meta->HTTPSCertificate;
  s->key_ = config.Meta->HTTPSPrivateKey;
  s->tlsConfig_ = std::move(*https);
  return s;
}

Service::Service(const Config& config) : config_(config) {}

Service::~Service() {
  (void)Close();
  ln_.reset();  // waits for the requests in flight
}

void Service::WithLogger(logger::Logger logger) {
  baseLogger_ = logger;
  Logger_ = logger.with({logger::String("service", "meta")});
}

std::string Service::remoteAddr(const std::string& address) const {
  std::string host = config_.Meta->RemoteHostname.empty() ? "localhost" : config_.Meta->RemoteHostname;
  auto out = addr::DefaultHost(host, address);
  return out ? *out : address;
}

Error Service::ResetStore() {
  if (!store_) return ErrStoreNotOpen;
  return store_->reset();
}

void Service::serveFailed(Error err) {
  // The hand-over waits for the server's forwarder; it must not hold a
  // network thread meanwhile.
  errorSender_ = std::thread([this, err = std::move(err)] { (void)err_.send(err); });
}

Error Service::Open() {
  Logger_.info("Starting meta service");
  if (!RaftListener) {
    std::fputs("no raft listener set\n", stderr);
    std::abort();
  }
  const MetaConfig& meta = *config_.Meta;
  if (meta.AuthEnabled && meta.InternalSharedSecret.empty()) {
    return Error::message("internal-shared-secret is blank and must be set in config when auth is enabled");
  }

  httpx::ServerOptions options;
  // A write holds its worker until Raft has committed it: with many
  // workers, concurrent writes share commits instead of queueing. Waiting
  // long-polls and idle connections hold none.
  options.maxWorkerThreads = kMaxWorkerThreads;
  // A meta client or data node writing in a loop sends its next command
  // within a few milliseconds of its reply, on a busy machine within tens:
  // a held worker costs a sleeping thread and no processor time.
  options.holdConnection = kHoldConnection;
  options.onError = [logger = Logger_](const Error& err) { logger.error(err.text()); };
  if (https_) {
    // An empty key path means the certificate file holds the key, as for the
    // node's client settings.
    auto pair = KeyPair::load(cert_, key_.empty() ? cert_ : key_);
    if (!pair) return pair.error();
    auto settings = std::make_shared<HTTPSConfig>(tlsConfig_.value_or(HTTPSConfig{}));
    settings->certificate = *pair;
    options.tls = [settings](ssl_ctx_st* ctx) { return settings->configureServer(ctx); };
  }
  ln_ = std::make_unique<httpx::Server>(
      [this](httpx::Request& r, httpx::ResponseWriter& w) { handler_->ServeHTTP(r, w); }, std::move(options));
  if (Error err = ln_->listen(httpAddr_)) return err;
  Logger_.info("Listening on HTTP", {logger::String("addr", ln_->boundAddress()), logger::Bool("https", https_)});

  auto start = std::chrono::steady_clock::now();
  while (ln_->boundAddress().empty() || !RaftListener->addr()) {
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(1)) {
      return Error::message("unable to open without http listener running");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (addr::IsDynamicPort(httpAddr_)) {
    auto fixed = addr::ActualPort(ln_->boundAddress(), httpAddr_);
    if (!fixed) return fixed.error();
    httpAddr_ = *fixed;
  }
  if (addr::IsDynamicPort(raftAddr_)) {
    auto fixed = addr::ActualPort(*RaftListener->addr(), raftAddr_);
    if (!fixed) return fixed.error();
    raftAddr_ = *fixed;
  }

  if (io == nullptr) {
    ownIo_ = std::make_unique<iopool::IoPool>(2);
    io = ownIo_.get();
  }
  rpc::TLSSetup base;
  if (tlsConfig_) {
    base = [settings = tlsConfig_->base](boost::asio::ssl::context& ctx) {
      ctx.set_default_verify_paths();
      return tlsconfig::configure(ctx.native_handle(), settings);
    };
  }
  dataNodeRPC_ = rpc::NewPool(*io, {rpc::WithTLS(base, meta.DataAPIUseTLS, meta.DataAPIInsecureTLS)});

  if (!newStore) return Error::message("no store maker set");
  StoreParts parts{&config_, RemoteHTTPAddr(), RemoteRaftAddr(), dataNodeRPC_, Logger_, LDAPService};
  store_ = newStore(parts);
  if (Error err = store_->open(RaftListener)) return err;

  logger::Logger handlerLogger = baseLogger_;
  if (meta.LoggingEnabled) handlerLogger = handlerLogger.with({logger::String("service", "meta-http")});
  auto h = handler::newHandler(config_, handlerLogger);
  if (!h) return h.error();
  handler_ = std::move(*h);
  handler_->setService(this);
  handler_->setStore(store_.get());
  handler_->setFgaStore(store_.get());
  handler_->setDataNodeRPC(dataNodeRPC_.get());
  handler_->setLDAPService(LDAPService);
  if (Error err = handler_->startGossiping()) return err;

  // The server reports no failure once its listener is closed.
  ln_->start([this](Error err) {
    serveFailed(errorf("listener failed: addr={}, err={}", ln_->boundAddress(), err));
  });
  return {};
}

Error Service::Close() {
  Error first;
  auto keep = [&first](Error err) {
    if (err && !first) first = std::move(err);
  };
  if (handler_) keep(handler_->Close());
  // Requests in flight may still reach the store and the pool: both stay
  // allocated until the service is destroyed.
  if (store_) keep(store_->close());
  if (dataNodeRPC_) dataNodeRPC_->Close();
  if (ln_) keep(ln_->closeListener());
  err_.close();
  if (errorSender_.joinable()) errorSender_.join();
  return first;
}

}  // namespace korvand::meta::httpapi
