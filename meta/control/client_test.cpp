// The control client's request layer and retry loop against a scripted
// HTTP stub: headers and credentials, URLs and forms, the 307 replay and
// the hops of the HTTP client, error answers, the retry schedule and its
// log lines, and requests that never end.
#include "meta/control/client.h"

#include <dirent.h>
#include <malloc.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/jsonio/base64.h"
#include "pkg/jwt/jwt.h"
#include "pkg/timeutil/time.h"
#include "tcp/conn.h"
#include "tests/fakes/http_stub.h"

namespace korvand::meta::control {

// Reaches the client's private request layer.
struct ReplyLimitsTestPeer {
  // The reference is mutable, so a test can swap the limits of a client that has already made
  // requests and compare answers before and after.
  static ReplyLimits& limits(Client& c) { return c.replyLimits_; }
};

// Each member forwards to one private member of the client and adds nothing, so the tests exercise
// the same path as the public calls. An empty host means the address the client was made with.
struct ClientTestPeer {
  static Result<httpx::ClientResponse> get(const Client& c, std::string_view path, const httpx::Values& query = {},
                                           std::string_view contentType = "", std::string_view host = "") {
    // std::nullopt says the request has no body at all, which is not the same as an empty one;
    // send() passes its optional through so that a test can choose.
    return c.doRequest("GET", host, path, query, contentType, std::nullopt);
  }
  static Result<httpx::ClientResponse> send(const Client& c, std::string_view method, std::string_view path,
                                            std::optional<std::string_view> body, std::string_view contentType = "") {
    return c.doRequest(method, "", path, {}, contentType, body);
  }
  static Result<httpx::ClientResponse> postForm(const Client& c, std::string_view path, const httpx::Values& v) {
    return c.postForm(path, v);
  }
  // Runs the bare retry loop on an attempt made up by the test, so the schedule can be checked
  // without a server.
  static Error retry(const Client& c, const std::function<Error()>& attempt) { return c.retryWithBackoff(attempt); }
  static bool hasTLS(const Client& c) { return c.tls_.has_value(); }
  static Duration backoffCap(const Client& c) { return c.backoffCap_; }
};

namespace {

using namespace std::chrono_literals;
using tests::fakes::HttpStub;
using tests::fakes::StubAnswer;
using tests::fakes::StubRequest;
using Peer = ClientTestPeer;
using Clock = std::chrono::steady_clock;

// Counts the threads of this process: Linux keeps one directory per thread under /proc/self/task.
// Comparing two counts shows whether a thread was left running.
size_t threadCount() {
  size_t n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  while (dirent* entry = ::readdir(dir)) {
    // Skips the "." and ".." entries that readdir also returns.
    if (entry->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

// The "exp" and "username" claims of a bearer header, verified with `secret`.
struct Claims {
  int64_t exp = 0;
  std::string username;
  std::string algorithm;
};
// Fails when the header lacks the "Bearer " prefix or the token does not parse with the secret.
// The key callback hands out the secret whatever algorithm the token names, so the algorithm is
// returned for the caller to check.
Result<Claims> verifiedClaims(std::string_view authorization, const std::string& secret) {
  if (!authorization.starts_with("Bearer ")) return fail(Error::message("not a bearer header"));
  auto token = jwt::parse(
      authorization.substr(7), [&](const jwt::Token&) -> Result<std::string> { return secret; },
      timeutil::Time::now().unixSeconds());
  if (!token) return fail(token.error());
  Claims c;
  c.algorithm = token->algorithm;
  // A missing claim reads as 0 here and as an empty name below, not as a failure; the callers'
  // comparisons catch it.
  c.exp = token->claims.value("exp", int64_t{0});
  c.username = token->claims.value("username", std::string());
  return c;
}

class ControlClientTest : public ::testing::Test {
 protected:
  Client make(std::vector<ClientOption> options = {}) { return NewClient(stub.address(), std::move(options)); }
  // GoogleTest builds a new fixture for each test, so scripts and recorded requests do not carry
  // over from one test to the next.
  HttpStub stub;
};

// ---- Headers, credentials, URLs and forms ----

TEST_F(ControlClientTest, EveryRequestCarriesTheFixedHeaders) {
  stub.script("/show-cluster", StubAnswer::json(200, "{}"));
  Client c = make();
  auto res = Peer::get(c, "/show-cluster", {}, "application/json");
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 200);
  auto got = stub.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].header.get("Accept"), "application/json");
  EXPECT_EQ(got[0].header.get("User-Agent"), "ZozoruVU Cluster Client");
  EXPECT_EQ(got[0].header.get("Content-Type"), "application/json");
  EXPECT_FALSE(got[0].header.has("Authorization"));

  // No content type when none is given.
  (void)Peer::get(c, "/show-cluster");
  EXPECT_FALSE(stub.requests().back().header.has("Content-Type"));
}

TEST_F(ControlClientTest, BasicCredentials) {
  stub.script("/ping", StubAnswer::of(204));
  // The password holds a colon and a space on purpose: in Basic credentials only the first colon
  // separates name from password, so the rest must pass through unescaped before the encoding.
  Client c = make({UseAuth(AuthType::Basic, "ada", "p:ss w", "unused")});
  ASSERT_TRUE(Peer::get(c, "/ping"));
  EXPECT_EQ(stub.requests()[0].header.get("Authorization"), "Basic " + jsonio::encodeBase64("ada:p:ss w"));
}

TEST_F(ControlClientTest, BearerTokensAreSignedWithHS512ForFiveMinutes) {
  stub.script("/ping", StubAnswer::of(204));
  Client c = make({UseAuth(AuthType::JWT, "ada", "", "s3cret")});
  // The two clock readings bracket the moment of signing, because the claim counts whole seconds.
  // With before = 1000 and after = 1001, an expiry of 1300 or 1301 is accepted, and nothing else.
  int64_t before = timeutil::Time::now().unixSeconds();
  ASSERT_TRUE(Peer::get(c, "/ping"));
  int64_t after = timeutil::Time::now().unixSeconds();
  auto claims = verifiedClaims(stub.requests()[0].header.get("Authorization"), "s3cret");
  ASSERT_TRUE(claims) << claims.error().text();
  EXPECT_EQ(claims->algorithm, "HS512");
  EXPECT_EQ(claims->username, "ada");
  EXPECT_GE(claims->exp, before + 300);
  EXPECT_LE(claims->exp, after + 300);
  // Another secret does not verify it.
  EXPECT_FALSE(verifiedClaims(stub.requests()[0].header.get("Authorization"), "other"));
}

// Both ways to a token, signing a request and calling Token directly, must fail with the same
// text. The empty request list at the end shows the failure comes before anything reaches the
// server.
TEST_F(ControlClientTest, AnEmptySecretSignsNothingAndSendsNothing) {
  stub.script("/ping", StubAnswer::of(204));
  Client c = make({UseAuth(AuthType::JWT, "ada", "", "")});
  auto res = Peer::get(c, "/ping");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "shared secret is required");
  auto token = c.Token(1min);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().text(), "shared secret is required");
  EXPECT_TRUE(stub.requests().empty());
}

