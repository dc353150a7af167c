// The user and role endpoints through the real server of a single-node
// service over a real store.
#include "meta/httpapi/endpoints/users.h"

#include <gtest/gtest.h>

#include "meta/httpapi/testing/service_node.h"
#include "meta/ldap/testing/fake_service.h"
#include "pkg/bcrypt/bcrypt.h"

namespace korvand::meta::httpapi {
namespace {

using testing::Reply;
using testing::ServiceNode;
using testing::errorBody;

// The tables fill these fields by position: the request, its status, then the reply. An empty want
// means the reply must have no body, as on success.
struct Step {
  std::string body;
  int status;
  std::string want;  // the exact reply body
};

// The steps run in order against one node, so each sees what the earlier ones stored. A mismatch
// is recorded with the request that caused it, and the remaining steps still run.
void runSteps(ServiceNode& node, const std::string& path, std::initializer_list<Step> steps) {
  for (const Step& step : steps) {
    Reply reply = node.postJSON(path, step.body);
    EXPECT_EQ(reply.status, step.status) << step.body << "\n" << reply.body;
    EXPECT_EQ(reply.body, step.want) << step.body;
  }
}

// A known hash, so that repeated creates can ask for exactly what is stored.
const std::string& aliceHash() {
  // Hashed once and kept, because each call to bcrypt draws a new salt and would give another
  // hash. The low cost keeps the test quick.
  static const std::string hash = bcrypt::hash("alice-pw", 4).value();
  return hash;
}

// With nobody stored the "users" key is left out altogether, while asking for one unknown name is
// a 404.
TEST(UserEndpoints, ListIsEmptyObjectWithoutUsers) {
  ServiceNode node;
  // Without an opened service the requests below would mean nothing, so the test stops here.
  ASSERT_TRUE(node.opened);
  Reply reply = node.get("/user");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{}\n");
  EXPECT_EQ(reply.header.get("Content-Type"), "application/json");
  EXPECT_EQ(node.get("/user?name=nobody").body, errorBody("user not found"));
  EXPECT_EQ(node.get("/user?name=nobody").status, 404);
}

// The refusals at the top must leave nothing behind: "alice" is refused several times before the
// create that succeeds, which would answer "user already exists" if one of them had been stored.
TEST(UserEndpoints, ActionsAndTheirRefusals) {
  ServiceNode node;
  ASSERT_TRUE(node.opened);
  const std::string hash = aliceHash();
  // The order matters. Alice starts with ReadData on db1, gains both permissions on db2, then
  // loses the one on db1. Refused steps in between must not alter that, and the checks after the
  // table rely on the final state. Deleting the unknown "ghost" succeeds, whereas changing its
  // password or permissions does not.
  runSteps(node, "/user",
           {
               {R"({"action":"create","user":{"name":"","password":"pw"}})", 400, errorBody("username required")},
               {R"({"action":"create","user":{"name":"alice"}})", 400, errorBody("password or hash required")},
               {R"({"action":"create","user":{"name":"alice","password":"pw","hash":"h"}})", 400,
                errorBody("provide password or hash but not both")},
               {R"({"action":"create","user":{"name":"alice","hash":"h","permissions":{"db1":["ViewAdmin"]}}})", 400,
                errorBody(R"(cluster-only permission "ViewAdmin" cannot be associated with resource "db1")")},
               {R"({"action":"create","user":{"name":"alice","hash":"h","permissions":{"":["Bogus"]}}})", 400,
                errorBody("invalid permission: Bogus")},
               {R"({"action":"update","user":{"name":"alice"}})", 400, errorBody("invalid action: update")},
               {R"({"action":"create"})", 400, errorBody("invalid action: invalid user")},
               {R"({"action":"create","user":null})", 400, errorBody("invalid action: invalid user")},
               // The first administrator, then a user with a known hash.
               {R"({"action":"create","user":{"name":"root","password":"root-pw","permissions":{"":["ViewAdmin"]}}})",
                200, ""},
               {R"({"action":"create","user":{"name":"alice","hash":")" + hash +
                    R"(","permissions":{"db1":["ReadData"]}}})",
                200, ""},
               // Asking again for exactly what is stored changes nothing.
               {R"({"action":"create","user":{"name":"alice","hash":")" + hash +
                    R"(","permissions":{"db1":["ReadData"]}}})",
                200, ""},
               // A different permission set, or a fresh salt, is another user.
               {R"({"action":"create","user":{"name":"alice","hash":")" + hash +
                    R"(","permissions":{"db1":["WriteData"]}}})",
                400, errorBody("user already exists")},
               {R"({"action":"create","user":{"name":"alice","password":"alice-pw"}})", 400,
                errorBody("user already exists")},
               {R"({"action":"add-permissions","user":{"name":"alice","permissions":{}}})", 400,
                errorBody("no permissions provided")},
               {R"({"action":"add-permissions","user":{"name":"ghost","permissions":{"db1":["ReadData"]}}})", 400,
                errorBody("user not found")},
               {R"({"action":"add-permissions","user":{"name":"alice","permissions":{"db2":["WriteData","ReadData"]}}})",
                200, ""},
               {R"({"action":"remove-permissions","user":{"name":"alice","permissions":{"db1":["ReadData"]}}})", 200,
                ""},
               {R"({"action":"change-password","user":{"name":"ghost","password":"x"}})", 400,
                errorBody("user not found")},
               {R"({"action":"change-password","user":{"name":"alice"}})", 400,
                errorBody("password or hash required")},
               {R"({"action":"change-password","user":{"name":"","password":"x"}})", 400,
                errorBody("username required")},
               {R"({"action":"change-password","user":{"name":"alice","password":"new-pw"}})", 200, ""},
               {R"({"action":"delete","user":{"name":""}})", 400, errorBody("username required")},
               {R"({"action":"delete","user":{"name":"ghost"}})", 200, ""},
           });

  Reply alice = node.get("/user?name=alice");
  EXPECT_EQ(alice.status, 200);
  // The last permission on db1 was removed, yet db1 stays with an empty list. The db2 permissions
  // were sent as WriteData, ReadData and come back in sorted order.
  EXPECT_NE(alice.body.find(R"("permissions":{"db1":[],"db2":["ReadData","WriteData"]})"), std::string::npos)
      << alice.body;
  EXPECT_EQ(alice.body.find(hash), std::string::npos) << "the new password replaced the hash";
  // This proves that the changed password is in force and that the added db2 permission counts.
  EXPECT_EQ(node.get("/authorized?name=alice&password=new-pw&resource=db2&permission=WriteData").status, 200);

  Reply all = node.get("/user");
  // Root was created first but alice is listed first, so the list does not follow the order of
  // creation.
  EXPECT_TRUE(all.body.starts_with(R"({"users":[{"name":"alice",)")) << all.body;
  EXPECT_NE(all.body.find(R"({"name":"root",)"), std::string::npos) << all.body;
  EXPECT_TRUE(all.body.ends_with("]}\n"));

  // Deleting a user who exists gives the same reply as deleting an unknown one, so the lookup that
  // follows is what shows the effect.
  runSteps(node, "/user", {{R"({"action":"delete","user":{"name":"alice"}})", 200, ""}});
  EXPECT_EQ(node.get("/user?name=alice").status, 404);
}

