// Three nodes in a network namespace of their own (127.0.0.11 to .13),
// writing all the time, through rounds of SIGKILL and restart, SIGSTOP and
// SIGCONT, partitions of the leader or a follower (routing rules that
// blackhole the traffic between two addresses), and a follower's newest log
// segment damaged between its kill and its restart: an unfinished write
// behind its last record, which the restart cuts, or the file cut short,
// which the restart refuses, so the follower is reset and joins anew. Node 2
// snapshots only once an hour, the others every second: while node 2 leads,
// a restarted node meets a leader whose log starts long before its own
// snapshot. At the end, with the network whole and every node running, it
// checks:
//  - every acknowledged write is on every node;
//  - within each process life, applied indexes strictly increase (a
//    restored snapshot counts as applied up to its index);
//  - every node applied the same command at each index;
//  - no key was applied at two indexes.
// KORVAND_RAFT_CHAOS_ROUNDS sets the number of rounds (10 by default) and
// KORVAND_RAFT_CHAOS_SEED the random seed (printed on failure).
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <vector>

#include "tests/raft/testing/node_process.h"

namespace {

using namespace korvand::raft_test;

// The test process moves into a fresh network namespace (its children, the
// nodes, follow) and back out when this goes away. Inside, loopback is up
// and the local routing table is looked up after the blackhole rules.
class NetworkNamespace {
 public:
  NetworkNamespace() {
    original_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
      problem_ = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    entered_ = true;
    if (!ip("link set lo up") || !ip("rule add pref 100 lookup local") || !ip("rule del pref 0"))
      problem_ = "the ip command cannot set up loopback and routing rules";
  }
  ~NetworkNamespace() {
    if (entered_ && ::setns(original_, CLONE_NEWNET) != 0) std::abort();
    if (original_ >= 0) ::close(original_);
  }
  const std::string& problem() const { return problem_; }

  // Cuts `host` off from every other address in `others`, both ways.
  void isolate(const std::string& host, const std::vector<std::string>& others) {
    for (const auto& other : others) {
      if (other == host) continue;
      EXPECT_TRUE(ip("rule add pref 10 blackhole from " + host + " to " + other));
      EXPECT_TRUE(ip("rule add pref 10 blackhole from " + other + " to " + host));
    }
  }
  void heal() {
    while (ip("rule del pref 10")) {
    }
  }

 private:
  static bool ip(const std::string& args) { return std::system(("ip " + args + " >/dev/null 2>&1").c_str()) == 0; }

