// The state's operations on roles, users, grants and restrictions.
#include <gtest/gtest.h>

#include "meta/data.h"

namespace korvand::meta {
namespace {

// Names come out in stored order, so comparing the result checks the sorting as well as the
// contents.
std::vector<std::string> roleNames(const Data& d) {
  std::vector<std::string> out;
  for (const auto& r : d.Roles) out.push_back(r.Name);
  return out;
}

std::vector<std::string> userNames(const Data& d) {
  std::vector<std::string> out;
  for (const auto& u : d.Users) out.push_back(u.Name);
  return out;
}

// An empty resource stands for the cluster scope; a name such as "db" limits the permissions to
// that database.
ScopedPermissions perms(std::string_view resource, std::initializer_list<Permission> ps) {
  ScopedPermissions sp;
  sp.Add(resource, ps);
  return sp;
}

ScopedPermissions adminPerms() {
  ScopedPermissions sp;
  AddAdminPermissions(sp);
  return sp;
}

// ---- roles ----

TEST(Roles, CreateKeepsNameOrderAndExistingRoles) {
  Data d;
  EXPECT_TRUE(d.CreateRole("").is(ErrRoleNameRequired));
  // Created out of order, "c" then "a", so the expected a, c shows that creation inserts by name
  // instead of appending.
  ASSERT_FALSE(d.CreateRole("c"));
  ASSERT_FALSE(d.CreateRole("a"));
  // The role gets a permission and a member first, so that a second CreateRole which replaced it
  // would be noticed below.
  ASSERT_FALSE(d.AddRolePermissions("a", perms("", {MonitorPermission})));
  ASSERT_FALSE(d.AddRoleUsers("a", std::vector<std::string>{"u"}));
  ASSERT_FALSE(d.CreateRole("a"));  // exists: no error, nothing changes
  EXPECT_EQ(roleNames(d), (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(d.Role("a")->Permissions.Contains("", MonitorPermission));
  EXPECT_EQ(d.Role("a")->Users, (std::vector<std::string>{"u"}));
  d.DropRole("a");
  d.DropRole("missing");
  EXPECT_EQ(roleNames(d), (std::vector<std::string>{"c"}));
}

TEST(Roles, MissingRoleIsReportedByEveryChange) {
  Data d;
  std::vector<std::string> users{"x"};
  EXPECT_TRUE(d.AddRoleUsers("r", users).is(ErrRoleNotFound));
  EXPECT_TRUE(d.RemoveRoleUsers("r", users).is(ErrRoleNotFound));
  // Even an empty permission set gives the error, so the role must exist before it matters whether
  // there is anything to change.
  EXPECT_TRUE(d.AddRolePermissions("r", {}).is(ErrRoleNotFound));
  EXPECT_TRUE(d.RemoveRolePermissions("r", {}).is(ErrRoleNotFound));
  EXPECT_TRUE(d.ChangeRoleName("r", "s").is(ErrRoleNotFound));
}

TEST(Roles, MembersStayAscendingAndUnique) {
  Data d;
  ASSERT_FALSE(d.CreateRole("r"));
  ASSERT_FALSE(d.AddRoleUsers("r", std::vector<std::string>{"c", "d"}));
  // The input is unsorted and repeats "d", both within itself and against the stored members: c, d
  // plus d, b, d must give b, c, d.
  ASSERT_FALSE(d.AddRoleUsers("r", std::vector<std::string>{"d", "b", "d"}));
  EXPECT_EQ(d.Role("r")->Users, (std::vector<std::string>{"b", "c", "d"}));
  // "zz" is no member; it is skipped without an error and does not stop "c" from being removed.
  ASSERT_FALSE(d.RemoveRoleUsers("r", std::vector<std::string>{"zz", "c"}));
  EXPECT_EQ(d.Role("r")->Users, (std::vector<std::string>{"b", "d"}));
}

TEST(Roles, RenameResortsAndRefusesNamesThatBreakTheList) {
  Data d;
  for (auto n : {"a", "b", "c"}) ASSERT_FALSE(d.CreateRole(n));
  ASSERT_FALSE(d.AddRoleUsers("a", std::vector<std::string>{"u"}));
  // The new name sorts last, so the role has to move from the front to the back; renaming in place
  // alone would leave d, b, c.
  ASSERT_FALSE(d.ChangeRoleName("a", "d"));
  EXPECT_EQ(roleNames(d), (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_EQ(d.Role("d")->Users, (std::vector<std::string>{"u"}));
  EXPECT_TRUE(d.ChangeRoleName("d", "").is(ErrRoleNameRequired));
  EXPECT_TRUE(d.ChangeRoleName("d", "b").is(ErrRoleExists));
  EXPECT_EQ(roleNames(d), (std::vector<std::string>{"b", "c", "d"}));
  // A role's own name does not count as taken, so renaming it to itself succeeds instead of giving
  // ErrRoleExists.
  EXPECT_FALSE(d.ChangeRoleName("d", "d"));
}

// ---- users ----

TEST(Users, CreateChecksInOrderAndKeepsNameOrder) {
  Data d;
  EXPECT_TRUE(d.CreateUser("", "").is(ErrUsernameRequired));
  ASSERT_FALSE(d.CreateUser("b", "h"));
  // "b" is already stored and the hash is empty; the hash error wins, so the existence check comes
  // after both emptiness checks.
  EXPECT_TRUE(d.CreateUser("b", "").is(ErrPasswordHashRequired));
  EXPECT_TRUE(d.CreateUser("b", "h2").is(ErrUserExists));
  ASSERT_FALSE(d.CreateUser("a", "h"));
  ASSERT_FALSE(d.CreateUser("c", "h"));
  EXPECT_EQ(userNames(d), (std::vector<std::string>{"a", "b", "c"}));
  // For a name that is not stored, the index is where it would be inserted: "bb" sorts after a and
  // b and before c, so 2.
  EXPECT_EQ(d.user("bb").first, 2u);
  // The refused create with "h2" must not have touched the stored hash.
  EXPECT_EQ(d.User("b")->Hash, "h");
  EXPECT_TRUE(d.SetUserPassword("x", "h").is(ErrUserNotFound));
  ASSERT_FALSE(d.SetUserPassword("b", "new"));
  EXPECT_EQ(d.User("b")->Hash, "new");
}

TEST(Users, AdministratorRuleMixesOwnAndRolePermissions) {
  Data d;
  ScopedPermissions own, viaRole;
  int i = 0;
  // Permissions at even positions go to the role's set and those at odd positions to the user's
  // own, so neither half is the whole administrator set.
  for (Permission p : kAdminPermissions) (i++ % 2 ? own : viaRole).Add("", {p});
  ASSERT_FALSE(d.CreateUser("split", "h", own));
  EXPECT_FALSE(d.isAdminUser("split"));
  EXPECT_FALSE(d.AdminUserExists());
  ASSERT_FALSE(d.CreateRole("half"));
  ASSERT_FALSE(d.AddRolePermissions("half", viaRole));
  ASSERT_FALSE(d.AddRoleUsers("half", std::vector<std::string>{"split"}));
  // Nothing about the user itself has changed since the first check; membership of "half" supplies
  // the missing permissions, so the union counts.
  EXPECT_TRUE(d.isAdminUser("split"));
  EXPECT_TRUE(d.computeAdminUserExists());

  // The whole set on a database does not count.
  ScopedPermissions onDatabase;
  for (Permission p : kAdminPermissions) onDatabase.Add("db", {p});
  ASSERT_FALSE(d.CreateUser("dbadmin", "h", onDatabase));
  EXPECT_FALSE(d.isAdminUser("dbadmin"));
  EXPECT_FALSE(d.isAdminUser("nobody"));
}

TEST(Users, AdminFlagFollowsCreateDropAndPermissionChanges) {
  Data d;
  ASSERT_FALSE(d.CreateUser("root", "h", adminPerms()));
  EXPECT_TRUE(d.AdminUserExists());
  ASSERT_FALSE(d.CreateRole("r"));
  // "x" has no user record, yet a role accepts the name. This lets the check after the drop tell
  // removal of "root" from a clearing of the whole member list.
  ASSERT_FALSE(d.AddRoleUsers("r", std::vector<std::string>{"root", "x"}));
  d.DropUser("root");
  EXPECT_FALSE(d.AdminUserExists());
  EXPECT_EQ(d.Role("r")->Users, (std::vector<std::string>{"x"}));
  d.DropUser("root");  // no such user: nothing

  ASSERT_FALSE(d.CreateUser("u", "h"));
  ASSERT_FALSE(d.AddUserPermissions("u", adminPerms()));
  EXPECT_TRUE(d.AdminUserExists());
  // Taking away one permission of the set is enough to end administrator status and clear the
  // flag.
  ASSERT_FALSE(d.RemoveUserPermissions("u", perms("", {ViewAdminPermission})));
  EXPECT_FALSE(d.AdminUserExists());
  EXPECT_TRUE(d.AddUserPermissions("x", {}).is(ErrUserNotFound));

  // The base state's flag answers for the base users only.
  ASSERT_FALSE(d.AddUserPermissions("u", adminPerms()));
  EXPECT_TRUE(d.AdminUserExists());
  EXPECT_FALSE(d.base().AdminUserExists());
  // The user is written straight into the base list, so the base state is encoded and decoded once
  // before its flag is asked.
  d.base().Users = {services::meta::UserInfo("base", "h", true)};
  ASSERT_FALSE(d.base().UnmarshalBinary(*d.base().MarshalBinary()));
  EXPECT_TRUE(d.base().AdminUserExists());
  ASSERT_FALSE(d.RemoveUserPermissions("u", adminPerms()));
  // The two flags now differ the other way round: the outer state has no administrator left while
  // the base state still has one.
  EXPECT_FALSE(d.AdminUserExists());
  EXPECT_TRUE(d.base().AdminUserExists());
  EXPECT_TRUE(d.RemoveUserPermissions("x", {}).is(ErrUserNotFound));
}

TEST(Users, AuthorizedThroughOwnPermissionsRolesAndClusterScope) {
  Data d;
  ASSERT_FALSE(d.CreateUser("u", "h", perms("", {ReadDataPermission})));
  ASSERT_FALSE(d.CreateRole("writers"));
  ASSERT_FALSE(d.AddRolePermissions("writers", perms("db", {WriteDataPermission})));
  // "later" joins the role before a user of that name exists; the last row of the table and the
  // check after CreateUser below depend on this order.
  ASSERT_FALSE(d.AddRoleUsers("writers", std::vector<std::string>{"u", "later"}));
  struct Case {
    std::string_view name, user, resource;
    Permission permission;
    bool want;
  } cases[] = {
      {"own cluster scope covers a database", "u", "db", ReadDataPermission, true},
      {"role on the database", "u", "db", WriteDataPermission, true},
      {"role's database permission not at cluster scope", "u", "", WriteDataPermission, false},
      {"role on another database", "u", "other", WriteDataPermission, false},
      {"NoPermissions always held", "u", "anything", NoPermissions, true},
      {"a name no user has", "ghost", "", NoPermissions, false},
      {"role member that is not yet a user", "later", "db", WriteDataPermission, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(d.Authorized(c.user, perms(c.resource, {c.permission})), c.want) << c.name;
  }
  // With nothing required, the answer depends on whether the user exists: an unknown name is
  // refused and a known one accepted.
  EXPECT_FALSE(d.Authorized("ghost", {}));
  EXPECT_TRUE(d.Authorized("u", {}));
  // The membership stored earlier takes effect as soon as the user exists, without another change
  // to the role.
  ASSERT_FALSE(d.CreateUser("later", "h"));
  EXPECT_TRUE(d.Authorized("later", perms("db", {WriteDataPermission})));

  // Removing what the user holds only through a role leaves it authorized.
  ASSERT_FALSE(d.RemoveUserPermissions("u", perms("db", {WriteDataPermission})));
  EXPECT_TRUE(d.Authorized("u", perms("db", {WriteDataPermission})));
}

TEST(Users, PermissionsPrivilegesAndTheBaseView) {
  Data d;
  // The privileges of the base view are looked up by database name further down, so the state
  // needs databases, one with permissions for "u" and one without.
  for (const char* name : {"db", "other"}) {
    services::meta::DatabaseInfo db;
    db.Name = name;
    d.Databases.push_back(std::move(db));
  }
  ASSERT_FALSE(d.CreateUser("u", "h", perms("db", {ReadDataPermission})));
  ASSERT_FALSE(d.CreateRole("r"));
  ScopedPermissions rolePerms = perms("db", {WriteDataPermission});
  rolePerms.Add("", {MonitorPermission});
  ASSERT_FALSE(d.AddRolePermissions("r", rolePerms));
  ASSERT_FALSE(d.AddRoleUsers("r", std::vector<std::string>{"u"}));

  auto all = d.UserPermissions("u");
  ASSERT_TRUE(all.has_value());
  // Reading comes from the user's own set and writing from the role; both are merged under the one
  // resource.
  EXPECT_EQ(all->find("db")->values(), (std::vector<Permission>{ReadDataPermission, WriteDataPermission}));
  EXPECT_EQ(all->find("")->values(), (std::vector<Permission>{MonitorPermission}));
  EXPECT_FALSE(d.User("u")->Permissions.Contains("db", WriteDataPermission));  // a fresh map
  EXPECT_TRUE(d.UserPermissions("x").error().is(ErrUserNotFound));
  // Read and write together make AllPrivileges on "db". The role's cluster-wide MonitorPermission
  // grants no data access, so "other" stays at NoPrivileges.
  EXPECT_EQ(*d.UserPrivilege("u", "db"), korvanql::Privilege::AllPrivileges);
  EXPECT_EQ(*d.UserPrivilege("u", "other"), korvanql::Privilege::NoPrivileges);

  ASSERT_FALSE(d.CreateUser("root", "h", adminPerms()));
  auto base = d.OSSUser("root");
  ASSERT_TRUE(base.has_value());
  EXPECT_TRUE(base->Admin);
  ASSERT_TRUE(base->Privileges.has_value());
  // The administrator was given nothing on a named database, yet the view lists full privileges
  // for both.
  EXPECT_EQ(base->Privileges->at("db"), korvanql::Privilege::AllPrivileges);
  EXPECT_EQ(base->Privileges->at("other"), korvanql::Privilege::AllPrivileges);
  EXPECT_TRUE(d.OSSUser("x").error().is(ErrUserNotFound));
}

TEST(Users, CopiesShareNoPermissionSets) {
  Data d;
  ASSERT_FALSE(d.CreateUser("u", "h", perms("db", {ReadDataPermission})));
  ASSERT_FALSE(d.CreateRole("r"));
  // The copy is taken before the changes, so user and role start out common to both states;
  // changing them in the copy must leave the source's records alone.
  Data copy = d.Clone();
  ASSERT_FALSE(copy.AddUserPermissions("u", perms("db", {WriteDataPermission})));
  ASSERT_FALSE(copy.AddRoleUsers("r", std::vector<std::string>{"u"}));
  EXPECT_FALSE(d.User("u")->Permissions.Contains("db", WriteDataPermission));
  EXPECT_TRUE(d.Role("r")->Users.empty());
}

// ---- grants and restrictions ----

Selector onDatabase(std::string db, Tags tags = {}) { return Selector{{"exact", std::move(db)}, {}, std::move(tags)}; }

TEST(Grants, DuplicateSelectorIsFoundBeforeValidation) {
  Data d;
  // The tags are given as b, a, while the expected text lists a=1 b=2: the message orders them by
  // key and leaves out the kind.
  ASSERT_FALSE(d.CreateGrant(Grant{0, onDatabase("db", {{"b", "exact", "2"}, {"a", "exact", "1"}}), {"read"}, {}, {}}));
  const std::string dup = "existing grant already defined for database {exact db}, measurement { }, tags a=1 b=2";
  // The first three rows repeat the stored selector and differ in tag order, tag kind, roles or
  // permissions; none of these makes a new selector. The third also lacks permissions, yet the
  // duplicate is what gets reported. The last two have new selectors and so reach validation.
  struct Case {
    std::string_view name;
    Grant g;
    std::string want;
  } cases[] = {
      {"tags in another order", {0, onDatabase("db", {{"a", "exact", "1"}, {"b", "exact", "2"}}), {"write"}, {}, {}}, dup},
      {"tags of another kind", {0, onDatabase("db", {{"a", "prefix", "1"}, {"b", "exact", "2"}}), {"read"}, {{"ops"}}, {}},
       dup},
      {"duplicate and invalid", {0, onDatabase("db", {{"b", "exact", "2"}, {"a", "exact", "1"}}), {}, {}, {}}, dup},
      {"other selector but invalid", {0, onDatabase("db2"), {"Read"}, {}, {}},
       R"(invalid permission "Read" - valid permissions are "read" or "write")"},
      {"repeated tag key", {0, onDatabase("db3", {{"host", "exact", "a"}, {"host", "exact", "b"}}), {"read"}, {}, {}},
       "duplicate tag key"},
  };
  for (const auto& c : cases) EXPECT_EQ(d.CreateGrant(c.g).str(), c.want) << c.name;
  // None of the refused calls stored a grant or moved the counter, so the next accepted one would
  // get ID 2.
  EXPECT_EQ(d.Grants.size(), 1u);
  EXPECT_EQ(d.MaxGrantID, 1u);

  // An empty selector is valid for a restriction. The second call differs in its permission alone
  // and is still a duplicate; with no tags to print, its message ends in a space.
  ASSERT_FALSE(d.CreateRestriction(Restriction{0, Selector{}, {"read"}}));
  EXPECT_EQ(d.CreateRestriction(Restriction{0, Selector{}, {"write"}}).str(),
            "existing restriction already defined for database { }, measurement { }, tags ");
}

TEST(Grants, IDsGrowAcrossDeletesAndCountersNeverFall) {
  Data d;
  for (auto db : {"a", "b", "c"}) ASSERT_FALSE(d.CreateGrant(Grant{77, onDatabase(db), {"read"}, {}, {}}));
  EXPECT_EQ(d.Grants[0].ID, 1u);  // the given ID is ignored
  // Grant 3 had the highest ID, so a counter derived from the stored grants would hand out 3
  // again; the next create must give 4.
  ASSERT_FALSE(d.DeleteGrant(3));
  ASSERT_FALSE(d.DeleteGrant(42));  // not stored: no error, no change
  ASSERT_FALSE(d.CreateGrant(Grant{0, onDatabase("d"), {"read"}, {}, {}}));
  std::vector<uint64_t> ids;
  for (const auto& g : d.Grants) ids.push_back(g.ID);
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 4}));
  ASSERT_FALSE(d.DeleteGrant(1));
  EXPECT_EQ(d.ACL().Grant(1), nullptr);
  // ACL() returns a temporary, so what Grant() points to is read within the same expression
  // instead of being kept.
  ASSERT_NE(d.ACL().Grant(4), nullptr);
  EXPECT_EQ(d.ACL().Grant(4)->Selector.Database.Value, "d");

  // Restriction IDs start at 1 although grants have reached 4. After 2 is deleted the next one is
  // 3, not 2 again.
  for (auto db : {"a", "b"}) ASSERT_FALSE(d.CreateRestriction(Restriction{0, onDatabase(db), {"read"}}));
  ASSERT_FALSE(d.DeleteRestriction(2));
  ASSERT_FALSE(d.CreateRestriction(Restriction{0, onDatabase("c"), {"read"}}));
  EXPECT_EQ(d.Restrictions.back().ID, 3u);
  EXPECT_EQ(d.MaxRestrictionID, 3u);
}

TEST(Grants, UpdateValidatesFirstThenFindsTheID) {
  Data d;
  ASSERT_FALSE(d.CreateGrant(Grant{0, onDatabase("a"), {"read"}, {{"r"}}, {}}));
  ASSERT_FALSE(d.CreateGrant(Grant{0, onDatabase("b"), {"read"}, {}, {}}));
  // This grant has two faults, an unknown ID and no permissions; the permission error comes first.
  // The next call mends the permissions and so gets as far as the ID.
  EXPECT_EQ(d.UpdateGrant(Grant{9, onDatabase("x"), {}, {}, {}}).str(),
            "invalid permissions - need at least one permission");
  EXPECT_EQ(d.UpdateGrant(Grant{9, onDatabase("x"), {"read"}, {}, {}}).str(), "unable to find grant for ID 9");
  // An update may take another grant's selector.
  ASSERT_FALSE(d.UpdateGrant(Grant{1, onDatabase("b"), {"write"}, {}, {{"u"}}}));
  // Comparing the whole grant shows that an update replaces: the former role "r" is gone, not
  // joined with the new user, and the ID is still 1.
  EXPECT_EQ(d.Grants[0], (Grant{1, onDatabase("b"), {"write"}, {}, {{"u"}}}));
  EXPECT_EQ(d.UpdateRestriction(Restriction{5, Selector{}, {"read"}}).str(), "unable to find Restriction for ID 5");
  // ID 5 is not stored here either, but the repeated tag key is reported before the look-up. Empty
  // kinds and values do not hide the repetition.
  EXPECT_TRUE(d.UpdateRestriction(Restriction{5, onDatabase("a", {{"k", "", ""}, {"k", "", ""}}), {"read"}})
                  .is(acl::ErrDuplicateTags));
}

TEST(Grants, ViewsAndClonesAreIndependentOfTheState) {
  Data d;
  ASSERT_FALSE(d.CreateRole("r"));
  ASSERT_FALSE(d.CreateGrant(Grant{0, onDatabase("a", {{"h", "exact", "1"}}), {"read"}, {{"r"}}, {}}));
  ASSERT_FALSE(d.CreateRestriction(Restriction{0, onDatabase("a"), {"read"}}));
  // Both views are taken before the copy is changed, so the comparisons at the end would show a
  // change leaking into the source or into a view.
  meta::ACL view = d.ACL();
  meta::LDAPACL ldap = d.LDAPACL();
  Data copy = d.Clone();
  // The copy is changed in two ways: nested lists are edited through the index, then a whole grant
  // is deleted. Neither may reach the rules it shared with the source.
  copy.Grants[0].Selector.Tags.push_back({"x", "exact", "y"});
  copy.Restrictions[0].Permissions.push_back("write");
  ASSERT_FALSE(copy.DeleteGrant(1));
  EXPECT_EQ(d.Grants[0].Selector.Tags.size(), 1u);
  EXPECT_EQ(d.Restrictions[0].Permissions.size(), 1u);
  EXPECT_EQ(view.Grants, d.Grants);
  EXPECT_EQ(ldap.Roles.size(), 1u);
  EXPECT_EQ(ldap.Restrictions, d.Restrictions);
}

}  // namespace
}  // namespace korvand::meta
