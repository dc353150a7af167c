// Tests of replies that wait: deferred continuations, the client going away
// while one waits, and shutdown ending every wait, through the real server.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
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

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string endText(WaitEnd end) {
  switch (end) {
    case WaitEnd::Signalled: return "signalled";
    case WaitEnd::ClientGone: return "gone";
    case WaitEnd::ServerClosing: return "closing";
  }
  return "?";
}

// Serves "/wait" by deferring on `event` and answering how the wait ended;
// every other path answers at once. Records each end it saw.
struct WaitingService {
  sync::SignalPtr event = sync::makeSignal();
  std::mutex mu;  // guards ends
  std::vector<WaitEnd> ends;

  Handler handler() {
    return [this](Request& r, ResponseWriter& w) {
      if (r.path != "/wait") {
        w.write("now");
        return;
      }
      r.defer({event}, [this, &w](WaitEnd end) {
        {
          std::lock_guard lock(mu);
          ends.push_back(end);
        }
        if (end == WaitEnd::ServerClosing) {
          writeError(w, "closing", 503);
          return;
        }
        w.write(endText(end));
      });
    };
  }
  size_t endsSeen() {
    std::lock_guard lock(mu);
    return ends.size();
  }
};

using testing::TestServer;

Result<ClientResponse> get(const std::string& url) {
  ClientRequest req;
  req.url = url;
  ClientOptions options;
  options.timeout = 20s;
  return Client(options).send(std::move(req));
}

ServerOptions oneWorker() {
  ServerOptions options;
  options.workerThreads = 1;
  return options;
}

TEST(DeferredReply, WaitsHoldNoWorkerAndAllAnswerWhenTheSignalCloses) {
  WaitingService service;
  TestServer ts(service.handler(), oneWorker());
  constexpr int kWaiters = 8;
  std::vector<std::future<Result<ClientResponse>>> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(std::async(std::launch::async, [&] { return get(ts.url("/wait")); }));
  }
  ASSERT_TRUE(eventually([&] { return ts.server->waitingReplies() == kWaiters; }));
  // The one worker is free although several replies wait.
  auto now = get(ts.url("/other"));
  ASSERT_TRUE(now) << now.error().text();
  EXPECT_EQ(now->body, "now");
  service.event->close();
  for (auto& waiter : waiters) {
    auto res = waiter.get();
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "signalled");
  }
  EXPECT_EQ(ts.server->waitingReplies(), 0u);
}

TEST(DeferredReply, ASignalClosedBeforehandAnswersAtOnce) {
  WaitingService service;
  service.event->close();
  TestServer ts(service.handler(), oneWorker());
  auto res = get(ts.url("/wait"));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, "signalled");
}

TEST(DeferredReply, ClientGoingAwayEndsTheWaitAndNothingIsSent) {
  WaitingService service;
  TestServer ts(service.handler(), oneWorker());
  {
    RawClient client(ts.address);
    client.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return ts.server->waitingReplies() == 1; }));
  }
  ASSERT_TRUE(eventually([&] { return service.endsSeen() == 1; }));
  EXPECT_EQ(service.ends[0], WaitEnd::ClientGone);
  EXPECT_EQ(ts.server->waitingReplies(), 0u);
  // The signal closing later finds nobody waiting.
  service.event->close();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(service.endsSeen(), 1u);
}

TEST(DeferredReply, PipelinedRequestDuringTheWaitIsServedAfterTheReply) {
  WaitingService service;
  TestServer ts(service.handler(), oneWorker());
  RawClient client(ts.address);
  client.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return ts.server->waitingReplies() == 1; }));
  client.send("GET /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(service.endsSeen(), 0u) << "bytes from a live client ended the wait";
  service.event->close();
  auto received = client.readUntilClosed();
  EXPECT_TRUE(received.closed);
  size_t first = received.bytes.find("signalled");
  size_t second = received.bytes.find("now");
  EXPECT_NE(first, std::string::npos) << received.bytes;
  EXPECT_NE(second, std::string::npos) << received.bytes;
  EXPECT_LT(first, second);
}

