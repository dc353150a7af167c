// Meta nodes joining and leaving a cluster of in-process stores on loopback
// ports, the founding of a cluster by the first join sent to a pristine
// node, and the data-node record writes.
#include <gtest/gtest.h>

#include "meta/consensus/libraft.h"
#include "meta/consensus/log_store.h"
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

NodeInfo joining(const StoreNode& n) { return NodeInfo{0, n.httpAddr, n.raftAddr, false, {}}; }

std::vector<std::string> sorted(std::vector<std::string> list) {
  std::sort(list.begin(), list.end());
  return list;
}

// Waits until `follower` has applied everything `leader` has, then compares
// the two states byte for byte.
void expectSameState(Store& follower, Store& leader) {
  uint64_t index = leader.index();
  ASSERT_TRUE(waitUntil([&] { return follower.index() >= index; }, std::chrono::seconds(20)))
      << "stays at " << follower.index() << " of " << index;
  auto want = leader.encodedSnapshot();
  auto got = follower.encodedSnapshot();
  ASSERT_TRUE(want && got);
  EXPECT_EQ(**got, **want);
}

class MembershipTest : public ::testing::Test {
 protected:
  iopool::IoPool pool{3};
  testsupport::ScratchDir scratch;
  std::string dir(const std::string& name) { return scratch / name; }
};

TEST_F(MembershipTest, NodesJoinLeaveAndARemovedNodeJoinsAgainAfterAReset) {
  StoreNode a(pool, dir("a"), false), b(pool, dir("b"), false), c(pool, dir("c"), false);
  a.start();
  b.start();
  c.start();

  // The first join sent to a pristine node founds a cluster: the node
  // records itself first, then the one that joins.
  auto recordB = a.store->join(joining(b));
  ASSERT_TRUE(recordB.has_value()) << recordB.error().str();
  EXPECT_EQ(*recordB, (NodeInfo{2, b.httpAddr, b.raftAddr, false, {}}));
  EXPECT_TRUE(a.store->isLeader());
  DataPtr founded = a.store->snapshot();
  ASSERT_EQ(founded->MetaNodes.size(), 2u);
  EXPECT_EQ(founded->MetaNodes[0], (NodeInfo{1, a.httpAddr, a.raftAddr, false, {}}));
  EXPECT_NE(founded->ClusterID, 0u);
  EXPECT_EQ(sorted(a.store->peers()), sorted({a.raftAddr, b.raftAddr}));

  // The same join again adds no peer and no record.
  uint64_t maxNodeID = founded->MaxNodeID;
  auto again = a.store->join(joining(b));
  ASSERT_TRUE(again.has_value()) << again.error().str();
  EXPECT_EQ(*again, *recordB);
  EXPECT_EQ(a.store->snapshot()->MaxNodeID, maxNodeID);
  EXPECT_EQ(a.store->peers().size(), 2u);

  // A follower refuses joins and peer changes; the API redirects them.
  ASSERT_TRUE(waitUntil([&] { return b.store->leaderHTTP() == a.httpAddr; }, 10s));
  EXPECT_EQ(b.store->join(joining(c)).error().str(), "node is not the leader");
  EXPECT_EQ(b.store->removePeer("nowhere:1").str(), "node is not the leader");
  EXPECT_EQ(b.store->leave(*recordB).str(), "node is not the leader");
  EXPECT_FALSE(a.store->removePeer("nowhere:1")) << "not a peer: nothing to do";

  // A Raft address that is a data node's: the peer is added, the record refused.
  pinternal::CreateDataNodeCommand dataNode;
  dataNode.set_tcpaddr(c.raftAddr);
  ASSERT_FALSE(a.store->apply(command(CommandType::CreateDataNodeCommand, dataNode)));
  uint64_t dataNodeID = a.store->dataNodeByTCPHost(c.raftAddr)->ID;
  EXPECT_EQ(a.store->join(joining(c)).error().str(), "data node already exists");
  EXPECT_EQ(a.store->peers().size(), 3u);
  ASSERT_FALSE(a.store->deleteDataNode(dataNodeID));
  auto recordC = a.store->join(joining(c));
  ASSERT_TRUE(recordC.has_value()) << recordC.error().str();
  EXPECT_EQ(recordC->ID, dataNodeID + 1);
  expectSameState(*b.store, *a.store);
  expectSameState(*c.store, *a.store);
  EXPECT_EQ(c.store->nodeByHTTPAddr(b.httpAddr).value_or(NodeInfo{}), *recordB);

  // Leaving: an unknown ID changes nothing; a known one goes from the
  // metadata, then from the peers.
  EXPECT_EQ(a.store->leave(NodeInfo{99, "", b.raftAddr, false, {}}).str(), "node not found");
  EXPECT_EQ(a.store->peers().size(), 3u);
  ASSERT_FALSE(a.store->leave(*recordB));
  EXPECT_EQ(sorted(a.store->peers()), sorted({a.raftAddr, c.raftAddr}));
  EXPECT_EQ(a.store->nodeByHTTPAddr(b.httpAddr).error().str(), "node not found");
  ASSERT_FALSE(a.store->apply(command(CommandType::CreateDatabaseCommand, [] {
    pinternal::CreateDatabaseCommand p;
    p.set_name("after-b-left");
    return p;
  }())));
  expectSameState(*c.store, *a.store);
  EXPECT_EQ(b.store->snapshot()->Database("after-b-left"), nullptr);

  // The removed node resets to a node nobody has joined yet.
  ASSERT_FALSE(b.store->reset());
  EXPECT_TRUE(b.store->ready());
  EXPECT_EQ(b.store->index(), 1u);
  EXPECT_TRUE(b.store->snapshot()->MetaNodes.empty());
  EXPECT_TRUE(b.store->peers().empty());

  // Its HTTP address under another node's record: the peer is added, but
  // no record with both addresses exists.
  EXPECT_EQ(a.store->join(NodeInfo{0, c.httpAddr, b.raftAddr, false, {}}).error().str(), "node not found");
  EXPECT_EQ(a.store->peers().size(), 3u);

  // And it joins again, under a new ID, and catches up.
  auto rejoined = a.store->join(joining(b));
  ASSERT_TRUE(rejoined.has_value()) << rejoined.error().str();
  EXPECT_EQ(rejoined->ID, recordC->ID + 1);
  EXPECT_EQ(a.store->peers().size(), 3u);
  expectSameState(*b.store, *a.store);
  EXPECT_NE(b.store->snapshot()->Database("after-b-left"), nullptr);
  EXPECT_TRUE(waitUntil([&] { return b.store->leaderHTTP() == a.httpAddr; }, 10s));
}

