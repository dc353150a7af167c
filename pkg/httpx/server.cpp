#include "pkg/httpx/server.h"

#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "pkg/httpx/idle_connections.h"
#include "pkg/httpx/request_parser.h"
#include "pkg/httpx/response.h"
#include "pkg/httpx/wire.h"
#include "pkg/httpx/worker_pool.h"
#include "pkg/sync/async_signal.h"

namespace korvand::httpx {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

using detail::BufferedWriter;
using detail::RequestParser;

}  // namespace

// The allocator's call that hands freed memory back to the system, when the
// process runs on one that has it (the daemon links one that keeps freed
// pages for reuse); glibc's trim otherwise.
extern "C" void MallocExtension_ReleaseFreeMemory() __attribute__((weak));

namespace {

// After a request whose body was at least this large, the memory it took
// goes back to the system: a burst of large uploads must not leave the
// process at its peak.
constexpr uint64_t kReleaseAfterBody = uint64_t{32} << 20;

void releaseFreeMemory() {
  if (MallocExtension_ReleaseFreeMemory != nullptr) {
    MallocExtension_ReleaseFreeMemory();
  } else {
    malloc_trim(0);
  }
}

// What of a reply is still to go, from `sent` bytes on: the rest of its
// head, then the rest of its body.
std::array<asio::const_buffer, 2> unsentBuffers(const detail::ReplyBytes& reply, size_t sent) {
  std::array<asio::const_buffer, 2> out{};
  const std::string& head = reply.head;
  if (sent < head.size()) {
    out[0] = asio::buffer(head.data() + sent, head.size() - sent);
    sent = 0;
  } else {
    sent -= head.size();
  }
  if (reply.body && sent < reply.body->size()) out[1] = asio::buffer(reply.body->data() + sent, reply.body->size() - sent);
  return out;
}

// Room for a header at its limit, and what a read may add past it.
constexpr size_t kReadChunk = 16 << 10;

// Reads a request's header into `parser`, starting with what is already in
// `buffer`; the bytes after the header stay there. Whatever a client sends
// ends in an error code, never in an exception: the parser stores no field
// where a length could throw.
template <typename Stream>
asio::awaitable<beast::error_code> readHeader(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                                              size_t maxHeaderBytes) {
  beast::error_code ec;
  for (;;) {
    if (buffer.size() > 0) {
      size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (!ec && parser.is_header_done()) co_return ec;
      if (ec && ec != http::error::need_more) co_return ec;
      ec = {};
    }
    // The parser fails a header past its limit before the buffer gets here.
    if (buffer.size() > maxHeaderBytes + kReadChunk) co_return http::error::header_limit;
    // Most headers fit a small first read; the room grows with what came.
    size_t room = std::clamp<size_t>(buffer.size(), 1024, kReadChunk);
    size_t n = co_await stream.async_read_some(buffer.prepare(room), asio::redirect_error(asio::use_awaitable, ec));
    buffer.commit(n);
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      co_return parser.got_some() || buffer.size() > 0 ? http::error::partial_message : http::error::end_of_stream;
    }
    if (ec) co_return ec;
  }
}

template <typename Stream>
asio::awaitable<void> sendStatus(Stream& stream, int status) {
  std::string reply = detail::serializeStatusReply(status);
  beast::error_code ec;
  co_await asio::async_write(stream, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
}

// A body of declared length that has already arrived in full; nothing when
// it has to be read from the connection (or a "100 Continue" sent first).
std::optional<Result<std::string>> bodyFromBuffer(beast::flat_buffer& buffer, RequestParser& parser, uint64_t limit) {
  auto length = parser.content_length();
  if (!length || *length > limit || buffer.size() < *length || parser.expectsContinue()) return std::nullopt;
  parser.limitBody(limit);
  parser.eager(true);
  beast::error_code ec;
  buffer.consume(parser.put(buffer.data(), ec));
  if (!ec && !parser.is_done()) ec = http::error::partial_message;
  if (ec) return fail(errorf("read body: {}", ec.message()));
  return parser.takeBody();
}

}  // namespace

