// Three meta nodes' Raft layers in three processes on loopback ports. The
// test writes continuously, kills the leader with SIGKILL, keeps writing
// through the new leader, restarts the old one (which must catch up through
// a snapshot install, the log having been compacted meanwhile) and checks
// that every acknowledged write is on every node.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/raft/testing/node_process.h"

namespace {

using namespace korvand::raft_test;

TEST(RaftCluster, AcknowledgedWritesSurviveLeaderKillAndRestart) {
  signal(SIGPIPE, SIG_IGN);  // a node that dies must fail the test, not kill it
  korvand::testsupport::ScratchDir scratch("korvand-raft-cluster");
  std::string root = scratch.path().string();
  std::unique_ptr<NodeProcess> nodes[3];
  nodes[0] = std::make_unique<NodeProcess>(root + "/a", addressOutsideEphemeralRange(), true);
  nodes[1] = std::make_unique<NodeProcess>(root + "/b", addressOutsideEphemeralRange(), false);
  nodes[2] = std::make_unique<NodeProcess>(root + "/c", addressOutsideEphemeralRange(), false);
  for (auto& n : nodes) ASSERT_FALSE(n->addr().empty());
  ASSERT_TRUE(waitFor([&] { return nodes[0]->ask("leader") == "1"; }, 10s));
  ASSERT_EQ(nodes[0]->ask("add " + nodes[1]->addr()), "ok");
  ASSERT_EQ(nodes[0]->ask("add " + nodes[2]->addr()), "ok");

  std::set<std::string> acked;
  int leader = 0, next = 0;
  auto writeSome = [&](int count) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    for (int done = 0; done < count && std::chrono::steady_clock::now() < deadline;) {
      std::string key = "k" + std::to_string(next);
      std::string reply = nodes[leader]->ask("set " + key + " v");
      if (reply == "ok") {
        acked.insert(key);
        ++next, ++done;
        continue;
      }
      // Not the leader (or gone): find the one that is.
      std::this_thread::sleep_for(20ms);
      for (int i = 0; i < 3; ++i) {
        if (nodes[i]->alive() && nodes[i]->ask("leader") == "1") leader = i;
      }
    }
  };
  writeSome(200);
  ASSERT_EQ(acked.size(), 200u);
  std::string oldAddr = nodes[leader]->addr();
  int old = leader;
  nodes[old]->kill(SIGKILL);
  leader = (old + 1) % 3;
  writeSome(300);
  ASSERT_EQ(acked.size(), 500u);
  EXPECT_NE(leader, old);
  // Give the new leader time to snapshot past the dead node's log.
  std::this_thread::sleep_for(600ms);
  writeSome(20);

  std::string dirs[] = {root + "/a", root + "/b", root + "/c"};
  nodes[old] = restartAt(dirs[old], oldAddr, false);
  ASSERT_EQ(nodes[old]->addr(), oldAddr);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(waitFor(
        [&] {
          auto keys = keysOf(*nodes[i]);
          for (const auto& k : acked) {
            if (!keys.count(k)) return false;
          }
          return true;
        },
        20s))
        << "node " << i << " misses acknowledged writes";
  }
  // The restarted node restored its own snapshot and then the one installed
  // by the leader.
  EXPECT_GE(std::stoi(nodes[old]->ask("restores")), 2);
  for (auto& n : nodes) n.reset();
}

// Every node is killed with SIGKILL while 64 writers are being answered, so
// that acknowledgements go out up to the moment of the kill; after a
// restart every acknowledged write is there. A write is acknowledged only
// once it is durable on the leader and on the majority that committed it.
TEST(RaftCluster, AcknowledgedWritesSurviveSigkillOfEveryNode) {
  signal(SIGPIPE, SIG_IGN);
  for (int size : {1, 3}) {
    SCOPED_TRACE(std::to_string(size) + " nodes");
    korvand::testsupport::ScratchDir scratch("korvand-raft-sigkill");
    std::string root = scratch.path().string();
    std::vector<std::string> dirs, addrs;
    std::vector<std::unique_ptr<NodeProcess>> nodes;
    for (int i = 0; i < size; ++i) {
      dirs.push_back(root + "/n" + std::to_string(i));
      nodes.push_back(std::make_unique<NodeProcess>(dirs[i], "127.0.0.1:0", i == 0));
      ASSERT_FALSE(nodes[i]->addr().empty());
      addrs.push_back(nodes[i]->addr());
    }
    ASSERT_TRUE(waitFor([&] { return nodes[0]->ask("leader") == "1"; }, 10s));
    for (int i = 1; i < size; ++i) ASSERT_EQ(nodes[0]->ask("add " + addrs[i]), "ok");

    std::set<std::string> acked;
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      std::string ackFile = root + "/acked" + std::to_string(round);
      int leader = -1;
      ASSERT_TRUE(waitFor(
          [&] {
            for (int i = 0; i < size; ++i) {
              if (nodes[i]->ask("leader") == "1") leader = i;
            }
            return leader >= 0;
          },
          20s));
      ASSERT_EQ(nodes[leader]->ask("writers " + ackFile + " 64"), "ok");
      // Until some writes are acknowledged, then a little longer.
      ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(ackFile) && std::filesystem::file_size(ackFile) > 2000; }, 20s));
      std::this_thread::sleep_for(std::chrono::milliseconds(50 + 70 * round));
      for (auto& n : nodes) n->kill(SIGKILL);
      std::ifstream in(ackFile);
      size_t before = acked.size();
      for (std::string key; std::getline(in, key);) acked.insert(key);
      EXPECT_GT(acked.size(), before);

      for (int i = 0; i < size; ++i) {
        nodes[i] = restartAt(dirs[i], addrs[i], size == 1);
        ASSERT_EQ(nodes[i]->addr(), addrs[i]);
      }
      for (int i = 0; i < size; ++i) {
        std::string missing;
        EXPECT_TRUE(waitFor(
            [&] {
              auto keys = keysOf(*nodes[i]);
              for (const auto& k : acked) {
                if (!keys.count(k)) {
                  missing = k;
                  return false;
                }
              }
              return true;
            },
            20s))
            << "node " << i << " lost the acknowledged write " << missing;
      }
    }
    nodes.clear();
  }
}

