// The store over a real Raft state: lifecycle, reads, the write path, and
// closing or resetting while writes and long-polls run.
#include <atomic>
#include <thread>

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

// An empty name still encodes, because the field counts as set, so it is the state machine that
// refuses it.
std::string createDatabase(const std::string& name) {
  pinternal::CreateDatabaseCommand p;
  p.set_name(name);
  return command(CommandType::CreateDatabaseCommand, p);
}

std::string createDataNode(const std::string& addr) {
  pinternal::CreateDataNodeCommand p;
  p.set_tcpaddr(addr);
  return command(CommandType::CreateDataNodeCommand, p);
}

class StoreTest : public ::testing::Test {
 protected:
  iopool::IoPool pool{2};
  testsupport::ScratchDir scratch;
  std::string dir(const std::string& name) { return scratch / name; }
};

// Between construction and open the store already publishes a state, so reads answer at index 1
// with the node as its own only peer, while calls that need Raft fail with ErrStoreNotOpen.
TEST_F(StoreTest, BuiltStoreAnswersFromEmptyMetadataAndRefusesWrites) {
  StoreNode node(pool, dir("a"), true);
  node.build();
  Store& s = *node.store;
  EXPECT_EQ(s.index(), 1u);
  EXPECT_EQ(s.peers(), std::vector<std::string>{node.raftAddr});
  EXPECT_EQ(s.leader(), "");
  EXPECT_EQ(s.leaderHTTP(), "");
  EXPECT_FALSE(s.isLeader());
  EXPECT_TRUE(s.apply(createDatabase("db")).is(ErrStoreNotOpen));
  EXPECT_TRUE(s.applied(100ms).is(ErrStoreNotOpen));
  EXPECT_TRUE(s.snapshot()->Databases.empty());
}

// The founding node records itself as meta node 1 under a nonzero cluster ID. After the restart
// both must come back unchanged; a second founding would show as a second meta node or a new ID.
TEST_F(StoreTest, SingleServerRecordsItselfOnceAcrossRestarts) {
  StoreNode node(pool, dir("a"), true);
  node.start();
  Store* s = node.store.get();
  EXPECT_TRUE(s->ready());
  EXPECT_TRUE(s->isLeader());
  ASSERT_EQ(s->snapshot()->MetaNodes.size(), 1u);
  NodeInfo self = s->snapshot()->MetaNodes[0];
  EXPECT_EQ(self.ID, 1u);
  EXPECT_EQ(self.Host, node.httpAddr);
  EXPECT_EQ(self.TCPHost, node.raftAddr);
  uint64_t clusterID = s->snapshot()->ClusterID;
  EXPECT_NE(clusterID, 0u);
  EXPECT_EQ(s->leaderHTTP(), node.httpAddr);
  EXPECT_TRUE(s->otherMetaServersHTTP().empty());
  ASSERT_FALSE(s->apply(createDatabase("db")));
  EXPECT_FALSE(s->applied(5s));

  node.restart();
  // A store can be opened only once, so the pointer is taken afresh from the node after the
  // restart.
  s = node.store.get();
  ASSERT_EQ(s->snapshot()->MetaNodes.size(), 1u);
  EXPECT_EQ(s->snapshot()->MetaNodes[0], self);
  EXPECT_EQ(s->snapshot()->ClusterID, clusterID);
  EXPECT_NE(s->snapshot()->Database("db"), nullptr);
}

TEST_F(StoreTest, OpenOnceCloseAnyNumberOfTimes) {
  StoreNode node(pool, dir("a"), true);
  node.start();
  Error again = node.store->open(node.listener);
  EXPECT_TRUE(again.is(services::meta::ErrStoreOpen));
  EXPECT_TRUE(node.store->isLeader());  // Raft left alone
  EXPECT_FALSE(node.store->close());
  EXPECT_FALSE(node.store->close());
  EXPECT_FALSE(node.store->isLeader());
  EXPECT_TRUE(node.store->apply(createDatabase("db")).is(ErrStoreNotOpen));
  // Closing does not make the store openable again: this open is refused with the same error as
  // one on a running store.
  EXPECT_TRUE(node.store->open(node.listener).is(services::meta::ErrStoreOpen));
}