struct Server::Impl {
  // Outlives the io context: the connections it still holds at its end
  // leave this table as they unwind.
  detail::IdleConnections idle;
  // Declared before the rest so that it is destroyed after them: the
  // coroutines it still holds refer to the members below.
  asio::io_context io;
  Handler handler;
  ServerOptions options;
  std::optional<asio::ssl::context> ssl;
  asio::strand<asio::io_context::executor_type> acceptStrand{io.get_executor()};
  tcp::acceptor acceptor{io};
  asio::steady_timer slotFreed{acceptStrand};  // cancelled when a connection ends
  detail::WorkerPool workers;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> networkThreads;
  std::atomic<size_t> openConnections{0};
  size_t connectionLimit = 0;  // options.maxConnections, or what the descriptor limit leaves room for
  std::atomic<size_t> holding{0};  // workers now waiting on a connection for its next request
  std::atomic<bool> listenerClosed{false};
  std::atomic<bool> stopping{false};
  // Closed when the server shuts down: ends every deferred wait.
  sync::SignalPtr shutdown = sync::makeSignal();
  // Deferred replies until their last continuation returned: the shutdown
  // waits for them before it joins the workers. Plain requests are not
  // counted; joining the workers waits for their handlers.
  sync::WaitGroup inFlight;
  std::atomic<size_t> unsent{0};   // deferred replies not yet sent or dropped
  std::atomic<size_t> waiting{0};  // deferred replies now waiting
  std::mutex addressMu;  // guards address
  std::string address;

  Impl(Handler h, ServerOptions o)
      : handler(std::move(h)), options(std::move(o)), workers(options.workerThreads, options.maxWorkerThreads) {}

