#include "cmd/korvand-meta/run/server.h"

#include <chrono>
#include <condition_variable>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "cmd/korvand-meta/run/test_support.h"
#include "cmd/korvand-meta/usage-client/stub_endpoint.h"

namespace korvand::cmd::korvand_meta::run {
namespace {

using testing::HeldClose;
using testing::ScratchDir;
using usage_client::StubEndpoint;

std::shared_ptr<meta::Config> configIn(const ScratchDir& dir) {
  auto config = std::make_shared<meta::Config>(meta::NewConfig());
  config->Meta->Dir = dir.path("meta");
  config->ReportingDisabled = true;
  return config;
}

AssemblyFactory noParts() {
  return [](Server&) -> Result<Assembly> { return Assembly{}; };
}

// ---- construction ----

TEST(NewServer, FailuresOfTheEarlySteps) {
  ScratchDir dir;
  dir.write("file", "");
  auto config = configIn(dir);
  config->Meta->Dir = dir.path("file/meta");
  auto server = NewServer(config, {}, noParts());
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().text(), "mkdir all: mkdir " + dir.path("file/meta") + ": Not a directory");

  config = configIn(dir);
  config->TLS.MinVersion = "tls0.9";
  server = NewServer(config, {}, noParts());
  ASSERT_FALSE(server);
  EXPECT_TRUE(server.error().text().starts_with("tls configuration: ")) << server.error().text();

  config = configIn(dir);
  dir.write("meta/node.json", "{\"ID\":");
  server = NewServer(config, {}, noParts());
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().text(), dir.path("meta/node.json") + ": unexpected end of JSON input");
}

// One server at a time on a meta directory: the second is refused naming
// the directory and the holder, and the directory is free once the first
// has gone.
TEST(NewServer, ASecondServerOnTheDirectoryIsRefused) {
  ScratchDir dir;
  auto first = NewServer(configIn(dir), {}, noParts());
  ASSERT_TRUE(first) << first.error().text();
  auto second = NewServer(configIn(dir), {}, noParts());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text().find(dir.path("meta") + " is in use by another process (pid " +
                                       std::to_string(::getpid()) + ")"),
            0u)
      << second.error().text();
  first->reset();
  auto third = NewServer(configIn(dir), {}, noParts());
  EXPECT_TRUE(third) << third.error().text();
}

TEST(NewServer, PreparesIdentityAddressesAndTLS) {
  ScratchDir dir;
  auto config = configIn(dir);
  config->TLS.MinVersion = "tls1.2";
  dir.write("node.json", "{\"ID\":12}");  // one directory up: moved inside
  bool assembled = false;
  auto server = NewServer(config, {}, [&](Server& s) -> Result<Assembly> {
    assembled = true;
    EXPECT_EQ(s.Node.ID, 12u);
    return Assembly{};
  });
  ASSERT_TRUE(server) << server.error().text();
  EXPECT_TRUE(assembled);
  EXPECT_EQ(std::filesystem::status(dir.path("meta")).permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(dir.read("meta/node.json"), "{\"ID\":12}");
  EXPECT_EQ(config->BindAddress, ":8089");
  EXPECT_EQ((*server)->BindAddress, ":8089");
  ASSERT_TRUE(config->Meta->TLS);
  EXPECT_EQ(config->Meta->TLS->minVersion, 0x0303);
}

TEST(NewServer, AssemblyErrorsComeBackUnchanged) {
  ScratchDir dir;
  auto server = NewServer(configIn(dir), {}, [](Server&) -> Result<Assembly> {
    return fail(Error::message("no meta service"));
  });
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().text(), "no meta service");
  server = NewServer(configIn(dir), {}, nullptr);
  EXPECT_TRUE(server.error().is(ErrAssemblyMissing));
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
    auto server = NewServer(config, {}, noParts());
    ASSERT_TRUE(server);
    EXPECT_EQ((*server)->remoteAddr(c.address), c.remote) << c.address;
  }
}

TEST(Server, TopLevelBindAddressIsReportedButNotReplaced) {
  ScratchDir dir;
  auto config = configIn(dir);
  config->BindAddress = "other:1";
  auto server = NewServer(config, {}, noParts());
  ASSERT_TRUE(server);
  EXPECT_EQ((*server)->TCPAddr(), "other:1");
  EXPECT_EQ((*server)->BindAddress, ":8089");
  EXPECT_EQ((*server)->HTTPAddr(), "localhost:8091");
  EXPECT_EQ((*server)->MetaClientTCPAddr(), "localhost:8089");
}

TEST(BuildInfo, Text) {
  EXPECT_EQ((BuildInfo{"v", "c", "b", "t"}).String(), "version v, branch b, commit c, tags t");
}

// ---- lifecycle ----

