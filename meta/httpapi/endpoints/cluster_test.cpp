// The membership endpoints over real stores: single-node and three-node
// clusters of in-process meta nodes on loopback ports, each serving the real
// handler over its own Raft-replicated store.
#include <gtest/gtest.h>

#include "meta/httpapi/testing/membership.h"
#include "meta/internal/meta.pb.h"
#include "meta/store/testing/machine.h"
#include "meta/store/testing/node.h"
#include "pkg/iopool/iopool.h"
#include "tests/fakes/fake_data_node.h"

namespace korvand::meta::httpapi {
namespace {

using namespace std::chrono_literals;
using store::testing::command;
using store::testing::StoreNode;
using testsupport::waitUntil;
using testing::errorJSON;
using testing::Reply;

// Sends joins, leaves, removals and announcements to live nodes over HTTP, then compares the
// replies byte for byte and the stores behind them. Followers apply the leader's writes with a
// delay, so the tests wait with caughtUp or waitUntil where they need another node's copy to be
// current. Node IDs in the expected replies follow from the order in which a test creates its
// nodes, so inserting a join shifts the later ones. The nodes are locals of each test and are gone
// before the fixture's pools and scratch directory.
std::vector<std::string> sorted(std::vector<std::string> list) {
  std::sort(list.begin(), list.end());
  return list;
}

// One meta node: a real store and the handler serving it.
class ApiNode : public ServiceView {
 public:
  // The order matters. Listening on port 0 comes first because only then is the real address
  // known, and the store node needs it before it starts. The server's callback reads handler_ when
  // a request arrives, so the server starts last, after the handler has its service, stores and
  // RPC pool.
  ApiNode(iopool::IoPool& network, iopool::IoPool& rpcIo, const std::string& dir, bool singleServer)
      : node_(network, dir, singleServer),
        server_([this](httpx::Request& r, httpx::ResponseWriter& w) { handler_->ServeHTTP(r, w); }) {
    // listen returns an Error, which converts to false on success.
    EXPECT_FALSE(server_.listen("127.0.0.1:0"));
    node_.httpAddr = server_.boundAddress();
    node_.start();
    Config config = NewConfig();
    config.Meta->GossipFrequency = toml::Duration(0);
    auto h = handler::newHandler(config, logger::Logger::make(logger::Encoding::JSON, logger::Level::Info,
                                                              std::make_shared<logger::StringWriter>()));
    EXPECT_TRUE(h);
    handler_ = std::move(*h);
    pool_ = rpc::NewPool(rpcIo);
    handler_->setService(this);
    handler_->setStores(store::Stores::of(*node_.store));
    handler_->setDataNodeRPC(pool_.get());
    server_.start();
  }
  // Runs before the members are destroyed, so the handler is closed while the server and the store
  // still exist.
  ~ApiNode() override { (void)handler_->Close(); }

  std::string RemoteHTTPAddr() const override { return node_.httpAddr; }
  std::string RemoteRaftAddr() const override { return node_.raftAddr; }
  std::string Version() const override { return "1.2.3"; }

  // Sends the form as query parameters and leaves the body free for endpoints that read JSON. A
  // failed transport is recorded as a test failure and gives a default Reply, so the caller can go
  // on without touching an absent response.
  Reply post(const std::string& path, std::initializer_list<std::pair<const char*, std::string>> form,
             std::string body = {}, const std::string& method = "POST") {
    httpx::Values values;
    for (const auto& [k, v] : form) values.add(k, v);
    httpx::ClientRequest req;
    req.method = method;
    req.url = "http://" + httpAddr() + path + (values.empty() ? "" : "?" + values.encode());
    req.body = std::move(body);
    auto res = client_.send(std::move(req));
    EXPECT_TRUE(res) << res.error().text();
    if (!res) return {};
    return {res->status, res->header, res->body};
  }

  store::Store& store() { return *node_.store; }
  handler& h() { return *handler_; }
  std::string httpAddr() const { return node_.httpAddr; }
  std::string raftAddr() const { return node_.raftAddr; }

 private:
  // Members are destroyed in reverse order, so the store node stays first: the handler works on
  // its store until it is gone.
  StoreNode node_;
  std::unique_ptr<handler> handler_;
  std::shared_ptr<rpc::ConnPool> pool_;
  httpx::Server server_;  // stops before the handler and the store go
  httpx::Client client_{[] {
    httpx::ClientOptions options;
    // With redirects followed, a test would see the leader's answer instead of the follower's 307
    // and its Location.
    options.followRedirects = false;
    return options;
  }()};
};

// The exact reply to a join, including the empty version, the field order and the final newline.
// The caller passes the ID it expects from the order of joins.
std::string metaNodeJSON(uint64_t id, const ApiNode& n) {
  return R"({"id":)" + std::to_string(id) + R"(,"version":"","httpAddr":")" + n.httpAddr() +
         R"(","httpScheme":"http","raftAddr":")" + n.raftAddr() + R"("})" + "\n";
}

