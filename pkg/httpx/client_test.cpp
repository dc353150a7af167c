// The HTTP client's per-request switches and its redirect hook, against the
// package's own server.
#include "pkg/httpx/client.h"

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/httpx/testing/server.h"
#include "pkg/iopool/iopool.h"

namespace korvand::httpx {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;

// Answers "/from" with a 307 to a relative address; every other path echoes the Authorization it
// received as X-Seen-Auth, so a test can read from the final answer what the followed request
// carried.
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

// The same client sends the same request twice and only `returnRedirects` differs, so the flag
// alone decides between the raw 307 and the answer of "/to", although the options follow redirects
// by default.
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
  // The hook writes to locals by reference, which is fine because `send` blocks until the
  // exchange, hook calls included, has ended.
  options.checkRedirect = [&](const Redirect& r) -> Error {
    for (const auto& made : r.via) seenVia.push_back(made.method + " " + made.url + " " + made.body);
    seenLocation = std::string(r.location);
    // `next` refers to the request about to go to "/to", so a header set here is sent with it and
    // comes back in X-Seen-Auth.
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
  // One redirect means one earlier request. An ASSERT, since the next line indexes the vector.
  ASSERT_EQ(seenVia.size(), 1u);
  EXPECT_EQ(seenVia[0], "POST " + ts.url("/from") + " ");  // bodies are left out of the chain
  EXPECT_EQ(seenLocation, "/to");
}

// With no overall deadline, Limits takes now + 200 ms as the header deadline. It is set before the
// request is written and still stands while the header is awaited, which is where this exchange
// runs out of time.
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
  // Released before the assertions: a failing ASSERT returns at once, and `ts` is destroyed before
  // the promise, so its handler could still be waiting out its 10 s.
  release.set_value();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is(korvand::ErrTimeout)) << res.error().text();
  EXPECT_GE(took, 200ms);
  // Well under the handler's 10 s, so passing shows that the client gave up by itself and did not
  // wait for "late".
  EXPECT_LT(took, 5s);
}

// When the length is announced, readKnownLength takes at most 1 MiB per read, so 5 MiB needs
// several reads and several steps of growth.
TEST(ClientRequests, LargeBodiesOfKnownLengthArriveWhole) {
  std::string big(5 << 20, '\0');
  // The pattern repeats every 251 bytes (0, 131, 11, ...). As 251 does not divide a power of two,
  // a lost or doubled 1 MiB piece shifts the rest and fails the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  TestServer ts([&](Request&, ResponseWriter& w) { w.write(big); });
  Client client;
  ClientRequest req;
  req.url = ts.url("/");
  // Bounds each wait for more bytes, not the whole transfer; the deadline is renewed before every
  // read.
  req.bodyIdleTimeout = 2s;
  for (int i = 0; i < 3; ++i) {  // the connection is reused with nothing left over
    auto res = client.send(req);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->body, big);
  }
}

// ---- response bodies and their bounds ----

// A peer on a loopback port that answers with exact bytes, as a proxy or a
// server: it takes one connection, keeps the head of the request it reads,
// sends `answer` back and closes.
class OneAnswerPeer {
 public:
  explicit OneAnswerPeer(std::string answer)
      : thread_([this, answer = std::move(answer)] {
          boost::asio::ip::tcp::socket socket(io_);
          acceptor_.accept(socket);
          boost::asio::streambuf buffer;
          boost::system::error_code ec;
          // May read past the blank line, so `head_` can also hold the start of a request body.
          // The error code keeps a failed read from throwing out of the thread, which would end
          // the process.
          boost::asio::read_until(socket, buffer, "\r\n\r\n", ec);
          auto data = buffer.data();
          head_.set_value(std::string(boost::asio::buffers_begin(data), boost::asio::buffers_end(data)));
          // A client that refuses the body may hang up before all of it is written; that too ends
          // in `ec` and not in an exception.
          boost::asio::write(socket, boost::asio::buffer(answer), ec);
        }) {}
  // Waits for the one connection to be served, so a client must connect to every peer that is
  // made.
  ~OneAnswerPeer() { thread_.join(); }

