// The worker pool grows for tasks that block, not for bursts of short ones,
// and gives back the workers a burst added once they have been idle.
#include "pkg/httpx/worker_pool.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace korvand::httpx::detail {
namespace {

using namespace std::chrono_literals;

template <typename F>
bool waitUntil(F done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(WorkerPool, BlockingTasksGrowThePoolAndItShrinksBackWhenIdle) {
  WorkerPool pool(2, 32, 100ms);
  constexpr int kBlocking = 20;
  std::atomic<int> started{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < kBlocking; ++i) {
    pool.post([&] {
      ++started;
      released.wait();
    });
  }
  // Every blocking task got a worker of its own: none waits behind another.
  EXPECT_TRUE(waitUntil([&] { return started.load() == kBlocking; }, 5s)) << started.load();
  EXPECT_GE(pool.threads(), static_cast<size_t>(kBlocking));
  release.set_value();
  EXPECT_TRUE(waitUntil([&] { return pool.threads() == 2; }, 5s)) << pool.threads();
  // The workers that stayed still serve.
  std::promise<void> ran;
  pool.post([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

TEST(WorkerPool, ABurstOfShortTasksAddsNoWorker) {
  WorkerPool pool(2, 64, 100ms);
  constexpr int kTasks = 5000;
  std::atomic<int> done{0};
  for (int i = 0; i < kTasks; ++i) pool.post([&] { ++done; }, /*shortTask=*/true);
  EXPECT_TRUE(waitUntil([&] { return done.load() == kTasks; }, 10s));
  EXPECT_EQ(pool.threads(), 2u);
}

}  // namespace
}  // namespace korvand::httpx::detail
