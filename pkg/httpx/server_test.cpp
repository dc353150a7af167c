// Tests of the server and the client together, over loopback.
#include "pkg/httpx/server.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/httpx/client.h"
#include "pkg/httpx/testing/server.h"
#include "pkg/sync/signal.h"
#include "tests/support/network.h"

namespace korvand::httpx {
namespace {

using namespace std::chrono_literals;

using testing::TestServer;

template <typename F>
bool waitUntil(F done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

Result<ClientResponse> get(const Client& client, const std::string& url) {
  ClientRequest req;
  req.url = url;
  return client.send(std::move(req));
}

// Replies with what it received, one item per header field.
void echo(Request& r, ResponseWriter& w) {
  auto body = r.body();
  if (!body) {
    writeError(w, body.error().text(), bodyErrorStatus(body.error()));
    return;
  }
  w.header().set("X-Method", r.method);
  w.header().set("X-Path", r.path);
  w.header().set("X-Query", r.rawQuery);
  w.header().set("X-Remote", r.remoteAddr);
  w.header().set("X-Authorization", r.header.get("Authorization"));
  w.header().set("Content-Type", "text/plain");
  w.write(*body);
}

TEST(Server, ServesRequestsAndReusesConnections) {
  TestServer ts(echo);
  Client client;
  ClientRequest req;
  req.method = "POST";
  req.url = ts.url("/a%20b?x=1&y=2");
  req.body = "hello";
  auto res = client.send(req);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "hello");
  EXPECT_EQ(res->header.get("X-Method"), "POST");
  EXPECT_EQ(res->header.get("X-Path"), "/a b");
  EXPECT_EQ(res->header.get("X-Query"), "x=1&y=2");
  EXPECT_EQ(res->header.get("Content-Length"), "5");
  EXPECT_FALSE(res->header.get("Date").empty());
  auto again = client.send(req);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->header.get("X-Remote"), res->header.get("X-Remote")) << "the connection was not reused";
}

TEST(Server, HeaderChangesAfterTheStatusAreNotSent) {
  std::string seenAfterStatus;
  TestServer ts([&](Request&, ResponseWriter& w) {
    w.header().set("X-Before", "1");
    w.writeHeader(201);
    // The fields sent can still be read.
    seenAfterStatus = std::string(w.header().get("X-Before"));
    w.header().set("X-After", "1");
    w.writeHeader(500);
    w.write("done");
  });
  auto res = get(Client(), ts.url("/"));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->header.get("X-Before"), "1");
  EXPECT_FALSE(res->header.has("X-After"));
  EXPECT_EQ(res->header.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(seenAfterStatus, "1");
}

TEST(Server, HandlersRunOnWorkersNotNetworkThreads) {
  // One network thread: a handler blocking it would keep the second request
  // from ever being read.
  std::promise<void> secondServed;
  auto served = secondServed.get_future().share();
  ServerOptions options;
  options.networkThreads = 1;
  options.workerThreads = 2;
  TestServer ts(
      [&](Request& r, ResponseWriter& w) {
        if (r.path == "/first") {
          bool ok = served.wait_for(10s) == std::future_status::ready;
          w.write(ok ? "ok" : "blocked");
        } else {
          secondServed.set_value();
          w.write("second");
        }
      },
      options);
  auto first = std::async(std::launch::async, [&] { return get(Client(), ts.url("/first")); });
  std::this_thread::sleep_for(50ms);
  auto second = get(Client(), ts.url("/second"));
  ASSERT_TRUE(second);
  auto firstRes = first.get();
  ASSERT_TRUE(firstRes);
  EXPECT_EQ(firstRes->body, "ok");
}

TEST(Server, RequestsSaidNeverToBlockAreServedWithEveryWorkerBusy) {
  // The only worker is held by "/hold": what is answered meanwhile was
  // served on the network thread; what needs a worker waits for it.
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> holding{false};
  auto event = sync::makeSignal();
  ServerOptions options;
  options.networkThreads = 1;
  options.workerThreads = 1;
  options.runsInline = [](const Request& r) {
    if (r.rawQuery == "throw") throw std::runtime_error("cannot tell");
    return r.path == "/quick";
  };
  TestServer ts(
      [&](Request& r, ResponseWriter& w) {
        if (r.path == "/hold") {
          holding = true;
          bool ok = released.wait_for(10s) == std::future_status::ready;
          holding = false;
          w.write(ok ? "held" : "never released");
        } else if (r.rawQuery == "defer") {
          r.defer({event}, [&w](WaitEnd) { w.write("woken"); });
        } else {
          auto body = r.body();
          w.write(body ? std::string(*body) + "served" : "no body");
        }
      },
      options);
  auto hold = std::async(std::launch::async, [&] { return get(Client(), ts.url("/hold")); });
  ASSERT_TRUE(waitUntil([&] { return holding.load(); }, 10s));

  auto quick = get(Client(), ts.url("/quick"));
  ASSERT_TRUE(quick) << quick.error().text();
  EXPECT_EQ(quick->body, "served");
  EXPECT_TRUE(holding) << "answered only once the worker was free";
  // A reply an inline handler deferred comes when its event does.
  auto deferred = std::async(std::launch::async, [&] { return get(Client(), ts.url("/quick?defer")); });
  ASSERT_TRUE(waitUntil([&] { return ts.server->waitingReplies() == 1; }, 10s));
  event->close();
  auto woken = deferred.get();
  ASSERT_TRUE(woken) << woken.error().text();
  EXPECT_EQ(woken->body, "woken");
  // A predicate that throws refuses that request alone.
  auto refused = get(Client(), ts.url("/quick?throw"));
  ASSERT_TRUE(refused) << refused.error().text();
  EXPECT_EQ(refused->status, 500);

  // A body is read with the network thread's help, so it goes to a worker
  // even on an approved path; so does every path not approved.
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    const char* body;
    const char* answer;
  };
  const Case waitForTheWorker[] = {
      {"approved path with a body", "POST", "/quick", "data", "dataserved"},
      {"path not approved", "GET", "/other", "", "served"},
  };
  std::vector<std::future<Result<ClientResponse>>> waiting;
  for (const Case& c : waitForTheWorker) {
    waiting.push_back(std::async(std::launch::async, [&ts, c] {
      ClientRequest req;
      req.method = c.method;
      req.url = ts.url(c.target);
      req.body = c.body;
      return Client().send(std::move(req));
    }));
  }
  for (size_t i = 0; i < waiting.size(); ++i) {
    EXPECT_EQ(waiting[i].wait_for(200ms), std::future_status::timeout) << waitForTheWorker[i].name;
  }
  release.set_value();
  auto held = hold.get();
  ASSERT_TRUE(held) << held.error().text();
  EXPECT_EQ(held->body, "held");
  for (size_t i = 0; i < waiting.size(); ++i) {
    auto res = waiting[i].get();
    ASSERT_TRUE(res) << waitForTheWorker[i].name << ": " << res.error().text();
    EXPECT_EQ(res->body, waitForTheWorker[i].answer) << waitForTheWorker[i].name;
  }
}