  // Serves the network. A thread that just ran something looks for more for a
  // short while before it blocks, so that the replies the workers hand back
  // under load find it awake.
  void runNetwork() {
    using Clock = std::chrono::steady_clock;
    constexpr auto kSpin = std::chrono::microseconds(50);
    auto lastWork = Clock::now();
    while (!io.stopped()) {
      // A failure that escapes one connection's operation ends that
      // operation only; the thread serves on.
      try {
        if (io.poll() > 0) {
          lastWork = Clock::now();
        } else if (Clock::now() - lastWork < kSpin) {
          detail::spinPause();
        } else {
          io.run_one();
          lastWork = Clock::now();
        }
      } catch (...) {
        report("network thread", std::current_exception());
      }
    }
  }
  // Runs `fn` on a worker; the coroutine resumes on its own executor after.
  template <typename Fn>
  auto onWorker(Fn fn) {
    return asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto done, Fn fn) {
          auto executor = asio::get_associated_executor(done);
          workers.post([fn = std::move(fn), done = std::move(done), executor]() mutable {
            fn();
            asio::post(executor, std::move(done));
          });
        },
        asio::use_awaitable, std::move(fn));
  }
  asio::awaitable<void> acceptLoop(std::function<void(Error)> onFailure);
  asio::awaitable<void> connection(tcp::socket socket);
  template <typename Stream>
  asio::awaitable<void> session(Stream& stream, std::string remote, bool tls);
  template <typename Stream>
  asio::awaitable<void> drain(Stream& stream);
  template <typename Stream>
  asio::awaitable<WaitEnd> waitDeferred(Stream& stream, beast::flat_buffer& buffer, bool watchClient,
                                        const std::vector<sync::SignalPtr>& signals);
  // A deferred reply from its first wait until it is sent or dropped.
  struct DeferredCount {
    Impl* server = nullptr;  // set once the request deferred
    bool clientGone = false;
    ~DeferredCount() {
      if (server) --server->unsent;
    }
  };
  // One request, from its parsed header to the bytes of its reply. Only
  // reading the header happens on the network thread, and not even that
  // when the worker that served the connection's previous request read it;
  // building the request, the handler, making the reply's bytes and, on a
  // plain connection, handing them to the socket run on a worker, in the
  // same hand-off as the handler.
  enum class Outcome { Reply, BadRequest, HandlerFailed };
  using HeaderParser = RequestParser;
  struct Exchange {
    Exchange(std::unique_ptr<HeaderParser> p, std::string_view r, bool t, bool keepAlive)
        : ownParser(std::move(p)), parser(*ownParser), remote(r), tls(t), keepAliveAsked(keepAlive) {}
    // First, so that it runs last: after the request and its body are gone.
    struct ReleaseLargeBody {
      detail::WorkerPool* workers = nullptr;  // set once a large body was read
      ~ReleaseLargeBody() {
        if (workers) workers->post([] { releaseFreeMemory(); }, /*shortTask=*/true);
      }
    } release;
    std::unique_ptr<HeaderParser> ownParser;
    HeaderParser& parser;
    std::string_view remote;
    bool tls = false;
    bool keepAliveAsked = false;
    Request req;
    BufferedWriter writer;
    DeferredCount counted;
    Outcome outcome = Outcome::Reply;
    detail::ReplyBytes reply;  // the serialized reply when the outcome is Reply
    // On a plain connection the worker that made the reply sends it at once
    // (`socket` is then set): the reply does not wait for a network thread,
    // which would resume the connection and then the end of its write. Only
    // what the socket did not take is left to the network side.
    int socket = -1;
    size_t sent = 0;        // bytes of `reply` already on their way
    bool sendFailed = false;
    bool keepAlive = false;
    bool unreadBody = false;
  };
  std::unique_ptr<HeaderParser> newParser() const {
    return std::make_unique<HeaderParser>(options.maxHeaderBytes, options.maxFieldBytes);
  }
  // What went wrong on one connection, for the server's log.
  void report(std::string_view where, std::exception_ptr failure) const;
  template <typename Stream>
  bool fillRequest(Exchange& ex, Stream& stream, beast::flat_buffer& buffer);
  // On the worker: builds the request and runs its handler.
  template <typename Stream>
  void runHandler(Exchange& ex, Stream& stream, beast::flat_buffer& buffer);
  // On the worker that just sent `done`'s reply on a plain connection: the
  // client's next request when its header arrives within `holdConnection`,
  // else nothing (the network side then reads it).
  std::unique_ptr<Exchange> nextRequest(const Exchange& done, beast::flat_buffer& buffer);
  // Runs one step of the handler's work; once nothing is deferred any more,
  // makes the reply.
  template <typename Step>
  void runStep(Exchange& ex, Step&& step, bool clientGone);
  void finishReply(Exchange& ex);
  void sendFromWorker(Exchange& ex);
  // Runs the handler and every continuation it asks for.
  template <typename Stream>
  asio::awaitable<void> serve(Stream& stream, beast::flat_buffer& buffer, std::unique_ptr<Exchange>& current);
  template <typename Stream>
  asio::awaitable<Result<std::string>> readBody(Stream& stream, beast::flat_buffer& buffer,
                                                RequestParser& parser, uint64_t limit);
};

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(handler), std::move(options))) {}

Server::~Server() {
  Impl& s = *impl_;
  s.stopping = true;
  (void)closeListener();
  // Deferred replies end and handlers in flight finish first; their body
  // reads and waits still need the network threads.
  s.shutdown->close();
  s.inFlight.wait();
  // The replies that shutdown brought out get a moment to leave; a client
  // that reads nothing cannot hold the shutdown up.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (s.unsent.load() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  s.workers.join();
  s.work.reset();
  s.io.stop();
  for (std::thread& t : s.networkThreads) t.join();
}

Error Server::listen(std::string_view address) {
  Impl& s = *impl_;
  if (s.options.tls) {
    s.ssl.emplace(asio::ssl::context::tls_server);
    if (Error err = s.options.tls(s.ssl->native_handle())) return err;
  }
  std::string text(address);
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return errorf("listen tcp {}: missing port in address", text);
  std::string host = text.substr(0, colon);
  std::string port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  beast::error_code ec;
  tcp::resolver resolver(s.io);
  auto results = resolver.resolve(host.empty() ? "::" : host, port.empty() ? "0" : port,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    // Hosts without IPv6 have no "::"; fall back to every IPv4 address.
    if (host.empty()) results = resolver.resolve("0.0.0.0", port.empty() ? "0" : port, ec);
    if (ec || results.empty()) return errorf("listen tcp {}: {}", text, ec.message());
  }
  tcp::endpoint endpoint = results.begin()->endpoint();
  s.acceptor.open(endpoint.protocol(), ec);
  if (!ec) s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && endpoint.protocol() == tcp::v6()) s.acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) s.acceptor.bind(endpoint, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    return errorf("listen tcp {}: {}", text, ec.message());
  }
  std::lock_guard lock(s.addressMu);
  s.address = detail::endpointText(s.acceptor.local_endpoint());
  return {};
}

