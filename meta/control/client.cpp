// Construction, options, credentials and the redirect hook of the control
// client.
#include "meta/control/client.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <boost/asio/ssl/context.hpp>

#include "meta/config.h"
#include "pkg/iopool/iopool.h"
#include "pkg/jsonio/base64.h"
#include "pkg/jwt/jwt.h"
#include "pkg/timeutil/time.h"
#include "rpc/pool.h"

namespace korvand::meta::control {

namespace {

// A hop is refused past this many requests in one chain.
constexpr size_t kMaxRedirectRequests = 9;
// Lets the hook, not the HTTP client's own count, decide.
constexpr int kHTTPClientRedirectLimit = static_cast<int>(kMaxRedirectRequests) + 2;
constexpr int64_t kRequestTokenLifetimeSeconds = 5 * 60;

inline const ErrorDef ErrSecretRequired{"shared secret is required"};
inline const ErrorDef ErrTokenNeedsBearer{"tokens can only be created when using bearer authentication"};

Result<std::string> signToken(const std::string& username, const std::string& secret, int64_t expiresUnix) {
  // An empty key would sign a token anyone can forge; nothing is sent.
  if (secret.empty()) return fail(ErrSecretRequired);
  return jwt::signUserToken(username, expiresUnix, secret);
}

// The TLS settings of the HTTPS side: the configured suites and versions,
// the system's roots, and verification unless skipped.
meta::HTTPSConfig httpsConfig(const std::optional<tlsconfig::Settings>& settings, bool skip) {
  meta::HTTPSConfig config;
  if (settings) config.base = *settings;
  config.insecureSkipVerify = skip;
  return config;
}

}  // namespace

namespace {

Error addCredentials(const detail::ClientAuth& auth, httpx::Header& header) {
  switch (auth.type) {
    case AuthType::Basic:
      header.set("Authorization", "Basic " + jsonio::encodeBase64(auth.username + ":" + auth.password));
      return {};
    case AuthType::JWT: {
      auto token = signToken(auth.username, auth.secret,
                             timeutil::Time::now().unixSeconds() + kRequestTokenLifetimeSeconds);
      if (!token) return token.error();
      header.set("Authorization", "Bearer " + *token);
      return {};
    }
    case AuthType::None:
      break;
  }
  return {};
}

}  // namespace

// Built once, under its lock, by the first data-node call or never.
struct Client::DataNodePool {
  std::vector<rpc::PoolOption> options;
  std::mutex mu;
  bool closed = false;
  std::unique_ptr<iopool::IoPool> io;  // runs the pool
  std::shared_ptr<rpc::ConnPool> pool;
};

Client::~Client() { Close(); }
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

ClientOption UseAuth(AuthType authType, std::string username, std::string password, std::string secret) {
  return [=](Client& c) {
    c.auth_->type = authType;
    c.auth_->username = username;
    c.auth_->password = password;
    c.auth_->secret = secret;
  };
}

ClientOption WithTLS(std::optional<tlsconfig::Settings> configuration, bool useTLS, bool skip) {
  return [configuration = std::move(configuration), useTLS, skip](Client& c) {
    c.useTLS_ = useTLS;
    c.skipTLS_ = skip;
    if (useTLS) {
      c.tls_ = configuration ? *configuration : tlsconfig::Settings{};
    } else {
      c.tls_.reset();
    }
  };
}

ClientOption WithTimeout(Duration d) {
  return [d](Client& c) {
    c.timeout_ = d;
    c.backoffCap_ = Duration(d.count() / 3);
    c.responseHeaderTimeout_ = d;
  };
}

ClientOption WithOutputLogger(std::optional<logger::Logger> logger) {
  return [logger = std::move(logger)](Client& c) {
    if (!logger) fatal("no output logger provided");
    c.outputLogger_ = *logger;
  };
}

ClientOption WithErrorLogger(std::optional<logger::Logger> logger) {
  return [logger = std::move(logger)](Client& c) {
    if (!logger) fatal("no error logger provided");
    c.errorLogger_ = *logger;
  };
}

Client NewClient(std::string addr, std::vector<ClientOption> options) {
  Client c;
  c.metaBind_ = std::move(addr);
  for (const auto& option : options) option(c);
  c.setRedirectClient();
  c.dataNodes_ = std::make_unique<Client::DataNodePool>();
  std::vector<rpc::PoolOption>& poolOptions = c.dataNodes_->options;
  if (c.useTLS_ && c.skipTLS_) {
    // A fresh TLS setup of the pool's own, not the client's.
    poolOptions.push_back(rpc::WithTLS(nullptr, true, true));
  } else if (c.useTLS_) {
    poolOptions.push_back(rpc::WithTLS(
        [config = httpsConfig(c.tls_, false)](boost::asio::ssl::context& ctx) {
          return config.configureClient(ctx.native_handle());
        },
        true, false));
  }
  return c;
}

rpc::ConnPool& Client::dataNodePool() const {
  std::lock_guard lock(dataNodes_->mu);
  if (!dataNodes_->pool) {
    dataNodes_->io = std::make_unique<iopool::IoPool>();
    dataNodes_->pool = rpc::NewPool(*dataNodes_->io, dataNodes_->options);
    // A client closed before its first data-node call refuses it as a
    // closed pool does.
    if (dataNodes_->closed) dataNodes_->pool->Close();
  }
  return *dataNodes_->pool;
}

void Client::Close() {
  if (!dataNodes_) return;  // moved from
  std::lock_guard lock(dataNodes_->mu);
  dataNodes_->closed = true;
  if (dataNodes_->pool) dataNodes_->pool->Close();
}

Result<std::string> NewToken(AuthType type, const std::string& username, const std::string& secret, Duration d) {
  if (type != AuthType::JWT) return fail(ErrTokenNeedsBearer);
  int64_t expires = timeutil::Time::now().add(d.count()).unixSeconds();
  return signToken(username, secret, expires);
}

Result<std::string> Client::Token(Duration d) const { return NewToken(auth_->type, auth_->username, auth_->secret, d); }


Error Client::setAuth(httpx::Header& header) const { return addCredentials(*auth_, header); }

Duration Client::requestLimit() const {
  return responseHeaderTimeout_.count() > 0 ? responseHeaderTimeout_ : kDefaultRequestLimit;
}

void Client::setRedirectClient() {
  httpx::ClientOptions options;
  options.followRedirects = true;
  options.maxRedirects = kHTTPClientRedirectLimit;
  if (useTLS_) {
    options.tls = [config = httpsConfig(tls_, skipTLS_)](ssl_ctx_st* ctx) { return config.configureClient(ctx); };
  }
  // The hook holds the credentials, not the client, which may move.
  options.checkRedirect = [auth = auth_](const httpx::Redirect& redirect) -> Error {
    if (redirect.via.size() > kMaxRedirectRequests) return ErrMaximumRedirectsReached;
    if (redirect.via.empty()) return {};
    if (Error err = detail::checkRedirectTarget(redirect.via.back().url, redirect.location)) return err;
    const httpx::ClientRequest& first = redirect.via.front();
    for (const auto& [name, value] : first.header.fields()) {
      if (redirect.next.header.has(name)) continue;
      for (const auto& v : first.header.values(name)) redirect.next.header.add(name, v);
    }
    return addCredentials(*auth, redirect.next.header);
  };
  client_.emplace(std::move(options));
}


}  // namespace korvand::meta::control