TEST(Server, AddsWorkersWhileAllAreBusyUpToItsLimit) {
  // Every handler waits until all of them run at once: a pool that stayed at
  // one worker would keep the others queued until the first gave up.
  constexpr int kConcurrent = 4;
  std::mutex mu;
  std::condition_variable arrived;
  int running = 0;
  int mostAtOnce = 0;
  auto handler = [&](Request&, ResponseWriter& w) {
    std::unique_lock lock(mu);
    ++running;
    mostAtOnce = std::max(mostAtOnce, running);
    arrived.notify_all();
    bool together = arrived.wait_for(lock, 10s, [&] { return mostAtOnce >= kConcurrent; });
    --running;
    w.write(together ? "together" : "alone");
  };
  ServerOptions options;
  options.workerThreads = 1;
  options.maxWorkerThreads = kConcurrent;
  TestServer ts(handler, options);
  std::vector<std::future<Result<ClientResponse>>> calls;
  for (int i = 0; i < kConcurrent; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return get(Client(), ts.url("/")); }));
  }
  for (auto& call : calls) {
    auto res = call.get();
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->body, "together");
  }
  EXPECT_EQ(mostAtOnce, kConcurrent);
}

TEST(Server, BodiesAreBoundedUnlessTheHandlerRaisesTheLimit) {
  TestServer ts([](Request& r, ResponseWriter& w) {
    if (r.path == "/big") r.setBodyLimit(4 << 20);
    if (r.path == "/small") {
      (void)r.body();
      r.setBodyLimit(4 << 20);  // too late: the refusal stands
    }
    echo(r, w);
  });
  Client client;
  ClientRequest req;
  req.method = "POST";
  req.body.assign((1 << 20) + 1, 'x');
  req.url = ts.url("/small");
  auto refused = client.send(req);
  ASSERT_TRUE(refused) << refused.error().text();
  EXPECT_EQ(refused->status, 413);
  EXPECT_EQ(refused->body.substr(0, 100), "http: request body too large\n");
  req.url = ts.url("/big");
  auto accepted = client.send(req);
  ASSERT_TRUE(accepted) << accepted.error().text();
  EXPECT_EQ(accepted->status, 200);
  EXPECT_EQ(accepted->body.size(), req.body.size());
}

