/*
 * Checks the conversion between permission names and typed permission sets, the decoding of user
 * and role actions, and the reading of a user action from an HTTP request. The conversion is
 * tested both ways: toScopedPermissions turns names into sets and refuses bad ones, and
 * fromScopedPermissions writes sets back as names. The decoders get plain JSON text, while
 * readUserAction works on a request, whose body it must leave readable, and insists on a user.
 */
#include "meta/httpapi/user_action.h"

#include <gtest/gtest.h>

namespace korvand::meta::httpapi {
namespace {

TEST(Permissions, ConvertToScopedPermissions) {
  struct Case {
    const char* name;
    Permissions in;
    // Empty when the conversion must succeed, otherwise the exact error text.
    std::string wantError;
  } cases[] = {
      {"cluster-only on a database", {{"db1", {"ViewAdmin"}}},
       "cluster-only permission \"ViewAdmin\" cannot be associated with resource \"db1\""},
      {"cluster-only on the cluster", {{"", {"ViewAdmin", "AddRemoveNode"}}}, ""},
      {"database permission on a database", {{"db1", {"ReadData", "WriteData", "ReadData"}}}, ""},
      {"unknown name", {{"", {"ReadData", "Fly"}}}, "invalid permission: Fly"},
      {"empty", {}, ""},
  };
  for (const auto& c : cases) {
    auto got = toScopedPermissions(c.in);
    if (c.wantError.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().text();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.wantError) << c.name;
    }
  }
  // The set drops duplicates and lists its values in Permission order: WriteData, ReadData,
  // WriteData comes back as ReadData, WriteData.
  auto db = toScopedPermissions({{"db1", {"WriteData", "ReadData", "WriteData"}}});
  ASSERT_TRUE(db);
  EXPECT_EQ(db->find("db1")->values(), (std::vector<Permission>{ReadDataPermission, WriteDataPermission}));
  EXPECT_TRUE(toScopedPermissions({})->empty());
}

TEST(Permissions, FromScopedPermissionsListsNamesInPermissionOrderAndReplaces) {
  ScopedPermissions scoped;
  scoped.Add("", {WriteDataPermission, ReadDataPermission});
  scoped.Add("db1", {ReadDataPermission});
  scoped.Delete("db1", {ReadDataPermission});  // an empty set that stays
  // The scope "" is in both maps, so its Monitor must give way to the new list rather than join
  // it; "other" is missing from `scoped` and must survive.
  Permissions out{{"", {"Monitor"}}, {"other", {"ReadData"}}};
  fromScopedPermissions(out, scoped);
  EXPECT_EQ(out[""], (std::vector<std::string>{"ReadData", "WriteData"}));
  EXPECT_EQ(out["other"], std::vector<std::string>{"ReadData"});
  ASSERT_TRUE(out.contains("db1"));
  EXPECT_TRUE(out["db1"].empty());
}

TEST(UserAction, DecodesWithoutRegardToCase) {
  auto action = decodeUserAction(
      R"({"Action":"create","USER":{"Name":"alice","password":"pw","Permissions":{"":["ReadData"]},"extra":1}})");
  ASSERT_TRUE(action) << action.error().text();
  EXPECT_EQ(action->action, "create");
  ASSERT_TRUE(action->user);
  EXPECT_EQ(action->user->name, "alice");
  EXPECT_EQ(action->user->password, "pw");
  EXPECT_EQ(action->user->permissions.at(""), std::vector<std::string>{"ReadData"});
}

TEST(UserAction, ReadPutsTheBodyBackAndNeedsAUser) {
  // An absent user and a null one must give the same error.
  for (const char* body : {R"({"action":"create"})", R"({"action":"create","user":null})"}) {
    httpx::Request r;
    r.setBody(body);
    auto action = readUserAction(r);
    ASSERT_FALSE(action);
    EXPECT_TRUE(action.error().is(ErrInvalidUserAction));
    EXPECT_EQ(action.error().text(), "invalid action: invalid user");
    EXPECT_EQ(*r.body(), body) << "the endpoint must read the same bytes";
  }
  httpx::Request r;
  // A second value after a complete first one makes the whole body invalid.
  r.setBody(R"({"action":"delete","user":{"name":"bob"}} {"second":1})");
  EXPECT_FALSE(readUserAction(r)) << "exactly one JSON value";
  httpx::Request wrongKind;
  wrongKind.setBody(R"({"action":"create","user":{"permissions":{"":"ReadData"}}})");
  auto bad = readUserAction(wrongKind);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "json: cannot unmarshal string into field \"permissions\" of type []string");
}

TEST(RoleAction, Decodes) {
  auto action = decodeRoleAction(
      R"({"action":"change-name","role":{"name":"r","newName":"s","users":["a","b"],"permissions":{"db":["ReadData"]}}})");
  ASSERT_TRUE(action) << action.error().text();
  ASSERT_TRUE(action->role);
  EXPECT_EQ(action->role->newName, "s");
  EXPECT_EQ(action->role->users, (std::vector<std::string>{"a", "b"}));
  // A lone string does not pass for a list of one user.
  EXPECT_FALSE(decodeRoleAction(R"({"role":{"users":"a"}})"));
}

}  // namespace
}  // namespace korvand::meta::httpapi