TEST(Server, CloseAfterAFailedOpenClosesWhatWasStarted) {
  ScratchDir dir;
  std::vector<std::string> closed;
  auto server = NewServer(configIn(dir), {}, [&](Server&) -> Result<Assembly> {
    Assembly a;
    a.parts.push_back({"first", nullptr, [&] { return closed.push_back("first"), Error{}; }});
    a.parts.push_back({"second", [] { return Error::message("boom"); }, [&] { return closed.push_back("second"), Error{}; }});
    a.parts.push_back({"third", nullptr, [&] { return closed.push_back("third"), Error{}; }});
    return a;
  });
  ASSERT_TRUE(server);
  EXPECT_EQ((*server)->Open().text(), "boom");
  ASSERT_FALSE((*server)->Close());
  EXPECT_EQ(closed, (std::vector<std::string>{"second", "first"}));
  ASSERT_FALSE((*server)->Close());  // once only
  EXPECT_EQ(closed.size(), 2u);
}

TEST(Server, UnclosedPartsWhileClosing) {
  ScratchDir dir;
  HeldClose blocking;
  auto server = NewServer(configIn(dir), {}, [&](Server&) -> Result<Assembly> {
    Assembly a;
    a.parts.push_back({"listener", nullptr, nullptr});
    a.parts.push_back({"meta service", nullptr, [&] {
                         blocking.close();
                         return Error{};
                       }});
    a.parts.push_back({"meta client", nullptr, nullptr});
    return a;
  });
  ASSERT_TRUE(server);
  EXPECT_TRUE((*server)->unclosedParts().empty());  // nothing opened yet
  ASSERT_FALSE((*server)->Open());
  std::thread closer([&] { EXPECT_FALSE((*server)->Close()); });
  blocking.waitStarted();
  EXPECT_EQ((*server)->unclosedParts(), (std::vector<std::string>{"meta service", "listener"}));
  blocking.release();
  closer.join();
  EXPECT_TRUE((*server)->unclosedParts().empty());
}

// ---- usage report ----

Result<std::unique_ptr<Server>> reportingServer(const ScratchDir& dir, const StubEndpoint& stub,
                                                logger::StringWriter& log) {
  auto config = configIn(dir);
  config->ReportingDisabled = false;
  auto server = NewServer(config, {"1.8.9-c1.8.9", "", "", ""}, [](Server&) -> Result<Assembly> {
    Assembly a;
    a.metadata = [] { return MetadataFacts{77, 3}; };
    return a;
  });
  if (!server) return server;
  (*server)->UsageURL = stub.url();
  auto writer = std::shared_ptr<logger::Writer>(&log, [](logger::Writer*) {});
  (*server)->WithLogger(logger::Logger::make(logger::Encoding::Logfmt, logger::Level::Info, writer));
  return server;
}

TEST(UsageReport, SentWhenTheServerOpens) {
  ScratchDir dir;
  std::filesystem::create_directories(dir.path("meta"));
  dir.write("meta/node.json", "{\"ID\":5}\n");
  StubEndpoint stub;
  logger::StringWriter log;
  auto server = reportingServer(dir, stub, log);
  ASSERT_TRUE(server) << server.error().text();
  ASSERT_FALSE((*server)->Open());
  ASSERT_TRUE(stub.waitForRequests(1, 60));
  ASSERT_FALSE((*server)->Close());
  auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/v1/usage/zozoruvu");
  EXPECT_EQ(requests[0].body,
            R"([{"tags":null,"values":{"arch":"amd64","cluster_id":"77","num_databases":3,"os":"linux",)"
            R"("server_id":"5","version":"1.8.9-c1.8.9"}}])");
  EXPECT_NE(log.str().find("msg=\"Sending anonymous usage statistics to " + stub.url() + "\" service=metastore"),
            std::string::npos)
      << log.str();
}

TEST(UsageReport, DisabledSendsNothing) {
  ScratchDir dir;
  StubEndpoint stub;
  auto config = configIn(dir);
  auto server = NewServer(config, {}, noParts());
  ASSERT_TRUE(server);
  (*server)->UsageURL = stub.url();
  ASSERT_FALSE((*server)->Open());
  EXPECT_TRUE((*server)->unclosedParts().empty());
  ASSERT_FALSE((*server)->Close());
  EXPECT_TRUE(stub.requests().empty());
}

TEST(UsageReport, HangingEndpointDoesNotHoldUpTheShutdown) {
  ScratchDir dir;
  StubEndpoint stub;
  stub.hang();
  logger::StringWriter log;
  auto server = reportingServer(dir, stub, log);
  ASSERT_TRUE(server);
  ASSERT_FALSE((*server)->Open());
  ASSERT_TRUE(stub.waitForRequests(1, 60));
  EXPECT_EQ((*server)->unclosedParts(), std::vector<std::string>{"usage report"});
  auto started = std::chrono::steady_clock::now();
  ASSERT_FALSE((*server)->Close());
  // Far below the report's own 60 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

}  // namespace
}  // namespace korvand::cmd::korvand_meta::run
