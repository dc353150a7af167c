#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "meta/consensus/log_store.h"
#include "meta/consensus/state.h"
#include "meta/consensus/testing/key_value_machine.h"
#include "meta/consensus/testing/raw_peer.h"
#include "pkg/file/durable.h"
#include "pkg/iopool/iopool.h"
#include "pkg/sync/signal.h"
#include "tests/support/scratch_dir.h"

namespace korvand::meta::consensus {
namespace {

using namespace std::chrono_literals;
using testing::KeyValueMachine;
using testsupport::ScratchDir;
using testsupport::waitUntil;

// One in-process meta node on a loopback port.
struct Node {
  iopool::IoPool& pool;
  std::string dir;
  bool single;
  std::shared_ptr<TcpRaftListener> listener;
  std::string addr;
  KeyValueMachine fsm;
  std::shared_ptr<logger::StringWriter> output = std::make_shared<logger::StringWriter>();
  std::unique_ptr<RaftState> raft;

  Node(iopool::IoPool& p, std::string d, bool s, RaftSettings settings = fastSettings(),
       const std::string& listenAddr = "127.0.0.1:0")
      : pool(p), dir(std::move(d)), single(s) {
    // A restarted node listens on its old address; the previous listener's
    // socket closes asynchronously, so the port may still be taken briefly.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    auto bound = TcpRaftListener::listen(pool.executor(), listenAddr);
    while (!bound && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
      bound = TcpRaftListener::listen(pool.executor(), listenAddr);
    }
    if (!bound) ADD_FAILURE() << bound.error().str();
    listener = bound ? *bound : *TcpRaftListener::listen(pool.executor(), "127.0.0.1:0");
    addr = listener->address();
    open(settings);
  }
  ~Node() {
    if (raft) raft->close();
    listener->close();
  }
  static RaftSettings fastSettings() {
    RaftSettings s;
    s.heartbeatTimeout = 200ms;
    s.electionTimeout = 200ms;
    return s;
  }
  void open(RaftSettings settings) {
    Error err = tryOpen(settings);
    ASSERT_FALSE(err) << err.str();
  }
  Error tryOpen(RaftSettings settings) {
    RaftStateConfig config;
    config.dir = dir;
    config.addr = addr;
    config.singleServer = single;
    config.settings = settings;
    config.applyEnvironment = false;
    config.internalSharedSecret = "s3cret";
    config.network = pool.executor();
    config.logger = logger::Logger::make(logger::Encoding::JSON, logger::Level::Info, output);
    raft = std::make_unique<RaftState>(config);
    return raft->open(fsm, listener);
  }
  bool has(const std::string& key, const std::string& value) const {
    auto values = fsm.values();
    auto it = values.find(key);
    return it != values.end() && it->second == value;
  }
};

class RaftStateTest : public ::testing::Test {
 protected:
  iopool::IoPool pool{2};
  ScratchDir scratch;
  std::string dir(const std::string& name) { return scratch / name; }
};

TEST_F(RaftStateTest, SingleServerElectsItselfAndApplies) {
  Node n(pool, dir("a"), true);
  ASSERT_TRUE(waitUntil([&] { return n.raft->isLeader(); }, 10s));
  EXPECT_EQ(n.raft->leader(), n.addr);
  EXPECT_EQ(n.raft->description(), "Node at " + n.addr + " [Leader]");
  EXPECT_FALSE(n.raft->apply("set a 1"));
  Error failed = n.raft->apply("fail database-not-found");
  EXPECT_EQ(failed.str(), "database-not-found");
  EXPECT_FALSE(n.raft->apply("set b 2"));
  EXPECT_FALSE(n.raft->barrier(5s));
  EXPECT_TRUE(n.has("a", "1") && n.has("b", "2"));
  // Applied indexes rise one by one; commands see their own entry's term.
  auto applied = n.fsm.applied();
  ASSERT_GE(applied.size(), 3u);
  for (size_t i = 1; i < applied.size(); ++i) EXPECT_GT(applied[i].second, applied[i - 1].second);
  EXPECT_GE(applied.back().first, 1u);
  EXPECT_EQ(*n.raft->peers(), std::vector<std::string>{n.addr});

  struct stat st;
  ASSERT_EQ(::stat(n.dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((n.dir + "/raft.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  n.raft->close();
  n.raft->close();
  EXPECT_FALSE(n.raft->isLeader());
  EXPECT_TRUE(n.raft->apply("set c 3").is(ErrRaftShutdown));
}

// Commands submitted together reach the library in proposals of several
// entries (at most maxAppendEntries each); every submitter still gets the
// answer of its own command.
TEST_F(RaftStateTest, ConcurrentAppliesEachGetTheirOwnAnswer) {
  RaftSettings settings = Node::fastSettings();
  settings.maxAppendEntries = 3;
  Node n(pool, dir("a"), true, settings);
  ASSERT_TRUE(waitUntil([&] { return n.raft->isLeader(); }, 10s));
  constexpr int kThreads = 24, kEach = 40;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string key = "k" + std::to_string(t) + "-" + std::to_string(i);
        if ((t + i) % 3 == 0) {
          if (n.raft->apply("fail no-" + key).str() != "no-" + key) ++wrong;
        } else if (n.raft->apply("set " + key + " " + std::to_string(i))) {
          ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  auto values = n.fsm.values();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      std::string key = "k" + std::to_string(t) + "-" + std::to_string(i);
      EXPECT_EQ(values.count(key), (t + i) % 3 == 0 ? 0u : 1u) << key;
    }
  }
  auto applied = n.fsm.applied();
  for (size_t i = 1; i < applied.size(); ++i) EXPECT_EQ(applied[i].second, applied[i - 1].second + 1);
}

// Writers busy on a leader that goes away all get an answer; every write
// answered with success is on the new leader.
TEST_F(RaftStateTest, WritersInFlightWhenTheLeaderStopsAllGetAnAnswer) {
  auto a = std::make_unique<Node>(pool, dir("a"), true);
  Node b(pool, dir("b"), false), c(pool, dir("c"), false);
  ASSERT_TRUE(waitUntil([&] { return a->raft->isLeader(); }, 10s));
  ASSERT_FALSE(a->raft->addPeer(b.addr));
  ASSERT_FALSE(a->raft->addPeer(c.addr));
  constexpr int kThreads = 16;
  std::atomic<int> finished{0}, written{0};
  std::vector<std::vector<std::string>> acked(kThreads);
  std::vector<std::thread> threads;
  RaftState* leaderRaft = a->raft.get();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0;; ++i) {
        std::string key = "w" + std::to_string(t) + "-" + std::to_string(i);
        if (leaderRaft->apply("set " + key + " 1")) break;
        acked[t].push_back(key);
        ++written;
      }
      ++finished;
    });
  }
  ASSERT_TRUE(waitUntil([&] { return written > 200; }, 10s));
  a->raft->close();
  EXPECT_TRUE(waitUntil([&] { return finished == kThreads; }, 20s)) << finished << " of " << kThreads << " answered";
  for (auto& t : threads) t.join();
  a.reset();
  Node* leader = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    leader = b.raft->isLeader() ? &b : c.raft->isLeader() ? &c : nullptr;
    return leader != nullptr;
  }, 10s));
  ASSERT_FALSE(leader->raft->barrier(10s));
  for (const auto& keys : acked)
    for (const auto& key : keys) EXPECT_TRUE(leader->has(key, "1")) << key;
}

