// The data-node membership endpoints through a real server, with a fake data
// node answering the join and leave requests.
#include <gtest/gtest.h>

#include "meta/httpapi/testing/membership.h"
#include "tests/fakes/fake_data_node.h"

namespace korvand::meta::httpapi {
namespace {

using namespace std::chrono_literals;
using testing::MemberNode;
using testing::MemberStore;
using testing::errorJSON;
using testing::Reply;
using testing::Splitter;
using testing::StatusServer;
using tests::fakes::FakeDataNode;
using tests::fakes::Received;

// The whole body an add or update must answer with, final newline included; the version and HTTP
// fields stay empty because these tests create records from a TCP address alone. ID 3 with address
// h:1 gives {"id":3,"version":"","tcpAddr":"h:1","httpAddr":"","httpScheme":""}. The address is
// pasted in unescaped, so it must hold no quotes or backslashes.
std::string dataNodeJSON(uint64_t id, const std::string& tcpAddr) {
  return R"({"id":)" + std::to_string(id) + R"(,"version":"","tcpAddr":")" + tcpAddr +
         R"(","httpAddr":"","httpScheme":""})" + "\n";
}
// UnmarshalBinary returns an error that tests false on success. A failed decode is only recorded,
// so the caller still gets a request, possibly half filled.
rpc::JoinClusterRequest joinRequest(const Received& r) {
  rpc::JoinClusterRequest req;
  EXPECT_FALSE(req.UnmarshalBinary(r.value));
  return req;
}

class DataNodeEndpoints : public ::testing::Test {
 protected:
  // The two meta nodes take IDs 1 and 2 from the counter that data nodes share, so the first data
  // node created in a test has ID 3 and the second 4. Expected bodies and error texts rely on
  // this.
  DataNodeEndpoints() {
    Data d;
    EXPECT_FALSE(d.CreateMetaNode("meta1:8091", "meta1:8089"));
    EXPECT_FALSE(d.CreateMetaNode("meta2:8091", "meta2:8089"));
    store.setData(std::move(d));
  }

  // The fake data node registers itself in the metadata while it answers a
  // join, as a real one does through its own meta client; `registerAs` is
  // the address it records (its own unless a test says otherwise).
  void registerOnJoin(FakeDataNode& node, std::string registerAs = {}) {
    // The script runs later, when a join arrives, so it holds registerAs by value. It holds the
    // fixture and the node by reference, and both must outlive the last request.
    node.script(rpc::JoinClusterRequestMessage, [this, &node, registerAs](const Received& r) {
      std::string addr = registerAs.empty() ? node.addr() : registerAs;
      // A join for an address already on record creates nothing. The update test needs this: the
      // record has been moved by the time the node is asked to rejoin.
      if (!store.dataNodeByTCPHost(addr)) {
        EXPECT_FALSE(store.change([&](Data& d) { return d.CreateDataNode(addr); }));
      }
      // The ID is read back from the store, because the update endpoint compares the ID the node
      // names with that of the record it moved.
      auto self = store.dataNodeByTCPHost(addr);
      (void)r;
      return tests::fakes::Reply::answer(rpc::JoinClusterResponse{.NodeID = self->ID, .TCPHost = addr, .Err = {}});
    });
  }

  void addInternalDatabase(int64_t replicaN) {
    EXPECT_FALSE(store.change([&](Data& d) {
      if (Error err = d.CreateDatabase("_internal")) return err;
      RetentionPolicyInfo rp;
      rp.Name = "monitor";
      rp.ReplicaN = replicaN;
      // Seven days in nanoseconds, 604,800,000,000,000. The LL suffix makes the whole product 64
      // bits wide; in 32-bit int it would overflow.
      rp.Duration = 7LL * 24 * 3600 * 1'000'000'000;
      return d.CreateRetentionPolicy("_internal", &rp, true);
    }));
  }
  // Yields -1 when the lookup fails or finds no policy, a value no test sets as a replica count.
  // The result is tested before the pointer inside it.
  int64_t internalReplicaN() {
    auto rp = store.snapshot()->RetentionPolicy("_internal", "monitor");
    return rp && *rp ? (*rp)->ReplicaN : -1;
  }

  // Order matters: the meta node is built from the store and the I/O pool, and as the last member
  // it is destroyed first, while both still exist.
  iopool::IoPool io{2};
  MemberStore store;
  MemberNode meta{store, io};
};

// ---- Refusals that come before any work ----

