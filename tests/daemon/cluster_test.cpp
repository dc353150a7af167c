// Three korvand-meta processes joined into one cluster: writes through the
// leader survive the leader's death, a new leader takes over, and the dead
// node catches up when it comes back.
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "meta/data.h"
#include "meta/internal/envelope.h"
#include "meta/internal/meta.pb.h"
#include "tests/daemon/meta_cluster.h"

namespace korvand::daemon_test {
namespace {

using meta::internal::CommandType;

std::string createDatabase(const std::string& name) {
  pinternal::CreateDatabaseCommand payload;
  payload.set_name(name);
  auto bytes = meta::internal::encodeCommand(CommandType::CreateDatabaseCommand, std::nullopt, payload);
  EXPECT_TRUE(bytes) << bytes.error().text();
  return bytes.value_or("");
}

// The databases in a node's current metadata (its long-poll answer for
// index 1, which comes at once once the node has applied past it).
std::optional<std::set<std::string>> databasesOn(MetaProcess& node) {
  Answer answer = node.get("/?index=1");
  if (answer.status != 200) return std::nullopt;
  meta::Data data;
  if (data.UnmarshalBinary(answer.body)) return std::nullopt;
  std::set<std::string> names;
  for (const auto& db : data.Databases) names.insert(db.Name);
  return names;
}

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

// Posts one command to `host`, following a redirect to the leader once.
// True when the leader acknowledged it.
bool execute(MetaProcess& via, std::string host, const std::string& command) {
  for (int hop = 0; hop < 3; ++hop) {
    Answer answer = via.call("POST", "/execute", command, "application/octet-stream", host);
    if (answer.status == 307) {
      auto at = answer.location.find("://");
      if (at == std::string::npos) return false;
      host = answer.location.substr(at + 3, answer.location.find('/', at + 3) - at - 3);
      continue;
    }
    if (answer.status != 200) return false;
    auto response = meta::internal::decodeResponse(answer.body);
    return response && response->Error.empty();
  }
  return false;
}

TEST(Cluster, SurvivesTheLeadersDeathAndTheDeadNodeCatchesUp) {
  Scratch scratch;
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
