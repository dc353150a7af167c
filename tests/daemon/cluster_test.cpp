// Three korvand-meta processes joined into one cluster: writes through the
// leader survive the leader's death, a new leader takes over, and the dead
// node catches up when it comes back.
#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "tests/daemon/testing/meta_cluster.h"
#include "tests/daemon/testing/meta_commands.h"

namespace korvand::daemon_test {
namespace {

// Whether the node's metadata lists all three meta nodes and, when writes
// were made, holds every acknowledged database.
bool holdsAll(MetaProcess& node, const std::vector<MetaProcess*>& all, const std::set<std::string>& expected,
              bool commandsServed) {
  Answer cluster = node.get("/show-cluster");
  for (MetaProcess* member : all) {
    if (cluster.body.find("\"addr\":\"" + member->httpAddr() + "\"") == std::string::npos) return false;
  }
  if (!commandsServed) return true;
  auto names = databasesOn(node);
  if (!names) return false;
  return std::includes(names->begin(), names->end(), expected.begin(), expected.end());
}

TEST(Cluster, SurvivesTheLeadersDeathAndTheDeadNodeCatchesUp) {
  testsupport::ScratchDir scratch;
  std::vector<std::unique_ptr<MetaProcess>> nodes;
  std::vector<MetaProcess*> all;
  for (int i = 0; i < 3; ++i) {
    nodes.push_back(std::make_unique<MetaProcess>(scratch.path() / ("node" + std::to_string(i)), KORVAND_META_BINARY));
    all.push_back(nodes.back().get());
    nodes.back()->start(/*singleServer=*/false);
  }
  JoinOutcome joined = joinCluster(all, 60s);
  if (joined.unsupported) GTEST_SKIP() << "this build serves no join endpoint";
  ASSERT_TRUE(joined.joined) << joined.detail;

  // Writes through the leader; only acknowledged ones are expected later.
  std::set<std::string> acknowledged;
  std::string leader = leaderHTTP(*all[0], all);
  // Without a command endpoint the cluster is still taken through the
  // failover and the restart, with nothing written.
  const bool commandsServed =
      all[0]->call("POST", "/execute", "", "application/octet-stream", leader).status != 404;
  for (int i = 0; commandsServed && i < 40; ++i) {
    std::string name = "db" + std::to_string(i);
    if (execute(*all[0], leader, createDatabase(name))) acknowledged.insert(name);
  }
  EXPECT_EQ(acknowledged.size(), commandsServed ? 40u : 0u);

  MetaProcess* dead = nullptr;
  for (MetaProcess* node : all) {
    if (node->httpAddr() == leader) dead = node;
  }
  ASSERT_NE(dead, nullptr);
  dead->kill(SIGKILL);
  std::vector<MetaProcess*> survivors;
  for (MetaProcess* node : all) {
    if (node != dead) survivors.push_back(node);
  }

  // A new leader within 5 s, which every survivor names.
  auto killedAt = std::chrono::steady_clock::now();
  std::string next;
  bool elected = waitUntil(
      [&] {
        next = leaderHTTP(*survivors[0], all);
        return !next.empty() && next != leader && leaderHTTP(*survivors[1], all) == next;
      },
      5s, 20ms);
  EXPECT_TRUE(elected) << "no new leader after "
                       << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                killedAt)
                              .count()
                       << " ms";
  ASSERT_TRUE(elected || waitUntil([&] { return !(next = leaderHTTP(*survivors[0], all)).empty() && next != leader; },
                                   30s));

  for (MetaProcess* node : survivors) {
    EXPECT_TRUE(waitUntil([&] { return holdsAll(*node, all, acknowledged, commandsServed); }, 10s)) << node->httpAddr();
  }
  for (int i = 40; commandsServed && i < 50; ++i) {
    std::string name = "db" + std::to_string(i);
    if (execute(*survivors[0], next, createDatabase(name))) acknowledged.insert(name);
  }
  EXPECT_EQ(acknowledged.size(), commandsServed ? 50u : 0u);

  // The dead node comes back on its own directory and catches up.
  dead->start(/*singleServer=*/false);
  EXPECT_TRUE(waitUntil([&] { return holdsAll(*dead, all, acknowledged, commandsServed); }, 60s)) << dead->stderrText();
  EXPECT_EQ(leaderHTTP(*dead, all), next);
  // A node's start ends with its own meta client reading the metadata
  // through the leader, and the clients retry only once a second: the
  // restarted node, and an original one whose client missed the leaders
  // so far (the first leader died soon after the joins), may still be
  // starting. The cluster stays up until every node has started, or the
  // last ones stopped would wait for a majority that is gone.
  for (MetaProcess* node : all) {
    EXPECT_TRUE(
        waitUntil([&] { return node->stderrText().find("Listening for signals") != std::string::npos; }, 60s))
        << node->httpAddr() << (node == dead ? " (restarted)" : "") << "\n" << node->stderrText();
  }

