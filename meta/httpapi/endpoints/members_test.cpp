// The meta-node membership endpoints through a real server over the fake
// store, with stand-ins for the nodes that are asked about themselves.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "meta/httpapi/testing/membership.h"
#include "tests/support/network.h"

namespace korvand::meta::httpapi {
namespace {

using testing::MemberNode;
using testing::MemberStore;
using testing::errorJSON;
using testing::Reply;
using testing::StatusServer;

// A node that answers "/status" with whatever a test sets and records the
// other requests it receives.
class OtherNode {
 public:
  // The handler runs on the server's side while the test sets answers, so it holds mu_ throughout.
  // Status queries return before the recording step, so requests() lists what came to other paths.
  OtherNode()
      : server_([this](httpx::Request& r, httpx::ResponseWriter& w) {
          std::lock_guard lock(mu_);
          if (r.path == "/status") {
            w.write(status_);
            return;
          }
          auto body = r.body();
          // One entry is method, path and body, such as "POST /remove httpAddr=localhost%3A8091",
          // so the tests also check how a form was encoded.
          requests_.push_back(r.method + " " + r.path + " " + std::string(body ? *body : "<unreadable>"));
          w.writeHeader(answer_);
        }) {}
  std::string address() const { return server_.address(); }
  void setStatus(std::string body) {
    std::lock_guard lock(mu_);
    status_ = std::move(body);
  }
  // A status naming the node itself by its real address.
  void announce(const std::string& leader, const std::string& peers) {
    // The leader goes inside JSON quotes, but peers is pasted in as raw JSON, so callers pass
    // "null", "[]" or a whole array.
    setStatus(R"({"nodeType":"meta","leader":")" + leader + R"(","httpAddr":")" + address() +
              R"(","raftAddr":"other:8089","peers":)" + peers + "}");
  }
  void setAnswer(int status) {
    std::lock_guard lock(mu_);
    answer_ = status;
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;  // guards the fields below
  std::string status_;
  // With 204 "/leave" goes on to its reset; a test sets another code to make the leader refuse.
  int answer_ = 204;
  std::vector<std::string> requests_;
  // Declared last so that it is built after the fields its handler uses and destroyed before them.
  StatusServer server_;
};

class MetaNodeEndpoints : public ::testing::Test {
 protected:
  // Seeds one member under the addresses FixedService reports, so the node under test is already
  // in its own cluster, with id 1. An Error tests true when set, hence EXPECT_FALSE.
  MetaNodeEndpoints() {
    store.raftPeers = {"localhost:8089"};
    Data d;
    EXPECT_FALSE(d.CreateMetaNode("localhost:8091", "localhost:8089"));
    store.setData(std::move(d));
  }

  iopool::IoPool io{1};
  MemberStore store;
  // Built from the store and the pool above it, so both must be declared first.
  MemberNode meta{store, io};
  OtherNode other;
};

// ---- Join ----

TEST_F(MetaNodeEndpoints, JoinAddsAFreshNode) {
  // No leader and null peers mark a node that belongs to no cluster yet.
  other.announce("", "null");
  Reply r = meta.post("/join", {{"addr", other.address()}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header.get("Content-Type"), "application/json");
  // The id is 2 because the fixture's own record took 1. The Raft address comes from the node's
  // status, since the form holds just addr.
  EXPECT_EQ(r.body, R"({"id":2,"version":"","httpAddr":")" + other.address() +
                        R"(","httpScheme":"http","raftAddr":"other:8089"})" + "\n");
  EXPECT_EQ(store.peers(), (std::vector<std::string>{"localhost:8089", "other:8089"}));
  EXPECT_EQ(store.recorded(), (std::vector<std::string>{"join " + other.address() + " other:8089"}));
}