// A node whose meta directory is a small tmpfs, in a mount namespace of its
// own, fills it up: it must keep answering (with errors) while the disk is
// full, and go on without losing an acknowledged write once there is room
// again (the tmpfs grows when the test creates the file "grow").
TEST(RaftCluster, FullDiskFailsWritesUntilSpaceReturns) {
  signal(SIGPIPE, SIG_IGN);
  korvand::testsupport::ScratchDir scratch("korvand-raft-disk");
  std::string root = scratch.path().string(), dir = root + "/meta", grow = root + "/grow";
  std::filesystem::create_directory(dir);
  std::string wrapper =
      "unshare -m sh -c '"
      "mount --make-rprivate / && mount -t tmpfs -o size=8m tmpfs \"$2\" || exit 3; "
      "exec 3<&0; \"$1\" \"$2\" \"$3\" \"$4\" \"$5\" <&3 & node=$!; exec 3<&-; "
      "while [ ! -e " + grow + " ] && kill -0 $node 2>/dev/null; do sleep 0.1; done; "
      "mount -o remount,size=256m \"$2\"; wait $node' sh \"$@\"";
  // Only a machine that cannot do the mount skips; a node that does not
  // start inside one that can is a failure.
  std::string probe = "unshare -m sh -c 'mount --make-rprivate / && mount -t tmpfs -o size=1m tmpfs \"" + dir +
                      "\"' >/dev/null 2>&1";
  if (std::system(probe.c_str()) != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs in a mount namespace here (unshare -m needs privileges)";
  }
  auto node = std::make_unique<NodeProcess>(dir, "127.0.0.1:0", true, wrapper);
  ASSERT_FALSE(node->addr().empty()) << "the node on a small tmpfs did not start";
  ASSERT_TRUE(waitFor([&] { return node->ask("leader") == "1"; }, 10s));
  const std::string value(4000, 'v');
  std::set<std::string> acked;
  int next = 0, failures = 0;
  std::string error;
  for (; next < 20000 && failures < 20; ++next) {
    std::string key = "k" + std::to_string(next);
    std::string reply = node->ask("set " + key + " " + value);
    ASSERT_FALSE(reply.empty()) << "the node died on a full disk";
    if (reply == "ok") acked.insert(key);
    else ++failures, error = reply;
  }
  ASSERT_EQ(failures, 20) << "the disk never filled up";
  EXPECT_GT(acked.size(), 100u);
  // Still answering while full.
  EXPECT_FALSE(node->ask("leader").empty());
  std::fclose(std::fopen(grow.c_str(), "w"));
  EXPECT_TRUE(waitFor([&] { return node->ask("set after v") == "ok"; }, 30s)) << "last error: " << error;
  auto keys = keysOf(*node);
  for (const auto& k : acked) EXPECT_TRUE(keys.count(k)) << k << " was acknowledged and is gone";
  EXPECT_TRUE(keys.count("after"));
  node.reset();
}

}  // namespace

namespace {

using namespace korvand::raft_test;

// The snapshot check is due one interval after the last snapshot, whatever
// the restarts in between: a node that never lives as long as its interval
// (4 s, lives of 1.5 s) still snapshots.
TEST(RaftCluster, NodeRestartedMoreOftenThanItsSnapshotIntervalSnapshots) {
  signal(SIGPIPE, SIG_IGN);
  korvand::testsupport::ScratchDir scratch("korvand-raft-lives");
  const std::string root = scratch.path().string(), dir = root + "/n";
  const std::vector<std::string> environment{"ZOZORUVU_RAFT_SNAPSHOT_INTERVAL=4s"};
  auto snapshots = [&] {
    std::error_code ec;
    auto it = std::filesystem::directory_iterator(dir + "/snapshots", ec);
    return ec ? 0 : std::distance(it, std::filesystem::directory_iterator());
  };
  const std::string addr = addressOutsideEphemeralRange();
  auto started = std::chrono::steady_clock::now();
  int next = 0;
  for (int life = 0; life < 7; ++life) {
    SCOPED_TRACE("life " + std::to_string(life));
    auto node = restartAt(dir, addr, true, environment);
    ASSERT_EQ(node->addr(), addr);
    ASSERT_TRUE(waitFor([&] { return node->ask("leader") == "1"; }, 10s));
    for (int i = 0; i < 20; ++i) ASSERT_EQ(node->ask("set k" + std::to_string(next++) + " v"), "ok");
    std::this_thread::sleep_for(1500ms);
    node->kill(SIGKILL);
  }
  EXPECT_GT(std::chrono::steady_clock::now() - started, 8s);
  EXPECT_GT(snapshots(), 0) << "no snapshot in seven lives shorter than the interval";
}

}  // namespace