// The wait for a leader ends on the mirror's change, at its deadline, or
// at once when the caller's signal closes.
TEST_F(RaftStateTest, WaitForLeaderEndsOnALeaderTheDeadlineOrClosing) {
  auto closing = sync::makeSignal();
  Node single(pool, dir("a"), true);
  EXPECT_TRUE(single.raft->waitForLeader(std::chrono::steady_clock::now() + 10s, *closing, true));
  EXPECT_EQ(single.raft->leader(), single.addr);

  // Without a configuration a node never learns of a leader.
  Node alone(pool, dir("b"), false);
  EXPECT_FALSE(alone.raft->waitForLeader(std::chrono::steady_clock::now() + 100ms, *closing));
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    closing->close();
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(alone.raft->waitForLeader(std::chrono::steady_clock::time_point::max(), *closing));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  closer.join();
  // A closed signal, and a closed state, end the wait before it starts.
  EXPECT_FALSE(single.raft->waitForLeader(std::chrono::steady_clock::time_point::max(), *closing));
  single.raft->close();
  EXPECT_FALSE(single.raft->waitForLeader(std::chrono::steady_clock::time_point::max(), *sync::makeSignal()));
}

TEST_F(RaftStateTest, CloseWithoutOpenSucceeds) {
  RaftStateConfig config;
  config.dir = dir("never");
  RaftState raft(config);
  raft.close();
  raft.close();
  EXPECT_FALSE(raft.isLeader());
}

