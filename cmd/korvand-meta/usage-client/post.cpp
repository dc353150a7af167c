// One HTTP(S) POST on a private I/O context: resolve, connect, handshake,
// write, read the whole answer, close. The context runs on the calling
// thread; the overall deadline and the cancel signal stop it.
#include <chrono>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include "cmd/korvand-meta/usage-client/client.h"
#include "pkg/jsonio/base64.h"

namespace korvand::cmd::korvand_meta::usage_client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Answers larger than this are refused rather than held in memory.
constexpr uint64_t kMaxBody = 1 << 20;

struct Url {
  bool tls = false;
  std::string userinfo;  // "user:password", empty when absent
  std::string host;      // without brackets
  std::string port;
  std::string hostHeader;  // host and port as written, without the user information
  std::string target;
};

Result<Url> parseUrl(std::string_view text) {
  Url url;
  std::string_view rest;
  if (text.starts_with("https://")) {
    url.tls = true;
    rest = text.substr(8);
  } else if (text.starts_with("http://")) {
    rest = text.substr(7);
  } else {
    return fail(errorf("unsupported protocol scheme in {:?}", text));
  }
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  url.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    url.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  url.hostHeader = std::string(authority);
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail(errorf("invalid host in {:?}", text));
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return fail(errorf("invalid port in {:?}", text));
      port = authority.substr(close + 2);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return fail(errorf("no host in {:?}", text));
  url.host = std::string(host);
  url.port = port.empty() ? (url.tls ? "443" : "80") : std::string(port);
  return url;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isLoopback(const std::string& host) {
  if (lower(host) == "localhost") return true;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

// NO_PROXY: names separated by commas; "*" matches every host, a name (with
// or without a leading dot) its host and every sub-domain, an optional
// ":port" only that port.
bool excluded(const Url& url, std::string_view noProxy) {
  std::string host = lower(url.host);
  size_t start = 0;
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    std::string entry = lower(noProxy.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    start = comma == std::string_view::npos ? noProxy.size() + 1 : comma + 1;
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string port;
    if (size_t colon = entry.rfind(':'); colon != std::string::npos && entry.find(']') == std::string::npos &&
                                         entry.find(':') == colon) {
      port = entry.substr(colon + 1);
      entry.resize(colon);
    }
    if (!port.empty() && port != url.port) continue;
    if (entry.starts_with(".")) entry.erase(0, 1);
    if (host == entry || (host.size() > entry.size() && host.ends_with("." + entry))) return true;
  }
  return false;
}

struct Exchange {
  const Url& url;
  const PostRequest& request;
  const Timeouts& timeouts;
  std::chrono::steady_clock::time_point deadline;
  Result<Response> result = fail(Error::message("no answer"));

  const Url* proxy = nullptr;  // set when the request goes through a proxy

  // Through a plain proxy the request names the whole address.
  std::string requestTarget() const {
    if (proxy == nullptr || url.tls) return url.target;
    return "http://" + url.hostHeader + url.target;
  }

  std::string proxyAuthorization() const { return "Basic " + jsonio::encodeBase64(proxy->userinfo); }

  http::request<http::string_body> makeRequest() const {
    http::request<http::string_body> req{http::verb::post, requestTarget(), 11};
    if (proxy != nullptr && !url.tls && !proxy->userinfo.empty()) {
      req.set(http::field::proxy_authorization, proxyAuthorization());
    }
    req.set(http::field::host, url.hostHeader);
    for (const auto& [name, value] : request.headers) req.set(name, value);
    req.keep_alive(false);
    req.body() = request.body;
    req.prepare_payload();
    return req;
  }

  std::chrono::nanoseconds within(int64_t limit) const {
    auto left = deadline - std::chrono::steady_clock::now();
    return std::min<std::chrono::nanoseconds>(left, std::chrono::nanoseconds(limit));
  }

  Error failed(std::string_view step, const beast::error_code& ec) const {
    return errorf("Post \"{}\": {}: {}", request.url, step, ec.message());
  }

  template <typename Stream>
  asio::awaitable<void> writeAndRead(Stream& stream, beast::tcp_stream& lowest) {
    beast::error_code ec;
    auto req = makeRequest();
    lowest.expires_at(deadline);
    co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      result = fail(failed("write", ec));
      co_return;
    }
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxBody);
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      result = fail(failed("read", ec));
      co_return;
    }
    result = Response{static_cast<int>(parser.get().result_int()), std::move(parser.get().body())};
  }

  // Connects `stream` to the endpoint, or to the proxy; false after a failure.
  asio::awaitable<bool> connect(beast::tcp_stream& stream) {
    beast::error_code ec;
    tcp::resolver resolver(co_await asio::this_coro::executor);
    const Url& peer = proxy != nullptr ? *proxy : url;
    auto endpoints = co_await resolver.async_resolve(peer.host, peer.port, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      stream.expires_after(within(timeouts.connectNanos));
      co_await stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) {
      result = fail(failed(proxy != nullptr ? "proxyconnect tcp" : "dial tcp", ec));
      co_return false;
    }
    co_return true;
  }

  // Asks the proxy for a tunnel to the endpoint; false after a failure.
  asio::awaitable<bool> tunnel(beast::tcp_stream& stream) {
    beast::error_code ec;
    std::string authority = url.host.find(':') != std::string::npos ? "[" + url.host + "]:" + url.port
                                                                    : url.host + ":" + url.port;
    http::request<http::empty_body> req{http::verb::connect, authority, 11};
    req.set(http::field::host, authority);
    if (!proxy->userinfo.empty()) req.set(http::field::proxy_authorization, proxyAuthorization());
    stream.expires_at(deadline);
    co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
    // The answer to CONNECT has no body: the tunnel starts right after it.
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);
    if (!ec) co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      result = fail(failed("proxyconnect tcp", ec));
      co_return false;
    }
    if (parser.get().result() != http::status::ok) {
      result = fail(errorf("Post \"{}\": proxy refused the tunnel: {} {}", request.url, parser.get().result_int(),
                           std::string(parser.get().reason())));
      co_return false;
    }
    co_return true;
  }

  asio::awaitable<void> run(ssl::context* tls) {
    auto executor = co_await asio::this_coro::executor;
    beast::error_code ec;
    if (tls == nullptr) {
      beast::tcp_stream stream(executor);
      if (!co_await connect(stream)) co_return;
      co_await writeAndRead(stream, stream);
      stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> stream(executor, *tls);
    if (!SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str())) {
      result = fail(errorf("Post \"{}\": cannot set the TLS server name", request.url));
      co_return;
    }
    stream.set_verify_callback(ssl::host_name_verification(url.host));
    beast::tcp_stream& lowest = beast::get_lowest_layer(stream);
    if (!co_await connect(lowest)) co_return;
    if (proxy != nullptr && !co_await tunnel(lowest)) co_return;
    lowest.expires_after(within(timeouts.handshakeNanos));
    co_await stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      result = fail(failed("tls handshake", ec));
      co_return;
    }
    co_await writeAndRead(stream, lowest);
    lowest.close();
  }
};

}  // namespace

