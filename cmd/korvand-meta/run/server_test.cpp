// The server over the node's real parts: construction, their order, the
// addresses they give one another, what a failure to open leaves behind,
// a close held up by the cluster port, HTTPS on the API port, and the usage
// report.
#include "cmd/korvand-meta/run/server.h"

#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/korvand-meta/run/testing/accepted.h"
#include "cmd/korvand-meta/run/testing/node_config.h"
#include "cmd/korvand-meta/usage-client/testing/stub_endpoint.h"
#include "logger/writer.h"
#include "meta/client/client.h"
#include "pkg/httpx/client.h"
#include "pkg/iopool/iopool.h"
#include "tests/support/network.h"
#include "tests/support/scratch_dir.h"

namespace korvand::cmd::korvand_meta::run {
namespace {

using testsupport::ScratchDir;
using usage_client::testing::StubEndpoint;

// A single node on loopback ports the system picks, without the usage report.
std::shared_ptr<meta::Config> configIn(const ScratchDir& dir) {
  auto config = std::make_shared<meta::Config>(meta::NewConfig());
  config->Meta->Dir = dir.path("meta");
  config->Meta->SingleServer = true;
  // The ports picked are read back from the node's log, through Node::httpAddr and
  // Node::clusterAddr.
  config->Meta->BindAddress = "127.0.0.1:0";
  config->Meta->HTTPBindAddress = "127.0.0.1:0";
  config->Meta->HeartbeatTimeout = toml::Duration(200'000'000);
  config->Meta->ElectionTimeout = toml::Duration(200'000'000);
  config->ReportingDisabled = true;
  return config;
}

// `options` is taken by value, so a caller's TLS hook is kept while the two fields below are
// overwritten. The timeout bounds a request to a port that never answers, and without redirects
// the status is the node's own.
Result<httpx::ClientResponse> get(const std::string& url, httpx::ClientOptions options = {}) {
  options.timeout = std::chrono::seconds(5);
  options.followRedirects = false;
  httpx::ClientRequest req;
  req.url = url;
  return httpx::Client(options).send(req);
}

// A server logging into `logs`.
struct Node {
  // A constructor cannot use the ASSERT macros, so a failed NewServer is recorded and `server`
  // stays null; a test asserts `node.server` before it goes on. The version "9.9" comes back in
  // the ping header and in the usage report.
  explicit Node(std::shared_ptr<meta::Config> config, logger::Encoding encoding = logger::Encoding::JSON) {
    auto made = NewServer(std::move(config), {"9.9", "", "", ""});
    EXPECT_TRUE(made) << made.error().text();
    if (!made) return;
    server = std::move(*made);
    // The logger goes in before Open, because the listeners log their addresses while opening and
    // the address methods below search that log.
    server->WithLogger(logger::Logger::make(encoding, logger::Level::Info, logs));
  }
  // The HTTP address the node logged it listens on; empty before.
  std::string httpAddr() const {
    std::smatch found;
    std::string text = logs->str();
    if (!std::regex_search(text, found, std::regex(R"re(Listening on HTTP"[^\n]*"addr":"([^"]+)")re"))) return {};
    return found[1];
  }
  std::string clusterAddr() const { return testing::loggedClusterAddress(logs->str()); }

  // Declared before `server` and so destroyed after it: the log is still there while the server
  // goes down.
  std::shared_ptr<logger::StringWriter> logs = std::make_shared<logger::StringWriter>();
  std::unique_ptr<Server> server;
};

// The reverse of the opening order. The usage report is no part and is absent here; while it runs,
// unclosedParts names it after these.
const std::vector<std::string> kEveryPartInClosingOrder = {
    "meta client", "HTTP server", "meta handler", "meta store", "RPC pool", "HTTP listener", "cluster listener"};

// ---- construction ----

TEST(NewServer, FailuresOfTheEarlySteps) {
  ScratchDir dir;
  dir.write("file", "");
  auto config = configIn(dir);
  // The parent of the meta directory is a regular file here, so creating the directory fails with
  // "Not a directory".
  config->Meta->Dir = dir.path("file/meta");
  auto server = NewServer(config, {});
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().text(), "mkdir all: mkdir " + dir.path("file/meta") + ": Not a directory");

  // Each case starts from a fresh config, since NewServer writes into the one it is given.
  config = configIn(dir);
  config->TLS.MinVersion = "tls0.9";
  server = NewServer(config, {});
  ASSERT_FALSE(server);
  EXPECT_TRUE(server.error().text().starts_with("tls configuration: ")) << server.error().text();

  config = configIn(dir);
  // JSON cut off after the key. The error names this file and not a held lock, so the failed call
  // before it left the directory free.
  dir.write("meta/node.json", "{\"ID\":");
  server = NewServer(config, {});
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().text(), dir.path("meta/node.json") + ": unexpected end of JSON input");
}