TEST_F(StoreTest, ClientCommandsAreCheckedBeforeTheyReachTheLog) {
  StoreNode node(pool, dir("a"), true);
  node.start();
  Store& s = *node.store;
  pinternal::RemovePeerCommand removePeer;
  removePeer.set_addr("x:1");
  pinternal::DropShardCommand dropShard;
  dropShard.set_id(1);
  std::string wrongPayload = command(CommandType::DropShardCommand, dropShard);
  // The payload field is encoded ahead of the type, so byte 0 starts the payload's tag; turning 92
  // into 9a raises the tag from 1042 to 1050 = 131 * 8 + 2.
  wrongPayload[0] = '\x9a';  // the payload now sits at field 131, another type's number
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  // The literals are protobuf wire bytes: 92 08 is the varint 1042 = 130 * 8 + 2, the
  // length-prefixed field 130, and 08 is the tag of field 1, the type. So 92 08 02 08 05 carries a
  // two-byte payload and no type, 08 13 is type 19 alone, and 92 08 00 08 1e is type 30 with an
  // empty payload. The explicit lengths keep the zero byte from ending the string.
  std::vector<Case> cases = {
      {"not a command", "\xff\xff", "invalid command: "},
      {"no type", std::string("\x92\x08\x02\x08\x05", 5), "invalid command: "},
      {"a type without a handler", command(CommandType::RemovePeerCommand, removePeer),
       "invalid command: no handler for type RemovePeerCommand"},
      {"an unnamed type", std::string("\x08\x13", 2), "invalid command: no handler for type 19"},
      {"no payload", wrongPayload, "invalid command: DropShardCommand payload: proto: missing extension"},
      {"a payload without its required field", std::string("\x92\x08\x00\x08\x1e", 5),
       "invalid command: DropShardCommand payload: "},
  };
  uint64_t index = s.index();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = s.apply(c.bytes);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.str().substr(0, c.error.size()), c.error);
  }
  // Waiting here gives an entry that had slipped into the log time to be applied, so the index
  // comparison would see it.
  ASSERT_FALSE(s.applied(5s));
  EXPECT_EQ(s.index(), index);  // nothing reached the log

  ASSERT_FALSE(s.apply(createDatabase("db")));
  EXPECT_GT(s.index(), index);
  EXPECT_NE(s.snapshot()->Database("db"), nullptr);
  // A refusal by the state machine comes back as the command's error.
  EXPECT_EQ(s.apply(createDatabase("")).str(), "database name required");
}

// Opened without founding a cluster, the node counts as ready although no leader exists. The write
// is refused with ErrNotLeader, not ErrStoreNotOpen, because the store is open.
TEST_F(StoreTest, FreshNodeWithoutPeersIsReadyWithoutALeader) {
  StoreNode node(pool, dir("a"), false);
  node.start();
  EXPECT_TRUE(node.store->ready());
  EXPECT_EQ(node.store->leader(), "");
  EXPECT_EQ(node.store->leaderHTTP(), "");
  EXPECT_TRUE(node.store->apply(createDatabase("db")).is(consensus::ErrNotLeader));
}