TEST_F(ControlClientTest, TokensNeedBearerAuthenticationAndLastTheirDuration) {
  // The cast adds a value besides None and Basic, so a check that refused only those two by name
  // would not pass. The secret is set in each case, which leaves the type as the sole reason to
  // fail.
  for (AuthType type : {AuthType::None, AuthType::Basic, static_cast<AuthType>(7)}) {
    auto token = make({UseAuth(type, "ada", "pw", "s3cret")}).Token(1min);
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().text(), "tokens can only be created when using bearer authentication");
  }
  Client c = make({UseAuth(AuthType::JWT, "ada", "", "s3cret")});
  int64_t before = timeutil::Time::now().unixSeconds();
  auto token = c.Token(1min);
  int64_t after = timeutil::Time::now().unixSeconds();
  ASSERT_TRUE(token) << token.error().text();
  // Token returns the bare token, so the prefix is added here to reuse the header check.
  auto claims = verifiedClaims("Bearer " + *token, "s3cret");
  ASSERT_TRUE(claims) << claims.error().text();
  // One minute gives 60 seconds, against the 300 that request signing uses: the duration passed in
  // decides, not the fixed lifetime.
  EXPECT_GE(claims->exp, before + 60);
  EXPECT_LE(claims->exp, after + 60);
}

TEST_F(ControlClientTest, URLsJoinHostAndPathAndEncodeTheQuerySorted) {
  stub.script("/lease", StubAnswer::of(200));
  stub.script("/status", StubAnswer::of(200));
  Client c = make();
  httpx::Values query;
  // Added with node_id first, while the expected target starts with name: the order on the wire
  // comes from sorting, not from insertion.
  query.add("node_id", "-3");
  query.add("name", "a b&c");
  ASSERT_TRUE(Peer::get(c, "lease", query));  // a "/" is put between host and path
  ASSERT_TRUE(Peer::get(c, "/status", {}));   // no "?" for an empty query
  auto got = stub.requests();
  ASSERT_EQ(got.size(), 2u);
  // In "a b&c" the space becomes "+" and the ampersand "%26"; left bare, the ampersand would start
  // a new parameter.
  EXPECT_EQ(got[0].target, "/lease?name=a+b%26c&node_id=-3");
  EXPECT_EQ(got[1].target, "/status");
}

TEST_F(ControlClientTest, FormPostsAreEncodedInNameOrder) {
  stub.script("/remove-data", StubAnswer::of(204));
  Client c = make();
  httpx::Values form;
  // Set in reverse order of the expected body. The empty value must still be sent as "tcpAddr=",
  // since leaving it out would be a different form.
  form.set("tcpAddr", "");
  form.set("force", "false");
  form.set("addr", "h:1");
  ASSERT_TRUE(Peer::postForm(c, "/remove-data", form));
  ASSERT_TRUE(Peer::postForm(c, "/remove-data", {}));
  auto got = stub.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].header.get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(got[0].body, "addr=h%3A1&force=false&tcpAddr=");
  EXPECT_EQ(got[1].body, "");
  // An empty form still counts as a body, so its length is announced as 0 rather than left out.
  EXPECT_EQ(got[1].header.get("Content-Length"), "0");
}

// ---- Redirects ----

