// The Raft state through power cuts: a single server takes writes while it
// makes new log segments, snapshots and compacts its log behind them, and
// the power goes after its k-th sync point, for every k. Whatever the
// moment, the node starts again over what the disk kept and holds every
// write it acknowledged before the cut.
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "meta/consensus/log_store.h"
#include "meta/consensus/peers.h"
#include "meta/consensus/state.h"
#include "meta/consensus/testing/key_value_machine.h"
#include "pkg/file/testing/power_cut.h"
#include "pkg/iopool/iopool.h"
#include "tests/support/scratch_dir.h"

namespace korvand::meta::consensus {
namespace {

using namespace std::chrono_literals;
using file::testing::PowerCut;
using testing::KeyValueMachine;
using testsupport::ScratchDir;
using testsupport::waitUntil;

constexpr int kWrites = 24;
constexpr int kWritesAfterTheCut = 3;
constexpr int kWritesPerSnapshot = 6;

class RaftPowerCut : public ::testing::Test {
 protected:
  // A small log: segments of a few records, a snapshot every few entries
  // (as fast as the timer allows), the log compacted right behind it.
  RaftStateConfig config(const std::string& dir, const std::string& addr) {
    RaftStateConfig c;
    c.dir = dir;
    c.addr = addr;
    c.singleServer = true;
    c.settings.heartbeatTimeout = 200ms;
    c.settings.electionTimeout = 200ms;
    c.settings.snapshotInterval = 20ms;
    c.settings.snapshotThreshold = 4;
    c.settings.trailingLogs = 2;
    c.applyEnvironment = false;
    c.internalSharedSecret = "s3cret";
    c.network = pool.executor();
    c.logSegmentBytes = 256;
    c.logger = logger::Logger::make(logger::Encoding::JSON, logger::Level::Info, output);
    return c;
  }
  // A listener on `addr` ("127.0.0.1:0" for a new port); a restarted node
  // needs its old one, which the previous listener may still hold briefly.
  std::shared_ptr<TcpRaftListener> listen(const std::string& addr) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    auto bound = TcpRaftListener::listen(pool.executor(), addr);
    while (!bound && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
      bound = TcpRaftListener::listen(pool.executor(), addr);
    }
    if (!bound) ADD_FAILURE() << bound.error().str();
    return bound ? *bound : nullptr;
  }

  struct Run {
    std::set<int> acknowledged;  // before the cut
    std::vector<std::string> points;
    bool frozen = false;
  };
  // Opens a node in `root`/meta, writes until a few writes after the cut
  // (or all of them), closes it and cuts the power.
  Run writeUntilTheCut(const std::string& root, uint64_t k, std::string& addr) {
    Run run;
    PowerCut power(root);
    power.freezeAt(k);
    {
      auto listener = listen("127.0.0.1:0");
      if (!listener) return run;
      addr = listener->address();
      KeyValueMachine fsm;
      RaftState raft(config(root + "/meta", addr));
      Error opened = raft.open(fsm, listener);
      EXPECT_FALSE(opened) << opened.str();
      if (!opened && waitUntil([&] { return raft.isLeader(); }, 10s)) {
        int afterTheCut = 0;
        for (int i = 0; i < kWrites && afterTheCut < kWritesAfterTheCut; ++i) {
          // Every few writes a snapshot (and the compaction behind it),
          // however fast the disk: its sync points fall among the writes'.
          if (i % kWritesPerSnapshot == kWritesPerSnapshot - 1) {
            int taken = fsm.snapshots();
            waitUntil([&] { return fsm.snapshots() > taken; }, 2s);
          }
          Error err = raft.apply("set k" + std::to_string(i) + " v" + std::to_string(i));
          if (power.frozen()) ++afterTheCut;
          else if (!err) run.acknowledged.insert(i);
          else ADD_FAILURE() << "write " << i << ": " << err.str();
        }
      } else {
        ADD_FAILURE() << "no leader";
      }
      raft.close();
      listener->close();
    }
    run.points = power.points();
    run.frozen = power.frozen();
    Error cut = power.cut();
    EXPECT_FALSE(cut) << cut.str();
    return run;
  }

  // Starts the node again over what the cut left, and checks that it
  // holds every write acknowledged before the cut, applied once, and takes
  // new ones.
  void restartAndCheck(const std::string& root, const std::string& addr, const Run& run) {
    // peers.json is the old list or the new one, never a torn file.
    auto stored = RaftPeerStore(root + "/meta").peers();
    ASSERT_TRUE(stored) << stored.error().str();
    EXPECT_TRUE(stored->empty() || *stored == std::vector<std::string>{addr});
    auto listener = listen(addr);
    ASSERT_TRUE(listener);
    KeyValueMachine fsm;
    RaftState raft(config(root + "/meta", addr));
    Error opened = raft.open(fsm, listener);
    ASSERT_FALSE(opened) << opened.str() << "\n" << output->str();
    ASSERT_TRUE(waitUntil([&] { return raft.isLeader(); }, 10s)) << output->str();
    ASSERT_FALSE(raft.barrier(5s));
    auto values = fsm.values();
    for (int i : run.acknowledged) {
      auto it = values.find("k" + std::to_string(i));
      EXPECT_TRUE(it != values.end() && it->second == "v" + std::to_string(i)) << "acknowledged write " << i << " lost";
    }
    auto applied = fsm.applied();
    for (size_t i = 1; i < applied.size(); ++i)
      EXPECT_GT(applied[i].second, applied[i - 1].second) << "entry applied twice";
    EXPECT_FALSE(raft.apply("set after cut"));
    auto peers = raft.peers();
    ASSERT_TRUE(peers) << peers.error().str();
    EXPECT_EQ(*peers, std::vector<std::string>{addr});
    raft.close();
    listener->close();
  }