// A peer that takes the connection but never answers the handshake keeps
// a dial waiting for its time limit; closing and destroying the node must
// not wait for that (the library's close waits for every frame it handed
// over, the one held by that dial too).
TEST_F(RaftStateTest, ANodeStopsWithoutWaitingForAPeerThatNeverAnswers) {
  boost::asio::io_context silentContext;
  boost::asio::ip::tcp::acceptor silent(silentContext, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::string silentAddr = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  auto n = std::make_unique<Node>(pool, dir("a"), true, Node::fastSettings());
  ASSERT_TRUE(waitUntil([&] { return n->raft->isLeader(); }, 10s));
  std::thread adding([&] { (void)n->raft->addPeer(silentAddr); });
  // The node dials the new peer as soon as it replicates to it.
  boost::asio::ip::tcp::socket held = silent.accept();
  auto started = std::chrono::steady_clock::now();
  n->raft->close();
  adding.join();
  n.reset();
  // The handshake's time limit is 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(RaftStateTest, RestartReplaysLogAndSnapshot) {
  RaftSettings settings = Node::fastSettings();
  settings.snapshotInterval = 50ms;
  std::string addr;
  {
    Node n(pool, dir("a"), true, settings);
    ASSERT_TRUE(waitUntil([&] { return n.raft->isLeader(); }, 10s));
    for (int i = 0; i < 20; ++i) ASSERT_FALSE(n.raft->apply("set k" + std::to_string(i) + " v"));
    ASSERT_TRUE(waitUntil([&] {
      std::error_code ec;
      return !std::filesystem::is_empty(n.dir + "/snapshots", ec);
    }, 10s));
    ASSERT_FALSE(n.raft->apply("set last yes"));
    addr = n.addr;
  }
  Node again(pool, dir("a"), false, settings, addr);  // peers.json holds its own address
  EXPECT_TRUE(again.raft->settings().enableSingleNode);
  ASSERT_TRUE(waitUntil([&] { return again.raft->isLeader(); }, 10s));
  EXPECT_GE(again.fsm.restores(), 1);
  ASSERT_TRUE(waitUntil([&] { return again.has("last", "yes") && again.has("k0", "v"); }, 10s));
  int snapshots = 0;
  // A snapshot still being written is a ".tmp" directory, not a kept one.
  for (auto& entry : std::filesystem::directory_iterator(again.dir + "/snapshots"))
    snapshots += entry.is_directory() && entry.path().extension() != ".tmp";
  EXPECT_GE(snapshots, 1);
  EXPECT_LE(snapshots, 2);
}

TEST_F(RaftStateTest, ThreeNodesReplicateAndChangeMembership) {
  Node a(pool, dir("a"), true), b(pool, dir("b"), false), c(pool, dir("c"), false);
  ASSERT_TRUE(waitUntil([&] { return a.raft->isLeader(); }, 10s));
  ASSERT_FALSE(a.raft->addPeer(b.addr));
  ASSERT_FALSE(a.raft->addPeer(c.addr));
  EXPECT_FALSE(a.raft->addPeer(b.addr));  // already a peer
  auto peers = *a.raft->peers();
  EXPECT_EQ(peers.size(), 3u);

  ASSERT_FALSE(a.raft->apply("set x 1"));
  ASSERT_TRUE(waitUntil([&] { return b.has("x", "1") && c.has("x", "1"); }, 10s));
  ASSERT_TRUE(waitUntil([&] { return b.raft->leader() == a.addr && b.raft->peers()->size() == 3; }, 10s));

  EXPECT_TRUE(b.raft->apply("set y 2").is(ErrNotLeader));
  EXPECT_EQ(b.raft->apply("set y 2").str(), "node is not the leader");
  EXPECT_TRUE(b.raft->removePeer(c.addr).is(ErrNotLeader));
  EXPECT_TRUE(b.raft->addPeer("127.0.0.1:1").is(ErrNotLeader));

  EXPECT_FALSE(a.raft->removePeer("127.0.0.1:1"));  // not a peer
  ASSERT_FALSE(a.raft->removePeer(c.addr));
  peers = *a.raft->peers();
  EXPECT_EQ(peers.size(), 2u);
  EXPECT_EQ(std::count(peers.begin(), peers.end(), c.addr), 0);
  ASSERT_FALSE(a.raft->apply("set z 3"));
  ASSERT_TRUE(waitUntil([&] { return b.has("z", "3"); }, 10s));
  EXPECT_FALSE(c.has("z", "3"));
}

TEST_F(RaftStateTest, LeaderChangeIsLoggedAndAcknowledgedWritesSurvive) {
  auto a = std::make_unique<Node>(pool, dir("a"), true);
  Node b(pool, dir("b"), false), c(pool, dir("c"), false);
  ASSERT_TRUE(waitUntil([&] { return a->raft->isLeader(); }, 10s));
  ASSERT_FALSE(a->raft->addPeer(b.addr));
  ASSERT_FALSE(a->raft->addPeer(c.addr));
  ASSERT_FALSE(a->raft->apply("set before-failover 1"));
  a.reset();  // the leader goes away
  Node* leader = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    leader = b.raft->isLeader() ? &b : c.raft->isLeader() ? &c : nullptr;
    return leader != nullptr;
  }, 10s));
  ASSERT_FALSE(leader->raft->apply("set after-failover 1"));
  EXPECT_TRUE(leader->has("before-failover", "1"));
  // The logger thread writes the line after the change: wait for it.
  const std::string line = "\"msg\":\"Node at " + leader->addr + " [Leader]\"";
  EXPECT_TRUE(waitUntil([&] {
    std::string logged = leader->output->str();
    size_t at = logged.find(line);
    return at != std::string::npos && logged.find("\"peers\":", at) != std::string::npos;
  }, 10s)) << leader->output->str();
}

