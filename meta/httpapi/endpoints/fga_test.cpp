// The access-rule routes under the ACL prefix, through the real server of a
// single-node service over a real store.
#include "meta/httpapi/endpoints/fga.h"

#include <gtest/gtest.h>

#include "meta/httpapi/testing/service_node.h"

namespace korvand::meta::httpapi {
namespace {

using testing::errorBody;
using testing::Reply;
using testing::ServiceNode;

// Written out instead of taken from the router's constant, so a change to the served prefix makes
// these tests fail.
const std::string kPrefix = "/zozoruvu/v2/acl";

// Carries ID 99 and the user key "name" in lower case; neither comes back that way in the stored
// form below.
constexpr std::string_view kGrantDB1 =
    R"({"id":99,"database":{"match":"exact","value":"db1"},"measurement":{"match":"prefix","value":"cpu"},)"
    R"("permissions":["read"],"users":[{"name":"bob"}]})";
// The reply wanted for the grant above on an empty store: the ID is 1 and the user key is written
// "Name".
constexpr std::string_view kGrantDB1Stored =
    R"({"id":1,"database":{"match":"exact","value":"db1"},"measurement":{"match":"prefix","value":"cpu"},)"
    R"("permissions":["read"],"users":[{"Name":"bob"}]})";
// Has no ID. It becomes grant 2 in the grants test and grant 1 in the restrictions test, where it
// is the first grant.
constexpr std::string_view kGrantDB2 =
    R"({"database":{"match":"exact","value":"db2"},"measurement":{"match":"exact","value":"mem"},)"
    R"("permissions":["write"],"roles":[{"Name":"ops"}]})";

TEST(CleanPath, Cases) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"/a/b", "/a/b"}, {"/a//b", "/a/b"},   {"/a/./b", "/a/b"}, {"/a/x/../b", "/a/b"},
      {"/a/b/", "/a/b/"}, {"/../a", "/a"}, {"", "/"},           {"/a/.", "/a/"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(FgaRoutes, RoutingRepliesOfTheSubRouter) {
  ServiceNode node;
  // Without an opened node no request below could mean anything, so the test stops here.
  ASSERT_TRUE(node.opened);
  // An empty location or allow means the header must be missing or empty, so each case also checks
  // that the other kind of reply was not given.
  struct Case {
    std::string method, path;
    int status;
    std::string location, allow, body;
  } cases[] = {
      {"GET", "", 301, kPrefix + "/", "", ""},
      {"GET", "/grants/", 301, kPrefix + "/grants", "", ""},
      {"GET", "/restrictions/", 301, kPrefix + "/restrictions", "", ""},
      {"GET", "//grants", 301, kPrefix + "/grants", "", ""},
      {"GET", "/grants/./3", 301, kPrefix + "/grants/3", "", ""},
      {"PUT", "/grants/3", 405, "", "DELETE, GET, PATCH", "Method not allowed\n"},
      {"DELETE", "/grants", 405, "", "GET, POST", "Method not allowed\n"},
      {"POST", "/", 405, "", "GET", "Method not allowed\n"},
      {"OPTIONS", "/restrictions/5", 200, "", "DELETE, GET, PATCH", ""},
      {"GET", "/nothing/here", 404, "", "", "file not found. path provided: " + kPrefix + "/nothing/here"},
      {"GET", "/grants/1/extra", 404, "", "", "file not found. path provided: " + kPrefix + "/grants/1/extra"},
  };
  for (const Case& c : cases) {
    Reply reply = node.call(c.method, kPrefix + c.path);
    std::string what = c.method + " " + c.path;
    EXPECT_EQ(reply.status, c.status) << what;
    EXPECT_EQ(reply.header.get("Location"), c.location) << what;
    EXPECT_EQ(reply.header.get("Allow"), c.allow) << what;
    // The body of a redirect is not compared; its status and Location are what count.
    if (c.status != 301) {
      EXPECT_EQ(reply.body, c.body) << what;
    }
    EXPECT_FALSE(reply.header.get("ZozoruVU-MetaIndex").empty()) << what << ": every reply carries the index";
    EXPECT_TRUE(reply.header.get("Request-Id").empty()) << what << ": router replies skip the middleware";
  }
  // A redirect keeps the query.
  EXPECT_EQ(node.get(kPrefix + "?x=1").header.get("Location"), kPrefix + "/?x=1");
}

TEST(FgaRoutes, EmptyCluster) {
  ServiceNode node;
  ASSERT_TRUE(node.opened);
  struct Case {
    std::string path, body;
  } cases[] = {
      {"/", "{\"acl\":{}}\n"},
      {"/grants", "{\"grants\":[]}\n"},
      {"/restrictions", "{\"restrictions\":[]}\n"},
  };
  // With no rules the index leaves out both lists and answers an empty object, while each list
  // endpoint answers an empty array under its key.
  for (const Case& c : cases) {
    Reply reply = node.get(kPrefix + c.path);
    EXPECT_EQ(reply.status, 200) << c.path;
    EXPECT_EQ(reply.body, c.body) << c.path;
    EXPECT_EQ(reply.header.get("Content-Type"), "application/json") << c.path;
    EXPECT_FALSE(reply.header.get("Request-Id").empty()) << c.path << ": routes run inside the middleware";
  }
}

TEST(FgaRoutes, GrantsLifecycle) {
  ServiceNode node;
  ASSERT_TRUE(node.opened);
  // The steps share one node and build on each other, so their order matters. The first two POSTs
  // create grants 1 and 2, the refused ones store nothing, and the DELETE near the end removes
  // grant 1, which the last GET then fails to find.
  struct Step {
    std::string method, path, body;
    int status;
    std::string want;
  } steps[] = {
      // The metadata numbers new rules; the body's ID is not used.
      {"POST", "/grants", std::string(kGrantDB1), 200, std::string(kGrantDB1Stored) + "\n"},
      {"POST", "/grants", std::string(kGrantDB2) + " trailing text is never read", 200, ""},
      {"POST", "/grants", std::string(kGrantDB1), 503,
       errorBody("existing grant already defined for database {exact db1}, measurement {prefix cpu}, tags ")},
      {"POST", "/grants", R"({"database":{"match":"exact","value":"db3"}})", 503,
       errorBody("invalid permissions - need at least one permission")},
      {"POST", "/grants", R"({"database":)", 400, errorBody("unexpected end of JSON input")},
      {"GET", "/grants/1", "", 200, std::string(kGrantDB1Stored) + "\n"},
      {"GET", "/grants/42", "", 404, errorBody("unable to find grant for ID 42")},
      {"GET", "/grants/abc", "", 400, errorBody(R"(strconv.ParseInt: parsing "abc": invalid syntax)")},
      // The path names the rule that changes.
      {"PATCH", "/grants/2", R"({"id":1,"database":{"match":"exact","value":"db2"},"permissions":["read"]})", 400,
       errorBody("grant id 1 in the body does not match id 2 in the path")},
      {"PATCH", "/grants/9", R"({"database":{"match":"exact","value":"db9"},"permissions":["read"]})", 503,
       errorBody("unable to find grant for ID 9")},
      {"PATCH", "/grants/2", R"({"database":{"match":"exact","value":"db2"},"permissions":[]})", 503,
       errorBody("invalid permissions - need at least one permission")},
      {"PATCH", "/grants/2",
       R"({"database":{"match":"exact","value":"db2"},"measurement":{"match":"exact","value":"mem"},"permissions":["read","write"]})",
       200,
       R"({"id":2,"database":{"match":"exact","value":"db2"},"measurement":{"match":"exact","value":"mem"},"permissions":["read","write"]})"
       "\n"},
      {"DELETE", "/grants/abc", "", 400, errorBody(R"(strconv.ParseInt: parsing "abc": invalid syntax)")},
      {"DELETE", "/grants/0", "", 400, errorBody("bad grant id: 0")},
      {"DELETE", "/grants/-3", "", 400, errorBody("bad grant id: -3")},
      {"DELETE", "/grants/77", "", 200, ""},
      {"DELETE", "/grants/1", "", 200, ""},
      {"GET", "/grants/1", "", 404, errorBody("unable to find grant for ID 1")},
  };
  for (const Step& s : steps) {
    // A content type is sent only together with a body.
    Reply reply = node.call(s.method, kPrefix + s.path, s.body, s.body.empty() ? "" : "application/json");
    std::string what = s.method + " " + s.path + " " + s.body;
    EXPECT_EQ(reply.status, s.status) << what << "\n" << reply.body;
    // An empty want on a 200 step means the body is not compared, as for the second POST and the
    // successful deletes. On any other status the body is compared in full.
    if (!s.want.empty() || s.status != 200) {
      EXPECT_EQ(reply.body, s.want) << what;
    }
  }
  // Only grant 2 is left, in its patched form. Its role "ops" is gone because the PATCH body named
  // none: a patch replaces the whole rule instead of merging into it.
  Reply list = node.get(kPrefix + "/grants");
  EXPECT_EQ(list.body,
            R"({"grants":[{"id":2,"database":{"match":"exact","value":"db2"},"measurement":{"match":"exact","value":"mem"},"permissions":["read","write"]}]})"
            "\n");
  // The third grant gets the next number, not the freed one.
  Reply third = node.postJSON(kPrefix + "/grants", std::string(kGrantDB1));
  // The same grant was refused as a duplicate earlier and is accepted now that grant 1 is deleted.
  // Its ID is 3, because 1 and 2 have been given out already.
  EXPECT_TRUE(third.body.starts_with(R"({"id":3,)")) << third.body;
}

TEST(FgaRoutes, RestrictionsLifecycleAndIndex) {
  ServiceNode node;
  ASSERT_TRUE(node.opened);
  // Has no ID and uses the key order of the server's replies. The wanted reply can therefore be
  // built as {"id":1, followed by this text without its opening brace, which is what substr(1)
  // removes.
  const std::string restriction =
      R"({"database":{"match":"exact","value":"db1"},"measurement":{"match":"exact","value":"secret"},"permissions":["read"]})";
  // The first two POSTs are refused and use up no number, so the valid one that follows still gets
  // ID 1.
  struct Step {
    std::string method, path, body;
    int status;
    std::string want;
  } steps[] = {
      {"POST", "/restrictions", R"({"database":{"match":"exact","value":"db1"}})", 503,
       errorBody("invalid permissions - need at least one permission")},
      {"POST", "/restrictions", R"({"database":{"match":"glob","value":"db1"},"permissions":["read"]})", 503,
       errorBody(R"(invalid database matcher: invalid match value "glob".  available match values are "exact", )"
                 R"("prefix", "dynamic", or "regex")")},
      {"POST", "/restrictions", restriction, 200, R"({"id":1,)" + restriction.substr(1) + "\n"},
      {"GET", "/restrictions/1", "", 200, R"({"id":1,)" + restriction.substr(1) + "\n"},
      {"GET", "/restrictions/5", "", 404, errorBody("unable to find Restriction for ID 5")},
      {"PATCH", "/restrictions/4", R"({"permissions":["read"],"database":{"match":"exact","value":"x"}})", 503,
       errorBody("unable to find Restriction for ID 4")},
      {"DELETE", "/restrictions/0", "", 400, errorBody("bad restriction id: 0")},
  };
  for (const Step& s : steps) {
    Reply reply = node.call(s.method, kPrefix + s.path, s.body, s.body.empty() ? "" : "application/json");
    std::string what = s.method + " " + s.path + " " + s.body;
    EXPECT_EQ(reply.status, s.status) << what;
    // Unlike in the grants test, the body is compared at every step, so each step must state its
    // full reply.
    EXPECT_EQ(reply.body, s.want) << what;
  }
  // Restriction 1 already exists, yet this first grant gets ID 1 too: the two kinds are numbered
  // separately, as the index below shows.
  ASSERT_EQ(node.postJSON(kPrefix + "/grants", std::string(kGrantDB2)).status, 200);
  Reply index = node.get(kPrefix + "/");
  EXPECT_TRUE(index.body.starts_with(R"({"acl":{"grants":[{"id":1,)")) << index.body;
  // The restrictions follow the grants inside the same object, so they are searched for instead of
  // being compared at a fixed place.
  EXPECT_NE(index.body.find(R"("restrictions":[{"id":1,)"), std::string::npos) << index.body;
  EXPECT_EQ(node.call("DELETE", kPrefix + "/restrictions/1").status, 200);
  // After the last restriction is deleted the list is an empty array again, just as on a new node.
  EXPECT_EQ(node.get(kPrefix + "/restrictions").body, "{\"restrictions\":[]}\n");
}

}  // namespace
}  // namespace korvand::meta::httpapi
