/*
 * Checks the counts on one thread first, then the blocking calls and the capacity limit across
 * threads. A call counts as blocked when its future is still pending after 50 ms, and as woken
 * when the opposite call makes it ready.
 */
#include "pkg/limiter/fixed.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace korvand::limiter {
namespace {

using namespace std::chrono_literals;

TEST(FixedTest, CountsTokensAndIsIdleOnlyWhenAllAreTaken) {
  Fixed limiter(2);
  EXPECT_EQ(limiter.Capacity(), 2);
  EXPECT_EQ(limiter.Available(), 2);
  EXPECT_FALSE(limiter.Idle());
  ASSERT_TRUE(limiter.TryTake());
  EXPECT_EQ(limiter.Available(), 1);
  EXPECT_FALSE(limiter.Idle());  // one taken of two
  ASSERT_TRUE(limiter.TryTake());
  EXPECT_TRUE(limiter.Idle());
  EXPECT_FALSE(limiter.TryTake());
  limiter.Release();
  EXPECT_EQ(limiter.Available(), 1);
}

TEST(FixedTest, CapacityZeroNeverAdmitsAndNullReadsAsEmpty) {
  Fixed none(0);
  EXPECT_FALSE(none.TryTake());
  EXPECT_TRUE(none.Idle());
  EXPECT_EQ(Available(nullptr), 0);
  EXPECT_EQ(Capacity(nullptr), 0);
  EXPECT_TRUE(Idle(nullptr));
  Fixed negative(-3);
  EXPECT_EQ(negative.Capacity(), 0);
  EXPECT_FALSE(negative.TryTake());
}

TEST(FixedTest, TakeWaitsForARelease) {
  Fixed limiter(1);
  limiter.Take();
  // The launch policy forces a thread of its own; a deferred call would not start by itself, and
  // wait_for would not report a timeout.
  auto waiter = std::async(std::launch::async, [&] { limiter.Take(); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  limiter.Release();
  ASSERT_EQ(waiter.wait_for(60s), std::future_status::ready);
  // The waiter now holds the token that was released.
  EXPECT_EQ(limiter.Available(), 0);
}

TEST(FixedTest, ReleaseWaitsWhileNothingIsTaken) {
  Fixed limiter(1);
  auto releaser = std::async(std::launch::async, [&] { limiter.Release(); });
  EXPECT_EQ(releaser.wait_for(50ms), std::future_status::timeout);
  limiter.Take();
  ASSERT_EQ(releaser.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(limiter.Available(), 1);
}

TEST(FixedTest, NeverAdmitsMoreThanItsCapacity) {
  Fixed limiter(3);
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        limiter.Take();
        // Counted after Take and before Release, so the count never exceeds the tokens held.
        const int now = ++inside;
        int seen = most.load();
        // A failed exchange reloads `seen`, so the loop ends once another thread has recorded a
        // peak at least as high.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        --inside;
        limiter.Release();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // At most, not exactly: scheduling may never bring three threads inside together.
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(limiter.Available(), 3);
}

}  // namespace
}  // namespace korvand::limiter