// One server at a time on a meta directory: the second is refused naming
// the directory and the holder, and the directory is free once the first
// has gone.
TEST(NewServer, ASecondServerOnTheDirectoryIsRefused) {
  ScratchDir dir;
  auto first = NewServer(configIn(dir), {});
  ASSERT_TRUE(first) << first.error().text();
  auto second = NewServer(configIn(dir), {});
  ASSERT_FALSE(second);
  // Both servers live in this process, so the holder's pid is the test's own. Position 0 means
  // that the message begins with this text; more may follow it.
  EXPECT_EQ(second.error().text().find(dir.path("meta") + " is in use by another process (pid " +
                                       std::to_string(::getpid()) + ")"),
            0u)
      << second.error().text();
  // Destroys a server that was never opened or closed; the directory lock is its member and goes
  // with it.
  first->reset();
  auto third = NewServer(configIn(dir), {});
  EXPECT_TRUE(third) << third.error().text();
}

TEST(NewServer, PreparesIdentityAddressesAndTLS) {
  ScratchDir dir;
  auto config = configIn(dir);
  config->Meta->BindAddress = ":8089";
  config->TLS.MinVersion = "tls1.2";
  dir.write("node.json", "{\"ID\":12}");  // one directory up: moved inside
  auto server = NewServer(config, {});
  ASSERT_TRUE(server) << server.error().text();
  EXPECT_EQ((*server)->Node.ID, 12u);
  // Mode 0700: the directory is open to its owner alone.
  EXPECT_EQ(std::filesystem::status(dir.path("meta")).permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(dir.read("meta/node.json"), "{\"ID\":12}");
  // The top-level address was empty and is filled from [meta] bind-address, in the caller's own
  // config object.
  EXPECT_EQ(config->BindAddress, ":8089");
  EXPECT_EQ((*server)->BindAddress, ":8089");
  ASSERT_TRUE(config->Meta->TLS);
  // 0x0303 is the protocol number of TLS 1.2, the minimum set above.
  EXPECT_EQ(config->Meta->TLS->minVersion, 0x0303);
}

TEST(Server, RemoteAddresses) {
  struct Case {
    std::string hostname, address, remote;
  };
  for (const Case& c : std::vector<Case>{
           {"", ":8089", "localhost:8089"},
           {"node1", ":8089", "node1:8089"},
           {"node1", "10.0.0.5:8089", "10.0.0.5:8089"},
           {"node1", "0.0.0.0:8089", "node1:8089"},
           {"node1", "[::]:8089", "node1:8089"},
           {"node1", "no-port", "no-port"},
       }) {
    ScratchDir dir;
    auto config = configIn(dir);
    config->Hostname = c.hostname;
    auto server = NewServer(config, {});
    ASSERT_TRUE(server);
    EXPECT_EQ((*server)->remoteAddr(c.address), c.remote) << c.address;
  }
}

TEST(Server, TopLevelBindAddressIsReportedButNotReplaced) {
  ScratchDir dir;
  auto config = configIn(dir);
  config->Meta->BindAddress = ":8089";
  config->Meta->HTTPBindAddress = ":8091";
  // TCPAddr reads this top-level value, while the listener's BindAddress and the address announced
  // by the meta client still come from [meta] bind-address.
  config->BindAddress = "other:1";
  auto server = NewServer(config, {});
  ASSERT_TRUE(server);
  EXPECT_EQ((*server)->TCPAddr(), "other:1");
  EXPECT_EQ((*server)->BindAddress, ":8089");
  EXPECT_EQ((*server)->HTTPAddr(), "localhost:8091");
  EXPECT_EQ((*server)->MetaClientTCPAddr(), "localhost:8089");
}

TEST(BuildInfo, Text) {
  // The fields are declared version, commit, branch, tags, but the text puts the branch before the
  // commit; four different letters would show a swap.
  EXPECT_EQ((BuildInfo{"v", "c", "b", "t"}).String(), "version v, branch b, commit c, tags t");
}

// ---- lifecycle ----

TEST(Server, PartsOpenInOrderAndTheNodeServesUntilClosed) {
  ScratchDir dir;
  Node node(configIn(dir));
  ASSERT_TRUE(node.server);
  EXPECT_TRUE(node.server->unclosedParts().empty());  // nothing opened yet
  // An Error is true when it holds a failure, so ASSERT_FALSE means success here. A Result is the
  // other way round: true when it holds a value.
  ASSERT_FALSE(node.server->Open());
  EXPECT_TRUE(node.server->MetaServiceReady->closed());
  EXPECT_EQ(node.server->unclosedParts(), kEveryPartInClosingOrder);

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
  EXPECT_FALSE(node.server->Close());  // once only
}

TEST(Server, AuthWithoutTheInternalSecretFailsBeforeTheHTTPPortIsBound) {
  ScratchDir dir;
  auto config = configIn(dir);
  config->Meta->AuthEnabled = true;
  Node node(config);
  ASSERT_TRUE(node.server);
  EXPECT_EQ(node.server->Open().text(),
            "open meta service: internal-shared-secret is blank and must be set in config when auth is enabled");
  EXPECT_EQ(node.httpAddr(), "") << "no HTTP listener was bound";
  // The HTTP listener is listed although its open failed: a part counts from the moment its open
  // starts. The RPC pool and the parts after it never started, so they are absent.
  EXPECT_EQ(node.server->unclosedParts(), (std::vector<std::string>{"HTTP listener", "cluster listener"}));
  EXPECT_FALSE(node.server->Close());
}

// A part that fails to open leaves the parts before it open; closing closes
// them, so the ports they held are free again.
TEST(Server, AFailedPartLeavesThePartsBeforeItToClose) {
  ScratchDir dir;
  iopool::IoPool io{1};
  // Keeps the port taken for the whole test, so that the node's HTTP listener cannot bind it. It
  // runs on `io`, which therefore has to be declared first.
  auto held = testsupport::loopbackAcceptor(io.executor());
  auto config = configIn(dir);
  config->Meta->HTTPBindAddress = "127.0.0.1:" + std::to_string(held.local_endpoint().port());
  Node node(config);
  ASSERT_TRUE(node.server);
  Error err = node.server->Open();
  EXPECT_TRUE(err.text().starts_with("open meta service: listen tcp 127.0.0.1:")) << err.text();
  EXPECT_EQ(node.server->unclosedParts(), (std::vector<std::string>{"HTTP listener", "cluster listener"}));
  EXPECT_FALSE(node.server->Close());
  EXPECT_TRUE(node.server->unclosedParts().empty());

  std::string clusterAddr = node.clusterAddr();
  ASSERT_FALSE(clusterAddr.empty()) << node.logs->str();
  auto again = configIn(dir);
  again->Meta->BindAddress = clusterAddr;
  // The first server object still exists in `node` and may hold its directory lock, so the next
  // one gets a directory of its own.
  again->Meta->Dir = dir.path("other");
  Node next(again);
  ASSERT_TRUE(next.server);
  EXPECT_FALSE(next.server->Open()) << "the cluster port is free again";
  EXPECT_FALSE(next.server->Close());
}

// A connection to the cluster port that never sends its header byte keeps
// the multiplexer's accept loop from ending: the cluster listener is named
// as still closing, and after the close's limit its failure is the answer
// of Close, which still finishes.
TEST(Server, AConnectionWithoutItsHeaderByteHoldsTheClusterListenersClose) {
  ScratchDir dir;
  Node node(configIn(dir));
  ASSERT_TRUE(node.server);
  ASSERT_FALSE(node.server->Open());
  testsupport::RawClient silent(node.clusterAddr());
  // Close must not start before the multiplexer has taken the connection, or nothing would hold up
  // its accept loop.
  ASSERT_TRUE(testing::waitUntilAccepted(node.clusterAddr())) << "the cluster port never took the connection";
  ASSERT_TRUE(get("http://" + node.httpAddr() + "/ping")) << "the node runs";

  Error closed;
  // Close blocks here, so it runs on a thread of its own while this one polls unclosedParts.
  // `closed` is read only after the join and needs no lock.
  std::thread closer([&] { closed = node.server->Close(); });
  // The cluster listener closes last, so a list with it alone means the six other parts are done.
  // This is an EXPECT because an early return would destroy a thread not yet joined, which ends
  // the process.
  EXPECT_TRUE(testsupport::waitUntil(
      [&] { return node.server->unclosedParts() == std::vector<std::string>{"cluster listener"}; },
      std::chrono::seconds(9)))
      << "still closing";
  closer.join();
  EXPECT_EQ(closed.text(), "close cluster listener: the cluster port's accept loop did not end");
  // A part whose close failed counts as closed too.
  EXPECT_TRUE(node.server->unclosedParts().empty());
}

TEST(Server, ServesHTTPSWithTheConfiguredKeyPair) {
  ScratchDir dir;
  const auto& cert = testsupport::testCertificate();
  dir.write("cert.pem", cert.certificatePem);
  dir.write("key.pem", cert.privateKeyPem);
  auto config = configIn(dir);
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

// ---- usage report ----

std::shared_ptr<meta::Config> reportingConfig(const ScratchDir& dir) {
  auto config = configIn(dir);
  config->ReportingDisabled = false;
  return config;
}

// The report carries this node's identity and what its metadata holds.
TEST(UsageReport, SentWhenTheServerOpens) {
  ScratchDir dir;
  std::filesystem::create_directories(dir.path("meta"));
  dir.write("meta/node.json", "{\"ID\":5}\n");
  uint64_t clusterID = 0;
  std::string clusterAddr, httpAddr;  // kept for the second start: Raft knows the node by its address
  {
    // The first run only fills the metadata, with reporting off. The end of the block destroys the
    // node without a call to Close, which has to free the directory lock and both ports, as the
    // second node takes them again.
    Node first(configIn(dir));
    ASSERT_TRUE(first.server);
    ASSERT_FALSE(first.server->Open());
    auto client = meta::client::Client::NewClient(services::meta::Config{}, nullptr, "");
    ASSERT_FALSE(client->SetMetaServers({first.httpAddr()}));
    ASSERT_FALSE(client->Open());
    for (const char* name : {"db0", "db1", "db2"}) ASSERT_TRUE(client->CreateDatabase(name)) << name;
    clusterID = client->ClusterID();
    ASSERT_FALSE(client->Close());
    ASSERT_NE(clusterID, 0u);
    // Read inside the block, because the log that holds the addresses goes with `first`.
    clusterAddr = first.clusterAddr();
    httpAddr = first.httpAddr();
  }

  StubEndpoint stub;
  auto config = reportingConfig(dir);
  config->Meta->BindAddress = clusterAddr;
  config->Meta->HTTPBindAddress = httpAddr;
  // Logfmt because the last check looks for the `msg="..."` form; the addresses are known already,
  // so httpAddr is not needed.
  Node node(config, logger::Encoding::Logfmt);
  ASSERT_TRUE(node.server);
  // Set before Open, which starts the report.
  node.server->UsageURL = stub.url();
  ASSERT_FALSE(node.server->Open());
  ASSERT_TRUE(stub.waitForRequests(1, 60));
  // Close joins the report's thread, so the requests counted after it are final.
  ASSERT_FALSE(node.server->Close());
  auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/v1/usage/zozoruvu");
  // The whole body is compared, so key order and types count: both IDs are strings, the number of
  // databases is a number. The 5 comes from node.json and the 3 from the databases created above.
  EXPECT_EQ(requests[0].body, R"([{"tags":null,"values":{"arch":"amd64","cluster_id":")" + std::to_string(clusterID) +
                                  R"(","num_databases":3,"os":"linux","server_id":"5","version":"9.9"}}])");
  EXPECT_NE(node.logs->str().find("msg=\"Sending anonymous usage statistics to " + stub.url() +
                                  "\" service=metastore"),
            std::string::npos)
      << node.logs->str();
}

