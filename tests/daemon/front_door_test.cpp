// The node's HTTP port under requests no client of ours would send: each is
// refused or answered, and the node goes on serving.
#include <algorithm>

#include <gtest/gtest.h>

#include "meta/internal/envelope.h"
#include "meta/internal/meta.pb.h"
#include "tests/daemon/testing/meta_process.h"
#include "tests/daemon/testing/raw_http.h"

namespace korvand::daemon_test {
namespace {

constexpr const char* kAuthSettings =
    "auth-enabled = true\n"
    "shared-secret = \"front-door-shared\"\n"
    "internal-shared-secret = \"front-door-internal\"\n";

// GET /ping on a connection of its own: auth off answers 200; auth on, with
// no administrator yet and no credentials, 400 ("must create admin user first").
int pingStatus(const std::string& address) {
  return statusOf(rawExchange(address, "GET /ping HTTP/1.1\r\nHost: meta\r\nConnection: close\r\n\r\n", 10s));
}

TEST(FrontDoor, OversizedHeaderFieldsAreRefusedAndTheNodeServesOn) {
  struct Case {
    const char* name;
    std::string field;  // one header line, without its line end
    bool refused;       // 431; else answered as /ping always is
  };
  const std::string big64k(65'534, 'a');
  const std::string big200k(200'000, 'a');
  const std::vector<Case> cases = {
      {"value of 65,534 bytes", "X-Big: " + big64k, false},
      {"value of 200,000 bytes", "X-Big: " + big200k, true},
      {"name of 65,534 bytes", std::string(65'534, 'X') + ": 1", false},
      {"name of 200,000 bytes", std::string(200'000, 'X') + ": 1", true},
      {"bearer credentials of 65,534 bytes", "Authorization: Bearer " + std::string(65'534 - 7, 't'), false},
      {"bearer credentials of 100 KB", "Authorization: Bearer " + std::string(100'000, 't'), true},
      {"cookie of 100 KB", "Cookie: c=" + std::string(100'000, 'c'), true},
  };
  for (bool auth : {false, true}) {
    SCOPED_TRACE(auth ? "auth on" : "auth off");
    testsupport::ScratchDir scratch;
    MetaProcess node(scratch.path(), KORVAND_META_BINARY, auth ? kAuthSettings : "");
    node.start(/*singleServer=*/true);
    const int alive = auth ? 400 : 200;
    ASSERT_TRUE(waitUntil([&] { return pingStatus(node.httpAddr()) == alive; }, 60s, 50ms)) << node.stderrText();

    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::string request = "GET /ping HTTP/1.1\r\nHost: meta\r\n" + c.field + "\r\nConnection: close\r\n\r\n";
      int status = statusOf(rawExchange(node.httpAddr(), request, 10s));
      if (c.refused) {
        EXPECT_EQ(status, 431);
      } else {
        // A bearer token that is no token is refused as such with auth on.
        EXPECT_TRUE(status == alive || (auth && status == 401)) << status;
      }
      ASSERT_FALSE(node.wait(0ms)) << "the node ended:\n" << node.stderrText();
      EXPECT_EQ(pingStatus(node.httpAddr()), alive);
    }
    EXPECT_EQ(node.stderrText().find("terminate called"), std::string::npos);
    node.signal(SIGTERM);
    EXPECT_EQ(node.wait(40s), 0);
  }
}

// The value of a reply's field, its name compared without regard to case.
std::string replyField(const std::string& reply, std::string name) {
  std::string lower = reply.substr(0, reply.find("\r\n\r\n"));
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  size_t at = lower.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  size_t start = at + name.size() + 4;
  return reply.substr(start, reply.find("\r\n", start) - start);
}

std::string executeRequest(const std::string& database) {
  pinternal::CreateDatabaseCommand payload;
  payload.set_name(database);
  auto command = meta::internal::encodeCommand(meta::internal::CommandType::CreateDatabaseCommand, std::nullopt,
                                               payload);
  EXPECT_TRUE(command) << command.error().text();
  return "POST /execute HTTP/1.1\r\nHost: meta\r\nConnection: close\r\nContent-Type: "
         "application/octet-stream\r\nContent-Length: " +
         std::to_string(command->size()) + "\r\n\r\n" + *command;
}

// Ten thousand open connections: clients that sent nothing yet, clients
// sending a header that never ends, and long-polls. None holds a thread of
// the node; a new client's /ping and /execute are answered, and the write
// answers every long-poll.
TEST(FrontDoor, TenThousandConnectionsWithLongPollsLeaveRoomForNewClients) {
  constexpr size_t kSilent = 4000, kSlow = 4000, kPolls = 2000;
  constexpr size_t kAll = kSilent + kSlow + kPolls;
  if (!raiseDescriptorLimit(kAll + 512)) {
    GTEST_SKIP() << "the descriptor hard limit is below " << kAll + 512 << ": ten thousand connections cannot be opened";
  }
  testsupport::ScratchDir scratch;
  MetaProcess node(scratch.path(), KORVAND_META_BINARY);
  node.start(/*singleServer=*/true);
  ASSERT_TRUE(node.waitForPing(60s)) << node.stderrText();
  std::string first = rawExchange(node.httpAddr(), "GET /ping HTTP/1.1\r\nHost: meta\r\nConnection: close\r\n\r\n", 10s);
  std::string index = replyField(first, "ZozoruVU-MetaIndex");
  ASSERT_FALSE(index.empty()) << first;

  Crowd crowd(node.httpAddr());
  ASSERT_TRUE(crowd.open(kSilent, ""));
  ASSERT_TRUE(crowd.open(kSlow, "GET /ping HTTP/1.1\r\nHost: meta\r\nX-Slow: "));
  ASSERT_TRUE(crowd.open(kPolls, "GET /?index=" + index + " HTTP/1.1\r\nHost: meta\r\n\r\n"));
  // Nothing has been written, so no long-poll is answered.
  EXPECT_EQ(crowd.readUntil(kSilent + kSlow, kAll, [](const std::string& r, bool) { return !r.empty(); }, 500ms), 0u);

  // A generous bound: the point is that new clients get in at all.
  constexpr auto kBound = 2s;
  std::vector<double> pings;
  for (int i = 0; i < 20; ++i) {
    auto start = std::chrono::steady_clock::now();
    std::string reply = rawExchange(node.httpAddr(), "GET /ping HTTP/1.1\r\nHost: meta\r\nConnection: close\r\n\r\n", 10s);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(statusOf(reply), 200) << reply.substr(0, 200);
    EXPECT_LT(took, kBound);
  }
  auto start = std::chrono::steady_clock::now();
  std::string executed = rawExchange(node.httpAddr(), executeRequest("crowd"), 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kBound);
  ASSERT_EQ(statusOf(executed), 200) << executed.substr(0, 200);
  auto response = meta::internal::decodeResponse(executed.substr(executed.find("\r\n\r\n") + 4));
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->Error, "");

  size_t answered = crowd.readUntil(kSilent + kSlow, kAll, [](const std::string& r, bool) { return wholeReply(r); }, 60s);
  EXPECT_EQ(answered, kPolls);
  size_t ok = 0;
  for (size_t i = kSilent + kSlow; i < kAll; ++i) ok += statusOf(crowd.received(i)) == 200 ? 1 : 0;
  EXPECT_EQ(ok, kPolls);
  ASSERT_FALSE(node.wait(0ms)) << node.stderrText();
  // The limit the node runs with is in its log.
  EXPECT_NE(node.stderrText().find("msg=\"Open file limit\""), std::string::npos) << node.stderrText();
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait(40s), 0);
}

}  // namespace
}  // namespace korvand::daemon_test