size_t Server::waitingReplies() const { return impl_->waiting.load(); }

std::string Server::boundAddress() const {
  std::lock_guard lock(impl_->addressMu);
  return impl_->address;
}

size_t Server::connectionLimitFor(size_t descriptorLimit) {
  // The rest is the process's: files, the cluster port's connections, its
  // own clients.
  size_t reserve = descriptorLimit > 4096 ? 1024 : descriptorLimit / 4;
  return std::max<size_t>(descriptorLimit - reserve, 1);
}

size_t Server::connections() const { return impl_->openConnections.load(); }

size_t Server::connectionLimit() const { return impl_->connectionLimit; }

void Server::start(std::function<void(Error)> onFailure) {
  Impl& s = *impl_;
  s.connectionLimit = s.options.maxConnections;
  if (s.connectionLimit == 0) {
    rlimit limit{};
    size_t descriptors = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                             ? static_cast<size_t>(limit.rlim_cur)
                             : 1024;
    s.connectionLimit = connectionLimitFor(descriptors);
  }
  asio::co_spawn(s.acceptStrand, s.acceptLoop(std::move(onFailure)), asio::detached);
  for (int i = 0; i < std::max(s.options.networkThreads, 1); ++i) {
    s.networkThreads.emplace_back([&s] { s.runNetwork(); });
  }
}

Error Server::closeListener() {
  Impl& s = *impl_;
  if (s.listenerClosed.exchange(true)) return {};
  std::promise<beast::error_code> done;
  auto result = done.get_future();
  auto closeNow = [&s, &done] {
    beast::error_code ec;
    if (s.acceptor.is_open()) s.acceptor.close(ec);
    s.slotFreed.cancel();
    done.set_value(ec);
  };
  if (s.networkThreads.empty() || s.acceptStrand.running_in_this_thread()) {
    closeNow();
  } else {
    asio::post(s.acceptStrand, closeNow);
  }
  beast::error_code ec = result.get();
  if (ec) return errorf("close tcp {}: {}", boundAddress(), ec.message());
  return {};
}

asio::awaitable<void> Server::Impl::acceptLoop(std::function<void(Error)> onFailure) {
  auto pause = [this](std::chrono::milliseconds length) -> asio::awaitable<void> {
    slotFreed.expires_after(length);
    beast::error_code ignored;
    co_await slotFreed.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  };
  for (;;) {
    if (listenerClosed) co_return;
    beast::error_code ec;
    // A connection's waits and its client watch may complete at once on
    // different network threads: a strand keeps them apart. One network
    // thread runs everything in order, and the strand would only cost.
    asio::any_io_executor connectionExecutor = options.networkThreads > 1
                                                    ? asio::any_io_executor(asio::make_strand(io))
                                                    : asio::any_io_executor(io.get_executor());
    tcp::socket socket =
        co_await acceptor.async_accept(connectionExecutor, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (listenerClosed || ec == asio::error::operation_aborted) co_return;
      bool outOfDescriptors = ec == asio::error::no_descriptors || ec.value() == ENFILE;
      if (outOfDescriptors && idle.evictOldest()) {
        // The evicted connection's descriptor comes free in a moment.
        co_await pause(std::chrono::milliseconds(1));
        continue;
      }
      bool temporary = outOfDescriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
                       ec == asio::error::connection_aborted;
      if (temporary) {
        co_await pause(std::chrono::milliseconds(50));
        continue;
      }
      if (onFailure) onFailure(Error::message(ec.message()));
      co_return;
    }
    // At the limit, the connection that has waited longest for a header
    // makes room for this one; with every connection busy, this one waits
    // until one ends or goes idle, and the clients after it wait in the
    // listen queue.
    while (openConnections.load() >= connectionLimit + idle.evicting() && !listenerClosed) {
      if (idle.evictOldest()) break;
      co_await pause(std::chrono::milliseconds(10));
    }
    if (listenerClosed) co_return;
    ++openConnections;
    auto executor = socket.get_executor();
    asio::co_spawn(executor, connection(std::move(socket)), [this](std::exception_ptr failure) {
      // The connection's socket closed as its frame unwound.
      if (failure) report("connection", failure);
      --openConnections;
      asio::post(acceptStrand, [this] { slotFreed.cancel(); });
    });
  }
}

