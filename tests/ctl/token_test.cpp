// The token command through the binary: the claims of what it prints, its
// refusals, and a real meta node with authentication accepting its tokens.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pkg/httpx/client.h"
#include "pkg/jwt/jwt.h"
#include "pkg/timeutil/time.h"
#include "tests/ctl/testing/runner.h"
#include "tests/daemon/testing/meta_process.h"
#include "tests/fakes/http_stub.h"

namespace korvand::ctl_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads a printed token: its line, its signature checked with `secret`,
// its expiry left to the test.
Result<jwt::Token> readToken(const std::string& out, const std::string& secret) {
  // The first newline must also be the last character: "abc\n" passes, while "abc", "a\nb\n" and
  // empty output are refused.
  if (out.empty() || out.back() != '\n' || out.find('\n') != out.size() - 1) {
    return fail(Error::message("not one line: " + out));
  }
  // A time before every expiry, so that a token already expired still reads.
  return jwt::parse(
      out.substr(0, out.size() - 1), [&](const jwt::Token&) -> Result<std::string> { return secret; }, 1);
}

// "exp" is the moment of signing plus -exp, in whole seconds.
TEST(Token, ExpiryFollowsExp) {
  // Offsets are in nanoseconds, the unit that Time::add takes here.
  constexpr int64_t kSecond = 1'000'000'000;
  const std::pair<const char*, int64_t> cases[] = {
      {nullptr, 60 * kSecond}, {"-1m", -60 * kSecond}, {"0", 0},           {"0s", 0},
      {"90s", 90 * kSecond},   {"1h30m", 5400 * kSecond}, {"1.5s", 3 * kSecond / 2},
  };
  for (auto [exp, offset] : cases) {
    const char* name = exp ? exp : "default";
    std::vector<std::string> args{"-auth-type", "jwt", "-secret", "s3cret", "-user", "alice", "token"};
    // The option belongs to the token command, so it follows that word, while the global options
    // stand before it.
    if (exp != nullptr) args.insert(args.end(), {"-exp", exp});
    // The signing moment lies somewhere between these two readings, so the expiry is checked
    // against a range. With "1.5s", a start at 100.7 and an end at 101.6 allow 102 to 103, both
    // ends cut to whole seconds.
    const timeutil::Time before = timeutil::Time::now();
    Outcome o = runCtl({args});
    const timeutil::Time after = timeutil::Time::now();
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    auto token = readToken(o.out, "s3cret");
    ASSERT_TRUE(token) << token.error().text();
    EXPECT_EQ(token->algorithm, "HS512");
    EXPECT_EQ(token->header.value("typ", ""), "JWT");
    EXPECT_EQ(token->claims.value("username", "<none>"), "alice");
    // A missing claim reads as 0, which falls below the lower bound and fails the test.
    const int64_t expiry = token->claims.value("exp", int64_t{0});
    EXPECT_GE(expiry, before.add(offset).unixSeconds()) << name;
    EXPECT_LE(expiry, after.add(offset).unixSeconds()) << name;
  }
}

TEST(Token, WithoutAUserTheUsernameClaimIsEmpty) {
  Outcome o = runCtl({{"-auth-type", "jwt", "-secret", "s3cret", "token"}});
  ASSERT_EQ(o.status, 0) << o.err;
  auto token = readToken(o.out, "s3cret");
  ASSERT_TRUE(token) << token.error().text();
  // Checked apart from the value, so that an absent claim is not taken for an empty one.
  ASSERT_TRUE(token->claims.contains("username"));
  EXPECT_EQ(token->claims["username"], "");
}

TEST(Token, ASignatureMadeWithAnotherSecretDoesNotVerify) {
  Outcome o = runCtl({{"-auth-type", "jwt", "-secret", "s3cret", "token"}});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_FALSE(readToken(o.out, "other"));
}

TEST(Token, Refusals) {
  // The first two cases have a secret but not the jwt type, once with another type and once with
  // none. The last two have the type but no usable secret, where leaving it out and giving an
  // empty one must end alike.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-auth-type", "basic", "-user", "u", "-pwd", "p", "-secret", "s", "token"},
       "token: tokens can only be created when using bearer authentication\n"},
      {{"-secret", "s", "token"}, "token: tokens can only be created when using bearer authentication\n"},
      // Nothing is ever signed with an empty key.
      {{"-auth-type", "jwt", "-user", "u", "token"}, "token: shared secret is required\n"},
      {{"-auth-type", "jwt", "-secret", "", "token", "-exp", "5m"}, "token: shared secret is required\n"},
  };
  for (const auto& [args, err] : cases) {
    Outcome o = runCtl({args});
    // Standard output must stay empty, so that a script capturing the token never picks up an
    // error text.
    EXPECT_EQ(o.status, 1) << err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, err);
  }
}

TEST(Token, WordsAfterTheOptionsAreIgnored) {
  // The second -exp has a value that is no duration. Success shows that option parsing stopped at
  // "extra" and never reached it.
  Outcome o = runCtl({{"-auth-type", "jwt", "-secret", "s", "token", "-exp", "2m", "extra", "-exp", "x"}});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(readToken(o.out, "s"));
}

