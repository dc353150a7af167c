// Commands and JSON calls: servers in turn, leader discovery through
// redirects, bounded retries, credentials on every hop, the wait for the
// reported index; and the client against a three-node cluster whose leader
// dies.
#include <thread>

#include <gtest/gtest.h>

#include "meta/client/client.h"
#include "meta/client/testing/meta_node.h"
#include "meta/internal/meta.pb.h"
#include "meta/store/testing/machine.h"
#include "pkg/jsonio/base64.h"
#include "pkg/jwt/jwt.h"

namespace korvand::meta::client {
namespace {

using internal::CommandType;
using store::testing::command;
using testsupport::waitUntil;
using testing::leaderOf;
using testing::MetaNode;
using namespace std::chrono_literals;

// Sends every request on to `to`, same path and query.
bool forward(httpx::Request& r, httpx::ResponseWriter& w, const MetaNode& to) {
  // The Location keeps the path and query because the HTTP client follows the hop itself and
  // resends the request to exactly that URL.
  httpx::redirect(w, r, "http://" + to.httpAddr() + r.requestURI(), 307);
  return true;
}

// Answers every request to `path` with `status` and counts them.
MetaNode::Intercept answerWith(std::string path, int status, std::atomic<int>& count,
                               std::string location = "") {
  // `count` is captured by reference, so it must outlive the requests this handler sees. Returning
  // false for other paths leaves them to the node, which keeps the client's snapshot traffic
  // working and out of the count.
  return [path = std::move(path), status, &count, location = std::move(location)](httpx::Request& r,
                                                                                    httpx::ResponseWriter& w) {
    if (r.path != path) return false;
    ++count;
    // An empty `location` leaves the header off altogether, which is how a 307 without a target is
    // produced.
    if (!location.empty()) w.header().set("Location", location);
    w.writeHeader(status);
    return true;
  };
}

class ClientExecTest : public testing::ClientTestBase {
 protected:
  void SetUp() override {
    node_ = std::make_unique<MetaNode>(*pool_, dir("node"), true);
    node_->start();
  }
  // The node is built on `pool_` of the base fixture, so it is ended here, while that pool still
  // exists.
  void TearDown() override { node_.reset(); }

  std::unique_ptr<MetaNode> node_;
};

TEST_F(ClientExecTest, AServerThatRefusesConnectionsIsPassedOverAfterAPause) {
  auto c = openClient({node_->httpAddr()});
  // The list is changed after opening, so the first snapshot comes from the live node and the
  // command is what meets the refusing port. Each call starts at position 0, so the refusing port
  // is tried first.
  ASSERT_FALSE(c->SetMetaServers({"127.0.0.1:1", node_->httpAddr()}));
  auto start = std::chrono::steady_clock::now();
  auto db = c->CreateDatabase("db");
  ASSERT_TRUE(db.has_value()) << db.error().str();
  EXPECT_NE(*db, nullptr);
  // One failure costs one default pause of 1000 ms before position 1 is tried; 900 ms leaves room
  // for timer tolerance.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
}

TEST_F(ClientExecTest, ARefusedCommandEndsAtOnceAfterTheCopyReachesItsIndex) {
  auto c = openClient({node_->httpAddr()});
  // Applied straight to the store, past the client, so the client can learn of this database
  // through its snapshots alone.
  ASSERT_FALSE(node_->store().apply([] {
    pinternal::CreateDatabaseCommand p;
    p.set_name("elsewhere");
    return command(CommandType::CreateDatabaseCommand, p);
  }()));
  int before = node_->executeRequests();
  Error err = c->UpdateRetentionPolicy("missing", "rp", {}, false);
  ASSERT_TRUE(err.is(ErrCommand)) << err.str();
  EXPECT_EQ(err.text(), "database not found: missing");
  // ErrCommand ends retryOnServers without a pause or a second attempt, so exactly one more
  // request is counted.
  EXPECT_EQ(node_->executeRequests(), before + 1);
  // The answer's index covers the change made before the refusal.
  EXPECT_NE(c->Database("elsewhere"), nullptr);
  // exec returns the index along with the refusal, and retryUntilExec waits for the copy to reach
  // it before handing the error back.
  EXPECT_GE(c->GetData().Index, node_->store().index());
}

TEST_F(ClientExecTest, FailuresAreRetriedElevenTimesInAllThenTheLastIsReturned) {
  auto c = openClient({node_->httpAddr()});
  // With the default pause the ten waits of this test would take about ten seconds.
  c->SetRetryPause(kShortPause);
  std::atomic<int> count{0};
  node_->setIntercept(answerWith("/execute", 500, count));
  auto start = std::chrono::steady_clock::now();
  Error err = c->DropDatabase("db");
  EXPECT_EQ(err.text(), "meta service returned 500 Internal Server Error");
  // The loop gives up when ++failures exceeds kMaxFailures, which is 10: failures 1 to 10 are each
  // followed by another attempt, and the eleventh returns its error.
  EXPECT_EQ(count.load(), 11);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10 * kShortPause);  // a pause after each but the last
}

TEST_F(ClientExecTest, ClosingEndsTheRetriesOfCommandsAndJSONCalls) {
  auto c = openClient({node_->httpAddr()});
  // The long-poll stays with the node; calls go to a port that refuses.
  ASSERT_FALSE(c->SetMetaServers({"127.0.0.1:1"}));
  Error command, json;
  std::thread commander([&] { command = c->DropDatabase("db"); });
  std::thread caller([&] { json = c->DeleteGrant(1); });
  // Gives both threads time to fail once and settle into the one-second pause, so that Close has a
  // wait to interrupt.
  std::this_thread::sleep_for(300ms);
  auto closed = std::chrono::steady_clock::now();
  EXPECT_FALSE(c->Close());
  commander.join();
  caller.join();
  // Left alone, each call would go through ten one-second pauses; the closing signal wakes
  // wait_for and the attempt comes back as ended.
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 900ms);
  EXPECT_TRUE(command.is(ErrServiceUnavailable)) << command.str();
  // A JSON call ends without an answer, which its caller reports.
  EXPECT_TRUE(json.is(ErrCommand)) << json.str();
  // On closing, tryHTTP returns an empty JSONReply rather than an error. Status text and body are
  // both empty, so nothing stands on either side of the colon.
  EXPECT_EQ(json.text(), "meta service returned : ");
}

