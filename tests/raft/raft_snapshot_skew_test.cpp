// A restarted follower whose snapshot is newer than what the leader knows
// of it. Nodes a and b snapshot every 3 s, c only once an hour. c leads
// (the only node holding the newest entries: b was down while they were
// written and a is killed); then a restarts. c's first message to a starts
// before a's snapshot: at index 0 when c's log still starts at 1 (c joined
// before the first snapshot), at c's own older snapshot when c joined later
// and was sent one. a must neither crash nor stall: it answers with what
// its snapshot holds, and catches up within seconds.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "tests/raft/testing/node_process.h"

namespace {

using namespace korvand::raft_test;

// The index of the newest snapshot in a meta directory ("<term>-<index>-
// <millis>" entries of "snapshots"), 0 when there is none.
uint64_t newestSnapshotIndex(const std::string& dir) {
  uint64_t newest = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir + "/snapshots", ec)) {
    std::string name = e.path().filename().string();
    size_t dash = name.find('-');
    if (e.is_directory() && dash != std::string::npos) newest = std::max<uint64_t>(newest, std::stoull(name.substr(dash + 1)));
  }
  return newest;
}

TEST(RaftSnapshotSkew, RestartedFollowerBehindItsOwnSnapshotCatchesUpAtOnce) {
  signal(SIGPIPE, SIG_IGN);
  for (bool thirdJoinsLate : {false, true}) {
    SCOPED_TRACE(thirdJoinsLate ? "the leader's snapshot is older than the follower's"
                                : "the leader's log starts at 1");
    korvand::testsupport::ScratchDir scratch("korvand-raft-skew");
    const std::string root = scratch.path().string();
    const std::vector<std::string> often{"ZOZORUVU_RAFT_SNAPSHOT_INTERVAL=3s"};
    const std::vector<std::string> hourly{"ZOZORUVU_RAFT_SNAPSHOT_INTERVAL=1h"};
    const std::string dirs[] = {root + "/a", root + "/b", root + "/c"};
    std::unique_ptr<NodeProcess> nodes[3];
    nodes[0] = std::make_unique<NodeProcess>(dirs[0], addressOutsideEphemeralRange(), true, "", often);
    nodes[1] = std::make_unique<NodeProcess>(dirs[1], addressOutsideEphemeralRange(), false, "", often);
    nodes[2] = std::make_unique<NodeProcess>(dirs[2], addressOutsideEphemeralRange(), false, "", hourly);
    NodeProcess &a = *nodes[0], &b = *nodes[1], &c = *nodes[2];
    for (auto& n : nodes) ASSERT_FALSE(n->addr().empty());
    const std::string aAddr = a.addr();
    ASSERT_TRUE(waitFor([&] { return a.ask("leader") == "1"; }, 10s));

    std::set<std::string> acked;
    int next = 0;
    auto write = [&](NodeProcess& via, int count) {
      for (int i = 0; i < count; ++i) {
        std::string key = "k" + std::to_string(next++);
        ASSERT_EQ(via.ask("set " + key + " v"), "ok");
        acked.insert(key);
      }
    };
    // c joins before a's first snapshot (due 3 s after its start), or once
    // a compacted its log, and is then sent a's snapshot.
    if (!thirdJoinsLate) {
      ASSERT_EQ(a.ask("add " + c.addr()), "ok");
    }
    ASSERT_EQ(a.ask("add " + b.addr()), "ok");
    write(a, 150);
    // A follower snapshots when it applies an entry after its check: a few
    // more writes meanwhile.
    auto trickle = [&] {
      write(a, 1);
      std::this_thread::sleep_for(100ms);
    };
    ASSERT_TRUE(waitFor(
        [&] {
          trickle();
          return newestSnapshotIndex(dirs[0]) >= 150 && newestSnapshotIndex(dirs[1]) >= 150;
        },
        15s));
    if (thirdJoinsLate) {
      ASSERT_EQ(a.ask("add " + c.addr()), "ok");
      ASSERT_TRUE(waitFor([&] { return newestSnapshotIndex(dirs[2]) > 0; }, 10s));
    }
    write(a, 150);
    ASSERT_TRUE(waitFor(
        [&] {
          trickle();
          return newestSnapshotIndex(dirs[0]) >= newestSnapshotIndex(dirs[2]) + 150;
        },
        15s));
    if (!thirdJoinsLate) {
      ASSERT_EQ(newestSnapshotIndex(dirs[2]), 0u);
    }

    // Only c gets the newest entries, so only c can be elected (b, killed
    // meanwhile, meets c as a does afterwards).
    const std::string bAddr = b.addr();
    b.kill(SIGKILL);
    write(a, 20);
    a.kill(SIGKILL);
    nodes[1] = restartAt(dirs[1], bAddr, false, often);
    ASSERT_EQ(nodes[1]->addr(), bAddr);
    ASSERT_TRUE(waitFor([&] { return c.ask("leader") == "1"; }, 20s));
    write(c, 20);

    nodes[0] = restartAt(dirs[0], aAddr, false, often);
    ASSERT_EQ(nodes[0]->addr(), aAddr);
    auto restarted = std::chrono::steady_clock::now();
    std::string missing;
    bool caughtUp = waitFor(
        [&] {
          auto keys = keysOf(*nodes[0]);
          for (const auto& k : acked) {
            if (!keys.count(k)) {
              missing = k;
              return false;
            }
          }
          return true;
        },
        20s);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - restarted);
    EXPECT_TRUE(caughtUp) << "the restarted node misses " << missing;
    EXPECT_LT(took, 5s) << "the restarted node took " << took.count() << " ms to catch up";
    // Alive, and a full member again: it takes part in new writes.
    write(c, 5);
    EXPECT_TRUE(waitFor([&] { return keysOf(*nodes[0]).count("k" + std::to_string(next - 1)) > 0; }, 5s));
    EXPECT_TRUE(nodes[0]->alive());
    for (auto& n : nodes) n.reset();
    if (HasFailure()) scratch.keep();  // what the failed run left, to look at
  }
}

}  // namespace
