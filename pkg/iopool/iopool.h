// IoPool: the process's io_context and the small pool of threads that runs
// it. Network code is written as coroutines on `executor()`; synchronous code
// reaches it through `runSync`, which starts a coroutine and blocks until it
// finishes. `runSync` must never be called from one of the pool's own threads:
// it would wait for work that only this thread could run.
#pragma once

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace korvand::iopool {

class IoPool {
 public:
  explicit IoPool(int threads = 2);
  ~IoPool();  // stops and joins
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  boost::asio::io_context& context() { return io_; }

  // Stops the context and joins the threads; called from a pool thread, it
  // leaves that thread to the destructor. Idempotent.
  void stop();
  // True on one of this pool's threads.
  bool inPool() const;

  template <typename T>
  T runSync(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
  }

 private:
  boost::asio::io_context io_;
  // Keeps run() from returning while idle; reset by stop().
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;  // written only by the constructor and stop()
};

}  // namespace korvand::iopool
