/*
 * Checks the interning tree first and then the cache operations that rely on it. Comparing `get()`
 * pointers proves that two lists are one shared object, while comparing the dereferenced lists
 * proves only equal contents. The cache tests build their state through the public methods, often
 * with UpdateUser and an empty user name to create an entry that no name maps to.
 */
#include "ldapcache/cache.h"

#include <gtest/gtest.h>

namespace korvand::ldapcache {
namespace {

using Strings = std::vector<std::string>;

// ---- interning ----

TEST(StringSetTree, EqualSequencesShareOneList) {
  stringSetTree tree;
  Strings ab{"a", "b"};
  RoleList first = tree.Add(ab);
  RoleList second = tree.Add(Strings{"a", "b"});
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(*first, ab);
  // An empty sequence gives the same list that a default entry holds, not one belonging to this
  // tree.
  EXPECT_EQ(tree.Add(Strings{}).get(), emptyRoleList().get());
}

// An empty extra string adds nothing, and one already in the list is not added twice. Otherwise it
// goes before the first greater string: "0" sorts ahead of "a", and "b" lands between "a" and "c".
TEST(StringSetTree, ExtraStringGoesToItsOrderedPlace) {
  stringSetTree tree;
  struct Case {
    Strings list;
    std::string extra;
    Strings want;
  } cases[] = {
      {{}, "x", {"x"}},
      {{}, "", {}},
      {{"a", "c"}, "b", {"a", "b", "c"}},
      {{"a", "c"}, "0", {"0", "a", "c"}},
      {{"a", "c"}, "d", {"a", "c", "d"}},
      {{"a", "c"}, "c", {"a", "c"}},
      {{"a", "a"}, "", {"a", "a"}},  // repeats are kept
  };
  for (const Case& c : cases) EXPECT_EQ(*tree.Add(c.list, c.extra), c.want) << c.extra;
}

TEST(StringSetTree, ExistingExtraGivesTheSameSharedList) {
  stringSetTree tree;
  RoleList ac = tree.Add(Strings{"a", "c"});
  EXPECT_EQ(tree.Add(*ac, "a").get(), ac.get());
  // Inserting "b" into a, c must end at the same shared list as adding a, b, c directly.
  EXPECT_EQ(tree.Add(*ac, "b").get(), tree.Add(Strings{"a", "b", "c"}).get());
}

TEST(StringSetTree, UnorderedListIsInternedInItsOwnOrder) {
  stringSetTree tree;
  EXPECT_EQ(*tree.Add(Strings{"b", "a"}), (Strings{"b", "a"}));
  // Order is part of a list's identity, so the same roles in another order are not shared.
  EXPECT_NE(tree.Add(Strings{"b", "a"}).get(), tree.Add(Strings{"a", "b"}).get());
}

TEST(StringSetTree, SharedPrefixesShareNodes) {
  stringSetTree tree;
  (void)tree.Add(Strings{"a", "b"});
  (void)tree.Add(Strings{"a", "c"});
  // Without the shared "a" there would be five nodes.
  EXPECT_EQ(tree.nodeCount(), 4u);  // root, a, a-b, a-c
}

// ---- cache operations ----

TEST(Cache, UserNamesMapToDNsAndCreateEntries) {
  Cache c;
  EXPECT_TRUE(c.AddUserDN("alice", "cn=alice"));
  EXPECT_TRUE(c.AddUserDN("alice", "cn=alice"));
  // The refused DN gets no entry either, which is why the DN count below stays at 1.
  EXPECT_FALSE(c.AddUserDN("alice", "cn=other"));
  EXPECT_EQ(c.UserDN("alice"), "cn=alice");
  EXPECT_EQ(c.UserDN("bob"), "");
  EXPECT_TRUE(c.DNRoles("cn=alice").found);
  EXPECT_EQ(c.dnCount(), 1u);
}

TEST(Cache, AuthenticateStates) {
  Cache c;
  EXPECT_TRUE(c.Authenticate("nobody", "pw").is(ErrUserUnknown));
  ASSERT_TRUE(c.AddUserDN("alice", "cn=alice"));
  EXPECT_TRUE(c.Authenticate("alice", "pw").is(ErrCredentialsNotCached));
  auto [hash, err] = c.SetPassword("alice", "pw");
  ASSERT_TRUE(err.ok()) << err.text();
  // The 10 in the prefix is BcryptCost, so changing that constant breaks this line.
  EXPECT_TRUE(hash.starts_with("$2a$10$"));
  EXPECT_TRUE(c.Authenticate("alice", "pw").ok());
  EXPECT_TRUE(c.Authenticate("alice", "wrong").is(ErrAuthenticationFailed));
}

TEST(Cache, SetPasswordKeepsTheFirstHash) {
  Cache c;
  EXPECT_TRUE(c.SetPassword("ghost", "pw").second.is(ErrUserUnknown));
  ASSERT_TRUE(c.AddUserDN("alice", "cn=alice"));
  auto first = c.SetPassword("alice", "one");
  ASSERT_TRUE(first.second.ok());
  auto second = c.SetPassword("alice", "two");
  EXPECT_TRUE(second.second.is(ErrPasswordAlreadySet));
  EXPECT_EQ(second.first, first.first);
  EXPECT_TRUE(c.Authenticate("alice", "one").ok());
}

TEST(Cache, StoreUserReplacesTheEntryWhole) {
  Cache c;
  // Seeds an administrator with another role, so that anything StoreUser failed to replace would
  // show up below.
  c.UpdateUser("", "cn=alice", "", Strings{"old"}, true);
  auto [hash, ok] = c.StoreUser("alice", "cn=alice", std::nullopt, Strings{"a", "b"}, false);
  EXPECT_TRUE(ok);
  EXPECT_EQ(hash, "");
  RolesLookup r = c.UserRoles("alice");
  EXPECT_TRUE(r.found);
  EXPECT_FALSE(r.isAdmin);
  EXPECT_EQ(*r.roles, (Strings{"a", "b"}));
  EXPECT_TRUE(c.Authenticate("alice", "x").is(ErrCredentialsNotCached));
}

TEST(Cache, StoreUserThatCannotHashChangesNothing) {
  Cache c;
  // 73 bytes is one more than the 72 that bcrypt takes, so hashing fails. Both counts staying 0
  // shows that neither map was touched before that.
  auto [hash, ok] = c.StoreUser("alice", "cn=alice", std::string(73, 'p'), Strings{"a"}, true);
  EXPECT_FALSE(ok);
  EXPECT_EQ(hash, "");
  EXPECT_EQ(c.userCount(), 0u);
  EXPECT_EQ(c.dnCount(), 0u);
}

TEST(Cache, StoreUserWithEmptyPasswordStoresItsHash) {
  Cache c;
  // A default string_view still fills the optional, so this is an empty password and not a missing
  // one; `std::nullopt` would store no hash.
  auto [hash, ok] = c.StoreUser("alice", "cn=alice", std::string_view(), {}, false);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(hash.empty());
  EXPECT_TRUE(c.Authenticate("alice", "").ok());
}

TEST(Cache, UpdateUserMergesIntoTheEntry) {
  Cache c;
  c.UpdateUser("", "cn=x", "", Strings{"r"}, true);
  c.UpdateUser("x", "cn=x", "", {}, std::nullopt);  // keeps roles and flag
  RolesLookup r = c.UserRoles("x");
  EXPECT_TRUE(r.isAdmin);
  EXPECT_EQ(*r.roles, Strings{"r"});
  // An explicit false clears the flag that `std::nullopt` left alone above.
  c.UpdateUser("", "cn=x", "", {}, false);
  EXPECT_FALSE(c.DNRoles("cn=x").isAdmin);
}

TEST(Cache, DNOperationsNeedAnEntry) {
  Cache c;
  EXPECT_FALSE(c.SetDNRoles("cn=x", Strings{"a"}, true));
  EXPECT_FALSE(c.AddDNRole("cn=x", "a"));
  EXPECT_FALSE(c.SetDNAdmin("cn=x", true));
  EXPECT_FALSE(c.DNRoles("cn=x").found);
  // Even with nothing to merge, UpdateUser creates the entry that the calls above lacked.
  c.UpdateUser("", "cn=x", "", {}, std::nullopt);
  EXPECT_TRUE(c.SetDNRoles("cn=x", Strings{"a", "c"}, false));
  // Holding the list keeps it alive, so the pointer comparison below cannot match by way of a
  // reused address.
  RoleList before = c.DNRoles("cn=x").roles;
  EXPECT_TRUE(c.AddDNRole("cn=x", "a"));
  EXPECT_EQ(c.DNRoles("cn=x").roles.get(), before.get());  // unchanged, same shared list
  EXPECT_TRUE(c.AddDNRole("cn=x", "b"));
  EXPECT_EQ(*c.DNRoles("cn=x").roles, (Strings{"a", "b", "c"}));
  EXPECT_TRUE(c.SetDNAdmin("cn=x", true));
  EXPECT_TRUE(c.DNRoles("cn=x").isAdmin);
}

TEST(Cache, UsersWithEqualRolesShareTheirList) {
  Cache c;
  c.UpdateUser("a", "cn=a", "", Strings{"r1", "r2"}, std::nullopt);
  c.UpdateUser("b", "cn=b", "", Strings{"r1", "r2"}, std::nullopt);
  EXPECT_EQ(c.UserRoles("a").roles.get(), c.UserRoles("b").roles.get());
}

TEST(Cache, PurgeEmptiesButHandedOutListsStayValid) {
  Cache c;
  c.UpdateUser("a", "cn=a", "", Strings{"r"}, std::nullopt);
  // This handle must outlive the entry, the maps' contents and the tree that made the list.
  RoleList kept = c.UserRoles("a").roles;
  c.Purge();
  EXPECT_EQ(c.userCount(), 0u);
  EXPECT_EQ(c.dnCount(), 0u);
  EXPECT_FALSE(c.UserRoles("a").found);
  EXPECT_EQ(*kept, Strings{"r"});
}

}  // namespace
}  // namespace korvand::ldapcache