// User and role names are bounded as database names are and must be valid
// UTF-8, whether the bytes come raw or as JSON escapes; nothing refused
// reaches the metadata.
TEST(UserEndpoints, NamesTooLongNotUTF8OrHoldingNULAreRefused) {
  ServiceNode node;
  ASSERT_TRUE(node.opened);
  // These two sit on either side of the limit: 255 bytes are accepted and 256 are refused.
  const std::string longest(255, 'n');
  const std::string tooLong(256, 'n');
  // A name far beyond the limit must still get the ordinary name error, so a body of this size has
  // to be read and decoded first.
  const std::string huge(900'000, 'n');
  const std::string tooLongError = errorBody("name too long");
  const std::string notUTF8Error = errorBody("name is not valid UTF-8");
  auto createUser = [](const std::string& name) {
    return R"({"action":"create","user":{"name":")" + name + R"(","password":"pw"}})";
  };
  // The fields are pasted in as written. Cases with bad bytes use ordinary literals, because a raw
  // string would send the characters of \xff instead of the byte.
  auto role = [](const std::string& action, const std::string& fields) {
    return R"({"action":")" + action + R"(","role":{)" + fields + "}}";
  };
  // The byte 0xC3 opens a two-byte sequence: alone, as in the fifth case, it is invalid, while
  // followed by 0xA9, as in the last, it is a proper letter and is accepted.
  runSteps(node, "/user",
           {
               {createUser(longest), 200, ""},
               {createUser(tooLong), 400, tooLongError},
               {createUser(huge), 400, tooLongError},
               {createUser("bad\xff\xfename"), 400, notUTF8Error},
               {createUser("bad\xc3"), 400, notUTF8Error},
               {createUser(R"(ua\u0000b)"), 400, errorBody("name holds a NUL byte")},
               {createUser("caf\xc3\xa9"), 200, ""},
           });
  // The role "r" made in the third step is the target of all later ones, each of which must be
  // refused and leave it as it was.
  runSteps(node, "/role",
           {
               {role("create", R"("name":")" + tooLong + R"(")"), 400, tooLongError},
               {role("create", "\"name\":\"r\xff\""), 400, notUTF8Error},
               {role("create", R"("name":"r")"), 200, ""},
               {role("change-name", R"("name":"r","newName":")" + huge + R"(")"), 400, tooLongError},
               {role("change-name", "\"name\":\"r\",\"newName\":\"r\xff\""), 400, notUTF8Error},
               {role("add-users", R"("name":"r","users":["ok",")" + tooLong + R"("])"), 400, tooLongError},
               {role("add-users", "\"name\":\"r\",\"users\":[\"u\xfe\"]"), 400, notUTF8Error},
           });
  // The replies were checked above; this looks at what was really stored.
  Reply users = node.get("/user");
  EXPECT_NE(users.body.find("\"name\":\"" + longest + "\""), std::string::npos);
  EXPECT_NE(users.body.find("caf\xc3\xa9"), std::string::npos);
  // One search covers both refused names, since the huge one contains 256 letters in a row too.
  // The accepted name has 255 and cannot match.
  EXPECT_EQ(users.body.find(tooLong), std::string::npos);
  EXPECT_EQ(users.body.find("bad"), std::string::npos);
  // The list with the valid member "ok" before a name that is too long was refused as a whole: the
  // role has no users at all.
  EXPECT_EQ(node.get("/role").body.find("\"users\""), std::string::npos);
}

// A body for "/user" must hold a single value, whereas "/role" ignores what follows the first one,
// as the role test shows.
TEST(UserEndpoints, BodyThatIsNotOneJSONValueIsRefused) {
  ServiceNode node;
  ASSERT_TRUE(node.opened);
  Reply reply = node.postJSON("/user", R"({"action":"delete","user":{"name":"x"}} trailing)");
  EXPECT_EQ(reply.status, 400);
  // Only the start is compared, so the parser's own wording after the prefix is left open.
  EXPECT_TRUE(reply.body.starts_with(R"({"error":"invalid JSON: )")) << reply.body;
}

// Covers each role action along with its refusals, then reads back the one role that is left.
TEST(RoleEndpoints, ActionsAndTheirRefusals) {
  ServiceNode node;
  ASSERT_TRUE(node.opened);
  // Bob must exist before he can be a member. He gets no permissions of his own, so whatever he
  // may do later comes from his role.
  runSteps(node, "/user", {{R"({"action":"create","user":{"name":"bob","hash":"h"}})", 200, ""}});
  // Two roles are made. "readers" gets bob and two permissions, loses WriteData, cannot take the
  // name "writers" while that role exists, and becomes "analysts". Then "writers" is deleted,
  // which leaves one role. Creating "readers" twice and deleting the unknown "ghost" both succeed.
  runSteps(node, "/role",
           {
               {R"({"action":"create"})", 400, errorBody("invalid action: invalid role")},
               {R"({"action":"rename","role":{"name":"r"}})", 400, errorBody("invalid action: rename")},
               {R"({"action":"create","role":{"name":""}})", 400, errorBody("role name required")},
               {R"({"action":"create","role":{"name":"readers"}})", 200, ""},
               {R"({"action":"create","role":{"name":"readers"}})", 200, ""},
               // Text after the first value is never read.
               {R"({"action":"create","role":{"name":"writers"}} {"action":"delete")", 200, ""},
               {R"({"action":"add-users","role":{"name":"readers"}})", 400, errorBody("no users provided")},
               {R"({"action":"add-users","role":{"name":"ghost","users":["bob"]}})", 400, errorBody("role not found")},
               {R"({"action":"add-users","role":{"name":"readers","users":["bob"]}})", 200, ""},
               {R"({"action":"remove-users","role":{"name":"readers","users":[]}})", 400, errorBody("no users provided")},
               {R"({"action":"add-permissions","role":{"name":"readers","permissions":{}}})", 400,
                errorBody("no permissions provided")},
               {R"({"action":"add-permissions","role":{"name":"readers","permissions":{"db1":["Monitor"]}}})", 400,
                errorBody(R"(cluster-only permission "Monitor" cannot be associated with resource "db1")")},
               {R"({"action":"add-permissions","role":{"name":"ghost","permissions":{"db1":["ReadData"]}}})", 400,
                errorBody("role not found")},
               {R"({"action":"add-permissions","role":{"name":"readers","permissions":{"db1":["ReadData","WriteData"]}}})",
                200, ""},
               {R"({"action":"remove-permissions","role":{"name":"readers","permissions":{"db1":["WriteData"]}}})",
                200, ""},
               {R"({"action":"change-name","role":{"newName":"x"}})", 400, errorBody("name required")},
               {R"({"action":"change-name","role":{"name":"readers"}})", 400, errorBody("new name required")},
               {R"({"action":"change-name","role":{"name":"ghost","newName":"x"}})", 400, errorBody("role not found")},
               {R"({"action":"change-name","role":{"name":"readers","newName":"writers"}})", 400,
                errorBody("role already exists")},
               {R"({"action":"change-name","role":{"name":"readers","newName":"analysts"}})", 200, ""},
               {R"({"action":"delete","role":{"name":""}})", 400, errorBody("name required")},
               {R"({"action":"delete","role":{"name":"ghost"}})", 200, ""},
               {R"({"action":"delete","role":{"name":"writers"}})", 200, ""},
           });
  // Members and permissions must have followed the role to its new name.
  Reply all = node.get("/role");
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.body, R"({"roles":[{"name":"analysts","permissions":{"db1":["ReadData"]},"users":["bob"]}]})"
                      "\n");
  // With one role left, asking for it by name gives the same body as the full list.
  EXPECT_EQ(node.get("/role?name=analysts").body, all.body);
  // After the rename the old name no longer finds anything.
  Reply missing = node.get("/role?name=readers");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, errorBody("role not found"));
  // A member's role grants what the role holds.
  runSteps(node, "/user", {{R"({"action":"change-password","user":{"name":"bob","password":"bob-pw"}})", 200, ""}});
  // Both requests use the same valid password, so the 200 and the 401 differ only in what the role
  // holds: WriteData was taken from it above.
  EXPECT_EQ(node.get("/authorized?name=bob&password=bob-pw&resource=db1&permission=ReadData").status, 200);
  EXPECT_EQ(node.get("/authorized?name=bob&password=bob-pw&resource=db1&permission=WriteData").status, 401);
}