// The configuration file may give the secret; its loader line comes first.
TEST(Token, FromAConfigurationFile) {
  testsupport::ScratchDir scratch;
  const std::string path = (scratch.path() / "meta.conf").string();
  // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
  // closed before the program reads it.
  std::ofstream(path) << "[meta]\ndir = \"" << (scratch.path() / "meta").string()
                      << "\"\nshared-secret = \"file-secret\"\n";
  Outcome o = runCtl({{"-auth-type", "jwt", "-user", "bob", "-config", path, "token"}});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  // Splits off the loader's line. What follows must be the token alone, since readToken refuses a
  // second line.
  const size_t firstEnd = o.out.find('\n');
  ASSERT_NE(firstEnd, std::string::npos);
  const std::string firstLine = o.out.substr(0, firstEnd);
  EXPECT_NE(firstLine.find("msg=\"Loading configuration file\""), std::string::npos) << o.out;
  EXPECT_NE(firstLine.find("path=" + path), std::string::npos) << o.out;
  auto token = readToken(o.out.substr(firstEnd + 1), "file-secret");
  ASSERT_TRUE(token) << token.error().text() << "\n" << o.out;
  EXPECT_EQ(token->claims.value("username", ""), "bob");

  // -secret wins over the file's.
  Outcome given = runCtl({{"-auth-type", "jwt", "-secret", "mine", "-config", path, "token"}});
  ASSERT_EQ(given.status, 0) << given.err;
  // Without any newline, find gives npos and adding 1 wraps to 0, so the whole output would be
  // handed to readToken.
  EXPECT_TRUE(readToken(given.out.substr(given.out.find('\n') + 1), "mine"));
}

TEST(Token, ContactsNoServer) {
  // The stub's address is passed as -bind, so a request to the configured server would be recorded
  // here.
  tests::fakes::HttpStub stub;
  Outcome o = runCtl({{"-bind", stub.address(), "-auth-type", "jwt", "-secret", "s", "token"}});
  EXPECT_EQ(o.status, 0) << o.err;
  // Leaves time for a late request to be recorded before the list is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(stub.requests().empty());
}

// ---- a real meta node with authentication ----

const char* const kAdminBody =
    R"({"action":"create","user":{"name":"admin","password":"admin-pw","permissions":{"":[)"
    R"("CreateDatabase","CreateUserAndRole","DropData","DropDatabase","ManageQuery","ManageContinuousQuery",)"
    R"("ManageShard","ManageSubscription","Monitor","ReadData","ViewAdmin","ViewOskavir","WriteData"]}}})";

// One node serves the whole suite. The tests only read from it, so their order does not matter.
class RealNode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new testsupport::ScratchDir();
    // The two secrets differ so that the tests can tell which one the node checks: the shared one
    // for tokens with a user name, the internal one for tokens without.
    node_ = new daemon_test::MetaProcess(scratch_->path(), KORVAND_META_BINARY,
                                         "auth-enabled = true\n"
                                         "shared-secret = \"node-secret\"\n"
                                         "internal-shared-secret = \"internal-secret\"\n");
    node_->start(true);
    // With authentication on, even a ping needs credentials; the first
    // administrator may be created without, once the node has its leader.
    daemon_test::Answer created;
    // Repeats the creation until it answers 200 or a minute has passed. The answer is kept outside
    // the lambda so that the assertion below can show the last one.
    daemon_test::waitUntil(
        [&] {
          created = node_->call("POST", "/user", kAdminBody, "application/json");
          return created.status == 200;
        },
        60s, 100ms);
    ASSERT_EQ(created.status, 200) << created.body << created.error << node_->stderrText();
  }
  // The node goes first, as its files are in the scratch directory.
  static void TearDownTestSuite() {
    delete node_;
    delete scratch_;
  }

  // The status of GET /show-cluster with the token printed by korvand-ctl
  // run with `args`.
  static int showClusterWith(const std::vector<std::string>& args) {
    // Not an ASSERT, which needs a function returning void; a failed run is recorded and the
    // request is still sent.
    Outcome o = runCtl({args});
    EXPECT_EQ(o.status, 0) << o.err;
    // Drops the line end, which must not get into the header value.
    std::string token = o.out.substr(0, o.out.find('\n'));
    httpx::Client client(httpx::ClientOptions{});
    httpx::ClientRequest req;
    req.method = "GET";
    req.url = "http://" + node_->httpAddr() + "/show-cluster";
    req.header.set("Authorization", "Bearer " + token);
    auto res = client.send(std::move(req));
    EXPECT_TRUE(res) << res.error().text();
    // 0 stands for no answer and equals none of the statuses the tests expect.
    return res ? res->status : 0;
  }

  static testsupport::ScratchDir* scratch_;
  static daemon_test::MetaProcess* node_;
};

// Null until the setup has run, so the teardown can delete them even if it stopped early.
testsupport::ScratchDir* RealNode::scratch_ = nullptr;
daemon_test::MetaProcess* RealNode::node_ = nullptr;

TEST_F(RealNode, AcceptsATokenForAKnownUser) {
  EXPECT_EQ(showClusterWith({"-auth-type", "jwt", "-user", "admin", "-secret", "node-secret", "token"}), 200);
}

TEST_F(RealNode, RefusesAnExpiredTokenAndAnotherSecret) {
  // Signed with the right secret for a known user, but expired a minute before it was made, so the
  // expiry alone is the reason for refusal.
  EXPECT_EQ(showClusterWith({"-auth-type", "jwt", "-user", "admin", "-secret", "node-secret", "token", "-exp", "-1m"}),
            401);
  EXPECT_EQ(showClusterWith({"-auth-type", "jwt", "-user", "admin", "-secret", "wrong", "token"}), 401);
  // The signature and expiry are good here; the node refuses because it has no such user.
  EXPECT_EQ(showClusterWith({"-auth-type", "jwt", "-user", "nobody", "-secret", "node-secret", "token"}), 401);
}

// An empty user name makes the internal token, signed with the internal
// secret.
TEST_F(RealNode, AcceptsTheInternalToken) {
  // Without -user the username claim is present but empty, and the node accepts that with the
  // internal secret though no user was named.
  EXPECT_EQ(showClusterWith({"-auth-type", "jwt", "-secret", "internal-secret", "token"}), 200);
}

}  // namespace
}  // namespace korvand::ctl_test
