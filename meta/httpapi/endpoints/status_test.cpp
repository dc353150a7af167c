// The status, ping and cluster views through a real server on loopback over
// a fake store.
#include "meta/httpapi/endpoints/status.h"

#include <gtest/gtest.h>

#include "meta/httpapi/handler.h"
#include "meta/httpapi/testing/fake_store.h"
#include "meta/httpapi/testing/reply.h"
#include "pkg/httpx/server.h"

namespace korvand::meta::httpapi {
namespace {

// The fake store with a settable Raft view and, optionally, no metadata yet.
class RaftViewStore : public testing::FakeStore {
 public:
  // While this is empty the node has no leader: "/ping" answers 503, but "/status" still answers
  // 200 with an empty leader.
  std::string leaderAddr;
  std::vector<std::string> peerAddrs;
  // Addresses are host:port without a scheme, the form address() gives, so one node can be listed
  // as a peer of another.
  std::vector<std::string> others;
  bool noMetadata = false;

  std::string leader() override { return leaderAddr; }
  std::vector<std::string> peers() override { return peerAddrs; }
  std::vector<std::string> otherMetaServersHTTP() override { return others; }
  // A null snapshot stands for a node without metadata, which differs from metadata with empty
  // lists: the first gives 204, the second 200 with nulls.
  store::DataPtr snapshot() override { return noMetadata ? nullptr : FakeStore::snapshot(); }
};

// The Raft address equals the TCP address of node 1 in ClusterView::cluster(), which is why that
// node shows version 1.8.9 there without any announcement.
struct OwnAddresses : ServiceView {
  std::string RemoteHTTPAddr() const override { return "meta1:8091"; }
  std::string RemoteRaftAddr() const override { return "meta1:8089"; }
  std::string Version() const override { return "1.8.9"; }
};

using testing::Reply;

// One handler behind its own loopback server. Members are destroyed in reverse order, so the
// server goes before the handler it calls, and the handler before the service view and the store
// it points to. Keep that order when adding members.
class StatusNode {
 public:
  // The service view and the stores are set before the server starts, so no request can meet a
  // handler without them. The server's callback captures this, so the object must stay where it
  // was built.
  StatusNode() {
    config_ = NewConfig();
    auto h = handler::newHandler(config_, logger::Logger::nop());
    EXPECT_TRUE(h) << h.error().text();
    h_ = std::move(*h);
    h_->setService(&service_);
    h_->setStores({.metadata = &store, .membership = &store, .users = &store});
    server_ = std::make_unique<httpx::Server>([this](httpx::Request& r, httpx::ResponseWriter& w) { h_->ServeHTTP(r, w); });
    // Port 0 lets the system pick a free port, so several nodes can run in one test. listen()
    // returns an error that tests false on success.
    EXPECT_FALSE(server_->listen("127.0.0.1:0"));
    server_->start();
  }

  // A request that gets no reply at all fails the test here and returns an empty Reply, so that
  // the caller's own checks fail as well instead of reading a missing result.
  Reply get(const std::string& target) {
    httpx::ClientRequest req;
    req.method = "GET";
    req.url = "http://" + server_->boundAddress() + target;
    auto res = client_.send(std::move(req));
    EXPECT_TRUE(res) << res.error().text();
    if (!res) return {};
    return {res->status, res->header, res->body};
  }

  handler& h() { return *h_; }
  std::string address() const { return server_->boundAddress(); }

  RaftViewStore store;

 private:
  Config config_;
  OwnAddresses service_;
  std::unique_ptr<handler> h_;
  std::unique_ptr<httpx::Server> server_;
  httpx::Client client_;
};

// ---- ping ----

TEST(Ping, NamesTheLeaderWithoutLineEnd) {
  StatusNode node;
  node.store.leaderAddr = "meta1:8089";
  // "all=true" passes here because the store lists no other meta nodes. The expected body has no
  // newline at its end, unlike the "/status" and "/show-cluster" bodies.
  for (const char* target : {"/ping", "/ping?all=", "/ping?all=true"}) {
    Reply r = node.get(target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body, R"({"addr":"meta1:8089"})") << target;
    EXPECT_EQ(r.header.get("Content-Type"), "application/json") << target;
  }
}

TEST(Ping, RefusesWithoutLeaderOrWhenClosing) {
  StatusNode node;
  Reply none = node.get("/ping");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.body, R"({"error":"one or more metaservers not up"})");