void Server::Impl::report(std::string_view where, std::exception_ptr failure) const {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  if (!options.onError) return;
  try {
    options.onError(errorf("http server: {}: {}", where, what));
  } catch (...) {
  }
}

asio::awaitable<void> Server::Impl::connection(tcp::socket socket) {
  beast::error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  std::string remote = ec ? std::string() : detail::endpointText(peer);
  socket.set_option(tcp::no_delay(true), ec);
  if (!ssl) {
    beast::tcp_stream stream(std::move(socket));
    co_await session(stream, std::move(remote), false);
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    co_return;
  }
  asio::ssl::stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *ssl);
  beast::get_lowest_layer(stream).expires_after(options.headerTimeout);
  co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  co_await session(stream, std::move(remote), true);
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(1));
  co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
}

template <typename Stream>
asio::awaitable<Result<std::string>> Server::Impl::readBody(Stream& stream, beast::flat_buffer& buffer,
                                                           RequestParser& parser, uint64_t limit) {
  beast::error_code ec;
  if (parser.expectsContinue()) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    co_await asio::async_write(stream, asio::buffer(kContinue), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(errorf("read body: {}", ec.message()));
  }
  // A declared length is checked here; a chunked body against the limit as it arrives.
  auto length = parser.content_length();
  if (length && *length > limit) co_return fail(ErrBodyTooLarge);
  parser.limitBody(limit);
  parser.eager(true);
  auto& lowest = beast::get_lowest_layer(stream);
  for (;;) {
    if (buffer.size() > 0) {
      buffer.consume(parser.put(buffer.data(), ec));
      if (!ec && parser.is_done()) break;
      if (ec == http::error::body_limit) co_return fail(ErrBodyTooLarge);
      if (ec && ec != http::error::need_more) co_return fail(errorf("read body: {}", ec.message()));
      ec = {};
    }
    // Only a chunk's header line or a trailer stays in the buffer unparsed.
    if (buffer.size() > options.maxHeaderBytes + kReadChunk) co_return fail(errorf("read body: {}", beast::error_code(http::error::header_limit).message()));
    // A body may take as long as it needs while bytes keep coming; a
    // sender that stops for as long as a header may take is cut off.
    lowest.expires_after(options.headerTimeout);
    size_t n = co_await stream.async_read_some(buffer.prepare(64 << 10), asio::redirect_error(asio::use_awaitable, ec));
    lowest.expires_never();
    buffer.commit(n);
    if (ec == asio::error::eof) ec = http::error::partial_message;
    if (ec) co_return fail(errorf("read body: {}", ec.message()));
  }
  co_return parser.takeBody();
}