TEST(Server, ChunkedBodiesAreBoundedToo) {
  TestServer ts(echo);
  testsupport::RawClient raw(ts.address);
  // One chunk announcing 1 MiB and one byte: refused before it is read.
  raw.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\nxxxx");
  auto got = raw.readUntilClosed();
  EXPECT_TRUE(got.bytes.starts_with("HTTP/1.1 413")) << got.bytes;
  EXPECT_NE(got.bytes.find("http: request body too large"), std::string::npos);
}

TEST(Server, ABodyWithBrokenFramingIsTheClientsFault) {
  TestServer ts(echo);
  for (std::string_view chunks : {"zz\r\nxx\r\n0\r\n\r\n", "5;\x01\r\nhello\r\n0\r\n\r\n",
                                  "5\r\nhelloXY0\r\n\r\n"}) {
    SCOPED_TRACE(chunks);
    // With the header, and after it: the body is read on either path.
    for (bool later : {false, true}) {
      testsupport::RawClient raw(ts.address);
      std::string header = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
      if (later) {
        raw.send(header);
        std::this_thread::sleep_for(20ms);
        raw.send(std::string(chunks));
      } else {
        raw.send(header + std::string(chunks));
      }
      auto got = raw.readUntilClosed();
      EXPECT_TRUE(got.bytes.starts_with("HTTP/1.1 400")) << got.bytes;
      EXPECT_NE(got.bytes.find("read body: bad chunk"), std::string::npos) << got.bytes;
    }
  }
  EXPECT_EQ(bodyErrorStatus(Error::message("read body: connection reset")), 500);
}