  node.store.leaderAddr = "meta1:8089";
  // This closes the handler but not the server, so the node still accepts connections and answers
  // 503 itself. A leader is set first, so the refusal can come only from closing.
  EXPECT_FALSE(node.h().Close());
  for (const char* target : {"/ping", "/status"}) {
    Reply closed = node.get(target);
    EXPECT_EQ(closed.status, 503) << target;
    EXPECT_EQ(closed.body, R"({"error":"server closed"})") << target;
  }
}

TEST(Ping, AllAsksEveryOtherMetaNodeForTheSameLeader) {
  // Peers: one that agrees, one that names another leader, one without a
  // leader (503), and an address nobody listens on.
  StatusNode agrees, disagrees, leaderless;
  // The peers live outside the loop because each case's node connects to them while it answers.
  agrees.store.leaderAddr = "meta1:8089";
  disagrees.store.leaderAddr = "meta2:8089";
  // The node is destroyed when the lambda returns, which frees its port; only the copied address
  // string is left.
  std::string unreachable = [] {
    StatusNode gone;
    return gone.address();
  }();

  struct Case {
    const char* name;
    std::vector<std::string> others;
    int status;
  };
  // The unreachable and the leaderless peers must each turn the answer into 503. The unreachable
  // one comes first in its case, so an agreeing peer after it must not cover up the failure.
  const std::vector<Case> cases = {
      {"all agree", {agrees.address(), agrees.address()}, 200},
      {"one names another leader", {agrees.address(), disagrees.address()}, 503},
      {"one has no leader", {leaderless.address()}, 503},
      {"one unreachable", {unreachable, agrees.address()}, 503},
  };
  for (const Case& c : cases) {
    StatusNode node;
    node.store.leaderAddr = "meta1:8089";
    node.store.others = c.others;
    Reply r = node.get("/ping?all=true");
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.status == 200 ? R"({"addr":"meta1:8089"})" : R"({"error":"one or more metaservers not up"})")
        << c.name;
    // Without "all" the peers are not asked.
    EXPECT_EQ(node.get("/ping").status, 200) << c.name;
  }
}

// ---- status ----

TEST(Status, DescribesThisNodesRaftView) {
  // Without peers the list is null rather than []. Once two are set, they appear in the order the
  // store gives them.
  StatusNode node;
  Reply empty = node.get("/status");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.header.get("Content-Type"), "application/json");
  EXPECT_EQ(empty.body,
            R"({"nodeType":"meta","leader":"","httpAddr":"meta1:8091","raftAddr":"meta1:8089","peers":null})"
            "\n");

  node.store.leaderAddr = "meta2:8089";
  node.store.peerAddrs = {"meta1:8089", "meta2:8089"};
  EXPECT_EQ(node.get("/status").body,
            R"({"nodeType":"meta","leader":"meta2:8089","httpAddr":"meta1:8091","raftAddr":"meta1:8089",)"
            R"("peers":["meta1:8089","meta2:8089"]})"
            "\n");
}

// ---- cluster view ----

class ClusterView : public ::testing::Test {
 protected:
  // The lambda reads clock_ on each call, so assigning to clock_ in a test moves the time the
  // handler sees.
  void SetUp() override {
    setClock([this] { return clock_; });
  }
  // The installed lambda points into this fixture and must not outlive it.
  void TearDown() override { setClock(nullptr); }

  // The ids run against the addresses: data node 4 is data2 and 5 is data1, meta node 1 is meta1
  // and 2 is meta0. A reply in id order or in stored order would therefore fail the sorting test.
  static Data cluster() {
    Data d;
    auto node = [](uint64_t id, std::string http, std::string tcp) {
      NodeInfo n;
      n.ID = id;
      n.Host = std::move(http);
      n.TCPHost = std::move(tcp);
      return n;
    };
    d.MetaNodes = {node(1, "meta1:8091", "meta1:8089"), node(2, "meta0:8091", "meta0:8089")};
    d.DataNodes = {node(4, "", "data2:8088"), node(5, "", "data1:8088")};
    return d;
  }
  // The announcement is dated back from the test clock: an age of 5 gives a time 5,000,000,000
  // nanoseconds before clock_.
  Announcement announced(std::string tcpAddr, std::string nodeType, int64_t ageSeconds) {
    Announcement a;
    a.TCPAddr = std::move(tcpAddr);
    a.HTTPScheme = "https";
    a.Time = timeutil::Time::fromUnixNanos(clock_.unixNanos() - ageSeconds * 1'000'000'000);
    a.NodeType = std::move(nodeType);
    a.Status = "joined";
    a.Version = "9.9";
    return a;
  }

  timeutil::Time clock_ = timeutil::Time::fromUnix(1'700'000'000, 0);
};

TEST_F(ClusterView, NoMetadataIsNoContent) {
  StatusNode node;
  node.store.noMetadata = true;
  Reply r = node.get("/show-cluster");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header.get("Content-Type"), "application/json");
}

// The fake store starts with metadata that holds no nodes, so the reply has a body, unlike the 204
// above.
TEST_F(ClusterView, EmptyListsAreNull) {
  StatusNode node;
  Reply r = node.get("/show-cluster");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"data":null,"meta":null})"
                    "\n");
}

