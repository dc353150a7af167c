// The server's shared state and the declarations of its connection code,
// for the two files that make up the server: its life (listen, accept,
// shutdown) and its connections (sessions, requests, replies). Private to
// pkg/httpx: it carries Asio and Beast, which stay out of server.h.
#pragma once

#include "pkg/httpx/server.h"

#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "pkg/httpx/header_deadline.h"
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

namespace detail {
// Hands the memory freed by a large request back to the system.
void releaseFreeMemory();
}  // namespace detail

struct Server::Impl {
  struct Exchange;
  // Outlives the io context: the connections it still holds at its end
  // leave this table as they unwind.
  detail::IdleConnections idle;
  // Declared before the rest so that it is destroyed after them: the
  // coroutines it still holds refer to the members below.
  asio::io_context io;
  // Accepting runs on a thread of its own: a new client is taken at once,
  // not behind the work queued on the network threads (a burst of woken
  // long-polls and the requests they bring back).
  asio::io_context acceptIo;
  Handler handler;
  ServerOptions options;
  std::optional<asio::ssl::context> ssl;
  asio::strand<asio::io_context::executor_type> acceptStrand{acceptIo.get_executor()};
  tcp::acceptor acceptor{acceptIo};
  asio::steady_timer slotFreed{acceptStrand};  // cancelled when a connection ends
  detail::WorkerPool workers;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> acceptWork{acceptIo.get_executor()};
  std::vector<std::thread> networkThreads;
  std::thread acceptThread;
  std::atomic<size_t> openConnections{0};
  size_t connectionLimit = 0;  // options.maxConnections, or what the descriptor limit leaves room for
  std::atomic<size_t> holding{0};  // workers now waiting on a connection for a request
  std::atomic<bool> listenerClosed{false};
  std::atomic<bool> stopping{false};
  // Closed when the server shuts down: ends every deferred wait.
  sync::SignalPtr shutdown = sync::makeSignal();
  // Deferred replies until their last continuation returned: the shutdown
  // waits for them before it joins the workers. Plain requests are not
  // counted; joining the workers waits for their handlers.
  sync::WaitGroup inFlight;
  std::atomic<size_t> unsent{0};   // deferred replies not yet sent or dropped
  // Notified by the reply that leaves none unsent once the server stops;
  // only the shutdown waits on it.
  std::mutex unsentMu;
  std::condition_variable allSent;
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
  // On a worker: serves the network beside the network threads while
  // `busy` holds. Only where connections have strands (more than one
  // network thread): without them the network side runs on one thread.
  template <typename Busy>
  void joinNetwork(Busy busy) {
    while (busy() && !io.stopped()) {
      try {
        io.run_one_for(std::chrono::milliseconds(1));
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
  // Told when a connection's coroutine has ended and its socket closed.
  void connectionEnded(std::exception_ptr failure);
  asio::awaitable<void> connection(tcp::socket socket);
  // A plain connection: its stream, read buffer and peer's address, which
  // its requests refer to, at one place for its whole life.
  struct PlainConnection {
    explicit PlainConnection(tcp::socket socket);
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::string remote;
  };
  // On a worker, for a new plain connection: its first request is read and
  // served here when its header comes within `holdConnection`, with no
  // network thread on its way; then the network side takes the connection.
  void serveFirst(std::unique_ptr<PlainConnection> conn, std::chrono::steady_clock::time_point accepted);
  asio::awaitable<void> plainConnection(std::unique_ptr<PlainConnection> conn, std::unique_ptr<Exchange> first,
                                        std::optional<std::chrono::steady_clock::time_point> headerBy);
  // Serves a connection's requests. `first`, when set, was read and
  // served on a worker; `headerBy` bounds the first header still to come.
  template <typename Stream>
  asio::awaitable<void> session(Stream& stream, std::string_view remote, bool tls, beast::flat_buffer& buffer,
                                std::unique_ptr<Exchange> first,
                                std::optional<std::chrono::steady_clock::time_point> headerBy);
  template <typename Stream>
  asio::awaitable<void> drain(Stream& stream);
  // The client watch of a waiting reply: the first signal to close cancels
  // its read, from the connection's own executor. On a plain connection the
  // reply is answered there first (`answer`). When it left whole on a
  // connection kept open, the read is not cancelled at all: it goes on as
  // the read of the client's next request, so that the thousand replies one
  // signal wakes cost no resumption of their connections until their
  // clients send again (or go, which ends the read as well). While it so
  // waits the connection is idle like any other waiting for a header: it
  // is listed for eviction and closed once `headerTimeout` passes.
  enum class Answer { NotRun, Resume, KeepReading };
  struct ClientWatch : std::enable_shared_from_this<ClientWatch> {
    ClientWatch(Impl& s, asio::any_io_executor e, detail::IdleConnections::Entry& entry)
        : server(s), executor(e), idle(entry), idleTimer(e) {}
    // From any thread, once per signal that closes; only the first counts.
    void fire() {
      if (fired.exchange(true)) return;
      server.wakes.add(shared_from_this());
    }
    // On a network thread: hands the wake-up over to the connection's
    // executor, where it runs at once unless the connection is busy
    // elsewhere.
    void wake() {
      asio::dispatch(executor, [self = shared_from_this()] {
        if (!self->reading) return;
        Answer done = self->answer ? self->answer() : Answer::NotRun;
        self->answered = done != Answer::NotRun;
        if (done == Answer::KeepReading) {
          self->waitForNextRequest();
          return;
        }
        self->cancel.emit(asio::cancellation_type::all);
      });
    }
    // On `executor`, once the reply left: the pending read now waits for the
    // next request's header, within the header time limit.
    void waitForNextRequest() {
      nextHeaderBy = std::chrono::steady_clock::now() + server.options.headerTimeout;
      idle.enter();
      idleTimer.expires_at(nextHeaderBy);
      idleTimer.async_wait([weak = weak_from_this()](const beast::error_code& ec) {
        auto self = weak.lock();
        if (ec || !self || !self->reading) return;
        self->idleExpired = true;
        self->cancel.emit(asio::cancellation_type::all);
      });
    }
    Impl& server;
    asio::any_io_executor executor;
    detail::IdleConnections::Entry& idle;  // the connection's, which outlives the watch's read
    asio::cancellation_signal cancel;  // emitted on `executor` only
    // Runs the reply's continuation as signalled, unless the server is
    // shutting down, and says what the connection does next. Set, read and
    // called on `executor` only, while the read is pending.
    std::function<Answer()> answer;
    bool answered = false;
    bool reading = false;              // on `executor` only
    // Set once the read goes on as the next request's (on `executor`).
    asio::steady_timer idleTimer;
    std::chrono::steady_clock::time_point nextHeaderBy{};
    bool idleExpired = false;
    std::atomic<bool> fired{false};
  };
  // The client watches whose signal closed, not yet handed to their
  // connections. One signal closing wakes thousands at once on the closing
  // thread: they are queued here, and the network threads take them in
  // turns, with one hand-off to each thread rather than one per reply. A
  // burst is the kernel's sending on as many threads as take part: once
  // one is large, a worker joins the network threads until it is over,
  // so that it is sent on one more core and leaves no thread behind.
  class Wakes {
   public:
    explicit Wakes(Impl& s) : server_(s) {}
    void add(std::shared_ptr<ClientWatch> watch) {
      const int threads = std::max(server_.options.networkThreads, 1);
      int drains = 0;
      bool help = false;
      {
        std::lock_guard lock(mu_);
        queued_.push_back(std::move(watch));
        queuedNow_.store(queued_.size(), std::memory_order_release);
        if (!large_ && queued_.size() >= kLarge) {
          large_ = true;
          help = threads > 1;
        }
        // As many drains as the burst wants: a thread that left it while
        // the queue was empty is asked back once more comes.
        int wanted = threads + (large_ && threads > 1 ? 1 : 0);
        drains = std::max(wanted - draining_, 0);
        draining_ += drains;
      }
      for (int i = 0; i < drains; ++i) asio::post(server_.io, [this] { drain(); });
      if (help) {
        server_.workers.post([this] { server_.joinNetwork([this] { return draining(); }); }, /*shortTask=*/true);
      }
    }

   private:
    // A few at a time, so that the threads share a burst.
    static constexpr size_t kTurn = 8;
    // Waiting this many, a burst is worth a worker's wake-up.
    static constexpr size_t kLarge = 64;
    // The closing thread queues a large burst one watch at a time, at times
    // slower than the threads take them: a thread that finds the queue
    // empty looks again for this long before it leaves the burst.
    static constexpr std::chrono::microseconds kLinger{50};
    bool draining() {
      std::lock_guard lock(mu_);
      return draining_ > 0;
    }
    void linger() {
      auto until = std::chrono::steady_clock::now() + kLinger;
      while (queuedNow_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
        detail::spinPause();
      }
    }
    void drain() {
      std::vector<std::shared_ptr<ClientWatch>> turn;
      for (;;) {
        {
          std::unique_lock lock(mu_);
          if (queued_.empty() && large_) {
            lock.unlock();
            linger();
            lock.lock();
          }
          if (queued_.empty()) {
            if (--draining_ == 0) large_ = false;
            return;
          }
          size_t n = std::min(kTurn, queued_.size());
          turn.assign(std::make_move_iterator(queued_.begin()), std::make_move_iterator(queued_.begin() + n));
          queued_.erase(queued_.begin(), queued_.begin() + n);
          queuedNow_.store(queued_.size(), std::memory_order_release);
        }
        for (auto& watch : turn) watch->wake();
        turn.clear();
      }
    }
    Impl& server_;
    std::mutex mu_;  // guards queued_, draining_ and large_
    std::deque<std::shared_ptr<ClientWatch>> queued_;
    std::atomic<size_t> queuedNow_{0};  // queued_.size(), read without the lock while lingering
    int draining_ = 0;  // drains posted and not yet finished
    // This burst queued kLarge at once (with more than one network thread,
    // a worker was asked to join it).
    bool large_ = false;
  };
  Wakes wakes{*this};
  // How a deferred reply's wait ended, and whether its continuation already
  // ran (on a plain connection, at the signal, from the connection's
  // executor).
  struct Waited {
    explicit Waited(WaitEnd e, bool a = false) : end(e), answered(a) {}
    WaitEnd end = WaitEnd::Signalled;
    bool answered = false;
    // The reply left whole and the watch's read went on as the next
    // request's: set to when that header is due.
    std::optional<std::chrono::steady_clock::time_point> nextHeaderBy;
    bool idleEnded = false;  // and that read ended the connection
  };
  template <typename Stream>
  asio::awaitable<Waited> waitDeferred(Stream& stream, beast::flat_buffer& buffer, bool watchClient,
                                       const std::vector<sync::SignalPtr>& signals, std::function<Answer()> answer,
                                       detail::IdleConnections::Entry& idleEntry);
  // A deferred reply from its first wait until it is sent or dropped.
  struct DeferredCount {
    Impl* server = nullptr;  // set once the request deferred
    bool clientGone = false;
    bool finished = false;   // its last continuation returned
    bool sent = false;       // sent or dropped
    // Once its last continuation returned: the shutdown no longer waits for it.
    void finish() {
      if (server && !std::exchange(finished, true)) server->inFlight.done();
    }
    void markSent() {
      // Both atomics are sequentially consistent: either this sees the
      // server stopping, or the shutdown sees the count this left.
      if (!server || std::exchange(sent, true)) return;
      if (--server->unsent == 0 && server->stopping) {
        std::lock_guard lock(server->unsentMu);
        server->allSent.notify_all();
      }
    }
    ~DeferredCount() { markSent(); }
  };
  // One request, from its parsed header to the bytes of its reply. Only
  // reading the header happens on the network thread, and not even that
  // when the worker that served the connection's previous request read it;
  // building the request, the handler, making the reply's bytes and, on a
  // plain connection, handing them to the socket run on a worker, in the
  // same hand-off as the handler. A request said never to block is all
  // served on the network thread instead.
  enum class Outcome { Reply, BadRequest, HandlerFailed };
  using HeaderParser = detail::RequestParser;
  struct Exchange {
    Exchange(HeaderParser&& p, std::string_view r, bool t, bool keepAlive)
        : parser(std::move(p)), remote(r), tls(t), keepAliveAsked(keepAlive) {}
    // First, so that it runs last: after the request and its body are gone.
    struct ReleaseLargeBody {
      detail::WorkerPool* workers = nullptr;  // set once a large body was read
      ~ReleaseLargeBody() {
        if (workers) workers->post([] { detail::releaseFreeMemory(); }, /*shortTask=*/true);
      }
    } release;
    HeaderParser parser;
    std::string_view remote;
    bool tls = false;
    bool keepAliveAsked = false;
    Request req;
    detail::BufferedWriter writer;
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
    // Set when the reply left at its signal and the connection then waited
    // for its next request on the client watch's read (see ClientWatch).
    std::optional<std::chrono::steady_clock::time_point> nextHeaderBy;
    bool idleEnded = false;
  };
  // What went wrong on one connection, for the server's log.
  void report(std::string_view where, std::exception_ptr failure) const;
  template <typename Stream>
  bool fillRequest(Exchange& ex, Stream& stream, beast::flat_buffer& buffer);
  // Builds the request from its header; false when it cannot be served
  // (the outcome then says why).
  template <typename Stream>
  bool prepareRequest(Exchange& ex, Stream& stream, beast::flat_buffer& buffer);
  // On the worker: builds the request and runs its handler.
  template <typename Stream>
  void runHandler(Exchange& ex, Stream& stream, beast::flat_buffer& buffer);
  // Runs the handler of a built request and makes its reply.
  void callHandler(Exchange& ex);
  // On the network thread, for a built request: runs its handler when
  // `options.runsInline` says it never blocks; false leaves it to a worker.
  bool runInline(Exchange& ex);
  // On the worker that just sent `done`'s reply on a plain connection: the
  // client's next request when its header arrives within `holdConnection`,
  // else nothing (the network side then reads it).
  std::unique_ptr<Exchange> nextRequest(const Exchange& done, beast::flat_buffer& buffer);
  // The same wait for any plain connection's next header, on `socket`.
  std::unique_ptr<Exchange> holdForRequest(int socket, std::string_view remote, beast::flat_buffer& buffer);
  // On a worker: serves `current` (built already when `prepared`), then
  // the connection's next requests while the worker may hold it.
  template <typename Stream>
  void workOn(std::unique_ptr<Exchange>& current, Stream& stream, beast::flat_buffer& buffer, bool prepared);
  // Runs one step of the handler's work; once nothing is deferred any more,
  // makes the reply.
  template <typename Step>
  void runStep(Exchange& ex, Step&& step, bool clientGone);
  void finishReply(Exchange& ex);
  void sendFromWorker(Exchange& ex);
  // Runs the handler and every continuation it asks for.
  // `served`: the handler already ran (on a worker, or on the network
  // thread); `prepared`: the request is built already.
  template <typename Stream>
  asio::awaitable<void> serve(Stream& stream, beast::flat_buffer& buffer, std::unique_ptr<Exchange>& current,
                              detail::IdleConnections::Entry& idleEntry, bool served, bool prepared);
  // Whether a connection may go straight on to its next request after this
  // reply: it left whole, the connection stays open, and nothing of the
  // request is left to read or wait for.
  bool replyDone(const Exchange& ex) const {
    return ex.outcome == Outcome::Reply && !ex.req.deferred() && !ex.sendFailed && ex.sent == ex.reply.size() &&
           ex.keepAlive && !ex.unreadBody && !stopping;
  }
  template <typename Stream>
  asio::awaitable<Result<std::string>> readBody(Stream& stream, beast::flat_buffer& buffer,
                                                detail::RequestParser& parser, uint64_t limit);
};

}  // namespace korvand::httpx