TEST(Server, BodiesAreReadWhetherTheyCameWithTheHeaderOrLater) {
  TestServer ts(echo);
  // A POST and a GET in one packet: the first body ends where the second
  // request begins.
  testsupport::RawClient together(ts.address);
  together.send(
      "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nfirst"
      "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto both = together.readUntilClosed();
  EXPECT_TRUE(both.closed);
  size_t second = both.bytes.find("HTTP/1.1 200", 1);
  ASSERT_NE(second, std::string::npos) << both.bytes;
  EXPECT_NE(both.bytes.find("X-Path: /a"), std::string::npos);
  EXPECT_TRUE(both.bytes.substr(0, second).ends_with("first")) << both.bytes;
  EXPECT_NE(both.bytes.find("X-Path: /b", second), std::string::npos) << both.bytes;

  // A body that follows its header later is waited for.
  testsupport::RawClient later(ts.address);
  later.send("POST /c HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\nla");
  std::this_thread::sleep_for(50ms);
  later.send("ter");
  auto got = later.readUntilClosed();
  EXPECT_TRUE(got.bytes.starts_with("HTTP/1.1 200 OK")) << got.bytes;
  EXPECT_TRUE(got.bytes.ends_with("later")) << got.bytes;
}

TEST(Server, UnreadBodyClosesTheConnectionAfterTheReply) {
  TestServer ts([](Request&, ResponseWriter& w) { w.write("ignored"); });
  testsupport::RawClient raw(ts.address);
  raw.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789");
  auto got = raw.readUntilClosed();
  EXPECT_TRUE(got.closed);
  EXPECT_NE(got.bytes.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(got.bytes.find("Connection: close"), std::string::npos);
}

// A reply is sent by the worker that made it as far as the socket takes it
// at once; the rest goes on from the network side. A reply far larger than
// the socket holds arrives whole and in order, the connection serves the
// next request after it, and a client gone before its reply costs only its
// own connection.
TEST(Server, RepliesLargerThanTheSocketTakesArriveWhole) {
  std::string big(24 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919 + i / 4096) % 26);
  std::promise<void> clientGone;
  std::shared_future<void> gone = clientGone.get_future().share();
  TestServer ts([&](Request& r, ResponseWriter& w) {
    if (r.path == "/after-close") gone.wait();
    w.header().set("Content-Type", "application/octet-stream");
    w.write(r.path == "/small" ? std::string_view("small") : std::string_view(big));
  });
  Client client;
  for (int i = 0; i < 2; ++i) {
    auto res = get(client, ts.url("/big"));
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status, 200);
    ASSERT_EQ(res->body.size(), big.size());
    EXPECT_TRUE(res->body == big) << "the reply's bytes differ";
  }
  auto small = get(client, ts.url("/small"));
  ASSERT_TRUE(small) << small.error().text();
  EXPECT_EQ(small->body, "small");

  {
    testsupport::RawClient raw(ts.address);
    raw.send("GET /after-close HTTP/1.1\r\nHost: x\r\n\r\n");
    raw.close();
  }
  std::this_thread::sleep_for(50ms);
  clientGone.set_value();
  std::this_thread::sleep_for(50ms);
  auto after = get(Client(), ts.url("/small"));
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->body, "small");
}

