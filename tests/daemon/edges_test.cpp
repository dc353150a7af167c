// What a real node does at its edges with what it must not take as sent:
// restore bodies that would add up, names the user routes refuse arriving
// by the command road, and a profiler asked for without an administrator.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "meta/internal/meta.pb.h"
#include "pkg/jsonio/base64.h"
#include "pkg/jwt/jwt.h"
#include "tests/daemon/testing/meta_commands.h"
#include "tests/daemon/testing/raw_http.h"

namespace korvand::daemon_test {
namespace {

pid_t pidOf(MetaProcess& node) {
  pid_t pid = 0;
  (void)waitUntil(
      [&] {
        pid = static_cast<pid_t>(std::atol(readFile(node.dir() / "korvand-meta.pid").c_str()));
        return pid > 0;
      },
      10s, 20ms);
  return pid;
}

// The process's peak resident size since its last reset, in bytes.
size_t peakResident(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    long kb = 0;
    if (std::sscanf(line.c_str(), "VmHWM: %ld kB", &kb) == 1) return static_cast<size_t>(kb) << 10;
  }
  return 0;
}

void resetPeakResident(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// A restore body of `length` bytes whose data is no base64: the node reads
// all of it, decodes it and refuses it (400).
int postRestoreBody(const std::string& address, size_t length) {
  return postRestore(address, R"({"data":")", 'A', R"(!"})", length);
}

TEST(NodeEdges, RestoreBodiesAreReadOneAtATime) {
  constexpr size_t kBody = size_t{256} << 20;
  constexpr int kBodies = 8;
  testsupport::ScratchDir scratch;
  MetaProcess node(scratch.path(), KORVAND_META_BINARY);
  node.start(/*singleServer=*/true);
  ASSERT_TRUE(node.waitForPing(60s)) << node.stderrText();
  pid_t pid = pidOf(node);
  ASSERT_GT(pid, 0);
  resetPeakResident(pid);

  std::vector<int> statuses(kBodies);
  std::vector<std::thread> senders;
  for (int i = 0; i < kBodies; ++i) {
    senders.emplace_back([&, i] { statuses[i] = postRestoreBody(node.httpAddr(), kBody); });
  }
  for (std::thread& t : senders) t.join();
  ASSERT_FALSE(node.wait(0ms)) << node.stderrText();

  int read = 0, refused = 0;
  for (int status : statuses) {
    EXPECT_TRUE(status == 400 || status == 503) << status;
    read += status == 400;
    refused += status == 503;
  }
  EXPECT_GE(read, 1);
  EXPECT_GE(refused, 1) << "bodies that came while one was read";
  const size_t peak = peakResident(pid);
  std::printf("%d bodies of %zu MiB: %d read, %d refused; peak %zu MiB\n", kBodies, kBody >> 20, read, refused,
              peak >> 20);
#ifndef __SANITIZE_THREAD__  // the sanitizer's shadow of every byte written counts as resident
  EXPECT_LT(peak, 2 * kBody);
#endif

  // Refused while another ran, not for good: a body sent afterwards is read.
  EXPECT_EQ(postRestoreBody(node.httpAddr(), 1 << 20), 400);
}

// A command of `type` whose payload's field 1 is `name`, whatever its bytes:
// made with a stand-in of the same length, so that this process's own
// encoder never sees the name.
template <typename Payload>
std::string withName(meta::internal::CommandType type, Payload payload, const std::string& name) {
  const std::string standIn(name.size(), 'Q');
  payload.set_name(standIn);
  auto bytes = meta::internal::encodeCommand(type, std::nullopt, payload);
  EXPECT_TRUE(bytes) << bytes.error().text();
  std::string out = bytes.value_or("");
  out.replace(out.find(standIn), standIn.size(), name);
  return out;
}

std::string createUser(const std::string& name) {
  pinternal::CreateUserCommand payload;
  payload.set_hash("$2a$10$abcdefghijklmnopqrstuu");
  return withName(meta::internal::CommandType::CreateUserCommand, payload, name);
}

// Sets [logging] `format` in the node's configuration file.
void logAs(MetaProcess& node, const std::string& format) {
  std::string conf = readFile(node.dir() / "korvand-meta.conf");
  const std::string table = "[logging]\n";
  conf.insert(conf.find(table) + table.size(), "format = \"" + format + "\"\n");
  std::ofstream(node.dir() / "korvand-meta.conf") << conf;
}

TEST(NodeEdges, NamesTheRoutesRefuseAreRefusedOnTheCommandRoadAndTheLogStaysJSON) {
  testsupport::ScratchDir scratch;
  MetaProcess node(scratch.path(), KORVAND_META_BINARY);
  logAs(node, "json");
  node.start(/*singleServer=*/true);
  ASSERT_TRUE(node.waitForPing(60s)) << node.stderrText();

  const std::string nul("ua\0b", 4);
  using meta::internal::CommandType;
  struct Case {
    std::string command;
    const char* error;
  } cases[] = {
      {createUser(nul), "name holds a NUL byte"},
      {createUser("u\xff\xfe"), "name is not valid UTF-8"},
      {withName(CommandType::CreateRoleCommand, pinternal::CreateRoleCommand{}, "r\xc3"), "name is not valid UTF-8"},
      {withName(CommandType::CreateDatabaseCommand, pinternal::CreateDatabaseCommand{}, "d\xed\xa0\x80"),
       "name is not valid UTF-8"},
  };
  // Many times over, as a hostile client would: no command reaches the
  // metadata, and nothing but the node's own log lines reaches its stream.
  for (int round = 0; round < 50; ++round) {
    for (const Case& c : cases) {
      CommandAnswer answer = executeOn(node, node.httpAddr(), c.command);
      ASSERT_EQ(answer.status, 200);
      ASSERT_EQ(answer.error, c.error);
    }
  }
  ASSERT_TRUE(execute(node, node.httpAddr(), createUser("bob")));
  Answer users = node.get("/user");
  ASSERT_EQ(users.status, 200) << users.body;
  EXPECT_TRUE(users.body.starts_with(R"({"users":[{"name":"bob",)")) << users.body;
  EXPECT_EQ(users.body.find("\"name\"", 12), std::string::npos) << "bob alone: " << users.body;
  auto databases = databasesOn(node);
  ASSERT_TRUE(databases);
  EXPECT_TRUE(databases->empty());

  std::istringstream log(node.stderrText());
  int lines = 0;
  for (std::string line; std::getline(log, line);) {
    ++lines;
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    EXPECT_TRUE(!parsed.is_discarded() && parsed.is_object()) << line;
  }
  EXPECT_GT(lines, 0);
}

TEST(NodeEdges, TheProfilerAsksForAnAdministratorWhenAuthenticationIsOn) {
  constexpr const char* kInternalSecret = "edges-internal";
  testsupport::ScratchDir scratch;
  MetaProcess node(scratch.path(), KORVAND_META_BINARY,
                   "auth-enabled = true\nshared-secret = \"edges-shared\"\n"
                   "internal-shared-secret = \"" + std::string(kInternalSecret) + "\"\n");
  node.start(/*singleServer=*/true);
  // Until an administrator exists, a caller without credentials is answered 400.
  ASSERT_TRUE(waitUntil([&] { return node.get("/ping").status == 400; }, 60s, 50ms)) << node.stderrText();
  const std::string admin =
      R"({"action":"create","user":{"name":"admin","password":"admin-pw","permissions":{"":[)"
      R"("CreateDatabase","CreateUserAndRole","DropData","DropDatabase","ManageQuery","ManageContinuousQuery",)"
      R"("ManageShard","ManageSubscription","Monitor","ReadData","ViewAdmin","ViewOskavir","WriteData"]}}})";
  ASSERT_EQ(node.call("POST", "/user", admin, "application/json").status, 200);
  auto basic = [](const std::string& user, const std::string& password) {
    return "Basic " + jsonio::encodeBase64(user + ":" + password);
  };
  auto withAuth = [&](const std::string& method, const std::string& target, const std::string& authorization,
                      std::string body = {}) {
    httpx::ClientRequest req;
    req.method = method;
    req.url = "http://" + node.httpAddr() + target;
    if (!authorization.empty()) req.header.set("Authorization", authorization);
    req.body = std::move(body);
    auto res = httpx::Client().send(std::move(req));
    EXPECT_TRUE(res) << res.error().text();
    return res.value_or(httpx::ClientResponse{});
  };
  ASSERT_EQ(withAuth("POST", "/user", basic("admin", "admin-pw"),
                     R"({"action":"create","user":{"name":"bob","password":"bob-pw"}})")
                .status,
            200);
  auto internal = jwt::sign("HS512", R"({"username":"","exp":)" +
                                         std::to_string(timeutil::Time::now().unixSeconds() + 600) + "}",
                            kInternalSecret);
  ASSERT_TRUE(internal) << internal.error().text();

  struct Case {
    const char* who;
    std::string authorization;
    int status;
    std::string body;  // checked when not empty
  } cases[] = {
      {"no one", "", 401, R"({"error":"unable to parse authentication credentials"})"},
      {"a wrong password", basic("admin", "guess"), 401, R"({"error":"authorization failed"})"},
      {"a user who is no administrator", basic("bob", "bob-pw"), 403,
       R"({"error":"profiling requires administrator credentials"})"},
      {"the administrator", basic("admin", "admin-pw"), 200, ""},
      {"the internal token", "Bearer " + *internal, 200, ""},
  };
  for (const Case& c : cases) {
    for (const char* path : {"/debug/pprof/", "/debug/pprof/cmdline"}) {
      httpx::ClientResponse res = withAuth("GET", path, c.authorization);
      EXPECT_EQ(res.status, c.status) << c.who << " " << path;
      if (!c.body.empty()) EXPECT_EQ(res.body, c.body) << c.who << " " << path;
    }
  }
  EXPECT_NE(withAuth("GET", "/debug/pprof/cmdline", basic("admin", "admin-pw")).body.find("korvand-meta"),
            std::string::npos);
}

}  // namespace
}  // namespace korvand::daemon_test