TEST_F(ControlClientTest, A307ToARequestWithABodyIsReplayedWithTheSameBytesAndFreshCredentials) {
  // A second server on its own port plays the redirect's target, so each side's request list shows
  // who received what.
  HttpStub leader;
  leader.script("/add-data", StubAnswer::json(200, R"({"id":4})"));
  stub.script("/add-data", StubAnswer::redirect(leader.url("/add-data?x=1")));
  Client c = make({UseAuth(AuthType::JWT, "ada", "", "s3cret")});
  auto res = Peer::postForm(c, "/add-data", [] {
    httpx::Values v;
    v.set("addr", "h:1");
    return v;
  }());
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 200);
  ASSERT_EQ(stub.requests().size(), 1u);
  auto replayed = leader.requests();
  ASSERT_EQ(replayed.size(), 1u);
  EXPECT_EQ(replayed[0].method, "POST");
  // The target is taken from the location, query included; the form travels separately in the
  // body.
  EXPECT_EQ(replayed[0].target, "/add-data?x=1");
  EXPECT_EQ(replayed[0].body, "addr=h%3A1");
  EXPECT_EQ(replayed[0].header.get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(replayed[0].header.get("User-Agent"), "ZozoruVU Cluster Client");
  // The leader is another address, yet the replay must carry a bearer token that verifies with the
  // same secret.
  EXPECT_TRUE(verifiedClaims(replayed[0].header.get("Authorization"), "s3cret"));

  // An empty body is a body too: its 307 is replayed, not followed as a GET.
  stub.script("/leave", StubAnswer::redirect(leader.url("/leave")));
  leader.script("/leave", StubAnswer::of(204));
  // A default string_view still fills the optional, so this is an empty body and not std::nullopt.
  auto empty = Peer::send(c, "POST", "/leave", std::string_view());
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(empty->status, 204);
  // Filtered by path because the leader has also recorded the /add-data replay; at() throws if the
  // request is missing instead of reading past the end.
  EXPECT_EQ(leader.requests("/leave").at(0).method, "POST");
}

TEST_F(ControlClientTest, TheSeventh307InARowEndsTheReplays) {
  // The path redirects to itself, so only the client's own limit can end the loop. One first
  // request and six replays make seven, and the seventh 307 is the one that fails.
  stub.script("/join", StubAnswer::redirect(stub.url("/join")));
  Client c = make();
  auto res = Peer::send(c, "POST", "/join", std::string_view("addr=x"), "application/x-www-form-urlencoded");
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is(ErrMaximumRedirectsReached));
  EXPECT_EQ(res.error().text(), "too many redirects");
  auto got = stub.requests();
  EXPECT_EQ(got.size(), 7u);
  // Each replay must send the whole form again, not a body already used up by the first send.
  for (const auto& req : got) EXPECT_EQ(req.body, "addr=x");
}

TEST_F(ControlClientTest, AGetFollowsHopsAndTheTenthFails) {
  // The chain runs from /h0 to /h11, longer than the client will follow, so the limit stops it and
  // not a missing script.
  for (int i = 0; i < 12; ++i) {
    stub.script("/h" + std::to_string(i), StubAnswer::redirect(stub.url("/h" + std::to_string(i + 1))));
  }
  Client c = make();
  auto res = Peer::get(c, "/h0");
  ASSERT_FALSE(res);
  // The error names the URL that gave the refused redirect: the tenth request went to /h9, and
  // /h10 was not asked. The replay limit above, by contrast, reports its text without a URL.
  EXPECT_EQ(res.error().text(), "Get \"" + stub.url("/h9") + "\": too many redirects");
  EXPECT_EQ(stub.requests().size(), 10u);

  // Nine hops are followed.
  stub.clear();
  // Only /h9 gets a new script; /h0 to /h8 still redirect. From /h0 to /h9 is nine hops, the
  // longest chain that succeeds.
  stub.script("/h9", StubAnswer::of(200, "end"));
  auto nine = Peer::get(c, "/h0");
  ASSERT_TRUE(nine) << nine.error().text();
  EXPECT_EQ(nine->body, "end");
}

TEST_F(ControlClientTest, EachHopCarriesTheFirstRequestsHeadersAndIsSignedAfresh) {
  HttpStub other;  // another host: the HTTP client drops credentials there
  stub.script("/show-shards", StubAnswer::redirect(other.url("/show-shards?verbose=true")));
  other.script("/show-shards", StubAnswer::json(200, "[]"));
  Client c = make({UseAuth(AuthType::Basic, "ada", "pw", "")});
  ASSERT_TRUE(Peer::get(c, "/show-shards", {}, "application/json"));
  auto hop = other.requests();
  ASSERT_EQ(hop.size(), 1u);
  EXPECT_EQ(hop[0].method, "GET");
  EXPECT_EQ(hop[0].header.get("Accept"), "application/json");
  EXPECT_EQ(hop[0].header.get("User-Agent"), "ZozoruVU Cluster Client");
  EXPECT_EQ(hop[0].header.get("Content-Type"), "application/json");
  // The header is present although the host changed, so the client must have put its credentials
  // on the hop itself.
  EXPECT_EQ(hop[0].header.get("Authorization"), "Basic " + jsonio::encodeBase64("ada:pw"));
}

TEST_F(ControlClientTest, OnlyAbsoluteHTTPLocationsAreFollowed) {
  Client c = make();
  // A relative location, for a hop and for a replay.
  stub.script("/relative", StubAnswer::redirect("/elsewhere"));
  // Scripted to succeed, so that following the relative location would show up as a good answer
  // here and as a recorded request in the last check.
  stub.script("/elsewhere", StubAnswer::of(200));
  auto hop = Peer::get(c, "/relative");
  ASSERT_FALSE(hop);
  EXPECT_THAT(hop.error().text(), ::testing::HasSubstr("redirect refused"));
  auto replay = Peer::send(c, "POST", "/relative", std::string_view("x"));
  ASSERT_FALSE(replay);
  EXPECT_THAT(replay.error().text(), ::testing::HasSubstr("redirect refused"));
  // A 307 without a location.
  stub.script("/nowhere", StubAnswer::of(307));
  // Without a location there is nowhere to send the request, so both the replay of a body and the
  // hop of a GET end in an error, not in a 307 handed to the caller.
  EXPECT_FALSE(Peer::send(c, "POST", "/nowhere", std::string_view("x")));
  EXPECT_FALSE(Peer::get(c, "/nowhere"));
  EXPECT_TRUE(stub.requests("/elsewhere").empty());
}