TEST(DeferredReply, ShutdownEndsEveryWaitWithAReply) {
  WaitingService service;
  auto ts = std::make_unique<TestServer>(service.handler(), oneWorker());
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<RawClient>(ts->address));
    clients.back()->send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(eventually([&] { return ts->server->waitingReplies() == 5; }));
  auto started = std::chrono::steady_clock::now();
  ts.reset();  // returns only once every wait has ended
  // The last reply to leave wakes the shutdown: it never sits out its 5 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  ASSERT_EQ(service.endsSeen(), 5u);
  for (WaitEnd end : service.ends) EXPECT_EQ(end, WaitEnd::ServerClosing);
  for (auto& client : clients) {
    auto received = client->readUntilClosed();
    EXPECT_EQ(received.bytes.substr(0, 12), "HTTP/1.1 503") << received.bytes;
  }
}

// A writer in the style of a middleware: it must outlive the handler's call
// and finish its work only once the reply is complete.
class SuffixWriter final : public ForwardingWriter {
 public:
  SuffixWriter(ResponseWriter& inner, std::vector<std::string>& log) : ForwardingWriter(inner), log_(log) {}
  ~SuffixWriter() override { log_.push_back("destroyed"); }
  void write(std::string_view data) override {
    log_.push_back("write");
    inner_.write(data);
  }
  void finish() {
    log_.push_back("finish");
    inner_.write("|end");
  }

 private:
  std::vector<std::string>& log_;
};

Handler suffixed(Handler next, std::vector<std::string>& log) {
  return [next = std::move(next), &log](Request& r, ResponseWriter& w) {
    SuffixWriter& sw = r.hold<SuffixWriter>(w, log);
    next(r, sw);
    r.whenComplete([&sw] { sw.finish(); });
  };
}

TEST(DeferredReply, HeldWritersAndCompletionStepsServeBothPaths) {
  struct Case {
    std::string path;
    std::string body;
  };
  const Case cases[] = {
      {"/now", "now|end"},
      {"/wait", "first|second|end"},  // a continuation that defers again
  };
  for (const Case& c : cases) {
    std::vector<std::string> log;
    sync::SignalPtr closed = sync::makeSignal();
    closed->close();
    Handler endpoint = [&](Request& r, ResponseWriter& w) {
      if (r.path == "/now") {
        w.write("now");
        return;
      }
      r.defer({closed}, [&r, &w, &closed](WaitEnd) {
        w.write("first|");
        r.defer({closed}, [&w](WaitEnd) { w.write("second"); });
      });
    };
    {
      TestServer ts(suffixed(endpoint, log), oneWorker());
      auto res = get(ts.url(c.path));
      ASSERT_TRUE(res) << res.error().text();
      EXPECT_EQ(res->body, c.body) << c.path;
    }  // the server's threads are joined: the log is complete
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "destroyed") << c.path;
    // Finished after the last write, destroyed after it finished.
    auto finish = std::find(log.begin(), log.end(), "finish");
    ASSERT_NE(finish, log.end()) << c.path;
    EXPECT_EQ(std::count(finish, log.end(), "write"), 0) << c.path;
  }
}

// A reply woken while its client is watched leaves from the wake-up itself;
// what the send leaves over, a continuation that waits again and the next
// request on the same connection still go their usual way.
TEST(DeferredReply, WokenRepliesWaitAgainSendWholeAndKeepTheirConnection) {
  const std::string large(8 << 20, 'x');  // more than a socket takes at once
  struct Case {
    std::string name;
    bool waitsAgain;
    const std::string* body;
  };
  const std::string small = "first|second";
  const Case cases[] = {
      {"waits again", true, &small},
      {"larger than the socket takes", false, &large},
  };
  for (const Case& c : cases) {
    sync::SignalPtr first = sync::makeSignal();
    sync::SignalPtr second = sync::makeSignal();
    Handler endpoint = [&](Request& r, ResponseWriter& w) {
      if (r.path != "/wait") {
        w.write("now");
        return;
      }
      r.defer({first}, [&](WaitEnd) {
        if (!c.waitsAgain) {
          w.write(*c.body);
          return;
        }
        w.write("first|");
        r.defer({second}, [&w](WaitEnd) { w.write("second"); });
      });
    };
    TestServer ts(endpoint, oneWorker());
    RawClient client(ts.address);
    client.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return ts.server->waitingReplies() == 1; })) << c.name;
    first->close();
    if (c.waitsAgain) {
      ASSERT_TRUE(eventually([&] { return ts.server->waitingReplies() == 1; })) << c.name;
      std::this_thread::sleep_for(20ms);
      EXPECT_EQ(ts.server->waitingReplies(), 1u) << c.name << ": answered before its second signal";
      second->close();
    }
    std::string head = "HTTP/1.1 200 OK\r\n";
    std::string reply = client.readExactly(head.size());
    EXPECT_EQ(reply, head) << c.name;
    // The rest of the head, up to the body.
    while (!reply.ends_with("\r\n\r\n")) reply += client.readExactly(1);
    EXPECT_NE(reply.find("Content-Length: " + std::to_string(c.body->size())), std::string::npos) << c.name;
    EXPECT_EQ(client.readExactly(c.body->size()), *c.body) << c.name;
    client.send("GET /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto next = client.readUntilClosed();
    EXPECT_TRUE(next.bytes.starts_with("HTTP/1.1 200")) << c.name << ": " << next.bytes.substr(0, 100);
    EXPECT_TRUE(next.bytes.ends_with("now")) << c.name;
    EXPECT_EQ(ts.server->waitingReplies(), 0u) << c.name;
  }
}

