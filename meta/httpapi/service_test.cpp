// The meta service's open and close order, addresses and HTTPS.
#include "meta/httpapi/service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "meta/httpapi/fake_store_test.h"
#include "pkg/httpx/client.h"
#include "pkg/iopool/iopool.h"
#include "tcp/test_support.h"

namespace korvand::meta::httpapi {
namespace {

using testing::FakeStore;

// A multiplexer on loopback with the Raft listener registered.
struct RaftPort {
  iopool::IoPool io{1};
  tcp::MuxPtr mux = tcp::NewMux();
  tcp::ListenerPtr listener = mux->listen(8);
  std::string port;

  RaftPort() {
    auto acceptor = tcp::testing::loopbackAcceptor(io.executor());
    port = std::to_string(acceptor.local_endpoint().port());
    boost::asio::co_spawn(io.executor(), mux->serve(std::move(acceptor)), boost::asio::detached);
  }
  ~RaftPort() {
    mux->closeListener();
    io.stop();
  }
};

struct Fixture {
  RaftPort raft;
  FakeStore* store = nullptr;  // owned by the service once made
  int storesMade = 0;
  StoreParts parts;

  Result<std::unique_ptr<Service>> make(std::function<void(Config&)> configure = {}) {
    Config config = NewConfig();
    config.Meta->HTTPBindAddress = ":0";
    config.Meta->BindAddress = ":0";
    if (configure) configure(config);
    auto s = Service::NewService(config);
    if (!s) return s;
    (*s)->RaftListener = raft.listener;
    (*s)->SetVersion("9.9");
    (*s)->newStore = [this](const StoreParts& p) {
      ++storesMade;
      parts = p;
      auto made = std::make_unique<FakeStore>();
      store = made.get();
      return made;
    };
    return s;
  }
};

Result<httpx::ClientResponse> ping(const std::string& url, httpx::ClientOptions options = {}) {
  options.timeout = std::chrono::seconds(5);
  httpx::ClientRequest req;
  req.url = url;
  return httpx::Client(options).send(req);
}

void servePing(Service& s) {
  s.Handler()->handleGet("/ping", "ping", [](httpx::Request&, httpx::ResponseWriter& w) { w.write("pong"); });
}

TEST(Service, OpensWithDynamicPortsServesAndCloses) {
  Fixture f;
  auto s = f.make();
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_FALSE((*s)->Open());
  std::string httpAddr = (*s)->HTTPAddr();
  ASSERT_TRUE(httpAddr.starts_with(":")) << httpAddr;
  EXPECT_NE(httpAddr, ":0");
  EXPECT_EQ((*s)->RemoteHTTPAddr(), "localhost" + httpAddr);
  EXPECT_EQ((*s)->RaftAddr(), ":" + f.raft.port);
  EXPECT_EQ((*s)->RemoteRaftAddr(), "localhost:" + f.raft.port);
  EXPECT_EQ(f.parts.remoteHTTPAddr, "localhost" + httpAddr) << "the store records addresses others can dial";
  EXPECT_EQ(f.parts.remoteRaftAddr, "localhost:" + f.raft.port);
  EXPECT_EQ(f.store->opens, 1);

  servePing(**s);
  auto res = ping("http://127.0.0.1" + httpAddr + "/ping");
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, "pong");
  EXPECT_EQ(res->header.get("X-Zozoruvu-Version"), "9.9");