// One body answering many clients is sent to each from the handler's own
// buffer: while the clients have not read their replies, the server holds
// the buffer once per reply and made no copy of it; every client gets it
// whole, and the buffer is let go once the replies are out. Mixed with
// copied writes, the body is the writes in their order.
TEST(Server, ASharedBodyGoesToEveryClientFromOneBuffer) {
  auto big = std::make_shared<std::string>(32 << 20, '\0');
  for (size_t i = 0; i < big->size(); ++i) (*big)[i] = static_cast<char>('a' + (i * 7919 + i / 4096) % 26);
  std::shared_ptr<const std::string> shared = big;
  auto piece = std::make_shared<const std::string>("shared");
  TestServer ts([&](Request& r, ResponseWriter& w) {
    w.header().set("Content-Type", "application/octet-stream");
    if (r.path == "/big") {
      w.writeShared(shared);
    } else if (r.path == "/shared-then-copied") {
      w.writeShared(piece);
      w.write("+copied");
    } else if (r.path == "/copied-then-shared") {
      w.write("copied+");
      w.writeShared(piece);
    } else if (r.path == "/twice") {
      w.writeShared(piece);
      w.writeShared(piece);
    } else if (r.path == "/empty") {
      w.writeShared(std::make_shared<const std::string>());
    }
  });
  struct Case {
    std::string path, body;
  } cases[] = {
      {"/shared-then-copied", "shared+copied"},
      {"/copied-then-shared", "copied+shared"},
      {"/twice", "sharedshared"},
      {"/empty", ""},
  };
  Client client;
  for (const Case& c : cases) {
    auto res = get(client, ts.url(c.path));
    ASSERT_TRUE(res) << c.path << ": " << res.error().text();
    EXPECT_EQ(res->status, 200) << c.path;
    EXPECT_EQ(res->body, c.body) << c.path;
  }
  {
    testsupport::RawClient raw(ts.address);
    raw.send("HEAD /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string reply = raw.readUntilClosed().bytes;
    EXPECT_NE(reply.find("Content-Length: " + std::to_string(big->size()) + "\r\n"), std::string::npos) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\n")) << "a HEAD reply carried a body";
  }

  constexpr int kClients = 20;
  std::vector<std::unique_ptr<testsupport::RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<testsupport::RawClient>(ts.address, 20s));
    clients.back()->send("GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  EXPECT_TRUE(waitUntil([&] { return shared.use_count() == kClients + 2; }, 10s))
      << shared.use_count() - 2 << " of " << kClients << " replies hold the body";
  for (auto& c : clients) {
    std::string reply = c->readUntilClosed().bytes;
    size_t end = reply.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    ASSERT_EQ(reply.size() - end - 4, big->size());
    EXPECT_TRUE(reply.compare(end + 4, std::string::npos, *big) == 0) << "the reply's bytes differ";
  }
  EXPECT_TRUE(waitUntil([&] { return shared.use_count() == 2; }, 10s)) << shared.use_count();
}

TEST(Server, StalledHeaderIsCutOff) {
  ServerOptions options;
  options.headerTimeout = 200ms;
  TestServer ts(echo, options);
  testsupport::RawClient raw(ts.address);
  raw.send("GET / HTTP/1.1\r\nHost: x\r\n");
  auto got = raw.readUntilClosed();
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.bytes, "");
}