TEST_F(StoreTest, DataNodeLookupsShowOnlyIDAndAddress) {
  StoreNode node(pool, dir("a"), true);
  node.start();
  Store& s = *node.store;
  ASSERT_FALSE(s.apply(createDataNode("d1:8088")));
  pinternal::CreateDataNodeCommand passive;
  passive.set_tcpaddr("d1:8088");
  passive.set_passive(true);
  ASSERT_FALSE(s.apply(command(CommandType::CreateDataNodeCommand, passive)));
  pinternal::AddPendingShardOwnerCommand pending;
  pending.set_id(5);
  pending.set_nodeid(2);
  ASSERT_FALSE(s.apply(command(CommandType::AddPendingShardOwnerCommand, pending)));
  ASSERT_TRUE(s.snapshot()->DataNode(2)->Passive);

  // Everything but the ID and address stays at its default, so a lookup that let the passive flag
  // or pending shard 5 through would not compare equal. The data node has ID 2 because the meta
  // node took 1.
  NodeInfo expected;
  expected.ID = 2;
  expected.TCPHost = "d1:8088";
  EXPECT_EQ(s.dataNode(2), expected);
  EXPECT_EQ(s.dataNodeByTCPHost("d1:8088"), expected);
  EXPECT_EQ(s.dataNode(9), std::nullopt);
  EXPECT_EQ(s.dataNodeByTCPHost("d1:808"), std::nullopt);
}

TEST_F(StoreTest, LongPollWakesWhenTheNextEntryIsApplied) {
  StoreNode node(pool, dir("a"), true);
  node.start();
  Store& s = *node.store;
  uint64_t index = s.index();
  // The signal for the current index stays open until a later entry is applied; one for index - 1
  // is closed from the start, so a poller that is behind does not wait.
  sync::SignalPtr poll = s.afterIndex(index);
  EXPECT_FALSE(poll->closed());
  EXPECT_TRUE(s.afterIndex(index - 1)->closed());
  std::thread writer([&] { EXPECT_FALSE(s.apply(createDatabase("db"))); });
  EXPECT_TRUE(poll->wait_for(10s));
  writer.join();
  EXPECT_GT(s.index(), index);
}

TEST_F(StoreTest, ResetStartsOverWithEmptyMetadata) {
  StoreNode node(pool, dir("a"), true);
  node.start();
  Store& s = *node.store;
  ASSERT_FALSE(s.apply(createDatabase("db")));
  ASSERT_FALSE(s.reset());
  EXPECT_EQ(s.index(), 1u);
  EXPECT_TRUE(s.snapshot()->Databases.empty());
  EXPECT_TRUE(s.snapshot()->MetaNodes.empty());
  EXPECT_TRUE(s.ready());
  // The single-server node elects itself again over its fresh Raft state.
  ASSERT_TRUE(waitUntil([&] { return s.isLeader(); }, 10s));
  ASSERT_FALSE(s.apply(createDatabase("again")));
  EXPECT_EQ(s.snapshot()->Databases.size(), 1u);
}

TEST_F(StoreTest, CloseAndResetAreSafeWhileWritesAndLongPollsRun) {
  StoreNode node(pool, dir("a"), true);
  node.start();
  Store& s = *node.store;
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; !stop; ++i) {
        // Writes may fail while the store resets or closes, so a writer counts only successes and
        // carries on with a new name.
        if (!s.apply(createDatabase("db" + std::to_string(w) + "_" + std::to_string(i)))) ++written;
      }
    });
  }
  // The index is read anew each round because reset takes it back to 1, and the 50 ms limit lets
  // the thread notice stop even when nothing is applied.
  threads.emplace_back([&] {
    while (!stop) (void)s.afterIndex(s.index())->wait_for(50ms);
  });
  ASSERT_TRUE(waitUntil([&] { return written > 5; }, 10s));
  EXPECT_FALSE(s.reset());
  ASSERT_TRUE(waitUntil([&] { return s.isLeader(); }, 10s));
  // Counting from here shows that writes succeed again after the reset; the total alone could be
  // met by earlier ones.
  int before = written;
  ASSERT_TRUE(waitUntil([&] { return written > before + 5; }, 10s));
  EXPECT_FALSE(s.close());
  // The threads keep calling the closed store until here, and the joins return only if close left
  // no write waiting.
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_TRUE(s.apply(createDatabase("late")).is(ErrStoreNotOpen));
}

}  // namespace
}  // namespace korvand::meta::store