TEST(RedirectTarget, RefusesAnythingButAbsoluteHTTPAndDowngrades) {
  struct Case {
    const char* from;
    const char* location;
    bool allowed;
  };
  // Moving from http to https is allowed and the reverse is not. "//b:2/x" names a host but no
  // scheme, so it counts as relative and is refused like "/x".
  const Case cases[] = {
      {"http://a:1/x", "http://b:2/x?y=1", true},
      {"http://a:1/x", "https://b:2/x", true},
      {"https://a:1/x", "https://b:2/x", true},
      {"https://a:1/x", "http://b:2/x", false},
      {"http://a:1/x", "/x", false},
      {"http://a:1/x", "x", false},
      {"http://a:1/x", "", false},
      {"http://a:1/x", "ftp://b/x", false},
      {"http://a:1/x", "//b:2/x", false},
  };
  for (const auto& tc : cases) {
    // An Error is true when it holds a failure, so the negation reads as "allowed".
    EXPECT_EQ(!detail::checkRedirectTarget(tc.from, tc.location), tc.allowed) << tc.from << " -> " << tc.location;
  }
}

// ---- Error answers ----

TEST(ErrorFromResponse, ReadsTheMessageOrFailsAsTheDecoderDoes) {
  struct Case {
    std::string body;
    std::optional<std::string> message;  // none: a decoding failure
  };
  // Blank bodies and objects without the key decode to an empty message and are no failure. The
  // key matches in either case, only the first of two values is read, and a number where text
  // belongs is a decoding failure.
  const Case cases[] = {
      {"", ""},
      {"  \n", ""},
      {R"({"error":"node not found"})", "node not found"},
      {R"({"ERROR":"case"})", "case"},
      {"{}", ""},
      {R"({"error":"first"} {"error":"second"})", "first"},
      {"not json", std::nullopt},
      {"<html>", std::nullopt},
      {"[1]", std::nullopt},
      {R"({"error":5})", std::nullopt},
  };
  for (const auto& tc : cases) {
    auto got = errorFromResponse(tc.body, 404);
    if (!tc.message) {
      EXPECT_FALSE(got) << tc.body;
      continue;
    }
    ASSERT_TRUE(got) << tc.body << ": " << got.error().text();
    EXPECT_EQ(got->Message, *tc.message);
    // The code comes from the status argument, as none of the bodies holds one.
    EXPECT_EQ(got->Code, 404);
    // The error's text is the message alone, without the code. With an empty message the text is
    // empty too, which is why the answers tested below need their status line.
    EXPECT_EQ(Error(*got).text(), *tc.message);
    EXPECT_TRUE(Error(*got).is(APIError::Kind));
  }
}

// An error answer whose body gives no message (none at all, or an error
// object without one) reads as its status line in every call, inside
// whatever the call wraps its failures in: no failure ends in an empty text.
TEST(ErrorAnswers, WithoutAMessageEveryCallFailsWithTheStatusLine) {
  // Retried calls run until the timeout and get its prefix, Fatal ones stop at the first answer
  // and get the "exited" prefix, and Single ones go without the retry loop, so their text stays
  // bare.
  enum class Wrapping { Retried, Fatal, Single };
  struct CallCase {
    std::string name;
    std::string path;
    Wrapping wrapping;
    // Brings calls with different result types down to one Error. The stub's address is passed
    // along because DataNodeStatus takes the node to ask as an argument.
    std::function<Error(const Client&, const std::string& stub)> call;
  };
  // AddMetaNode is listed as Fatal because it ends on any status from 400 to 599, which covers all
  // the replies below; CopyShard ends on any failure.
  const CallCase calls[] = {
      {"ShowCluster", "/show-cluster", Wrapping::Retried, [](const Client& c, auto&) { return c.ShowCluster().error(); }},
      {"LeaveCluster", "/leave", Wrapping::Retried, [](const Client& c, auto&) { return c.LeaveCluster(); }},
      {"AddMetaNode", "/join", Wrapping::Fatal, [](const Client& c, auto&) { return c.AddMetaNode("m:1").error(); }},
      {"CopyShard", "/copy-shard", Wrapping::Fatal, [](const Client& c, auto&) { return c.CopyShard("s:1", "d:1", 7); }},
      {"ShowShards", "/show-shards", Wrapping::Retried, [](const Client& c, auto&) { return c.ShowShards(false).err; }},
      {"RepairEntropy", "/shard-repair/repair", Wrapping::Retried,
       [](const Client& c, auto&) { return c.RepairEntropy("1"); }},
      {"ShowEntropy", "/shard-repair/status", Wrapping::Retried,
       [](const Client& c, auto&) { return c.ShowEntropy().error(); }},
      {"DataNodeStatus", "/status", Wrapping::Retried,
       [](const Client& c, const std::string& stub) { return c.DataNodeStatus(stub).error(); }},
      {"LDAPVerify", "/ldap/v1/verify", Wrapping::Single,
       [](const Client& c, auto&) { return c.LDAPVerify("", "", "").error(); }},
      {"CancelLDAPCacheWarm", "/ldap/v1/cache-warm", Wrapping::Single,
       [](const Client& c, auto&) { return c.CancelLDAPCacheWarm(); }},
      {"ACL", "/zozoruvu/v2/acl/", Wrapping::Single, [](const Client& c, auto&) { return c.ACL().error(); }},
  };
  auto withReason = [](int status, std::string reason) {
    StubAnswer a = StubAnswer::of(status);
    a.reason = std::move(reason);
    return a;
  };
  struct Reply {
    StubAnswer answer;
    std::string line;
  };
  // The 409 carries a phrase of the server's own, which must win over the usual one. The last two
  // bodies decode well but give no message, so they must read like the empty ones.
  const Reply replies[] = {
      {StubAnswer::of(400), "400 Bad Request"},
      {StubAnswer::of(404), "404 Not Found"},
      {StubAnswer::of(500), "500 Internal Server Error"},
      {withReason(409, "Shard Busy"), "409 Shard Busy"},
      {StubAnswer::json(400, "{}"), "400 Bad Request"},
      {StubAnswer::json(503, R"({"error":""})"), "503 Service Unavailable"},
  };
  for (const CallCase& call : calls) {
    for (const Reply& reply : replies) {
      SCOPED_TRACE(call.name + " answered " + reply.line + " " + reply.answer.body);
      // A new stub and client for each pair keeps the requests of one call out of the check on the
      // next: 11 calls times 6 replies make 66 pairs.
      HttpStub stub;
      stub.script(call.path, reply.answer);
      // A retried call uses up its whole timeout, so it is kept short: 6 such calls times 6
      // replies at 100ms already take at least 3.6 seconds.
      Client c = NewClient(stub.address(), {WithTimeout(100ms)});
      Error err = call.call(c, stub.address());
      // Shows that the call reached the scripted path, so the text compared below stems from the
      // answer and not from a failed connection.
      ASSERT_FALSE(stub.requests(call.path).empty());
      switch (call.wrapping) {
        case Wrapping::Retried:
          EXPECT_EQ(err.text(), "operation timed out with error: " + reply.line);
          break;
        case Wrapping::Fatal:
          EXPECT_EQ(err.text(), "operation exited with error: " + reply.line);
          break;
        case Wrapping::Single:
          EXPECT_EQ(err.text(), reply.line);
          break;
      }
    }
  }
}

