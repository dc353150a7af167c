// Every cluster, node and shard call of the control client against the
// scripted stub: the request it sends, and whether each answer is success,
// retried until the deadline, or fatal after one request, with what a
// failed call hands back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "meta/control/client.h"
#include "pkg/timeutil/time.h"
#include "tests/fakes/http_stub.h"

namespace korvand::meta::control {
namespace {

using namespace std::chrono_literals;
using tests::fakes::HttpStub;
using tests::fakes::StubAnswer;

// Form bodies in the table list their keys in alphabetical order with values percent-encoded, so
// h:1 is expected as h%3A1. The body is compared as one string, so a change in key order fails the
// test.
constexpr const char* kForm = "application/x-www-form-urlencoded";
// Expected on the GET calls as well, although they carry no body.
constexpr const char* kJSON = "application/json";

// A call as the table runs it: its error, and a text of what it returned.
using Call = std::function<Error(const Client&, std::string& result)>;

// What the stub must have received. Each attempt of a retried call is compared with the same
// values, so a retry has to send the identical request again.
struct Request {
  std::string method;
  std::string path;
  std::string query;
  std::string body;
  std::string contentType;  // empty: none sent
};

// The runner turns these into request counts and error types: Success and Fatal need exactly one
// request, Retried at least two and a TimeoutError.
enum class Outcome { Success, Retried, Fatal };

// One scripted reply and what the call must make of it. The answers of a case are run apart from
// each other, so their order doesn't matter.
struct Answer {
  StubAnswer answer;
  Outcome outcome;
  // An empty text on a failed answer leaves the wording unchecked, as for the 200 with "not json";
  // the error's type and the number of requests are still tested.
  std::string errorText;  // the whole error text; success: empty
  std::string result;     // what the call returned
};

// The request's path has two uses: it is the path the stub is scripted for and the path each
// request is compared with.
struct CallCase {
  std::string name;
  Call call;
  Request request;
  std::vector<Answer> answers;
};

StubAnswer json(int status, std::string body) { return StubAnswer::json(status, std::move(body)); }
// Replaces the reason phrase of the status line, so that text taken from there can be told from
// text taken from the body: 503 with "Restoring" and no body must surface as "503 Restoring".
StubAnswer withReason(int status, std::string reason, std::string body) {
  StubAnswer a = StubAnswer::of(status, std::move(body));
  a.reason = std::move(reason);
  return a;
}
// The full text of a call that kept failing until its deadline. The answer's own error follows the
// prefix, so callers can still see why the attempts failed.
std::string timedOut(std::string_view text) { return "operation timed out with error: " + std::string(text); }
// The counterpart for a call that gave up at once; only the prefix tells the two apart in the
// text.
std::string exited(std::string_view text) { return "operation exited with error: " + std::string(text); }

const std::string kBadJSON = "invalid JSON: ";  // the decoder's prefix

// Serves both as the argument of RestoreMeta and, through MarshalJSON, as the expected body. The
// case therefore shows that these options are what is sent, not how their JSON is spelled.
RestoreMetaOptions restoreOptions() {
  RestoreMetaOptions o;
  o.Data = "snapshot bytes";
  o.NewDatabase = "db2";
  return o;
}

// Rows are positional: name, call, then method, path, query, body and content type, then the
// answers. Which status is final differs by call, so a new row can't borrow from its neighbour:
// CopyShard and RemoveShard both reject a 200 and want 204, but the first stops there and the
// second retries. RemoveShard passes the largest uint64, so a signed conversion on the way would
// show in the body. The delays pin the duration text: 90s is sent as 1m30s and 500ms as 500ms.
std::vector<CallCase> cases() {
  return {
      {"AddDataNode",
       [](const Client& c, std::string& r) {
         // The node is read only if the result holds one; otherwise r stays empty and the error is
         // handed on. A 400 is retried here while 403 and 503 end the call, and a 200 whose body
         // can't be decoded counts as a failed attempt, not as success.
         auto n = c.AddDataNode("h:1");
         if (n) r = std::to_string(n->ID) + " " + n->TCPAddr;
         return n ? Error() : n.error();
       },
       {"POST", "/add-data", "", "addr=h%3A1", kForm},
       {{json(200, R"({"id":5,"tcpAddr":"h:1"})"), Outcome::Success, "", "5 h:1"},
        {json(400, R"({"error":"bad addr"})"), Outcome::Retried, timedOut("bad addr"), ""},
        {json(403, R"({"error":"forbidden"})"), Outcome::Fatal, exited("forbidden"), ""},
        {json(503, R"({"error":"no leader"})"), Outcome::Fatal, exited("no leader"), ""},
        {StubAnswer::of(200, "not json"), Outcome::Retried, "", ""}}},
      {"AddMetaNode",
       [](const Client& c, std::string& r) {
         // Joining has no retried answer in this table, not even for a 500. The 404 comes without
         // a body, so the error falls back to the status line, "404 Not Found".
         auto n = c.AddMetaNode("m:1");
         if (n) r = std::to_string(n->ID) + " " + n->HTTPAddr;
         return n ? Error() : n.error();
       },
       {"POST", "/join", "", "addr=m%3A1", kForm},
       {{json(200, R"({"id":2,"httpAddr":"m:1"})"), Outcome::Success, "", "2 m:1"},
        {json(401, R"({"error":"authorization failed"})"), Outcome::Fatal, exited("authorization failed"), ""},
        {StubAnswer::of(404), Outcome::Fatal, exited("404 Not Found"), ""},
        {json(409, R"({"error":"node already exists"})"), Outcome::Fatal, exited("node already exists"), ""},
        {json(500, R"({"error":"join failed"})"), Outcome::Fatal, exited("join failed"), ""}}},
      {"LeaveCluster", [](const Client& c, std::string&) { return c.LeaveCluster(); },
       {"POST", "/leave", "", "", ""},
       {{StubAnswer::of(200), Outcome::Success, "", ""},
        {StubAnswer::of(204), Outcome::Success, "", ""},
        {json(500, R"({"error":"raft"})"), Outcome::Retried, timedOut("raft"), ""}}},
      {"Lease",
       [](const Client& c, std::string& r) {
         // A negative node ID must reach the query unchanged, as node_id=-3. On a 409 the client
         // uses its own wording: the node says "has the lease", the error says "owns the lease". A
         // 403 is retried here, though it is fatal for AddDataNode.
         auto l = c.Lease("cq", -3);
         if (l) r = l->Name + " " + std::to_string(l->Owner) + " " + timeutil::formatRFC3339(l->Expiration, 0, true);
         return l ? Error() : l.error();
       },
       {"GET", "/lease", "name=cq&node_id=-3", "", kJSON},
       {{json(200, R"({"name":"cq","expiration":"2026-01-02T03:04:05Z","owner":3})"), Outcome::Success, "",
         "cq 3 2026-01-02T03:04:05Z"},
        {json(409, R"({"error":"another node has the lease"})"), Outcome::Retried,
         timedOut("another node owns the lease"), ""},
        {json(403, R"({"error":"forbidden"})"), Outcome::Retried, timedOut("forbidden"), ""}}},
      {"Ping all",
       [](const Client& c, std::string& r) {
         // The call hands back just the address, so the id in the answer leaves no trace in the
         // result.
         auto a = c.Ping(true);
         if (a) r = *a;
         return a ? Error() : a.error();
       },
       {"GET", "/ping", "all=true", "", kJSON},
       {{json(200, R"({"id":1,"addr":"a:1"})"), Outcome::Success, "", "a:1"},
        {json(503, R"({"error":"no leader"})"), Outcome::Retried, timedOut("no leader"), ""}}},
      {"Ping",
       [](const Client& c, std::string& r) {
         // With false the parameter is dropped, not sent as all=false, so the expected query is
         // empty. RemoveDataNode differs: it does send force=false.
         auto a = c.Ping(false);
         if (a) r = *a;
         return a ? Error() : a.error();
       },
       {"GET", "/ping", "", "", kJSON},
       {{json(200, R"({"addr":"a:1"})"), Outcome::Success, "", "a:1"}}},
      {"RemoveDataNode", [](const Client& c, std::string&) { return c.RemoveDataNode("h:1", false); },
       {"POST", "/remove-data", "", "addr=h%3A1&force=false&tcpAddr=", kForm},
       {{StubAnswer::of(200), Outcome::Success, "", ""},
        {StubAnswer::of(204), Outcome::Success, "", ""},
        {json(500, R"({"error":"busy"})"), Outcome::Retried, timedOut("busy"), ""}}},
      {"RemoveMetaNode", [](const Client& c, std::string&) { return c.RemoveMetaNode("m:1", "t:1", true); },
       {"POST", "/remove", "", "force=true&httpAddr=m%3A1&tcpAddr=t%3A1", kForm},
       {{StubAnswer::of(204), Outcome::Success, "", ""},
        {json(404, R"({"error":"node not found"})"), Outcome::Retried, timedOut("node not found"), ""}}},
      {"ShowCluster",
       [](const Client& c, std::string& r) {
         // The cluster is marshalled again to compare all of it at once. Keys absent from the
         // answer come back as empty strings, and the null data list stays null. A 204 carries no
         // cluster and is treated as an error worth retrying.
         auto v = c.ShowCluster();
         if (v) r = MarshalJSON(*v);
         return v ? Error() : v.error();
       },
       {"GET", "/show-cluster", "", "", kJSON},
       {{json(200, R"({"data":null,"meta":[{"id":1,"addr":"a:1"}]})"), Outcome::Success, "",
         R"({"data":null,"meta":[{"id":1,"addr":"a:1","httpScheme":"","tcpAddr":"","version":""}]})"},
        {StubAnswer::of(204), Outcome::Retried, timedOut("cluster is empty"), ""}}},
      {"Status",
       [](const Client& c, std::string& r) {
         // An empty address asks the node the client was made for, here the stub. The 500 with an
         // HTML body is retried like any other failure, with its text left unchecked.
         auto s = c.Status("");
         if (s) r = s->NodeType + " " + s->Leader;
         return s ? Error() : s.error();
       },
       {"GET", "/status", "", "", kJSON},
       {{json(200, R"({"nodeType":"meta","leader":"r:1"})"), Outcome::Success, "", "meta r:1"},
        {StubAnswer::of(500, "<html>"), Outcome::Retried, "", ""}}},
      {"UpdateDataNode",
       [](const Client& c, std::string& r) {
         // A 400 is final only if the body's message names a missing parameter. A 404 is retried,
         // but a 500 ends the call, unlike for RemoveDataNode, where it is retried.
         auto n = c.UpdateDataNode("o:1", "n:1");
         if (n) r = n->TCPAddr;
         return n ? Error() : n.error();
       },
       {"POST", "/update-data", "", "newAddr=n%3A1&oldAddr=o%3A1", kForm},
       {{json(200, R"({"id":3,"tcpAddr":"n:1"})"), Outcome::Success, "", "n:1"},
        {json(400, R"({"error":"newAddr is required"})"), Outcome::Fatal, exited("newAddr is required"), ""},
        // Only the node's own message can name a missing parameter, not
        // the status line that stands in for a missing one.
        {withReason(400, "Parameter Required", ""), Outcome::Retried, timedOut("400 Parameter Required"), ""},
        {json(404, R"({"error":"node not found"})"), Outcome::Retried, timedOut("node not found"), ""},
        {json(500, R"({"error":"raft"})"), Outcome::Fatal, exited("raft"), ""}}},
      {"CopyShard", [](const Client& c, std::string&) { return c.CopyShard("s:1", "d:1", 7); },
       {"POST", "/copy-shard", "", "dest=d%3A1&shard=7&src=s%3A1", kForm},
       {{StubAnswer::of(204), Outcome::Success, "", ""},
        {json(400, R"({"error":"shard not found"})"), Outcome::Fatal, exited("shard not found"), ""},
        {StubAnswer::of(200), Outcome::Fatal, exited("200 OK"), ""},
        {StubAnswer::of(502, "bad gateway"), Outcome::Fatal, "", ""}}},
      {"CopyShardStatus",
       [](const Client& c, std::string& r) {
         // List and error come back together, so the list is copied without testing for failure: a
         // 206 is an error that still delivers the part received. The answers spell their keys
         // "source" and "shardID" while the result has "Source" and "ShardID", so this also shows
         // that reading ignores the case of keys. A start time that was never sent prints as year
         // 1.
         auto s = c.CopyShardStatus();
         r = MarshalJSON(s.statuses);
         return s.err;
       },
       {"GET", "/copy-shard-status", "", "", kJSON},
       {{json(200, R"([{"source":"s:1","dest":"d:1","shardID":7,"totalSize":10}])"), Outcome::Success, "",
         R"([{"Source":"s:1","Dest":"d:1","Database":"","Policy":"","ShardID":7,"TotalSize":10,"CurrentSize":0,)"
         R"("StartedAt":"0001-01-01T00:00:00Z"}])"},
        {StubAnswer::of(204), Outcome::Success, "", "null"},
        {json(206, R"([{"source":"s:2"}])"), Outcome::Retried, timedOut("partial response"),
         R"([{"Source":"s:2","Dest":"","Database":"","Policy":"","ShardID":0,"TotalSize":0,"CurrentSize":0,)"
         R"("StartedAt":"0001-01-01T00:00:00Z"}])"}}},
      {"ShowShards verbose",
       [](const Client& c, std::string& r) {
         // The number of shards stands for the list. The ids arrive as quoted numbers, and a
         // failed call must leave the list empty, hence "0".
         auto s = c.ShowShards(true);
         r = std::to_string(s.shards.size());
         return s.err;
       },
       {"GET", "/show-shards", "verbose=true", "", kJSON},
       {{json(200, R"([{"id":"1","database":"db"},{"id":"2"}])"), Outcome::Success, "", "2"},
        {json(500, R"({"error":"x"})"), Outcome::Retried, timedOut("x"), "0"}}},
      {"ShowShards",
       [](const Client& c, std::string& r) {
         // A null body is a valid empty list, not a decoding error, and verbose=false is left out
         // of the query.
         auto s = c.ShowShards(false);
         r = std::to_string(s.shards.size());
         return s.err;
       },
       {"GET", "/show-shards", "", "", kJSON},
       {{json(200, "null"), Outcome::Success, "", "0"}}},
      {"KillCopyShard", [](const Client& c, std::string&) { return c.KillCopyShard("s:1", "d:1", 7); },
       {"POST", "/kill-copy-shard", "", "dest=d%3A1&shard=7&src=s%3A1", kForm},
       {{StubAnswer::of(204), Outcome::Success, "", ""},
        {json(500, R"({"error":"x"})"), Outcome::Retried, timedOut("x"), ""}}},
      {"RemoveShard", [](const Client& c, std::string&) { return c.RemoveShard("s:1", 18446744073709551615u); },
       {"POST", "/remove-shard", "", "shard=18446744073709551615&src=s%3A1", kForm},
       {{StubAnswer::of(204), Outcome::Success, "", ""},
        {StubAnswer::of(200), Outcome::Retried, timedOut("200 OK"), ""}}},
      {"TruncateShards", [](const Client& c, std::string&) { return c.TruncateShards(90s); },
       {"POST", "/truncate-shards", "", "delay=1m30s", kForm},
       {{StubAnswer::of(204), Outcome::Success, "", ""},
        {json(400, R"({"error":"bad delay"})"), Outcome::Retried, timedOut("bad delay"), ""}}},
      {"TruncateShards short", [](const Client& c, std::string&) { return c.TruncateShards(500ms); },
       {"POST", "/truncate-shards", "", "delay=500ms", kForm},
       {{StubAnswer::of(204), Outcome::Success, "", ""}}},
      {"GetSnapshot",
       [](const Client& c, std::string& r) {
         // The bytes include a zero and are built with an explicit length of 4, as a plain literal
         // would end at the zero. On failure the raw body is returned too. It enters the error
         // only if something is left besides white space: "store closed" gives "500 - store
         // closed", while a lone newline gives "500 Internal Server Error" but is still returned
         // as it came.
         auto s = c.GetSnapshot();
         r = s.bytes;
         return s.err;
       },
       {"GET", "/", "index=0", "", kJSON},
       {{StubAnswer::of(200, std::string("\x08\x01\x00\xff", 4)), Outcome::Success, "", std::string("\x08\x01\x00\xff", 4)},
        {StubAnswer::of(500, "store closed"), Outcome::Retried, timedOut("error fetching snapshot: 500 - store closed"),
         "store closed"},
        {withReason(503, "Restoring", ""), Outcome::Retried, timedOut("error fetching snapshot: 503 Restoring"), ""},
        {StubAnswer::of(500, "\n"), Outcome::Retried, timedOut("error fetching snapshot: 500 Internal Server Error"),
         "\n"}}},
      {"RestoreMeta",
       [](const Client& c, std::string& r) {
         // A rejected snapshot (400) is final, whereas a 500 is retried with the same body.
         auto s = c.RestoreMeta(restoreOptions());
         r = s.bytes;
         return s.err;
       },
       {"POST", "/restore-meta", "", MarshalJSON(restoreOptions()), kJSON},
       {{StubAnswer::of(200, "new metadata"), Outcome::Success, "", "new metadata"},
        {json(400, R"({"error":"bad snapshot"})"), Outcome::Fatal, exited("bad snapshot"), ""},
        {json(500, R"({"error":"raft"})"), Outcome::Retried, timedOut("raft"), ""}}},
  };
}

TEST(ClusterCalls, RequestsAndOutcomesOfEveryAnswer) {
  for (const CallCase& tc : cases()) {
    for (const Answer& answer : tc.answers) {
      SCOPED_TRACE(tc.name + " answered " + std::to_string(answer.answer.status) + " " + answer.answer.body);
      // A new stub for each answer keeps the request count to this one call; a shared one would
      // add up the attempts of earlier answers.
      HttpStub stub;
      stub.script(tc.request.path, answer.answer);
      // Half a second bounds each request too: long enough for a busy
      // machine, short enough for four attempts of a retried call.
      Client client = NewClient(stub.address(), {WithTimeout(500ms)});
      // Starts empty for each answer, which is what calls without a return value, such as
      // LeaveCluster, are expected to leave behind.
      std::string result;
      Error err = tc.call(client, result);
      auto got = stub.requests();
      // With no request the loop below would check nothing. The assertion ends the whole test, so
      // later cases don't run after it fails.
      ASSERT_FALSE(got.empty());
      for (const auto& req : got) {
        EXPECT_EQ(req.method, tc.request.method);
        EXPECT_EQ(req.path, tc.request.path);
        EXPECT_EQ(req.query, tc.request.query);
        EXPECT_EQ(req.body, tc.request.body);
        EXPECT_EQ(req.header.get("Content-Type"), tc.request.contentType);
        // Tells a header that is absent from one that is present but empty. LeaveCluster is the
        // case that must send none.
        EXPECT_EQ(req.header.has("Content-Type"), !tc.request.contentType.empty());
      }
      switch (answer.outcome) {
        case Outcome::Success:
          EXPECT_FALSE(err) << err.text();
          EXPECT_EQ(got.size(), 1u);
          break;
        case Outcome::Retried:
          // The last attempt's error is wrapped in a TimeoutError, so the type is tested here and
          // the wrapped text further down.
          EXPECT_TRUE(TimeoutError::is(err)) << err.text();
          EXPECT_GE(got.size(), 2u);  // 4 at 500 ms, unless the machine is very busy
          break;
        case Outcome::Fatal:
          EXPECT_TRUE(FatalError::is(err)) << err.text();
          EXPECT_EQ(got.size(), 1u);
          break;
      }
      if (!answer.errorText.empty()) {
        EXPECT_EQ(err.text(), answer.errorText);
      }
      // A success is compared even when its result is empty. For a failure an empty expectation
      // means "not checked", so rows need to state a result only where a failed call hands
      // something back.
      if (answer.outcome == Outcome::Success || !answer.result.empty()) {
        EXPECT_EQ(result, answer.result);
      }
    }
  }
}

// A 400 with a JSON message is retried with that message; here the body is HTML, so the decoder's
// complaint takes its place.
TEST(ClusterCalls, UndecodableBodiesAreRetriedWithTheDecodersError) {
  HttpStub stub;
  stub.script("/add-data", StubAnswer::of(400, "<html>no</html>"));
  Client client = NewClient(stub.address(), {WithTimeout(250ms)});
  Error err = client.AddDataNode("h:1").error();
  EXPECT_TRUE(TimeoutError::is(err));
  // Only the beginning is compared, since what follows is the decoder's own description of the bad
  // text.
  EXPECT_THAT(err.text(), ::testing::StartsWith("operation timed out with error: " + kBadJSON)) << err.text();
}

// Each call leaves one required argument empty and fills in the other addresses, so the expected
// error can only come from that argument. Nothing is scripted on the stub, as no request should
// arrive.
TEST(ClusterCalls, InputsAreCheckedBeforeAnyRequest) {
  HttpStub stub;
  Client c = NewClient(stub.address(), {WithTimeout(250ms)});
  struct Case {
    const char* name;
    std::function<Error()> call;
    // A reference to the shared definition, so the table holds no copies of the errors it compares
    // with.
    const ErrorDef& want;
  };
  // UpdateDataNode and CopyShard appear twice, once for each address, so a check on one of them
  // can't hide a missing check on the other. The lambdas capture the client by reference, and it
  // outlives the table.
  const Case cases[] = {
      {"AddDataNode", [&] { return c.AddDataNode("").error(); }, ErrTCPAddressMissing},
      {"AddMetaNode", [&] { return c.AddMetaNode("").error(); }, ErrHTTPAddressMissing},
      {"Lease", [&] { return c.Lease("", 1).error(); }, ErrLeaseNameMissing},
      {"RemoveDataNode", [&] { return c.RemoveDataNode("", true); }, ErrAddressMissing},
      {"RemoveMetaNode", [&] { return c.RemoveMetaNode("", "t:1", true); }, ErrHTTPAddressMissing},
      {"UpdateDataNode old", [&] { return c.UpdateDataNode("", "n:1").error(); }, ErrAddressMissing},
      {"UpdateDataNode new", [&] { return c.UpdateDataNode("o:1", "").error(); }, ErrAddressMissing},
      {"CopyShard src", [&] { return c.CopyShard("", "d:1", 1); }, ErrAddressMissing},
      {"CopyShard dest", [&] { return c.CopyShard("s:1", "", 1); }, ErrAddressMissing},
      {"KillCopyShard", [&] { return c.KillCopyShard("s:1", "", 1); }, ErrAddressMissing},
      {"RemoveShard", [&] { return c.RemoveShard("", 1); }, ErrAddressMissing},
  };
  for (const auto& tc : cases) {
    Error err = tc.call();
    EXPECT_TRUE(err.is(tc.want)) << tc.name << ": " << err.text();
  }
  // One check after the loop is enough: a request from any of the calls would still be recorded
  // here.
  EXPECT_TRUE(stub.requests().empty());
}

// A failure to connect must be as final as an error answer from the node.
TEST(ClusterCalls, CopyShardMakesOneAttemptAgainstAnUnreachableNode) {
  std::string address;
  {
    // The address is copied out first; the end of the block then destroys the stub, which leaves
    // nothing listening on that port.
    HttpStub gone;  // a port that was just closed
    address = gone.address();
  }
  // The timeout is twice the one second allowed below, so a call that kept retrying until its
  // deadline would fail the time check.
  Client c = NewClient(address, {WithTimeout(2s)});
  auto start = std::chrono::steady_clock::now();
  Error err = c.CopyShard("s:1", "d:1", 1);
  EXPECT_TRUE(FatalError::is(err)) << err.text();
  // Stops after the address, because the text that follows describes the connection failure and
  // can differ between systems.
  EXPECT_THAT(err.text(), ::testing::StartsWith("operation exited with error: Post \"http://" + address));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// The client is made for one node and asked about another. The explicit address must win, and the
// client's own node must see no traffic.
TEST(ClusterCalls, StatusAsksTheGivenNode) {
  HttpStub bound;
  HttpStub other;
  other.script("/status", StubAnswer::json(200, R"({"nodeType":"meta","httpAddr":"o"})"));
  Client c = NewClient(bound.address(), {WithTimeout(250ms)});
  auto status = c.Status(other.address());
  // Ends the test before the status is read from a result that holds none.
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->HTTPAddr, "o");
  EXPECT_TRUE(bound.requests().empty());
  EXPECT_EQ(other.requests().size(), 1u);
}

// The first answer is partial and retried, the second complete. Exactly two requests show that the
// call stops at the first success and doesn't run on to its deadline.
TEST(ClusterCalls, ARetriedCallSucceedsOnceTheAnswerChanges) {
  HttpStub stub;
  stub.sequence("/copy-shard-status", {StubAnswer::json(206, R"([{"source":"a"}])"),
                                       StubAnswer::json(200, R"([{"source":"a"},{"source":"b"}])")});
  Client c = NewClient(stub.address(), {WithTimeout(2s)});
  auto got = c.CopyShardStatus();
  EXPECT_FALSE(got.err) << got.err.text();
  // Guards the index below. The count also shows that the retry replaced the partial list:
  // appending to it would give three entries.
  ASSERT_EQ(got.statuses.size(), 2u);
  EXPECT_EQ(got.statuses[1].Source, "b");
  EXPECT_EQ(stub.requests().size(), 2u);
}

}  // namespace
}  // namespace korvand::meta::control
