// Three stores on loopback ports replicate random command sequences through
// snapshots, restarts and a change of leader, and end with byte-identical
// snapshot encodings.
#include <stdlib.h>

#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "meta/internal/meta.pb.h"
#include "meta/store/testing/machine.h"
#include "meta/store/testing/node.h"
#include "pkg/iopool/iopool.h"

namespace korvand::meta::store {
namespace {

using namespace std::chrono_literals;

using internal::CommandType;
using testing::command;
using testing::StoreNode;
using testsupport::waitUntil;

// Commands over a small name space, so that they collide, fail and undo one
// another; about a third are refused by the state machine.
class RandomCommands {
 public:
  // The seed fixes the sequence of draws, so a failing run can be repeated with the same standard
  // library.
  explicit RandomCommands(uint32_t seed) : random_(seed) {}

  std::string next() {
    // Draws 0 to 13. Shard group creation has two cases and so twice the share of the others; 13
    // falls to the default.
    switch (pick(14)) {
      case 0: {
        pinternal::CreateDatabaseCommand p;
        p.set_name(name("db", 4));
        return command(CommandType::CreateDatabaseCommand, p);
      }
      case 1: {
        pinternal::DropDatabaseCommand p;
        p.set_name(name("db", 4));
        return command(CommandType::DropDatabaseCommand, p);
      }
      case 2: {
        // Policies rp0 to rp2 with small varying settings, the duration being 1 to 4 days, so the
        // same name often comes back with different values.
        services::meta::RetentionPolicySpec spec{name("rp", 3), int64_t(1 + pick(3)),
                                                 int64_t(1 + pick(4)) * services::meta::kDay, 0};
        pinternal::CreateRetentionPolicyCommand p;
        p.set_database(name("db", 4));
        p.set_retentionpolicy(spec.MarshalBinary().value());
        p.set_makedefault(pick(2) == 0);
        return command(CommandType::CreateRetentionPolicyCommand, p);
      }
      case 3: {
        pinternal::CreateDataNodeCommand p;
        p.set_tcpaddr(name("data", 5) + ":8088");
        return command(CommandType::CreateDataNodeCommand, p);
      }
      case 4:
      case 5: {
        pinternal::CreateShardGroupCommand p;
        p.set_database(name("db", 4));
        // Half of the commands use "default" and the rest a policy that may not have been created.
        p.set_policy(pick(2) == 0 ? "default" : name("rp", 3));
        // A fixed start in nanoseconds plus 0 to 59 days. The clock is not used, so the commands
        // do not depend on when the test runs.
        p.set_timestamp(int64_t(1'700'000'000) * 1'000'000'000 + int64_t(pick(60)) * services::meta::kDay);
        return command(CommandType::CreateShardGroupCommand, p);
      }
      case 6: {
        pinternal::DeleteShardGroupCommand p;
        p.set_database(name("db", 4));
        p.set_policy("default");
        // The id is a guess between 1 and 20; one that matches no group exercises the refusal.
        p.set_shardgroupid(1 + pick(20));
        return command(CommandType::DeleteShardGroupCommand, p);
      }
      case 7: {
        pinternal::DropShardCommand p;
        p.set_id(1 + pick(40));
        return command(CommandType::DropShardCommand, p);
      }
      case 8: {
        pinternal::DeleteDataNodeCommand p;
        p.set_id(1 + pick(8));
        return command(CommandType::DeleteDataNodeCommand, p, 1);
      }
      case 9: {
        pinternal::CreateUserCommand p;
        p.set_name(name("user", 5));
        p.set_hash("$2a$10$x");
        auto* perm = p.add_permissions();
        perm->set_resource(name("db", 4));
        perm->add_permissions(int32_t(1 + pick(14)));
        return command(CommandType::CreateUserCommand, p);
      }
      case 10: {
        pinternal::AddRoleUsersCommand p;
        p.set_name(name("role", 2));
        p.add_users(name("user", 5));
        // One time in three the role is created instead, under the name already drawn. No other
        // case creates roles, so without this branch users could never be added to one.
        if (pick(3) == 0) {
          pinternal::CreateRoleCommand c;
          c.set_name(p.name());
          return command(CommandType::CreateRoleCommand, c);
        }
        return command(CommandType::AddRoleUsersCommand, p);
      }
      case 11: {
        pinternal::CreateGrantCommand p;
        // An exact database with a measurement prefix, so grants cover both kinds of match.
        p.mutable_selector()->mutable_database()->set_match("exact");
        p.mutable_selector()->mutable_database()->set_value(name("db", 4));
        p.mutable_selector()->mutable_measurement()->set_match("prefix");
        p.mutable_selector()->mutable_measurement()->set_value(name("m", 3));
        p.add_permissions(pick(2) == 0 ? "read" : "write");
        p.add_users(name("user", 5));
        return command(CommandType::CreateGrantCommand, p);
      }
      case 12: {
        pinternal::TruncateShardGroupsCommand p;
        // The same range of days as the shard group timestamps, so the cut can fall before, among
        // or after the existing groups.
        p.set_truncateat(int64_t(1'700'000'000) * 1'000'000'000 + int64_t(pick(60)) * services::meta::kDay);
        return command(CommandType::TruncateShardGroupsCommand, p);
      }
      default: {
        pinternal::SetLDAPConfigCommand p;
        // The text is a TOML comment from "# v0" to "# v99", so the stored configuration changes
        // while setting no option.
        p.mutable_config()->set_toml("# " + name("v", 100));
        return command(CommandType::SetLDAPConfigCommand, p);
      }
    }
  }

 private:
  // Both bounds are inclusive, hence n - 1: pick(3) gives 0, 1 or 2. n must be at least 1, since 0
  // - 1 would wrap around.
  uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random_); }
  std::string name(const std::string& prefix, uint32_t n) { return prefix + std::to_string(pick(n)); }
  std::mt19937 random_;
};

class StoreClusterTest : public ::testing::Test {
 protected:
  // Runs before the test body, so the interval is in the environment before any node is built
  // there.
  void SetUp() override {
    // Snapshots (and with them log compaction) as often as the tests can
    // make them, so that followers catch up from snapshots too.
    setenv("ZOZORUVU_RAFT_SNAPSHOT_INTERVAL", "100ms", 1);
  }
  // The environment belongs to the whole process, so later tests must not inherit the short
  // interval.
  void TearDown() override { unsetenv("ZOZORUVU_RAFT_SNAPSHOT_INTERVAL"); }