// libraft makes a node unavailable for good after a failed write of its
// term; the node must come back by itself, over the same files, without
// applying any entry twice.
TEST_F(RaftStateTest, UnavailableNodeIsReopenedOverItsStorage) {
  std::atomic<bool> armed{false};
  std::atomic<int> injected{0};
  // The first commit of b's raft.db once armed: the new term.
  const std::string bStore = dir("b") + "/raft.db";
  file::ScopedFault fault([&](file::Step step, const std::string& path, std::size_t&) {
    if (step == file::Step::Commit && path == bStore && armed.exchange(false)) {
      ++injected;
      return EIO;
    }
    return 0;
  });
  auto a = std::make_unique<Node>(pool, dir("a"), true);
  Node b(pool, dir("b"), false), c(pool, dir("c"), false);
  ASSERT_TRUE(waitUntil([&] { return a->raft->isLeader(); }, 10s));
  ASSERT_FALSE(a->raft->addPeer(b.addr));
  ASSERT_FALSE(a->raft->addPeer(c.addr));
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(a->raft->apply("set k" + std::to_string(i) + " v"));
  ASSERT_TRUE(waitUntil([&] { return b.has("k4", "v") && c.has("k4", "v"); }, 10s));

  // The next election needs a new term on b, whose write fails once.
  armed = true;
  a.reset();
  Node* leader = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    leader = b.raft->isLeader() ? &b : c.raft->isLeader() ? &c : nullptr;
    return leader != nullptr;
  }, 10s));
  EXPECT_EQ(injected.load(), 1);
  ASSERT_FALSE(leader->raft->apply("set after 1"));
  ASSERT_TRUE(waitUntil([&] { return b.has("after", "1") && c.has("after", "1"); }, 10s));
  std::string logged = b.output->str();
  EXPECT_NE(logged.find("raft node unavailable"), std::string::npos) << logged;
  EXPECT_NE(logged.find("raft node reopened"), std::string::npos) << logged;
  auto applied = b.fsm.applied();
  for (size_t i = 1; i < applied.size(); ++i) EXPECT_GT(applied[i].second, applied[i - 1].second) << "entry applied twice";
  EXPECT_TRUE(b.has("k0", "v"));
  b.raft->close();
}

