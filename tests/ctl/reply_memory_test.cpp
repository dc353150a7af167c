// What a large answer of a meta node costs korvand-ctl, measured in the
// child process: a reply of 100 MB is decoded into its records at no more
// than about three times its size, and one over the tool's bound is refused
// at once with an error that names it.
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/ctl/testing/runner.h"
#include "tests/fakes/http_stub.h"

namespace korvand::ctl_test {
namespace {

using tests::fakes::HttpStub;
using tests::fakes::StubAnswer;

constexpr long kMB = 1 << 20;

// A cluster answer of at least `size` bytes: many data nodes, a few meta nodes.
std::string clusterOf(size_t size) {
  std::string body = R"({"data":[)";
  for (uint64_t i = 1; body.size() < size; ++i) {
    if (i > 1) body += ',';
    body += fmt::format(R"({{"id":{},"version":"1.9.0","tcpAddr":"10.{}.{}.{}:8088","httpAddr":"10.{}.{}.{}:8086",)"
                        R"("httpScheme":"http","status":"joined"}})",
                        i, i >> 16 & 255, i >> 8 & 255, i & 255, i >> 16 & 255, i >> 8 & 255, i & 255);
  }
  body += R"(],"meta":[{"id":1,"version":"1.9.0","addr":"10.0.0.1:8091","httpScheme":"http","tcpAddr":"10.0.0.1:8089"}]})";
  return body;
}

// A shard list of at least `size` bytes.
std::string shardsOf(size_t size) {
  std::string body = "[";
  for (uint64_t i = 1; body.size() < size; ++i) {
    if (i > 1) body += ',';
    body += fmt::format(R"({{"id":"{}","database":"db{}","retention-policy":"autogen","replica-n":2,)"
                        R"("shard-group-id":"{}","start-time":"2021-03-04T05:00:00Z","end-time":"2021-03-04T06:00:00Z",)"
                        R"("expire-time":"0001-01-01T00:00:00Z","truncated-at":"0001-01-01T00:00:00Z",)"
                        R"("owners":[{{"id":"4"}},{{"id":"5"}}]}})",
                        i, i % 7, i / 4);
  }
  return body + "]";
}

TEST(ReplyMemory, AHundredMegabyteAnswerStaysWithinFourHundredMegabytes) {
  HttpStub stub;
  stub.script("/show-cluster", StubAnswer::json(200, clusterOf(100 * kMB)));
  stub.script("/show-shards", StubAnswer::json(200, shardsOf(100 * kMB)));
  for (const char* command : {"show", "show-shards"}) {
    Outcome o = runCtl({{"-bind", stub.address(), command}, "", {}, std::chrono::seconds(120)});
    ASSERT_EQ(o.status, 0) << command << ": " << o.err.substr(0, 2000);
    EXPECT_GT(o.out.size(), size_t{10} * kMB) << command;
    EXPECT_LE(o.peakKiB, 400 * 1024) << command;
    std::printf("%s: peak %ld MiB for a 100 MiB answer\n", command, o.peakKiB / 1024);
  }
}

TEST(ReplyMemory, AnAnswerOverTheBoundIsRefusedAtOnce) {
  HttpStub stub;
  StubAnswer huge = StubAnswer::stalled(std::string(4096, ' '));
  huge.headers.emplace_back("Content-Type", "application/json");
  huge.headers.emplace_back("Content-Length", std::to_string(900 * kMB));
  stub.script("/show-cluster", huge);
  Outcome o = runCtl({{"-bind", stub.address(), "show"}, "", {}, std::chrono::seconds(60)});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("Get \"" + stub.url("/show-cluster") + "\": the answer is larger than 268435456 bytes"),
            std::string::npos)
      << o.err;
  EXPECT_LE(o.peakKiB, 64 * 1024);
}

}  // namespace
}  // namespace korvand::ctl_test
