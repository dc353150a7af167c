#include "meta/httpapi/service.h"

#include <chrono>

#include "pkg/addr/addr.h"
#include "pkg/protocodec/runtime_log.h"

namespace korvand::meta::httpapi {

namespace {
// How long the worker that answered a request waits on its connection for
// the client's next one (see httpx::ServerOptions::holdConnection).
constexpr std::chrono::milliseconds kHoldConnection{20};
// The most handlers that run at once; the server adds workers up to it only
// while every worker is busy, and lets the added ones go once idle.
constexpr int kMaxWorkerThreads = 512;
}  // namespace

Result<httpx::ServerOptions> serverOptions(const Config& config, const logger::Logger& logger) {
  const MetaConfig& meta = *config.Meta;
  httpx::ServerOptions options;
  // A write holds its worker until Raft has committed it: with many
  // workers, concurrent writes share commits instead of queueing. Waiting
  // long-polls and idle connections hold none.
  options.maxWorkerThreads = kMaxWorkerThreads;
  // A meta client or data node writing in a loop sends its next command
  // within a few milliseconds of its reply, on a busy machine within tens:
  // a held worker costs a sleeping thread and no processor time.
  options.holdConnection = kHoldConnection;
  options.onError = [logger](const Error& err) { logger.error(err.text()); };
  if (meta.HTTPSEnabled) {
    auto tls = meta.TLSConfig();
    if (!tls) return fail(tls.error());
    // An empty key path means the certificate file holds the key, as for the
    // node's client settings.
    auto pair = KeyPair::load(meta.HTTPSCertificate,
                              meta.HTTPSPrivateKey.empty() ? meta.HTTPSCertificate : meta.HTTPSPrivateKey);
    if (!pair) return fail(pair.error());
    auto settings = std::make_shared<HTTPSConfig>(tls->value_or(HTTPSConfig{}));
    settings->certificate = *pair;
    options.tls = [settings](ssl_ctx_st* ctx) { return settings->configureServer(ctx); };
  }
  return options;
}

std::string remoteAddress(const MetaConfig& meta, const std::string& address) {
  std::string host = meta.RemoteHostname.empty() ? "localhost" : meta.RemoteHostname;
  auto out = addr::DefaultHost(host, address);
  return out ? *out : address;
}

Service::~Service() { (void)Close(); }

void Service::WithLogger(logger::Logger logger) { baseLogger_ = std::move(logger); }

Error Service::Open(Wiring wiring) {
  wiring_ = std::move(wiring);
  // What the protocol-buffer runtime reports (such as text that is not
  // UTF-8 in a record it encodes) joins the node's log, or is dropped with
  // it, instead of going raw to standard error.
  protocodec::setRuntimeLogSink([log = baseLogger_.with({logger::String("service", "protobuf")})](
                                    protocodec::RuntimeLevel level, std::string_view message) {
    switch (level) {
      case protocodec::RuntimeLevel::Info: log.info(message); break;
      case protocodec::RuntimeLevel::Warning: log.warn(message); break;
      default: log.error(message); break;
    }
  });
  logger::Logger handlerLogger = baseLogger_;
  if (config_.Meta->LoggingEnabled) handlerLogger = handlerLogger.with({logger::String("service", "meta-http")});
  auto h = handler::newHandler(config_, handlerLogger, wiring_.io);
  if (!h) return h.error();
  handler_ = std::move(*h);
  handler_->setService(this);
  handler_->setStores(wiring_.stores);
  handler_->setDataNodeRPC(wiring_.dataNodeRPC);
  handler_->setLDAPService(wiring_.ldapService);
  return handler_->startGossiping();
}

Error Service::Close() {
  if (!handler_) return {};
  return handler_->Close();
}

}  // namespace korvand::meta::httpapi
