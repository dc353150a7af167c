// The client against the real meta service: single nodes and a cluster of
// three built from them, with the command endpoint, the long-poll, the user,
// and access-rule endpoints as the meta node serves them.
#include <gtest/gtest.h>

#include "meta/client/client.h"
#include "meta/client/testing/meta_node.h"
#include "meta/httpapi/testing/service_node.h"
#include "meta/internal/meta.pb.h"
#include "meta/store/store.h"
#include "pkg/bcrypt/bcrypt.h"

namespace korvand::meta::client {
namespace {

using httpapi::testing::ServiceNode;
using internal::CommandType;
using testsupport::waitUntil;
using testing::errorText;
using testing::failedWith;
using namespace std::chrono_literals;

// BcryptCost is shared by the whole process, so it is saved, lowered for the test and put back
// afterwards. Cost 4 means 2^4 = 16 rounds, against 1,024 at cost 10, which keeps the password
// tests fast.
class ClientServiceTest : public testing::ClientTestBase {
 protected:
  void SetUp() override {
    savedCost_ = BcryptCost;
    BcryptCost = 4;
  }
  void TearDown() override { BcryptCost = savedCost_; }

  // The client hashes passwords with a function of its own, so it needs the low cost set
  // separately from BcryptCost.
  std::shared_ptr<Client> clientOf(ServiceNode& node) {
    auto c = openClient({node.address()});
    c->SetHashPassword([](std::string_view password) { return bcrypt::hash(password, 4); });
    return c;
  }

  int savedCost_ = 10;
};

TEST_F(ClientServiceTest, CommandsAndTheLongPollAgainstASingleNode) {
  ServiceNode node;
  ASSERT_TRUE(node.opened);
  auto c = clientOf(node);
  // A single node lists itself, and the record is in the copy as soon as the client is open.
  EXPECT_EQ(c->MetaNodes()->size(), 1u);

  auto db = c->CreateDatabase("db");
  ASSERT_TRUE(db.has_value()) << db.error().str();
  ASSERT_NE(*db, nullptr);
  EXPECT_EQ((*db)->DefaultRetentionPolicy, "autogen");
  // A refusal comes back as the store's text.
  Error refused = c->CreateContinuousQuery("missing", "cq", "SELECT 1");
  EXPECT_TRUE(refused.is(ErrCommand));
  EXPECT_EQ(refused.text(), "database not found: missing");

  // A change made by someone else reaches the copy through the long-poll.
  pinternal::CreateDatabaseCommand p;
  p.set_name("other");
  // Submitted to the node directly, so the client gets no reply that could update its copy and the
  // test has to wait for the change.
  node.submit(CommandType::CreateDatabaseCommand, p);
  EXPECT_TRUE(waitUntil([&] { return c->Database("other") != nullptr; }, 10s));
  EXPECT_FALSE(c->Ping(false));
  EXPECT_TRUE(c->CheckMetaServers({node.address()}));
}

TEST_F(ClientServiceTest, UsersAndPasswordsAgainstASingleNode) {
  ServiceNode node;
  ASSERT_TRUE(node.opened);
  auto c = clientOf(node);
  auto user = c->CreateUser("ann", "pw", false);
  ASSERT_TRUE(user.has_value()) << user.error().str();
  EXPECT_TRUE(c->Authenticate("ann", "pw").has_value());
  EXPECT_TRUE(failedWith(c->Authenticate("ann", "nope"), services::meta::ErrAuthenticate));
  ASSERT_TRUE(c->CreateDatabase("db").has_value());
  ASSERT_FALSE(c->SetPrivilege("ann", "db", korvanql::Privilege::AllPrivileges));
  EXPECT_EQ(c->UserPrivilege("ann", "db").value(), korvanql::Privilege::AllPrivileges);
  // "pw" was accepted earlier in this test, so the next check also shows that a past success does
  // not keep the old password valid after the change.
  ASSERT_FALSE(c->UpdateUser("ann", "pw2"));
  EXPECT_TRUE(failedWith(c->Authenticate("ann", "pw"), services::meta::ErrAuthenticate));
  EXPECT_TRUE(c->Authenticate("ann", "pw2").has_value());
  ASSERT_FALSE(c->DropUser("ann"));
  EXPECT_EQ(c->UserCount(), 0u);
  Error missing = c->UpdateUser("ann", "pw3");
  EXPECT_TRUE(missing.is(ErrCommand)) << missing.str();
  // User calls carry the HTTP status line in front of the message, whereas a refused command, as
  // in the test above, gives the store's text alone.
  EXPECT_TRUE(missing.text().starts_with("meta service returned 400 Bad Request: ")) << missing.str();
}

TEST_F(ClientServiceTest, AccessRulesAgainstASingleNode) {
  ServiceNode node;
  ASSERT_TRUE(node.opened);
  auto c = clientOf(node);
  meta::Grant grant;
  grant.Selector.Database = {"exact", "db"};
  grant.Permissions = {"read"};
  grant.Users = {{"ann"}};
  // The grant is sent without an ID; the checks below use the one in the returned grant.
  auto created = c->CreateGrant(grant);
  // Skipping ends the test here, so none of the rule checks run against a store that answers "not
  // implemented".
  if (errorText(created).find("not implemented") != std::string::npos) {
    GTEST_SKIP() << "this store does not write rules yet";
  }
  ASSERT_TRUE(created.has_value()) << created.error().str();
  EXPECT_TRUE(c->Grant(created->ID).has_value());
  // A second grant with the same content is refused by the service, not stored again.
  EXPECT_TRUE(failedWith(c->CreateGrant(grant), ErrCommand));
  ASSERT_FALSE(c->DeleteGrant(created->ID));
  EXPECT_TRUE(c->ACL().Grants.empty());
}

// Three services: the first founds the cluster, the other two are admitted
// as Raft peers and meta-node records.
class ClientServiceClusterTest : public ClientServiceTest {
 protected:
  // With SingleServer off, a node does not found a cluster of its own and can be admitted to the
  // first one.
  static httpapi::testing::NodeOptions follower() {
    httpapi::testing::NodeOptions options;
    options.configure = [](Config& config) { config.Meta->SingleServer = false; };
    return options;
  }

