// JSON forms of users and roles, and role membership helpers.
#include "meta/users_access.h"

#include <gtest/gtest.h>

#include "pkg/jsonio/writer.h"

namespace korvand::meta {
namespace {

// The record type picks the writeJSON overload, so one helper serves users and roles.
template <typename Record>
std::string json(const Record& r) {
  jsonio::Writer w;
  writeJSON(w, r);
  return w.take();
}

TEST(UserJSON, WritesNameHashAndPermissionsByText) {
  ScopedPermissions sp;
  sp.Add("", {MonitorPermission});
  // WriteData is added first but ReadData is written first: the output follows the order of the
  // set, not of the call.
  sp.Add("db", {WriteDataPermission, ReadDataPermission, 42});
  UserInfo u("alice", "$2a$10$x", sp);
  EXPECT_EQ(json(u), R"({"name":"alice","hash":"$2a$10$x","permissions":{"":["Monitor"],"db":["ReadData","WriteData","NoPermissions"]}})");
  EXPECT_EQ(json(UserInfo("bob", "h")), R"({"name":"bob","hash":"h"})");

  // 42 has no text of its own; it reads back as NoPermissions.
  auto back = userFromJSON(json(u));
  ASSERT_TRUE(back.has_value()) << back.error().str();
  // NoPermissions was written last and now comes first, because the set read back holds that value
  // itself in place of 42.
  EXPECT_EQ(back->Permissions.find("db")->values(),
            (std::vector<Permission>{NoPermissions, ReadDataPermission, WriteDataPermission}));
  EXPECT_TRUE(back->Permissions.Contains("", MonitorPermission));
}

TEST(UserJSON, ReadsKeysWhateverTheirCaseAndRefusesBadPermissions) {
  // Mixes a name and a number in one list; the expected set shows the 9 read as
  // WriteDataPermission. The unknown key "other" is ignored.
  auto u = userFromJSON(R"({"NAME":"a","Hash":"h","permissions":{"db":["ReadData",9],"empty":[]},"other":1})");
  ASSERT_TRUE(u.has_value()) << u.error().str();
  EXPECT_EQ(u->Name, "a");
  EXPECT_EQ(u->Hash, "h");
  EXPECT_EQ(u->Permissions.find("db")->values(), (std::vector<Permission>{ReadDataPermission, WriteDataPermission}));
  ASSERT_NE(u->Permissions.find("empty"), nullptr);  // an empty list still names its resource
  EXPECT_TRUE(u->Permissions.find("empty")->empty());

  // Permission names must match in case, unlike the object keys above.
  EXPECT_EQ(userFromJSON(R"({"permissions":{"":["readdata"]}})").error().str(), "invalid permission: readdata");
  EXPECT_FALSE(userFromJSON(R"({"permissions":{"":[true]}})").has_value());
  // An array in place of the resource object is refused before any single permission is read.
  EXPECT_FALSE(userFromJSON(R"({"permissions":["ReadData"]})").has_value());
  EXPECT_FALSE(userFromJSON("[]").has_value());
}

TEST(RoleJSON, RoundTrip) {
  // Members are given in ascending order, as the role helpers require of the vector.
  RoleInfo r{"ops", {}, {"alice", "bob"}};
  r.Permissions.Add("db", {ReadDataPermission});
  EXPECT_EQ(json(r), R"({"name":"ops","permissions":{"db":["ReadData"]},"users":["alice","bob"]})");
  EXPECT_EQ(json(RoleInfo{"empty", {}, {}}), R"({"name":"empty"})");
  auto back = roleFromJSON(json(r));
  ASSERT_TRUE(back.has_value()) << back.error().str();
  EXPECT_EQ(*back, r);
}

TEST(RoleMembers, AuthorizedNeedsMembershipAndThePermission) {
  RoleInfos roles{{"a", {}, {"x"}}, {"b", {}, {"y"}}};
  roles[1].Permissions.Add("", {ReadDataPermission});
  EXPECT_TRUE(Authorized(roles, "y", "db", ReadDataPermission));  // cluster scope covers a database
  // x belongs only to role a, which grants nothing, and the grant of role b does not reach a user
  // who is not its member.
  EXPECT_FALSE(Authorized(roles, "x", "db", ReadDataPermission));
  EXPECT_FALSE(Authorized(roles, "y", "db", WriteDataPermission));
  EXPECT_EQ(role(roles, "b").second, &roles[1]);
  // "aa" sorts after "a" and before "b", hence position 1 and no role.
  EXPECT_EQ(role(roles, "aa").first, 1u);
  EXPECT_EQ(role(roles, "aa").second, nullptr);
}

}  // namespace
}  // namespace korvand::meta
