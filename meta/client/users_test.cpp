// Users, password checks, privileges, access rules and leases through the
// client, with and without LDAP, against an in-process meta node.
#include <gtest/gtest.h>

#include "meta/client/client.h"
#include "meta/client/testing/meta_node.h"
#include "meta/internal/meta.pb.h"
#include "meta/ldap/testing/fake_service.h"
#include "meta/store/testing/machine.h"
#include "pkg/bcrypt/bcrypt.h"

namespace korvand::meta::client {
namespace {

using internal::CommandType;
using korvanql::Privilege;
using store::testing::command;
using testsupport::waitUntil;
using testing::errorText;
using testing::failedWith;
using testing::MetaNode;
using namespace std::chrono_literals;

// Records the bodies of the "/user" requests and lets them through.
struct UserActions {
  // The recorder runs on the server's threads while the test thread calls taken, so both lock.
  std::mutex mu;
  std::vector<std::string> bodies;

  MetaNode::Intercept recorder() {
    // Holds a pointer to this object, so the node must stop before it is destroyed; the fixture's
    // TearDown resets node_ while actions_ still exists.
    return [this](httpx::Request& r, httpx::ResponseWriter&) {
      if (r.path == "/user") {
        std::lock_guard lock(mu);
        bodies.emplace_back(r.body().value_or(""));
      }
      return false;
    };
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    // Empties the list, so each call returns just the requests since the one before.
    return std::exchange(bodies, {});
  }
};

class ClientUsersTest : public testing::ClientTestBase {
 protected:
  void SetUp() override {
    // BcryptCost is shared by the whole process, so TearDown must put it back for later tests.
    savedCost_ = BcryptCost;
    BcryptCost = 4;  // the cheapest hashes: these tests are about the flow
    node_ = std::make_unique<MetaNode>(*pool_, dir("node"), true);
    node_->start();
    node_->setIntercept(actions_.recorder());
    client_ = openClient({node_->httpAddr()});
    // CreateUser hashes with this function while UpdateUser reads BcryptCost, so both are set low.
    client_->SetHashPassword([](std::string_view password) { return bcrypt::hash(password, 4); });
    client_->SetPasswordCheck([this](std::string_view hash, std::string_view password) {
      // Counts full checks only: a login answered from the client's cached digest does not come
      // here.
      ++checks_;
      return bcrypt::compare(hash, password);
    });
  }
  void TearDown() override {
    (void)client_->Close();
    node_.reset();
    BcryptCost = savedCost_;
  }

  int savedCost_ = 10;
  std::unique_ptr<MetaNode> node_;
  std::shared_ptr<Client> client_;
  UserActions actions_;
  std::atomic<int> checks_{0};
};

// ---- users ----

TEST_F(ClientUsersTest, CreatingAUserSendsItsHashOnlyAndReturnsTheStoredUser) {
  auto user = client_->CreateUser("ann", "pw1", false);
  ASSERT_TRUE(user.has_value()) << user.error().str();
  EXPECT_EQ((*user)->ID(), "ann");
  auto bodies = actions_.taken();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_NE(bodies[0].find(R"("action":"create")"), std::string::npos) << bodies[0];
  EXPECT_NE(bodies[0].find(R"("password":"")"), std::string::npos) << bodies[0];
  EXPECT_EQ(bodies[0].find("pw1"), std::string::npos) << "the password left the client";
  EXPECT_EQ(client_->UserCount(), 1u);
  EXPECT_FALSE(client_->AdminUserExists());

  // Again with the same password: nothing sent. Another password, or the
  // administrator set it does not hold: the user exists.
  ASSERT_TRUE(client_->CreateUser("ann", "pw1", false).has_value());
  EXPECT_TRUE(actions_.taken().empty());
  // The first call fails on the password comparison, the second on the permissions: ann's empty
  // set does not match the administrator's.
  EXPECT_TRUE(failedWith(client_->CreateUser("ann", "other", false), ErrUserExists));
  EXPECT_TRUE(failedWith(client_->CreateUser("ann", "pw1", true), ErrUserExists));
  EXPECT_TRUE(actions_.taken().empty());

  ASSERT_TRUE(client_->CreateUser("root", "pw", true).has_value());
  EXPECT_TRUE(client_->AdminUserExists());
  auto users = client_->Users();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].Name, "ann");
  EXPECT_FALSE(users[0].Admin);
  EXPECT_TRUE(users[1].Admin);
}

