#include "pkg/httpx/client.h"

#include <cassert>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "pkg/httpx/client_exchange.h"
#include "pkg/iopool/iopool.h"
#include "pkg/strconv/strconv.h"
#include "pkg/timeutil/duration.h"

namespace korvand::httpx {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace client_connection;

namespace {

// What a cancel reaches: the resolver or the connection the exchange is
// waiting on, so that closing it ends the wait. Touched only on the client's
// network thread, where the exchange is suspended whenever a cancel runs.
struct Abort {
  bool canceled = false;
  tcp::resolver* resolver = nullptr;
  Conn* conn = nullptr;

  void fire() {
    canceled = true;
    if (resolver != nullptr) resolver->cancel();
    if (conn != nullptr) conn->lowest().close();
  }
};

// Points an Abort slot at an object for the life of a wait on it.
template <typename T>
class Watching {
 public:
  Watching(T*& slot, T* object) : slot_(slot) { slot_ = object; }
  ~Watching() { slot_ = nullptr; }
  Watching(const Watching&) = delete;
  Watching& operator=(const Watching&) = delete;

 private:
  T*& slot_;
};

// "Post" for POST, as the failures name the operation.
std::string operationName(std::string_view method) {
  std::string out(method);
  for (size_t i = 1; i < out.size(); ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isIPAddress(const std::string& host) {
  beast::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Whether a connection failed in a way that a fresh one may cure: the peer
// closed an idle connection before reading our request.
bool staleConnection(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe;
}

// The I/O context and thread of a client made without an I/O pool.
struct OwnThread {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};

  ~OwnThread() {
    work.reset();
    io.stop();
    thread.join();
  }
};

}  // namespace

struct Client::Impl {
  // Declared first: the strand and the idle connections go before it.
  std::unique_ptr<OwnThread> own;
  iopool::IoPool* pool = nullptr;
  // Every exchange, every cancel and every I/O object of the client runs on
  // this strand, so that what they share is touched by one thread at a time.
  asio::strand<asio::any_io_executor> io;
  ClientOptions options;
  asio::ssl::context ssl{asio::ssl::context::tls_client};
  Error sslError;  // a failure preparing `ssl`, returned by every https request
  // Whether the system's roots still have to be loaded into `ssl`: they are
  // loaded at the first https dial, since reading them costs tens of
  // milliseconds that a client speaking plain http should not pay. Touched
  // only on the strand.
  bool systemRootsPending = false;
  std::mutex idleMu;  // guards idle
  std::map<std::string, std::vector<std::unique_ptr<Conn>>> idle;

  Impl(ClientOptions o, iopool::IoPool* p)
      : own(p ? nullptr : std::make_unique<OwnThread>()),
        pool(p),
        io(asio::make_strand(p ? p->executor() : asio::any_io_executor(own->io.get_executor()))),
        options(std::move(o)) {
    if (options.tls) {
      sslError = options.tls(ssl.native_handle());
    } else {
      systemRootsPending = true;
      SSL_CTX_set_verify(ssl.native_handle(), SSL_VERIFY_PEER, nullptr);
    }
  }

  std::unique_ptr<Conn> takeIdle(const std::string& key) {
    std::lock_guard lock(idleMu);
    auto it = idle.find(key);
    if (it == idle.end() || it->second.empty()) return nullptr;
    auto conn = std::move(it->second.back());
    it->second.pop_back();
    return conn;
  }
  void putIdle(const std::string& key, std::unique_ptr<Conn> conn) {
    std::lock_guard lock(idleMu);
    auto& list = idle[key];
    if (list.size() < options.maxIdlePerHost) list.push_back(std::move(conn));
  }

  static std::string context(const ClientRequest& req) {
    return operationName(req.method) + " " + strconv::quote(req.url);
  }

  // `step` names what failed when it is not the request itself: the
  // connection to a proxy.
  static Error failure(const ClientRequest& req, const beast::error_code& ec, const Abort& abort,
                       std::string_view step = {}) {
    std::string where = context(req);
    if (abort.canceled) return wrap(ErrCanceled, where);
    if (!step.empty()) where += ": " + std::string(step);
    if (ec == beast::error::timeout) return wrap(korvand::ErrTimeout, where);
    return Error::message(where + ": " + ec.message());
  }

  // Asks the proxy for a tunnel to `url`; the TLS session runs inside it.
  asio::awaitable<Error> tunnel(const ClientRequest& req, Conn& conn, const URL& url, const ProxyAddress& proxy,
                                const Abort& abort) {
    std::string authority = url.hostPort();
    http::request<http::empty_body> msg{http::verb::connect, authority, 11};
    msg.set(http::field::host, authority);
    if (!proxy.userinfo.empty()) msg.set(http::field::proxy_authorization, basicCredentials(proxy.userinfo));
    beast::error_code ec;
    co_await http::async_write(conn.lowest(), msg, asio::redirect_error(asio::use_awaitable, ec));
    // The answer to CONNECT has no body, and the tunnel starts right after
    // it. It is read with a buffer of its own: what the connection's buffer
    // holds is read through TLS, which starts only after this answer.
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);
    if (!ec) {
      co_await http::async_read_header(conn.lowest(), buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) co_return failure(req, ec, abort, "proxyconnect tcp");
    if (parser.get().result() != http::status::ok) {
      co_return errorf("{}: proxy refused the tunnel: {} {}", context(req), parser.get().result_int(),
                       std::string(parser.get().reason()));
    }
    co_return Error{};
  }

  // A deadline of `bound` from now, or the given one when that comes first.
  static std::optional<Clock::time_point> within(std::optional<Clock::time_point> deadline,
                                                 std::chrono::nanoseconds bound) {
    if (bound.count() <= 0) return deadline;
    return Limits::earliest(deadline, Clock::now() + bound);
  }

  asio::awaitable<Result<std::unique_ptr<Conn>>> dial(const ClientRequest& req, const URL& url,
                                                      const ProxyAddress* proxy,
                                                      std::optional<Clock::time_point> deadline, Abort& abort) {
    auto conn = std::make_unique<Conn>();
    conn->plain.emplace(io);
    if (url.scheme == "https") {
      if (sslError) co_return fail(sslError);
      if (systemRootsPending) {
        SSL_CTX_set_default_verify_paths(ssl.native_handle());
        systemRootsPending = false;
      }
      conn->secure.emplace(std::move(*conn->plain), ssl);
      conn->plain.reset();
    }
    Watching watchConn(abort.conn, conn.get());
    setDeadline(*conn, within(deadline, options.dialTimeout));
    beast::error_code ec;
    tcp::resolver resolver(io);
    const URL& peer = proxy != nullptr ? proxy->url : url;
    std::string_view step = proxy != nullptr ? "proxyconnect tcp" : "";
    tcp::resolver::results_type results;
    {
      Watching watchResolver(abort.resolver, &resolver);
      results = co_await resolver.async_resolve(peer.hostName(), portOf(peer),
                                                asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec || abort.canceled) co_return fail(failure(req, ec, abort, step));
    co_await conn->lowest().async_connect(results, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || abort.canceled) co_return fail(failure(req, ec, abort, step));
    conn->lowest().socket().set_option(tcp::no_delay(true), ec);
    setDeadline(*conn, deadline);
    if (proxy != nullptr && conn->secure) {
      if (Error err = co_await tunnel(req, *conn, url, *proxy, abort)) co_return fail(err);
    }
    if (conn->secure) {
      std::string name = url.hostName();
      if (!isIPAddress(name)) SSL_set_tlsext_host_name(conn->secure->native_handle(), name.c_str());
      if (SSL_CTX_get_verify_mode(ssl.native_handle()) & SSL_VERIFY_PEER) {
        conn->secure->set_verify_callback(asio::ssl::host_name_verification(name));
      }
      setDeadline(*conn, within(deadline, options.tlsHandshakeTimeout));
      co_await conn->secure->async_handshake(asio::ssl::stream_base::client,
                                             asio::redirect_error(asio::use_awaitable, ec));
      if (ec || abort.canceled) co_return fail(failure(req, ec, abort));
    }
    co_return conn;
  }

  asio::awaitable<Result<ClientResponse>> roundTrip(const ClientRequest& req, std::optional<Clock::time_point> deadline,
                                                    Abort& abort) {
    auto url = parseURL(req.url);
    if (!url) co_return fail(url.error());
    std::optional<ProxyAddress> proxy;
    std::string proxyText = options.proxy ? options.proxy(req.url) : "";
    if (!proxyText.empty()) {
      auto parsed = parseProxy(proxyText);
      if (!parsed) co_return fail(parsed.error());
      proxy = std::move(*parsed);
    }
    // Connections through a proxy are kept apart from direct ones.
    std::string key = url->scheme + "://" + url->hostPort() + (proxy ? " via " + proxyText : "");
    const ProxyAddress* via = proxy ? &*proxy : nullptr;
    const uint64_t maxBytes = req.maxResponseBytes > 0 ? req.maxResponseBytes : options.maxResponseBytes;
    for (int attempt = 0;; ++attempt) {
      if (abort.canceled) co_return fail(wrap(ErrCanceled, context(req)));
      Limits limits{deadline, req};
      std::unique_ptr<Conn> conn = attempt == 0 ? takeIdle(key) : nullptr;
      bool reused = conn != nullptr;
      if (!conn) {
        auto dialled = co_await dial(req, *url, via, limits.header, abort);
        if (!dialled) co_return fail(dialled.error());
        conn = std::move(*dialled);
      }
      ClientResponse out;
      out.url = req.url;
      bool keepAlive = false;
      beast::error_code ec;
      {
        Watching watchConn(abort.conn, conn.get());
        // An if, not a conditional expression with a co_await in each
        // branch: GCC 12 compiles that assignment into the TLS branch for
        // plain connections too.
        Exchange what{req, *url, via, limits, maxBytes};
        if (conn->secure) {
          ec = co_await exchange(*conn->secure, *conn, what, out, keepAlive);
        } else {
          ec = co_await exchange(*conn->plain, *conn, what, out, keepAlive);
        }
      }
      if (ec || abort.canceled) {
        if (reused && staleConnection(ec) && !abort.canceled) continue;
        if (!abort.canceled && limits.tooSlow) {
          co_return fail(Error::tagged(
              ErrResponseTooSlow, fmt::format("{}: fewer than {} bytes of the answer in {}", context(req),
                                              limits.minBodyBytes, timeutil::formatDuration(limits.minBodyWindow.count()))));
        }
        if (!abort.canceled && ec == http::error::body_limit) {
          co_return fail(Error::tagged(ErrResponseTooLarge, fmt::format("{}: the answer is larger than {} bytes",
                                                                        context(req), maxBytes)));
        }
        co_return fail(failure(req, ec, abort));
      }
      if (keepAlive) {
        conn->lowest().expires_never();
        putIdle(key, std::move(conn));
      }
      co_return out;
    }
  }

  asio::awaitable<Result<ClientResponse>> send(ClientRequest req, std::shared_ptr<Abort> abort) {
    std::optional<Clock::time_point> deadline;
    if (options.timeout.count() > 0) deadline = Clock::now() + options.timeout;
    std::vector<ClientRequest> via;
    for (int requests = 1;; ++requests) {
      auto res = co_await roundTrip(req, deadline, *abort);
      if (!res || !options.followRedirects || req.returnRedirects || !isRedirect(res->status)) co_return res;
      std::string_view location = res->header.get("Location");
      if (location.empty()) co_return res;
      auto from = parseURL(req.url);
      auto to = resolveReference(*from, location);
      if (!to) co_return fail(errorf("failed to parse Location header {}: {}", strconv::quote(location), to.error()));
      if (requests >= options.maxRedirects) {
        co_return fail(errorf("{} {}: stopped after {} redirects", operationName(req.method),
                              strconv::quote(to->string()), options.maxRedirects));
      }
      ClientRequest next = req;
      next.url = to->string();
      if (res->status != 307 && res->status != 308) {
        if (req.method != "GET" && req.method != "HEAD") next.method = "GET";
        next.body.clear();
        next.header.del("Content-Type");
        next.header.del("Content-Length");
      }
      bool downgrade = from->scheme == "https" && to->scheme == "http";
      if (downgrade || from->hostPort() != to->hostPort()) {
        for (const char* name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) next.header.del(name);
      }
      if (options.checkRedirect) {
        via.push_back(req);
        via.back().body.clear();
        if (Error err = options.checkRedirect(Redirect{next, via, location})) {
          co_return fail(wrap(err, operationName(via.front().method) + " " + strconv::quote(req.url)));
        }
      }
      req = std::move(next);
    }
  }
};

Client::Client(ClientOptions options) : impl_(std::make_shared<Impl>(std::move(options), nullptr)) {}

Client::Client(ClientOptions options, iopool::IoPool& io) : impl_(std::make_shared<Impl>(std::move(options), &io)) {}

Result<ClientResponse> Client::send(ClientRequest request) const {
  assert(!(impl_->pool && impl_->pool->inPool()) && "a blocking request from an I/O thread would wait for itself");
  auto abort = std::make_shared<Abort>();
  sync::SignalPtr cancel = request.cancel;
  uint64_t subscription = 0;
  if (cancel) {
    // The callback may run on any thread, even after this call returned: it
    // only posts to the network thread, and holds the client weakly so that
    // it never is the one to end it.
    std::weak_ptr<Impl> weak = impl_;
    subscription = cancel->subscribe([weak, abort] {
      if (auto impl = weak.lock()) asio::post(impl->io, [abort] { abort->fire(); });
    });
    if (subscription == 0) return fail(wrap(ErrCanceled, Impl::context(request)));
  }
  auto result = asio::co_spawn(impl_->io, impl_->send(std::move(request), abort), asio::use_future).get();
  if (cancel) cancel->unsubscribe(subscription);
  return result;
}

void Client::closeIdle() const {
  std::lock_guard lock(impl_->idleMu);
  impl_->idle.clear();
}

}  // namespace korvand::httpx