TEST(DeferredReply, ABurstOfWokenRepliesLeavesEveryConnectionServingAndNoneBehind) {
  // More waiters than the network threads take in one turn, on kept-open
  // connections: each gets its reply, its connection then serves the next
  // request, and once the clients go every connection closes.
  WaitingService service;
  ServerOptions options;
  options.holdConnection = 20ms;
  options.maxWorkerThreads = 512;
  options.runsInline = [](const Request&) { return true; };
  TestServer ts(service.handler(), options);
  constexpr int kWaiters = 300;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kWaiters; ++i) {
    clients.push_back(std::make_unique<RawClient>(ts.address));
    clients.back()->send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(eventually([&] { return ts.server->waitingReplies() == kWaiters; }));
  service.event->close();
  const std::string reply = "HTTP/1.1 200 OK\r\n";
  for (auto& client : clients) {
    std::string head = client->readExactly(reply.size());
    ASSERT_EQ(head, reply);
    while (!head.ends_with("\r\n\r\n")) head += client->readExactly(1);
    ASSERT_EQ(client->readExactly(std::string("signalled").size()), "signalled");
  }
  for (auto& client : clients) client->send("GET /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  for (auto& client : clients) {
    auto next = client->readUntilClosed();
    ASSERT_TRUE(next.bytes.ends_with("now")) << next.bytes.substr(0, 100);
  }
  clients.clear();
  EXPECT_TRUE(eventually([&] { return ts.server->connections() == 0; }, 10s)) << ts.server->connections();
  // Connections that just go away after their reply close too.
  service.event = sync::makeSignal();
  for (int i = 0; i < kWaiters; ++i) {
    clients.push_back(std::make_unique<RawClient>(ts.address));
    clients.back()->send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(eventually([&] { return ts.server->waitingReplies() == kWaiters; }));
  service.event->close();
  for (auto& client : clients) ASSERT_EQ(client->readExactly(reply.size()), reply);
  clients.clear();
  EXPECT_TRUE(eventually([&] { return ts.server->connections() == 0; }, 10s)) << ts.server->connections();
}

// Once a woken reply left, its connection waits for the next request like
// any idle connection: served when it comes, closed when it does not come
// within the header time limit, and no obstacle to the shutdown.
TEST(DeferredReply, AfterAWokenReplyTheConnectionIsIdleLikeAnyOther) {
  const std::string reply = "HTTP/1.1 200 OK\r\n";
  struct Answered {
    WaitingService service;
    std::unique_ptr<TestServer> ts;
    std::vector<std::unique_ptr<RawClient>> clients;
    // `count` clients whose long-polls were answered, on a server with this header limit.
    Answered(std::chrono::milliseconds headerTimeout, int count) {
      ServerOptions options;
      options.headerTimeout = headerTimeout;
      options.runsInline = [](const Request&) { return true; };
      ts = std::make_unique<TestServer>(service.handler(), options);
      for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<RawClient>(ts->address));
        clients.back()->send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
      }
      EXPECT_TRUE(eventually([&] { return ts->server->waitingReplies() == static_cast<size_t>(count); }));
      service.event->close();
      for (auto& client : clients) {
        std::string head = client->readExactly(std::string("HTTP/1.1 200 OK\r\n").size());
        EXPECT_EQ(head, "HTTP/1.1 200 OK\r\n");
        while (!head.ends_with("\r\n\r\n")) head += client->readExactly(1);
        EXPECT_EQ(client->readExactly(std::string("signalled").size()), "signalled");
      }
    }
  };
  {
    Answered a(300ms, 2);
    RawClient& silent = *a.clients[0];
    RawClient& later = *a.clients[1];
    std::this_thread::sleep_for(100ms);
    later.send("GET /other HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(later.readExactly(reply.size()), reply);
    auto silentEnd = silent.readUntilClosed();
    EXPECT_TRUE(silentEnd.closed) << "an idle connection outlived the header time limit";
    EXPECT_EQ(silentEnd.bytes, "");
  }
  {
    Answered a(60s, 1);
    a.ts.reset();  // must not wait for the idle connection's client
    EXPECT_TRUE(a.clients[0]->readUntilClosed().closed);
  }
}