TEST_F(DataNodeEndpoints, MissingParametersAreRefused) {
  struct Case {
    std::string path;
    std::initializer_list<std::pair<const char*, std::string>> form;
    std::string error;
  } cases[] = {
      {"/add-data", {}, "addr is required"},
      {"/remove-data", {{"tcpAddr", "h:1"}}, "addr is required"},
      {"/update-data", {{"newAddr", "h:2"}}, "oldAddr is required"},
      {"/update-data", {{"oldAddr", "h:1"}}, "newAddr is required"},
  };
  // Each form lacks one required parameter. The remove case does send an address, but under
  // "tcpAddr", which shows that only the name "addr" counts.
  for (const Case& c : cases) {
    Reply r = meta.post(c.path, c.form);
    EXPECT_EQ(r.status, 400) << c.path;
    EXPECT_EQ(r.header.get("Content-Type"), "application/json") << c.path;
    EXPECT_EQ(r.body, errorJSON(c.error)) << c.path;
  }
}

TEST_F(DataNodeEndpoints, AClosedHandlerAnswersServerClosed) {
  (void)meta.h().Close();
  // One form carries the parameters of all three endpoints, so no request can be refused with 400
  // for a missing one instead of showing the closed state.
  for (const char* path : {"/add-data", "/remove-data", "/update-data"}) {
    Reply r = meta.post(path, {{"addr", "h:1"}, {"oldAddr", "h:1"}, {"newAddr", "h:2"}});
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.body, errorJSON("server closed")) << path;
  }
}

// A follower sends nothing to the data node: it redirects first.
TEST_F(DataNodeEndpoints, AFollowerRedirectsBeforeAnyDataNodeRequest) {
  FakeDataNode node(io);
  registerOnJoin(node);
  // Registering the node gives remove and update a known address, so a refusal for an unknown node
  // cannot stand in for the redirect.
  EXPECT_FALSE(store.change([&](Data& d) { return d.CreateDataNode(node.addr()); }));
  store.leading = false;
  store.setLeaderHTTP("meta2:8091");
  std::string a = node.addr();
  struct Case {
    std::string path;
    std::initializer_list<std::pair<const char*, std::string>> form;
    std::string query;
  } cases[] = {
      {"/add-data", {{"addr", "127.0.0.1:9"}}, "addr=127.0.0.1%3A9"},
      {"/remove-data", {{"addr", a}}, "addr=" + httpx::queryEscape(a)},
      {"/update-data", {{"oldAddr", a}, {"newAddr", a}}, "newAddr=" + httpx::queryEscape(a) + "&oldAddr=" +
                                                              httpx::queryEscape(a)},
  };
  for (const Case& c : cases) {
    Reply r = meta.post(c.path, c.form);
    EXPECT_EQ(r.status, 307) << c.path;
    EXPECT_EQ(r.header.get("Location"), "http://meta2:8091" + c.path + "?" + c.query);
  }
  // Without a leader address there is nowhere to redirect to, so the reply becomes 503. The two
  // checks at the end cover all four requests, and the test's own store.change does not show up in
  // recorded().
  store.setLeaderHTTP("");
  Reply r = meta.post("/remove-data", {{"addr", a}});
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, errorJSON("no leader"));
  EXPECT_EQ(node.received().size(), 0u);
  EXPECT_TRUE(store.recorded().empty());
}

// ---- Adding ----