std::string proxyFor(const std::string& target, const EnvLookup& getenv) {
  auto url = parseUrl(target);
  if (!url || isLoopback(url->host)) return "";
  auto get = [&](const char* upper, const char* lowerName) {
    auto value = getenv(upper);
    if (!value || value->empty()) value = getenv(lowerName);
    return value.value_or("");
  };
  std::string proxy = url->tls ? get("HTTPS_PROXY", "https_proxy") : get("HTTP_PROXY", "http_proxy");
  if (proxy.empty() || excluded(*url, get("NO_PROXY", "no_proxy"))) return "";
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

Result<Response> post(const PostRequest& request, const Timeouts& timeouts, const sync::SignalPtr& cancel) {
  auto url = parseUrl(request.url);
  if (!url) return fail(url.error());
  std::optional<Url> proxy;
  if (!request.proxy.empty()) {
    auto parsed = parseUrl(request.proxy);
    if (!parsed || parsed->tls) return fail(errorf("invalid proxy address {:?}", request.proxy));
    proxy = std::move(*parsed);
  }

  std::optional<ssl::context> tls;
  if (url->tls) {
    tls.emplace(ssl::context::tls_client);
    tls->set_default_verify_paths();
    tls->set_verify_mode(ssl::verify_peer);
  }

  asio::io_context io(1);
  Exchange exchange{*url, request, timeouts,
                    std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeouts.totalNanos)};
  if (proxy) exchange.proxy = &*proxy;
  bool timedOut = false;
  // The cancel callback may run on another thread at any moment, even while
  // this call returns; it reaches the context only through this state.
  struct CancelState {
    std::mutex mu;  // guards io and canceled
    asio::io_context* io = nullptr;
    bool canceled = false;
  };
  auto state = std::make_shared<CancelState>();
  state->io = &io;

  asio::steady_timer deadline(io, exchange.deadline);
  deadline.async_wait([&](const beast::error_code& ec) {
    if (ec) return;
    timedOut = true;
    io.stop();
  });
  uint64_t subscription = 0;
  if (cancel) {
    subscription = cancel->subscribe([state] {
      std::lock_guard lock(state->mu);
      state->canceled = true;
      if (state->io != nullptr) state->io->stop();
    });
    if (subscription == 0) return fail(errorf("Post \"{}\": canceled", request.url));
  }
  bool finished = false;
  asio::co_spawn(io, exchange.run(tls ? &*tls : nullptr), [&](std::exception_ptr) {
    finished = true;
    deadline.cancel();
  });
  io.run();
  bool canceled;
  {
    std::lock_guard lock(state->mu);
    state->io = nullptr;
    canceled = state->canceled;
  }
  if (cancel) cancel->unsubscribe(subscription);
  if (finished) return std::move(exchange.result);
  if (canceled) return fail(errorf("Post \"{}\": canceled", request.url));
  return fail(errorf("Post \"{}\": {}", request.url,
                     timedOut ? "timeout awaiting the answer" : "the request did not finish"));
}

}  // namespace korvand::cmd::korvand_meta::usage_client
