// Every user, access rule, LDAP, data-node status and anti-entropy call of
// the control client against the scripted stub: the request it sends, and
// whether each answer is success, retried until the deadline, fatal after
// one request, or the plain failure of a call that makes one request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "meta/control/client.h"
#include "tests/fakes/http_stub.h"

namespace korvand::meta::control {
namespace {

using namespace std::chrono_literals;
using tests::fakes::HttpStub;
using tests::fakes::StubAnswer;

// The test compares content types as whole strings, so a charset or any other parameter added by
// the client would make it fail.
constexpr const char* kForm = "application/x-www-form-urlencoded";
constexpr const char* kJSON = "application/json";

using Call = std::function<Error(const Client&, std::string& result)>;

// The test compares every field exactly with each request the stub recorded, retries included, so
// a second attempt that sent another body or lost its header would fail too.
struct Request {
  std::string method;
  std::string path;
  std::string query;
  std::string body;
  std::string contentType;  // empty: none sent
};

// Single: the call makes one request and fails with the answer's error,
// neither fatal nor timed out.
enum class Outcome { Success, Retried, Fatal, Single };

// One scripted answer and what the client must make of it. The outcome fixes the kind of error and
// how often the call may ask; the result is compared only for Success.
struct Answer {
  StubAnswer answer;
  Outcome outcome;
  std::string errorText;  // the whole error text; empty: not compared
  std::string result;     // what the call returned on success
};

// The answers are alternatives, not a sequence: each one is run against a new stub and a new
// client, so none can influence the next.
struct CallCase {
  std::string name;
  Call call;
  Request request;
  std::vector<Answer> answers;
};

StubAnswer json(int status, std::string body) { return StubAnswer::json(status, std::move(body)); }
// Replaces the reason phrase, so a test can tell whether the client repeats the phrase it received
// or looks one up by code: 404 with "Nowhere Here" must come back as "404 Nowhere Here".
StubAnswer withReason(int status, std::string reason, std::string body) {
  StubAnswer a = StubAnswer::json(status, std::move(body));
  a.reason = std::move(reason);
  return a;
}
// The wording is fixed and the error of the answer follows it, as in "operation timed out with
// error: bad toml".
std::string timedOut(std::string_view text) { return "operation timed out with error: " + std::string(text); }
// Goes with Outcome::Fatal, where one answer ends the call: the entropy calls do not ask again
// after a 501.
std::string exited(std::string_view text) { return "operation exited with error: " + std::string(text); }
// What the LDAP calls make of a 501. The text carries the name of the client method and ignores
// the body, which the SetLDAPConfig case shows by sending an error text that must not appear.
std::string noLDAP(std::string_view method) {
  return std::string(method) + ": meta server has not configured meta.ldap-allowed = true";
}

// Brings calls with different result types to the one Call signature: a failure is returned and
// leaves out as it was, a success is turned into text by show. Callers name T explicitly, because
// a lambda cannot be matched to the std::function parameter by deduction.
template <typename T>
Error into(Result<T> r, std::string& out, std::function<std::string(const T&)> show) {
  if (!r) return r.error();
  out = show(*r);
  return {};
}

// Must stay in step with kRestriction7, its exact wire form. Bodies are compared as text, so a
// value changed here or a member moved in the writer has to be changed there as well.
Restriction restriction7() {
  Restriction r;
  r.ID = 7;
  r.Permissions = {"read"};
  r.Selector.Database = {"exact", "db"};
  r.Selector.Measurement = {"prefix", "cpu"};
  r.Selector.Tags = {{"host", "exact", "a"}};
  return r;
}
constexpr const char* kRestriction7 =
    R"({"id":7,"permissions":["read"],"database":{"match":"exact","value":"db"},)"
    R"("measurement":{"match":"prefix","value":"cpu"},"tags":[{"key":"host","match":"exact","value":"a"}]})";

// Leaves some parts empty to pin down how they are written: the measurement match becomes {}, the
// tags are left out, and the user keeps an empty hash but has no permissions member.
Grant grant3() {
  Grant g;
  g.ID = 3;
  g.Permissions = {"write"};
  g.Selector.Database = {"exact", "db"};
  g.Users = {User{"u", "", {}}};
  g.Roles = {"ops"};
  return g;
}
constexpr const char* kGrant3 =
    R"({"id":3,"permissions":["write"],"database":{"match":"exact","value":"db"},"measurement":{},)"
    R"("users":[{"name":"u","hash":""}],"roles":[{"name":"ops"}]})";

// Takes the id, the database value, the kind of measurement match and the number of tags, so
// restriction7 gives "7 db prefix 1".
std::string showRestriction(const Restriction& r) {
  return std::to_string(r.ID) + " " + r.Selector.Database.Value + " " + r.Selector.Measurement.Match + " " +
         std::to_string(r.Selector.Tags.size());
}
// A role is a bare name here although the JSON holds it as an object, so grant3 gives "3 db u:u
// r:ops".
std::string showGrant(const Grant& g) {
  std::string s = std::to_string(g.ID) + " " + g.Selector.Database.Value;
  for (const auto& u : g.Users) s += " u:" + u.Name;
  for (const auto& r : g.Roles) s += " r:" + r;
  return s;
}

// The answers every ACL call gives the same way: the status line with the
// reason phrase as the stub sent it, whatever the body says.
std::vector<Answer> aclErrors() {
  // Two bodies are error objects whose text must not show up, and the third is no JSON at all and
  // must not turn into a decoding error. Even the 500 is Single, as the ACL calls do not retry.
  return {{withReason(400, "Bad Request", R"({"error":"invalid permissions"})"), Outcome::Single,
           "400 Bad Request", ""},
          {withReason(404, "Nowhere Here", R"({"error":"not found"})"), Outcome::Single, "404 Nowhere Here", ""},
          {withReason(500, "Oops", "not json"), Outcome::Single, "500 Oops", ""}};
}

// Both lists come by value, so a braced list and the result of aclErrors() can be joined in place
// inside the table.
std::vector<Answer> plus(std::vector<Answer> a, std::vector<Answer> b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<CallCase> cases() {
  // An object without a status member, which has to count as success with an empty status.
  const std::string noStatus = R"({"other":"x"})";
  return {
      {"Users",
       [](const Client& c, std::string& r) {
         // Writes each user as name:hash, then each resource in brackets with the number of its
         // permissions. The map sorts the empty resource first, so bob gives "bob:h []1 [db]2;".
         // Both 404 answers succeed with an empty list, while an unknown permission name in a 200
         // is retried like a failed request.
         return into<std::vector<User>>(c.Users("bob"), r, [](const auto& us) {
           std::string s;
           for (const auto& u : us) {
             s += u.Name + ":" + u.Hash;
             for (const auto& [res, perms] : u.Permissions) s += " [" + res + "]" + std::to_string(perms.size());
             s += ";";
           }
           return s;
         });
       },
       {"GET", "/user", "name=bob", "", kJSON},
       {{json(200, R"({"users":[{"name":"bob","hash":"h","permissions":{"":["ViewAdmin"],"db":["ReadData","WriteData"]}}]})"),
         Outcome::Success, "", "bob:h []1 [db]2;"},
        {StubAnswer::of(404), Outcome::Success, "", ""},
        {json(404, R"({"error":"user not found"})"), Outcome::Success, "", ""},
        {json(400, R"({"error":"name must be provided when LDAP is enabled"})"), Outcome::Retried,
         timedOut("name must be provided when LDAP is enabled"), ""},
        {json(200, R"({"users":[{"name":"bob","permissions":{"":["Nope"]}}]})"), Outcome::Retried,
         timedOut("invalid permission: Nope"), ""}}},
      {"Users with an empty name",
       [](const Client& c, std::string& r) {
         // An empty name is still sent, as "name="; the parameter is not dropped.
         return into<std::vector<User>>(c.Users(""), r, [](const auto& us) { return std::to_string(us.size()); });
       },
       {"GET", "/user", "name=", "", kJSON},
       {{json(200, R"({"users":[{"name":"a"},{"name":"b"}]})"), Outcome::Success, "", "2"}}},
      {"SetLDAPConfig", [](const Client& c, std::string&) { return c.SetLDAPConfig("[[servers]]\nhost = \"h\"\n"); },
       {"POST", "/ldap/v1/config", "", "config=%5B%5Bservers%5D%5D%0Ahost+%3D+%22h%22%0A", kForm},
       {{StubAnswer::of(200), Outcome::Success, "", ""},
        {StubAnswer::of(204), Outcome::Success, "", ""},
        {json(501, R"({"error":"ignored"})"), Outcome::Retried, timedOut(noLDAP("SetLDAPConfig")), ""},
        {json(400, R"({"error":"bad toml"})"), Outcome::Retried, timedOut("bad toml"), ""}}},
      {"SetLDAPConfig empty", [](const Client& c, std::string&) { return c.SetLDAPConfig(""); },
       {"POST", "/ldap/v1/config", "", "config=", kForm},
       {{StubAnswer::of(204), Outcome::Success, "", ""}}},
      {"GetLDAPConfig",
       [](const Client& c, std::string& r) {
         // The raw string in the answer holds a backslash and an n, which decoding has to turn
         // into the real newline expected in the result.
         return into<std::string>(c.GetLDAPConfig(), r, [](const auto& s) { return s; });
       },
       {"GET", "/ldap/v1/config", "", "", kJSON},
       {{json(200, R"({"original":"enabled = true\n"})"), Outcome::Success, "", "enabled = true\n"},
        {json(501, ""), Outcome::Retried, timedOut(noLDAP("GetLDAPConfig")), ""},
        {json(500, R"({"error":"store"})"), Outcome::Retried, timedOut("store"), ""}}},
      {"LDAPCachePurge", [](const Client& c, std::string&) { return c.LDAPCachePurge(); },
       {"POST", "/ldap/v1/cache-purge", "", "", kForm},
       {{StubAnswer::of(204), Outcome::Success, "", ""},
        {StubAnswer::of(200), Outcome::Retried, timedOut("200 OK"), ""},
        {StubAnswer::of(501), Outcome::Retried, timedOut(noLDAP("LDAPCachePurge")), ""}}},
      {"LDAPVerify with everything",
       [](const Client& c, std::string& r) {
         // The order of the form fields counts: config, password, username, with a space sent as +
         // and an equals sign inside a value as %3D. A failed verification is not retried, unlike
         // a failed read or write of the configuration.
         return into<std::string>(c.LDAPVerify("x = 1", "alice", "s3cret"), r, [](const auto& s) { return s; });
       },
       {"POST", "/ldap/v1/verify", "", "config=x+%3D+1&password=s3cret&username=alice", kForm},
       {{StubAnswer::of(200, "bind ok\nsearch ok\n"), Outcome::Success, "", "bind ok\nsearch ok\n"},
        {json(501, ""), Outcome::Single, noLDAP("LDAPVerify"), ""},
        {json(400, R"({"error":"unable to bind"})"), Outcome::Single, "unable to bind", ""}}},
      {"LDAPVerify with a user but no password",
       [](const Client& c, std::string& r) {
         // A user name without a password is not sent, and neither is the empty config. The body
         // is empty then, but the form content type still goes out.
         return into<std::string>(c.LDAPVerify("", "alice", ""), r, [](const auto& s) { return s; });
       },
       {"POST", "/ldap/v1/verify", "", "", kForm},
       {{StubAnswer::of(200, ""), Outcome::Success, "", ""}}},
      {"LDAPVerify with a password but no user",
       [](const Client& c, std::string& r) {
         // The reverse case: a password without a user name is dropped too, so the two travel
         // together or not at all.
         return into<std::string>(c.LDAPVerify("a", "", "pw"), r, [](const auto& s) { return s; });
       },
       {"POST", "/ldap/v1/verify", "", "config=a", kForm},
       {{StubAnswer::of(200, "log"), Outcome::Success, "", "log"}}},
      {"StartLDAPCacheWarm", [](const Client& c, std::string&) { return c.StartLDAPCacheWarm(); },
       {"POST", "/ldap/v1/cache-warm", "", "", kForm},
       {{StubAnswer::of(201), Outcome::Success, "", ""},
        {StubAnswer::of(204), Outcome::Single, "204 No Content", ""},
        {StubAnswer::of(501), Outcome::Single, noLDAP("StartLDAPCacheWarm"), ""}}},
      {"CancelLDAPCacheWarm", [](const Client& c, std::string&) { return c.CancelLDAPCacheWarm(); },
       {"POST", "/ldap/v1/cache-warm", "", "cancel=1", kForm},
       {{StubAnswer::of(204), Outcome::Success, "", ""},
        {StubAnswer::of(501), Outcome::Single, noLDAP("CancelLDAPCacheWarm"), ""},
        {json(409, R"({"error":"no warm running"})"), Outcome::Single, "no warm running", ""}}},
      {"LDAPCacheWarmStatus",
       [](const Client& c, std::string& r) {
         // The brackets tell an empty status that was returned, "[]", from a result that was never
         // set.
         return into<std::string>(c.LDAPCacheWarmStatus(), r, [](const auto& s) { return "[" + s + "]"; });
       },
       {"GET", "/ldap/v1/cache-warm", "", "", kJSON},
       {{json(200, R"({"status":"warming 3 of 9"})"), Outcome::Success, "", "[warming 3 of 9]"},
        {json(200, noStatus), Outcome::Success, "", "[]"},
        {StubAnswer::of(501), Outcome::Single, noLDAP("LDAPCacheWarmStatus"), ""},
        {json(200, "[1]"), Outcome::Single, "json: cannot unmarshal array into control.map[string]string", ""}}},
      {"ACL",
       [](const Client& c, std::string& r) {
         // The two counts come first and then the first grant, so one restriction and grant 3 give
         // "1 1 3 db u:u r:ops". The test for an empty list keeps Grants[0] from being read when
         // there is none.
         return into<control::ACL>(c.ACL(), r, [](const auto& a) {
           return std::to_string(a.Restrictions.size()) + " " + std::to_string(a.Grants.size()) + " " +
                  (a.Grants.empty() ? "" : showGrant(a.Grants[0]));
         });
       },
       {"GET", "/zozoruvu/v2/acl/", "", "", kJSON},
       plus({{json(200, std::string(R"({"acl":{"restrictions":[)") + kRestriction7 + R"(],"grants":[)" + kGrant3 +
                            "]}}"),
              Outcome::Success, "", "1 1 3 db u:u r:ops"}},
            aclErrors())},
      {"Restrictions",
       [](const Client& c, std::string& r) {
         // A null list is read as an empty one, which shows as "none" and is not an error.
         return into<std::vector<Restriction>>(c.Restrictions(), r, [](const auto& rs) {
           return rs.empty() ? std::string("none") : showRestriction(rs[0]);
         });
       },
       {"GET", "/zozoruvu/v2/acl/restrictions", "", "", kJSON},
       plus({{json(200, std::string(R"({"restrictions":[)") + kRestriction7 + "]}"), Outcome::Success, "",
              "7 db prefix 1"},
             {json(200, R"({"restrictions":null})"), Outcome::Success, "", "none"}},
            aclErrors())},
      {"CreateRestriction",
       [](const Client& c, std::string& r) {
         // The second answer has another JSON value after the record and must fail, though the
         // record itself is complete. Its error text is left empty, so only the kind of failure is
         // checked.
         return into<Restriction>(c.CreateRestriction(restriction7()), r, showRestriction);
       },
       {"POST", "/zozoruvu/v2/acl/restrictions", "", kRestriction7, kJSON},
       plus({{json(200, kRestriction7), Outcome::Success, "", "7 db prefix 1"},
             {json(200, std::string(kRestriction7) + " {}"), Outcome::Single, "", ""}},
            aclErrors())},
      {"UpdateRestriction",
       [](const Client& c, std::string& r) {
         // The id appears twice, at the end of the path and in the body, because the whole record
         // is sent and not only what changed.
         return into<Restriction>(c.UpdateRestriction(restriction7()), r, showRestriction);
       },
       {"PATCH", "/zozoruvu/v2/acl/restrictions/7", "", kRestriction7, kJSON},
       plus({{json(200, kRestriction7), Outcome::Success, "", "7 db prefix 1"}}, aclErrors())},
      {"DeleteRestriction", [](const Client& c, std::string&) { return c.DeleteRestriction(restriction7()); },
       {"DELETE", "/zozoruvu/v2/acl/restrictions/7", "", "", ""},
       plus({{StubAnswer::of(200), Outcome::Success, "", ""},
             {StubAnswer::of(204), Outcome::Single, "204 No Content", ""}},
            aclErrors())},
      {"Grants",
       [](const Client& c, std::string& r) {
         // The text after the closing brace is accepted here, while CreateRestriction rejects an
         // extra value after its record.
         return into<std::vector<Grant>>(c.Grants(), r, [](const auto& gs) {
           return gs.empty() ? std::string("none") : showGrant(gs[0]);
         });
       },
       {"GET", "/zozoruvu/v2/acl/grants", "", "", kJSON},
       plus({{json(200, std::string(R"({"grants":[)") + kGrant3 + "]} trailing"), Outcome::Success, "",
              "3 db u:u r:ops"}},
            aclErrors())},
      {"CreateGrant",
       [](const Client& c, std::string& r) { return into<Grant>(c.CreateGrant(grant3()), r, showGrant); },
       {"POST", "/zozoruvu/v2/acl/grants", "", kGrant3, kJSON},
       plus({{json(200, kGrant3), Outcome::Success, "", "3 db u:u r:ops"}}, aclErrors())},
      {"UpdateGrant",
       [](const Client& c, std::string& r) { return into<Grant>(c.UpdateGrant(grant3()), r, showGrant); },
       {"PATCH", "/zozoruvu/v2/acl/grants/3", "", kGrant3, kJSON},
       plus({{json(200, kGrant3), Outcome::Success, "", "3 db u:u r:ops"}}, aclErrors())},
      {"DeleteGrant", [](const Client& c, std::string&) { return c.DeleteGrant(grant3()); },
       {"DELETE", "/zozoruvu/v2/acl/grants/3", "", "", ""},
       plus({{StubAnswer::of(200), Outcome::Success, "", ""}}, aclErrors())},
      {"ShowEntropy",
       [](const Client& c, std::string& r) {
         // Puts all seven shard fields into the text, so one comparison covers them. In the first
         // answer "x" and "-3" drop out of the queue without an error, whereas
         // 18446744073709551615, the largest uint64_t, is kept. The last answer fails because a
         // shard id has to be a quoted number and 5 is bare.
         return into<EntropyStatus>(c.ShowEntropy(), r, [](const EntropyStatus& s) {
           std::string out;
           for (const auto& sh : s.Shards) {
             out += std::to_string(sh.ID) + "/" + sh.Database + "/" + sh.RetentionPolicy + "/" +
                    std::to_string(sh.StartTime) + "/" + std::to_string(sh.EndTime) + "/" +
                    std::to_string(sh.Expires) + "/" + sh.Status + " ";
           }
           // Both markers are written even for empty lists, so an answer that has neither list
           // gives "q p".
           out += "q";
           for (uint64_t id : s.QueuedShards) out += " " + std::to_string(id);
           out += " p";
           for (uint64_t id : s.ProcessingShards) out += " " + std::to_string(id);
           return out;
         });
       },
       {"GET", "/shard-repair/status", "", "", kJSON},
       {{json(200, R"({"shards":[{"id":"5","database":"db","retention_policy":"rp","start_time":"-10",)"
                   R"("end_time":"20","expires":"0","status":"diff"}],)"
                   R"("queued_shards":["12","x","-3","18446744073709551615"],"processing_shards":["4"]})"),
         Outcome::Success, "", "5/db/rp/-10/20/0/diff q 12 18446744073709551615 p 4"},
        {json(200, R"({"shards":[]})"), Outcome::Success, "", "q p"},
        {StubAnswer::of(204), Outcome::Retried, timedOut("status is empty"), ""},
        {StubAnswer::of(501), Outcome::Fatal, exited("anti-entropy service is not enabled"), ""},
        {json(404, R"({"error":"no such route"})"), Outcome::Retried, timedOut("no such route"), ""},
        {StubAnswer::of(404, "404 page not found"), Outcome::Retried, "", ""},
        {json(200, R"({"shards":[{"id":5}]})"), Outcome::Retried, "", ""}}},
      {"RepairEntropy abc", [](const Client& c, std::string&) { return c.RepairEntropy("abc"); },
       {"POST", "/shard-repair/repair", "id=abc", "", kJSON},
       {{StubAnswer::of(200), Outcome::Success, "", ""},
        {StubAnswer::of(204), Outcome::Success, "", ""},
        {StubAnswer::of(501), Outcome::Fatal, exited("anti-entropy service is not enabled"), ""},
        {json(400, R"({"error":"bad id"})"), Outcome::Retried, timedOut("bad id"), ""}}},
      {"CancelRepairEntropy -h", [](const Client& c, std::string&) { return c.CancelRepairEntropy("-h"); },
       {"POST", "/shard-repair/cancel-repair", "id=-h", "", kJSON},
       {{StubAnswer::of(204), Outcome::Success, "", ""},
        {StubAnswer::of(501), Outcome::Fatal, exited("anti-entropy service is not enabled"), ""}}},
      {"CancelRepairEntropy escaped", [](const Client& c, std::string&) { return c.CancelRepairEntropy("1 &x=2"); },
       {"POST", "/shard-repair/cancel-repair", "id=1+%26x%3D2", "", kJSON},
       {{StubAnswer::of(200), Outcome::Success, "", ""}}},
  };
}

// Runs each answer of the table as a call of its own. A new case needs only a row in cases(), as
// long as its call sends all its requests to one path, since just that path is scripted.
TEST(AccessAndEntropyCalls, EveryCallAgainstEveryAnswer) {
  for (const auto& tc : cases()) {
    for (const auto& answer : tc.answers) {
      SCOPED_TRACE(tc.name + " answered " + std::to_string(answer.answer.status) + " " + answer.answer.body);
      HttpStub stub;
      stub.script(tc.request.path, answer.answer);
      // The short deadline keeps the Retried cases quick, as they go on asking until it ends the
      // call.
      Client client = NewClient(stub.address(), {WithTimeout(250ms)});
      std::string result;
      Error err = tc.call(client, result);
      auto got = stub.requests();
      // Stops here if nothing was sent, since the loop below would then compare nothing. As an
      // ASSERT it leaves the whole function, so the remaining cases do not run either.
      ASSERT_FALSE(got.empty());
      for (const auto& req : got) {
        EXPECT_EQ(req.method, tc.request.method);
        EXPECT_EQ(req.path, tc.request.path);
        EXPECT_EQ(req.query, tc.request.query);
        EXPECT_EQ(req.body, tc.request.body);
        EXPECT_EQ(req.header.get("Content-Type"), tc.request.contentType);
        // Tells a header that is absent from one sent with an empty value. The two DELETE calls
        // are the cases that must send none.
        EXPECT_EQ(req.header.has("Content-Type"), !tc.request.contentType.empty());
      }
      switch (answer.outcome) {
        case Outcome::Success:
          EXPECT_FALSE(err) << err.text();
          EXPECT_EQ(got.size(), 1u);
          // For calls that return no value both sides are empty, because their lambdas never write
          // the result.
          EXPECT_EQ(result, answer.result);
          break;
        case Outcome::Retried:
          // The error alone would not prove a retry: a call that gave up after one request and
          // named it a timeout would pass this check, but not the count below.
          EXPECT_TRUE(TimeoutError::is(err)) << err.text();
          EXPECT_GE(got.size(), 3u);  // 4 at 250 ms, unless the machine is very busy
          break;
        case Outcome::Fatal:
          EXPECT_TRUE(FatalError::is(err)) << err.text();
          EXPECT_EQ(got.size(), 1u);
          break;
        case Outcome::Single:
          EXPECT_TRUE(err);
          EXPECT_FALSE(FatalError::is(err) || TimeoutError::is(err)) << err.text();
          EXPECT_EQ(got.size(), 1u);
          break;
      }
      if (!answer.errorText.empty()) {
        EXPECT_EQ(err.text(), answer.errorText);
      }
    }
  }
}

// Starting a warm expects 201, so a 204 is a failure although it is a 2xx code, and without a body
// the message falls back to the status line.
TEST(AccessAndEntropyCalls, AWarmAlreadyRunningIsAnAPIErrorNamedByItsStatusLine) {
  HttpStub stub;
  stub.script("/ldap/v1/cache-warm", StubAnswer::of(204));
  Client c = NewClient(stub.address(), {WithTimeout(250ms)});
  Error err = c.StartLDAPCacheWarm();
  EXPECT_TRUE(err.is(APIError::Kind)) << err.text();
  EXPECT_EQ(err.text(), "204 No Content");
  // The code travels in the APIError the answer makes; the body alone
  // gives no message.
  auto api = errorFromResponse("", 204);
  ASSERT_TRUE(api);
  EXPECT_EQ(*api, (APIError{"", 204}));
}

// Two bodies that are no error object fail in different ways. "404 page not found" begins with a
// valid JSON value, so the complaint is about its type, while "<html>" is already wrong at its
// first character.
TEST(AccessAndEntropyCalls, NonJSONErrorBodiesGiveTheDecodersError) {
  HttpStub stub;
  stub.script("/shard-repair/status", StubAnswer::of(404, "404 page not found"));
  stub.script("/ldap/v1/verify", StubAnswer::of(400, "<html>"));
  Client c = NewClient(stub.address(), {WithTimeout(250ms)});
  Error err = c.ShowEntropy().error();
  EXPECT_TRUE(TimeoutError::is(err));
  // The first value of that body is the number 404.
  EXPECT_EQ(err.text(), "operation timed out with error: json: cannot unmarshal number into control.Error");
  Error verify = c.LDAPVerify("", "", "").error();
  // Only the prefix is pinned down; the wording after it is left to the decoder.
  EXPECT_THAT(verify.text(), ::testing::StartsWith("invalid JSON: ")) << verify.text();
}

TEST(AccessAndEntropyCalls, SecretsStayOutOfErrors) {
  std::string address;
  {
    // The stub ends with this block while its address lives on, so both calls below go to a server
    // that is gone and fail without any answer.
    HttpStub gone;
    address = gone.address();
  }
  Client c = NewClient(address, {WithTimeout(250ms)});
  Error verify = c.LDAPVerify("bind-password = \"tomlsecret\"", "alice", "pwsecret").error();
  Error set = c.SetLDAPConfig("bind-password = \"tomlsecret\"");
  // The password and the TOML text both contain "secret", so one search covers them.
  for (const Error& err : {verify, set}) {
    // Without this a call that unexpectedly succeeded would pass, as its empty error text contains
    // no secret.
    ASSERT_TRUE(err);
    EXPECT_THAT(err.text(), ::testing::Not(::testing::HasSubstr("secret"))) << err.text();
  }
}

TEST(AccessAndEntropyCalls, DataNodeStatusAsksTheGivenAddress) {
  // The client is bound to one server and asks about the other. The bound one must record no
  // request, which shows that the given address is used and not the client's own.
  HttpStub bound;
  HttpStub data;
  data.script("/status", StubAnswer::json(200, R"({"nodeType":"data","hostname":"h","httpAddr":"h:8086",)"
                                               R"("tcpAddr":"h:8088","tcpBind":":8088","nodeStatus":"joined",)"
                                               R"("metaAddrs":["m1:8091","m2:8091"]})"));
  Client c = NewClient(bound.address(), {WithTimeout(250ms)});
  auto status = c.DataNodeStatus(data.address());
  ASSERT_TRUE(status) << status.error().text();
  // The values all differ, so two fields swapped by the reader would show: httpAddr is h:8086,
  // tcpAddr is h:8088 and tcpBind is :8088.
  EXPECT_EQ(*status, (control::DataNodeStatus{"data", "h", "h:8086", "h:8088", ":8088", "joined",
                                              {"m1:8091", "m2:8091"}}));
  ASSERT_EQ(data.requests().size(), 1u);
  EXPECT_EQ(data.requests()[0].header.get("Content-Type"), kJSON);
  EXPECT_EQ(data.requests()[0].method, "GET");
  EXPECT_TRUE(bound.requests().empty());

  // An empty address is refused before anything is sent; it does not fall back to the bound
  // server.
  Error empty = c.DataNodeStatus("").error();
  EXPECT_EQ(empty.text(), "httpAddr is required");
  EXPECT_TRUE(bound.requests().empty());

  // The same path now gives no answer, so the call has to end by its own deadline. The limit of 5
  // s is far above the 250 ms set, which leaves room for a slow machine.
  data.script("/status", StubAnswer::silent());
  auto start = std::chrono::steady_clock::now();
  Error silent = c.DataNodeStatus(data.address()).error();
  EXPECT_TRUE(TimeoutError::is(silent)) << silent.text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(AccessAndEntropyCalls, StrsToUint64DropsWhatDoesNotParse) {
  EXPECT_EQ(strsToUint64({"12", "x", "-3", "18446744073709551615"}), (std::vector<uint64_t>{12, 18446744073709551615u}));
  // Only plain decimal digits pass. A sign, a space on either side, an empty text and
  // 18446744073709551616, one above the largest uint64_t, are dropped, while leading zeros are
  // allowed and "007" gives 7.
  EXPECT_EQ(strsToUint64({"", "+1", "18446744073709551616", " 5", "5 ", "007"}), (std::vector<uint64_t>{7}));
  EXPECT_TRUE(strsToUint64({}).empty());
}

// Without WithTimeout the client uses its default deadline, which the bounds below place between
// 10 and 16 s, so this test takes at least 10 s to run.
TEST(AccessAndEntropyCalls, ShowEntropyOn204WaitsForTheDefaultDeadline) {
  HttpStub stub;
  stub.script("/shard-repair/status", StubAnswer::of(204));
  Client c = NewClient(stub.address());
  auto start = std::chrono::steady_clock::now();
  Error err = c.ShowEntropy().error();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(TimeoutError::is(err));
  EXPECT_EQ(err.text(), "operation timed out with error: status is empty");
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 16s);
}

}  // namespace
}  // namespace korvand::meta::control