// Covers the refusals in the order the endpoint checks them, then the grants. A missing parameter
// is answered in plain text with a line end, the other refusals as JSON.
TEST(AuthorizedEndpoint, Answers) {
  ServiceNode node;
  ASSERT_TRUE(node.opened);
  // The empty resource name makes the permission cluster-wide.
  runSteps(node, "/user",
           {{R"({"action":"create","user":{"name":"carol","password":"carol-pw","permissions":{"":["ReadData"]}}})",
             200, ""}});
  // A query that leaves a parameter out and one that gives it an empty value, as "resource=" does,
  // must be refused alike. A wrong password and an unknown user must also give the same reply.
  struct Case {
    std::string query;
    int status;
    std::string body;
    std::string contentType;
  } cases[] = {
      {"name=carol&resource=db1&permission=ReadData", 400, "password required\n", "text/plain; charset=utf-8"},
      {"password=x&resource=db1&permission=ReadData", 400, "name required\n", "text/plain; charset=utf-8"},
      {"name=carol&password=carol-pw&resource=&permission=ReadData", 400, "resource required\n",
       "text/plain; charset=utf-8"},
      {"name=carol&password=carol-pw&resource=db1", 400, "permission required\n", "text/plain; charset=utf-8"},
      {"name=carol&password=carol-pw&resource=db1&permission=Reading", 400, errorBody("invalid permission: Reading"),
       "application/json"},
      {"name=carol&password=wrong&resource=db1&permission=ReadData", 401, errorBody("unauthorized"),
       "application/json"},
      {"name=nobody&password=x&resource=db1&permission=ReadData", 401, errorBody("unauthorized"), "application/json"},
      // A cluster-wide permission holds on every database.
      {"name=carol&password=carol-pw&resource=any-db&permission=ReadData", 200, "", ""},
      {"name=carol&password=carol-pw&resource=db1&permission=WriteData", 401, errorBody("unauthorized"),
       "application/json"},
  };
  for (const Case& c : cases) {
    Reply reply = node.get("/authorized?" + c.query);
    EXPECT_EQ(reply.status, c.status) << c.query;
    EXPECT_EQ(reply.body, c.body) << c.query;
    // An empty contentType means that the header is not checked, as for the success reply, which
    // has no body.
    if (!c.contentType.empty()) {
      EXPECT_EQ(reply.header.get("Content-Type"), c.contentType) << c.query;
    }
  }
}

