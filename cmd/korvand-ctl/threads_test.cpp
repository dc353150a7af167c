// The threads a command costs: `show` runs on the main thread and the HTTP
// client's, `token` on the main thread alone. The data-node pools are built
// only by the commands that reach a data node.
#include <filesystem>
#include <sstream>
#include <streambuf>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/korvand-ctl/entry.h"
#include "pkg/httpx/client.h"
#include "tests/fakes/http_stub.h"

namespace korvand::cmd::korvand_ctl {
namespace {

using tests::fakes::StubAnswer;
using tests::fakes::StubRequest;

size_t threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Counts the process's threads whenever the command prints.
class CountingBuf : public std::stringbuf {
 public:
  size_t most = 0;

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    most = std::max(most, threads());
    return std::stringbuf::xsputn(s, n);
  }
  int_type overflow(int_type c) override {
    most = std::max(most, threads());
    return std::stringbuf::overflow(c);
  }
};

struct InProcess {
  std::istringstream in;
  CountingBuf buf;
  std::ostream out{&buf};
  std::ostringstream err;

  Error operator()(const std::vector<std::string>& args) {
    Main program;
    program.Stdin = &in;
    program.Stdout = &out;
    program.Stderr = &err;
    return program.Run(args);
  }
};

// The threads counted while the stub answers: a bare HTTP client's request
// sets the mark (its network thread and the stub's own for the request);
// show's request must not go above it.
TEST(Threads, ShowUsesTheHTTPClientsThreadOnly) {
  tests::fakes::HttpStub stub;
  size_t during = 0;
  stub.script("/show-cluster", [&](const StubRequest&) {
    during = threads();
    return StubAnswer::json(200, R"({"data":[],"meta":[{"id":1,"addr":"m1:8091","version":"v"}]})");
  });
  const size_t idle = threads();
  {
    httpx::Client bare{httpx::ClientOptions{}};
    httpx::ClientRequest request;
    request.url = stub.url("/show-cluster");
    ASSERT_TRUE(bare.send(request));
  }
  const size_t mark = during;
  ASSERT_GT(mark, idle);
  // The stub's thread for that connection ends once the client has gone.
  for (int i = 0; i < 500 && threads() != idle; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(threads(), idle);
  during = 0;
  InProcess run;
  Error err = run({"-bind", stub.address(), "show"});
  ASSERT_FALSE(err) << err.text() << run.err.str();
  EXPECT_NE(run.buf.str().find("m1:8091"), std::string::npos) << run.buf.str();
  EXPECT_EQ(during, mark);
}

TEST(Threads, TokenStartsNone) {
  const size_t before = threads();
  InProcess run;
  Error err = run({"-auth-type", "jwt", "-secret", "s3cret", "token"});
  ASSERT_FALSE(err) << err.text() << run.err.str();
  ASSERT_GT(run.buf.str().size(), 1u);
  EXPECT_EQ(run.buf.most, before);
}

}  // namespace
}  // namespace korvand::cmd::korvand_ctl