TEST_F(MembershipTest, ANodeThatLostItsLeaderDoesNotFoundAnotherCluster) {
  StoreNode a(pool, dir("a"), false), b(pool, dir("b"), false);
  a.start();
  b.start();
  ASSERT_TRUE(a.store->join(joining(b)).has_value());
  ASSERT_TRUE(waitUntil([&] { return b.store->leaderHTTP() == a.httpAddr; }, 10s));
  a.stop();
  ASSERT_TRUE(waitUntil([&] { return b.store->leader().empty(); }, std::chrono::seconds(20)));

  uint64_t index = b.store->index();
  auto started = std::chrono::steady_clock::now();
  auto refused = b.store->join(NodeInfo{0, "http-x", "127.0.0.1:1", false, {}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().str(), "node is not the leader");
  // Refused at once: a founding attempt would have reopened Raft and
  // waited 10 s for an election it cannot win.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
  EXPECT_EQ(sorted(b.store->peers()), sorted({a.raftAddr, b.raftAddr}));
  EXPECT_EQ(b.store->index(), index);
  EXPECT_FALSE(b.store->isLeader());
}

TEST_F(MembershipTest, EveryWriteNeedsAnOpenStore) {
  StoreNode node(pool, dir("a"), false);
  node.build();
  Store& s = *node.store;
  EXPECT_TRUE(s.join(joining(node)).error().is(ErrStoreNotOpen));
  EXPECT_TRUE(s.leave(NodeInfo{1, "", node.raftAddr, false, {}}).is(ErrStoreNotOpen));
  EXPECT_TRUE(s.removePeer(node.raftAddr).is(ErrStoreNotOpen));
  EXPECT_TRUE(s.deleteDataNode(1).is(ErrStoreNotOpen));
  EXPECT_TRUE(s.updateDataNode(1, "d:8088").error().is(ErrStoreNotOpen));
  EXPECT_TRUE(s.nodeByHTTPAddr(node.httpAddr).error().is(ErrNodeNotFound));
}

// Type and version of every command in a closed node's Raft log, in order.
std::vector<std::pair<CommandType, std::optional<uint32_t>>> loggedCommands(const std::string& dir) {
  std::vector<std::pair<CommandType, std::optional<uint32_t>>> out;
  auto log = consensus::RaftLogStore::open(dir + "/raft.db");
  EXPECT_TRUE(log.has_value());
  if (!log) return out;
  auto first = (*log)->firstIndex();
  auto last = (*log)->lastIndex();
  for (uint64_t i = first.value_or(1); i <= last.value_or(0); ++i) {
    auto entry = (*log)->entry(i);
    if (!entry || entry->type != RAFT_COMMAND) continue;
    auto decoded = internal::Command::decode(entry->data);
    EXPECT_TRUE(decoded.has_value()) << "entry " << i;
    if (!decoded) continue;
    std::optional<uint32_t> version;
    if (decoded->hasVersion()) version = decoded->version();
    out.emplace_back(decoded->type(), version);
  }
  return out;
}

TEST_F(MembershipTest, DataNodeWrites) {
  StoreNode node(pool, dir("a"), true);
  node.start();
  Store& s = *node.store;
  pinternal::CreateDataNodeCommand passive;
  passive.set_tcpaddr("d1:8088");
  passive.set_passive(true);
  ASSERT_FALSE(s.apply(command(CommandType::CreateDataNodeCommand, passive)));
  pinternal::CreateDataNodeCommand active;
  active.set_tcpaddr("d2:8088");
  ASSERT_FALSE(s.apply(command(CommandType::CreateDataNodeCommand, active)));
  uint64_t first = s.dataNodeByTCPHost("d1:8088")->ID;
  uint64_t second = s.dataNodeByTCPHost("d2:8088")->ID;

  // A new address makes a passive node active.
  auto updated = s.updateDataNode(first, "d9:8088");
  ASSERT_TRUE(updated.has_value()) << updated.error().str();
  EXPECT_EQ(*updated, (NodeInfo{first, "", "d9:8088", false, {}}));
  EXPECT_FALSE(s.snapshot()->DataNode(first)->Passive);

  struct Case {
    std::string name;
    Error err;
    std::string want;
  };
  std::vector<Case> cases = {
      {"update of an unknown node", s.updateDataNode(77, "d7:8088").error(), "node not found"},
      {"removal of an unknown node", s.deleteDataNode(77), "node not found"},
      {"removal", s.deleteDataNode(second), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.err.str(), c.want) << c.name;
  EXPECT_EQ(s.snapshot()->DataNodes.size(), 1u);

  // A removal that lands between the update's apply and its read-back is
  // reported rather than answered with a record that no longer exists.
  s.setBeforeReadBack([&] { EXPECT_FALSE(s.deleteDataNode(first)); });
  EXPECT_EQ(s.updateDataNode(first, "d8:8088").error().str(), "updated node is not in store");
  s.setBeforeReadBack({});
  EXPECT_TRUE(s.snapshot()->DataNodes.empty());

  // On the wire only the removal carries a version, and it is 1.
  node.stop();
  std::vector<std::pair<CommandType, std::optional<uint32_t>>> logged;
  for (const auto& entry : loggedCommands(node.dir)) {
    if (entry.first == CommandType::UpdateDataNodeCommand || entry.first == CommandType::DeleteDataNodeCommand ||
        entry.first == CommandType::CreateMetaNodeCommand) {
      logged.push_back(entry);
    }
  }
  std::vector<std::pair<CommandType, std::optional<uint32_t>>> want = {
      {CommandType::CreateMetaNodeCommand, std::nullopt},
      {CommandType::UpdateDataNodeCommand, std::nullopt},
      {CommandType::UpdateDataNodeCommand, std::nullopt},
      {CommandType::DeleteDataNodeCommand, 1},
      {CommandType::DeleteDataNodeCommand, 1},
      {CommandType::UpdateDataNodeCommand, std::nullopt},
      {CommandType::DeleteDataNodeCommand, 1},
  };
  EXPECT_EQ(logged, want);
}

}  // namespace
}  // namespace korvand::meta::store
