// Logins, look-ups and permission checks against a real slapd.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "meta/errors.h"
#include "pkg/bcrypt/bcrypt.h"
#include "rpc/types.h"
#include "tests/ldap/testing/directory_env.h"

namespace korvand::tests::ldap {
namespace {

// These cases build their services without a cache, so each login and look-up here has to be
// answered by a directory server.
class Login : public DirectoryTest {};

TEST_F(Login, SucceedsWithRolesFromGroups) {
  auto s = service({slapd().server()});
  auto alice = s->Authenticate("alice", "alice-pw", metadata());
  ASSERT_TRUE(alice) << alice.error().text() << log->str();
  EXPECT_EQ(alice->Name, "alice");
  // bcrypt salts every hash, so the text differs from run to run and has to be checked with
  // compare. The prefix pins the 2a variant and cost 10.
  EXPECT_TRUE(bcrypt::compare(alice->Hash, "alice-pw").ok());
  EXPECT_TRUE(alice->Hash.starts_with("$2a$10$"));
  // alice is in admins: the administrator set, whatever her roles.
  ScopedPermissions admin;
  // Her devs group maps to developer, which grants read on db and nothing more. Equality with the
  // full set therefore shows that the admins group decides.
  AddAdminPermissions(admin);
  EXPECT_EQ(alice->Permissions, admin);
  ASSERT_NE(alice->acl->built(), nullptr);

  auto bob = s->Authenticate("bob", "bob-pw", metadata());
  ASSERT_TRUE(bob) << bob.error().text();
  // ops -> operator, devs-too -> developer.
  EXPECT_TRUE(bob->Permissions.Contains("db", ReadDataPermission));
  // Read comes from one group and write from the other, so losing either membership fails one of
  // these two checks.
  EXPECT_TRUE(bob->Permissions.Contains("db", WriteDataPermission));
  EXPECT_FALSE(bob->Permissions.Contains("", CreateDatabasePermission));

  auto carol = s->Authenticate("carol", "carol-pw", metadata());
  ASSERT_TRUE(carol);
  // carol is in no group. Her login still succeeds: the password decides who she is, the groups
  // what she may do.
  EXPECT_TRUE(carol->Permissions.empty());
}

// A wrong password, an unknown name and an empty password all end in the same error, so the result
// does not tell a caller which part was wrong.
TEST_F(Login, FailsForWrongPasswordUnknownUserAndEmptyPassword) {
  auto s = service({slapd().server()});
  struct Case {
    const char* user;
    const char* password;
  } cases[] = {{"alice", "wrong"}, {"nobody", "x"}, {"alice", ""}, {"", ""}};
  for (const Case& c : cases) {
    auto user = s->Authenticate(c.user, c.password, metadata());
    ASSERT_FALSE(user) << c.user << "/" << c.password;
    EXPECT_TRUE(user.error().is(ErrUserNotFound)) << user.error().text();
  }
  // One line for each of the four cases: a login with an empty password is logged like the others.
  EXPECT_EQ(logLines("error authenticating against LDAP server"), 4);
}

TEST_F(Login, HostileNamesReachTheServerEscaped) {
  LDAPServerConfig server = slapd().server();
  auto conn = dialLDAP(server, nullptr);
  ASSERT_TRUE(conn) << conn.error().text();
  // The server shows its entries to bound users alone. Without this bind every look-up below would
  // find nothing, and the loop would pass even with no escaping.
  ASSERT_TRUE((*conn)->Bind(server.BindDN, server.BindPassword).ok());
  // Unescaped, each of these would match several people (and fail on the
  // size limit) or alice herself.
  for (const char* name : {"*", "ali*", "alice)(uid=*", "*)(objectClass=*", "alice\\2a"}) {
    // Put unescaped into the filter, "alice)(uid=*" would give
    // (&(objectClass=inetOrgPerson)(uid=alice)(uid=*)), which matches alice. Escaped, it is one
    // literal value that no entry has.
    auto dn = ldapFindUserDN(server, **conn, name);
    ASSERT_FALSE(dn) << name << " found " << *dn;
    EXPECT_TRUE(dn.error().is(ErrUserNotFound)) << name << ": " << dn.error().text();
  }
  auto s = service({server});
  // A real user's password is used, so that a name wrongly resolved to alice would log in and fail
  // the check.
  EXPECT_TRUE(s->Authenticate("*", "alice-pw", metadata()).error().is(ErrUserNotFound));
  EXPECT_TRUE(s->User("ali*", metadata()).error().is(ErrUserNotFound));
}

TEST_F(Login, PasswordsNeverReachTheLog) {
  LDAPServerConfig badBind = slapd().server();
  badBind.BindPassword = "wrong-bind-secret";
  // The bad entry comes first, so each login passes a failed service bind before it reaches the
  // working server. The two logins then cover a refused and an accepted user password.
  auto s = service({badBind, slapd().server()});
  EXPECT_FALSE(s->Authenticate("alice", "wrong-user-secret", metadata()));
  EXPECT_TRUE(s->Authenticate("alice", "alice-pw", metadata()));
  std::string text = log->str();
  // Without this check, a logger that wrote nothing would pass the searches below.
  EXPECT_FALSE(text.empty());
  for (const char* secret : {"wrong-bind-secret", "wrong-user-secret", "alice-pw", kServicePassword}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
}

TEST_F(Login, MissingBaseDNIsSkipped) {
  LDAPServerConfig server = slapd().server();
  // The missing base stands first in both lists. A search that gave up at its error would find
  // neither bob nor the groups that give him his roles.
  server.SearchBaseDNs = {"ou=missing,dc=example,dc=org", kPeople};
  server.GroupSearchBaseDNs = {"ou=nogroups,dc=example,dc=org", kGroups};
  auto s = service({server});
  auto bob = s->Authenticate("bob", "bob-pw", metadata());
  ASSERT_TRUE(bob) << bob.error().text() << log->str();
  EXPECT_TRUE(bob->Permissions.Contains("db", WriteDataPermission));
}

TEST_F(Login, TwoMatchesForOneUserFail) {
  LDAPServerConfig server = slapd().server();
  // The first base holds two entries named twin; the second would hold one.
  server.SearchBaseDNs = {kPeople, std::string("ou=contractors,") + kPeople};
  auto conn = dialLDAP(server, nullptr);
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->Bind(server.BindDN, server.BindPassword).ok());
  // The look-up has to stop at the first base's error. Going on to ou=contractors would find
  // exactly one twin and let an ambiguous name through.
  auto dn = ldapFindUserDN(server, **conn, "twin");
  ASSERT_FALSE(dn);
  // Code 4 is LDAP's sizeLimitExceeded. The test server is configured with no size limit, so the
  // limit comes from the search request itself.
  EXPECT_NE(dn.error().text().find("result code 4"), std::string::npos) << dn.error().text();

  auto s = service({server});
  // Both twins have this password, so a wrong password cannot be the reason for the refusal.
  EXPECT_TRUE(s->Authenticate("twin", "twin-pw", metadata()).error().is(ErrUserNotFound));
  EXPECT_EQ(logLines("error authenticating against LDAP server"), 1);
}

TEST_F(Login, RefusedServerIsSkippedWithOneLogLine) {
  LDAPServerConfig refused = slapd().server();
  refused.Port = closedPort();
  auto s = service({refused, slapd().server()});
  ASSERT_TRUE(s->Authenticate("carol", "carol-pw", metadata()));
  EXPECT_EQ(logLines("error connecting to LDAP server for authentication"), 1);
  // Counts over the whole log: the refused connection is the one thing reported at info level, and
  // the successful login on the second server adds no such line.
  EXPECT_EQ(logLines("lvl=info"), 1) << log->str();
}

// With its one server refusing the service account, the login has nowhere left to go and ends in
// ErrUserNotFound. The failure is logged as an authentication error, not a connection error, since
// the dial itself worked. PasswordsNeverReachTheLog puts a working server behind such an entry.
TEST_F(Login, BadServiceAccountMovesToTheNextServer) {
  LDAPServerConfig badBind = slapd().server();
  badBind.BindPassword = "nope";
  auto s = service({badBind});
  EXPECT_TRUE(s->Authenticate("carol", "carol-pw", metadata()).error().is(ErrUserNotFound));
  EXPECT_EQ(logLines("error authenticating against LDAP server"), 1);
}

// ---- StartTLS ----

TEST_F(Login, StartTLSWithTrustedCA) {
  // Set this before calling service(), which copies it into the TLS settings of the service it
  // builds.
  caFile = slapd().caFile();
  auto s = service({slapd().server("starttls")});
  auto carol = s->Authenticate("carol", "carol-pw", metadata());
  EXPECT_TRUE(carol) << carol.error().text() << log->str();
}

// The same login is tried with and without the CA. An unencrypted connection would succeed both
// times, so the second failure shows that TLS is in use. Clearing caFile affects just the service
// built after it.
TEST_F(Login, EmptySecurityMeansStartTLS) {
  caFile = slapd().caFile();
  auto trusted = service({slapd().server("")});
  EXPECT_TRUE(trusted->Authenticate("carol", "carol-pw", metadata())) << log->str();
  caFile.clear();
  auto strict = service({slapd().server("")});
  EXPECT_FALSE(strict->Authenticate("carol", "carol-pw", metadata()));
}

TEST_F(Login, StartTLSWithUntrustedCertificateFails) {
  auto s = service({slapd().server("starttls")});  // no CA: the self-signed certificate is untrusted
  EXPECT_TRUE(s->Authenticate("carol", "carol-pw", metadata()).error().is(ErrUserNotFound));
  // The handshake failure counts as a failed connection, so no bind is tried and no password is
  // sent.
  EXPECT_EQ(logLines("error connecting to LDAP server for authentication"), 1) << log->str();
  auto direct = dialLDAP(slapd().server("starttls"), nullptr);
  EXPECT_FALSE(direct);
}

TEST_F(Login, InsecureStartTLSSkipsVerification) {
  // caFile is empty here, so the self-signed certificate can be accepted only by not verifying it.
  auto s = service({slapd().server("starttls+insecure")});
  EXPECT_TRUE(s->Authenticate("carol", "carol-pw", metadata())) << log->str();
  // Verification follows the setting alone: a base setting that skips it
  // does not make plain starttls skip it.
  TLSClientSettings lax{.InsecureSkipVerify = true};
  EXPECT_FALSE(dialLDAP(slapd().server("starttls"), &lax));
  EXPECT_TRUE(dialLDAP(slapd().server("starttls+insecure"), nullptr));
}

// ---- look-ups and permission checks ----

TEST_F(Login, UserAndAuthorizedAskTheDirectory) {
  auto s = service({slapd().server()});
  auto bob = s->User("bob", metadata());
  ASSERT_TRUE(bob) << bob.error().text();
  // A look-up is given no password, so there is nothing to hash.
  EXPECT_EQ(bob->Hash, "");
  EXPECT_TRUE(bob->Permissions.Contains("db", WriteDataPermission));
  EXPECT_TRUE(s->User("nobody", metadata()).error().is(ErrUserNotFound));
  // Counted before the Authorized calls below, the last of which asks about nobody again.
  EXPECT_EQ(logLines("error fetching user roles"), 1);

  ScopedPermissions read, nodes, nothing;
  read.Add("db", {ReadDataPermission});
  nodes.Add("", {AddRemoveNodePermission});
  // A request that demands no permission at all. carol, who has none, passes it, while nobody
  // fails: the user must exist even when nothing is asked of them.
  nothing.Add("db", {NoPermissions});
  EXPECT_TRUE(s->Authorized("bob", read, metadata()));
  EXPECT_FALSE(s->Authorized("bob", nodes, metadata()));
  EXPECT_TRUE(s->Authorized("alice", nodes, metadata()));  // administrator
  EXPECT_TRUE(s->Authorized("carol", nothing, metadata()));
  EXPECT_FALSE(s->Authorized("nobody", nothing, metadata()));
}

// The restriction covers db for everyone, and the grant names the operator role. bob holds that
// role through ops, so his ACL keeps the grant; carol has no role, so hers keeps the restriction
// alone; alice is an administrator and is not restricted at all.
TEST_F(Login, RestrictionsAndGrantsFollowTheRoles) {
  LDAPACL acl = metadata();
  Restriction r;
  r.ID = 1;
  r.Selector.Database = {"exact", "db"};
  r.Permissions = {"read"};
  Grant g;
  g.ID = 1;
  g.Selector.Database = {"exact", "db"};
  g.Permissions = {"read"};
  g.Roles = {{"operator"}};
  acl.Restrictions = {r};
  acl.Grants = {g};
  auto s = service({slapd().server()});
  auto bob = s->Authenticate("bob", "bob-pw", acl);
  auto carol = s->Authenticate("carol", "carol-pw", acl);
  auto alice = s->Authenticate("alice", "alice-pw", acl);
  ASSERT_TRUE(bob && carol && alice);
  EXPECT_EQ(bob->acl->built()->grants().size(), 1u);
  EXPECT_TRUE(carol->acl->built()->grants().empty());
  EXPECT_EQ(carol->acl->built()->restrictions().size(), 1u);
  EXPECT_TRUE(alice->acl->built()->Unrestricted());
}

// ---- with a cache ----

class CachedLogin : public DirectoryTest {
 protected:
  // The mutex guards requests, since the test may read the list while the service is still handing
  // additions over.
  struct Sent {
    std::mutex mu;
    std::vector<rpc::LDAPCacheAddUserRequest> requests;
  };
  // Call this before the logins whose additions are to be recorded. The lambda holds its own copy
  // of the shared pointer, so the record lives as long as the stored callback, even past the
  // fixture.
  void install(ldapService& s) {
    s.SetRPCBroadcastFunc([sent = sent](uint8_t type, const rpc::LDAPCacheAddUserRequest& r) {
      EXPECT_EQ(type, rpc::LDAPCacheAddUserRequestMessage);
      std::lock_guard lock(sent->mu);
      sent->requests.push_back(r);
    });
  }
  // The additions broadcast, once `count` have been handed over (or after
  // a generous wait); then a little longer, to catch any extra one.
  std::vector<rpc::LDAPCacheAddUserRequest> broadcast(ldapService& s, size_t count) {
    // Waits up to about 10 s (1000 rounds of 10 ms). If the time runs out, the shorter list is
    // returned and the caller's size check reports it.
    for (int i = 0; i < 1000; ++i) {
      {
        // The inner scope releases the lock before the sleep, so the callback can add to the list
        // meanwhile.
        std::lock_guard lock(sent->mu);
        if (sent->requests.size() >= count) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Closes the service, so call broadcast() after the last login of a test.
    EXPECT_TRUE(s.Close().ok());
    std::lock_guard lock(sent->mu);
    return sent->requests;
  }
  std::shared_ptr<Sent> sent = std::make_shared<Sent>();
};

TEST_F(CachedLogin, FirstLoginFillsTheCacheAndLaterOnesNeedNoServer) {
  auto s = service({slapd().server()}, std::make_unique<ldapcache::Cache>());
  install(*s);
  ASSERT_TRUE(s->Authenticate("bob", "bob-pw", metadata()));
  // Every server now unreachable: the cache answers alone.
  LDAPServerConfig gone = slapd().server();
  gone.Port = closedPort();
  // Replacing the configuration leaves the cache in place, which the next login depends on.
  s->SetConfig(LDAPConfig{true, {gone}});
  auto again = s->Authenticate("bob", "bob-pw", metadata());
  ASSERT_TRUE(again) << again.error().text();
  // A login answered by the cache returns no hash, whereas one checked by a server returns a fresh
  // bcrypt hash.
  EXPECT_EQ(again->Hash, "");
  EXPECT_TRUE(again->Permissions.Contains("db", WriteDataPermission));
  // The cache also settles the wrong password: the count of connection errors below stays at zero.
  EXPECT_TRUE(s->Authenticate("bob", "other", metadata()).error().is(ErrUserNotFound));
  EXPECT_TRUE(s->User("bob", metadata()));
  EXPECT_EQ(logLines("error connecting"), 0);  // no server was asked

  auto sentRequests = broadcast(*s, 1);
  // One addition for four calls: answers from the cache are not broadcast again.
  ASSERT_EQ(sentRequests.size(), 1u);
  EXPECT_EQ(sentRequests[0].Username, "bob");
  EXPECT_EQ(sentRequests[0].DN, std::string("uid=bob,") + kPeople);
  EXPECT_EQ(sentRequests[0].Roles, (Strings{"developer", "operator"}));
  EXPECT_FALSE(sentRequests[0].IsAdmin);
  EXPECT_TRUE(bcrypt::compare(sentRequests[0].BcryptedPassword, "bob-pw").ok());
}

TEST_F(CachedLogin, PurgedCacheAsksTheServersAgain) {
  auto s = service({slapd().server()}, std::make_unique<ldapcache::Cache>());
  ASSERT_TRUE(s->Authenticate("carol", "carol-pw", metadata()));
  // Purge after the login that filled the cache and before the servers become unreachable; the
  // right password can then fail only because the entry is gone.
  s->PurgeCache();
  LDAPServerConfig gone = slapd().server();
  gone.Port = closedPort();
  s->SetConfig(LDAPConfig{true, {gone}});
  EXPECT_TRUE(s->Authenticate("carol", "carol-pw", metadata()).error().is(ErrUserNotFound));
  // The connection error proves that a server was tried, not that the cache refused the login.
  EXPECT_EQ(logLines("error connecting to LDAP server for authentication"), 1);
}

TEST_F(CachedLogin, LookUpCachesWithoutCredentials) {
  auto s = service({slapd().server()}, std::make_unique<ldapcache::Cache>());
  install(*s);
  ASSERT_TRUE(s->User("alice", metadata()));
  // Known but without a hash: the login still goes to the server.
  auto alice = s->Authenticate("alice", "alice-pw", metadata());
  ASSERT_TRUE(alice) << alice.error().text();
  EXPECT_FALSE(alice->Hash.empty());
  auto sentRequests = broadcast(*s, 2);
  ASSERT_EQ(sentRequests.size(), 2u);
  // The look-up's addition comes first: it carries the roles and the administrator flag but no
  // hash, as no password was seen.
  EXPECT_EQ(sentRequests[0].BcryptedPassword, "");
  EXPECT_TRUE(sentRequests[0].IsAdmin);
  // The second addition only adds the hash to the entry already cached.
  EXPECT_TRUE(sentRequests[1].Roles.empty());
  // False although alice is an administrator, because the first addition already carried the flag.
  EXPECT_FALSE(sentRequests[1].IsAdmin);
  EXPECT_TRUE(bcrypt::compare(sentRequests[1].BcryptedPassword, "alice-pw").ok());
}

TEST_F(CachedLogin, WarmedEntryKeepsItsRolesAndGainsTheUser) {
  auto warm = std::make_unique<ldapcache::Cache>();
  // Warmed roles differ from the directory's: the cache's win.
  warm->UpdateUser("", std::string("uid=carol,") + kPeople, "", Strings{"operator"}, std::nullopt);
  auto s = service({slapd().server()}, std::move(warm));
  install(*s);
  auto carol = s->Authenticate("carol", "carol-pw", metadata());
  ASSERT_TRUE(carol) << carol.error().text();
  // The directory has carol in no group, so write access can come only from the warmed operator
  // role.
  EXPECT_TRUE(carol->Permissions.Contains("db", WriteDataPermission));
  // Answered from the cache next time, with the same password only.
  LDAPServerConfig gone = slapd().server();
  gone.Port = closedPort();
  s->SetConfig(LDAPConfig{true, {gone}});
  EXPECT_TRUE(s->Authenticate("carol", "carol-pw", metadata()));
  EXPECT_TRUE(s->Authenticate("carol", "nope", metadata()).error().is(ErrUserNotFound));
  auto sentRequests = broadcast(*s, 1);
  ASSERT_EQ(sentRequests.size(), 1u);
  EXPECT_EQ(sentRequests[0].Username, "carol");
  // The entry had its roles before the login, so the addition carries just the name and the new
  // hash.
  EXPECT_TRUE(sentRequests[0].Roles.empty());
  EXPECT_FALSE(sentRequests[0].BcryptedPassword.empty());
}

// Threads 0 and 2 use bob, 1 and 3 use carol, three rounds each. The server stays reachable, so a
// purge at any moment may cost a new search but must not fail a call. Additions are not counted,
// as their number depends on timing.
TEST_F(CachedLogin, ConcurrentLoginsLookUpsAndPurges) {
  auto s = service({slapd().server()}, std::make_unique<ldapcache::Cache>());
  install(*s);
  const LDAPACL acl = metadata();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        const char* user = t % 2 == 0 ? "bob" : "carol";
        const char* password = t % 2 == 0 ? "bob-pw" : "carol-pw";
        if (!s->Authenticate(user, password, acl)) ++failures;
        if (!s->User(user, acl)) ++failures;
        // Purges once, in the second round of the last thread, while the others may be in the
        // middle of a login.
        if (t == 3 && i == 1) s->PurgeCache();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0) << log->str();
  EXPECT_TRUE(s->Authenticate("bob", "bob-pw", acl));
}

}  // namespace
}  // namespace korvand::tests::ldap
