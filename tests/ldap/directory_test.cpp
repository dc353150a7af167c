// The directory lookups on a real connection to slapd.
#include "meta/errors.h"
#include "tests/ldap/testing/directory_env.h"

namespace korvand::tests::ldap {
namespace {

class Directory : public DirectoryTest {
 protected:
  // Returns null when the dial fails, so callers must check the result before use. A failed bind
  // is recorded as a test failure but still returns the connection. EXPECT is used because gtest's
  // ASSERT macros need a function that returns void.
  ConnPtr bound(const LDAPServerConfig& server) {
    auto conn = dialLDAP(server, nullptr);
    EXPECT_TRUE(conn) << conn.error().text();
    if (!conn) return nullptr;
    Error err = (*conn)->Bind(server.BindDN, server.BindPassword);
    EXPECT_TRUE(err.ok()) << err.text();
    return std::move(*conn);
  }
};

TEST_F(Directory, FindsGroupsAndMembers) {
  LDAPServerConfig server = slapd().server();
  ConnPtr conn = bound(server);
  ASSERT_TRUE(conn);
  auto bob = ldapFindGroups(server, *conn, std::string("uid=bob,") + kPeople);
  ASSERT_TRUE(bob) << bob.error().text();
  EXPECT_EQ(bob->Roles, (Strings{"developer", "operator"}));
  EXPECT_FALSE(bob->IsAdmin);

  // devs and devs-too share a prefix. Finding alice without bob shows that the group name is
  // matched whole.
  auto members = ldapGroupMembers({}, *conn, server, "devs");
  ASSERT_TRUE(members) << members.error().text();
  EXPECT_EQ(*members, Strings{std::string("uid=alice,") + kPeople});
  // An unknown group is an empty list, not an error.
  auto none = ldapGroupMembers({}, *conn, server, "no-such-group");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(Directory, MissingBaseDNIsCode32) {
  LDAPServerConfig server = slapd().server();
  ConnPtr conn = bound(server);
  ASSERT_TRUE(conn);
  // Code 32 is LDAP's noSuchObject. Having an error of its own lets a caller tell a missing base
  // from other failures.
  auto entries = conn->Search({.BaseDN = "ou=missing,dc=example,dc=org", .Filter = "(objectClass=*)"});
  ASSERT_FALSE(entries);
  EXPECT_TRUE(entries.error().is(ErrNoSuchObject));
}

TEST_F(Directory, PagedSearchGathersEveryPage) {
  LDAPServerConfig server = slapd().server();
  ConnPtr conn = bound(server);
  ASSERT_TRUE(conn);
  // Five entries at two per page take three pages (2, 2, 1), so stopping after the first would
  // return 2. The twin in ou=contractors counts too, as the search covers the whole subtree.
  auto all = conn->SearchWithPaging({.BaseDN = kPeople, .Filter = "(objectClass=inetOrgPerson)"}, 2);
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(all->size(), 5u);  // alice, bob, carol and the two twins, two per page
}

TEST_F(Directory, AnonymousBindSucceedsButSeesNothing) {
  // An empty password binds without checking anything (this server refuses
  // it with a DN, others accept it), which is why logins refuse it first.
  LDAPServerConfig server = slapd().server();
  auto conn = dialLDAP(server, nullptr);
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->Bind("", "").ok());
  // The server's access rules let bound users read entries and give anonymous ones nothing, so
  // alice looks unknown here.
  EXPECT_TRUE(ldapFindUserDN(server, **conn, "alice").error().is(ErrUserNotFound));
  EXPECT_FALSE((*conn)->Bind(std::string("uid=alice,") + kPeople, "").ok());
}

TEST_F(Directory, WrongBindFailsWithTheResultCode) {
  LDAPServerConfig server = slapd().server();
  auto conn = dialLDAP(server, nullptr);
  ASSERT_TRUE(conn);
  Error err = (*conn)->Bind(server.BindDN, "wrong");
  // The whole text is compared, so it must hold the code and its name but not the password tried.
  EXPECT_EQ(err.text(), "ldap: result code 49 (Invalid credentials)");
}

TEST_F(Directory, DialFailures) {
  LDAPServerConfig refused = slapd().server();
  refused.Port = closedPort();
  EXPECT_FALSE(dialLDAP(refused, nullptr));
}

}  // namespace
}  // namespace korvand::tests::ldap