TEST_F(MetaNodeEndpoints, JoinRefusesNodesThatCannotJoin) {
  std::string a = other.address();
  // errorJSON does not escape its argument, so the quotes around the address carry the backslashes
  // they have in the JSON reply.
  std::string q = "\\\"" + a + "\\\"";
  struct Case {
    std::string status;
    int code;
    std::string error;
  } cases[] = {
      {R"({"nodeType":"data","httpAddr":")" + a + R"("})", 400, "data node at " + q + " is not a meta node"},
      {R"({"nodeType":"meta","httpAddr":"host1:8091"})", 400,
       "meta node at " + q + R"( is configured with remote address \"host1:8091\")"},
      {"<html>", 500, "invalid status body from node at " + q},
      {R"({"nodeType":"meta","httpAddr":")" + a + R"(","leader":"x:8089","raftAddr":"other:8089",)"
       R"("peers":["x:8089","y:8089"]})",
       409, "meta node at " + q + " is a member of another cluster: leader=x:8089 peers=[x:8089 y:8089]"},
      {R"({"nodeType":"meta","httpAddr":")" + a + R"(","raftAddr":"other:8089","peers":["x:8089"]})", 409,
       "meta node at " + q + " is a member of another cluster: leader= peers=[x:8089]"},
  };
  for (const Case& c : cases) {
    other.setStatus(c.status);
    Reply r = meta.post("/join", {{"addr", a}});
    EXPECT_EQ(r.status, c.code) << c.status;
    EXPECT_EQ(r.body, errorJSON(c.error)) << c.status;
  }
  // MemberStore::join records a call before it checks anything, so an empty list shows that each
  // refusal came before the store was asked.
  EXPECT_TRUE(store.recorded().empty());

  Reply r = meta.post("/join", {});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, errorJSON("addr is required"));
  r = meta.post("/join", {{"addr", "127.0.0.1:1"}});
  EXPECT_EQ(r.status, 502);
  // The reason after the prefix is the connection's own error text and can vary. The 2 stands for
  // the closing quote and brace, so a longer body means that some reason was given.
  std::string prefix = R"({"error":"unable to determine if \"127.0.0.1:1\" is a meta node: )";
  EXPECT_TRUE(r.body.starts_with(prefix) && r.body.size() > prefix.size() + 2) << r.body;
}

TEST_F(MetaNodeEndpoints, APeerRejoinsWhateverItsStatusSays) {
  // Known to Raft under another spelling of its address.
  store.raftPeers.push_back(" OTHER:8089");
  // Such a leader and peers earn a stranger a 409. Here "other:8089" matches the listed "
  // OTHER:8089" once case and outer space are ignored, so the join goes through.
  other.announce("localhost:8089", R"(["localhost:8089","other:8089"])");
  Reply r = meta.post("/join", {{"addr", other.address()}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(store.recorded(), (std::vector<std::string>{"join " + other.address() + " other:8089"}));
}

TEST_F(MetaNodeEndpoints, JoinOnAFollowerRedirectsAndStoreFailuresAreReported) {
  other.announce("", "[]");
  store.leading = false;
  store.setLeaderHTTP("leader:8091");
  Reply r = meta.post("/join", {{"addr", other.address()}});
  EXPECT_EQ(r.status, 307);
  // post() sends the form as the query, and the redirect has to carry it on for the leader to get
  // the same request; the colon in the address becomes %3A.
  EXPECT_EQ(r.header.get("Location"), "http://leader:8091/join?addr=" + httpx::queryEscape(other.address()));

  store.leading = true;
  store.writeError = Error::message("raft: peer change in progress");
  r = meta.post("/join", {{"addr", other.address()}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, errorJSON("raft: peer change in progress"));
}

// With HTTPS on, the node is asked over TLS and the reply names "https".
TEST(MetaNodeEndpointsOverHTTPS, JoinAsksOverTLSAndAnswersTheHTTPSScheme) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("members-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto& cert = testsupport::testCertificate();
  // The temporary stream closes at the end of the statement, so the file is complete before a node
  // is given its path.
  std::ofstream(dir / "cert.pem") << cert.certificatePem;
  std::ofstream(dir / "key.pem") << cert.privateKeyPem;

  iopool::IoPool io{1};
  MemberStore store;
  // These settings affect how the handler reaches other nodes and which scheme it names.
  // MemberNode's own server still speaks plain HTTP, so post() works unchanged.
  MemberNode meta(store, io, [&](MetaConfig& m) {
    m.HTTPSEnabled = true;
    m.HTTPSCertificate = (dir / "cert.pem").string();
    m.HTTPSPrivateKey = (dir / "key.pem").string();
    m.HTTPSInsecureTLS = true;
  });
  std::mutex mu;  // guards self
  // The status must contain the server's address, which is known only once the server listens, so
  // it is filled in afterwards.
  std::string self;
  httpx::ServerOptions tls;
  tls.tls = [](ssl_ctx_st* ctx) {
    testsupport::presentTestCertificate(ctx);
    return Error{};
  };
  StatusServer other(
      [&](httpx::Request& r, httpx::ResponseWriter& w) {
        std::lock_guard lock(mu);
        EXPECT_TRUE(r.tls);
        w.write(R"({"nodeType":"meta","httpAddr":")" + self + R"(","raftAddr":"other:8089"})");
      },
      std::move(tls));
  {
    // The block releases mu before the request below; the status handler needs it to answer, so
    // holding it longer would stall the join.
    std::lock_guard lock(mu);
    self = other.address();
  }
  Reply r = meta.post("/join", {{"addr", other.address()}});
  EXPECT_EQ(r.status, 200) << r.body;
  // This store starts empty, unlike the fixture's, so the joining node gets id 1.
  EXPECT_EQ(r.body, R"({"id":1,"version":"","httpAddr":")" + other.address() +
                        R"(","httpScheme":"https","raftAddr":"other:8089"})" + "\n");

  store.leading = false;
  store.setLeaderHTTP("leader:8091");
  r = meta.post("/join", {{"addr", other.address()}});
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.header.get("Location"), "https://leader:8091/join?addr=" + httpx::queryEscape(other.address()));
  std::filesystem::remove_all(dir);
}

