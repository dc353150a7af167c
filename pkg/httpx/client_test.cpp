// The HTTP client's per-request switches and its redirect hook, against the
// package's own server.
#include "pkg/httpx/client.h"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/httpx/test_server.h"
#include "tcp/conn.h"

namespace korvand::httpx {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;

TestServer redirecting() {
  return TestServer([](Request& req, ResponseWriter& w) {
    if (req.path == "/from") {
      w.header().set("Location", "/to");
      w.writeHeader(307);
      return;
    }
    w.header().set("X-Seen-Auth", req.header.get("Authorization"));
    w.write("arrived");
  });
}

TEST(ClientRequests, ARedirectCanBeHandedBackUnfollowed) {
  TestServer ts = redirecting();
  Client client;
  ClientRequest req;
  req.url = ts.url("/from");
  req.returnRedirects = true;
  auto raw = client.send(req);
  ASSERT_TRUE(raw) << raw.error().text();
  EXPECT_EQ(raw->status, 307);
  EXPECT_EQ(raw->header.get("Location"), "/to");

  req.returnRedirects = false;
  auto followed = client.send(req);
  ASSERT_TRUE(followed) << followed.error().text();
  EXPECT_EQ(followed->body, "arrived");
}

TEST(ClientRequests, TheHookSeesTheChainAndTheLocationAndMayChangeTheNextRequest) {
  TestServer ts = redirecting();
  ClientOptions options;
  std::vector<std::string> seenVia;
  std::string seenLocation;
  options.checkRedirect = [&](const Redirect& r) -> Error {
    for (const auto& made : r.via) seenVia.push_back(made.method + " " + made.url + " " + made.body);
    seenLocation = std::string(r.location);
    r.next.header.set("Authorization", "signed again");
    return {};
  };
  Client client(options);
  ClientRequest req;
  req.method = "POST";
  req.url = ts.url("/from");
  req.body = "payload";
  auto res = client.send(req);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->header.get("X-Seen-Auth"), "signed again");
  ASSERT_EQ(seenVia.size(), 1u);
  EXPECT_EQ(seenVia[0], "POST " + ts.url("/from") + " ");  // bodies are left out of the chain
  EXPECT_EQ(seenLocation, "/to");
}

TEST(ClientRequests, AHeaderThatNeverComesEndsAtTheRequestsOwnLimit) {
  std::promise<void> release;
  auto released = release.get_future().share();
  TestServer ts([&](Request&, ResponseWriter& w) {
    (void)released.wait_for(10s);
    w.write("late");
  });
  Client client;  // no overall limit
  ClientRequest req;
  req.url = ts.url("/");
  req.headerTimeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto res = client.send(req);
  auto took = std::chrono::steady_clock::now() - start;
  release.set_value();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is(korvand::tcp::ErrTimeout)) << res.error().text();
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 5s);
}

TEST(ClientRequests, LargeBodiesOfKnownLengthArriveWhole) {
  std::string big(5 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  TestServer ts([&](Request&, ResponseWriter& w) { w.write(big); });
  Client client;
  ClientRequest req;
  req.url = ts.url("/");
  req.bodyIdleTimeout = 2s;
  for (int i = 0; i < 3; ++i) {  // the connection is reused with nothing left over
    auto res = client.send(req);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->body, big);
  }
}

}  // namespace
}  // namespace korvand::httpx