// A body is bounded by its route's size limit and by inactivity, not by a
// total time: one that keeps coming in small pieces for longer than a
// header may take is read whole; one that stops for that long is cut off.
TEST(Server, SlowBodiesAreReadWhileTheyKeepComing) {
  ServerOptions options;
  options.headerTimeout = 300ms;
  TestServer ts(echo, options);
  constexpr int kPieces = 10;
  const std::string piece(1000, 'b');
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(kPieces * piece.size()) + "\r\n\r\n";

  // Twice the limit in all, never a pause near it.
  testsupport::RawClient steady(ts.address);
  steady.send(head);
  for (int i = 0; i < kPieces; ++i) {
    std::this_thread::sleep_for(60ms);
    steady.send(piece);
  }
  auto whole = steady.readUntilClosed();
  EXPECT_TRUE(whole.bytes.starts_with("HTTP/1.1 200")) << whole.bytes.substr(0, 200);
  EXPECT_TRUE(whole.bytes.ends_with(std::string(kPieces * piece.size(), 'b')));

  // Half of it, then a pause past the limit: the connection is closed.
  testsupport::RawClient stalled(ts.address);
  stalled.send(head);
  for (int i = 0; i < kPieces / 2; ++i) stalled.send(piece);
  auto start = std::chrono::steady_clock::now();
  auto cut = stalled.readUntilClosed();
  EXPECT_TRUE(cut.closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(cut.bytes, "");
}

TEST(Server, MalformedRequestGets400) {
  TestServer ts(echo);
  testsupport::RawClient raw(ts.address);
  raw.send("GET / HTTP/1.1\r\nBad Header\r\n\r\n");
  auto got = raw.readUntilClosed();
  EXPECT_TRUE(got.closed);
  EXPECT_TRUE(got.bytes.starts_with("HTTP/1.1 400 Bad Request")) << got.bytes;
}

// No field a client sends can make the parser throw (its field table holds
// less than 64 KiB per field): a field past `maxFieldBytes`, or a header
// past `maxHeaderBytes`, is answered 431 and the server serves on. A reply
// field of any length goes out, with line breaks that could start a field
// of their own made spaces.
TEST(Server, OversizedFieldsAre431AndLongReplyFieldsGoOut) {
  TestServer ts([](Request& r, ResponseWriter& w) {
    if (r.path == "/long") w.header().set("Location", "/" + std::string(100'000, 'l'));
    if (r.path == "/split") w.header().set("X-Split", "a\r\nSet-Cookie: evil=1");
    w.write(std::to_string(r.header.get("X-Big").size()));
  });
  struct Case {
    const char* name;
    std::string field;
    std::string reply;  // how the reply starts
  };
  const std::vector<Case> cases = {
      {"value at the field limit", "X-Big: " + std::string(64 << 10, 'a'), "HTTP/1.1 200"},
      {"value past the field limit", "X-Big: " + std::string((64 << 10) + 1, 'a'), "HTTP/1.1 431"},
      {"value of 200,000 bytes", "X-Big: " + std::string(200'000, 'a'), "HTTP/1.1 431"},
      {"name past the field limit", std::string(70'000, 'N') + ": 1", "HTTP/1.1 431"},
      {"header past its limit in small fields", [] {
         std::string many;
         for (int i = 0; i < 40; ++i) many += "X-F" + std::to_string(i) + ": " + std::string(30'000, 'f') + "\r\n";
         return many + "X-Last: 1";
       }(), "HTTP/1.1 431"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::RawClient raw(ts.address);
    raw.send("GET / HTTP/1.1\r\nHost: x\r\n" + c.field + "\r\nConnection: close\r\n\r\n");
    auto got = raw.readUntilClosed();
    EXPECT_TRUE(got.closed);
    EXPECT_TRUE(got.bytes.starts_with(c.reply)) << got.bytes.substr(0, 200);
    auto after = get(Client(), ts.url("/"));
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_EQ(after->status, 200);
  }

  testsupport::RawClient raw(ts.address);
  raw.send("GET /long HTTP/1.1\r\nHost: x\r\n\r\nGET /split HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto got = raw.readUntilClosed();
  EXPECT_TRUE(got.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << got.bytes.substr(0, 200);
  EXPECT_NE(got.bytes.find("\r\nLocation: /" + std::string(100'000, 'l') + "\r\n"), std::string::npos);
  EXPECT_NE(got.bytes.find("\r\nX-Split: a  Set-Cookie: evil=1\r\n"), std::string::npos) << got.bytes.substr(100'000);
  EXPECT_EQ(got.bytes.find("\r\nSet-Cookie"), std::string::npos);
}

// At the connection limit a new client gets the place of the connection
// that has waited longest for a request's header (an idle keep-alive, a
// client that sends nothing, a slow-loris), oldest first. Connections being
// served or waiting for a deferred reply keep theirs: with every place
// busy, a new client waits until one comes free.
TEST(Server, AtTheConnectionLimitTheLongestWaitingForAHeaderMakesRoom) {
  sync::SignalPtr event = sync::makeSignal();
  ServerOptions options;
  options.maxConnections = 2;
  TestServer ts(
      [&](Request& r, ResponseWriter& w) {
        if (r.path == "/wait") {
          r.defer({event}, [&w](WaitEnd) { w.write("woke"); });
          return;
        }
        w.write("served");
      },
      options);
  ClientOptions quick;
  quick.timeout = 2s;

  testsupport::RawClient silent(ts.address);  // sends nothing
  std::this_thread::sleep_for(50ms);
  testsupport::RawClient slow(ts.address);
  slow.send("GET /slow HTTP/1.1\r\nHost: x\r\n");  // a header that never ends
  ASSERT_TRUE(waitUntil([&] { return ts.server->connections() == 2; }, 5s));
  testsupport::RawClient first(ts.address);
  first.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(first.readUntilClosed().bytes.ends_with("served"));
  auto silentEnd = silent.readUntilClosed();
  EXPECT_TRUE(silentEnd.closed);
  EXPECT_EQ(silentEnd.bytes, "");

  // Now the slow-loris is the oldest waiting for its header.
  ASSERT_TRUE(waitUntil([&] { return ts.server->connections() == 1; }, 5s));
  testsupport::RawClient waiter(ts.address);
  waiter.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(waitUntil([&] { return ts.server->waitingReplies() == 1; }, 5s));
  testsupport::RawClient busy(ts.address);
  busy.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  auto slowEnd = slow.readUntilClosed();
  EXPECT_TRUE(slowEnd.closed);
  EXPECT_EQ(slowEnd.bytes, "");

  // Both places busy with long-polls, which are never taken.
  bool two = waitUntil([&] { return ts.server->waitingReplies() == 2 && ts.server->connections() == 2; }, 5s);
  ASSERT_TRUE(two) << ts.server->waitingReplies() << " " << ts.server->connections();
  ClientOptions shorter;
  shorter.timeout = 300ms;
  auto held = get(Client(shorter), ts.url("/"));
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().is(korvand::ErrTimeout)) << held.error().text();

  event->close();
  EXPECT_NE(waiter.readExactly(17).find("200 OK"), std::string::npos);
  auto third = get(Client(quick), ts.url("/"));
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_EQ(third->body, "served");
}

TEST(Server, ThrowingHandlerGets500AndServerGoesOn) {
  std::mutex mu;
  std::vector<std::string> reported;
  ServerOptions options;
  options.onError = [&](const Error& err) {
    std::lock_guard lock(mu);
    reported.emplace_back(err.text());
  };
  TestServer ts(
      [](Request& r, ResponseWriter& w) {
        if (r.path == "/throw") throw std::runtime_error("boom");
        if (r.path == "/throw-other") throw 7;
        w.write("fine");
      },
      options);
  Client client;
  for (const char* path : {"/throw", "/throw-other"}) {
    auto bad = get(client, ts.url(path));
    ASSERT_TRUE(bad) << bad.error().text();
    EXPECT_EQ(bad->status, 500);
    auto good = get(client, ts.url("/"));
    ASSERT_TRUE(good) << good.error().text();
    EXPECT_EQ(good->body, "fine");
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0], "http server: request GET /throw: boom");
  EXPECT_EQ(reported[1], "http server: request GET /throw-other: unknown exception");
}

TEST(Server, CloseListenerRefusesNewConnections) {
  TestServer ts(echo);
  ASSERT_FALSE(ts.server->closeListener());
  ClientOptions quick;
  quick.timeout = 2s;
  EXPECT_FALSE(get(Client(quick), ts.url("/")));
}

// ---- TLS ----

Error useTestCertificate(ssl_ctx_st* ctx) {
  testsupport::presentTestCertificate(ctx);
  return {};
}

Error trustTestCertificate(ssl_ctx_st* ctx) {
  testsupport::trustTestCertificate(ctx);
  return {};
}

TEST(Server, ServesHTTPSWithAVerifiedCertificate) {
  ServerOptions options;
  options.tls = useTestCertificate;
  auto event = sync::makeSignal();
  auto never = sync::makeSignal();
  TestServer ts(
      [&](Request& r, ResponseWriter& w) {
        if (r.path == "/wait") {
          r.defer({event}, [&w](WaitEnd) { w.write("woken"); });
        } else if (r.path == "/forever") {
          r.defer({never}, [](WaitEnd) {});
        } else {
          w.write(r.tls ? "secure" : "plain");
        }
      },
      options);
  std::string port = ts.address.substr(ts.address.rfind(':') + 1);
  ClientOptions trusting;
  trusting.tls = trustTestCertificate;
  Client client(trusting);
  auto res = get(client, "https://localhost:" + port + "/");
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, "secure");
  auto again = get(client, "https://localhost:" + port + "/");
  ASSERT_TRUE(again) << again.error().text();

  // A reply waiting over TLS wakes with its event, and one whose client
  // gives up is dropped: the client watch reads through TLS.
  auto waited = std::async(std::launch::async, [&] { return get(client, "https://localhost:" + port + "/wait"); });
  ASSERT_TRUE(waitUntil([&] { return ts.server->waitingReplies() == 1; }, 10s));
  event->close();
  auto woken = waited.get();
  ASSERT_TRUE(woken) << woken.error().text();
  EXPECT_EQ(woken->body, "woken");
  ClientOptions impatient = trusting;
  impatient.timeout = 300ms;
  EXPECT_FALSE(get(Client(impatient), "https://localhost:" + port + "/forever"));
  EXPECT_TRUE(waitUntil([&] { return ts.server->waitingReplies() == 0; }, 10s)) << "the reply still waits";

  // The default client trusts only the system's roots.
  EXPECT_FALSE(get(Client(), "https://localhost:" + port + "/"));
  // Plain HTTP to the TLS port gets no HTTP answer.
  ClientOptions quick;
  quick.timeout = 2s;
  EXPECT_FALSE(get(Client(quick), "http://localhost:" + port + "/"));
}

// ---- Client redirects and time limits ----

TEST(Client, RedirectsReplayOrDropTheBodyAndGuardCredentials) {
  TestServer target(echo);
  TestServer origin([&](Request& r, ResponseWriter& w) {
    if (r.path == "/same") {
      redirect(w, r, "/echo", 307);
    } else if (r.path == "/echo") {
      echo(r, w);
    } else if (r.path == "/other") {
      redirect(w, r, target.url("/landed"), 307);
    } else if (r.path == "/see-other") {
      redirect(w, r, target.url("/landed"), 303);
    } else {
      redirect(w, r, r.path, 302);  // a loop
    }
  });
  Client client;
  ClientRequest req;
  req.method = "POST";
  req.body = "payload";
  req.header.set("Authorization", "Bearer secret");

  req.url = origin.url("/same");
  auto same = client.send(req);
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_EQ(same->header.get("X-Method"), "POST");
  EXPECT_EQ(same->body, "payload");
  EXPECT_EQ(same->header.get("X-Authorization"), "Bearer secret");

  req.url = origin.url("/other");
  auto other = client.send(req);
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ(other->header.get("X-Method"), "POST");
  EXPECT_EQ(other->body, "payload");
  EXPECT_EQ(other->header.get("X-Authorization"), "") << "credentials went on to another host";
  EXPECT_EQ(other->url, target.url("/landed"));

  req.url = origin.url("/see-other");
  auto seeOther = client.send(req);
  ASSERT_TRUE(seeOther) << seeOther.error().text();
  EXPECT_EQ(seeOther->header.get("X-Method"), "GET");
  EXPECT_EQ(seeOther->body, "");

  req.url = origin.url("/loop");
  auto loop = client.send(req);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().text(), "Get \"" + origin.url("/loop") + "\": stopped after 10 redirects");

  ClientOptions noFollow;
  noFollow.followRedirects = false;
  req.url = origin.url("/same");
  auto raw = Client(noFollow).send(req);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 307);
  EXPECT_EQ(raw->header.get("Location"), "/echo");

  ClientOptions hooked;
  hooked.checkRedirect = [](const Redirect& redirect) {
    return Error::message("refused " + redirect.next.url.substr(redirect.next.url.rfind('/')));
  };
  auto refused = Client(hooked).send(req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Post \"" + origin.url("/same") + "\": refused /echo");
}

TEST(Client, TimeLimitEndsASlowExchange) {
  std::promise<void> release;
  auto released = release.get_future().share();
  TestServer ts([&](Request&, ResponseWriter& w) {
    (void)released.wait_for(10s);
    w.write("late");
  });
  ClientOptions quick;
  quick.timeout = 200ms;
  auto res = get(Client(quick), ts.url("/"));
  release.set_value();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is(korvand::ErrTimeout)) << res.error().text();
}

}  // namespace
}  // namespace korvand::httpx