TEST_F(ClientExecTest, ARedirectWithoutLocationFailsAtOnce) {
  auto c = openClient({node_->httpAddr()});
  std::atomic<int> count{0};
  node_->setIntercept(answerWith("/execute", 307, count));
  auto start = std::chrono::steady_clock::now();
  Error err = c->DropDatabase("db");
  ASSERT_TRUE(err);
  // With no Location to follow, the 307 reaches exec as an ordinary answer. The redirect target
  // becomes an empty string, and parseURL fails on it at the top of the next round, before any
  // server is asked or any pause is made.
  EXPECT_NE(err.text().find("parse"), std::string_view::npos) << err.str();
  EXPECT_EQ(count.load(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
}

TEST_F(ClientExecTest, ARedirectLoopStopsAfterNineHopsAndTheNextServerAnswers) {
  MetaNode loop(*pool_, dir("loop"), true);
  loop.start();
  std::atomic<int> count{0};
  // Sends "/execute" back to the same node without end. The other paths fall through to forward,
  // so the loop node still serves snapshots by way of `node_`.
  auto self = answerWith("/execute", 307, count, "http://" + loop.httpAddr() + "/execute");
  loop.setIntercept([&, self](httpx::Request& r, httpx::ResponseWriter& w) { return self(r, w) || forward(r, w, *node_); });
  auto c = openClient({node_->httpAddr()});
  ASSERT_FALSE(c->SetMetaServers({loop.httpAddr(), node_->httpAddr()}));
  auto db = c->CreateDatabase("db");
  ASSERT_TRUE(db.has_value()) << db.error().str();
  // The hook refuses a hop once `via` holds more than 9 requests: with 9 behind it the tenth
  // request still goes out, with 10 behind it the next is refused. That error counts as a single
  // failed attempt, so after one pause the second server is asked.
  EXPECT_EQ(count.load(), 10);  // the first request and nine hops
}

TEST_F(ClientExecTest, CredentialsGoWithEveryRequestAndEveryHop) {
  struct Case {
    const char* name;
    AuthInfo auth;
    std::function<void(std::string_view header)> check;
  };
  const Case cases[] = {
      {"none", {}, [](std::string_view header) { EXPECT_EQ(header, ""); }},
      {"basic",
       {AuthType::Basic, "ann", "secret pass", ""},
       [](std::string_view header) { EXPECT_EQ(header, "Basic " + jsonio::encodeBase64("ann:secret pass")); }},
      {"bearer with an empty user",
       {AuthType::Bearer, "", "", "internal"},
       [](std::string_view header) {
         ASSERT_TRUE(header.starts_with("Bearer "));
         int64_t now = Time::now().unixSeconds();
         // substr(7) drops "Bearer ", and the callback supplies the key that checks the signature,
         // so a token signed with another secret fails to parse.
         auto token = jwt::parse(header.substr(7), [](const jwt::Token&) { return Result<std::string>("internal"); },
                                 now);
         ASSERT_TRUE(token.has_value()) << token.error().str();
         EXPECT_EQ(token->algorithm, "HS512");
         EXPECT_EQ(token->claims.at("username"), "");
         int64_t exp = token->claims.at("exp");
         // The token expires 300 seconds after signing, and `now` is read after that. If 2 seconds
         // pass in between, exp is now + 298; the lower bound tolerates a delay of 5 seconds.
         EXPECT_GE(exp, now + 295);
         EXPECT_LE(exp, now + 301);
       }},
  };
  // The first request goes to a node that only redirects, the hop to the
  // node that answers.
  MetaNode front(*pool_, dir("front"), true);
  front.start();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::mutex mu;
    std::vector<std::string> seen;
    // Both nodes' handlers append to `seen` and may run on different threads, hence the lock.
    auto record = [&](httpx::Request& r) {
      std::lock_guard lock(mu);
      seen.emplace_back(r.header.get("Authorization"));
    };
    front.setIntercept([&](httpx::Request& r, httpx::ResponseWriter& w) {
      // Everything is forwarded but only commands are recorded; the long-poll takes the same route
      // and would otherwise upset the count of two.
      if (r.path == "/execute") record(r);
      return forward(r, w, *node_);
    });
    node_->setIntercept([&](httpx::Request& r, httpx::ResponseWriter&) {
      if (r.path == "/execute") record(r);
      return false;
    });
    auto c = openClient({front.httpAddr()});
    ASSERT_FALSE(c->SetMetaServers({front.httpAddr()}));
    // Set after opening, yet it applies to the hop as well: the redirect hook reads the shared
    // settings at each redirect instead of keeping a copy from when the HTTP client was made.
    c->SetAuthInfo(tc.auth);
    EXPECT_FALSE(c->DropDatabase("db"));
    // One header from `front` and one from `node_`: the credentials are put on the first request
    // by doHTTP and on the hop by the redirect hook.
    ASSERT_EQ(seen.size(), 2u);
    for (const std::string& header : seen) tc.check(header);
    EXPECT_FALSE(c->Close());
  }
}

TEST_F(ClientExecTest, JSONCallsHandTheStatusToTheirCallerAndWaitOnlyForAValidIndex) {
  struct Case {
    const char* name;
    int status;
    std::string indexHeader;
    std::string expected;  // the caller's error text; empty for success
  };
  const Case cases[] = {
      {"not found", 404, "", "meta service returned 404 Not Found: gone"},
      {"success, no index", 200, "", ""},
      {"index zero", 200, "0", ""},
      {"index not a number", 200, "12x", ""},
  };
  auto c = openClient({node_->httpAddr()});
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    node_->setIntercept([&](httpx::Request& r, httpx::ResponseWriter& w) {
      if (!r.path.starts_with("/zozoruvu/")) return false;
      // Header names are compared without regard to case, so this spelling matches kIndexHeader.
      if (!tc.indexHeader.empty()) w.header().set("Zozoruvu-Metaindex", tc.indexHeader);
      w.writeHeader(tc.status);
      if (tc.status != 200) w.write("gone");
      return true;
    });
    auto start = std::chrono::steady_clock::now();
    Error err = c->DeleteGrant(7);
    // To the retry rule any status other than 307 is an answer, so the 404 is not retried and its
    // text is made by the caller. "0" gives index 0, and "12x" does not parse and leaves it at 0;
    // either way waitForIndex is skipped.
    EXPECT_EQ(err.text(), tc.expected);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
  }
}

