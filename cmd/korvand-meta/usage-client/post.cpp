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
  std::string host;  // without brackets
  std::string port;
  std::string hostHeader;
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

struct Exchange {
  const Url& url;
  const PostRequest& request;
  const Timeouts& timeouts;
  std::chrono::steady_clock::time_point deadline;
  Result<Response> result = fail(Error::message("no answer"));

  http::request<http::string_body> makeRequest() const {
    http::request<http::string_body> req{http::verb::post, url.target, 11};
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

  asio::awaitable<void> run(ssl::context* tls) {
    auto executor = co_await asio::this_coro::executor;
    beast::error_code ec;
    tcp::resolver resolver(executor);
    auto endpoints =
        co_await resolver.async_resolve(url.host, url.port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      result = fail(failed("dial tcp", ec));
      co_return;
    }
    if (tls == nullptr) {
      beast::tcp_stream stream(executor);
      stream.expires_after(within(timeouts.connectNanos));
      co_await stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        result = fail(failed("dial tcp", ec));
        co_return;
      }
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
    beast::get_lowest_layer(stream).expires_after(within(timeouts.connectNanos));
    co_await beast::get_lowest_layer(stream).async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      result = fail(failed("dial tcp", ec));
      co_return;
    }
    beast::get_lowest_layer(stream).expires_after(within(timeouts.handshakeNanos));
    co_await stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      result = fail(failed("tls handshake", ec));
      co_return;
    }
    co_await writeAndRead(stream, beast::get_lowest_layer(stream));
    beast::get_lowest_layer(stream).close();
  }
};

}  // namespace

Result<Response> post(const PostRequest& request, const Timeouts& timeouts, const sync::SignalPtr& cancel) {
  auto url = parseUrl(request.url);
  if (!url) return fail(url.error());

  std::optional<ssl::context> tls;
  if (url->tls) {
    tls.emplace(ssl::context::tls_client);
    tls->set_default_verify_paths();
    tls->set_verify_mode(ssl::verify_peer);
  }

  asio::io_context io(1);
  Exchange exchange{*url, request, timeouts,
                    std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeouts.totalNanos)};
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
