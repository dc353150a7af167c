// The long-poll's publisher in front of a real single-server store.
#include "meta/httpapi/snapshot_publisher.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "meta/httpapi/handler.h"
#include "meta/httpapi/testing/gzip.h"
#include "meta/internal/meta.pb.h"
#include "meta/store/testing/machine.h"
#include "meta/store/testing/node.h"
#include "pkg/iopool/iopool.h"

namespace korvand::meta::httpapi {
namespace {

using namespace std::chrono_literals;
using internal::CommandType;
using store::testing::command;
using testsupport::ScratchDir;
using store::testing::StoreNode;

using testing::gunzip;

class Publisher : public ::testing::Test {
 protected:
  void SetUp() override { node.start(); }

  store::Store& store() { return *node.store; }
  void createDatabase(const std::string& name) {
    pinternal::CreateDatabaseCommand p;
    p.set_name(name);
    ASSERT_FALSE(store().apply(command(CommandType::CreateDatabaseCommand, p)));
  }
  // What `next` answers once it has something, waiting as a long-poll would.
  static std::shared_ptr<const SnapshotBody> answer(SnapshotPublisher& publisher, uint64_t index, bool gzip) {
    for (int wakes = 0; wakes < 10; ++wakes) {
      SnapshotPublisher::Next next = publisher.next(index, gzip);
      if (next.body) return next.body;
      if (!next.changed->wait_for(10s)) break;
    }
    ADD_FAILURE() << "no answer past " << index;
    return nullptr;
  }

  iopool::IoPool pool{2};
  ScratchDir scratch;
  StoreNode node{pool, scratch / "meta", true};
};

// Plain and gzip waiters of one index get the state past it, encoded once
// and shared with the store's other readers; the compressed body is the
// plain one compressed. An older index gets the latest state at once, and
// the current index waits for the next apply.
TEST_F(Publisher, WaitersGetTheFirstStatePastTheirIndexPlainOrCompressed) {
  createDatabase("first");
  SnapshotPublisher publisher(store(), {});
  uint64_t current = store().index();

  auto plain = answer(publisher, current - 1, false);
  ASSERT_TRUE(plain);
  ASSERT_FALSE(plain->error) << plain->error.str();
  EXPECT_EQ(plain->index, current);
  auto stored = store().encodedSnapshot();
  ASSERT_TRUE(stored);
  EXPECT_EQ(plain->plain.get(), stored->get()) << "the store's encoding was not shared";

  auto compressed = answer(publisher, current - 1, true);
  ASSERT_TRUE(compressed && compressed->gzipped);
  EXPECT_EQ(compressed->index, current);
  EXPECT_EQ(compressed->plain, plain->plain);
  EXPECT_EQ(gunzip(*compressed->gzipped), *plain->plain);
  // Now at once, for either kind.
  for (bool gzip : {false, true}) {
    SnapshotPublisher::Next again = publisher.next(0, gzip);
    ASSERT_TRUE(again.body) << gzip;
    EXPECT_EQ(again.body->plain, plain->plain) << gzip;
  }

  // The current index waits until the next apply.
  SnapshotPublisher::Next waiting = publisher.next(current, true);
  ASSERT_FALSE(waiting.body);
  EXPECT_FALSE(waiting.changed->closed());
  createDatabase("second");
  EXPECT_TRUE(waiting.changed->wait_for(10s));
  auto next = answer(publisher, current, true);
  ASSERT_TRUE(next && next->gzipped);
  EXPECT_EQ(next->index, store().index());
  Data decoded;
  ASSERT_FALSE(decoded.UnmarshalBinary(gunzip(*next->gzipped)));
  EXPECT_NE(decoded.Database("second"), nullptr);
}

// The apply only tells the publisher; the encoding runs on the publisher's
// thread. An encoder held up until the apply has returned shows it: were
// the apply to wait for the encoding, it would not return.
TEST_F(Publisher, AnApplyDoesNotWaitForTheEncoding) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  SnapshotPublisher publisher(store(), [&](const Data& data) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return released; });
    return data.MarshalBinary();
  });
  // The first encoding is of the state there is.
  {
    std::lock_guard lock(mu);
    released = true;
  }
  ASSERT_TRUE(answer(publisher, 0, false));
  {
    std::lock_guard lock(mu);
    released = false;
  }
  uint64_t current = store().index();
  SnapshotPublisher::Next waiting = publisher.next(current, false);
  ASSERT_FALSE(waiting.body);
  auto applied = std::async(std::launch::async, [&] { createDatabase("db"); });
  EXPECT_EQ(applied.wait_for(10s), std::future_status::ready) << "the apply waited for the encoding";
  {
    std::lock_guard lock(mu);
    EXPECT_FALSE(released);
    released = true;
  }
  cv.notify_all();
  auto body = answer(publisher, current, false);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->index, store().index());
}

// Stopping wakes the waiters, and what they ask afterwards is refused as
// the server's closing; a publisher stopped without ever having waited
// stops too.
TEST_F(Publisher, StoppingWakesWaitersAndRefusesTheRest) {
  SnapshotPublisher publisher(store(), {});
  uint64_t current = store().index();
  SnapshotPublisher::Next waiting = publisher.next(current, false);
  ASSERT_FALSE(waiting.body);
  publisher.stop();
  EXPECT_TRUE(waiting.changed->wait_for(10s));
  SnapshotPublisher::Next after = publisher.next(current, false);
  ASSERT_TRUE(after.body);
  EXPECT_TRUE(after.body->error.is(ErrServerClosed)) << after.body->error.str();
  publisher.stop();

  SnapshotPublisher idle(store(), {});
  idle.stop();
}

}  // namespace
}  // namespace korvand::meta::httpapi
