// The node's HTTP port under requests no client of ours would send: each is
// refused or answered, and the node goes on serving.
#include <gtest/gtest.h>

#include "tests/daemon/meta_process.h"
#include "tests/daemon/raw_http.h"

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
    Scratch scratch;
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

}  // namespace
}  // namespace korvand::daemon_test