// A large burst of woken replies is not left to the network threads alone:
// with both of them stuck (in handlers said, wrongly, never to block), most
// waiters still get their answers (the closing thread, if held up, may leave
// a small rest of the burst to the network threads), and every one does once
// the threads are free.
TEST(DeferredReply, ALargeBurstIsAnsweredBeyondTheNetworkThreads) {
  constexpr int kWaiters = 100;
  WaitingService service;
  std::atomic<int> stuck{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ServerOptions options;
  options.networkThreads = 2;
  options.runsInline = [](const Request& r) { return r.path == "/stuck"; };
  Handler waiting = service.handler();
  TestServer ts(
      [&](Request& r, ResponseWriter& w) {
        if (r.path != "/stuck") return waiting(r, w);
        ++stuck;
        released.wait();
        w.write("unstuck");
      },
      options);
  struct Release {
    std::promise<void>& promise;
    bool done = false;
    void now() {
      if (!std::exchange(done, true)) promise.set_value();
    }
    ~Release() { now(); }
  } unstick{release};
  std::vector<std::unique_ptr<RawClient>> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(std::make_unique<RawClient>(ts.address, 20s));
    waiters.back()->send("GET /wait HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  ASSERT_TRUE(eventually([&] { return ts.server->waitingReplies() == kWaiters; }));
  std::vector<std::unique_ptr<RawClient>> stuckClients;
  for (int i = 0; i < 2; ++i) {
    stuckClients.push_back(std::make_unique<RawClient>(ts.address));
    stuckClients.back()->send("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return stuck == i + 1; }));
  }
  service.event->close();
  EXPECT_TRUE(eventually([&] { return ts.server->waitingReplies() < kWaiters / 2; }, 10s))
      << "the woken replies waited for the network threads: " << ts.server->waitingReplies() << " still waiting";
  unstick.now();
  for (auto& waiter : waiters) {
    auto reply = waiter->readUntilClosed();
    ASSERT_TRUE(reply.closed);
    ASSERT_TRUE(reply.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << reply.bytes;
    ASSERT_TRUE(reply.bytes.ends_with("signalled")) << reply.bytes;
  }
}

TEST(DeferredReply, ThrowingContinuationGets500) {
  sync::SignalPtr closed = sync::makeSignal();
  closed->close();
  TestServer ts(
      [&](Request& r, ResponseWriter&) { r.defer({closed}, [](WaitEnd) { throw std::runtime_error("late boom"); }); },
      oneWorker());
  auto res = get(ts.url("/"));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 500);
}

TEST(DeferredReply, WithoutAServerTheWaitBlocksTheCaller) {
  sync::SignalPtr event = sync::makeSignal();
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    event->close();
  });
  Request r;
  std::string seen;
  r.defer({sync::makeSignal(), event}, [&](WaitEnd end) { seen = endText(end); });
  closer.join();
  EXPECT_EQ(seen, "signalled");
  EXPECT_FALSE(r.deferred());
  int completed = 0;
  r.whenComplete([&] { ++completed; });
  EXPECT_EQ(completed, 1);
}

TEST(AnySignal, ClosesWithTheFirstAndLeavesNoSubscriptionBehind) {
  sync::SignalPtr a = sync::makeSignal();
  sync::SignalPtr b = sync::makeSignal();
  sync::SignalPtr combined;
  {
    AnySignal any({a, b});
    combined = any.signal();
    EXPECT_FALSE(combined->closed());
    b->close();
    EXPECT_TRUE(combined->closed());
  }
  // Unsubscribed: a closing later runs nothing that refers to the gone object.
  a->close();
  EXPECT_TRUE(AnySignal({a}).signal()->closed());
  EXPECT_FALSE(AnySignal({}).signal()->closed());
}

}  // namespace
}  // namespace korvand::httpx
