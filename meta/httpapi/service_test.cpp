// The meta service's handler wiring, its server settings and the addresses
// other nodes reach it at.
#include "meta/httpapi/service.h"

#include <gtest/gtest.h>

#include "meta/httpapi/testing/fake_store.h"
#include "pkg/httpx/client.h"
#include "tests/support/network.h"
#include "tests/support/scratch_dir.h"

namespace korvand::meta::httpapi {
namespace {

using testing::FakeStore;

// The options are taken by value, so setting the timeout leaves the caller's copy alone. It
// replaces any timeout given and keeps a server that never answers from hanging the test.
Result<httpx::ClientResponse> ping(const std::string& url, httpx::ClientOptions options = {}) {
  options.timeout = std::chrono::seconds(5);
  httpx::ClientRequest req;
  req.url = url;
  return httpx::Client(options).send(req);
}

// The service over a fake store, served with the API's settings on loopback.
struct Served {
  explicit Served(std::function<void(Config&)> configure = {}) {
    // Port 0 lets the system pick a free port, so tests can run side by side; `port` reads back
    // the one chosen.
    config.Meta->HTTPBindAddress = "127.0.0.1:0";
    // Runs before the server settings are derived, so HTTPS changes made here take effect.
    if (configure) configure(config);
    auto options = serverOptions(config, {});
    EXPECT_TRUE(options) << options.error().text();
    // A constructor cannot use the ASSERT macros, so it returns by hand. `http` and `service` then
    // stay null, which the destructor checks for.
    if (!options) return;
    // `service` is still null at this point. The lambda looks it up for each request, which is
    // sound because none is served until `start` at the end.
    http = std::make_unique<httpx::Server>(
        [this](httpx::Request& r, httpx::ResponseWriter& w) { service->Handler()->ServeHTTP(r, w); },
        std::move(*options));
    EXPECT_FALSE(http->listen(config.Meta->HTTPBindAddress));
    service = std::make_unique<Service>(config);
    service->SetVersion("9.9");
    store::Stores stores{.metadata = &store, .membership = &store, .users = &store};
    EXPECT_FALSE(service->Open({stores, nullptr, nullptr, "node1.example:8091", "node1.example:8089"}));
    // Registered after Open, which builds the handler, and before `start`, so no request thread
    // reads the routes while one is added.
    service->Handler()->handleGet("/ping", "ping",
                                 [](httpx::Request&, httpx::ResponseWriter& w) { w.write("pong"); });
    http->start();
  }
  ~Served() {
    // New connections are shut out first, then the handler is closed, while the store it borrows
    // still exists.
    if (http) (void)http->closeListener();
    if (service) (void)service->Close();
  }
  std::string port() const { return http->boundAddress().substr(http->boundAddress().rfind(':')); }

  Config config = NewConfig();
  FakeStore store;
  std::unique_ptr<Service> service;
  std::unique_ptr<httpx::Server> http;  // last: its destruction waits for the requests in flight
};

TEST(Service, WiresTheHandlerToTheStoreAndClosesIt) {
  Served s;
  auto res = ping("http://127.0.0.1" + s.port() + "/ping");
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, "pong");
  EXPECT_EQ(res->header.get("X-Zozoruvu-Version"), "9.9");
  EXPECT_EQ(res->header.get("Zozoruvu-Metaindex"), "42") << "the index comes from the wired store";
  EXPECT_EQ(s.service->RemoteHTTPAddr(), "node1.example:8091");
  EXPECT_EQ(s.service->RemoteRaftAddr(), "node1.example:8089");
  // Close leaves the handler in place, so it can still be asked for its state. The fixture closes
  // the service again afterwards, so a repeated Close is exercised too.
  EXPECT_FALSE(s.service->Close());
  EXPECT_TRUE(s.service->Handler()->isClosed());
}

// Only an empty or wildcard host is replaced, and the port is kept. An IPv6 hostname gains
// brackets, as its own colons would otherwise run into the port.
TEST(Service, RemoteAddresses) {
  struct Case {
    std::string remoteHostname, address, want;
  } cases[] = {
      {"node1.example", ":8091", "node1.example:8091"},
      {"::1", ":8091", "[::1]:8091"},
      {"", "0.0.0.0:8091", "localhost:8091"},
      {"node1.example", "127.0.0.1:8091", "127.0.0.1:8091"},
  };
  for (const auto& c : cases) {
    Config config = NewConfig();
    config.Meta->RemoteHostname = c.remoteHostname;
    EXPECT_EQ(remoteAddress(*config.Meta, c.address), c.want) << c.remoteHostname << " " << c.address;
  }
}

TEST(Service, AKeyPairThatCannotBeReadIsRefused) {
  Config config = NewConfig();
  // Without this the certificate path is not looked at and the settings would be made without
  // error.
  config.Meta->HTTPSEnabled = true;
  config.Meta->HTTPSCertificate = "/nonexistent/cert.pem";
  EXPECT_FALSE(serverOptions(config, {}));
}

TEST(Service, ServesHTTPSWithTheConfiguredKeyPair) {
  testsupport::ScratchDir dir;
  const auto& cert = testsupport::testCertificate();
  dir.write("cert.pem", cert.certificatePem);
  dir.write("key.pem", cert.privateKeyPem);
  Served s([&](Config& config) {
    config.Meta->HTTPSEnabled = true;
    config.Meta->HTTPSCertificate = dir.path("cert.pem");
    config.Meta->HTTPSPrivateKey = dir.path("key.pem");
    config.Meta->HTTPSInsecureTLS = true;
  });
  httpx::ClientOptions trusting;
  // The test certificate has to be trusted explicitly for the client to accept the server.
  trusting.tls = [](ssl_ctx_st* ctx) {
    testsupport::trustTestCertificate(ctx);
    return Error{};
  };
  auto res = ping("https://localhost" + s.port() + "/ping", trusting);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, "pong");
  // The same port is asked without TLS; a failed result is the pass here.
  EXPECT_FALSE(ping("http://localhost" + s.port() + "/ping")) << "plain HTTP gets no answer";
}

}  // namespace
}  // namespace korvand::meta::httpapi