TEST_F(ClientExecTest, JoiningPostsTheAddressFormAndFollowsTheLeader) {
  MetaNode follower(*pool_, dir("follower"), true);
  follower.start();
  std::atomic<int> joins{0};
  follower.setIntercept([&](httpx::Request& r, httpx::ResponseWriter& w) {
    if (r.path != "/join") return false;
    return forward(r, w, *node_);
  });
  node_->setIntercept([&](httpx::Request& r, httpx::ResponseWriter& w) {
    if (r.path != "/join") return false;
    ++joins;
    EXPECT_EQ(r.header.get("Content-Type"), "application/x-www-form-urlencoded");
    // A wrong or missing form field gets a 400 instead of the node record, so the join below
    // succeeds only if the address was sent as a form value.
    if (r.formValue("addr") != "10.1.1.1:8091") {
      w.writeHeader(400);
      return true;
    }
    w.write(R"({"id":4,"version":"","httpAddr":"10.1.1.1:8091","httpScheme":"http","raftAddr":"10.1.1.1:8089"})");
    return true;
  });
  auto c = newClient({follower.httpAddr()});
  c->SetRetryPause(kShortPause);
  auto node = c->JoinMetaServer("10.1.1.1:8091", "10.1.1.1:8089");
  ASSERT_TRUE(node.has_value()) << node.error().str();
  EXPECT_EQ(*node, (NodeInfo{4, "10.1.1.1:8091", "10.1.1.1:8089", false, {}}));
  EXPECT_EQ(joins.load(), 1);

  // A node that never accepts: the attempts are bounded.
  std::atomic<int> refusals{0};
  node_->setIntercept(answerWith("/join", 400, refusals));
  // With a single server listed, every attempt lands on the node that counts refusals.
  ASSERT_FALSE(c->SetMetaServers({node_->httpAddr()}));
  auto refused = c->JoinMetaServer("10.1.1.1:8091", "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refusals.load(), 11);
}

// ---- a cluster of three ----

class ClientClusterTest : public testing::ClientTestBase {
 protected:
  void SetUp() override {
    a_ = std::make_unique<MetaNode>(*pool_, dir("a"), true);
    b_ = std::make_unique<MetaNode>(*pool_, dir("b"), false);
    c_ = std::make_unique<MetaNode>(*pool_, dir("c"), false);
    a_->start();
    b_->start();
    c_->start();
  }
  void TearDown() override {
    c_.reset();
    b_.reset();
    a_.reset();
  }

  // b and c join: first as Raft peers, then as meta-node records.
  void join() {
    for (MetaNode* n : {b_.get(), c_.get()}) {
      ASSERT_FALSE(a_->store().addPeer(n->raftAddr()));
      pinternal::CreateMetaNodeCommand p;
      p.set_httpaddr(n->httpAddr());
      p.set_tcpaddr(n->raftAddr());
      p.set_rand(7);
      ASSERT_FALSE(a_->store().apply(command(CommandType::CreateMetaNodeCommand, p)));
    }
    // Followers can redirect only once they know the leader's HTTP address, and the tests expect
    // three meta nodes in the metadata, so both must have arrived before a client is opened.
    ASSERT_TRUE(waitUntil([&] {
      return b_->store().leaderHTTP() == a_->httpAddr() && c_->store().leaderHTTP() == a_->httpAddr() &&
             c_->store().snapshot()->MetaNodes.size() == 3;
    }, 10s));
  }

  std::unique_ptr<MetaNode> a_, b_, c_;
};

TEST_F(ClientClusterTest, AFollowerRedirectsCommandsToTheLeader) {
  join();
  auto c = openClient({b_->httpAddr()});
  ASSERT_FALSE(c->SetMetaServers({b_->httpAddr()}));  // not yet replaced by the snapshot's list
  int followerBefore = b_->executeRequests();
  auto db = c->CreateDatabase("db");
  ASSERT_TRUE(db.has_value()) << db.error().str();
  ASSERT_NE(*db, nullptr);
  // The HTTP client follows the 307 within the same attempt, so the follower is asked once and no
  // pause is spent.
  EXPECT_EQ(b_->executeRequests(), followerBefore + 1);
  EXPECT_GE(a_->executeRequests(), 1);
  EXPECT_NE(a_->store().snapshot()->base().Database("db"), nullptr);
  // The server list became the cluster's meta nodes.
  EXPECT_TRUE(waitUntil([&] { return c->MetaServers()->size() == 3; }, 10s));
}

TEST_F(ClientClusterTest, TheClientCarriesOnWithTheNewLeaderAfterTheLeaderDies) {
  join();
  auto c = openClient({a_->httpAddr(), b_->httpAddr(), c_->httpAddr()});
  ASSERT_TRUE(c->CreateDatabase("before").has_value());
  a_->stop();
  MetaNode* leader = nullptr;
  // Waiting for the election first keeps the write's bounded attempts from being used up while no
  // leader exists.
  ASSERT_TRUE(waitUntil([&] { return (leader = leaderOf({b_.get(), c_.get()})) != nullptr; }, 20s));

  // A write finds the new leader ...
  auto db = c->CreateDatabase("after");
  // If the dead node comes first in the list, it costs one refused connection and one pause; the
  // next server then answers or redirects to the leader.
  ASSERT_TRUE(db.has_value()) << db.error().str();
  EXPECT_NE(*db, nullptr);
  // ... and the long-poll, moved to a live node, brings changes made there.
  pinternal::CreateDatabaseCommand p;
  p.set_name("direct");
  // Written past the client, so no call waits for its index; the long-poll alone can bring it into
  // the copy.
  ASSERT_FALSE(leader->store().apply(command(CommandType::CreateDatabaseCommand, p)));
  EXPECT_TRUE(waitUntil([&] { return c->Database("direct") != nullptr; }, 20s));
}

TEST_F(ClientClusterTest, ASnapshotAtIndexZeroComesFromTheLeader) {
  join();
  auto c = openClient({c_->httpAddr()});
  // The client was given only the address of `c_`, so it can know `a_` only from the metadata it
  // fetched.
  EXPECT_NE(c->MetaNodeByAddr(a_->httpAddr()), std::nullopt);
  EXPECT_GE(a_->snapshotRequests(), 1);  // the follower redirected the first request
}

}  // namespace
}  // namespace korvand::meta::client
