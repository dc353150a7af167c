#include "pkg/sync/error_queue.h"

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace korvand::sync {
namespace {

using namespace std::chrono_literals;

TEST(ErrorQueue, ASendReturnsOnlyOnceTheReaderTookTheError) {
  ErrorQueue queue;
  Signal open;
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    EXPECT_TRUE(queue.send(Error::message("disk full"), open));
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned) << "a send with no reader returned";
  auto err = queue.receive(open);
  sender.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "disk full");
}

TEST(ErrorQueue, ErrorsOfSeveralSendersArriveOneEach) {
  ErrorQueue queue;
  Signal open;
  std::thread first([&] { EXPECT_TRUE(queue.send(Error::message("a"), open)); });
  std::thread second([&] { EXPECT_TRUE(queue.send(Error::message("b"), open)); });
  std::string seen;
  for (int i = 0; i < 2; ++i) seen += queue.receive(open)->text();
  first.join();
  second.join();
  EXPECT_TRUE(seen == "ab" || seen == "ba") << seen;
}

TEST(ErrorQueue, ClosingEndsTheWaitOfEitherSide) {
  ErrorQueue queue;
  Signal closing;
  auto receiving = std::async(std::launch::async, [&] { return queue.receive(closing); });
  std::this_thread::sleep_for(20ms);
  closing.close();
  EXPECT_FALSE(receiving.get());
  EXPECT_FALSE(queue.send(Error::message("late"), closing));  // closed before: nothing waits
  EXPECT_FALSE(queue.receive(closing));
}

// A sender that gave up takes its error with it: a reader that comes later
// must not see an error whose sender was told it was not taken.
TEST(ErrorQueue, AnErrorNotTakenLeavesWithItsSender) {
  ErrorQueue queue;
  Signal senderGivesUp, readerOpen;
  auto sending = std::async(std::launch::async, [&] { return queue.send(Error::message("stale"), senderGivesUp); });
  std::this_thread::sleep_for(20ms);
  senderGivesUp.close();
  EXPECT_FALSE(sending.get());

  std::thread fresh([&] { EXPECT_TRUE(queue.send(Error::message("fresh"), readerOpen)); });
  auto err = queue.receive(readerOpen);
  readerOpen.close();  // so that a sender still waiting gives up rather than hang the test
  fresh.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "fresh");
}

}  // namespace
}  // namespace korvand::sync