// The error of an answer on its own: the message the body gives wins, the
// code keeps its usual phrase when the server sent none, and whether it
// ends the retries is judged on what the body said.
TEST(ErrorAnswers, TheStatusLineStandsInOnlyForAMissingMessage) {
  struct Case {
    int status;
    std::string reason;
    std::string body;
    std::string text;
  };
  // 599 has no usual phrase, so its line is the bare number without a trailing space. A body of
  // blanks counts as no message, just like an empty one.
  const Case cases[] = {
      {404, "", "", "404 Not Found"},
      {404, "Gone Fishing", "", "404 Gone Fishing"},
      {599, "", "", "599"},
      {400, "", "  \n", "400 Bad Request"},
      {400, "Bad Request", R"({"error":"bad id"})", "bad id"},
      {400, "Bad Request", R"({"error":""})", "400 Bad Request"},
  };
  for (const Case& tc : cases) {
    httpx::ClientResponse res;
    res.status = tc.status;
    res.reason = tc.reason;
    res.body = tc.body;
    Error err = answerError(res);
    EXPECT_TRUE(err.is(APIError::Kind)) << err.text();
    EXPECT_FALSE(FatalError::is(err));
    EXPECT_EQ(err.text(), tc.text) << tc.status << " " << tc.reason << " " << tc.body;

    std::optional<APIError> judged;
    // Returning true marks the error as one that ends the retries. The callback also keeps what it
    // was shown, for the comparison below.
    Error fatal = answerError(res, [&](const APIError& e) {
      judged = e;
      return true;
    });
    EXPECT_TRUE(FatalError::is(fatal));
    EXPECT_EQ(fatal.text(), "operation exited with error: " + tc.text);
    ASSERT_TRUE(judged);
    // The callback must see the message as the body gave it: for a 404 with an empty body that is
    // an empty message, although the final text reads "404 Not Found".
    EXPECT_EQ(*judged, *errorFromResponse(tc.body, tc.status));
  }
  httpx::ClientResponse html;
  html.status = 502;
  html.body = "<html>";
  // The callback would end the retries, but a body that cannot be decoded leaves nothing to judge:
  // the result is a plain decoding error, neither an APIError nor fatal, and so open to a retry.
  Error undecodable = answerError(html, [](const APIError&) { return true; });
  EXPECT_FALSE(undecodable.is(APIError::Kind) || FatalError::is(undecodable)) << undecodable.text();
}

// ---- Retries ----

// An error logger whose lines a test reads.
struct CapturedLog {
  // Shared with the logger, so lines() can read what was logged. It must stay declared before the
  // logger, whose initializer uses it.
  std::shared_ptr<logger::StringWriter> writer = std::make_shared<logger::StringWriter>();
  logger::Logger logger = logger::Logger::make(logger::Encoding::Logfmt, logger::Level::Info, writer);
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string text = writer->str();
    // Takes only lines that end in a newline: "a\nb\nc" gives "a" and "b", and the unfinished "c"
    // is dropped.
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      out.push_back(text.substr(start, end - start));
    }
    return out;
  }
};

