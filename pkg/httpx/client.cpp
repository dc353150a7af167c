#include "pkg/httpx/client.h"

#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <openssl/ssl.h>

#include "pkg/strconv/strconv.h"
#include "tcp/conn.h"

namespace korvand::httpx {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

struct Conn {
  std::optional<beast::tcp_stream> plain;
  std::optional<asio::ssl::stream<beast::tcp_stream>> secure;
  beast::flat_buffer buffer;

  beast::tcp_stream& lowest() { return secure ? secure->next_layer() : *plain; }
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

// A response body that grows as its bytes arrive. Beast's string body
// reserves the whole announced Content-Length first, which lets a peer make
// us allocate up to the body limit by announcing it and sending nothing.
struct GrowingBody {
  using value_type = std::string;
  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      std::size_t n = 0;
      for (auto buffer : beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(buffer.data()), buffer.size());
        n += buffer.size();
      }
      ec = {};
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// The deadlines of one request: the exchange's overall one, and the request's
// own bounds on the wait for its header and on each wait for body bytes.
struct Limits {
  std::optional<Clock::time_point> overall;
  std::optional<Clock::time_point> header;
  std::chrono::nanoseconds bodyIdle{0};

  Limits(std::optional<Clock::time_point> deadline, const ClientRequest& req)
      : overall(deadline), header(deadline), bodyIdle(req.bodyIdleTimeout) {
    if (req.headerTimeout.count() > 0) header = earliest(overall, Clock::now() + req.headerTimeout);
  }
  std::optional<Clock::time_point> bodyRead() const {
    if (bodyIdle.count() <= 0) return overall;
    return earliest(overall, Clock::now() + bodyIdle);
  }
  static Clock::time_point earliest(std::optional<Clock::time_point> a, Clock::time_point b) {
    return a && *a < b ? *a : b;
  }
};

}  // namespace

struct Client::Impl {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  ClientOptions options;
  asio::ssl::context ssl{asio::ssl::context::tls_client};
  Error sslError;  // a failure preparing `ssl`, returned by every https request
  // Whether the system's roots still have to be loaded into `ssl`: they are
  // loaded at the first https dial, since reading them costs tens of
  // milliseconds that a client speaking plain http should not pay. Touched
  // only on the client's network thread.
  bool systemRootsPending = false;
  std::mutex idleMu;  // guards idle
  std::map<std::string, std::vector<std::unique_ptr<Conn>>> idle;
  std::thread thread;

