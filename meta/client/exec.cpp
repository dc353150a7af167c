// Every request the client sends: the request function with its
// credentials, the redirect hook, one replicated command on "/execute", one
// JSON call, and the retry rule both share: servers in turn, a 307 followed
// at once, a pause of one second after any other failure, a refusal by the
// meta service final, and at most eleven attempts.
#include <google/protobuf/message.h>

#include "meta/client/client.h"
#include "meta/internal/envelope.h"
#include "pkg/httpx/http.h"
#include "pkg/jsonio/base64.h"
#include "pkg/jwt/jwt.h"
#include "pkg/strconv/strconv.h"

namespace korvand::meta::client {
namespace {

using namespace std::chrono_literals;

// Failed attempts after which a call gives up: the eleventh failure ends it.
constexpr int kMaxFailures = 10;
// Hops the HTTP client follows for one request.
constexpr int kMaxRedirectRequests = 9;

constexpr std::string_view kIndexHeader = "ZozoruVU-MetaIndex";

std::string statusLine(int status) {
  std::string text = std::to_string(status);
  if (std::string_view reason = httpx::statusText(status); !reason.empty()) text += " " + std::string(reason);
  return text;
}

// The credentials of `info` on `header`; a fresh token every time.
Error addCredentials(const AuthInfo& info, httpx::Header& header) {
  switch (info.Method) {
    case AuthType::Basic:
      header.set("Authorization", "Basic " + jsonio::encodeBase64(info.Username + ":" + info.Password));
      return {};
    case AuthType::Bearer: {
      auto token = jwt::signUserToken(info.Username, Time::now().unixSeconds() + 300, info.Secret);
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

// What one request to one server came to.
struct Client::Attempt {
  Error err;
  uint64_t index = 0;                   // the meta store's index reported with the answer
  std::optional<std::string> redirect;  // the "Location" of a 307
  bool closed = false;                  // the client closed before or during the call
  JSONReply reply;

  static Attempt failed(Error err, uint64_t index = 0) {
    Attempt a;
    a.err = std::move(err);
    a.index = index;
    return a;
  }
  // The client closed: no answer will come.
  static Attempt ended() {
    Attempt a = failed(ErrServiceUnavailable);
    a.closed = true;
    return a;
  }
  static Attempt redirected(std::string location, JSONReply reply = {}) {
    Attempt a = failed(errorf("redirect to {}", location));
    a.redirect = std::move(location);
    a.reply = std::move(reply);
    return a;
  }
};

AuthInfo Client::GetAuthInfo() const {
  std::shared_lock lock(settings_->mu);
  return settings_->auth;
}

void Client::SetAuthInfo(AuthInfo info) {
  std::unique_lock lock(settings_->mu);
  settings_->auth = std::move(info);
}

bool Client::TLS() const {
  std::shared_lock lock(settings_->mu);
  return settings_->tls;
}

void Client::SetTLS(bool tls) {
  std::unique_lock lock(settings_->mu);
  settings_->tls = tls;
}

httpx::Client Client::httpClient() const {
  std::shared_lock lock(mu_);
  return httpClient_;
}

void Client::SetHTTPClient(httpx::ClientOptions options, iopool::IoPool* io) {
  // The hook holds the settings, not the client: it runs on the HTTP
  // client's own thread, which must never be the one to free the client.
  options.followRedirects = true;
  options.maxRedirects = kMaxRedirectRequests + 2;  // the hook decides
  options.checkRedirect = [settings = settings_](const httpx::Redirect& redirect) -> Error {
    if (static_cast<int>(redirect.via.size()) > kMaxRedirectRequests) return ErrTooManyRedirects;
    AuthInfo auth;
    bool tls = false;
    {
      std::shared_lock lock(settings->mu);
      auth = settings->auth;
      tls = settings->tls;
    }
    // httpx resolves every Location into an absolute http or https URL;
    // what is left to refuse is leaving TLS.
    if (tls && !redirect.next.url.starts_with("https://")) return ErrRedirectScheme;
    // `next` is the request about to be sent, carrying the first request's
    // headers; the credentials are signed afresh for the new hop.
    return addCredentials(auth, redirect.next.header);
  };
  httpx::Client client = io ? httpx::Client(std::move(options), *io) : httpx::Client(std::move(options));
  std::unique_lock lock(mu_);
  httpClient_ = std::move(client);
}

Error Client::setAuth(httpx::Header& header) const { return addCredentials(GetAuthInfo(), header); }

Result<httpx::ClientResponse> Client::doHTTP(std::string_view method, std::string_view host, std::string_view path,
                                             std::string_view contentType, const httpx::Values& query,
                                             std::string body, sync::SignalPtr cancel) {
  httpx::ClientRequest req;
  req.method = std::string(method);
  req.url = std::string(TLS() ? "https" : "http") + "://" + std::string(host) + std::string(path);
  if (!query.empty()) req.url += "?" + query.encode();
  req.header.set("User-Agent", "ZozoruVU Meta Client");
  if (!contentType.empty()) req.header.set("Content-Type", contentType);
  if (Error err = setAuth(req.header)) return fail(err);
  req.body = std::move(body);
  req.cancel = std::move(cancel);
  return httpClient().send(std::move(req));
}

Error Client::waitForIndex(uint64_t index) {
  for (;;) {
    sync::SignalPtr changed;
    {
      std::shared_lock lock(mu_);
      if (cacheData_->Index >= index) return {};
      // The long-poll that would bring the index has stopped.
      if (closing_->closed()) return ErrServiceUnavailable;
      changed = changed_;
    }
    changed->wait();
  }
}

Client::Attempt Client::retryOnServers(const std::function<Attempt(const std::string& server)>& attempt) {
  std::optional<std::string> target;
  size_t position = 0;
  int failures = 0;
  sync::SignalPtr closing = closingSignal();
  while (!closing->closed()) {
    std::string server;
    if (target) {
      auto url = httpx::parseURL(*target);
      target.reset();
      if (!url) return Attempt::failed(url.error());
      if (TLS() && url->scheme != "https") return Attempt::failed(ErrRedirectScheme);
      server = url->host;
    } else {
      auto servers = MetaServers();
      if (servers->empty()) break;
      if (position >= servers->size()) position = 0;
      server = (*servers)[position];
    }
    Attempt result = attempt(server);
    if (!result.err && !result.redirect) return result;
    if (result.closed) return result;
    if (++failures > kMaxFailures) return result;
    if (result.redirect) {
      target = std::move(result.redirect);
      ++position;
      continue;
    }
    if (result.err.is(ErrCommand)) return result;
    if (closing->wait_for(retryPause())) return Attempt::ended();
    ++position;
  }
  // Closed, or no servers left.
  return closing->closed() ? Attempt::ended() : Attempt::failed(ErrServiceUnavailable);
}

Client::Attempt Client::exec(const std::string& server, const std::string& command) {
  auto res = doHTTP("POST", server, "/execute", "application/octet-stream", {}, command);
  if (!res) return Attempt::failed(res.error());
  if (res->status == 307) return Attempt::redirected(std::string(res->header.get("Location")));
  if (res->status != 200) return Attempt::failed(errorf("meta service returned {}", statusLine(res->status)));
  auto response = internal::decodeResponse(res->body);
  if (!response) return Attempt::failed(response.error());
  if (!response->Error.empty()) return Attempt::failed(Error::tagged(ErrCommand, response->Error), response->Index);
  return Attempt::failed({}, response->Index);
}

Error Client::retryUntilExec(internal::CommandType type, uint32_t version, const google::protobuf::Message& payload) {
  auto command = internal::encodeCommand(type, version, payload);
  if (!command) return command.error();
  Attempt result = retryOnServers([&](const std::string& server) {
    Attempt a = exec(server, *command);
    if (a.index > 0) {
      if (waitForIndex(a.index)) return Attempt::ended();
    }
    return a;
  });
  return result.err;
}

Client::Attempt Client::doHTTPWithRedirect(std::string_view method, const std::string& server, std::string_view path,
                                           const httpx::Values& query, const std::string& body) {
  auto res = doHTTP(method, server, path, "application/json", query, body);
  if (!res) return Attempt::failed(res.error());
  if (res->status == 307) return Attempt::redirected(std::string(res->header.get("Location")), {"", 307, statusLine(307)});
  uint64_t index = 0;
  if (auto parsed = strconv::parseUint(res->header.get(kIndexHeader), 10, 64)) index = *parsed;
  if (index > 0) {
    if (waitForIndex(index)) return Attempt::ended();
  }
  Attempt a = Attempt::failed({}, index);
  a.reply = {std::move(res->body), res->status, statusLine(res->status)};
  return a;
}

Result<JSONReply> Client::tryHTTP(std::string_view method, std::string_view path, const httpx::Values& query,
                                          const std::string& body) {
  if (MetaServers()->empty()) return fail(ErrServiceUnavailable);
  Attempt result = retryOnServers(
      [&](const std::string& server) { return doHTTPWithRedirect(method, server, path, query, body); });
  if (result.closed) return JSONReply{};
  if (result.err) return fail(result.err);
  return std::move(result.reply);
}

}  // namespace korvand::meta::client
