// The scripted HTTP stub as a client sees it.
#include "tests/fakes/http_stub.h"

#include <gtest/gtest.h>

#include "pkg/httpx/client.h"

namespace korvand::tests::fakes {
namespace {

using namespace std::chrono_literals;

TEST(HttpStub, AnswersAsScriptedAndRecordsRequests) {
  HttpStub stub;
  // 418 has no phrase of its own in the stub, so the test supplies one along with a header.
  StubAnswer teapot = StubAnswer::of(418, "short and stout");
  teapot.reason = "I'm a teapot";
  teapot.headers.emplace_back("X-Kind", "pot");
  stub.script("/tea", teapot);
  stub.sequence("/seq", {StubAnswer::of(500), StubAnswer::of(200, "ok")});

  httpx::Client client;
  httpx::ClientRequest req;
  req.method = "POST";
  req.url = stub.url("/tea?cups=2");
  req.body = "milk";
  req.header.set("X-Test", "1");
  auto res = client.send(req);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 418);
  EXPECT_EQ(res->body, "short and stout");
  EXPECT_EQ(res->header.get("X-Kind"), "pot");

  // The same request object is sent again with only its URL changed, so these are POSTs with a
  // body too.
  req.url = stub.url("/missing");
  EXPECT_EQ(client.send(req)->status, 404);
  req.url = stub.url("/seq");
  EXPECT_EQ(client.send(req)->status, 500);
  EXPECT_EQ(client.send(req)->status, 200);
  // The sequence holds two answers; the third request shows that the last one stays.
  EXPECT_EQ(client.send(req)->status, 200);

  auto got = stub.requests();
  // One request for /tea, one for /missing and three for /seq; the unscripted path is recorded
  // like the others.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/tea");
  EXPECT_EQ(got[0].query, "cups=2");
  EXPECT_EQ(got[0].body, "milk");
  EXPECT_EQ(got[0].header.get("X-Test"), "1");
  EXPECT_EQ(stub.requests("/seq").size(), 3u);
}

TEST(HttpStub, DelaysSilenceAndCutBodies) {
  HttpStub stub;
  StubAnswer slow = StubAnswer::of(200, "late");
  slow.delay = 150ms;
  stub.script("/slow", slow);
  stub.script("/silent", StubAnswer::silent());
  stub.script("/cut", StubAnswer::cutShort("0123456789"));

  httpx::ClientOptions options;
  // Long enough for the 150 ms answer, and short enough that the silent path fails soon.
  options.timeout = 1s;
  httpx::Client client(options);
  httpx::ClientRequest req;
  req.url = stub.url("/slow");
  auto start = std::chrono::steady_clock::now();
  auto res = client.send(req);
  ASSERT_TRUE(res);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);

  req.url = stub.url("/cut");
  // The header announces 10 bytes and only 5 arrive before the close, which the client must report
  // as a failure and not as a short body.
  EXPECT_FALSE(client.send(req));
  req.url = stub.url("/silent");
  EXPECT_FALSE(client.send(req));
  // A silent answer ends when the stub stops.
  stub.stop();
  // Each connection thread removes its socket before it ends, and stop joins them all, so the
  // count is exact here without waiting.
  EXPECT_EQ(stub.openConnections(), 0u);
}

}  // namespace
}  // namespace korvand::tests::fakes