TEST_F(ClientUsersTest, UserChangesAndTheirRefusals) {
  ASSERT_TRUE(client_->CreateUser("ann", "pw", false).has_value());
  ASSERT_TRUE(client_->CreateDatabase("db").has_value());
  // Drops the record of ann's creation so that the counts below start from nothing.
  actions_.taken();

  // Each call fails at a different step of SetPrivilege: the lookup of the user in the copy, the
  // database lookup, and the conversion of 9, which is no privilege. All three come before the
  // first request, so nothing is recorded.
  EXPECT_TRUE(client_->SetPrivilege("nobody", "db", Privilege::ReadPrivilege).is(ErrUserNotFound));
  EXPECT_EQ(client_->SetPrivilege("ann", "missing", Privilege::ReadPrivilege).text(), "database not found: missing");
  EXPECT_EQ(client_->SetPrivilege("ann", "db", static_cast<Privilege>(9)).text(), "invalid KorvanQL value: 9");
  EXPECT_TRUE(actions_.taken().empty());

  ASSERT_FALSE(client_->SetPrivilege("ann", "db", Privilege::ReadPrivilege));
  auto bodies = actions_.taken();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[0].find(R"("action":"remove-permissions")"), std::string::npos);
  // Both are removed even though ann holds neither: SetPrivilege does not look at what is there.
  EXPECT_NE(bodies[0].find(R"("permissions":{"db":["ReadData","WriteData"]})"), std::string::npos) << bodies[0];
  EXPECT_NE(bodies[1].find(R"("action":"add-permissions")"), std::string::npos);
  EXPECT_NE(bodies[1].find(R"("permissions":{"db":["ReadData"]})"), std::string::npos) << bodies[1];
  // Can be read right after the change because the call returns only once the copy has reached the
  // index the node reported.
  EXPECT_EQ(client_->UserPrivilege("ann", "db").value(), Privilege::ReadPrivilege);
  EXPECT_EQ(client_->UserPrivileges("ann").value().at("db"), Privilege::ReadPrivilege);

  ASSERT_FALSE(client_->SetPrivilege("ann", "db", Privilege::NoPrivileges));
  bodies = actions_.taken();
  ASSERT_EQ(bodies.size(), 2u);
  // Having no privileges is itself a permission that gets added, so a second request is sent here
  // too.
  EXPECT_NE(bodies[1].find(R"("permissions":{"db":["NoPermissions"]})"), std::string::npos) << bodies[1];
  EXPECT_EQ(client_->UserPrivilege("ann", "db").value(), Privilege::NoPrivileges);

  ScopedPermissions write;
  write.Add("db", {WriteDataPermission});
  EXPECT_FALSE(client_->Authorized("ann", write));
  ASSERT_FALSE(client_->SetAdminPrivilege("ann", true));
  EXPECT_TRUE(client_->Authorized("ann", write));
  // Taking the role away must refuse the same write again, which shows that the removal covers
  // what was added.
  ASSERT_FALSE(client_->SetAdminPrivilege("ann", false));
  EXPECT_FALSE(client_->Authorized("ann", write));

  ASSERT_FALSE(client_->DropUser("ann"));
  EXPECT_TRUE(failedWith(client_->User("ann"), ErrUserNotFound));
  EXPECT_TRUE(client_->Users().empty());
  // The meta node refuses a change of a user it does not have.
  Error refused = client_->UpdateUser("ann", "pw2");
  // ErrCommand and not ErrUserNotFound: UpdateUser does no lookup of its own, so the error is the
  // node's reply wrapped with its status.
  EXPECT_TRUE(refused.is(ErrCommand));
  EXPECT_EQ(refused.text(), R"(meta service returned 400 Bad Request: {"error":"user not found"})");
}

// ---- passwords ----