// A disk that fills up: every write fails while it is full, the node keeps
// answering with errors, and once space returns it goes on without a hole
// in its log or an entry applied twice.
TEST_F(RaftStateTest, FailedAppendsLeaveNoHoleAndTheNodeRecovers) {
  std::atomic<bool> full{false};
  const std::string aLog = dir("a") + "/raft.db-log/", aSnapshots = dir("a") + "/snapshots/";
  file::ScopedFault fault([&](file::Step step, const std::string& path, std::size_t&) {
    bool ours = path.starts_with(aLog) || path.starts_with(aSnapshots);
    return full && ours && step == file::Step::Write ? ENOSPC : 0;
  });
  auto a = std::make_unique<Node>(pool, dir("a"), true);
  ASSERT_TRUE(waitUntil([&] { return a->raft->isLeader(); }, 10s));
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(a->raft->apply("set k" + std::to_string(i) + " v"));
  full = true;
  // The first write is in the stalled append: it is applied if the write
  // succeeds later, so its writer is told the outcome is unknown, not that
  // it failed. The next are refused outright.
  Error stalled = a->raft->apply("set stalled v");
  EXPECT_TRUE(stalled.is(ErrWriteOutcomeUnknown)) << stalled.str();
  EXPECT_NE(stalled.str().find(ErrLogStoreFull.text()), std::string::npos) << stalled.str();
  for (int i = 0; i < 4; ++i) {
    Error refused = a->raft->apply("set lost" + std::to_string(i) + " v");
    EXPECT_TRUE(refused.is(ErrLogStoreFull)) << refused.str();
  }
  EXPECT_TRUE(a->raft->isLeader());
  full = false;
  Error after;
  ASSERT_TRUE(waitUntil([&] { return !(after = a->raft->apply("set after 1")); }, 10s)) << after.str();
  ASSERT_FALSE(a->raft->apply("set after2 1"));
  auto check = [](const Node& n) {
    auto applied = n.fsm.applied();
    for (size_t i = 1; i < applied.size(); ++i)
      EXPECT_GT(applied[i].second, applied[i - 1].second) << "entry applied twice";
    EXPECT_TRUE(n.has("k4", "v") && n.has("after", "1") && n.has("after2", "1"));
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(n.has("lost" + std::to_string(i), "v"));
  };
  check(*a);
  std::string addr = a->addr;
  a.reset();
  Node again(pool, dir("a"), true, Node::fastSettings(), addr);
  ASSERT_TRUE(waitUntil([&] { return again.has("after2", "1"); }, 10s));
  check(again);
}

// A raft.db that is gone or empty while peers.json or the snapshots show an
// earlier life stops the start; a reset (which deletes those first) lets the
// node start anew.
TEST_F(RaftStateTest, LostRaftDbStopsTheStart) {
  RaftSettings settings = Node::fastSettings();
  settings.snapshotInterval = 50ms;
  for (std::string loss : {"deleted", "emptied", "replaced"}) {
    SCOPED_TRACE(loss);
    ScratchDir run;
    std::string metaDir = run / "meta";
    auto n = std::make_unique<Node>(pool, metaDir, true, settings);
    ASSERT_TRUE(waitUntil([&] { return n->raft->isLeader(); }, 10s));
    ASSERT_FALSE(n->raft->apply("set k v"));
    n->raft->close();
    std::string db = metaDir + "/raft.db";
    std::filesystem::remove(db + "-lock");
    if (loss == "deleted") std::filesystem::remove(db);
    if (loss == "emptied") std::filesystem::resize_file(db, 0);
    if (loss == "replaced") {
      std::filesystem::remove(db);
      ASSERT_TRUE(RaftLogStore::open(db));
    }
    Error err = n->tryOpen(settings);
    EXPECT_TRUE(err.is(ErrRaftStateLost)) << err.str();
    n->raft->close();
    std::filesystem::remove_all(metaDir + "/snapshots");
    std::filesystem::remove(metaDir + "/peers.json");
    err = n->tryOpen(settings);
    EXPECT_FALSE(err) << err.str();
  }
}

// Closing while an append is stalled on a full disk finishes, and the next
// start loads what the disk holds: the stalled entry was never written.
TEST_F(RaftStateTest, CloseWhileAnAppendIsStalled) {
  std::atomic<bool> full{false};
  const std::string aLog = dir("a") + "/raft.db-log/";
  file::ScopedFault fault([&](file::Step step, const std::string& path, std::size_t&) {
    return full && path.starts_with(aLog) && step == file::Step::Write ? ENOSPC : 0;
  });
  auto a = std::make_unique<Node>(pool, dir("a"), true);
  ASSERT_TRUE(waitUntil([&] { return a->raft->isLeader(); }, 10s));
  ASSERT_FALSE(a->raft->apply("set k v"));
  full = true;
  EXPECT_TRUE(a->raft->apply("set stalled v").is(ErrWriteOutcomeUnknown));
  std::string addr = a->addr;
  a.reset();
  full = false;
  Node again(pool, dir("a"), true, Node::fastSettings(), addr);
  ASSERT_TRUE(waitUntil([&] { return again.has("k", "v"); }, 10s));
  ASSERT_FALSE(again.raft->apply("set next v"));
  EXPECT_FALSE(again.has("stalled", "v"));
  EXPECT_TRUE(again.has("next", "v"));
}