  EXPECT_FALSE((*s)->Close());
  EXPECT_EQ(f.store->closes, 1);
  EXPECT_TRUE((*s)->Handler()->isClosed());
  EXPECT_FALSE(ping("http://127.0.0.1" + httpAddr + "/ping")) << "the listener is closed";
}

TEST(Service, RemoteAddresses) {
  struct Case {
    std::string remoteHostname, bind, want;
  } cases[] = {
      {"node1.example", ":0", "node1.example:"},
      {"::1", ":0", "[::1]:"},
      {"", "0.0.0.0:0", "localhost:"},
      {"node1.example", "127.0.0.1:0", "127.0.0.1:"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto s = f.make([&](Config& config) {
      config.Meta->RemoteHostname = c.remoteHostname;
      config.Meta->HTTPBindAddress = c.bind;
    });
    ASSERT_TRUE(s);
    ASSERT_FALSE((*s)->Open());
    std::string port = (*s)->HTTPAddr().substr((*s)->HTTPAddr().rfind(':') + 1);
    EXPECT_EQ((*s)->RemoteHTTPAddr(), c.want + port) << c.remoteHostname << " " << c.bind;
    EXPECT_FALSE((*s)->Close());
  }
}

TEST(Service, AuthWithoutInternalSecretFailsBeforeAnythingOpens) {
  Fixture f;
  auto s = f.make([](Config& config) { config.Meta->AuthEnabled = true; });
  ASSERT_TRUE(s);
  Error err = (*s)->Open();
  EXPECT_EQ(err.text(), "internal-shared-secret is blank and must be set in config when auth is enabled");
  EXPECT_EQ(f.storesMade, 0);
  EXPECT_EQ((*s)->HTTPAddr(), ":0") << "no listener was bound";
  EXPECT_FALSE((*s)->Close());
}

TEST(Service, CloseAfterAFailedOpenClosesWhatWasBuilt) {
  Fixture f;
  auto s = f.make();
  ASSERT_TRUE(s);
  (*s)->newStore = [&f](const StoreParts&) {
    auto made = std::make_unique<FakeStore>();
    made->openError = Error::message("raft: cannot open");
    f.store = made.get();
    return made;
  };
  EXPECT_EQ((*s)->Open().text(), "raft: cannot open");
  EXPECT_EQ((*s)->Handler(), nullptr) << "no handler after a failed store";
  std::string httpAddr = (*s)->HTTPAddr();
  EXPECT_FALSE((*s)->Close());
  EXPECT_EQ(f.store->closes, 1);
}

TEST(Service, CloseReturnsTheFirstErrorAndStillClosesTheRest) {
  Fixture f;
  auto s = f.make();
  ASSERT_TRUE(s);
  ASSERT_FALSE((*s)->Open());
  servePing(**s);
  f.store->closeError = Error::message("raft shutdown failed");
  EXPECT_EQ((*s)->Close().text(), "raft shutdown failed");
  EXPECT_FALSE(ping("http://127.0.0.1" + (*s)->HTTPAddr() + "/ping")) << "the listener was closed all the same";
}

TEST(Service, BadTLSSettingsAreRefusedWhenBuilt) {
  Config config = NewConfig();
  config.TLS.Ciphers = {"NO_SUCH_CIPHER"};
  auto s = Service::NewService(config);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("tls configuration: unknown cipher suite: \"NO_SUCH_CIPHER\""))
      << s.error().text();
}

TEST(ServiceDeathTest, OpenWithoutRaftListenerIsAProgrammingError) {
  Config config = NewConfig();
  auto s = Service::NewService(config);
  ASSERT_TRUE(s);
  EXPECT_DEATH((void)(*s)->Open(), "no raft listener set");
}

TEST(Service, ServesHTTPSWithTheConfiguredKeyPair) {
  auto dir = std::filesystem::temp_directory_path() / ("httpapi-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto& cert = tcp::testing::testCertificate();
  std::ofstream(dir / "cert.pem") << cert.certificatePem;
  std::ofstream(dir / "key.pem") << cert.privateKeyPem;
  Fixture f;
  auto s = f.make([&](Config& config) {
    config.Meta->HTTPSEnabled = true;
    config.Meta->HTTPSCertificate = (dir / "cert.pem").string();
    config.Meta->HTTPSPrivateKey = (dir / "key.pem").string();
    config.Meta->HTTPSInsecureTLS = true;
  });
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_FALSE((*s)->Open());
  servePing(**s);
  httpx::ClientOptions trusting;
  trusting.tls = [](ssl_ctx_st* ctx) {
    tcp::testing::trustTestCertificate(ctx);
    return Error{};
  };
  auto res = ping("https://localhost" + (*s)->HTTPAddr() + "/ping", trusting);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, "pong");
  EXPECT_FALSE(ping("http://localhost" + (*s)->HTTPAddr() + "/ping")) << "plain HTTP gets no answer";
  EXPECT_FALSE((*s)->Close());
  std::filesystem::remove_all(dir);
}

TEST(ErrorQueue, SendWaitsForTheReceiverAndCloseReleasesBoth) {
  ErrorQueue q;
  auto sent = std::async(std::launch::async, [&] { return q.send(Error::message("listener failed")); });
  auto got = q.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text(), "listener failed");
  EXPECT_TRUE(sent.get());
  auto unsent = std::async(std::launch::async, [&] { return q.send(Error::message("late")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  q.close();
  EXPECT_FALSE(unsent.get());
  EXPECT_FALSE(q.receive());
}

}  // namespace
}  // namespace korvand::meta::httpapi