  int original_ = -1;
  bool entered_ = false;
  std::string problem_;
};

std::vector<std::string> linesOf(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

std::string readWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

uint64_t envNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

TEST(RaftChaos, KillsStopsAndPartitionsLoseNoAcknowledgedWrite) {
  signal(SIGPIPE, SIG_IGN);
  NetworkNamespace net;
  if (!net.problem().empty()) GTEST_SKIP() << "no network namespace here: " << net.problem();
  const uint64_t rounds = envNumber("KORVAND_RAFT_CHAOS_ROUNDS", 10);
  const uint64_t seed = envNumber("KORVAND_RAFT_CHAOS_SEED", std::random_device{}());
  SCOPED_TRACE("KORVAND_RAFT_CHAOS_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  auto pick = [&](uint64_t n) { return static_cast<int>(random() % n); };
  auto pause = [&](int lowMs, int highMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(lowMs + pick(highMs - lowMs + 1)));
  };

  korvand::testsupport::ScratchDir scratch("korvand-raft-chaos");
  const std::string root = scratch.path().string();
  const std::vector<std::string> hosts{"127.0.0.11", "127.0.0.12", "127.0.0.13"};
  std::unique_ptr<NodeProcess> nodes[3];
  bool stopped[3] = {false, false, false};
  int lives = 0;
  auto dirOf = [&](int i) { return root + "/node" + std::to_string(i); };
  auto environmentOf = [](int i) {
    return std::vector<std::string>{i == 2 ? "ZOZORUVU_RAFT_SNAPSHOT_INTERVAL=1h" : "ZOZORUVU_RAFT_SNAPSHOT_INTERVAL=1s"};
  };
  // Only the first life of node 0 bootstraps the cluster: a node reset
  // later joins it.
  auto start = [&](int i, bool bootstrap = false) {
    setenv("KORVAND_RAFT_TEST_APPLIED", (root + "/applied" + std::to_string(i)).c_str(), 1);
    nodes[i] = std::make_unique<NodeProcess>(dirOf(i), hosts[i] + ":7000", bootstrap, "", environmentOf(i));
    ++lives;
    ASSERT_FALSE(nodes[i]->addr().empty()) << "node " << i << " did not start";
    ASSERT_EQ(nodes[i]->ask("writers " + root + "/acked"), "ok");
  };
  for (int i = 0; i < 3; ++i) start(i, i == 0);
  auto newestSegment = [&](int i) {
    std::vector<std::filesystem::path> segments;
    for (const auto& e : std::filesystem::directory_iterator(dirOf(i) + "/raft.db-log")) {
      if (e.path().extension() == ".seg") segments.push_back(e.path());
    }
    std::sort(segments.begin(), segments.end());
    return segments.empty() ? std::filesystem::path() : segments.back();
  };
  ASSERT_TRUE(waitFor([&] { return nodes[0]->ask("leader") == "1"; }, 10s));
  // Node 2 first, so that it joins before node 0's first snapshot and its
  // log starts at 1.
  ASSERT_EQ(nodes[0]->ask("add " + nodes[2]->addr()), "ok");
  ASSERT_EQ(nodes[0]->ask("add " + nodes[1]->addr()), "ok");

  // The snapshot skew first: node 2 is made the leader (the only node that
  // holds the newest entries: node 1 is down while they are written, node
  // 0 is killed after them); then node 0, whose snapshot is newer than
  // anything node 2 knows of it, restarts.
  std::printf("opening: node 2 leads, node 0 restarts behind its own snapshot\n");
  std::this_thread::sleep_for(1500ms);  // nodes 0 and 1 snapshot
  std::error_code ec;
  bool skew = std::filesystem::is_empty(dirOf(2) + "/snapshots", ec) && !std::filesystem::is_empty(dirOf(0) + "/snapshots", ec);
  std::printf("  %s\n", skew ? "node 2's log starts at 1" : "node 2 was sent a snapshot");
  nodes[1]->kill(SIGKILL);
  std::this_thread::sleep_for(500ms);
  nodes[0]->kill(SIGKILL);
  start(1);
  ASSERT_TRUE(waitFor([&] { return nodes[2]->ask("leader") == "1"; }, 20s));
  start(0);

  // A node that answers: running, not stopped.
  auto leaderIndex = [&]() {
    for (int i = 0; i < 3; ++i) {
      if (!stopped[i] && nodes[i]->alive() && nodes[i]->ask("leader") == "1") return i;
    }
    return pick(3);
  };
  for (uint64_t round = 0; round < rounds; ++round) {
    pause(200, 600);
    int target = pick(4) == 0 ? pick(3) : leaderIndex();  // mostly the leader
    // Every fourth round damages a follower's log, the two kinds in turn.
    int action = round % 4 == 3 ? 3 : pick(3);
    int leader = leaderIndex();
    if (action == 3) target = (leader + 1 + pick(2)) % 3;  // a follower
    std::printf("round %llu: %s node %d\n", static_cast<unsigned long long>(round),
                action == 0   ? "SIGKILL"
                : action == 1 ? "SIGSTOP"
                : action == 2 ? "isolate"
                              : "damage the newest segment of",
                target);
    switch (action) {
      case 0:
        nodes[target]->signal(SIGCONT);
        nodes[target]->kill(SIGKILL);
        stopped[target] = false;
        pause(100, 800);
        start(target);
        break;
      case 1:
        nodes[target]->signal(SIGSTOP);
        stopped[target] = true;
        pause(300, 1500);
        nodes[target]->signal(SIGCONT);
        stopped[target] = false;
        break;
      case 2:
        net.isolate(hosts[target], hosts);
        pause(300, 1500);
        net.heal();
        break;
      default: {
        nodes[target]->signal(SIGCONT);
        nodes[target]->kill(SIGKILL);
        stopped[target] = false;
        std::filesystem::path segment = newestSegment(target);
        if (segment.empty()) {
          // A node reset in an earlier round may have taken only a snapshot
          // so far: it has no segment yet, so there is nothing to damage.
          std::printf("  no segment yet: restarted as it is\n");
          start(target);
          break;
        }
        std::string bytes = readWhole(segment);
        bool unfinished = round % 8 == 3;
        if (unfinished) {
          // Behind the last record. Records follow the 32-byte segment
          // header, each a 25-byte header (its data size at offset 4) and
          // its data; zeros follow the last one up to the batch block, the
          // segment's last 512 bytes. Walked record by record: a record
          // may itself end in zero bytes.
          size_t limit = bytes.size() - 512;
          size_t end = 32;
          while (end + 25 <= limit && bytes.find_first_not_of('\0', end) < end + 25) {
            uint32_t size = 0;
            for (int i = 3; i >= 0; --i) size = size << 8 | static_cast<uint8_t>(bytes[end + 4 + i]);
            end += 25 + size;
          }
          if (end + 40 > limit) {
            std::printf("  the newest segment is full: restarted as it is\n");
            start(target);
            break;
          }
          bytes.replace(end, 40, std::string(40, '\x7f'));
          std::ofstream(segment, std::ios::binary | std::ios::in | std::ios::out).write(bytes.data(), bytes.size());
        } else {
          std::filesystem::resize_file(segment, bytes.size() * 6 / 10);
        }
        std::printf("  %s\n", unfinished ? "an unfinished write behind the last record" : "the file cut to 60%");
        if (unfinished) {
          start(target);
          break;
        }
        // Refused: the node does not start on the shortened log.
        setenv("KORVAND_RAFT_TEST_APPLIED", (root + "/applied" + std::to_string(target)).c_str(), 1);
        nodes[target] =
            std::make_unique<NodeProcess>(dirOf(target), hosts[target] + ":7000", false, "", environmentOf(target));
        EXPECT_TRUE(nodes[target]->addr().empty()) << "node " << target << " started on a damaged log";
        nodes[target]->kill(SIGKILL);  // reaps the refused process
        // Reset: a fresh directory, removed from the configuration and
        // added again through the leader.
        std::string addr = hosts[target] + ":7000";
        std::filesystem::remove_all(dirOf(target));
        // Through whichever node leads at the time of each step.
        auto throughLeader = [&](const std::string& command) {
          int via = leaderIndex();
          return via != target && nodes[via]->alive() && nodes[via]->ask(command) == "ok";
        };
        ASSERT_TRUE(waitFor([&] { return throughLeader("remove " + addr); }, 30s));
        start(target);
        ASSERT_TRUE(waitFor([&] { return throughLeader("add " + addr); }, 30s));
        break;
      }
    }
  }
  pause(500, 500);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(nodes[i]->ask("quiet"), "ok");

  std::vector<std::string> acked = linesOf(root + "/acked");
  EXPECT_GT(acked.size(), 100u) << "the cluster hardly took writes";
  for (int i = 0; i < 3; ++i) {
    std::string dump = root + "/keys" + std::to_string(i);
    bool complete = waitFor(
        [&] {
          if (nodes[i]->ask("dump " + dump) != "ok") return false;
          auto lines = linesOf(dump);
          std::set<std::string> keys(lines.begin(), lines.end());
          for (const auto& k : acked) {
            if (!keys.count(k)) return false;
          }
          return true;
        },
        30s);
    EXPECT_TRUE(complete) << "node " << i << " misses acknowledged writes";
  }

  std::map<uint64_t, std::string> commandAt;
  std::map<std::string, uint64_t> indexOf;
  size_t files = 0;
  for (const auto& file : std::filesystem::directory_iterator(root)) {
    if (file.path().filename().string().rfind("applied", 0) != 0) continue;
    ++files;
    uint64_t last = 0;
    for (const std::string& line : linesOf(file.path())) {
      std::istringstream in(line);
      std::string first, key;
      in >> first >> key;
      if (first == "restore") {
        uint64_t at = std::stoull(key);
        EXPECT_GE(at, last) << file.path() << ": a snapshot took the state back";
        last = at;
        continue;
      }
      uint64_t index = std::stoull(first);
      EXPECT_GT(index, last) << file.path() << ": applied out of order";
      last = index;
      auto [it, fresh] = commandAt.emplace(index, key);
      EXPECT_EQ(it->second, key) << "index " << index << " holds different commands on different nodes";
      if (key.empty()) continue;  // not a "set": a barrier or configuration entry
      auto [jt, newKey] = indexOf.emplace(key, index);
      EXPECT_EQ(jt->second, index) << key << " applied twice";
    }
  }
  EXPECT_GE(files, 3u);
  std::printf("%zu acknowledged writes, %d process lives, %zu indexes compared\n", acked.size(), lives,
              commandAt.size());
  for (auto& n : nodes) n.reset();
  if (HasFailure()) scratch.keep();  // what the failed run left, to look at
}

}  // namespace
