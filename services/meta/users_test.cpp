// Base users, their privileges and the admin flag.
#include <gtest/gtest.h>

#include "models/tags.h"
#include "services/meta/data.h"

namespace korvand::services::meta {
namespace {

using enum korvanql::Privilege;

// Follows the cached admin flag through creation and removal: it must be set by the first admin,
// survive the loss of an ordinary user and fall with the last admin.
TEST(BaseUsers, CreateAndDropKeepAdminFlag) {
  Data data;
  EXPECT_TRUE(data.CreateUser("", "h", false).is(ErrUsernameRequired));
  ASSERT_TRUE(data.CreateUser("plain", "h", false).ok());
  EXPECT_FALSE(data.AdminUserExists());
  // The refused call asks for an admin, but the existing user must stay as it was.
  EXPECT_TRUE(data.CreateUser("plain", "other", true).is(ErrUserExists));
  ASSERT_TRUE(data.CreateUser("root", "h", true).ok());
  EXPECT_TRUE(data.AdminUserExists());
  ASSERT_TRUE(data.CreateUser("third", "h", false).ok());

  EXPECT_TRUE(data.DropUser("nobody").is(ErrUserNotFound));
  ASSERT_TRUE(data.DropUser("plain").ok());
  EXPECT_TRUE(data.AdminUserExists());
  ASSERT_TRUE(data.DropUser("root").ok());
  // "third" is still there but is no admin, so the rescan after the drop finds none.
  EXPECT_FALSE(data.AdminUserExists());
  ASSERT_EQ(data.Users.size(), 1u);
  EXPECT_EQ(data.Users[0].Name, "third");
  // A new user has no privilege map at all, which differs from having an empty one.
  EXPECT_FALSE(data.Users[0].Privileges.has_value());
}

TEST(BaseUsers, ErrorTextsDifferFromClusterValues) {
  const std::pair<const ErrorDef*, const char*> texts[] = {
      {&ErrUsernameRequired, "username required"}, {&ErrUserExists, "user already exists"},
      {&ErrUserNotFound, "user not found"},        {&ErrAuthenticate, "authentication failed"},
      {&ErrServiceUnavailable, "meta service unavailable"}, {&ErrService, "meta service error"},
  };
  // Compares the characters, since both sides are C strings and plain equality would compare
  // pointers.
  for (const auto& [def, text] : texts) EXPECT_STREQ(def->text(), text);
}

TEST(BaseUsers, UpdateAndAdminPrivilege) {
  Data data;
  ASSERT_TRUE(data.CreateUser("u", "old", false).ok());
  EXPECT_TRUE(data.UpdateUser("x", "new").is(ErrUserNotFound));
  ASSERT_TRUE(data.UpdateUser("u", "new").ok());
  // Changing the hash replaces the stored value in place.
  EXPECT_EQ(data.Users[0].Hash, "new");

  EXPECT_TRUE(data.SetAdminPrivilege("x", true).is(ErrUserNotFound));
  ASSERT_TRUE(data.SetAdminPrivilege("u", true).ok());
  EXPECT_TRUE(data.AdminUserExists());
  // Taking the right from the only admin must clear the flag as well as the user's own mark.
  ASSERT_TRUE(data.SetAdminPrivilege("u", false).ok());
  EXPECT_FALSE(data.AdminUserExists());
}

TEST(BaseUsers, Privileges) {
  Data data;
  ASSERT_TRUE(data.CreateDatabase("db").ok());
  ASSERT_TRUE(data.CreateUser("u", "h", false).ok());
  // The user is checked before the database.
  EXPECT_TRUE(data.SetPrivilege("x", "missing", ReadPrivilege).is(ErrUserNotFound));
  // The user exists this time, so the missing database is what gets reported.
  EXPECT_EQ(data.SetPrivilege("u", "missing", ReadPrivilege).str(), "database not found: missing");

  auto none = data.UserPrivileges("u");
  ASSERT_TRUE(none.has_value());
  // The outer result succeeded and holds a pointer; the optional behind it is empty because no
  // privilege has been set.
  EXPECT_FALSE((*none)->has_value());
  EXPECT_TRUE(data.UserPrivileges("x").error().is(ErrUserNotFound));

  ASSERT_TRUE(data.SetPrivilege("u", "db", static_cast<Privilege>(7)).ok());  // not range-checked
  // Setting a privilege for the same database again replaces the old entry, so the map below has
  // one entry with the last value.
  ASSERT_TRUE(data.SetPrivilege("u", "db", WritePrivilege).ok());
  auto stored = data.UserPrivileges("u");
  ASSERT_TRUE(stored.has_value());
  // The first star unwraps the result and the second follows the pointer, leaving the optional to
  // be compared with the map.
  EXPECT_EQ(**stored, (PrivilegeMap{{"db", WritePrivilege}}));

  EXPECT_EQ(data.UserPrivilege("u", "db").value(), WritePrivilege);
  // A database without an entry gives NoPrivileges and not an error, while an unknown user does
  // fail.
  EXPECT_EQ(data.UserPrivilege("u", "other").value(), NoPrivileges);
  EXPECT_TRUE(data.UserPrivilege("x", "db").error().is(ErrUserNotFound));
}

TEST(BaseUsers, AuthorizeDatabase) {
  UserInfo u("u", "h", false);
  EXPECT_TRUE(u.AuthorizeDatabase(NoPrivileges, "db"));  // even without a map
  EXPECT_FALSE(u.AuthorizeDatabase(ReadPrivilege, "db"));
  // One database for each kind of stored privilege; "none" is left out on purpose so that the
  // lookup misses.
  u.Privileges = PrivilegeMap{{"all", AllPrivileges}, {"w", WritePrivilege}, {"r", ReadPrivilege}};
  struct Case {
    Privilege asked;
    const char* db;
    bool want;
  };
  // Write does not include read, and holding read is not enough when all privileges are asked for.
  // NoPrivileges passes even for a database without an entry.
  const Case cases[] = {
      {ReadPrivilege, "all", true},  {WritePrivilege, "all", true}, {AllPrivileges, "all", true},
      {ReadPrivilege, "w", false},   {WritePrivilege, "w", true},   {WritePrivilege, "r", false},
      {AllPrivileges, "r", false},   {ReadPrivilege, "none", false}, {NoPrivileges, "none", true},
  };
  for (const auto& c : cases) EXPECT_EQ(u.AuthorizeDatabase(c.asked, c.db), c.want) << c.db << " " << static_cast<int>(c.asked);

  UserInfo admin("a", "h", true);
  // The admin has no privilege map, so the Admin mark alone must decide.
  EXPECT_TRUE(admin.AuthorizeDatabase(AllPrivileges, "anything"));
}

TEST(BaseUsers, AsUserInterface) {
  Data data;
  ASSERT_TRUE(data.CreateUser("u", "h", false).ok());
  ASSERT_TRUE(data.CreateUser("a", "h", true).ok());
  // An unknown name gives a null pointer, so callers have to check before using the interface.
  EXPECT_EQ(data.User("x"), nullptr);
  const services::meta::User* u = data.User("u");
  ASSERT_NE(u, nullptr);
  models::Tags tags;
  EXPECT_EQ(u->ID(), "u");
  // This user has been given no privileges, yet the user is open and passes both series checks;
  // these do not consult the per-database map. Only the admin below is unrestricted.
  EXPECT_TRUE(u->IsOpen());
  EXPECT_TRUE(u->AuthorizeSeriesRead("db", "m", tags));
  EXPECT_TRUE(u->AuthorizeSeriesWrite("db", "m", tags));
  EXPECT_FALSE(u->AuthorizeUnrestricted());
  EXPECT_TRUE(data.User("a")->AuthorizeUnrestricted());
}

TEST(BaseUsers, CloneOwnsPrivilegeMaps) {
  Data data;
  ASSERT_TRUE(data.CreateDatabase("db").ok());
  ASSERT_TRUE(data.CreateUser("u", "h", false).ok());
  ASSERT_TRUE(data.CreateUser("v", "h", false).ok());
  ASSERT_TRUE(data.SetPrivilege("u", "db", ReadPrivilege).ok());
  // The copy must be equal at first and independent afterwards: changes to its map or hash must
  // not reach the users still held by `data`.
  std::vector<UserInfo> copy = data.CloneUsers();
  EXPECT_EQ(copy, data.Users);
  (*copy[0].Privileges)["db"] = AllPrivileges;
  copy[0].Hash = "changed";
  EXPECT_EQ(data.Users[0].Privileges->at("db"), ReadPrivilege);
  EXPECT_EQ(data.Users[0].Hash, "h");
  // "v" never received a privilege, and cloning must keep the map absent instead of creating an
  // empty one.
  EXPECT_FALSE(copy[1].Privileges.has_value());
}

}  // namespace
}  // namespace korvand::services::meta