  void SetUp() override {
    ClientServiceTest::SetUp();
    a_ = std::make_unique<ServiceNode>();
    b_ = std::make_unique<ServiceNode>(follower());
    c_ = std::make_unique<ServiceNode>(follower());
    ASSERT_TRUE(a_->opened && b_->opened && c_->opened);
    for (ServiceNode* n : {b_.get(), c_.get()}) {
      // Each follower is entered twice: as a Raft peer, so that it takes part in replication, and
      // as a meta-node record, which holds its HTTP address.
      ASSERT_FALSE(a_->store->addPeer(n->service->RemoteRaftAddr()));
      pinternal::CreateMetaNodeCommand p;
      p.set_httpaddr(n->address());
      p.set_tcpaddr(n->service->RemoteRaftAddr());
      p.set_rand(3);
      a_->submit(CommandType::CreateMetaNodeCommand, p);
    }
    // Admission takes effect in the background. The tests may start once both followers name the
    // first node as leader and c_, admitted last, holds all three records: the founder's and the
    // two created above.
    ASSERT_TRUE(waitUntil([&] {
      return b_->store->leaderHTTP() == a_->service->RemoteHTTPAddr() &&
             c_->store->leaderHTTP() == a_->service->RemoteHTTPAddr() &&
             c_->store->snapshot()->MetaNodes.size() == 3;
    }, 10s));
  }
  // The followers go before the founder, and BcryptCost is restored only when no node is left. A
  // test may already have reset a_; resetting it again does nothing.
  void TearDown() override {
    c_.reset();
    b_.reset();
    a_.reset();
    ClientServiceTest::TearDown();
  }

  std::unique_ptr<ServiceNode> a_, b_, c_;
};

TEST_F(ClientServiceClusterTest, AFollowerSendsTheClientToTheLeader) {
  auto c = openClient({b_->address()});
  // The client also updates its server list by itself, as the last check shows, so the list is set
  // back to the follower alone just before the write that should be redirected.
  ASSERT_FALSE(c->SetMetaServers({b_->address()}));
  auto db = c->CreateDatabase("db");
  ASSERT_TRUE(db.has_value()) << db.error().str();
  EXPECT_NE(*db, nullptr);
  // Read from the leader's store without waiting, since the write has already been answered.
  EXPECT_NE(a_->store->snapshot()->base().Database("db"), nullptr);
  auto user = c->CreateUser("ann", "pw", false);  // a JSON call redirected as well
  ASSERT_TRUE(user.has_value()) << user.error().str();
  EXPECT_TRUE(waitUntil([&] { return c->MetaServers()->size() == 3; }, 10s));
}

TEST_F(ClientServiceClusterTest, TheClientCarriesOnAfterTheLeaderDies) {
  auto c = openClient({a_->address(), b_->address(), c_->address()});
  ASSERT_TRUE(c->CreateDatabase("before").has_value());
  // Two of three nodes remain, still a majority, so they can elect a new leader.
  a_.reset();
  ASSERT_TRUE(waitUntil([&] { return b_->store->isLeader() || c_->store->isLeader(); }, 20s));
  // The test does not retry: the client itself has to get past the dead address and find the new
  // leader.
  auto db = c->CreateDatabase("after");
  ASSERT_TRUE(db.has_value()) << db.error().str();
  EXPECT_NE(*db, nullptr);
  ServiceNode& leader = b_->store->isLeader() ? *b_ : *c_;
  pinternal::CreateDatabaseCommand p;
  p.set_name("direct");
  // Written past the client, so it shows up in the copy only if the client's long-poll has also
  // moved on to a living node.
  leader.submit(CommandType::CreateDatabaseCommand, p);
  EXPECT_TRUE(waitUntil([&] { return c->Database("direct") != nullptr; }, 20s));
}

}  // namespace
}  // namespace korvand::meta::client