TEST_F(DataNodeEndpoints, AddJoinsTheNodeAndAnswersWithItsRecord) {
  FakeDataNode first(io), second(io);
  registerOnJoin(first);
  registerOnJoin(second);

  Reply r = meta.post("/add-data", {{"addr", first.addr()}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.get("Content-Type"), "application/json");
  EXPECT_EQ(r.body, dataNodeJSON(3, first.addr()));
  r = meta.post("/add-data", {{"addr", second.addr()}});
  EXPECT_EQ(r.body, dataNodeJSON(4, second.addr()));

  // ASSERT rather than EXPECT, because the next line reads the first received request and must not
  // run on an empty list.
  ASSERT_EQ(first.count(rpc::JoinClusterRequestMessage), 1u);
  rpc::JoinClusterRequest req = joinRequest(first.received()[0]);
  EXPECT_EQ(req.NodeAddr, first.addr());
  // These are the first addresses given to CreateMetaNode, in creation order, not the second ones
  // on port 8089.
  EXPECT_EQ(req.MetaAddrs, (std::vector<std::string>{"meta1:8091", "meta2:8091"}));
  EXPECT_TRUE(req.ImportMetaData) << "the first data node imports the metadata";
  EXPECT_FALSE(req.IsRejoining);
  EXPECT_FALSE(joinRequest(second.received()[0]).ImportMetaData);
  // No "_internal" database: nothing to replicate.
  EXPECT_TRUE(store.recorded().empty());
}

TEST_F(DataNodeEndpoints, AddingAKnownNodeSendsNothingAndChangesNothing) {
  FakeDataNode node(io);
  registerOnJoin(node);
  // This record takes ID 3, which leaves 4 for the node under test. It also makes two data nodes
  // against one replica, so a wrongly repeated add would raise the count to 2 and be noticed
  // below.
  EXPECT_FALSE(store.change([&](Data& d) { return d.CreateDataNode("other:8088"); }));
  EXPECT_FALSE(store.change([&](Data& d) { return d.CreateDataNode(node.addr()); }));
  addInternalDatabase(1);

  Reply r = meta.post("/add-data", {{"addr", node.addr()}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, dataNodeJSON(4, node.addr()));
  EXPECT_EQ(node.received().size(), 0u);
  EXPECT_EQ(internalReplicaN(), 1);
}

TEST_F(DataNodeEndpoints, EachAdditionRaisesTheInternalReplicationUpToThree) {
  addInternalDatabase(1);
  // Each fake is held by pointer because its script keeps a reference to it; the object must stay
  // in place when the vector grows.
  std::vector<std::unique_ptr<FakeDataNode>> nodes;
  // The replica count wanted after each addition: it follows the number of data nodes and stops at
  // three.
  for (int64_t want : {1, 2, 3, 3}) {
    nodes.push_back(std::make_unique<FakeDataNode>(io));
    registerOnJoin(*nodes.back());
    Reply r = meta.post("/add-data", {{"addr", nodes.back()->addr()}});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(internalReplicaN(), want) << "after " << nodes.size() << " data nodes";
  }
  // Four additions cause two writes: with one node the policy already has 1 replica, and with the
  // fourth it is already at 3.
  EXPECT_EQ(store.recorded(), (std::vector<std::string>{"updateRetentionPolicy _internal monitor 2",
                                                        "updateRetentionPolicy _internal monitor 3"}));
}

TEST_F(DataNodeEndpoints, AddReportsRefusalsAndFailures) {
  FakeDataNode refusing(io);
  refusing.script(rpc::JoinClusterRequestMessage,
                  tests::fakes::Reply::answer(rpc::JoinClusterResponse{.NodeID = 0, .TCPHost = {},
                                                                       .Err = Error::message("disk \"full\"")}));
  Reply r = meta.post("/add-data", {{"addr", refusing.addr()}});
  EXPECT_EQ(r.status, 500);
  // The expected text is written with its JSON escapes in place, since the quotes in the node's
  // message must reach the client escaped.
  EXPECT_EQ(r.body, errorJSON(R"(disk \"full\")"));

  // Nobody listens there.
  r = meta.post("/add-data", {{"addr", "127.0.0.1:1"}});
  EXPECT_EQ(r.status, 500);
  // Only the start is compared, as the rest is the text of the failed connection.
  EXPECT_TRUE(r.body.starts_with(R"({"error":"rpc error: )")) << r.body;

  // The replication change fails after the node joined.
  addInternalDatabase(1);
  // With this record present the joining node is the second one, so the policy has to go from 1 to
  // 2 and a write is attempted. Were it the only data node, no write would be due and writeError
  // would stay unseen.
  EXPECT_FALSE(store.change([&](Data& d) { return d.CreateDataNode("other:8088"); }));
  FakeDataNode node(io);
  registerOnJoin(node);
  store.writeError = Error::message("raft is busy");
  r = meta.post("/add-data", {{"addr", node.addr()}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, errorJSON("raft is busy"));
  // The joined node keeps its record although the request failed: other:8088 and the new node make
  // two.
  EXPECT_EQ(store.snapshot()->DataNodes.size(), 2u);
}

// ---- Removing ----

TEST_F(DataNodeEndpoints, RemoveTellsTheNodeToLeaveUnlessForced) {
  // Only the exact text "true" forces a removal. "TRUE" and "1" behave like a missing parameter,
  // and the leave request is still sent.
  struct Case {
    std::string force;
    bool leaveSent;
  } cases[] = {{"", true}, {"true", false}, {"TRUE", true}, {"1", true}};
  for (const Case& c : cases) {
    FakeDataNode node(io);
    EXPECT_FALSE(store.change([&](Data& d) { return d.CreateDataNode(node.addr()); }));
    // The ID is taken before the request, because the record is gone afterwards and the recorded
    // write names the ID.
    uint64_t id = store.dataNodeByTCPHost(node.addr())->ID;
    Reply r = c.force.empty() ? meta.post("/remove-data", {{"addr", node.addr()}})
                              : meta.post("/remove-data", {{"addr", node.addr()}, {"force", c.force}});
    EXPECT_EQ(r.status, 204) << "force=" << c.force;
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(store.dataNodeByTCPHost(node.addr())) << "force=" << c.force;
    EXPECT_EQ(store.recorded().back(), "deleteDataNode " + std::to_string(id));
    if (c.leaveSent) {
      // The test waits until the fake has noted the leave request instead of assuming that the
      // HTTP reply comes after it, and stops here if none arrives.
      ASSERT_TRUE(node.waitForRequests(1)) << "force=" << c.force;
      rpc::LeaveClusterRequest req;
      EXPECT_FALSE(req.UnmarshalBinary(node.received()[0].value));
      EXPECT_EQ(node.received()[0].type, rpc::LeaveClusterRequestMessage);
      EXPECT_EQ(req.NodeAddr, node.addr());
    } else {
      EXPECT_EQ(node.received().size(), 0u) << "force=" << c.force;
    }
  }
}

TEST_F(DataNodeEndpoints, RemoveFailures) {
  Reply r = meta.post("/remove-data", {{"addr", "nowhere:8088"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, errorJSON("node not found: nowhere:8088"));

  // The leave request cannot be sent: the record stays.
  EXPECT_FALSE(store.change([&](Data& d) { return d.CreateDataNode("127.0.0.1:1"); }));
  r = meta.post("/remove-data", {{"addr", "127.0.0.1:1"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.starts_with(R"({"error":"rpc error: )")) << r.body;
  EXPECT_TRUE(store.dataNodeByTCPHost("127.0.0.1:1"));

  // Nobody listens at this address, so without force the request would end at the leave call.
  // Force skips that call and lets the store's own error come through.
  store.writeError = Error::message("raft is busy");
  r = meta.post("/remove-data", {{"addr", "127.0.0.1:1"}, {"force", "true"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, errorJSON("raft is busy"));
}

// ---- Moving a record to a new address ----

// A data node whose cluster address answers both its RPCs and "/status".
class MovedDataNode {
 public:
  // The front address is the one tests hand out; behind it sit the status server and the RPC fake,
  // so both must have their addresses before the front is built.
  explicit MovedDataNode(iopool::IoPool& io)
      : rpc(io),
        status([this](httpx::Request&, httpx::ResponseWriter& w) {
          // The server runs this handler on its own thread while the test thread may be calling
          // setStatus, so code and body are read under one lock and match each other.
          std::lock_guard lock(mu_);
          w.writeHeader(statusCode);
          w.write(statusBody);
        }),
        front(status.address(), rpc.addr()) {
    // Set in the constructor body because the reply has to name the front's address, known only
    // once the front exists. The "extra" field checks that unknown fields are tolerated.
    setStatus(200, R"({"nodeType":"data","tcpAddr":")" + front.address() + R"(","extra":1})");
  }
  void setStatus(int code, std::string body) {
    std::lock_guard lock(mu_);
    statusCode = code;
    statusBody = std::move(body);
  }
  std::string addr() const { return front.address(); }

  FakeDataNode rpc;

 private:
  std::mutex mu_;  // guards the status reply
  int statusCode = 200;
  std::string statusBody;
  // Keep this after the mutex and reply fields its handler reads and before the front, which takes
  // its address. Members are built in this order and destroyed in reverse.
  StatusServer status;
  Splitter front;
};

TEST_F(DataNodeEndpoints, UpdateMovesTheRecordAndRejoinsTheNode) {
  MovedDataNode moved(io);
  EXPECT_FALSE(store.change([&](Data& d) { return d.CreateDataNode("old:8088"); }));
  // The node must answer under the front's address. Under the fake's own address the script would
  // create a second record and name that record's ID, and the update would fail.
  registerOnJoin(moved.rpc, moved.addr());

  Reply r = meta.post("/update-data", {{"oldAddr", "old:8088"}, {"newAddr", moved.addr()}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, dataNodeJSON(3, moved.addr()));
  // The update reply names no content type; the server's sniffing does.
  EXPECT_EQ(r.header.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(store.dataNodeByTCPHost("old:8088"));
  ASSERT_EQ(moved.rpc.count(rpc::JoinClusterRequestMessage), 1u);
  rpc::JoinClusterRequest req = joinRequest(moved.rpc.received()[0]);
  // A rejoin never asks for a metadata import here, even though this is the only data node, a case
  // in which an add sets ImportMetaData.
  EXPECT_TRUE(req.IsRejoining);
  EXPECT_FALSE(req.ImportMetaData);
  EXPECT_EQ(req.NodeAddr, moved.addr());

  // The same address again: verified and rejoined once more.
  r = meta.post("/update-data", {{"oldAddr", moved.addr()}, {"newAddr", moved.addr()}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(moved.rpc.count(rpc::JoinClusterRequestMessage), 2u);
}

TEST_F(DataNodeEndpoints, UpdateRefusesUnknownAndTakenAddresses) {
  EXPECT_FALSE(store.change([&](Data& d) { return d.CreateDataNode("a:8088"); }));
  EXPECT_FALSE(store.change([&](Data& d) { return d.CreateDataNode("b:8088"); }));
  Reply r = meta.post("/update-data", {{"oldAddr", "c:8088"}, {"newAddr", "d:8088"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body,
            errorJSON("no data node with bind address c:8088 exists. A bind address is a host:port combination."));
  // The new address belongs to a different record, which is refused. Old and new address being
  // equal is allowed, as the test above shows.
  r = meta.post("/update-data", {{"oldAddr", "a:8088"}, {"newAddr", "b:8088"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, errorJSON("cannot update data node a:8088 to b:8088; b:8088 is already part of cluster"));
  EXPECT_TRUE(store.recorded().empty());
}

TEST_F(DataNodeEndpoints, UpdateChecksTheNodeAtTheNewAddress) {
  MovedDataNode moved(io);
  EXPECT_FALSE(store.change([&](Data& d) { return d.CreateDataNode("old:8088"); }));
  // An unusable status reply gives 502, while a readable one that describes the wrong node gives
  // 400. An empty error means the exact text is not compared. The cases can share old:8088 because
  // a failed check leaves the record where it was.
  struct Case {
    int code;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {503, "{}", 502, "data node responded with 503"},
      {200, "not json", 502, ""},  // the parser's own text
      {200, R"({"nodeType":7})", 502, ""},
      {200, R"({"nodeType":"meta","tcpAddr":")" + moved.addr() + R"("})", 400,
       R"(node did not report itself as a data node. Got \"meta\")"},
      {200, R"({"nodeType":"data","tcpAddr":"elsewhere:8088"})", 400,
       R"(data node must be added using: \"elsewhere:8088\")"},
  };
  for (const Case& c : cases) {
    moved.setStatus(c.code, c.body);
    Reply r = meta.post("/update-data", {{"oldAddr", "old:8088"}, {"newAddr", moved.addr()}});
    EXPECT_EQ(r.status, c.status) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.body, errorJSON(c.error));
    } else {
      // The bound comes from {"error":""}, which is 12 characters long.
      EXPECT_TRUE(r.body.starts_with(R"({"error":")") && r.body.size() > 12) << r.body;
    }
  }
  Reply r = meta.post("/update-data", {{"oldAddr", "old:8088"}, {"newAddr", "127.0.0.1:1"}});
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, errorJSON("data node 127.0.0.1:1 did not respond"));
  EXPECT_TRUE(store.recorded().empty()) << "no check passed, so nothing changed";
  EXPECT_EQ(moved.rpc.received().size(), 0u);
}

TEST_F(DataNodeEndpoints, UpdateFailsWhenTheRejoinedNodeNamesAnotherID) {
  MovedDataNode moved(io);
  EXPECT_FALSE(store.change([&](Data& d) { return d.CreateDataNode("old:8088"); }));
  // The address is right and only the ID is wrong: old:8088 was created with ID 3, and the node
  // claims 9.
  moved.rpc.script(rpc::JoinClusterRequestMessage, tests::fakes::Reply::answer(rpc::JoinClusterResponse{
                                                       .NodeID = 9, .TCPHost = moved.addr(), .Err = {}}));
  Reply r = meta.post("/update-data", {{"oldAddr", "old:8088"}, {"newAddr", moved.addr()}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, errorJSON("node has ID 9 but it should have 3"));

  store.writeError = Error::message("raft is busy");
  // The record had already moved before the failed rejoin, so it is now found under the new
  // address. The store error also shows that an update to the same address still writes.
  r = meta.post("/update-data", {{"oldAddr", moved.addr()}, {"newAddr", moved.addr()}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, errorJSON("raft is busy"));
}

}  // namespace
}  // namespace korvand::meta::httpapi