TEST_F(ClusterView, SortedNodesWithFreshLivenessOnly) {
  StatusNode node;
  node.store.setData(cluster());
  // A fresh data announcement whose address differs in case and blanks,
  // a stale one, a fresh one from the other meta node, and one of an
  // unknown type that changes nothing.
  Announcement fresh = announced("  DATA1:8088 ", "data", 5);
  fresh.HTTPAddr = "data1:8086";
  node.h().storeAnnouncement(fresh);
  // At 30 seconds this one is too old to count, while the 5 seconds of data1 are not. Node 4
  // therefore shows an empty version and no status key.
  Announcement stale = announced("data2:8088", "data", 30);
  stale.HTTPAddr = "data2:8086";
  node.h().storeAnnouncement(stale);
  // The announcement says "https", yet the expected entry for meta0 has "http": of the peer's
  // gossip, only the version shows up in the meta list.
  Announcement peer = announced("meta0:8089", "meta", 1);
  peer.HTTPAddr = "meta0:8091";
  peer.Version = "1.8.8";
  node.h().storeAnnouncement(peer);
  // Its HTTP address equals the TCP address of node 4, so a lookup that ignored the node type or
  // compared the wrong field would fill that entry.
  Announcement other = announced("data2:8088x", "gateway", 1);
  other.HTTPAddr = "data2:8088";
  node.h().storeAnnouncement(other);

  Reply r = node.get("/show-cluster");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"data":[)"
            R"({"id":5,"version":"9.9","tcpAddr":"data1:8088","httpAddr":"data1:8086","httpScheme":"https","status":"joined"},)"
            R"({"id":4,"version":"","tcpAddr":"data2:8088","httpAddr":"","httpScheme":""}],)"
            R"("meta":[)"
            R"({"id":2,"addr":"meta0:8091","httpScheme":"http","tcpAddr":"meta0:8089","version":"1.8.8"},)"
            R"({"id":1,"addr":"meta1:8091","httpScheme":"http","tcpAddr":"meta1:8089","version":"1.8.9"}]})"
            "\n");

  // Once the peer's gossip is stale it shows no version; this node always does.
  clock_ = timeutil::Time::fromUnix(clock_.unixNanos() / 1'000'000'000 + 60, 0);
  // Sixty seconds on, the peer's announcement is 61 seconds old and that of data1 is 65, so
  // "joined" must be gone too.
  Reply later = node.get("/show-cluster");
  EXPECT_NE(later.body.find(R"("tcpAddr":"meta0:8089","version":"")"), std::string::npos) << later.body;
  EXPECT_NE(later.body.find(R"("tcpAddr":"meta1:8089","version":"1.8.9")"), std::string::npos) << later.body;
  EXPECT_EQ(later.body.find("joined"), std::string::npos) << later.body;
}

// Blanks do not count as empty: two strings of blanks match each other, while two empty strings do
// not.
TEST(AddrEqual, IgnoresCaseAndBlanksButNeverMatchesEmpty) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  for (const Case& c : std::vector<Case>{{"host:1", "host:1", true},
                                         {" Host:1\t", "hOST:1", true},
                                         {"host:1", "host:2", false},
                                         {"", "", false},
                                         {"host:1", "", false},
                                         {"  ", "  ", true}}) {
    EXPECT_EQ(addrEqual(c.a, c.b), c.equal) << '"' << c.a << "\" vs \"" << c.b << '"';
  }
}

}  // namespace
}  // namespace korvand::meta::httpapi