// ---- Leave ----

TEST_F(MetaNodeEndpoints, LeaveHasTheLeaderRemoveThisNodeThenResets) {
  store.setLeaderHTTP(other.address());
  Reply r = meta.post("/leave", {});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  // The node names itself by FixedService's address, not by the one it listens on, and sends the
  // form in the body.
  EXPECT_EQ(other.requests(), (std::vector<std::string>{"POST /remove httpAddr=localhost%3A8091"}));
  EXPECT_EQ(store.resets, 1);
}

// The steps share one store, so resets adds up over all four: no leader, a leader answering 500, a
// reset that fails after a 204, and an unreachable leader. The third accounts for the single
// reset.
TEST_F(MetaNodeEndpoints, LeaveFailures) {
  Reply r = meta.post("/leave", {});
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, errorJSON("no leader"));

  store.setLeaderHTTP(other.address());
  other.setAnswer(500);
  r = meta.post("/leave", {});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, errorJSON("POST /remove returned 500"));

  other.setAnswer(204);
  store.resetError = Error::message("remove raft.db: busy");
  r = meta.post("/leave", {});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, errorJSON("remove raft.db: busy"));

  store.setLeaderHTTP("127.0.0.1:1");
  r = meta.post("/leave", {});
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body, errorJSON(""));
  EXPECT_EQ(store.resets, 1) << "only the leader's 204 leads to a reset";
}

// The leader leaving posts "/remove" to its own API.
TEST_F(MetaNodeEndpoints, TheLeaderLeavingRemovesItself) {
  // The removal comes back to this node over HTTP and finds the record by address, so the service,
  // the metadata and the leader address must all name the real port.
  meta.service.httpAddr = meta.address();
  Data d;
  EXPECT_FALSE(d.CreateMetaNode(meta.address(), "localhost:8089"));
  store.setData(std::move(d));
  store.setLeaderHTTP(meta.address());
  Reply r = meta.post("/leave", {});
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(store.snapshot()->MetaNodes.empty());
  EXPECT_TRUE(store.peers().empty());
  EXPECT_EQ(store.resets, 1);
}

// ---- Remove ----

TEST_F(MetaNodeEndpoints, RemoveByHTTPAddressOrAsABareRaftPeer) {
  // A known httpAddr decides the matter: the store sees one leave for that node, and tcpAddr is
  // not used.
  Reply r = meta.post("/remove", {{"httpAddr", "localhost:8091"}, {"tcpAddr", "ignored:1"}, {"force", "true"}});
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(store.snapshot()->MetaNodes.empty());
  EXPECT_TRUE(store.peers().empty());

  store.raftPeers = {"stray:8089"};
  // No record has this httpAddr, so the handler falls back to tcpAddr and removes the bare Raft
  // peer.
  r = meta.post("/remove", {{"httpAddr", "nobody:8091"}, {"tcpAddr", "stray:8089"}});
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(store.peers().empty());
  EXPECT_EQ(store.recorded(), (std::vector<std::string>{"leave localhost:8091", "removePeer stray:8089"}));

  r = meta.post("/remove", {{"httpAddr", "nobody:8091"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"node not found"})");
}

TEST_F(MetaNodeEndpoints, RemoveFailures) {
  store.writeError = Error::message("raft: shutting down");
  Reply r = meta.post("/remove", {{"httpAddr", "localhost:8091"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, errorJSON("raft: shutting down"));
  // The same store error gives 400 here and 500 above: the code depends on whether a bare peer or
  // a known node was being removed.
  r = meta.post("/remove", {{"tcpAddr", "stray:8089"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, errorJSON("raft: shutting down"));

  store.writeError = {};
  store.leading = false;
  store.setLeaderHTTP("leader:8091");
  r = meta.post("/remove", {{"tcpAddr", "stray:8089"}});
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.header.get("Location"), "http://leader:8091/remove?tcpAddr=stray%3A8089");
}

TEST_F(MetaNodeEndpoints, AClosedHandlerAnswersServerClosed) {
  (void)meta.h().Close();
  for (const char* path : {"/join", "/leave", "/remove"}) {
    Reply r = meta.post(path, {{"addr", other.address()}});
    EXPECT_EQ(r.status, 503) << path;
    // With no leader set, "/leave" answers 503 on an open handler too, so the body is what tells
    // the two cases apart.
    EXPECT_EQ(r.body, errorJSON("server closed")) << path;
  }
  EXPECT_TRUE(other.requests().empty());
}

}  // namespace
}  // namespace korvand::meta::httpapi