class InProcessCluster : public ::testing::Test {
 protected:
  std::string dir(const std::string& name) { return scratch / name; }
  // Waits until `n` has applied what the leader `a` has.
  void caughtUp(ApiNode& n, ApiNode& a) {
    // The target is read once, so writes that reach the leader later are not waited for. A timeout
    // is a fatal failure, but it leaves only this helper and the test body carries on.
    uint64_t index = a.store().index();
    ASSERT_TRUE(waitUntil([&] { return n.store().index() >= index; }, 20s)) << n.store().index() << " < " << index;
  }

  iopool::IoPool network{3};
  iopool::IoPool rpcIo{2};
  testsupport::ScratchDir scratch;
};

TEST_F(InProcessCluster, ThreeNodesJoinRejoinAndAreRedirected) {
  ApiNode a(network, rpcIo, dir("a"), false), b(network, rpcIo, dir("b"), false), c(network, rpcIo, dir("c"), false);

  // The first join founds the cluster on `a`, which records itself first.
  Reply r = a.post("/join", {{"addr", b.httpAddr()}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header.get("Content-Type"), "application/json");
  // The founding node took ID 1 when it recorded itself, so the first node joined gets 2 and the
  // next one 3.
  EXPECT_EQ(r.body, metaNodeJSON(2, b));
  r = a.post("/join", {{"addr", c.httpAddr()}});
  EXPECT_EQ(r.body, metaNodeJSON(3, c));
  EXPECT_EQ(sorted(a.store().peers()), sorted({a.raftAddr(), b.raftAddr(), c.raftAddr()}));
  // The repeated join below is meant to meet a node that already knows its leader, so the test
  // waits until it does.
  ASSERT_TRUE(waitUntil([&] { return b.store().leaderHTTP() == a.httpAddr(); }, 20s));

  // `b` now names a leader and peers, but it is one of ours: accepted again.
  r = a.post("/join", {{"addr", b.httpAddr()}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, metaNodeJSON(2, b));

  // A follower sends joins and removals to the leader. It looks the node
  // to remove up in its own copy first, so it must have applied c's join.
  caughtUp(b, a);
  r = b.post("/join", {{"addr", c.httpAddr()}});
  EXPECT_EQ(r.status, 307);
  // The redirect must carry the original parameter along, escaped, because the address contains a
  // colon.
  EXPECT_EQ(r.header.get("Location"), "http://" + a.httpAddr() + "/join?addr=" + httpx::queryEscape(c.httpAddr()));
  r = b.post("/remove", {{"httpAddr", c.httpAddr()}});
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.header.get("Location"),
            "http://" + a.httpAddr() + "/remove?httpAddr=" + httpx::queryEscape(c.httpAddr()));

  // A node that leads a cluster of its own is refused.
  ApiNode d(network, rpcIo, dir("d"), true);
  // This node was started as a single server, so it already leads a cluster with itself as the
  // only peer, as the error text below spells out.
  r = a.post("/join", {{"addr", d.httpAddr()}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, errorJSON("meta node at \\\"" + d.httpAddr() + "\\\" is a member of another cluster: leader=" +
                              d.raftAddr() + " peers=[" + d.raftAddr() + "]"));
  caughtUp(c, a);
  // Still three: the refused node left no record behind.
  EXPECT_EQ(c.store().snapshot()->MetaNodes.size(), 3u);
}

TEST_F(InProcessCluster, ANodeLeavesAndIsJoinedAgain) {
  ApiNode a(network, rpcIo, dir("a"), false), b(network, rpcIo, dir("b"), false), c(network, rpcIo, dir("c"), false);
  ASSERT_EQ(a.post("/join", {{"addr", b.httpAddr()}}).status, 200);
  ASSERT_EQ(a.post("/join", {{"addr", c.httpAddr()}}).status, 200);
  ASSERT_TRUE(waitUntil([&] { return c.store().leaderHTTP() == a.httpAddr(); }, 20s));

  Reply r = c.post("/leave", {});
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(r.body, "");
  // Read without waiting, so the leader must have finished the removal by the time the 204
  // arrives.
  EXPECT_EQ(sorted(a.store().peers()), sorted({a.raftAddr(), b.raftAddr()}));
  EXPECT_FALSE(a.store().nodeByHTTPAddr(c.httpAddr()));
  EXPECT_TRUE(c.store().snapshot()->MetaNodes.empty()) << "the node that left starts afresh";
  EXPECT_TRUE(c.store().peers().empty());

  // Fresh again, it can be joined.
  r = a.post("/join", {{"addr", c.httpAddr()}});
  EXPECT_EQ(r.status, 200) << r.body;
  // The ID is 4 and not 3, because the ID of the node that left is not given out again.
  EXPECT_EQ(r.body, metaNodeJSON(4, c));
  caughtUp(c, a);
}

TEST_F(InProcessCluster, RemoveAMetaNodeAndABareRaftPeer) {
  ApiNode a(network, rpcIo, dir("a"), false), b(network, rpcIo, dir("b"), false), c(network, rpcIo, dir("c"), false);
  ASSERT_EQ(a.post("/join", {{"addr", b.httpAddr()}}).status, 200);
  ASSERT_EQ(a.post("/join", {{"addr", c.httpAddr()}}).status, 200);

  // A peer that Raft knows and the metadata does not.
  StoreNode stray(network, dir("stray"), false);
  stray.start();
  // Adds the peer to Raft alone, which makes four peers against three metadata records.
  Error added = a.store().addPeer(stray.raftAddr);
  ASSERT_FALSE(added) << added.str();
  ASSERT_EQ(a.store().peers().size(), 4u);
  // No node has this HTTP address, so the removal can succeed only through tcpAddr.
  Reply r = a.post("/remove", {{"httpAddr", "nobody:8091"}, {"tcpAddr", stray.raftAddr}});
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(sorted(a.store().peers()), sorted({a.raftAddr(), b.raftAddr(), c.raftAddr()}));

  r = a.post("/remove", {{"httpAddr", c.httpAddr()}});
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(sorted(a.store().peers()), sorted({a.raftAddr(), b.raftAddr()}));
  EXPECT_EQ(a.store().snapshot()->MetaNodes.size(), 2u);

  // The same unknown HTTP address without a tcpAddr leaves nothing to remove, and the request
  // fails.
  r = a.post("/remove", {{"httpAddr", "nobody:8091"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, errorJSON("node not found"));
}

// A data node announces itself to one meta node; gossip spreads it to all.
TEST_F(InProcessCluster, GossipCarriesADataNodesAnnouncementToEveryMetaNode) {
  ApiNode a(network, rpcIo, dir("a"), false), b(network, rpcIo, dir("b"), false), c(network, rpcIo, dir("c"), false);
  ASSERT_EQ(a.post("/join", {{"addr", b.httpAddr()}}).status, 200);
  ASSERT_EQ(a.post("/join", {{"addr", c.httpAddr()}}).status, 200);
  pinternal::CreateDataNodeCommand dataNode;
  dataNode.set_tcpaddr("d1:8088");
  // The record is written straight to the store and not through /add-data, so no data node has to
  // answer. It takes ID 4, after the three meta nodes, which the cluster views below rely on.
  ASSERT_FALSE(a.store().apply(command(internal::CommandType::CreateDataNodeCommand, dataNode)));
  caughtUp(b, a);
  caughtUp(c, a);

  // Only one node is told, and it is not the one that founded the cluster; the others can learn of
  // it only through gossip.
  Reply r = b.post("/announce", {}, R"({"tcpAddr":"d1:8088","httpAddr":"d1:8086","nodeType":"data","status":"ok"})");
  EXPECT_EQ(r.status, 204) << r.body;
  std::vector<ApiNode*> nodes = {&a, &b, &c};
  // Complete means that each table holds the data node and both other meta nodes. A node's entry
  // for itself is not required.
  auto everyoneKnows = [&] {
    for (ApiNode* n : nodes) {
      Announcements table = n->h().announcements();
      if (!table.contains("d1:8088")) return false;
      for (ApiNode* other : nodes) {
        if (other != n && !table.contains(other->raftAddr())) return false;
      }
    }
    return true;
  };
  // Peers are picked at random: run rounds until every table is complete.
  for (int round = 0; round < 50 && !everyoneKnows(); ++round) {
    // Each pass runs one round on every node, and a round that returns an error fails the test.
    // The limit of 50 passes keeps a broken exchange from looping forever; the assertion below
    // then reports it.
    for (ApiNode* n : nodes) EXPECT_FALSE(n->h().gossipAnnouncements());
  }
  ASSERT_TRUE(everyoneKnows());
  // Meta nodes are keyed by their Raft address, the data node by its TCP address.
  EXPECT_EQ(a.h().announcements().at(b.raftAddr()).HTTPAddr, b.httpAddr());
  // Every cluster view shows what the data node announced.
  for (ApiNode* n : nodes) {
    Reply view = n->post("/show-cluster", {}, "", "GET");
    EXPECT_EQ(view.status, 200);
    // The store record was created with the TCP address alone, so the HTTP address and the status
    // can only come from the announcement. The announcement gave no version, hence "unknown".
    EXPECT_NE(view.body.find(R"({"id":4,"version":"unknown","tcpAddr":"d1:8088","httpAddr":"d1:8086",)"
                             R"("httpScheme":"http","status":"ok"})"),
              std::string::npos)
        << view.body;
  }
}

TEST_F(InProcessCluster, ASingleNodeAddsRemovesAndMovesDataNodes) {
  ApiNode a(network, rpcIo, dir("a"), true);
  iopool::IoPool dataIo{2};
  auto createDatabase = [&](const std::string& name) {
    pinternal::CreateDatabaseCommand p;
    p.set_name(name);
    return a.store().apply(command(internal::CommandType::CreateDatabaseCommand, p));
  };
  ASSERT_FALSE(createDatabase("_internal"));
  auto internalReplicaN = [&] {
    const DatabaseInfo* db = a.store().snapshot()->Database("_internal");
    // The value -1 keeps an absent database apart from a real replica count.
    return db ? db->RetentionPolicy("")->ReplicaN : -1;
  };
  ASSERT_EQ(internalReplicaN(), 1);

  // Each fake data node registers itself through the store while it answers.
  std::vector<std::unique_ptr<tests::fakes::FakeDataNode>> nodes;
  // Starts a fake data node and returns its address. When the join request arrives, the script
  // writes the node's record before it answers, so the ID in the answer is the one the store
  // assigned. The script captures the address by value because the local variable is gone by the
  // time it runs.
  auto joiningNode = [&] {
    auto node = std::make_unique<tests::fakes::FakeDataNode>(dataIo);
    std::string addr = node->addr();
    node->script(rpc::JoinClusterRequestMessage, [&a, addr](const tests::fakes::Received&) {
      pinternal::CreateDataNodeCommand p;
      p.set_tcpaddr(addr);
      EXPECT_FALSE(a.store().apply(command(internal::CommandType::CreateDataNodeCommand, p)));
      uint64_t id = a.store().dataNodeByTCPHost(addr)->ID;
      return tests::fakes::Reply::answer(rpc::JoinClusterResponse{.NodeID = id, .TCPHost = addr, .Err = {}});
    });
    nodes.push_back(std::move(node));
    return addr;
  };
  // The replica count expected after each addition. With one data node it stays at 1; the second
  // raises it to 2 and the third to 3; the fourth leaves it at 3, the upper limit.
  for (int64_t want : {1, 2, 3, 3}) {
    std::string addr = joiningNode();
    Reply r = a.post("/add-data", {{"addr", addr}});
    EXPECT_EQ(r.status, 200) << r.body;
    uint64_t id = a.store().dataNodeByTCPHost(addr)->ID;
    // The handler fills in only the ID and the TCP address, so the other fields are expected to be
    // empty.
    EXPECT_EQ(r.body, R"({"id":)" + std::to_string(id) + R"(,"version":"","tcpAddr":")" + addr +
                          R"(","httpAddr":"","httpScheme":""})" + "\n");
    EXPECT_EQ(internalReplicaN(), want);
  }

  // Removal sends the leave request, then deletes the record.
  std::string first = nodes[0]->addr();
  Reply r = a.post("/remove-data", {{"addr", first}});
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_FALSE(a.store().dataNodeByTCPHost(first));
  // The handler does not wait for an answer to the leave request, so it may still be on its way
  // when the 204 arrives. Two requests are expected in all, the join and the leave; counting
  // before both are in could fail by chance.
  EXPECT_TRUE(nodes[0]->waitForRequests(2));
  EXPECT_EQ(nodes[0]->count(rpc::LeaveClusterRequestMessage), 1u);
  // With force the handler skips the leave request and only deletes the record, which leaves two
  // of the four nodes.
  r = a.post("/remove-data", {{"addr", nodes[1]->addr()}, {"force", "true"}});
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(a.store().snapshot()->DataNodes.size(), 2u);

  // A move to an address whose node reports another address is refused.
  testing::StatusServer elsewhere([](httpx::Request&, httpx::ResponseWriter& w) {
    // The reply passes the node type check, so the refusal can come only from the address that
    // differs from newAddr.
    w.write(R"({"nodeType":"data","tcpAddr":"elsewhere:8088"})");
  });
  r = a.post("/update-data", {{"oldAddr", nodes[2]->addr()}, {"newAddr", elsewhere.address()}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, errorJSON(R"(data node must be added using: \"elsewhere:8088\")"));
  // The new address is verified before the record is changed, so a refused move leaves the old
  // record in place.
  EXPECT_TRUE(a.store().dataNodeByTCPHost(nodes[2]->addr()));
}

}  // namespace
}  // namespace korvand::meta::httpapi
