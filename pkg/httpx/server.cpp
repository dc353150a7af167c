#include "pkg/httpx/server.h"

#include "pkg/addr/listen.h"
#include "pkg/httpx/server_impl.h"

namespace korvand::httpx {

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
  {
    std::unique_lock lock(s.unsentMu);
    s.allSent.wait_for(lock, std::chrono::seconds(5), [&s] { return s.unsent.load() == 0; });
  }
  s.workers.join();
  s.work.reset();
  s.io.stop();
  for (std::thread& t : s.networkThreads) t.join();
  s.acceptWork.reset();
  s.acceptIo.stop();
  if (s.acceptThread.joinable()) s.acceptThread.join();
}

Error Server::listen(std::string_view address) {
  Impl& s = *impl_;
  if (s.options.tls) {
    s.ssl.emplace(asio::ssl::context::tls_server);
    if (Error err = s.options.tls(s.ssl->native_handle())) return err;
  }
  auto acceptor = addr::listenTCP(s.acceptIo.get_executor(), address);
  if (!acceptor) return acceptor.error();
  s.acceptor = std::move(*acceptor);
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
  s.acceptThread = std::thread([&s] {
    while (!s.acceptIo.stopped()) {
      try {
        s.acceptIo.run();
      } catch (...) {
        s.report("accepting thread", std::current_exception());
      }
    }
  });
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
  if (!s.acceptThread.joinable() || s.acceptStrand.running_in_this_thread()) {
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
    // A free worker that may wait for a header takes a new plain
    // connection's first request, as it takes a kept-open connection's next
    // one. Only a free one: a thousand clients connecting at once grow no
    // pool and queue behind no other work.
    if (!ssl && options.holdConnection > std::chrono::nanoseconds::zero() && workers.hasIdle()) {
      auto accepted = std::chrono::steady_clock::now();
      workers.post(
          [this, conn = std::make_unique<PlainConnection>(std::move(socket)), accepted]() mutable {
            serveFirst(std::move(conn), accepted);
          },
          /*shortTask=*/true);
      continue;
    }
    auto executor = socket.get_executor();
    asio::co_spawn(executor, connection(std::move(socket)),
                   [this](std::exception_ptr failure) { connectionEnded(failure); });
  }
}

void Server::Impl::connectionEnded(std::exception_ptr failure) {
  // The connection's socket closed as its frame unwound.
  if (failure) report("connection", failure);
  --openConnections;
  asio::post(acceptStrand, [this] { slotFreed.cancel(); });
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
}  // namespace korvand::httpx
