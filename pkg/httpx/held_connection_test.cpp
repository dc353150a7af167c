// Tests of a worker that, after its reply, waits on the connection and
// serves the client's next requests itself. The holds here are long, so
// that a slow machine cannot make a request miss its worker; a request the
// worker must not take would then stall for the hold and fail the test.
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/httpx/client.h"
#include "pkg/httpx/server.h"
#include "pkg/httpx/testing/server.h"
#include "tests/support/network.h"

namespace korvand::httpx {
namespace {

using namespace std::chrono_literals;
using testsupport::RawClient;

constexpr auto kLongHold = 30s;

ServerOptions holding() {
  ServerOptions options;
  options.workerThreads = 1;
  options.maxConnections = 4;
  options.maxWorkerThreads = 4;
  options.holdConnection = kLongHold;
  return options;
}

// Echoes the body after the path, and notes the thread each request ran on.
// "/wait" defers until `event` closes.
struct Recorder {
  std::mutex mu;  // guards threads
  std::vector<std::thread::id> threads;
  sync::SignalPtr event = sync::makeSignal();

  Handler handler() {
    return [this](Request& r, ResponseWriter& w) {
      {
        std::lock_guard lock(mu);
        threads.push_back(std::this_thread::get_id());
      }
      if (r.path == "/wait") {
        r.defer({event}, [&w](WaitEnd end) { w.write(end == WaitEnd::Signalled ? "signalled" : "other"); });
        return;
      }
      auto body = r.body();
      w.write(r.path + ":" + (body ? std::string(*body) : std::string("unreadable")));
    };
  }
  std::set<std::thread::id> distinctThreads() {
    std::lock_guard lock(mu);
    return {threads.begin(), threads.end()};
  }
};

using testing::TestServer;

// A raw connection whose first request was answered: its worker now waits
// on it for the next one.
std::unique_ptr<RawClient> afterOneRequest(const TestServer& ts) {
  auto raw = std::make_unique<RawClient>(ts.address);
  raw->send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(50ms);
  return raw;
}

Result<ClientResponse> post(const Client& client, const std::string& url, std::string body) {
  ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.body = std::move(body);
  return client.send(std::move(req));
}

ClientOptions shortTimeout() {
  ClientOptions options;
  options.timeout = 10s;
  return options;
}

TEST(HeldConnection, TheWorkerServesTheNextRequestsAndShutdownDoesNotWaitOutTheHold) {
  Recorder recorder;
  // Idle workers, woken in turn: requests that each went through the network
  // side would find different ones.
  ServerOptions options = holding();
  options.workerThreads = 4;
  auto ts = std::make_unique<TestServer>(recorder.handler(), options);
  Client client(shortTimeout());
  for (std::string body : {"one", "two", "three", "four"}) {
    auto res = post(client, ts->url("/p"), body);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->body, "/p:" + body);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(recorder.distinctThreads().size(), 1u) << "the connection's requests went back through the network side";
  // The client keeps its connection open: the held worker must let go.
  auto start = std::chrono::steady_clock::now();
  ts.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kLongHold / 2);
}

TEST(HeldConnection, PipelinedSplitAndLateBodiedRequestsAreServedInOrder) {
  Recorder recorder;
  TestServer ts(recorder.handler(), holding());
  RawClient raw(ts.address);
  raw.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(50ms);
  raw.send("POST /c HTTP/1.1\r\nHo");
  std::this_thread::sleep_for(50ms);
  raw.send("st: x\r\nContent-Length: 5\r\n\r\n");
  std::this_thread::sleep_for(50ms);
  raw.send("hello");
  std::this_thread::sleep_for(50ms);
  raw.send("GET /d HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto received = raw.readUntilClosed();
  EXPECT_TRUE(received.closed);
  size_t a = received.bytes.find("/a:"), b = received.bytes.find("/b:"), c = received.bytes.find("/c:hello"),
         d = received.bytes.find("/d:");
  ASSERT_NE(a, std::string::npos) << received.bytes;
  ASSERT_NE(b, std::string::npos) << received.bytes;
  ASSERT_NE(c, std::string::npos) << received.bytes;
  ASSERT_NE(d, std::string::npos) << received.bytes;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);
}

TEST(HeldConnection, MalformedRequestAfterAGoodOneGets400) {
  Recorder recorder;
  TestServer ts(recorder.handler(), holding());
  auto raw = afterOneRequest(ts);
  raw->send("NOT A REQUEST\r\n\r\n");
  auto received = raw->readUntilClosed();
  EXPECT_TRUE(received.closed);
  EXPECT_NE(received.bytes.find("/a:"), std::string::npos) << received.bytes;
  EXPECT_NE(received.bytes.find("HTTP/1.1 400"), std::string::npos) << received.bytes;
}

TEST(HeldConnection, DeferredReplyAfterAPlainOneWaitsWithoutItsWorker) {
  Recorder recorder;
  TestServer ts(recorder.handler(), holding());
  auto raw = afterOneRequest(ts);
  raw->send("GET /wait HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ts.server->waitingReplies() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(ts.server->waitingReplies(), 1u);
  // Another client is served meanwhile: the deferred reply holds no worker.
  auto other = post(Client(shortTimeout()), ts.url("/other"), "x");
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ(other->body, "/other:x");
  recorder.event->close();
  auto received = raw->readUntilClosed();
  EXPECT_NE(received.bytes.find("signalled"), std::string::npos) << received.bytes;
}

TEST(HeldConnection, ClientGoingAwayFreesItsWorkerAndItsConnectionSlot) {
  Recorder recorder;
  ServerOptions options = holding();
  options.maxConnections = 1;
  options.maxWorkerThreads = 1;
  TestServer ts(recorder.handler(), options);
  afterOneRequest(ts).reset();
  // The only connection slot comes free only once the held worker saw the
  // first client close.
  auto res = post(Client(shortTimeout()), ts.url("/b"), "y");
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, "/b:y");
}

TEST(HeldConnection, AFixedPoolNeverHoldsAWorker) {
  // One worker and many connections: held by one quiet client, it would
  // leave the other's request waiting out the hold.
  Recorder recorder;
  ServerOptions options;
  options.workerThreads = 1;
  options.holdConnection = kLongHold;
  TestServer ts(recorder.handler(), options);
  Client quiet(shortTimeout());
  auto first = post(quiet, ts.url("/a"), "1");
  ASSERT_TRUE(first) << first.error().text();
  auto second = post(Client(shortTimeout()), ts.url("/b"), "2");
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->body, "/b:2");
}

TEST(HeldConnection, ANewClientIsServedWhileTheNetworkThreadIsBusy) {
  // The one network thread stuck in a handler (said, wrongly, never to
  // block): a new client's request, read and answered by a worker, still
  // gets its whole reply, and the end of its connection.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  ServerOptions options = holding();
  options.networkThreads = 1;
  options.runsInline = [](const Request& r) { return r.path == "/stuck"; };
  TestServer ts(
      [&](Request& r, ResponseWriter& w) {
        if (r.path == "/stuck") {
          entered.set_value();
          released.wait();
        }
        w.write("served " + r.path);
      },
      options);
  RawClient stuck(ts.address);
  stuck.send("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n");
  entered.get_future().wait();
  for (const char* target : {"/one", "/two"}) {
    RawClient fresh(ts.address);
    fresh.send(std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto reply = fresh.readUntilClosed();
    EXPECT_TRUE(reply.closed) << target;
    EXPECT_TRUE(reply.bytes.ends_with(std::string("served ") + target)) << reply.bytes;
  }
  release.set_value();
  EXPECT_NE(stuck.readExactly(17).find("200 OK"), std::string::npos);
}

}  // namespace
}  // namespace korvand::httpx
