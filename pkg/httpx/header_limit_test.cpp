// Tests of the time limit on a request's header: it bounds each header from
// the moment the server waits for it, whatever arrives meanwhile, and a
// kept-open connection's next header gets a limit of its own, however long
// the connection has lived.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/httpx/server.h"
#include "pkg/httpx/testing/server.h"
#include "tests/support/network.h"

namespace korvand::httpx {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::TestServer;
using testsupport::RawClient;

constexpr auto kLimit = 300ms;

void noContent(Request&, ResponseWriter& w) { w.writeHeader(204); }

TEST(HeaderLimit, EachHeaderIsCutOffAtItsLimitAndOnlyThen) {
  const std::string kRequest = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    bool runInline;       // the handler runs on the network thread
    int repliesFirst;     // requests served before the header that stalls
    Clock::duration gap;  // from the start of each wait until its request is sent
    bool trickle;         // the stalled header keeps coming a byte at a time
  };
  const std::vector<Case> cases = {
      {"a header that stops", false, 0, 0ms, false},
      {"a header that trickles in and never ends", false, 0, 0ms, true},
      {"the header after a request sent late in its own limit", false, 1, 200ms, false},
      {"the same with handlers on the network thread", true, 1, 200ms, false},
      {"a connection used past many limits, then trickling", true, 8, 100ms, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.headerTimeout = kLimit;
    if (c.runInline) options.runsInline = [](const Request&) { return true; };
    TestServer ts(noContent, options);
    RawClient raw(ts.address, 5s);
    // The server waits for a header from the connection's start, and
    // again from each reply: it may take kLimit, not more.
    auto waitFrom = Clock::now();
    for (int i = 0; i < c.repliesFirst; ++i) {
      // Late in the wait: the limit the wait after it has runs past the
      // one armed for this one.
      std::this_thread::sleep_for(c.gap);
      raw.send(kRequest);
      ASSERT_TRUE(raw.readHead().starts_with("HTTP/1.1 204")) << "reply " << i;
      waitFrom = Clock::now();
    }
    raw.send("GET / HTTP/1.1\r\n");
    if (c.trickle) {
      // A byte of one endless field every 20 ms, until the server closes.
      raw.send("X-Slow: ");
      while (Clock::now() - waitFrom < 10 * kLimit && raw.sendUnlessClosed("x")) std::this_thread::sleep_for(20ms);
    }
    auto got = raw.readUntilClosed();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - waitFrom);
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.bytes, "");
    // Not before its own limit, whatever limits came before it, and not
    // long after it.
    EXPECT_GE(took, kLimit - 20ms) << took.count() << " ms";
    EXPECT_LT(took, kLimit + 1500ms) << took.count() << " ms";
  }
}

// A kept-open connection whose requests keep coming is served for as long
// as they do, however many limits it outlives.
TEST(HeaderLimit, AConnectionThatKeepsSendingOutlivesManyLimits) {
  ServerOptions options;
  options.headerTimeout = kLimit;
  TestServer ts(noContent, options);
  RawClient raw(ts.address, 5s);
  auto start = Clock::now();
  int served = 0;
  while (Clock::now() - start < 4 * kLimit) {
    raw.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(raw.readHead().starts_with("HTTP/1.1 204")) << "after " << served << " replies";
    ++served;
    std::this_thread::sleep_for(kLimit / 3);
  }
  EXPECT_GE(served, 8);
}

}  // namespace
}  // namespace korvand::httpx
