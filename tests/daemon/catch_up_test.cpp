// Three korvand-meta processes under steady writes: a node killed and
// started again catches up with the leader's index within seconds, time
// after time, whether it was a follower or the leader when it died.
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/httpx/client.h"
#include "tests/daemon/testing/meta_cluster.h"
#include "tests/daemon/testing/meta_commands.h"
#include "tests/daemon/testing/meta_process.h"

namespace korvand::daemon_test {
namespace {

constexpr int kRestarts = 10;
constexpr auto kCatchUpLimit = 10s;
constexpr int kWriters = 3;

// Three joined nodes and writers that keep sending commands to whichever
// node leads, while nodes die and come back.
class SteadyCluster {
 public:
  explicit SteadyCluster(const std::filesystem::path& dir) {
    for (int i = 0; i < 3; ++i) {
      nodes_.push_back(std::make_unique<MetaProcess>(dir / ("node" + std::to_string(i)), KORVAND_META_BINARY));
      all_.push_back(nodes_.back().get());
      nodes_.back()->start(/*singleServer=*/false);
    }
  }
  ~SteadyCluster() {
    stopWriters();
    for (MetaProcess* node : all_) node->kill(SIGKILL);
  }

  bool form() { return joinCluster(all_, 60s).joined; }

  // Each writer creates and drops databases of its own, so the log grows
  // steadily while the state stays small.
  void startWriters() {
    for (int w = 0; w < kWriters; ++w) {
      writers_.emplace_back([this, w] {
        for (uint64_t i = 0; !stop_; ++i) {
          std::string name = "w" + std::to_string(w) + "_" + std::to_string(i % 200);
          std::string command = i % 2 == 0 ? createDatabase(name) : dropDatabase(name);
          MetaProcess* leader = leaderNode();
          if (leader == nullptr || !execute(*leader, leader->httpAddr(), command)) {
            std::this_thread::sleep_for(50ms);
            continue;
          }
          ++acknowledged_;
          std::this_thread::sleep_for(2ms);
        }
      });
    }
  }
  void stopWriters() {
    stop_ = true;
    for (auto& t : writers_) t.join();
    writers_.clear();
  }

  // The leader as a live node names it, or nullptr.
  MetaProcess* leaderNode() {
    std::vector<MetaProcess*> live = liveNodes();
    for (MetaProcess* node : live) {
      std::string http = leaderHTTP(*node, all_);
      for (MetaProcess* candidate : live) {
        if (candidate->httpAddr() == http) return candidate;
      }
    }
    return nullptr;
  }
  MetaProcess* follower() {
    MetaProcess* leader = leaderNode();
    for (MetaProcess* node : all_) {
      if (node != leader) return node;
    }
    return nullptr;
  }

  void kill(MetaProcess* node) {
    std::lock_guard lock(mu_);
    node->kill(SIGKILL);
    dead_.insert(node);
  }
  void start(MetaProcess* node) {
    node->start(/*singleServer=*/false);
    std::lock_guard lock(mu_);
    dead_.erase(node);
  }

  // Waits until `node` has applied an index the leader had reached; the
  // time it took, or none within `limit`.
  std::optional<std::chrono::milliseconds> catchUp(MetaProcess* node, std::chrono::milliseconds limit) {
    auto start = std::chrono::steady_clock::now();
    bool caughtUp = waitUntil(
        [&] {
          MetaProcess* leader = leaderNode();
          if (leader == nullptr || leader == node) return false;
          uint64_t target = leader->get("/status").index;
          return target > 0 && node->get("/status").index >= target;
        },
        limit, 20ms);
    if (!caughtUp) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }

  uint64_t acknowledged() const { return acknowledged_; }
  std::vector<MetaProcess*> others(MetaProcess* node) const {
    std::vector<MetaProcess*> out;
    for (MetaProcess* n : all_) {
      if (n != node) out.push_back(n);
    }
    return out;
  }

 private:
  std::vector<MetaProcess*> liveNodes() {
    std::lock_guard lock(mu_);
    std::vector<MetaProcess*> live;
    for (MetaProcess* node : all_) {
      if (!dead_.contains(node)) live.push_back(node);
    }
    return live;
  }

  std::vector<std::unique_ptr<MetaProcess>> nodes_;
  std::vector<MetaProcess*> all_;
  std::mutex mu_;                  // guards dead_
  std::set<MetaProcess*> dead_;    // killed and not started again
  std::vector<std::thread> writers_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> acknowledged_{0};
};

// Kills the node `pick` chooses, lets the others run on for a second, starts
// it again and expects it to reach the leader's index in time, ten times.
template <typename Pick>
void restartAndCatchUp(SteadyCluster& cluster, Pick pick) {
  for (int round = 0; round < kRestarts; ++round) {
    SCOPED_TRACE("restart " + std::to_string(round + 1));
    MetaProcess* victim = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (victim = pick()) != nullptr; }, 20s)) << "no leader";
    uint64_t before = cluster.acknowledged();
    cluster.kill(victim);
    // The survivors (electing a new leader when the leader died) take writes
    // the dead node misses.
    ASSERT_TRUE(waitUntil([&] { return cluster.acknowledged() > before + 200; }, 20s))
        << "no writes without the dead node";
    cluster.start(victim);
    auto took = cluster.catchUp(victim, kCatchUpLimit);
    EXPECT_TRUE(took.has_value()) << victim->httpAddr() << " not caught up within 10 s\n" << victim->stderrText();
    if (took) std::printf("restart %d of %s: caught up in %lld ms\n", round + 1, victim->httpAddr().c_str(),
                          static_cast<long long>(took->count()));
  }
}

