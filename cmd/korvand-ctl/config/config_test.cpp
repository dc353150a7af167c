/*
 * Checks the client settings from the outside: a stub HTTP node answers /ping, and the tests look
 * at the requests it received and at the text logged on two string streams. settingsFor points a
 * configuration at the stub, and authorization reads back the header that the client sent. The
 * WithAddr tests cover the copied fields first and then a real request to the second address.
 */
#include "cmd/korvand-ctl/config/config.h"

#include <chrono>
#include <sstream>

#include <gtest/gtest.h>

#include "pkg/jwt/jwt.h"
#include "pkg/timeutil/time.h"
#include "tests/fakes/http_stub.h"

namespace korvand::cmd::korvand_ctl::config {
namespace {

using meta::control::AuthType;
using tests::fakes::HttpStub;
using tests::fakes::StubAnswer;
using namespace std::chrono_literals;

Config settingsFor(const HttpStub& stub, AuthType type) {
  Config c;
  c.Addr = stub.address();
  c.AuthType = type;
  c.Username = "alice";
  c.Password = "pw";
  c.SharedSecret = "s3cret";
  return c;
}

// Expects exactly one /ping. Any other count comes back as a marker such as "<2 requests>", which
// matches no expected header, so the failing comparison shows the count.
std::string authorization(const HttpStub& stub) {
  auto requests = stub.requests("/ping");
  if (requests.size() != 1) return "<" + std::to_string(requests.size()) + " requests>";
  return std::string(requests[0].header.get("Authorization"));
}

class NewControlClient : public ::testing::Test {
 protected:
  void SetUp() override { stub.script("/ping", StubAnswer::json(200, R"({"addr":"n1"})")); }
  HttpStub stub;
  std::ostringstream out, err;
};

TEST_F(NewControlClient, BasicCredentialsReachTheBoundNode) {
  meta::control::Client client = settingsFor(stub, AuthType::Basic).NewControlClient(out, err);
  auto addr = client.Ping(false);
  // Closed ahead of the assertions, because a failed ASSERT leaves the test at once.
  client.Close();
  ASSERT_TRUE(addr) << addr.error().text();
  EXPECT_EQ(*addr, "n1");
  EXPECT_EQ(authorization(stub), "Basic YWxpY2U6cHc=");  // alice:pw
  EXPECT_EQ(out.str() + err.str(), "");
}

TEST_F(NewControlClient, BearerTokensAreSignedWithTheSharedSecret) {
  meta::control::Client client = settingsFor(stub, AuthType::JWT).NewControlClient(out, err);
  ASSERT_TRUE(client.Ping(false));
  client.Close();
  std::string header = authorization(stub);
  ASSERT_TRUE(header.starts_with("Bearer ")) << header;
  // The callback supplies the verification key, the same secret that settingsFor gave the client.
  auto token = jwt::parse(
      header.substr(7), [](const jwt::Token&) -> Result<std::string> { return std::string("s3cret"); },
      timeutil::Time::now().unixSeconds());
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_EQ(token->algorithm, "HS512");
  EXPECT_EQ(token->claims.value("username", "<none>"), "alice");
}

TEST_F(NewControlClient, ExtraOptionsComeLastAndOverride) {
  // The settings ask for Basic, and the extra option then switches authentication off. An empty
  // header proves that it was applied last; one request must still have arrived, or authorization
  // would return its marker.
  meta::control::Client client = settingsFor(stub, AuthType::Basic)
                                     .NewControlClient(out, err, {meta::control::UseAuth(AuthType::None, "", "", "")});
  ASSERT_TRUE(client.Ping(false));
  client.Close();
  EXPECT_EQ(authorization(stub), "");
}

TEST_F(NewControlClient, RetriesAreLoggedOnTheErrorStreamOnly) {
  stub.script("/ping", StubAnswer::json(500, R"({"error":"not now"})"));
  // The stub answers with status 500, so Ping gives up only when the short timeout runs out; 300
  // ms keeps the test quick. The final error carries the node's own text.
  meta::control::Client client =
      settingsFor(stub, AuthType::None).NewControlClient(out, err, {meta::control::WithTimeout(300ms)});
  auto addr = client.Ping(false);
  client.Close();
  ASSERT_FALSE(addr);
  EXPECT_EQ(addr.error().text(), "operation timed out with error: not now");
  EXPECT_NE(err.str().find("Meta client error"), std::string::npos) << err.str();
  EXPECT_NE(err.str().find("not now"), std::string::npos) << err.str();
  EXPECT_EQ(out.str(), "");
}

TEST(WithAddr, KeepsCredentialsAndSwitchesAndDropsTheTLSSettings) {
  Config c;
  c.Addr = "a:1";
  c.UseTLS = true;
  // Only the presence of these settings is checked below, not their values.
  c.TLS = tlsconfig::Settings{{0x1301}, 0x0303, 0x0304};
  c.SkipTLSVerification = true;
  c.AuthType = AuthType::JWT;
  c.Username = "u";
  c.Password = "p";
  c.SharedSecret = "s";
  Config other = c.WithAddr("b:2");
  EXPECT_EQ(other.Addr, "b:2");
  EXPECT_FALSE(other.TLS.has_value());
  EXPECT_TRUE(other.UseTLS);
  EXPECT_TRUE(other.SkipTLSVerification);
  EXPECT_EQ(other.AuthType, AuthType::JWT);
  EXPECT_EQ(other.Username, "u");
  EXPECT_EQ(other.Password, "p");
  EXPECT_EQ(other.SharedSecret, "s");
  // The original must be untouched, as WithAddr works on a copy.
  EXPECT_EQ(c.Addr, "a:1");
  EXPECT_TRUE(c.TLS.has_value());
}

TEST(WithAddr, TheCopyTalksToTheNewAddress) {
  // `first` gets no script because it must receive no request; `second` alone answers, and it must
  // see the same credentials.
  HttpStub first, second;
  second.script("/ping", StubAnswer::json(200, R"({"addr":"second"})"));
  std::ostringstream out, err;
  Config c = settingsFor(first, AuthType::Basic);
  meta::control::Client client = c.WithAddr(second.address()).NewControlClient(out, err);
  auto addr = client.Ping(false);
  client.Close();
  ASSERT_TRUE(addr) << addr.error().text();
  EXPECT_EQ(*addr, "second");
  EXPECT_TRUE(first.requests().empty());
  EXPECT_EQ(authorization(second), "Basic YWxpY2U6cHc=");
}

}  // namespace
}  // namespace korvand::cmd::korvand_ctl::config