TEST_F(ClientUsersTest, AChecksPasswordCostsOneBcryptUntilTheHashChanges) {
  ASSERT_TRUE(client_->CreateUser("ann", "pw", false).has_value());
  EXPECT_TRUE(failedWith(client_->Authenticate("nobody", "pw"), services::meta::ErrUserNotFound));
  EXPECT_EQ(checks_.load(), 0);

  for (int i = 0; i < 3; ++i) {
    auto user = client_->Authenticate("ann", "pw");
    ASSERT_TRUE(user.has_value()) << user.error().str();
    EXPECT_EQ((*user)->ID(), "ann");
  }
  // The first login ran the full check and cached a digest; the other two matched it.
  EXPECT_EQ(checks_.load(), 1);
  EXPECT_TRUE(failedWith(client_->Authenticate("ann", "wrong"), services::meta::ErrAuthenticate));
  // A wrong password misses the digest and must go through the full check.
  EXPECT_EQ(checks_.load(), 2);

  ASSERT_FALSE(client_->UpdateUser("ann", "new"));
  EXPECT_TRUE(failedWith(client_->Authenticate("ann", "pw"), services::meta::ErrAuthenticate));
  // After the change the old digest no longer lets pw in: it is checked in full against the new
  // hash and refused. The new password then costs one check and its second use none, which makes
  // four.
  EXPECT_EQ(checks_.load(), 3);
  EXPECT_TRUE(client_->Authenticate("ann", "new").has_value());
  EXPECT_TRUE(client_->Authenticate("ann", "new").has_value());
  EXPECT_EQ(checks_.load(), 4);
}

// ---- LDAP ----

TEST_F(ClientUsersTest, WithLDAPUsersComeFromTheDirectoryAndLocalChangesAreRefused) {
  ldap::testing::FakeLDAPService ldapService;
  ldapService.addUser("dora", {.password = "dirpw", .roles = {}, .isAdmin = true});
  pinternal::SetLDAPConfigCommand p;
  p.mutable_config()->set_toml("enabled = true\n");
  // Written straight into the store before the client opens, so the data it loads already has LDAP
  // enabled.
  ASSERT_FALSE(node_->store().apply(command(CommandType::SetLDAPConfigCommand, p)));
  auto c = newClient({node_->httpAddr()}, "", &ldapService);
  ASSERT_FALSE(c->Open());
  // The test never enables the service itself; opening the client on this configuration has to do
  // it.
  ASSERT_TRUE(ldapService.Enabled());
  actions_.taken();

  EXPECT_TRUE(c->Users().empty());
  EXPECT_EQ(c->UserCount(), 0u);
  EXPECT_TRUE(c->AdminUserExists());
  EXPECT_TRUE(c->Authenticate("dora", "dirpw").has_value());
  EXPECT_FALSE(c->Authenticate("dora", "nope").has_value());
  EXPECT_TRUE(c->User("dora").has_value());

  struct Case {
    const char* name;
    std::function<Error()> call;
    const ErrorDef& refusal;
  };
  // Neither user x nor database db exists, so each specific refusal also shows that the LDAP test
  // comes before the other checks.
  const Case cases[] = {
      {"create", [&] { return c->CreateUser("x", "pw", false).error(); }, ErrLDAPCreateUser},
      {"update", [&] { return c->UpdateUser("x", "pw"); }, ErrLDAPUpdateUser},
      {"drop", [&] { return c->DropUser("x"); }, ErrLDAPDropUser},
      {"privilege", [&] { return c->SetPrivilege("x", "db", Privilege::ReadPrivilege); }, ErrLDAPSetPrivilege},
      {"admin", [&] { return c->SetAdminPrivilege("x", true); }, ErrLDAPSetAdmin},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_TRUE(tc.call().is(tc.refusal));
  }
  EXPECT_TRUE(actions_.taken().empty());
  // The client holds a pointer to ldapService, a local of this test, while clients_ keeps the
  // client until the fixture ends; it is therefore closed here.
  EXPECT_FALSE(c->Close());
}

// ---- access rules ----

