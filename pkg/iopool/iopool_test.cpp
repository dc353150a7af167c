/*
 * Tests that a coroutine handed to the pool returns its value or exception to the blocked caller,
 * and that stop() can be called twice.
 */
#include "pkg/iopool/iopool.h"

#include <atomic>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace korvand::iopool {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<int> sleepThenAnswer(std::atomic<bool>* ranInPool, IoPool* pool) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
  // Suspends the coroutine, so the check after it runs on whichever pool thread resumes it.
  co_await timer.async_wait(asio::use_awaitable);
  *ranInPool = pool->inPool();
  co_return 42;
}

TEST(IoPool, RunSyncWaitsForTheCoroutineOnAPoolThread) {
  IoPool pool(2);
  std::atomic<bool> ranInPool{false};
  EXPECT_EQ(pool.runSync(sleepThenAnswer(&ranInPool, &pool)), 42);
  EXPECT_TRUE(ranInPool.load());
  EXPECT_FALSE(pool.inPool());
}

TEST(IoPool, ExceptionsInTheCoroutineReachTheCaller) {
  IoPool pool(1);
  auto failing = []() -> asio::awaitable<void> {
    // The co_return after the throw makes the lambda a coroutine, so this is thrown on the pool
    // thread and reaches the test through the future.
    throw std::runtime_error("boom");
    co_return;
  };
  EXPECT_THROW(pool.runSync(failing()), std::runtime_error);
}

TEST(IoPool, StopIsIdempotent) {
  IoPool pool(2);
  pool.stop();
  pool.stop();
}

}  // namespace
}  // namespace korvand::iopool
