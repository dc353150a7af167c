// Cache warming against a real slapd.
#include "tests/ldap/testing/directory_env.h"

namespace korvand::tests::ldap {
namespace {

// Calls WarmCache on services that point at the fixture's slapd and reads back the roles and admin
// flag stored per DN. No test logs a user in first, so the entries come from the warm-up alone.
// WarmCache yields a cache or an error, and each test checks which before using it.
class Warming : public DirectoryTest {};

std::string uid(const char* name) { return std::string("uid=") + name + "," + kPeople; }

TEST_F(Warming, RecordsRolesAndAdminFlagPerDN) {
  LDAPServerConfig server = slapd().server();
  // Mapping order b before a: the warmed list is still ascending.
  server.GroupMappings = {{"ops", "b-role"}, {"devs-too", "a-role"}, {"ops", "a-role"}, {"ghost", "never"},
                          {"devs", "c-role"}};
  auto s = service({server});
  auto cache = s->WarmCache({});
  ASSERT_TRUE(cache) << cache.error().text();
  ldapcache::RolesLookup bob = (*cache)->DNRoles(uid("bob"));
  ASSERT_TRUE(bob.found);
  // Both "ops" mappings apply to bob, while "devs-too" and "ghost" add nothing.
  EXPECT_EQ(*bob.roles, (Strings{"a-role", "b-role"}));  // a-role twice gives it once
  EXPECT_FALSE(bob.isAdmin);
  ldapcache::RolesLookup alice = (*cache)->DNRoles(uid("alice"));
  ASSERT_TRUE(alice.found);
  EXPECT_TRUE(alice.isAdmin);
  EXPECT_EQ(*alice.roles, Strings{"c-role"});
  // A DN that gains neither a role nor the admin flag gets no entry, which leaves the two counted
  // below.
  EXPECT_FALSE((*cache)->DNRoles(uid("carol")).found);
  EXPECT_EQ((*cache)->userCount(), 0u);  // DNs only, no user names or hashes
  EXPECT_EQ((*cache)->dnCount(), 2u);
}

TEST_F(Warming, TwoServersListingOneDNGiveOneEntry) {
  auto s = service({slapd().server(), slapd().server()});
  auto cache = s->WarmCache({});
  ASSERT_TRUE(cache) << cache.error().text();
  EXPECT_EQ((*cache)->dnCount(), 2u);
  // The second server's identical roles are merged, not appended.
  EXPECT_EQ(*(*cache)->DNRoles(uid("bob")).roles, (Strings{"developer", "operator"}));
}

TEST_F(Warming, BindFailureOnTheSecondServerFailsTheWholeWarmUp) {
  LDAPServerConfig bad = slapd().server();
  bad.BindPassword = "wrong";
  // The good server comes first, so its results are already gathered when the second bind fails;
  // no partial cache is returned.
  auto s = service({slapd().server(), bad});
  auto cache = s->WarmCache({});
  ASSERT_FALSE(cache);
  EXPECT_EQ(cache.error().text(), "ldap: result code 49 (Invalid credentials)");
}

TEST_F(Warming, EncodedWarmCacheDecodesOnTheReceivingSide) {
  auto s = service({slapd().server()});
  auto cache = s->WarmCache({});
  ASSERT_TRUE(cache);
  ldapcache::Cache received;
  ASSERT_TRUE(received.Decode((*cache)->Encode()).ok());
  EXPECT_TRUE(received.DNRoles(uid("alice")).isAdmin);
  EXPECT_EQ(*received.DNRoles(uid("bob")).roles, (Strings{"developer", "operator"}));
}

}  // namespace
}  // namespace korvand::tests::ldap
