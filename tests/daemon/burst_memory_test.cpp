// What a burst of heavy requests leaves behind in the node: large restore
// bodies and many long-polls may take memory and threads while they last,
// but a few seconds after they are over the process is back near its idle
// size, so that bursts do not add up over a node's life.
#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "meta/internal/envelope.h"
#include "meta/internal/meta.pb.h"
#include "tests/daemon/testing/meta_process.h"
#include "tests/daemon/testing/raw_http.h"

namespace korvand::daemon_test {
namespace {

// Resident memory and threads of a process, from /proc/<pid>/status.
struct Footprint {
  long rssKB = 0;
  long threads = 0;
};

Footprint footprintOf(pid_t pid) {
  Footprint f;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    long value = 0;
    if (std::sscanf(line.c_str(), "VmRSS: %ld kB", &value) == 1) f.rssKB = value;
    if (std::sscanf(line.c_str(), "Threads: %ld", &value) == 1) f.threads = value;
  }
  return f;
}

std::string describe(const Footprint& f) {
  return std::to_string(f.rssKB / 1024) + " MB, " + std::to_string(f.threads) + " threads";
}

// The node's memory settles some time after a burst ends (a worker hands
// freed memory back once the request is gone): it is read again until it
// is back within twice the idle figures, for a limit that only a node that
// keeps what it took runs into.
::testing::AssertionResult settlesNear(pid_t pid, const Footprint& idle, const std::string& burst) {
  Footprint now;
  bool settled = waitUntil(
      [&] {
        now = footprintOf(pid);
        return now.rssKB <= 2 * idle.rssKB && now.threads <= 2 * idle.threads;
      },
      30s, 200ms);
  if (settled) {
    std::printf("idle %s; after %s %s\n", describe(idle).c_str(), burst.c_str(), describe(now).c_str());
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "idle " << describe(idle) << "; 30 s after " << burst << " " << describe(now);
}

TEST(BurstMemory, LargeBodiesAndManyLongPollsLeaveTheNodeNearItsIdleSize) {
  constexpr size_t kPolls = 1000;
  if (!raiseDescriptorLimit(kPolls + 256)) GTEST_SKIP() << "the descriptor limit is below " << kPolls + 256;
  testsupport::ScratchDir scratch;
  MetaProcess node(scratch.path(), KORVAND_META_BINARY);
  node.start(/*singleServer=*/true);
  ASSERT_TRUE(node.waitForPing(60s)) << node.stderrText();
  pid_t pid = 0;
  ASSERT_TRUE(waitUntil(
      [&] {
        pid = static_cast<pid_t>(std::atol(readFile(node.dir() / "korvand-meta.pid").c_str()));
        return pid > 0;
      },
      10s, 20ms));
  // Idle: the node has served a request or two and has nothing to do.
  std::this_thread::sleep_for(2s);
  const Footprint idle = footprintOf(pid);
  ASSERT_GT(idle.rssKB, 0);

  // Four uploads at once, each large enough to count as a large body and
  // all well within the route's limit: two that are no JSON at all and two
  // whose "data" is no base64, both refused after the whole body was read.
  {
    constexpr size_t kBody = size_t{48} << 20;
    struct Upload {
      const char* what;
      std::string prefix;
      char filler;
      std::string suffix;
    };
    const std::vector<Upload> uploads = {
        {"white space", "", ' ', ""},
        {"white space", "", ' ', ""},
        {"data that is no base64", R"({"data":")", 'A', R"(!"})"},
        {"data that is no base64", R"({"data":")", 'A', R"(!"})"},
    };
    std::vector<int> statuses(uploads.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < uploads.size(); ++i) {
      threads.emplace_back([&, i] {
        const Upload& u = uploads[i];
        statuses[i] = postRestore(node.httpAddr(), u.prefix, u.filler, u.suffix, kBody);
      });
    }
    for (std::thread& t : threads) t.join();
    // Restores are read one at a time: one that comes while another is
    // read is refused at once.
    int read = 0;
    for (size_t i = 0; i < uploads.size(); ++i) {
      EXPECT_TRUE(statuses[i] == 400 || statuses[i] == 503) << uploads[i].what << ": " << statuses[i];
      read += statuses[i] == 400;
    }
    EXPECT_GE(read, 1);
    ASSERT_FALSE(node.wait(0ms)) << node.stderrText();
    EXPECT_TRUE(settlesNear(pid, idle, "four " + std::to_string(kBody >> 20) + " MiB restore bodies"));
  }

  // Many long-polls answered by one write, then their clients go away.
  {
    Answer ping = node.get("/ping");
    ASSERT_EQ(ping.status, 200) << ping.error;
    Crowd polls(node.httpAddr());
    ASSERT_TRUE(polls.open(kPolls, "GET /?index=" + std::to_string(ping.index) + " HTTP/1.1\r\nHost: meta\r\n\r\n"));
    pinternal::CreateDatabaseCommand payload;
    payload.set_name("burst");
    auto command = meta::internal::encodeCommand(meta::internal::CommandType::CreateDatabaseCommand, std::nullopt,
                                                 payload);
    ASSERT_TRUE(command) << command.error().text();
    ASSERT_EQ(node.call("POST", "/execute", *command, "application/octet-stream").status, 200);
    size_t answered = polls.readUntil(0, kPolls, [](const std::string& r, bool) { return wholeReply(r); }, 60s);
    ASSERT_EQ(answered, kPolls);
  }
  EXPECT_TRUE(settlesNear(pid, idle, std::to_string(kPolls) + " long-polls"));
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait(40s), 0);
}

}  // namespace
}  // namespace korvand::daemon_test