  // The pool and directory are fixture members while the nodes are locals of the tests, so the
  // nodes are destroyed first.
  iopool::IoPool pool{3};
  testsupport::ScratchDir scratch;
  std::string dir(const std::string& name) { return scratch / name; }
};

// Polls until a node reports itself leader and returns null after 20 seconds without one. Nodes
// that have no store at the moment are skipped.
StoreNode* leaderOf(std::initializer_list<StoreNode*> nodes) {
  StoreNode* leader = nullptr;
  waitUntil([&] {
    for (StoreNode* n : nodes) {
      if (n->store && n->store->isLeader()) leader = n;
    }
    return leader != nullptr;
  }, std::chrono::seconds(20));
  return leader;
}

// Applies `count` random commands on the leader; the state machine's
// refusals are expected, Raft's errors are not, and most commands change
// something.
void applyRandom(Store& leader, RandomCommands& commands, int count) {
  // ASSERT returns only from this function, so a caller goes on after a failure here.
  int accepted = 0;
  for (int i = 0; i < count; ++i) {
    Error err = leader.apply(commands.next());
    ASSERT_FALSE(err.is(consensus::ErrNotLeader) || err.is(ErrStoreNotOpen)) << err.str();
    if (!err) ++accepted;
  }
  // Guards against a run in which nearly everything is refused and the replicas agree on very
  // little. For 80 commands, at least 27 must be accepted.
  EXPECT_GT(accepted, count / 3);
}

void expectIdentical(std::initializer_list<StoreNode*> nodes, Store& leader) {
  // The index is taken once, before the waiting. Callers send no commands meanwhile, so a node
  // that reaches it holds everything applied so far.
  uint64_t index = leader.index();
  for (StoreNode* n : nodes) {
    ASSERT_TRUE(waitUntil([&] { return n->store->index() >= index; }, std::chrono::seconds(20)))
        << n->raftAddr << " stays at " << n->store->index() << " of " << index;
  }
  // Encoded only after all nodes have caught up; an earlier encoding could differ merely because a
  // node was behind.
  auto expected = leader.encodedSnapshot();
  ASSERT_TRUE(expected.has_value());
  for (StoreNode* n : nodes) {
    auto bytes = n->store->encodedSnapshot();
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(**bytes, **expected) << n->raftAddr;
  }
}

TEST_F(StoreClusterTest, ReplicasConvergeThroughSnapshotsRestartsAndALeaderChange) {
  // Only a starts as a single-server cluster and can lead at once; b and c must be admitted by it.
  StoreNode a(pool, dir("a"), true), b(pool, dir("b"), false), c(pool, dir("c"), false);
  a.start();
  b.start();
  c.start();
  // Admit b and c: first as Raft peers, then as meta-node records.
  for (StoreNode* n : {&b, &c}) {
    ASSERT_FALSE(a.store->addPeer(n->raftAddr));
    pinternal::CreateMetaNodeCommand p;
    p.set_httpaddr(n->httpAddr);
    p.set_tcpaddr(n->raftAddr);
    p.set_rand(99);
    ASSERT_FALSE(a.store->apply(command(CommandType::CreateMetaNodeCommand, p)));
  }
  // The followers must have learned the leader's HTTP address, not only its Raft address.
  ASSERT_TRUE(waitUntil([&] { return b.store->leaderHTTP() == a.httpAddr && c.store->leaderHTTP() == a.httpAddr; }, 10s));
  EXPECT_TRUE(waitUntil([&] {
    // The node's own address is left out, and the vector comparison also fixes the order: a before
    // c.
    return b.store->otherMetaServersHTTP() == std::vector<std::string>{a.httpAddr, c.httpAddr};
  }, 10s));

  // One generator serves the whole test, so each later batch continues the sequence on the state
  // the earlier ones left.
  RandomCommands commands(20261216);
  applyRandom(*a.store, commands, 80);
  expectIdentical({&a, &b, &c}, *a.store);

  // A follower misses entries while it is down and catches up after.
  c.stop();
  // a and b are two of three, which is still a majority, so commands go on being committed without
  // c.
  applyRandom(*a.store, commands, 60);
  // Makes sure that a holds a snapshot before c returns, so that c can be brought up to date from
  // it if the log no longer reaches back far enough.
  ASSERT_TRUE(waitUntil([&] { return !std::filesystem::is_empty(a.dir + "/snapshots"); }, 10s));
  c.restart();
  applyRandom(*a.store, commands, 10);
  expectIdentical({&a, &b, &c}, *a.store);

  // The leader goes away; the other two elect one of them and go on.
  a.stop();
  // The two remaining nodes still form a majority of three and can elect a leader. Which of them
  // wins is open, so the test carries on with whichever it finds.
  StoreNode* leader = leaderOf({&b, &c});
  ASSERT_NE(leader, nullptr);
  applyRandom(*leader->store, commands, 60);
  // a must come back as a member of the existing cluster and not start as a single server.
  a.singleServer = false;
  a.restart();
  // Sent right after the restart, so a has to catch up while new entries still arrive.
  applyRandom(*leader->store, commands, 20);
  expectIdentical({&a, &b, &c}, *leader->store);
  EXPECT_EQ(a.store->leaderHTTP(), leader->httpAddr);
  // Identical encodings would prove little if the state were empty.
  EXPECT_GT(a.store->snapshot()->Databases.size() + a.store->snapshot()->Users.size(), 0u);
}

TEST_F(StoreClusterTest, ClosingEndsTheWaitForALeader) {
  StoreNode a(pool, dir("a"), true), b(pool, dir("b"), false);
  a.start();
  b.start();
  ASSERT_FALSE(a.store->addPeer(b.raftAddr));
  // b must know both members, itself included, before it stops; otherwise it would not wait for a
  // leader when reopened.
  ASSERT_TRUE(waitUntil([&] { return b.store->peers().size() == 2; }, 10s));
  a.stop();
  b.stop();

  // b knows a peer, so it waits for a leader that never comes, until closed.
  b.listen(b.raftAddr);
  // Built but not started, because the test makes the blocking open call itself.
  b.build();
  Error opened;
  // open does not return while there is no leader, so it needs its own thread to leave this one
  // free to call close.
  std::thread opener([&] { opened = b.store->open(b.listener); });
  // Gives open time to reach its wait, so that close interrupts the wait and not the startup.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(b.store->ready());
  EXPECT_FALSE(b.store->close());
  // The join must come before reading the error, which the other thread writes.
  opener.join();
  EXPECT_TRUE(opened.is(ErrClosing)) << opened.str();
}

}  // namespace
}  // namespace korvand::meta::store