TEST(CatchUp, RestartedFollowersAndLeadersReachTheLeadersIndexUnderSteadyWrites) {
  testsupport::ScratchDir scratch;
  // Snapshots every two seconds, each keeping one entry behind it: a node
  // down for a second is mostly behind what the leader keeps in its log,
  // and is sent the snapshot.
  struct SnapshotInterval {
    SnapshotInterval() { ::setenv("ZOZORUVU_RAFT_SNAPSHOT_INTERVAL", "2s", 1); }
    ~SnapshotInterval() { ::unsetenv("ZOZORUVU_RAFT_SNAPSHOT_INTERVAL"); }
  } often;
  SteadyCluster cluster(scratch.path());
  ASSERT_TRUE(cluster.form());
  cluster.startWriters();
  {
    SCOPED_TRACE("followers");
    restartAndCatchUp(cluster, [&] { return cluster.leaderNode() ? cluster.follower() : nullptr; });
  }
  {
    SCOPED_TRACE("leaders");
    restartAndCatchUp(cluster, [&] { return cluster.leaderNode(); });
  }
  cluster.stopWriters();
  EXPECT_GT(cluster.acknowledged(), 0u);
}

// Whether a file under `dir` holds `text`.
bool filesHold(const std::filesystem::path& dir, const std::string& text) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (entry.is_regular_file() && readFile(entry.path()).find(text) != std::string::npos) return true;
  }
  return false;
}

// A leader cut off from both followers takes commands it cannot commit, so
// its log ends in entries of its own term that no other node has; it dies,
// the followers elect a leader of a higher term and go on. Started again,
// the former leader meets the higher term, gives up its own entries for
// the new leader's and catches up in seconds, holding what the others hold.
TEST(CatchUp, AFormerLeaderWithEntriesOfItsOwnTakesTheHigherTermsLog) {
  testsupport::ScratchDir scratch;
  SteadyCluster cluster(scratch.path());
  ASSERT_TRUE(cluster.form());
  MetaProcess* leader = cluster.leaderNode();
  ASSERT_NE(leader, nullptr);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(execute(*leader, leader->httpAddr(), createDatabase("before_" + std::to_string(i))));

  std::vector<MetaProcess*> followers = cluster.others(leader);
  for (MetaProcess* f : followers) f->signal(SIGSTOP);
  // Commands only the leader appends: none can be acknowledged.
  std::atomic<int> acknowledgedAlone{0};
  std::vector<std::thread> senders;
  for (int w = 0; w < 4; ++w) {
    senders.emplace_back([&, w] {
      httpx::ClientOptions options;
      options.timeout = 3s;
      httpx::Client client(options);
      for (int i = 0; i < 5; ++i) {
        httpx::ClientRequest req;
        req.method = "POST";
        req.url = "http://" + leader->httpAddr() + "/execute";
        req.header.set("Content-Type", "application/octet-stream");
        req.body = createDatabase("alone_" + std::to_string(w) + "_" + std::to_string(i));
        auto res = client.send(std::move(req));
        if (res && res->status == 200) {
          auto response = meta::internal::decodeResponse(res->body);
          if (response && response->Error.empty()) ++acknowledgedAlone;
        }
      }
    });
  }
  std::this_thread::sleep_for(1s);  // the leader has written them to its log
  cluster.kill(leader);
  for (auto& t : senders) t.join();
  EXPECT_EQ(acknowledgedAlone, 0) << "a leader without followers acknowledged a command";
  ASSERT_TRUE(filesHold(leader->metaDir(), "alone_")) << "the leader wrote none of its own entries";
  for (MetaProcess* f : followers) f->signal(SIGCONT);

  MetaProcess* next = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (next = cluster.leaderNode()) != nullptr; }, 30s)) << "no new leader";
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(execute(*next, next->httpAddr(), createDatabase("after_" + std::to_string(i))));

  cluster.start(leader);
  auto took = cluster.catchUp(leader, kCatchUpLimit);
  ASSERT_TRUE(took.has_value()) << "the former leader did not catch up within 10 s\n" << leader->stderrText();
  std::printf("former leader caught up in %lld ms\n", static_cast<long long>(took->count()));
  std::optional<std::set<std::string>> theirs, its;
  EXPECT_TRUE(waitUntil(
      [&] {
        theirs = databasesOn(*next);
        its = databasesOn(*leader);
        return theirs && its && *theirs == *its;
      },
      10s))
      << "the former leader holds other databases than the new leader";
  ASSERT_TRUE(its.has_value());
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(its->contains("before_" + std::to_string(i))) << i;
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(its->contains("after_" + std::to_string(i))) << i;
}

}  // namespace
}  // namespace korvand::daemon_test