  explicit Impl(ClientOptions o) : options(std::move(o)) {
    if (options.tls) {
      sslError = options.tls(ssl.native_handle());
    } else {
      systemRootsPending = true;
      SSL_CTX_set_verify(ssl.native_handle(), SSL_VERIFY_PEER, nullptr);
    }
    thread = std::thread([this] { io.run(); });
  }
  ~Impl() {
    work.reset();
    io.stop();
    thread.join();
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

  void setDeadline(Conn& conn, std::optional<Clock::time_point> deadline) {
    if (deadline) {
      conn.lowest().expires_at(*deadline);
    } else {
      conn.lowest().expires_never();
    }
  }

  Error failure(const ClientRequest& req, const beast::error_code& ec) {
    std::string context = operationName(req.method) + " " + strconv::quote(req.url);
    if (ec == beast::error::timeout) return wrap(korvand::tcp::ErrTimeout, context);
    return Error::message(context + ": " + ec.message());
  }

  asio::awaitable<Result<std::unique_ptr<Conn>>> dial(const ClientRequest& req, const URL& url,
                                                      std::optional<Clock::time_point> deadline) {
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
    setDeadline(*conn, deadline);
    beast::error_code ec;
    tcp::resolver resolver(io);
    std::string hostPort = url.hostPort();
    std::string port = hostPort.substr(hostPort.rfind(':') + 1);
    auto results = co_await resolver.async_resolve(url.hostName(), port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(failure(req, ec));
    co_await conn->lowest().async_connect(results, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(failure(req, ec));
    conn->lowest().socket().set_option(tcp::no_delay(true), ec);
    if (conn->secure) {
      std::string name = url.hostName();
      if (!isIPAddress(name)) SSL_set_tlsext_host_name(conn->secure->native_handle(), name.c_str());
      if (SSL_CTX_get_verify_mode(ssl.native_handle()) & SSL_VERIFY_PEER) {
        conn->secure->set_verify_callback(asio::ssl::host_name_verification(name));
      }
      co_await conn->secure->async_handshake(asio::ssl::stream_base::client,
                                             asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return fail(failure(req, ec));
    }
    co_return conn;
  }

  // `length` body bytes: those already buffered after the header, then reads
  // of at most kBodyPiece, so the string grows only with what arrived.
  template <typename Stream>
  asio::awaitable<std::string> readKnownLength(Stream& stream, Conn& conn, const Limits& limits, uint64_t length,
                                               beast::error_code& ec) {
    constexpr size_t kBodyPiece = size_t{1} << 20;
    std::string body;
    size_t buffered = std::min<size_t>(conn.buffer.size(), length);
    auto data = conn.buffer.data();
    body.append(static_cast<const char*>(data.data()), buffered);
    conn.buffer.consume(buffered);
    while (body.size() < length) {
      size_t have = body.size();
      size_t want = std::min<size_t>(length - have, kBodyPiece);
      body.resize(have + want);
      setDeadline(conn, limits.bodyRead());
      size_t n = co_await stream.async_read_some(asio::buffer(body.data() + have, want),
                                                 asio::redirect_error(asio::use_awaitable, ec));
      body.resize(have + n);
      if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) ec = http::error::partial_message;
      if (ec) co_return body;
    }
    co_return body;
  }

  template <typename Stream>
  asio::awaitable<beast::error_code> exchange(Stream& stream, Conn& conn, const ClientRequest& req, const URL& url,
                                              const Limits& limits, ClientResponse& out, bool& keepAlive) {
    http::request<http::string_body> msg{http::string_to_verb(req.method), url.target, 11};
    msg.set(http::field::host, url.host);
    for (const auto& [name, value] : req.header.fields()) msg.insert(name, value);
    msg.body() = req.body;
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      msg.prepare_payload();
    }
    setDeadline(conn, limits.header);
    beast::error_code ec;
    co_await http::async_write(stream, msg, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
    http::response_parser<GrowingBody> parser;
    parser.body_limit(options.maxResponseBytes);
    if (req.method == "HEAD") parser.skip(true);
    co_await http::async_read_header(stream, conn.buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
    std::optional<std::string> direct;
    if (auto length = parser.content_length(); length && !parser.is_done() && !parser.chunked()) {
      // A body of known length is read straight into its string in large
      // pieces: the parser would take it 64 KiB at a time.
      direct = co_await readKnownLength(stream, conn, limits, *length, ec);
      if (ec) co_return ec;
    }
    while (!direct && !parser.is_done()) {
      setDeadline(conn, limits.bodyRead());
      co_await http::async_read_some(stream, conn.buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return ec;
    }
    auto& res = parser.get();
    out.status = static_cast<int>(res.result_int());
    out.reason = std::string(res.reason());
    for (const auto& field : res) out.header.add(field.name_string(), field.value());
    out.body = direct ? std::move(*direct) : std::move(res.body());
    keepAlive = res.keep_alive() && !parser.need_eof();
    co_return ec;
  }

  asio::awaitable<Result<ClientResponse>> roundTrip(const ClientRequest& req, std::optional<Clock::time_point> deadline) {
    auto url = parseURL(req.url);
    if (!url) co_return fail(url.error());
    std::string key = url->scheme + "://" + url->hostPort();
    for (int attempt = 0;; ++attempt) {
      Limits limits{deadline, req};
      std::unique_ptr<Conn> conn = attempt == 0 ? takeIdle(key) : nullptr;
      bool reused = conn != nullptr;
      if (!conn) {
        auto dialled = co_await dial(req, *url, limits.header);
        if (!dialled) co_return fail(dialled.error());
        conn = std::move(*dialled);
      }
      ClientResponse out;
      out.url = req.url;
      bool keepAlive = false;
      beast::error_code ec = conn->secure ? co_await exchange(*conn->secure, *conn, req, *url, limits, out, keepAlive)
                                          : co_await exchange(*conn->plain, *conn, req, *url, limits, out, keepAlive);
      if (ec) {
        if (reused && staleConnection(ec)) continue;
        co_return fail(failure(req, ec));
      }
      if (keepAlive) {
        conn->lowest().expires_never();
        putIdle(key, std::move(conn));
      }
      co_return out;
    }
  }

  asio::awaitable<Result<ClientResponse>> send(ClientRequest req) {
    std::optional<Clock::time_point> deadline;
    if (options.timeout.count() > 0) deadline = Clock::now() + options.timeout;
    std::vector<ClientRequest> via;
    for (int requests = 1;; ++requests) {
      auto res = co_await roundTrip(req, deadline);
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

Client::Client(ClientOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Result<ClientResponse> Client::send(ClientRequest request) const {
  return asio::co_spawn(impl_->io, impl_->send(std::move(request)), asio::use_future).get();
}

void Client::closeIdle() const {
  std::lock_guard lock(impl_->idleMu);
  impl_->idle.clear();
}

}  // namespace korvand::httpx
