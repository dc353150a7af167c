// The real node's parts: their order, the addresses they give one another,
// what a failure to open leaves behind, and HTTPS on the API port.
#include "cmd/korvand-meta/assembly/assembly.h"

#include <regex>

#include <gtest/gtest.h>

#include "logger/writer.h"
#include "pkg/httpx/client.h"
#include "pkg/iopool/iopool.h"
#include "tests/support/network.h"
#include "tests/support/scratch_dir.h"

namespace korvand::cmd::korvand_meta::assembly {
namespace {

using testsupport::ScratchDir;

// Starts whole meta nodes inside the test process and judges them from outside, through the list
// of unclosed parts, error texts, the captured log and real requests. A config goes into a Node,
// whose server opens the parts that assembleNode lists. The config asks for port 0 on both
// listeners, so the real HTTP port is known only from the log, and only after Open has bound it.
// The scratch directory is declared before the node in each test, so the node is destroyed first.
std::shared_ptr<meta::Config> nodeConfig(const ScratchDir& dir) {
  auto config = std::make_shared<meta::Config>(meta::NewConfig());
  config->Meta->Dir = dir.path("meta");
  // Opening the store returns only once there is a leader, and a lone node gets one by starting
  // the election itself.
  config->Meta->SingleServer = true;
  config->Meta->BindAddress = "127.0.0.1:0";
  config->Meta->HTTPBindAddress = "127.0.0.1:0";
  config->Meta->HeartbeatTimeout = toml::Duration(200'000'000);
  config->Meta->ElectionTimeout = toml::Duration(200'000'000);
  config->ReportingDisabled = true;
  return config;
}

Result<httpx::ClientResponse> get(const std::string& url, httpx::ClientOptions options = {}) {
  // Set after the caller's options arrive, so these two values win over whatever was passed; the
  // TLS hook is kept.
  options.timeout = std::chrono::seconds(5);
  options.followRedirects = false;
  httpx::ClientRequest req;
  req.url = url;
  return httpx::Client(options).send(req);
}

// A server over the real parts, logging into `logs`.
struct Node {
  explicit Node(std::shared_ptr<meta::Config> config) {
    // Google Test's ASSERT macros cannot be used in a constructor, so a failure here leaves the
    // server null and each test asserts on it before going on.
    auto made = run::NewServer(std::move(config), {"9.9", "", "", ""}, assembleNode);
    EXPECT_TRUE(made) << made.error().text();
    if (!made) return;
    server = std::move(*made);
    // Must come before Open: httpAddr searches this log for an info line in its JSON form, so
    // another encoding or a higher level would leave it empty.
    server->WithLogger(logger::Logger::make(logger::Encoding::JSON, logger::Level::Info, logs));
  }
  // The HTTP address the node logged it listens on; empty before.
  std::string httpAddr() const {
    std::smatch found;
    std::string text = logs->str();
    if (!std::regex_search(text, found, std::regex(R"re(Listening on HTTP"[^\n]*"addr":"([^"]+)")re"))) return {};
    return found[1];
  }

  // Declared before the server and so destroyed after it; the constructor body also needs it ready
  // when it builds the logger.
  std::shared_ptr<logger::StringWriter> logs = std::make_shared<logger::StringWriter>();
  std::unique_ptr<run::Server> server;
};

TEST(Assembly, PartsOpenInOrderAndTheNodeServesUntilClosed) {
  ScratchDir dir;
  Node node(nodeConfig(dir));
  ASSERT_TRUE(node.server);
  // An Error tests true when it holds a failure, so ASSERT_FALSE here means that opening
  // succeeded.
  ASSERT_FALSE(node.server->Open());
  EXPECT_TRUE(node.server->MetaServiceReady->closed());
  // The list runs in closing order, the last part opened first.
  EXPECT_EQ(node.server->unclosedParts(),
            (std::vector<std::string>{"meta client", "HTTP server", "meta handler", "meta store", "RPC pool",
                                      "HTTP listener", "cluster listener"}));

  // The ports the listeners were given reach the store: the leader it names
  // is this node's Raft address, not port 0.
  std::string httpAddr = node.httpAddr();
  ASSERT_TRUE(httpAddr.starts_with("127.0.0.1:")) << node.logs->str();
  auto ping = get("http://" + httpAddr + "/ping");
  ASSERT_TRUE(ping) << ping.error().text();
  EXPECT_EQ(ping->status, 200);
  EXPECT_EQ(ping->header.get("X-Zozoruvu-Version"), "9.9");
  EXPECT_TRUE(std::regex_match(ping->body, std::regex(R"re(\{"addr":"127\.0\.0\.1:[1-9][0-9]*"\})re"))) << ping->body;

  EXPECT_FALSE(node.server->Close());
  EXPECT_TRUE(node.server->unclosedParts().empty());
  EXPECT_FALSE(get("http://" + httpAddr + "/ping")) << "the HTTP port is closed";
}