// Attempts that fail at once, with the times they started.
struct FailingAttempt {
  // The clock starts when the object is made, not at the first call, so it has to be built right
  // before the retry loop starts.
  Clock::time_point start = Clock::now();
  std::vector<std::chrono::milliseconds> at;
  Error operator()() {
    at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
    return Error::message("boom");
  }
};

// Checks attempt start times against the schedule. A busy machine makes
// every wait a little longer, never shorter, and the lateness of one wait
// carries into the starts after it: so each start is no earlier than the
// schedule, and each wait, measured from the attempt before it, is no
// shorter than scheduled and only a bounded amount longer.
void expectSchedule(const std::vector<std::chrono::milliseconds>& at, const std::vector<int>& startsMs) {
  ASSERT_EQ(at.size(), startsMs.size());
  // Room for a busy machine, granted to each wait on its own and not to the sum, so a late start
  // does not fail the ones after it.
  constexpr int kLateMs = 250;
  for (size_t i = 0; i < startsMs.size(); ++i) {
    // The one millisecond of slack covers rounding. The fourth start of the 250ms case is due at
    // 186.67ms, which the schedule rounds up to 187 and the cast to whole milliseconds cuts to
    // 186.
    EXPECT_GE(at[i].count(), startsMs[i] - 1) << i;
    if (i == 0) {
      EXPECT_LE(at[i].count(), kLateMs) << i;
      continue;
    }
    int wait = startsMs[i] - startsMs[i - 1];
    auto waited = (at[i] - at[i - 1]).count();
    EXPECT_GE(waited, wait - 1) << i;
    EXPECT_LE(waited, wait + kLateMs) << i;
  }
}

TEST(Retry, ScheduleUnderShortTimeouts) {
  struct Case {
    Duration timeout;
    Duration cap;
    std::vector<int> startsMs;
    const char* capText;
  };
  // The cap is a third of the timeout. At 250ms the first wait is 20ms and the later ones are
  // capped at 83.33ms, giving starts at 0, 20, 103.33 and 186.67; a fifth at 270 would fall past
  // the deadline. At 1s the fifth would be due at 1020ms.
  const Case cases[] = {
      {250ms, Duration(83'333'333), {0, 20, 103, 187}, "83.333ms"},
      {1s, Duration(333'333'333), {0, 20, 353, 687}, "333.333ms"},
  };
  for (const auto& tc : cases) {
    CapturedLog log;
    // The address is only there to build the client; the attempts fail by themselves and send
    // nothing.
    Client c = NewClient("127.0.0.1:1", {WithTimeout(tc.timeout), WithErrorLogger(log.logger)});
    EXPECT_EQ(Peer::backoffCap(c), tc.cap);
    FailingAttempt attempt;
    // Passed by reference because std::function would copy the object, and the start times would
    // land in the copy.
    Error err = Peer::retry(c, std::ref(attempt));
    auto took = Clock::now() - attempt.start;
    ASSERT_TRUE(TimeoutError::is(err)) << err.text();
    EXPECT_EQ(err.text(), "operation timed out with error: boom");
    // Lateness before the last scheduled attempt can push it past the
    // deadline on a busy machine; it may be missing for that reason only.
    size_t made = attempt.at.size();
    // Three are required at least because the third log line is read below.
    ASSERT_GE(made, 3u) << err.text();
    ASSERT_LE(made, tc.startsMs.size()) << err.text();
    if (made < tc.startsMs.size()) {
      ASSERT_EQ(made + 1, tc.startsMs.size()) << err.text();
      // Works out when the missing attempt would have started. If the third began at 170ms instead
      // of 103, the fourth was due at 170 + 84 = 254, past the 250ms timeout, so its absence is in
      // order.
      auto nextStart = attempt.at[made - 1] + std::chrono::milliseconds(tc.startsMs[made] - tc.startsMs[made - 1]);
      EXPECT_GE(nextStart, tc.timeout);
    }
    expectSchedule(attempt.at, std::vector<int>(tc.startsMs.begin(), tc.startsMs.begin() + made));
    // The loop keeps waiting until the deadline even when no further attempt fits before it.
    EXPECT_GE(took, tc.timeout);
    auto lines = log.lines();
    // One line for each failed attempt, the last one included, though its announced wait is cut
    // off by the deadline.
    ASSERT_EQ(lines.size(), made);
    EXPECT_THAT(lines[0], ::testing::HasSubstr("msg=\"Meta client error\""));
    EXPECT_THAT(lines[0], ::testing::HasSubstr("lvl=info"));
    EXPECT_THAT(lines[0], ::testing::HasSubstr("error=boom"));
    EXPECT_THAT(lines[0], ::testing::HasSubstr("retrying_after=20.000ms"));
    EXPECT_THAT(lines[2], ::testing::HasSubstr(std::string("retrying_after=") + tc.capText));
  }
}

TEST(Retry, DefaultsMakeFiveAttemptsInTenSeconds) {
  Client c = NewClient("127.0.0.1:1");
  FailingAttempt attempt;
  Error err = Peer::retry(c, std::ref(attempt));
  auto took = Clock::now() - attempt.start;
  EXPECT_EQ(err.text(), "operation timed out with error: boom");
  ASSERT_EQ(attempt.at.size(), 5u);
  // The waits grow from 20ms to 400ms and then hit the cap of 10s / 3 = 3333.33ms: 420 + 3333.33
  // is 3753.33, and one more gives 7086.67. A sixth start would be due at 10420ms, after the
  // deadline.
  expectSchedule(attempt.at, {0, 20, 420, 3753, 7087});
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 10s + 500ms);
}