  for (MetaProcess* node : all) {
    node->signal(SIGTERM);
    EXPECT_EQ(node->wait(40s), 0) << node->httpAddr() << (node == dead ? " (restarted)" : "") << " of "
                                  << all[0]->httpAddr() << " " << all[1]->httpAddr() << " " << all[2]->httpAddr()
                                  << "\n" << node->stderrText();
  }
  if (!commandsServed) GTEST_SKIP() << "this build serves no command endpoint: the writes were not checked";
}

}  // namespace
}  // namespace korvand::daemon_test

namespace korvand::daemon_test {
namespace {

// Starts three nodes and joins them into one cluster through the first.
bool formCluster(std::vector<std::unique_ptr<MetaProcess>>& nodes, std::vector<MetaProcess*>& all,
                 const std::filesystem::path& root) {
  for (int i = 0; i < 3; ++i) {
    nodes.push_back(std::make_unique<MetaProcess>(root / ("node" + std::to_string(i)), KORVAND_META_BINARY));
    all.push_back(nodes.back().get());
    nodes.back()->start(/*singleServer=*/false);
  }
  JoinOutcome joined = joinCluster(all);
  EXPECT_TRUE(joined.joined) << joined.detail;
  return joined.joined;
}

std::filesystem::path newestSegment(MetaProcess& node) {
  std::vector<std::filesystem::path> segments;
  for (const auto& e : std::filesystem::directory_iterator(node.metaDir() / "raft.db-log")) {
    if (e.path().extension() == ".seg") segments.push_back(e.path());
  }
  std::sort(segments.begin(), segments.end());
  return segments.empty() ? std::filesystem::path() : segments.back();
}

// A node whose log was damaged while it was down must not come back as a
// voter with the shortened log: with the node that missed the writes it
// would otherwise form a majority that elects it and forgets them.
TEST(Cluster, ANodeWithADamagedLogNeverLeadsOrVotesWithIt) {
  struct Damage {
    const char* name;
    std::function<void(const std::filesystem::path& segment)> apply;
  };
  Damage damages[] = {
      {"the newest segment cut to 60%",
       [](const std::filesystem::path& f) { std::filesystem::resize_file(f, std::filesystem::file_size(f) * 6 / 10); }},
      {"3 bytes flipped in the newest segment",
       [](const std::filesystem::path& f) {
         std::string bytes = readFile(f);
         // The last record's end: the segment's last 512 bytes are its batch block.
         size_t end = bytes.find_last_not_of('\0', bytes.size() - 513);
         ASSERT_NE(end, std::string::npos);
         for (size_t at : {end / 2, end / 2 + 7, end / 2 + 19}) bytes[at] ^= 0x5a;
         std::ofstream(f, std::ios::binary | std::ios::in | std::ios::out).write(bytes.data(), bytes.size());
       }},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    testsupport::ScratchDir scratch;
    std::vector<std::unique_ptr<MetaProcess>> nodes;
    std::vector<MetaProcess*> all;
    ASSERT_TRUE(formCluster(nodes, all, scratch.path()));
    std::string leader = leaderHTTP(*all[0], all);
    // A is the leader, B a follower, C the node that misses the writes.
    MetaProcess *a = nullptr, *b = nullptr, *c = nullptr;
    for (MetaProcess* node : all) {
      if (node->httpAddr() == leader) a = node;
      else if (!b) b = node;
      else c = node;
    }
    ASSERT_TRUE(a && b && c);
    c->kill(SIGKILL);
    std::set<std::string> acknowledged;
    for (int i = 0; i < 200; ++i) {
      std::string name = "db" + std::to_string(i);
      if (execute(*a, leader, createDatabase(name))) acknowledged.insert(name);
    }
    ASSERT_EQ(acknowledged.size(), 200u);
    a->kill(SIGKILL);
    b->kill(SIGKILL);
    std::filesystem::path segment = newestSegment(*b);
    ASSERT_FALSE(segment.empty());
    damage.apply(segment);

    b->start(/*singleServer=*/false);
    c->start(/*singleServer=*/false);
    // B refuses to start, naming the damaged file: C alone elects no one.
    std::optional<int> exited = b->wait(60s);
    ASSERT_TRUE(exited.has_value()) << "the damaged node runs\n" << b->stderrText();
    EXPECT_NE(*exited, 0);
    EXPECT_NE(b->stderrText().find(segment.filename().string()), std::string::npos) << b->stderrText();
    EXPECT_NE(b->stderrText().find("restore the file or reset the node"), std::string::npos) << b->stderrText();

    a->start(/*singleServer=*/false);
    for (MetaProcess* node : {a, c}) {
      EXPECT_TRUE(waitUntil(
          [&] {
            auto names = databasesOn(*node);
            return names && std::includes(names->begin(), names->end(), acknowledged.begin(), acknowledged.end());
          },
          60s))
          << node->httpAddr() << " lost acknowledged writes\n" << node->stderrText();
    }
    // C first: its start ends only once it has a leader, and a signal
    // waits for the start to end.
    for (MetaProcess* node : {c, a}) {
      node->signal(SIGTERM);
      (void)node->wait(40s);
    }
  }
}

}  // namespace
}  // namespace korvand::daemon_test