template <typename Stream>
asio::awaitable<void> Server::Impl::session(Stream& stream, std::string remote, bool tls) {
  beast::flat_buffer buffer;
  detail::IdleConnections::Entry waitingForHeader(idle, beast::get_lowest_layer(stream).socket().native_handle());
  for (;;) {
    std::unique_ptr<HeaderParser> parser = newParser();
    beast::get_lowest_layer(stream).expires_after(options.headerTimeout);
    // An idle connection keeps no read buffer of its own.
    if (buffer.size() == 0) buffer.shrink_to_fit();
    waitingForHeader.enter();
    beast::error_code ec = co_await readHeader(stream, buffer, *parser, options.maxHeaderBytes);
    waitingForHeader.leave();
    if (waitingForHeader.evicted()) co_return;
    if (ec) {
      int status = 0;
      if (ec == http::error::header_limit) {
        status = 431;
      } else if (ec.category() == beast::http::make_error_code(http::error::bad_target).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        status = 400;
      }
      if (status != 0) {
        co_await sendStatus(stream, status);
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        // The rest of what the client sends is read and dropped for a
        // moment, so that it is not reset before it reads the refusal.
        co_await drain(stream);
      }
      co_return;
    }
    beast::get_lowest_layer(stream).expires_never();

    bool keepAliveAsked = parser->keep_alive() && !stopping;
    // The worker may go on to serve the connection's next requests itself:
    // `current` is then the last of them.
    auto current = std::make_unique<Exchange>(std::move(parser), remote, tls, keepAliveAsked);
    co_await serve(stream, buffer, current);
    Exchange& ex = *current;
    if (ex.counted.clientGone) co_return;
    if (ex.outcome == Outcome::BadRequest) {
      co_await sendStatus(stream, 400);
      co_return;
    }
    if (ex.outcome == Outcome::HandlerFailed) {
      co_await sendStatus(stream, 500);
      co_return;
    }
    if (ex.sendFailed) co_return;
    if (ex.sent < ex.reply.size()) {
      co_await asio::async_write(stream, unsentBuffers(ex.reply, ex.sent), asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!ec && ex.unreadBody) co_await drain(stream);
    if (ec || !ex.keepAlive) co_return;
    // The other replies that the same event woke go out before this
    // connection makes ready for its next request.
    if (ex.counted.server) co_await asio::post(stream.get_executor(), asio::use_awaitable);
  }
}

template <typename Stream>
bool Server::Impl::fillRequest(Exchange& ex, Stream& stream, beast::flat_buffer& buffer) {
  RequestParser& parser = ex.parser;
  Request& req = ex.req;
  req.method = std::string(parser.method());
  std::string_view target = parser.target();
  size_t question = target.find('?');
  req.rawPath = std::string(target.substr(0, question));
  if (question != std::string_view::npos) req.rawQuery = std::string(target.substr(question + 1));
  auto path = pathUnescape(req.rawPath);
  if (!path || !req.rawPath.starts_with('/')) return false;
  req.path = std::move(*path);
  req.proto = parser.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& [name, value] : parser.fields()) {
    if (beast::iequals(name, "Host")) {
      req.host = value;
      continue;
    }
    req.header.add(name, value);
  }
  req.remoteAddr = std::string(ex.remote);
  req.tls = ex.tls;
  if (!ex.parser.is_done()) {
    req.setBodySource([this, &stream, &buffer, &ex](uint64_t limit) -> Result<std::string> {
      // Runs on a worker while the connection waits for the handler, so the
      // bytes that came with the header are this thread's to take; a body
      // still on its way is read on the network side.
      if (auto arrived = bodyFromBuffer(buffer, ex.parser, limit)) return std::move(*arrived);
      Result<std::string> read =
          asio::co_spawn(stream.get_executor(), readBody(stream, buffer, ex.parser, limit), asio::use_future).get();
      auto declared = ex.parser.content_length();
      if ((read && read->size() >= kReleaseAfterBody) || (declared && *declared >= kReleaseAfterBody)) {
        ex.release.workers = &workers;
      }
      return read;
    });
  }
  return true;
}

template <typename Stream>
void Server::Impl::runHandler(Exchange& ex, Stream& stream, beast::flat_buffer& buffer) {
  ex.req.setDeferrable(true);
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) ex.socket = stream.socket().native_handle();
  bool filled = false;
  try {
    filled = fillRequest(ex, stream, buffer);
  } catch (...) {
    ex.outcome = Outcome::HandlerFailed;
    report("request", std::current_exception());
    return;
  }
  if (!filled) {
    ex.outcome = Outcome::BadRequest;
    return;
  }
  runStep(ex, [&] { handler(ex.req, ex.writer); }, false);
}

