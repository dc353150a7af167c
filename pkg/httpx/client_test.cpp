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
#include <gtest/gtest.h>

#include "pkg/httpx/testing/server.h"
#include "pkg/iopool/iopool.h"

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
  EXPECT_TRUE(res.error().is(korvand::ErrTimeout)) << res.error().text();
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
  iopool::IoPool io{4};
  Client client({}, io);
  auto cancel = sync::makeSignal();
  auto held = std::async(std::launch::async, [&] {
    ClientRequest req;
    req.url = ts.url("/held");
    req.cancel = cancel;
    return client.send(req);
  });
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 16; ++i) {
    answers.push_back(std::async(std::launch::async, [&, i] {
      std::string got;
      for (int round = 0; round < 5; ++round) {
        ClientRequest req;
        req.url = ts.url("/" + std::to_string(i));
        auto res = client.send(req);
        got += res ? res->body + ";" : res.error().text();
      }
      return got;
    }));
  }
  for (int i = 0; i < 16; ++i) {
    std::string one = "/" + std::to_string(i) + ";";
    EXPECT_EQ(answers[static_cast<size_t>(i)].get(), one + one + one + one + one);
  }
  cancel->close();
  auto res = held.get();
  release.set_value();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is(ErrCanceled)) << res.error().text();
}

// ---- proxies ----

TEST(ClientProxy, ChosenFromTheEnvironment) {
  std::map<std::string, std::string> env{{"HTTPS_PROXY", "proxy:3128"},
                                         {"http_proxy", "http://plain:8080"},
                                         {"NO_PROXY", " internal.example , .corp:8443,10.1.2.3"}};
  EnvLookup lookup = [&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  struct Case {
    std::string url, proxy;
  };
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

// A proxy stand-in on a loopback port: it takes one connection, keeps the
// head of the request it reads and sends `answer` back.
class ProxyStandIn {
 public:
  explicit ProxyStandIn(std::string answer)
      : thread_([this, answer = std::move(answer)] {
          boost::asio::ip::tcp::socket socket(io_);
          acceptor_.accept(socket);
          boost::asio::streambuf buffer;
          boost::system::error_code ec;
          boost::asio::read_until(socket, buffer, "\r\n\r\n", ec);
          auto data = buffer.data();
          head_.set_value(std::string(boost::asio::buffers_begin(data), boost::asio::buffers_end(data)));
          boost::asio::write(socket, boost::asio::buffer(answer), ec);
        }) {}
  ~ProxyStandIn() { thread_.join(); }

  std::string url(std::string_view userinfo = "") const {
    return "http://" + std::string(userinfo) + "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  std::string head() { return head_.get_future().get(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  std::promise<std::string> head_;
  std::thread thread_;
};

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
  ProxyStandIn proxy("HTTP/1.1 200 OK\r\nContent-Length: 14\r\nConnection: close\r\n\r\nfrom the proxy");
  auto res = sendThrough(proxy.url("user:secret@"), "http://usage.example:81/x?a=1");
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, "from the proxy");
  std::string head = proxy.head();
  EXPECT_TRUE(head.starts_with("GET http://usage.example:81/x?a=1 HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("\r\nHost: usage.example:81\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nProxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"), std::string::npos) << head;
}

// An https request asks the proxy for a tunnel first, with the credentials
// on the CONNECT and not on the request inside it.
TEST(ClientProxy, HttpsAsksForATunnelAndReportsItsRefusal) {
  ProxyStandIn proxy("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
  auto res = sendThrough(proxy.url("user:secret@"), "https://usage.example/api");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(),
            "Get \"https://usage.example/api\": proxy refused the tunnel: 407 Proxy Authentication Required");
  std::string head = proxy.head();
  EXPECT_TRUE(head.starts_with("CONNECT usage.example:443 HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("\r\nProxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"), std::string::npos) << head;
}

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