TEST(UsageReport, DisabledSendsNothing) {
  ScratchDir dir;
  StubEndpoint stub;
  Node node(configIn(dir));
  ASSERT_TRUE(node.server);
  node.server->UsageURL = stub.url();
  ASSERT_FALSE(node.server->Open());
  EXPECT_EQ(node.server->unclosedParts(), kEveryPartInClosingOrder);
  ASSERT_FALSE(node.server->Close());
  // Checked after Close, when no report could still be on its way.
  EXPECT_TRUE(stub.requests().empty());
}

TEST(UsageReport, HangingEndpointDoesNotHoldUpTheShutdown) {
  ScratchDir dir;
  StubEndpoint stub;
  stub.hang();
  Node node(reportingConfig(dir));
  ASSERT_TRUE(node.server);
  node.server->UsageURL = stub.url();
  ASSERT_FALSE(node.server->Open());
  // Makes sure that the report is in the middle of its request when Close is called; otherwise the
  // test could pass without a hanging request to end.
  ASSERT_TRUE(stub.waitForRequests(1, 60));
  std::vector<std::string> running = kEveryPartInClosingOrder;
  running.emplace_back("usage report");
  EXPECT_EQ(node.server->unclosedParts(), running);
  auto started = std::chrono::steady_clock::now();
  ASSERT_FALSE(node.server->Close());
  // Far below the report's own 60 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

}  // namespace
}  // namespace korvand::cmd::korvand_meta::run