TEST(Assembly, AuthWithoutTheInternalSecretFailsBeforeTheHTTPPortIsBound) {
  ScratchDir dir;
  auto config = nodeConfig(dir);
  config->Meta->AuthEnabled = true;
  Node node(config);
  ASSERT_TRUE(node.server);
  // listenHTTP checks the secret before it creates the HTTP server, and metaServicePart puts "open
  // meta service: " in front of the message.
  EXPECT_EQ(node.server->Open().text(),
            "open meta service: internal-shared-secret is blank and must be set in config when auth is enabled");
  EXPECT_EQ(node.httpAddr(), "") << "no HTTP listener was bound";
  // The part that failed is listed too, so its close function runs as well and must cope with a
  // half-made part: here closeHTTPListener finds no server at all.
  EXPECT_EQ(node.server->unclosedParts(), (std::vector<std::string>{"HTTP listener", "cluster listener"}));
  EXPECT_FALSE(node.server->Close());
}

// A part that fails to open leaves the parts before it open; closing closes
// them, so the ports they held are free again.
TEST(Assembly, AFailedPartLeavesThePartsBeforeItToClose) {
  ScratchDir dir;
  iopool::IoPool io{1};
  // The acceptor holds its port until the test ends, so the node's bind to the same address must
  // fail. It uses the pool's executor, hence the pool is declared first.
  auto held = testsupport::loopbackAcceptor(io.executor());
  auto config = nodeConfig(dir);
  config->Meta->HTTPBindAddress = "127.0.0.1:" + std::to_string(held.local_endpoint().port());
  Node node(config);
  ASSERT_TRUE(node.server);
  Error err = node.server->Open();
  EXPECT_TRUE(err.text().starts_with("open meta service: listen tcp 127.0.0.1:")) << err.text();
  EXPECT_EQ(node.server->unclosedParts(), (std::vector<std::string>{"HTTP listener", "cluster listener"}));
  EXPECT_FALSE(node.server->Close());
  EXPECT_TRUE(node.server->unclosedParts().empty());
}

TEST(Assembly, ServesHTTPSWithTheConfiguredKeyPair) {
  ScratchDir dir;
  const auto& cert = testsupport::testCertificate();
  dir.write("cert.pem", cert.certificatePem);
  dir.write("key.pem", cert.privateKeyPem);
  auto config = nodeConfig(dir);
  // These settings serve both sides: the node's own meta client also speaks HTTPS to this port
  // while Open runs.
  config->Meta->HTTPSEnabled = true;
  config->Meta->HTTPSCertificate = dir.path("cert.pem");
  config->Meta->HTTPSPrivateKey = dir.path("key.pem");
  config->Meta->HTTPSInsecureTLS = true;
  Node node(config);
  ASSERT_TRUE(node.server);
  ASSERT_FALSE(node.server->Open());
  httpx::ClientOptions trusting;
  trusting.tls = [](ssl_ctx_st* ctx) {
    testsupport::trustTestCertificate(ctx);
    return Error{};
  };
  std::string httpAddr = node.httpAddr();
  std::string port = httpAddr.substr(httpAddr.rfind(':'));
  auto res = get("https://localhost" + port + "/ping", trusting);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 200);
  EXPECT_FALSE(get("http://localhost" + port + "/ping")) << "plain HTTP gets no answer";
  EXPECT_FALSE(node.server->Close());
}

}  // namespace
}  // namespace korvand::cmd::korvand_meta::assembly