TEST(Retry, SuccessAndFatalErrorsEndTheRetriesAtOnce) {
  Client c = NewClient("127.0.0.1:1", {WithTimeout(5s)});
  int calls = 0;
  // An empty Error means success, hence EXPECT_FALSE. Two failures put the third attempt about
  // 420ms in, well inside the 5 seconds.
  EXPECT_FALSE(Peer::retry(c, [&]() -> Error { return ++calls < 3 ? Error::message("not yet") : Error(); }));
  EXPECT_EQ(calls, 3);

  calls = 0;
  Error fatal = Peer::retry(c, [&]() -> Error {
    ++calls;
    return FatalError{APIError{"forbidden", 403}};
  });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(FatalError::is(fatal));
  EXPECT_FALSE(TimeoutError::is(fatal));
  EXPECT_EQ(fatal.text(), "operation exited with error: forbidden");
  EXPECT_TRUE(fatal.is(APIError::Kind));  // what it wraps is still known
}

TEST(Retry, TheErrorsThatEndTheRetriesAreAlsoWhatTheyWrap) {
  Client c = NewClient("127.0.0.1:1", {WithTimeout(50ms)});
  Error timedOut = Peer::retry(c, [] { return wrap(ErrEmptyCluster, "show"); });
  EXPECT_TRUE(TimeoutError::is(timedOut));
  EXPECT_TRUE(timedOut.is(ErrEmptyCluster));
  // The prefix of the timeout goes in front of the last attempt's whole text, wrapping included,
  // while the kinds inside can still be asked for.
  EXPECT_EQ(timedOut.text(), "operation timed out with error: show: cluster is empty");
  Error fatal = Peer::retry(c, [] { return FatalError{ErrEmptyStatus}; });
  EXPECT_TRUE(FatalError::is(fatal));
  // Wrapping the fatal error once more must not hide the error at the bottom of the chain.
  EXPECT_TRUE(wrap(fatal, "status").is(ErrEmptyStatus));
  EXPECT_FALSE(fatal.is(ErrEmptyCluster));
}

// With no time at all, the deadline and the first attempt are due together and either may come
// first. The test accepts both results in a round but wants each of them at least once in 64
// rounds.
TEST(Retry, AZeroTimeoutMayEndBeforeAnyAttempt) {
  Client c = NewClient("127.0.0.1:1", {WithTimeout(0s)});
  int withoutAttempt = 0;
  for (int i = 0; i < 64; ++i) {
    int calls = 0;
    Error err = Peer::retry(c, [&]() -> Error {
      ++calls;
      return Error::message("boom");
    });
    ASSERT_TRUE(TimeoutError::is(err)) << err.text();
    if (calls == 0) {
      ++withoutAttempt;
      // No attempt has run, so there is no last error to report and the text shows "<nil>" in its
      // place.
      EXPECT_EQ(err.text(), "operation timed out with error: <nil>");
    } else {
      EXPECT_EQ(err.text(), "operation timed out with error: boom");
    }
  }
  EXPECT_GT(withoutAttempt, 0);
  EXPECT_LT(withoutAttempt, 64);
}

// ---- Options ----

TEST(Options, AMissingLoggerStopsTheProgram) {
  // EXPECT_DEATH runs the statement in a child process and matches its error output, so the test
  // itself survives the stop.
  EXPECT_DEATH(NewClient("h:1", {WithOutputLogger(std::nullopt)}), "no output logger provided");
  EXPECT_DEATH(NewClient("h:1", {WithErrorLogger(std::nullopt)}), "no error logger provided");
}

TEST(Options, TLSIsSetOnlyWhenAskedFor) {
  // The first flag decides: settings given with false leave TLS off, and true without settings
  // turns it on.
  EXPECT_FALSE(Peer::hasTLS(NewClient("h:1", {WithTLS(tlsconfig::Settings{}, false, true)})));
  EXPECT_TRUE(Peer::hasTLS(NewClient("h:1", {WithTLS(std::nullopt, true, false)})));
  // Later options act on what earlier ones set up.
  EXPECT_FALSE(Peer::hasTLS(NewClient("h:1", {WithTLS(std::nullopt, true, false), WithTLS(std::nullopt, false, false)})));
}

// ---- Requests that never end ----