  // `userinfo` comes with its "@", as in "user:secret@". No slash ends the result, so callers add
  // the path.
  std::string url(std::string_view userinfo = "") const {
    return "http://" + std::string(userinfo) + "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  // Blocks until the request's head was read. Call it once at most: a promise hands out its future
  // a single time.
  std::string head() { return head_.get_future().get(); }

 private:
  boost::asio::io_context io_;
  // Port 0 lets the system pick a free one. The acceptor listens from its construction on, so a
  // client may connect before the thread reaches accept.
  boost::asio::ip::tcp::acceptor acceptor_{io_, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  std::promise<std::string> head_;
  // Declared last, so that the thread starts only after the members it uses are constructed.
  std::thread thread_;
};

// Chunked and UntilClose leave the length unknown and go through the parser and GrowingBody;
// Length goes through readKnownLength.
enum class Framing { Chunked, UntilClose, Length };

// `body` as a whole answer in `framing`, chunked in pieces of 64 KiB.
std::string answerOf(Framing framing, const std::string& body) {
  switch (framing) {
    case Framing::Chunked: {
      std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
      constexpr size_t kChunk = 64 << 10;
      for (size_t at = 0; at < body.size(); at += kChunk) {
        // `substr` cuts the last piece to what is left: 70,000 bytes become chunks of 65,536 and
        // 4,464, with the sizes "10000" and "1170" in hex.
        std::string_view piece = std::string_view(body).substr(at, kChunk);
        out += fmt::format("{:x}\r\n", piece.size());
        out += piece;
        out += "\r\n";
      }
      return out + "0\r\n\r\n";
    }
    case Framing::UntilClose:
      // Only the close marks the end of this body; it comes when the peer's socket leaves scope.
      return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;
    case Framing::Length:
      return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  return {};
}

// A body takes no more room than it may hold: at most the limit when its
// length is not known ahead, at most its length when it is. Growing a string
// by appending doubles its capacity past either, so that a body of the
// limit's size could cost twice the limit.
TEST(ClientBodies, ABodysCapacityStaysWithinWhatItMayHold) {
  constexpr uint64_t kLimit = 3 << 20;
  struct Case {
    std::string name;
    Framing framing;
    size_t size;
    uint64_t room;  // the most capacity allowed
  };
  // Unknown lengths may take room up to the limit, known ones only up to themselves. For half the
  // limit and a bit, 1,576,963 bytes, doubling 1 MiB of room would overshoot; makeRoom sees that
  // it passes half the bound and asks for the exact length.
  const Case cases[] = {
      {"chunked, near the limit", Framing::Chunked, kLimit - 100, kLimit},
      {"chunked, at the limit", Framing::Chunked, kLimit, kLimit},
      {"chunked, small", Framing::Chunked, 70'000, kLimit},
      {"until the connection closes, near the limit", Framing::UntilClose, kLimit - 100, kLimit},
      {"known length, near the limit", Framing::Length, kLimit - 100, kLimit - 100},
      {"known length, half the limit and a bit", Framing::Length, (kLimit >> 1) + 4099, (kLimit >> 1) + 4099},
      {"known length, small", Framing::Length, 70'000, 70'000},
  };
  for (const Case& c : cases) {
    std::string body(c.size, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 % 251);
    OneAnswerPeer peer(answerOf(c.framing, body));
    ClientRequest req;
    req.url = peer.url() + "/";
    req.maxResponseBytes = kLimit;
    auto res = Client().send(req);
    ASSERT_TRUE(res) << c.name << ": " << res.error().text();
    // Compared inside EXPECT_TRUE so that a mismatch reports a size and not megabytes of body.
    EXPECT_TRUE(res->body == body) << c.name << ": " << res->body.size() << " bytes";
    // Says something about the reading code because readResponseOver moves the string into the
    // answer; a copy could have a different capacity.
    EXPECT_LE(res->body.capacity(), c.room) << c.name;
  }
}

// One byte over is the smallest body that must fail. readKnownLength checks no limit itself, so
// the Length case relies on the parser refusing the announced length with the header.
TEST(ClientBodies, ABodyOverTheLimitIsRefusedWhateverItsFraming) {
  constexpr uint64_t kLimit = 3 << 20;
  const std::string body(kLimit + 1, 'x');
  for (Framing framing : {Framing::Chunked, Framing::UntilClose, Framing::Length}) {
    OneAnswerPeer peer(answerOf(framing, body));
    ClientRequest req;
    req.url = peer.url() + "/";
    req.maxResponseBytes = kLimit;
    auto res = Client().send(req);
    ASSERT_FALSE(res) << static_cast<int>(framing);
    EXPECT_TRUE(res.error().is(ErrResponseTooLarge)) << res.error().text();
    // The number is the limit, 3 << 20, not the size of the body.
    EXPECT_EQ(res.error().text(), "Get \"" + req.url + "\": the answer is larger than 3145728 bytes");
  }
}

// ---- on an I/O pool ----

// A client on a pool of several threads: its requests, their cancels and its
// kept connections share one strand, so requests from many threads at once
// each get their own answer, and a cancel ends a held request at once.
TEST(ClientOnAPool, ConcurrentRequestsAndACancelFromManyThreads) {
  std::promise<void> release;
  auto released = release.get_future().share();
  TestServer ts([&](Request& req, ResponseWriter& w) {
    if (req.path == "/held") (void)released.wait_for(10s);
    w.write(req.path);
  });
  // Declared before the client, so it is destroyed after it, as the client requires.
  iopool::IoPool io{4};
  Client client({}, io);
  auto cancel = sync::makeSignal();
  // The async policy matters: a deferred call would first run at `held.get()`, after the cancel,
  // and no request would ever be held.
  auto held = std::async(std::launch::async, [&] {
    ClientRequest req;
    req.url = ts.url("/held");
    req.cancel = cancel;
    return client.send(req);
  });
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 16; ++i) {
    // `i` is copied because the loop moves on while the task runs; the client is shared by
    // reference on purpose.
    answers.push_back(std::async(std::launch::async, [&, i] {
      std::string got;
      for (int round = 0; round < 5; ++round) {
        ClientRequest req;
        req.url = ts.url("/" + std::to_string(i));
        auto res = client.send(req);
        // An error's text takes the answer's place, so a failed comparison shows the cause.
        got += res ? res->body + ";" : res.error().text();
      }
      return got;
    }));
  }
  for (int i = 0; i < 16; ++i) {
    std::string one = "/" + std::to_string(i) + ";";
    // For i = 3 this expects "/3;" five times; an answer delivered to the wrong caller would show
    // another path. Collecting all 16 first also keeps the held request pending beside them.
    EXPECT_EQ(answers[static_cast<size_t>(i)].get(), one + one + one + one + one);
  }
  cancel->close();
  auto res = held.get();
  // Only after `held.get()`, so that the handler's answer cannot race the cancel, and before the
  // assertions, so that a failure does not leave the handler waiting.
  release.set_value();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is(ErrCanceled)) << res.error().text();
}

// ---- proxies ----

TEST(ClientProxy, ChosenFromTheEnvironment) {
  // Each proxy is set in one spelling only, one upper and one lower case, so both have to be
  // looked up. The NO_PROXY entries have stray spaces, a leading dot and a port.
  std::map<std::string, std::string> env{{"HTTPS_PROXY", "proxy:3128"},
                                         {"http_proxy", "http://plain:8080"},
                                         {"NO_PROXY", " internal.example , .corp:8443,10.1.2.3"}};
  // Reads `env` by reference, so the later change to NO_PROXY is seen without a new lookup.
  EnvLookup lookup = [&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  struct Case {
    std::string url, proxy;
  };
  // An empty proxy means a direct connection. Names match at a dot only, so "xinternal.example" is
  // still proxied, and ".corp:8443" applies to that port alone, so "b.corp" on the default https
  // port is proxied too.
  for (const Case& c : std::vector<Case>{
           {"https://usage.example/api", "http://proxy:3128"},
           {"http://usage.example/api", "http://plain:8080"},
           {"https://internal.example/x", ""},
           {"https://a.internal.example/x", ""},
           {"https://xinternal.example/x", "http://proxy:3128"},
           {"https://b.corp:8443/x", ""},
           {"https://b.corp/x", "http://proxy:3128"},
           {"http://10.1.2.3/x", ""},
           {"http://127.0.0.1:9/x", ""},
           {"http://[::1]:9/x", ""},
           {"http://LocalHost:9/x", ""},
       }) {
    EXPECT_EQ(proxyFromEnvironment(c.url, lookup), c.proxy) << c.url;
  }
  env["NO_PROXY"] = "*";
  EXPECT_EQ(proxyFromEnvironment("https://usage.example/api", lookup), "");
  EXPECT_EQ(proxyFromEnvironment("https://usage.example/api", [](const std::string&) { return std::nullopt; }), "");
}

// Sends one GET with a fresh client whose hook names `proxy` whatever the URL, so no connection is
// shared between calls.
Result<ClientResponse> sendThrough(const std::string& proxy, const std::string& url) {
  ClientOptions options;
  options.proxy = [proxy](const std::string&) { return proxy; };
  ClientRequest req;
  req.url = url;
  return Client(options).send(req);
}

// A plain request goes to the proxy whole: the full address in the request
// line, the origin's host, and the proxy's credentials.
TEST(ClientProxy, PlainRequestGoesThroughTheProxyWithItsCredentials) {
  OneAnswerPeer proxy("HTTP/1.1 200 OK\r\nContent-Length: 14\r\nConnection: close\r\n\r\nfrom the proxy");
  auto res = sendThrough(proxy.url("user:secret@"), "http://usage.example:81/x?a=1");
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, "from the proxy");
  std::string head = proxy.head();
  // writeRequestOver puts the whole URL in the request line only when there is a proxy and the
  // connection is not TLS; otherwise it sends just the target.
  EXPECT_TRUE(head.starts_with("GET http://usage.example:81/x?a=1 HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("\r\nHost: usage.example:81\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nProxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"), std::string::npos) << head;
}

// An https request asks the proxy for a tunnel first, with the credentials
// on the CONNECT and not on the request inside it.
TEST(ClientProxy, HttpsAsksForATunnelAndReportsItsRefusal) {
  // The refusal ends the exchange before any TLS handshake, so a peer that speaks plain HTTP is
  // enough here.
  OneAnswerPeer proxy("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
  auto res = sendThrough(proxy.url("user:secret@"), "https://usage.example/api");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(),
            "Get \"https://usage.example/api\": proxy refused the tunnel: 407 Proxy Authentication Required");
  std::string head = proxy.head();
  // The URL names no port, so the tunnel is asked for with https's default, 443.
  EXPECT_TRUE(head.starts_with("CONNECT usage.example:443 HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("\r\nProxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"), std::string::npos) << head;
}

// Two schemes that are not http, and an http address without a host. Nothing listens for these:
// the error is about the address itself and carries no method and URL in front.
TEST(ClientProxy, AProxyThatIsNotPlainHTTPIsRefused) {
  for (const char* proxy : {"https://proxy:3128", "socks5://proxy:1080", "http://"}) {
    ClientOptions options;
    options.proxy = [&](const std::string&) { return std::string(proxy); };
    ClientRequest req;
    req.url = "http://usage.example/x";
    auto res = Client(options).send(req);
    ASSERT_FALSE(res) << proxy;
    EXPECT_TRUE(res.error().text().starts_with("invalid proxy address ")) << res.error().text();
  }
}

}  // namespace
}  // namespace korvand::httpx