  static int failures() {
    const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int n = 0;
    for (int i = 0; i < result->total_part_count(); ++i) n += result->GetTestPartResult(i).failed();
    return n;
  }

  iopool::IoPool pool{2};
  std::shared_ptr<logger::StringWriter> output = std::make_shared<logger::StringWriter>();
};

// The log alone, with batches that fill a segment and spill into new
// ones: cut after any sync point, it opens again (nothing there is damage)
// and holds every entry of the appends that returned before the cut.
TEST(RaftLogPowerCut, ABatchSpillingIntoNewSegmentsLeavesALogThatOpens) {
  constexpr size_t kSegment = 256;  // three records of the size below
  auto dataOf = [](uint64_t i) { return "entry-" + std::to_string(i) + std::string(30, 'x'); };
  bool frozen = true;
  for (uint64_t k = 1; frozen; ++k) {
    SCOPED_TRACE("cut after sync point " + std::to_string(k));
    ScratchDir dir;
    const std::string path = dir / "raft.db";
    uint64_t acknowledged = 0;
    {
      PowerCut power(dir.path());
      power.freezeAt(k);
      {
        auto store = RaftLogStore::open(path, kSegment);
        ASSERT_TRUE(store) << store.error().str();
        uint64_t next = 1;
        for (uint64_t count : {2, 8, 1, 4}) {
          std::vector<RaftLogEntry> entries;
          for (uint64_t i = next; i < next + count; ++i) entries.push_back({1, 1, dataOf(i)});
          std::vector<const RaftLogEntry*> refs;
          for (const auto& e : entries) refs.push_back(&e);
          ASSERT_FALSE((*store)->append(next, refs));
          next += count;
          if (!power.frozen()) acknowledged = next - 1;
        }
      }
      frozen = power.frozen();
      ASSERT_FALSE(power.cut());
    }
    auto store = RaftLogStore::open(path, kSegment);
    ASSERT_TRUE(store) << store.error().str();
    uint64_t last = *(*store)->lastIndex();
    EXPECT_GE(last, acknowledged);
    for (uint64_t i = 1; i <= last; ++i) {
      auto e = (*store)->entry(i);
      ASSERT_TRUE(e) << i << ": " << e.error().str();
      EXPECT_EQ(e->data, dataOf(i));
    }
    if (!frozen) {
      EXPECT_EQ(last, 15u);
    }
  }
}

TEST_F(RaftPowerCut, EveryAcknowledgedWriteSurvivesACutAtAnySyncPoint) {
  // A first run without a cut counts the sync points; the runs differ a
  // little (the snapshot timer, the spare segment made beside the writes),
  // so a k past a run's last point is a cut after everything was synced.
  std::string addr;
  uint64_t total = 0;
  {
    ScratchDir scratch;
    Run all = writeUntilTheCut(scratch.path(), 0, addr);
    ASSERT_FALSE(HasFailure()) << output->str();
    EXPECT_EQ(all.acknowledged.size(), static_cast<size_t>(kWrites));
    total = all.points.size();
    std::set<std::string> kinds;
    for (const std::string& p : all.points) {
      std::string rel = p.substr(scratch.path().native().size());
      if (rel.find("/snapshots/") != std::string::npos) kinds.insert("snapshot");
      else if (rel.find("/raft.db-log/") != std::string::npos) kinds.insert("segment");
      else if (rel.ends_with("/raft.db")) kinds.insert("raft.db");
      else if (rel.ends_with("/peers.json.tmp")) kinds.insert("peers.json");
    }
    EXPECT_EQ(kinds, (std::set<std::string>{"peers.json", "raft.db", "segment", "snapshot"}))
        << "the run must reach every kind of sync point";
    restartAndCheck(scratch.path(), addr, all);
  }
  ASSERT_GT(total, 20u);
  for (uint64_t k = 1; k <= total; ++k) {
    SCOPED_TRACE("cut after sync point " + std::to_string(k) + " of " + std::to_string(total));
    ScratchDir scratch;
    output = std::make_shared<logger::StringWriter>();
    Run run = writeUntilTheCut(scratch.path(), k, addr);
    if (HasFatalFailure()) return;
    if (run.frozen) {
      ASSERT_GE(run.points.size(), k);
    }
    int failuresBefore = failures();
    restartAndCheck(scratch.path(), addr, run);
    if (failures() > failuresBefore) {
      std::string where = k <= run.points.size() ? run.points[k - 1] : "after the last";
      ADD_FAILURE() << "the cut came after " << where;
      return;
    }
  }
}

}  // namespace
}  // namespace korvand::meta::consensus