TEST_F(ClientUsersTest, GrantsAndRestrictionsAreCreatedChangedAndDeleted) {
  meta::Grant grant;
  grant.Selector.Database = {"exact", "db"};
  grant.Selector.Measurement = {"prefix", "cpu"};
  grant.Permissions = {"read"};
  grant.Users = {{"ann"}};
  auto created = client_->CreateGrant(grant);
  // errorText returns a marker for a success, so this skips only on a store that says it cannot
  // write rules.
  if (errorText(created).find("not implemented") != std::string::npos) {
    GTEST_SKIP() << "this store does not write rules yet";
  }
  ASSERT_TRUE(created.has_value()) << created.error().str();
  EXPECT_NE(created->ID, 0u);
  ASSERT_TRUE(client_->Grant(created->ID).has_value());
  EXPECT_EQ(client_->Grant(created->ID)->Selector, grant.Selector);
  // It is the only grant, so the search for the next ID runs off the end and gives nothing.
  EXPECT_FALSE(client_->Grant(created->ID + 1).has_value());

  auto duplicate = client_->CreateGrant(grant);
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_TRUE(duplicate.error().is(ErrCommand));
  // The node answers every refusal of the store on these routes with 503.
  EXPECT_TRUE(
      duplicate.error().text().starts_with("meta service returned 503 Service Unavailable: {\"error\":\"existing grant"))
      << duplicate.error().str();

  created->Permissions = {"read", "write"};
  auto updated = client_->UpdateGrant(*created);
  ASSERT_TRUE(updated.has_value()) << updated.error().str();
  EXPECT_EQ(client_->ACL().Grants.at(0).Permissions, (std::vector<std::string>{"read", "write"}));
  ASSERT_FALSE(client_->DeleteGrant(created->ID));
  EXPECT_TRUE(client_->ACL().Grants.empty());

  meta::Restriction restriction;
  restriction.Selector.Database = {"exact", "db"};
  restriction.Permissions = {"write"};
  auto made = client_->CreateRestriction(restriction);
  ASSERT_TRUE(made.has_value()) << made.error().str();
  // The client does not check permission names, so this goes out and comes back as the node's
  // refusal. The restriction itself remains, and the deletion below still finds it.
  made->Permissions = {"bogus"};
  auto invalid = client_->UpdateRestriction(*made);
  EXPECT_TRUE(failedWith(invalid, ErrCommand));
  ASSERT_FALSE(client_->DeleteRestriction(made->ID));
  EXPECT_TRUE(client_->ACL().Restrictions.empty());

}

TEST_F(ClientUsersTest, RuleCallsReportRefusalsAndAnswersThatAreNotRules) {
  meta::Grant grant;
  grant.Selector.Database = {"exact", "db"};
  grant.Permissions = {"read"};
  meta::Restriction restriction;
  restriction.Selector.Database = {"exact", "db"};
  restriction.Permissions = {"write"};
  std::string answer;
  int status = 200;
  std::vector<std::string> seen;
  // Captures the answer and the status by reference, so assigning to them between calls changes
  // what the next call gets. It replaces the recorder from SetUp.
  node_->setIntercept([&](httpx::Request& r, httpx::ResponseWriter& w) {
    // Lets the client's other traffic, such as its snapshot requests, reach the node.
    if (!r.path.starts_with("/zozoruvu/")) return false;
    seen.push_back(r.method + " " + r.path);
    w.writeHeader(status);
    w.write(answer);
    return true;
  });
  // Status 200 with a body that does not parse takes the decoding branch of ruleCall, where each
  // caller adds its own prefix.
  answer = "not json";
  auto garbled = client_->CreateRestriction(restriction);
  ASSERT_TRUE(failedWith(garbled, ErrCommand));
  EXPECT_TRUE(errorText(garbled).starts_with("unable to create unmarshal restriction: ")) << errorText(garbled);
  EXPECT_TRUE(errorText(client_->CreateGrant(grant)).starts_with("unable to unmarshal grant: "));
  restriction.ID = 4;
  EXPECT_TRUE(errorText(client_->UpdateRestriction(restriction)).starts_with("unable to unmarshal restriction: "));

  status = 400;
  answer = R"({"error":"invalid permissions"})";
  grant.ID = 3;
  EXPECT_EQ(errorText(client_->UpdateGrant(grant)),
            R"(meta service returned 400 Bad Request: {"error":"invalid permissions"})");
  EXPECT_EQ(client_->DeleteRestriction(9).text(), R"(meta service returned 400 Bad Request: {"error":"invalid permissions"})");
  // Also shows that each call sent one request: neither a bad body nor a 400 is tried again.
  EXPECT_EQ(seen, (std::vector<std::string>{"POST /zozoruvu/v2/acl/restrictions", "POST /zozoruvu/v2/acl/grants",
                                            "PATCH /zozoruvu/v2/acl/restrictions/4", "PATCH /zozoruvu/v2/acl/grants/3",
                                            "DELETE /zozoruvu/v2/acl/restrictions/9"}));
}

