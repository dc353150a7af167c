/*
 * Walks one fake through its life: refused while disabled, then enabled, queried, warmed, purged
 * and closed. The steps share the same object, so their order matters.
 */
#include "meta/ldap/testing/fake_service.h"

#include <gtest/gtest.h>

#include "meta/errors.h"

namespace korvand::meta::ldap::testing {
namespace {

TEST(FakeLDAPService, AnswersFromDeclaredUsers) {
  FakeLDAPService fake;
  fake.addUser("alice", {.password = "pw", .roles = {"r"}, .isAdmin = false});
  fake.addUser("root", {.password = "pw", .isAdmin = true});
  LDAPACL acl;
  RoleInfo r{"r", {}, {}};
  r.Permissions.Add("db", {ReadDataPermission});
  acl.Roles = {r};

  EXPECT_FALSE(fake.Authenticate("alice", "pw", acl));  // disabled
  // The server is left without a security setting, which lets the next check see the default that
  // SetConfig fills in.
  fake.SetConfig(LDAPConfig{true, {LDAPServerConfig{}}});
  EXPECT_EQ(fake.config().Servers[0].Security, "starttls");
  auto alice = fake.Authenticate("alice", "pw", acl);
  ASSERT_TRUE(alice);
  EXPECT_TRUE(alice->Permissions.Contains("db", ReadDataPermission));
  EXPECT_NE(alice->acl->built(), nullptr);
  EXPECT_TRUE(fake.Authenticate("alice", "bad", acl).error().is(ErrUserNotFound));
  EXPECT_TRUE(fake.Authenticate("alice", "", acl).error().is(ErrUserNotFound));
  EXPECT_TRUE(fake.User("nobody", acl).error().is(ErrUserNotFound));

  ScopedPermissions write;
  write.Add("db", {WriteDataPermission});
  EXPECT_FALSE(fake.Authorized("alice", write, acl));
  // root has no roles, so only the administrator flag can grant the write that alice, whose role
  // just reads, is refused.
  EXPECT_TRUE(fake.Authorized("root", write, acl));

  auto warmed = fake.WarmCache({});
  ASSERT_TRUE(warmed);
  // No DN was declared for root, so the entry is found under the derived "cn=root".
  EXPECT_TRUE((*warmed)->DNRoles("cn=root").isAdmin);

  fake.PurgeCache();
  fake.MergeUserToCache({.DN = "d"});
  EXPECT_EQ(fake.purges(), 1);
  EXPECT_EQ(fake.merged().size(), 1u);
  EXPECT_TRUE(fake.Close().ok());
  EXPECT_TRUE(fake.closed());
}

}  // namespace
}  // namespace korvand::meta::ldap::testing
