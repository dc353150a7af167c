// User, role, permission, grant, restriction and LDAP commands through the
// state machine.
#include "meta/internal/meta.pb.h"
#include "meta/store/testing/handlers.h"

namespace korvand::meta::store {
namespace {

using namespace testing;

// Each case pairs a function that builds the starting state with one command, the expected error
// text and, mostly on success, a check of the resulting state. An empty error text means the
// command must succeed. The payloads are filled first because several cases share the same
// starting state and differ in nothing but the command sent.
TEST(AccessCommands, UsersAndRoles) {
  // Sends 8 twice and ahead of 3, so one payload covers both duplicates and order: the stored list
  // must come out as {3, 8}.
  auto permissions = [](google::protobuf::RepeatedPtrField<pinternal::ScopedPermission>* out) {
    pinternal::ScopedPermission* p = out->Add();
    p->set_resource("db");
    p->add_permissions(8);
    p->add_permissions(8);
    p->add_permissions(3);
  };
  pinternal::CreateUserCommand createUser;
  createUser.set_name("alice");
  createUser.set_hash("$2a$10$hash");
  permissions(createUser.mutable_permissions());
  // The hash is set but empty, and the command must be refused just for that, since the name is
  // valid and the state holds no other user.
  pinternal::CreateUserCommand noHash;
  noHash.set_name("bob");
  noHash.set_hash("");
  // Starts with alice, whose hash is h1, as the one member of role ops. Neither has permissions,
  // so whatever a check finds later was put there by the command under test. An Error converts to
  // true on failure, hence EXPECT_FALSE on each setup step.
  auto withUser = [] {
    Data d = withDatabase();
    EXPECT_FALSE(d.CreateUser("alice", "h1"));
    EXPECT_FALSE(d.CreateRole("ops"));
    EXPECT_FALSE(d.AddRoleUsers("ops", std::vector<std::string>{"alice"}));
    return d;
  };
  pinternal::DropUserCommand dropUser;
  dropUser.set_name("alice");
  pinternal::SetUserPasswordCommand password;
  password.set_name("alice");
  password.set_hash("h2");
  // zed does not exist in withUser, so the password change has to fail instead of creating the
  // user.
  pinternal::SetUserPasswordCommand passwordMissing;
  passwordMissing.set_name("zed");
  passwordMissing.set_hash("h2");
  pinternal::CreateRoleCommand createRole;
  createRole.set_name("");
  // Dropping a role that does not exist counts as success, whereas changing the users of a missing
  // role is an error; ghost below covers that other side.
  pinternal::DropRoleCommand dropRole;
  dropRole.set_name("nope");
  // carl and bea are sent in descending order and neither is a user in withUser. The role must
  // still take them, merged with alice into alice, bea, carl, so membership does not depend on the
  // user existing.
  pinternal::AddRoleUsersCommand addUsers;
  addUsers.set_name("ops");
  addUsers.add_users("carl");
  addUsers.add_users("bea");
  pinternal::RemoveRoleUsersCommand removeUsers;
  removeUsers.set_name("ghost");
  pinternal::AddRolePermissionsCommand addRolePerms;
  addRolePerms.set_name("ops");
  permissions(addRolePerms.mutable_permissions());
  // ops holds no permissions at the start, so this expects removal to succeed even when there is
  // nothing to take away.
  pinternal::RemoveRolePermissionsCommand removeRolePerms;
  removeRolePerms.set_name("ops");
  permissions(removeRolePerms.mutable_permissions());
  pinternal::AddUserPermissionsCommand addUserPerms;
  addUserPerms.set_name("alice");
  permissions(addUserPerms.mutable_permissions());
  // No permissions are attached: the unknown name alone must bring the error.
  pinternal::RemoveUserPermissionsCommand removeUserPerms;
  removeUserPerms.set_name("zed");
  pinternal::ChangeRoleNameCommand rename;
  rename.set_oldname("ops");
  rename.set_newname("admins");
  runCases({
      {"create user stores a repeated permission once", empty, command(CommandType::CreateUserCommand, createUser), "",
       [](const Data& d) {
         // ASSERT ends the check here if the user is missing; the next line would otherwise
         // dereference a null pointer.
         ASSERT_NE(d.User("alice"), nullptr);
         EXPECT_EQ(d.User("alice")->Permissions.find("db")->values(), (std::vector<Permission>{3, 8}));
       }},
      {"existing user", withUser, command(CommandType::CreateUserCommand, createUser), "user already exists"},
      {"no hash", empty, command(CommandType::CreateUserCommand, noHash), "password hash required"},
      {"drop user leaves its roles", withUser, command(CommandType::DropUserCommand, dropUser), "",
       [](const Data& d) {
         // Both halves matter: the user is gone, and ops still exists but no longer lists alice. A
         // drop that touched the user list alone would leave a dangling name in the role.
         EXPECT_EQ(d.User("alice"), nullptr);
         EXPECT_TRUE(d.Role("ops")->Users.empty());
       }},
      {"set password", withUser, command(CommandType::SetUserPasswordCommand, password), "",
       [](const Data& d) { EXPECT_EQ(d.User("alice")->Hash, "h2"); }},
      {"set password of nobody", withUser, command(CommandType::SetUserPasswordCommand, passwordMissing),
       "user not found"},
      {"role without a name", empty, command(CommandType::CreateRoleCommand, createRole), "role name required"},
      {"drop a missing role", withUser, command(CommandType::DropRoleCommand, dropRole), ""},
      {"add role users, ascending", withUser, command(CommandType::AddRoleUsersCommand, addUsers), "",
       [](const Data& d) { EXPECT_EQ(d.Role("ops")->Users, (std::vector<std::string>{"alice", "bea", "carl"})); }},
      {"users of a missing role", withUser, command(CommandType::RemoveRoleUsersCommand, removeUsers),
       "role not found"},
      {"add role permissions", withUser, command(CommandType::AddRolePermissionsCommand, addRolePerms), "",
       [](const Data& d) { EXPECT_TRUE(d.Role("ops")->Permissions.Contains("db", 8)); }},
      {"remove role permissions", withUser, command(CommandType::RemoveRolePermissionsCommand, removeRolePerms), "",
       [](const Data& d) { EXPECT_FALSE(d.Role("ops")->Permissions.Contains("db", 8)); }},
      {"add user permissions", withUser, command(CommandType::AddUserPermissionsCommand, addUserPerms), "",
       [](const Data& d) { EXPECT_TRUE(d.Authorized("alice", [] {
         // Asks for 3 on db, a subset of the {3, 8} just granted. ops has no permissions in this
         // state, so the authorization has to come from alice's own entry.
         ScopedPermissions p;
         p.Add("db", {3});
         return p;
       }())); }},
      {"permissions of nobody", withUser, command(CommandType::RemoveUserPermissionsCommand, removeUserPerms),
       "user not found"},
      {"rename role", withUser, command(CommandType::ChangeRoleNameCommand, rename), "",
       [](const Data& d) {
         // The old name must stop resolving as well; a rename that copied the role would pass the
         // second expectation but fail this one.
         EXPECT_EQ(d.Role("ops"), nullptr);
         EXPECT_NE(d.Role("admins"), nullptr);
       }},
  });
}

// Covers the commands that act on users of the base model, reached through base(), and not on
// those made by Data::CreateUser as in the test above. Setup and checks both go through base() for
// that reason.
TEST(AccessCommands, BaseUsers) {
  auto withBaseUser = [] {
    Data d = withDatabase();
    EXPECT_FALSE(d.base().CreateUser("old", "h", false));
    return d;
  };
  pinternal::UpdateUserCommand update;
  update.set_name("old");
  update.set_hash("h2");
  pinternal::SetPrivilegeCommand privilege;
  privilege.set_username("old");
  privilege.set_database("db");
  // The payload carries the privilege as a plain integer, so the enum has to be cast here and the
  // handler has to turn it back.
  privilege.set_privilege(static_cast<int32_t>(korvanql::Privilege::ReadPrivilege));
  // Copied from the valid command so that the database name is the one difference, which pins the
  // failure on it. The user exists, and the error text must name the database.
  pinternal::SetPrivilegeCommand privilegeNoDB = privilege;
  privilegeNoDB.set_database("nope");
  pinternal::SetAdminPrivilegeCommand admin;
  admin.set_username("old");
  admin.set_admin(true);
  pinternal::SetAdminPrivilegeCommand adminMissing;
  adminMissing.set_username("nobody");
  adminMissing.set_admin(true);
  runCases({
      {"update base user", withBaseUser, command(CommandType::UpdateUserCommand, update), "",
       [](const Data& d) { EXPECT_EQ(d.base().user("old")->Hash, "h2"); }},
      {"privilege", withBaseUser, command(CommandType::SetPrivilegeCommand, privilege), "",
       [](const Data& d) {
         // A missing privilege becomes NoPrivileges, which differs from the expected
         // ReadPrivilege. The case then fails with a readable comparison instead of reading an
         // empty optional.
         EXPECT_EQ(d.base().UserPrivilege("old", "db").value_or(korvanql::Privilege::NoPrivileges),
                   korvanql::Privilege::ReadPrivilege);
       }},
      {"privilege on a missing database", withBaseUser, command(CommandType::SetPrivilegeCommand, privilegeNoDB),
       "database not found: nope"},
      {"admin", withBaseUser, command(CommandType::SetAdminPrivilegeCommand, admin), "",
       [](const Data& d) { EXPECT_TRUE(d.base().AdminUserExists()); }},
      {"admin of nobody", withBaseUser, command(CommandType::SetAdminPrivilegeCommand, adminMissing), "user not found"},
  });
}

// Fills an exact match on db and a prefix match on the measurement, and leaves tags unset. That is
// why the duplicate-grant message ends in "tags " with nothing after it.
void selector(pinternal::SeriesSelector* s, const std::string& measurement) {
  s->mutable_database()->set_match("exact");
  s->mutable_database()->set_value("db");
  s->mutable_measurement()->set_match("prefix");
  s->mutable_measurement()->set_value(measurement);
}

TEST(AccessCommands, GrantsRestrictionsAndLDAP) {
  pinternal::CreateGrantCommand grant;
  selector(grant.mutable_selector(), "cpu");
  grant.add_permissions("read");
  // Added in reverse order on purpose: the stored roles must read alpha, zeta.
  grant.add_roles("zeta");
  grant.add_roles("alpha");
  grant.add_users("u");
  // Has to be copied after the permission was added, because set_permissions(0, ...) replaces an
  // element that must already exist.
  pinternal::CreateGrantCommand badGrant = grant;
  badGrant.set_permissions(0, "delete");
  // Holds one grant and one restriction over the same selector. IDs are counted separately for the
  // two kinds: each of these is deleted below as ID 1, and the next restriction gets 2, not 3.
  auto withGrant = [] {
    Data d;
    Grant g;
    // The parts are database, measurement and tags, in that order. They must equal what selector()
    // produces for cpu, or the duplicate case would no longer collide.
    g.Selector = {{"exact", "db"}, {"prefix", "cpu"}, {}};
    g.Permissions = {"read"};
    EXPECT_FALSE(d.CreateGrant(g));
    Restriction r;
    r.Selector = g.Selector;
    r.Permissions = {"write"};
    EXPECT_FALSE(d.CreateRestriction(r));
    return d;
  };
  // Changes both the selector and the permission, so the check can tell replacing from appending:
  // the result must be just write, not read and write.
  pinternal::UpdateGrantCommand update;
  update.set_id(1);
  selector(update.mutable_selector(), "mem");
  update.add_permissions("write");
  pinternal::UpdateGrantCommand updateMissing = update;
  updateMissing.set_id(9);
  pinternal::DeleteGrantCommand deleteGrant;
  deleteGrant.set_id(1);
  // Deleting an unknown ID is expected to succeed, while updating the same unknown ID 9 is an
  // error.
  pinternal::DeleteGrantCommand deleteMissing;
  deleteMissing.set_id(9);
  pinternal::CreateRestrictionCommand restriction;
  selector(restriction.mutable_selector(), "disk");
  restriction.add_permissions("write");
  pinternal::UpdateRestrictionCommand updateRestriction;
  updateRestriction.set_id(9);
  selector(updateRestriction.mutable_selector(), "disk");
  updateRestriction.add_permissions("write");
  pinternal::DeleteRestrictionCommand deleteRestriction;
  deleteRestriction.set_id(1);
  pinternal::SetLDAPConfigCommand ldap;
  ldap.mutable_config()->set_toml("enabled = true\n");
  pinternal::SetLDAPConfigCommand ldapEmpty;
  // Calling the mutable accessor marks the config as present while leaving it empty, which is how
  // the command asks for the stored settings to be cleared.
  ldapEmpty.mutable_config();
  runCases({
      {"create grant: next ID, sorted roles", empty, command(CommandType::CreateGrantCommand, grant), "",
       [](const Data& d) {
         // The size is asserted first because the lines below index element 0.
         ASSERT_EQ(d.Grants.size(), 1u);
         EXPECT_EQ(d.Grants[0].ID, 1u);
         EXPECT_EQ(Names(d.Grants[0].Roles), (std::vector<std::string>{"alpha", "zeta"}));
         EXPECT_EQ(Names(d.Grants[0].Users), std::vector<std::string>{"u"});
       }},
      {"the same selector twice", withGrant, command(CommandType::CreateGrantCommand, grant),
       "existing grant already defined for database {exact db}, measurement {prefix cpu}, tags "},
      {"bad permission", empty, command(CommandType::CreateGrantCommand, badGrant),
       "invalid permission \"delete\" - valid permissions are \"read\" or \"write\""},
      {"update grant", withGrant, command(CommandType::UpdateGrantCommand, update), "",
       [](const Data& d) {
         EXPECT_EQ(d.Grants[0].Selector.Measurement.Value, "mem");
         EXPECT_EQ(d.Grants[0].Permissions, std::vector<std::string>{"write"});
       }},
      {"update unknown grant", withGrant, command(CommandType::UpdateGrantCommand, updateMissing),
       "unable to find grant for ID 9"},
      {"delete grant", withGrant, command(CommandType::DeleteGrantCommand, deleteGrant), "",
       [](const Data& d) { EXPECT_TRUE(d.Grants.empty()); }},
      {"delete unknown grant", withGrant, command(CommandType::DeleteGrantCommand, deleteMissing), ""},
      {"create restriction", withGrant, command(CommandType::CreateRestrictionCommand, restriction), "",
       [](const Data& d) {
         // Two are expected because withGrant already holds one restriction.
         ASSERT_EQ(d.Restrictions.size(), 2u);
         EXPECT_EQ(d.Restrictions[1].ID, 2u);
       }},
      {"update unknown restriction", withGrant, command(CommandType::UpdateRestrictionCommand, updateRestriction),
       "unable to find Restriction for ID 9"},
      {"delete restriction", withGrant, command(CommandType::DeleteRestrictionCommand, deleteRestriction), "",
       [](const Data& d) { EXPECT_TRUE(d.Restrictions.empty()); }},
      {"store LDAP settings as sent", empty, command(CommandType::SetLDAPConfigCommand, ldap), "",
       [](const Data& d) { EXPECT_EQ(d.LDAPConfigTOML, "enabled = true\n"); }},
      {"empty LDAP settings", [] {
         // Starts from non-empty settings, since on a fresh Data an empty result would not show
         // that the command cleared anything.
         Data d;
         d.LDAPConfigTOML = "x = 1";
         return d;
       },
       command(CommandType::SetLDAPConfigCommand, ldapEmpty), "", [](const Data& d) { EXPECT_EQ(d.LDAPConfigTOML, ""); }},
  });
}

}  // namespace
}  // namespace korvand::meta::store