std::unique_ptr<Server::Impl::Exchange> Server::Impl::nextRequest(const Exchange& done, beast::flat_buffer& buffer) {
  // Only a reply that left whole, on a connection kept open, with nothing
  // of the request left to read or wait for.
  if (options.holdConnection <= std::chrono::nanoseconds::zero() || done.socket < 0) return nullptr;
  // A held worker must never keep another connection's request waiting:
  // with a worker for every connection that cannot happen; otherwise at
  // most half the pool holds, and a hold ends as soon as work waits.
  bool workerPerConnection = workers.maxThreads() >= connectionLimit;
  if (!workerPerConnection && !workers.growable()) return nullptr;
  if (done.outcome != Outcome::Reply || done.req.deferred() || done.sendFailed || done.sent < done.reply.size() ||
      !done.keepAlive || done.unreadBody || stopping) {
    return nullptr;
  }
  if (!workerPerConnection && holding.fetch_add(1) >= workers.maxThreads() / 2) {
    --holding;
    return nullptr;
  }
  struct Unhold {
    std::atomic<size_t>* counter;
    ~Unhold() {
      if (counter) --*counter;
    }
  } unhold{workerPerConnection ? nullptr : &holding};
  const auto deadline = std::chrono::steady_clock::now() + options.holdConnection;
  for (;;) {
    if (buffer.size() > 0) {
      // A header that is not whole yet, or not well formed, is left in the
      // buffer for the network side, which reads and answers it as always.
      std::unique_ptr<HeaderParser> parser = newParser();
      beast::error_code ec;
      size_t used = parser->put(buffer.data(), ec);
      if (!ec && parser->is_header_done()) {
        buffer.consume(used);
        bool keepAliveAsked = parser->keep_alive() && !stopping;
        auto next = std::make_unique<Exchange>(std::move(parser), done.remote, false, keepAliveAsked);
        return next;
      }
      if (ec != http::error::need_more) return nullptr;
    }
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero() || stopping) return nullptr;
    if (!workerPerConnection && workers.starved()) return nullptr;
    // In slices, so that a shutdown, or work waiting for a worker, never
    // waits out a long hold.
    auto nanos = std::min<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count(), 10'000'000);
    timespec wait{static_cast<time_t>(nanos / 1000000000), static_cast<long>(nanos % 1000000000)};
    pollfd readable{done.socket, POLLIN, 0};
    int ready = ::ppoll(&readable, 1, &wait, nullptr);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    if (ready < 0 || !(readable.revents & POLLIN)) return nullptr;
    auto space = buffer.prepare(1024);
    ssize_t n = ::recv(done.socket, space.data(), space.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    // The end of the stream or a failure: the network side's next read
    // meets it too and ends the connection.
    if (n <= 0) return nullptr;
    buffer.commit(static_cast<size_t>(n));
  }
}

template <typename Step>
void Server::Impl::runStep(Exchange& ex, Step&& step, bool clientGone) {
  // Whatever a handler or the making of its reply throws ends this request
  // with a 500 and closes its connection; it goes no further.
  try {
    step();
    if (!clientGone && !ex.req.deferred()) finishReply(ex);
  } catch (...) {
    ex.outcome = Outcome::HandlerFailed;
    report("request " + ex.req.method + " " + ex.req.rawPath, std::current_exception());
  }
}

void Server::Impl::finishReply(Exchange& ex) {
  ex.unreadBody = !ex.req.bodyConsumed() || ex.req.bodyFailed();
  ex.keepAlive = ex.keepAliveAsked && !ex.unreadBody && !(ex.counted.server && stopping);
  ex.reply = detail::serializeReply(ex.writer, {ex.parser.version(), ex.req.method == "HEAD", ex.keepAlive});
  sendFromWorker(ex);
}