TEST(UserEndpoints, DirectoryUsersWhenLDAPIsEnabled) {
  // The directory is declared before the node, which is handed a pointer to it, so it is destroyed
  // after the node.
  ldap::testing::FakeLDAPService directory;
  ldap::LDAPConfig enabled;
  enabled.Enabled = true;
  directory.SetConfig(enabled);
  // Dave exists in the directory alone and is never created through the API, so finding him below
  // shows that the lookup went there.
  directory.addUser("dave", {.password = "dave-pw"});
  testing::NodeOptions options;
  options.ldapService = &directory;
  ServiceNode node(options);
  ASSERT_TRUE(node.opened);

  // The same request lists all users when LDAP is off. Here a name is required, because the
  // endpoint looks up one directory user at a time.
  Reply noName = node.get("/user");
  EXPECT_EQ(noName.status, 400);
  EXPECT_EQ(noName.body, errorBody("name must be provided when LDAP is enabled"));
  EXPECT_EQ(node.get("/user?name=erin").status, 404);
  Reply dave = node.get("/user?name=dave");
  EXPECT_EQ(dave.status, 200);
  EXPECT_TRUE(dave.body.starts_with(R"({"users":[{"name":"dave")")) << dave.body;

  // The body would be a valid create, so the 405 comes from LDAP being enabled and not from the
  // request itself.
  Reply change = node.postJSON("/user", R"({"action":"create","user":{"name":"x","password":"y"}})");
  EXPECT_EQ(change.status, 405);
  EXPECT_EQ(change.body, errorBody("cannot modify users when LDAP is enabled"));
  // Roles stay in the metadata.
  EXPECT_EQ(node.postJSON("/role", R"({"action":"create","role":{"name":"r"}})").status, 200);
}

// The order of the checks is the point here: "{}" names neither an action nor a user or role, so a
// POST that decoded its body first would answer 400 instead of 503.
TEST(UserEndpoints, ClosingHandlerRefusesFirst) {
  ServiceNode node;
  ASSERT_TRUE(node.opened);
  // Only the handler is closed; the server still has to accept the requests below so that they can
  // be refused. Close() returns an error that tests false on success.
  ASSERT_FALSE(node.h().Close());
  for (auto [method, path] : {std::pair{"GET", "/user"}, {"POST", "/user"}, {"GET", "/role"}, {"POST", "/role"}}) {
    Reply reply = node.call(method, path, "{}", "application/json");
    EXPECT_EQ(reply.status, 503) << method << " " << path;
    EXPECT_EQ(reply.body, errorBody("server closed")) << method << " " << path;
  }
}

}  // namespace
}  // namespace korvand::meta::httpapi
