#include "pkg/sync/signal.h"

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "pkg/sync/async_signal.h"

namespace korvand::sync {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Signal, CloseIsIdempotentAndWakesFutureWaiters) {
  Signal s;
  EXPECT_FALSE(s.closed());
  EXPECT_FALSE(s.wait_for(1ms));
  s.close();
  s.close();
  EXPECT_TRUE(s.closed());
  EXPECT_TRUE(s.wait_for(0ms));
  s.wait();  // returns at once
}

TEST(Signal, SubscribeAfterCloseRunsNothingAndReturnsZero) {
  Signal s;
  int calls = 0;
  uint64_t kept = s.subscribe([&] { ++calls; });
  uint64_t dropped = s.subscribe([&] { calls += 100; });
  s.unsubscribe(dropped);
  s.close();
  s.close();
  EXPECT_NE(kept, 0u);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(s.subscribe([&] { ++calls; }), 0u);
  EXPECT_EQ(calls, 1);
}

// Thousands of waiters share one signal and most leave before it closes
// (long-polls whose clients went away): the ones left run once each, in the
// order they came, and an id unsubscribed twice or never issued changes
// nothing.
TEST(Signal, ManySubscribersLeaveInAnyOrderAndTheRestRunOnceInOrder) {
  constexpr int kSubscribers = 20000;
  Signal s;
  std::vector<int> ran;
  std::vector<uint64_t> ids;
  for (int i = 0; i < kSubscribers; ++i) ids.push_back(s.subscribe([&ran, i] { ran.push_back(i); }));
  // From the back, the front and the middle alike.
  for (int i = kSubscribers - 1; i >= 0; i -= 3) s.unsubscribe(ids[i]);
  for (int i = 0; i < kSubscribers; i += 3) s.unsubscribe(ids[i]);
  s.unsubscribe(ids[1]);
  s.unsubscribe(ids[1]);
  s.unsubscribe(0);
  s.unsubscribe(ids.back() + 1000);
  s.close();
  std::vector<int> expected;
  for (int i = 0; i < kSubscribers; ++i) {
    bool gone = (kSubscribers - 1 - i) % 3 == 0 || i % 3 == 0 || i == 1;
    if (!gone) expected.push_back(i);
  }
  EXPECT_EQ(ran, expected);
}

// Many threads and coroutines wait on one signal; a single close wakes all of
// them, including coroutines that start waiting after the close.
TEST(Signal, OneCloseWakesManyThreadsAndCoroutines) {
  auto s = makeSignal();
  constexpr int kThreads = 16;
  constexpr int kCoroutines = 200;
  std::atomic<int> woken{0};

  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      s->wait();
      woken++;
    });
  }

  asio::io_context io;
  auto spawnWaiter = [&] {
    asio::co_spawn(
        asio::make_strand(io),
        [&]() -> asio::awaitable<void> {
          co_await async_wait(s, asio::use_awaitable);
          woken++;
        },
        asio::detached);
  };
  for (int i = 0; i < kCoroutines; ++i) spawnWaiter();
  std::vector<std::thread> pool;
  auto guard = asio::make_work_guard(io);
  for (int i = 0; i < 4; ++i) pool.emplace_back([&] { io.run(); });

  std::this_thread::sleep_for(20ms);
  std::thread closer1([&] { s->close(); });
  std::thread closer2([&] { s->close(); });
  closer1.join();
  closer2.join();
  for (int i = 0; i < 10; ++i) spawnWaiter();  // late waiters

  for (auto& t : threads) t.join();
  while (woken.load() < kThreads + kCoroutines + 10) std::this_thread::sleep_for(1ms);
  guard.reset();
  for (auto& t : pool) t.join();
  EXPECT_EQ(woken.load(), kThreads + kCoroutines + 10);
}

TEST(Signal, CancelledCoroutineWaitLeavesNoCallbackBehind) {
  using namespace asio::experimental::awaitable_operators;
  auto s = makeSignal();
  asio::io_context io;
  bool timedOut = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io, 10ms);
        auto result = co_await (async_wait(s, asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
        timedOut = result.index() == 1;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(timedOut);
  // The cancelled waiter unsubscribed itself, so a new subscription gets the
  // next id and closing runs only the callbacks still registered.
  int calls = 0;
  s->subscribe([&] { ++calls; });
  s->close();
  EXPECT_EQ(calls, 1);
}

// A coroutine parked on a signal that its own state owns forms a cycle (state
// -> signal -> waiter -> frame -> state) that only the context can break: the
// wait is destroyed with the context that would have run it.
TEST(Signal, AWaitStillParkedIsDestroyedWithItsContext) {
  struct State {
    SignalPtr closing = makeSignal();
  };
  std::weak_ptr<State> watched;
  bool resumed = false;
  {
    asio::io_context io;
    auto state = std::make_shared<State>();
    watched = state;
    asio::co_spawn(
        io,
        [](std::shared_ptr<State> self, bool& resumed) -> asio::awaitable<void> {
          co_await async_wait(self->closing, asio::use_awaitable);
          resumed = true;
        }(state, resumed),
        asio::detached);
    io.poll();  // the coroutine is parked on the signal
    state.reset();
    EXPECT_FALSE(watched.expired());
  }
  EXPECT_TRUE(watched.expired());
  EXPECT_FALSE(resumed);
}

TEST(WaitGroup, WaitReturnsWhenAllDone) {
  WaitGroup wg;
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    wg.add();
    threads.emplace_back([&] {
      std::this_thread::sleep_for(2ms);
      finished++;
      wg.done();
    });
  }
  wg.wait();
  EXPECT_EQ(finished.load(), 8);
  for (auto& t : threads) t.join();
  wg.wait();  // zero: returns at once
}

}  // namespace
}  // namespace korvand::sync

namespace korvand::sync {
namespace {

// Closing must never resume a coroutine waiter on the closing thread: the
// closer may hold locks the waiter takes when it wakes.
TEST(Signal, CloseNeverResumesACoroutineWaiterInline) {
  auto s = makeSignal();
  asio::io_context io;
  std::atomic<bool> woke{false};
  bool wokeDuringClose = true;
  std::thread::id waiterThread;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await async_wait(s, asio::use_awaitable);
        waiterThread = std::this_thread::get_id();
        woke = true;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        s->close();
        wokeDuringClose = woke.load();
        co_return;
      },
      asio::detached);
  std::thread runner([&] { io.run(); });
  runner.join();
  EXPECT_TRUE(woke.load());
  EXPECT_FALSE(wokeDuringClose);

  // From a foreign thread: the waiter still resumes on the io_context's thread.
  auto s2 = makeSignal();
  asio::io_context io2;
  auto guard = asio::make_work_guard(io2);
  std::atomic<bool> woke2{false};
  std::thread::id resumedOn;
  asio::co_spawn(
      io2,
      [&]() -> asio::awaitable<void> {
        co_await async_wait(s2, asio::use_awaitable);
        resumedOn = std::this_thread::get_id();
        woke2 = true;
      },
      asio::detached);
  std::thread ioThread([&] { io2.run(); });
  std::this_thread::sleep_for(10ms);
  s2->close();
  while (!woke2.load()) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(resumedOn, ioThread.get_id());
  guard.reset();
  ioThread.join();
}

}  // namespace
}  // namespace korvand::sync