// A leader that removes itself leaves the configuration; whether its Raft
// keeps running afterwards is ShutdownOnRemove's choice.
TEST_F(RaftStateTest, RemovedNodeShutsDownOnlyWithShutdownOnRemove) {
  for (bool shutdownOnRemove : {true, false}) {
    SCOPED_TRACE(shutdownOnRemove);
    ScratchDir run;
    RaftSettings settings = Node::fastSettings();
    settings.shutdownOnRemove = shutdownOnRemove;
    Node a(pool, run / "a", true, settings), b(pool, run / "b", false, settings);
    ASSERT_TRUE(waitUntil([&] { return a.raft->isLeader(); }, 10s));
    ASSERT_FALSE(a.raft->addPeer(b.addr));
    ASSERT_FALSE(a.raft->apply("set x 1"));
    Error removed = a.raft->removePeer(a.addr);
    ASSERT_FALSE(removed) << removed.str();
    ASSERT_TRUE(waitUntil([&] { return b.raft->isLeader(); }, 10s));
    ASSERT_FALSE(b.raft->apply("set y 2"));
    EXPECT_EQ(*b.raft->peers(), std::vector<std::string>{b.addr});
    if (shutdownOnRemove) {
      ASSERT_TRUE(waitUntil([&] { return a.raft->description() == "Node at " + a.addr + " [Shutdown]"; }, 10s));
      EXPECT_TRUE(a.raft->apply("set z 3").is(ErrRaftShutdown));
      EXPECT_NE(a.output->str().find("removed from the configuration"), std::string::npos);
    } else {
      EXPECT_NE(a.raft->description(), "Node at " + a.addr + " [Shutdown]");
      EXPECT_TRUE(a.raft->apply("set z 3").is(ErrNotLeader));
    }
    a.raft->close();
    a.raft->close();
  }
}

// A leader asked to remove itself hands over to a caught-up voter, which
// removes it; the cluster keeps taking writes without it.
TEST_F(RaftStateTest, LeaderRemovingItselfHandsOverFirst) {
  Node a(pool, dir("a"), true), b(pool, dir("b"), false), c(pool, dir("c"), false);
  ASSERT_TRUE(waitUntil([&] { return a.raft->isLeader(); }, 10s));
  ASSERT_FALSE(a.raft->addPeer(b.addr));
  ASSERT_FALSE(a.raft->addPeer(c.addr));
  ASSERT_FALSE(a.raft->apply("set before 1"));
  Error removed = a.raft->removePeer(a.addr);
  ASSERT_FALSE(removed) << removed.str();
  EXPECT_FALSE(a.raft->isLeader());
  Node* leader = b.raft->isLeader() ? &b : c.raft->isLeader() ? &c : nullptr;
  ASSERT_NE(leader, nullptr) << "the removal came from the new leader";
  auto peers = *leader->raft->peers();
  std::sort(peers.begin(), peers.end());
  std::vector<std::string> expected{b.addr, c.addr};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(peers, expected);
  ASSERT_FALSE(leader->raft->apply("set after 1"));
  ASSERT_TRUE(waitUntil([&] { return b.has("after", "1") && c.has("after", "1"); }, 10s));
  EXPECT_TRUE(a.raft->apply("set z 3").is(ErrNotLeader));
  EXPECT_FALSE(a.has("after", "1"));
}

TEST_F(RaftStateTest, RemovalAskedForUnderAnotherPeersNameIsRefused) {
  Node a(pool, dir("a"), true), b(pool, dir("b"), false), c(pool, dir("c"), false);
  ASSERT_TRUE(waitUntil([&] { return a.raft->isLeader(); }, 10s));
  ASSERT_FALSE(a.raft->addPeer(b.addr));
  ASSERT_FALSE(a.raft->addPeer(c.addr));
  // Holds the secret, but connects from another host than the voter it names.
  testing::RawPeer spoof(pool.context(), "127.0.0.2", a.addr, "s3cret", b.addr);
  ASSERT_TRUE(spoof.ok());
  ASSERT_TRUE(spoof.writeFrame(std::string(1, '\xE0')));
  ASSERT_TRUE(waitUntil([&] { return a.output->str().find("refusing a removal") != std::string::npos; }, 10s));
  ASSERT_FALSE(a.raft->apply("set after 1"));
  EXPECT_EQ(a.raft->peers()->size(), 3u);
  EXPECT_TRUE(waitUntil([&] { return b.has("after", "1"); }, 10s));
}

}  // namespace
}  // namespace korvand::meta::consensus