void Server::Impl::sendFromWorker(Exchange& ex) {
  // The connection waits for this worker and has no operation of its own on
  // the socket, so nothing else writes to it meanwhile. The send never
  // blocks: a reply larger than the socket takes goes on from the network
  // side.
  if (ex.socket < 0) return;
  while (ex.sent < ex.reply.size()) {
    // The head and a shared body leave in one call, each from its own buffer.
    std::array<asio::const_buffer, 2> unsent = unsentBuffers(ex.reply, ex.sent);
    std::array<iovec, 2> parts{};
    for (size_t i = 0; i < parts.size(); ++i) {
      parts[i].iov_base = const_cast<void*>(unsent[i].data());
      parts[i].iov_len = unsent[i].size();
    }
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = parts.size();
    ssize_t n = ::sendmsg(ex.socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      ex.sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    ex.sendFailed = true;
    return;
  }
}

template <typename Stream>
asio::awaitable<void> Server::Impl::serve(Stream& stream, beast::flat_buffer& buffer,
                                          std::unique_ptr<Exchange>& current) {
  co_await onWorker([&] {
    runHandler(*current, stream, buffer);
    // A client that sends its next request soon after its reply finds this
    // worker waiting on the socket: the request goes from the kernel to the
    // handler with no network thread on its way, and no hand-off back and
    // forth between threads, which on a busy machine each cost a wait for
    // a core.
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      try {
        while (auto next = nextRequest(*current, buffer)) {
          current = std::move(next);
          runHandler(*current, stream, buffer);
        }
      } catch (...) {
        // The reply before went out whole; the connection just ends.
        current->sendFailed = true;
        report("next request", std::current_exception());
      }
    }
  });
  Exchange& ex = *current;
  Request& req = ex.req;
  // The plain path ends here: no reply was deferred.
  bool gone = false;
  while (ex.outcome == Outcome::Reply) {
    std::optional<Request::Deferral> deferral = req.takeDeferral();
    if (!deferral) break;
    if (!ex.counted.server) {
      ex.counted.server = this;
      inFlight.add();
      ++unsent;
    }
    WaitEnd end = WaitEnd::ClientGone;
    if (!gone) {
      // Bytes that arrive while a body is unread are that body, not a sign of life.
      end = co_await waitDeferred(stream, buffer, req.bodyConsumed(), deferral->signals);
      gone = end == WaitEnd::ClientGone;
    }
    // The continuation of a reply that waited is short and never blocks:
    // it writes what its event brought. It runs here, on the network thread
    // that saw the event, so that the thousand replies one event wakes cost
    // no hand-off to a worker and back each.
    runStep(
        ex,
        [&] {
          deferral->then(end);
          if (!req.deferred()) req.complete();
        },
        gone);
  }
  if (ex.counted.server) inFlight.done();
  ex.counted.clientGone = gone;
}

template <typename Stream>
asio::awaitable<WaitEnd> Server::Impl::waitDeferred(Stream& stream, beast::flat_buffer& buffer, bool watchClient,
                                                    const std::vector<sync::SignalPtr>& signals) {
  using namespace asio::experimental::awaitable_operators;
  // One wait for the reply's signals and the server's shutdown alike: the
  // thousands of replies one signal wakes each resume once.
  std::vector<sync::SignalPtr> ending = signals;
  ending.push_back(shutdown);
  AnySignal any(ending);
  ++waiting;
  struct Uncount {
    std::atomic<size_t>& n;
    ~Uncount() { --n; }
  } uncount{waiting};
  // A read that ends in an error or end of stream means the client went
  // away; bytes mean it is alive (a pipelined request, kept for later), and
  // the wait goes on without watching.
  auto watch = [&]() -> asio::awaitable<bool> {
    beast::error_code ec;
    size_t n = co_await stream.async_read_some(buffer.prepare(512), asio::redirect_error(asio::use_awaitable, ec));
    buffer.commit(n);
    co_return ec && ec != asio::error::operation_aborted;
  };
  auto ended = [this] { return shutdown->closed() ? WaitEnd::ServerClosing : WaitEnd::Signalled; };
  while (watchClient) {
    auto first = co_await (sync::untilClosed(any.signal()) || watch());
    if (first.index() == 0) co_return ended();
    if (std::get<1>(first)) co_return WaitEnd::ClientGone;
    watchClient = false;
  }
  co_await sync::untilClosed(any.signal());
  co_return ended();
}

template <typename Stream>
asio::awaitable<void> Server::Impl::drain(Stream& stream) {
  // A client still sending a body we refused would see its connection reset
  // before it reads our reply: read and drop a little more of it first.
  constexpr size_t kDrainLimit = 4 << 20;
  auto& lowest = beast::get_lowest_layer(stream);
  lowest.expires_after(std::chrono::seconds(1));
  std::vector<char> scratch(64 << 10);
  size_t total = 0;
  beast::error_code ec;
  while (!ec && total < kDrainLimit) {
    total += co_await stream.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
  }
  lowest.expires_never();
}

}  // namespace korvand::httpx
