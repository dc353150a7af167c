// The service without a directory: configuration, the broadcast queue, the
// cache paths and the permission and access-list computations.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "meta/errors.h"
#include "meta/ldap/service_impl.h"
#include "rpc/types.h"

namespace korvand::meta::ldap {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Two roles that share no permission, so a test can tell which role a permission came from. The
// empty scope name stands for the whole cluster, where only writers may monitor.
LDAPACL metadata() {
  LDAPACL acl;
  RoleInfo readers{"readers", {}, {}};
  readers.Permissions.Add("db", {ReadDataPermission});
  RoleInfo writers{"writers", {}, {}};
  writers.Permissions.Add("db", {WriteDataPermission});
  writers.Permissions.Add("", {MonitorPermission});
  acl.Roles = {readers, writers};  // ascending by name
  return acl;
}

// Restricts reading of one database, matched by its exact name.
Restriction restriction(std::string database) {
  Restriction r;
  r.ID = 1;
  r.Selector.Database = {"exact", std::move(database)};
  r.Permissions = {"read"};
  return r;
}

// A grant to read "db", the database that the tests restrict, for the given roles and users.
Grant grantFor(std::vector<std::string> roles, std::vector<std::string> users = {}) {
  Grant g;
  g.ID = 1;
  g.Selector.Database = {"exact", "db"};
  g.Permissions = {"read"};
  for (auto& r : roles) g.Roles.push_back({r});
  for (auto& u : users) g.Users.push_back({u});
  return g;
}

const acl::ACL* builtList(const UserInfo& u) { return u.acl->built(); }

// Lets the service run without touching the network: whatever it finds must come from the cache.
LDAPConfig enabledWithoutServers() { return LDAPConfig{true, {}}; }

// ---- configuration ----

TEST(LDAPService, NewServiceIsDisabled) {
  auto service = NewLDAPService(nullptr, std::nullopt);
  EXPECT_FALSE(service->Enabled());
  LDAPServerConfig s;
  s.Host = "h";
  // Enabled follows the flag and not the server list, so a configured server alone changes
  // nothing.
  service->SetConfig(LDAPConfig{false, {s}});
  EXPECT_FALSE(service->Enabled());
  service->SetConfig(enabledWithoutServers());
  EXPECT_TRUE(service->Enabled());
}

TEST(LDAPService, DisabledServiceRefusesWithFixedTexts) {
  auto service = NewLDAPService(std::make_unique<ldapcache::Cache>(), std::nullopt);
  LDAPACL acl = metadata();
  // The texts are compared in full, so any change of wording fails here.
  EXPECT_EQ(service->Authenticate("a", "pw", acl).error().text(),
            "ldap service must be enabled to authenticate with ldap");
  EXPECT_EQ(service->User("a", acl).error().text(), "ldap service must be enabled to look up user");
  // An empty request is met by any set of permissions, so this refusal can come only from the
  // service being disabled.
  EXPECT_FALSE(service->Authorized("a", {}, acl));
  EXPECT_EQ(service->WarmCache({}).error().text(), "ldap service must be enabled to warm the cache");
}

TEST(LDAPService, EnabledWithoutServersFindsNobody) {
  auto service = NewLDAPService(nullptr, std::nullopt);
  service->SetConfig(enabledWithoutServers());
  // With neither a cache nor a server to ask, the answer is "not found" and not some other
  // failure.
  EXPECT_TRUE(service->Authenticate("a", "pw", {}).error().is(ErrUserNotFound));
  EXPECT_TRUE(service->User("a", {}).error().is(ErrUserNotFound));
  EXPECT_FALSE(service->Authorized("a", {}, {}));
  auto warmed = service->WarmCache({});
  ASSERT_TRUE(warmed);
  // The length is spelled out because the expected bytes end in a zero, which the constructor from
  // a plain literal would cut off.
  EXPECT_EQ((*warmed)->Encode(), std::string("\x01\x00", 2));
}

TEST(LDAPService, CancelledWarmUpFailsBeforeTheFirstServer) {
  auto service = NewLDAPService(nullptr, std::nullopt);
  LDAPServerConfig unreachable;
  unreachable.Host = "127.0.0.1";
  unreachable.Port = 1;
  service->SetConfig(LDAPConfig{true, {unreachable}});
  std::stop_source stop;
  stop.request_stop();
  // A connection attempt to this address would give a different error, so ErrCanceled shows that
  // the stop request is noticed first.
  EXPECT_TRUE(service->WarmCache(stop.get_token()).error().is(ErrCanceled));
}

TEST(LDAPService, WithLoggerAddsTheServiceField) {
  auto writer = std::make_shared<logger::StringWriter>();
  ldapService service(nullptr, std::nullopt);
  service.WithLogger(logger::Logger::make(logger::Encoding::Logfmt, logger::Level::Info, writer));
  LDAPServerConfig refused;
  refused.Host = "127.0.0.1";
  refused.Port = 1;  // nothing listens there
  // The mode is not empty, so SetConfig leaves it alone instead of turning it into StartTLS.
  refused.Security = "none";
  refused.BindPassword = "bind-secret";
  service.SetConfig(LDAPConfig{true, {refused}});
  // The refused connection goes to the log, while the caller learns only that the user was not
  // found.
  EXPECT_TRUE(service.Authenticate("alice", "user-secret", {}).error().is(ErrUserNotFound));
  std::string log = writer->str();
  EXPECT_NE(log.find("error connecting to LDAP server for authentication"), std::string::npos) << log;
  EXPECT_NE(log.find("service=ldap"), std::string::npos) << log;
  // Both passwords contain this word, so one search covers the bind password and the user's.
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

// ---- broadcast queue ----

TEST(BroadcastQueue, WithoutAFunctionAdditionsAreDropped) {
  ldapService service(nullptr, std::nullopt);
  // The queue opens only once a function is installed. Until then each call returns at once, even
  // for far more entries than the 64 it could hold.
  for (int i = 0; i < 200; ++i) service.broadcastRPC(71, {.DN = "d"});  // never blocks
  EXPECT_TRUE(service.Close().ok());
}

// Blocks the sender inside its first call so that the queue fills up behind it, then counts what
// gets through after the release.
TEST(BroadcastQueue, HoldsSixtyFourWhileTheSenderIsStuck) {
  ldapService service(nullptr, std::nullopt);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, entered = false;
  std::vector<std::string> sent;
  service.SetRPCBroadcastFunc([&](uint8_t type, const rpc::LDAPCacheAddUserRequest& req) {
    std::unique_lock lock(mu);
    EXPECT_EQ(type, rpc::LDAPCacheAddUserRequestMessage);
    sent.push_back(req.DN);
    entered = true;
    cv.notify_all();
    // Waiting gives up `mu`, which lets the test see `entered` and set `release` while the sender
    // is held here.
    cv.wait(lock, [&] { return release; });
  });
  service.broadcastRPC(71, {.DN = "first"});
  {
    std::unique_lock lock(mu);
    // Once the callback has been entered, "first" has left the queue. Without this wait it could
    // still take up a place, and only 63 of the numbered entries would fit.
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return entered; }));
  }
  // Entries 0 to 63 fill the queue, and 64 to 69 find it full.
  for (int i = 0; i < 70; ++i) service.broadcastRPC(71, {.DN = std::to_string(i)});
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Wait for the queue to drain: 1 in flight + 64 queued, the other 6 dropped.
  for (int i = 0; i < 3000; ++i) {
    {
      std::lock_guard lock(mu);
      // Close drops what is still queued, so the test must see all 65 calls first. The loop gives
      // up after 3000 rounds of 10 ms, about 30 seconds.
      if (sent.size() >= 65) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Leaves time for a 66th call to show itself, should the queue have taken too many.
  std::this_thread::sleep_for(50ms);
  // Joins the sender before the locals go away: the callback uses them by reference, and they are
  // destroyed before the service.
  EXPECT_TRUE(service.Close().ok());
  std::lock_guard lock(mu);
  ASSERT_EQ(sent.size(), 65u);
  EXPECT_EQ(sent.front(), "first");
  // The order of sending is the order of queueing, and a full queue turns away the newest entries,
  // not the oldest.
  EXPECT_EQ(sent[1], "0");
  EXPECT_EQ(sent.back(), "63");
}

TEST(BroadcastQueue, CloseTwiceAndBroadcastAfterCloseAreHarmless) {
  ldapService service(nullptr, std::nullopt);
  std::atomic<int> calls{0};
  service.SetRPCBroadcastFunc([&](uint8_t, const rpc::LDAPCacheAddUserRequest&) { ++calls; });
  EXPECT_TRUE(service.Close().ok());
  // The installed function is still there, but the closed queue refuses the entry, so the counter
  // stays at zero.
  service.broadcastRPC(71, {});
  // The thread was joined by the first Close, so this one has nothing to wait for.
  EXPECT_TRUE(service.Close().ok());
  EXPECT_EQ(calls.load(), 0);
}

// ---- the cache paths ----

TEST(CachePaths, CachedUserIsAnsweredWithoutAnyServer) {
  auto cache = std::make_unique<ldapcache::Cache>();
  // The empty argument is the password hash: the entry has a DN and a role but no password, which
  // is enough for a lookup by name.
  cache->UpdateUser("alice", "uid=alice", "", Strings{"readers"}, std::nullopt);
  ldapService service(std::move(cache), std::nullopt);
  service.SetConfig(enabledWithoutServers());
  LDAPACL acl = metadata();

  auto user = service.User("alice", acl);
  ASSERT_TRUE(user) << user.error().text();
  EXPECT_EQ(user->Name, "alice");
  EXPECT_EQ(user->Hash, "");
  EXPECT_TRUE(user->Permissions.Contains("db", ReadDataPermission));
  EXPECT_FALSE(user->Permissions.Contains("db", WriteDataPermission));
  // The record must come with its access list ready, not only with its permissions.
  ASSERT_NE(builtList(*user), nullptr);

  ScopedPermissions read, write;
  read.Add("db", {ReadDataPermission});
  write.Add("db", {WriteDataPermission});
  EXPECT_TRUE(service.Authorized("alice", read, acl));
  // The user is known but the role "readers" does not give writing, so the refusal comes from the
  // permissions.
  EXPECT_FALSE(service.Authorized("alice", write, acl));
}

TEST(CachePaths, CachedHashDecidesTheLogin) {
  auto cache = std::make_unique<ldapcache::Cache>();
  cache->UpdateUser("alice", "uid=alice", "", Strings{"readers"}, std::nullopt);
  // Gives the entry a password hash, without which the cache could not decide a login.
  ASSERT_TRUE(cache->SetPassword("alice", "right").second.ok());
  ldapService service(std::move(cache), std::nullopt);
  service.SetConfig(enabledWithoutServers());
  auto user = service.Authenticate("alice", "right", metadata());
  ASSERT_TRUE(user) << user.error().text();
  EXPECT_EQ(user->Hash, "");  // made from the cache
  EXPECT_TRUE(user->Permissions.Contains("db", ReadDataPermission));
  // A password that does not match the cached hash is not reported as such: no server is left to
  // ask, so the user counts as not found.
  EXPECT_TRUE(service.Authenticate("alice", "wrong", metadata()).error().is(ErrUserNotFound));
}

TEST(CachePaths, MergePurgeAndSwap) {
  ldapService service(std::make_unique<ldapcache::Cache>(), std::nullopt);
  service.SetConfig(enabledWithoutServers());
  LDAPACL acl = metadata();
  service.MergeUserToCache({.DN = "uid=b", .Username = "bob", .Roles = {"writers"}, .IsAdmin = false});
  ASSERT_TRUE(service.User("bob", acl));
  // An addition without roles keeps them; its flag always applies.
  service.MergeUserToCache({.DN = "uid=b", .Username = "bob", .IsAdmin = true});
  ScopedPermissions nodes;
  nodes.Add("", {AddRemoveNodePermission});  // held by no role
  // No role could give this permission, so the answer shows that the second merge set the
  // administrator flag.
  EXPECT_TRUE(service.Authorized("bob", nodes, acl));
  service.PurgeCache();
  // The purge removes the entry, and no server can supply it again.
  EXPECT_TRUE(service.User("bob", acl).error().is(ErrUserNotFound));

  auto replacement = std::make_unique<ldapcache::Cache>();
  replacement->UpdateUser("carol", "uid=c", "", {}, std::nullopt);
  service.SwapCache(std::move(replacement));
  // A user without roles is still found; having no permissions is not the same as being unknown.
  EXPECT_TRUE(service.User("carol", acl));
}

// Merging and purging do nothing when there is no cache, so the merged user stays unknown.
TEST(CachePaths, WithoutACacheChangesAreIgnored) {
  ldapService service(nullptr, std::nullopt);
  service.SetConfig(enabledWithoutServers());
  service.MergeUserToCache({.DN = "uid=b", .Username = "bob"});
  service.PurgeCache();
  EXPECT_TRUE(service.User("bob", {}).error().is(ErrUserNotFound));
}

// ---- permissions and access lists ----

TEST(UserPermissions, RolesAddUpAndMissingRolesGiveNothing) {
  LDAPACL acl = metadata();
  // The unknown role stands between the two real ones, to show that it is skipped and does not end
  // the walk before "writers".
  ScopedPermissions p = userPermissions(acl, Strings{"readers", "unknown", "writers"}, false);
  EXPECT_TRUE(p.Contains("db", ReadDataPermission));
  EXPECT_TRUE(p.Contains("db", WriteDataPermission));
  EXPECT_TRUE(p.Contains("", MonitorPermission));
  // The same input gives an equal result, which lets permission sets be compared as values.
  EXPECT_EQ(userPermissions(acl, Strings{"readers"}, false), userPermissions(acl, Strings{"readers"}, false));
  EXPECT_TRUE(userPermissions(acl, Strings{"unknown"}, false).empty());
}

TEST(UserPermissions, AdministratorGetsTheAdminSetWhateverTheRoles) {
  ScopedPermissions want;
  AddAdminPermissions(want);
  // The administrator set is compared as a whole: no roles at all are needed for it, and, in the
  // next check, a role adds nothing to it.
  EXPECT_EQ(userPermissions(metadata(), {}, true), want);
  EXPECT_EQ(userPermissions(metadata(), Strings{"readers"}, true), want);
}

TEST(PermissionsMatch, Cases) {
  ScopedPermissions held;
  held.Add("db", {ReadDataPermission});
  held.Add("", {MonitorPermission});
  ScopedPermissions none, noPerm, clusterWide, other;
  noPerm.Add("anything", {NoPermissions});
  clusterWide.Add("db", {MonitorPermission});
  other.Add("db2", {ReadDataPermission});
  // Asking for nothing is met by any holder.
  EXPECT_TRUE(permissionsMatch(held, none));
  // NoPermissions asks for nothing either, so even an empty set meets it, whatever the scope.
  EXPECT_TRUE(permissionsMatch(ScopedPermissions{}, noPerm));
  // Monitoring is held for the empty scope, which covers the whole cluster and so also "db".
  EXPECT_TRUE(permissionsMatch(held, clusterWide));
  // A permission held for one database does not reach another.
  EXPECT_FALSE(permissionsMatch(held, other));
}

TEST(UserACL, UnrestrictedForAdminsAndWhenNothingIsRestricted) {
  LDAPACL acl = metadata();
  // The roles in the metadata do not matter here: without a restriction there is nothing to limit.
  EXPECT_TRUE(userACL(acl, "a", {}, false)->Unrestricted());
  acl.Restrictions = {restriction("db")};
  // With a restriction in place only the administrator flag still lifts the limits; the same call
  // without it, below, is restricted.
  EXPECT_TRUE(userACL(acl, "a", {}, true)->Unrestricted());
  EXPECT_FALSE(userACL(acl, "a", {}, false)->Unrestricted());
}

TEST(UserACL, GrantsApplyThroughRolesOnly) {
  LDAPACL acl = metadata();
  acl.Restrictions = {restriction("db")};
  // Both grants are for "db". The second names alice herself, but its role "zz" is not among hers.
  acl.Grants = {grantFor({"writers"}), grantFor({"zz"}, {"alice"})};
  acl::ACLPtr withRole = userACL(acl, "alice", Strings{"readers", "writers"}, false);
  EXPECT_EQ(withRole->restrictions().size(), 1u);
  EXPECT_EQ(withRole->grants().size(), 1u);  // the grant naming alice but not her roles does not apply
  EXPECT_EQ(withRole->context().User, "alice");
  EXPECT_EQ(withRole->context().Roles, (Strings{"readers", "writers"}));
  acl::ACLPtr without = userACL(acl, "alice", Strings{"readers"}, false);
  // Losing the role takes away the grant but not the restriction, so the database stays closed to
  // her.
  EXPECT_EQ(without->restrictions().size(), 1u);
  EXPECT_TRUE(without->grants().empty());
}

// Neither the role in the grant nor the one the user holds exists in the metadata, and the list is
// still built, with no grants in it.
TEST(UserACL, RolesThatDoNotExistGiveNoGrants) {
  LDAPACL acl;
  acl.Restrictions = {restriction("db")};
  acl.Grants = {grantFor({"ghost"})};
  EXPECT_TRUE(userACL(acl, "a", Strings{"other"}, false)->grants().empty());
}

}  // namespace
}  // namespace korvand::meta::ldap