// ---- leases ----

TEST_F(ClientUsersTest, LeasesGoToTheFirstAskerUntilTheyExpire) {
  auto first = client_->AcquireLease("cq");
  ASSERT_FALSE(first.err) << first.err.str();
  EXPECT_EQ(first.lease.Name, "cq");
  EXPECT_EQ(first.lease.Owner, client_->NodeID());

  // Another node asks: the lease and the refusal.
  auto other = openClient({node_->httpAddr()}, "127.0.0.5:8088");
  // The lease request names its asker by node ID alone, so the second client needs one of its own.
  ASSERT_TRUE(other->CreateDataNode("127.0.0.5:8088").has_value());
  ASSERT_NE(other->NodeID(), client_->NodeID());
  auto refused = other->AcquireLease("cq");
  EXPECT_TRUE(refused.err.is(ErrLeaseConflict));
  EXPECT_EQ(refused.lease.Owner, first.lease.Owner);
  // An equal expiry shows that the refused request did not extend the holder's lease.
  EXPECT_EQ(refused.lease.Expiration, first.lease.Expiration);
}

TEST_F(ClientUsersTest, LeaseAnswersMapToTheirErrors) {
  struct Case {
    int status;
    std::string body;
    std::string expected;
    int attempts;
  };
  // Only the 503 is worth repeating, up to ten tries; the others return after one.
  const Case cases[] = {
      {400, "bad name", "meta service: bad name", 1},
      {500, "", "meta service internal error", 1},
      {418, "", "unrecognized meta service error", 1},
      {503, "", "meta service unavailable", 10},
  };
  // The pauses grow tenfold from 10 ms up to the retry pause.
  client_->SetRetryPause(150ms);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.status);
    std::atomic<int> attempts{0};
    node_->setIntercept([&](httpx::Request& r, httpx::ResponseWriter& w) {
      if (r.path != "/lease") return false;
      ++attempts;
      w.writeHeader(tc.status);
      w.write(tc.body);
      return true;
    });
    auto start = std::chrono::steady_clock::now();
    auto result = client_->AcquireLease("cq");
    EXPECT_EQ(result.err.text(), tc.expected);
    EXPECT_EQ(attempts.load(), tc.attempts);
    if (tc.attempts == 10) {
      // Pauses of 10 ms, 100 ms, then 150 ms each.
      auto took = std::chrono::steady_clock::now() - start;
      // Ten tries have nine pauses between them, which add up to 1160 ms.
      EXPECT_GE(took, 10ms + 100ms + 7 * 150ms);
      // With the usual pause of one second the nine would add up to 7110 ms, so this bound also
      // shows that SetRetryPause took effect.
      EXPECT_LT(took, 5s);
    }
  }
}

TEST_F(ClientUsersTest, ClosingEndsTheLeaseRetries) {
  node_->setIntercept([](httpx::Request& r, httpx::ResponseWriter& w) {
    if (r.path != "/lease") return false;
    w.writeHeader(503);
    return true;
  });
  services::meta::AcquireResult result;
  std::thread taker([&] { result = client_->AcquireLease("cq"); });
  // Tries come at about 0, 10 and 110 ms, so after 300 ms the taker is in its third pause, of a
  // second by default, with six more to follow.
  std::this_thread::sleep_for(300ms);
  auto closed = std::chrono::steady_clock::now();
  EXPECT_FALSE(client_->Close());
  taker.join();
  // Waiting out the pauses would take well over six seconds, so a quick return shows that closing
  // woke the taker.
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 900ms);
  EXPECT_TRUE(result.err);
}

}  // namespace
}  // namespace korvand::meta::client