TEST(Stalls, SilentAndStalledAnswersEndWithinTheLimitAndLeaveNoThread) {
  // Counted before the stub exists, so the last check covers the threads of both the server and
  // the client.
  size_t before = threadCount();
  HttpStub stub;
  stub.script("/show-cluster", StubAnswer::silent());
  stub.script("/", StubAnswer::cutShort(std::string(4096, 'x')));
  stub.script("/show-shards", StubAnswer::stalled(std::string(4096, 'x')));
  // Six pieces 100ms apart take 600ms, twice the client's limit, while each gap stays well below
  // it.
  stub.script("/copy-shard-status", StubAnswer::trickle(std::string(600, 'x'), 6, 100ms));
  {
    Client c = NewClient(stub.address(), {WithTimeout(300ms)});
    auto start = Clock::now();
    auto silent = Peer::get(c, "/show-cluster");
    auto silentTook = Clock::now() - start;
    ASSERT_FALSE(silent);
    // The lower bound shows that the client did wait for its limit; the upper one leaves room for
    // a busy machine.
    EXPECT_GE(silentTook, 300ms);
    EXPECT_LT(silentTook, 2s);

    start = Clock::now();
    httpx::Values index;
    index.set("index", "0");
    auto cut = Peer::get(c, "/", index);
    EXPECT_FALSE(cut);
    EXPECT_LT(Clock::now() - start, 2s);

    // A body that stops flowing fails once it was idle for the limit...
    start = Clock::now();
    auto stalled = Peer::get(c, "/show-shards");
    auto stalledTook = Clock::now() - start;
    ASSERT_FALSE(stalled);
    // The timeout of the connection layer must still be recognizable inside the error of the
    // request.
    EXPECT_TRUE(stalled.error().is(korvand::tcp::ErrTimeout)) << stalled.error().text();
    EXPECT_GE(stalledTook, 300ms);
    EXPECT_LT(stalledTook, 2s);

    // ...while one that keeps coming may take longer than the limit in all.
    start = Clock::now();
    auto trickled = Peer::get(c, "/copy-shard-status");
    ASSERT_TRUE(trickled) << trickled.error().text();
    EXPECT_EQ(trickled->body.size(), 600u);
    EXPECT_GE(Clock::now() - start, 600ms);
    c.Close();
  }
  // The client is already closed and destroyed at the end of its block; stopping the stub ends the
  // server's side before the threads are counted again.
  stub.stop();
  EXPECT_EQ(threadCount(), before);
}

TEST(Stalls, AnAnnouncedLengthIsNotReservedBeforeItArrives) {
  HttpStub stub;
  StubAnswer huge = StubAnswer::stalled(std::string(2048, 'x'));
  // 250 << 20 is 262144000, just under the default bound of 268435456, so the header is accepted
  // and the client goes on to read the body.
  huge.headers.emplace_back("Content-Length", std::to_string(uint64_t{250} << 20));  // within the bound
  stub.script("/", huge);
  Client c = NewClient(stub.address(), {WithTimeout(2s)});
  std::atomic<bool> done{false};
  // The request stalls for the length of its timeout, so it runs on a thread of its own while the
  // test measures the heap.
  std::thread call([&] {
    (void)Peer::get(c, "/");
    done = true;
  });
  ASSERT_TRUE(stub.waitForRequests(1));
  std::this_thread::sleep_for(300ms);  // the header and the first bytes are in
  // Still running means that the measurement below falls in the middle of reading the body.
  EXPECT_FALSE(done);
  struct mallinfo2 heap = ::mallinfo2();
  // Adds the blocks glibc maps directly to those in use on the heap, since a large buffer would
  // normally be mapped. The 128 MiB bound is about half of the announced 250, so reserving that
  // length up front would exceed it.
  EXPECT_LT(heap.hblkhd + heap.uordblks, size_t{128} << 20);
  // The thread uses the client and the flag by reference, so it must end before they go out of
  // scope.
  call.join();
}

// An answer that keeps coming, a few bytes at a time, never stalls for the
// idle limit; the least rate ends it, naming the node. One larger than the
// bound is refused, at its header when it announces its length.
TEST(Stalls, TricklesEndAtTheLeastRateAndHugeAnswersAreRefused) {
  HttpStub stub;
  // One hundred pieces of ten bytes, 30ms apart: no gap comes near the 5s idle limit, yet the
  // whole would take about 3 seconds.
  stub.script("/copy-shard-status", StubAnswer::trickle(std::string(1000, 'x'), 100, 30ms));
  stub.script("/show-shards", StubAnswer::of(200, std::string(2000, 'x')));
  StubAnswer announced = StubAnswer::stalled(std::string(64, 'x'));
  // 600 << 20 is 629145600, above the default bound.
  announced.headers.emplace_back("Content-Length", std::to_string(uint64_t{600} << 20));
  stub.script("/show-cluster", announced);
  Client c = NewClient(stub.address(), {WithTimeout(5s)});

  auto start = Clock::now();
  auto fast = Peer::get(c, "/show-shards");
  ASSERT_TRUE(fast) << fast.error().text();
  auto huge = Peer::get(c, "/show-cluster");
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().is(httpx::ErrResponseTooLarge)) << huge.error().text();
  EXPECT_EQ(huge.error().text(), "Get \"" + stub.url("/show-cluster") + "\": the answer is larger than 268435456 bytes");
  // The oversized answer sends 64 bytes and then stalls, so finishing well before the 5s timeout
  // shows that the announced length alone was enough to refuse it.
  EXPECT_LT(Clock::now() - start, 2s);

  // Small limits make both refusals cheap to reach. The 2000 bytes that passed above are now over
  // the bound, while the trickled 1000 are exactly at it and can only fail for their rate.
  ReplyLimitsTestPeer::limits(c) = ReplyLimits{.maxBytes = 1000, .minBytes = 500, .window = 300ms};
  auto over = Peer::get(c, "/show-shards");
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is(httpx::ErrResponseTooLarge)) << over.error().text();
  start = Clock::now();
  // About ten pieces, or 100 bytes, arrive in a 300ms window, far fewer than the 500 required.
  auto trickled = Peer::get(c, "/copy-shard-status");
  auto took = Clock::now() - start;
  ASSERT_FALSE(trickled);
  EXPECT_TRUE(trickled.error().is(httpx::ErrResponseTooSlow)) << trickled.error().text();
  EXPECT_EQ(trickled.error().text(), "Get \"" + stub.url("/copy-shard-status") +
                                         "\": fewer than 500 bytes of the answer in 300ms");
  // The rate is judged after a full window, so the failure cannot come sooner than that.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
  c.Close();
}

}  // namespace
}  // namespace korvand::meta::control
