/*
 * Tests the usage report's JSON form, Save's handling of answers, cancelling and deadlines, and
 * the way requests travel through a proxy. Real calls go over loopback to a StubEndpoint, which
 * records what it receives and gives a set answer or none; in the proxy tests the same stub plays
 * the proxy. Failures to connect are provoked by letting a stub go out of scope and then using the
 * address it had.
 */
#include "cmd/korvand-meta/usage-client/client.h"

#include <cstdlib>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/korvand-meta/usage-client/testing/stub_endpoint.h"

namespace korvand::cmd::korvand_meta::usage_client {
namespace {

using testing::StubEndpoint;

// One entry without tags whose values cover both alternatives of Value: five strings and one
// integer. They are listed unsorted, while the map that holds them orders the keys.
Usage sampleUsage() {
  Usage usage;
  usage.Product = "zozoruvu";
  usage.Data.push_back(UsageData{std::nullopt,
                                 {{"os", "linux"},
                                  {"arch", "amd64"},
                                  {"version", "1.8.9-c1.8.9"},
                                  {"server_id", "0"},
                                  {"cluster_id", "42"},
                                  {"num_databases", int64_t{0}}}});
  return usage;
}

TEST(Usage, BodyIsTheDataListWithSortedKeys) {
  Usage usage = sampleUsage();
  EXPECT_EQ(usage.Path(), "/usage/zozoruvu");
  auto body = usage.MarshalJSON();
  ASSERT_TRUE(body);
  EXPECT_EQ(*body,
            R"([{"tags":null,"values":{"arch":"amd64","cluster_id":"42","num_databases":0,"os":"linux",)"
            R"("server_id":"0","version":"1.8.9-c1.8.9"}}])");
  usage.Data[0].Tags = std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}};
  // 27 characters reach just past the tags object and its comma, so this compares the tags alone.
  EXPECT_EQ(usage.MarshalJSON()->substr(0, 27), R"([{"tags":{"a":"1","b":"2"},)");
}

TEST(Save, PostsToTheProductPathWithJsonContent) {
  StubEndpoint stub;
  stub.answer(201, "");
  Client client{stub.url(), ""};
  SaveResult result = client.Save(sampleUsage());
  ASSERT_FALSE(result.error) << result.error.text();
  ASSERT_TRUE(result.response);
  EXPECT_EQ(result.response->status, 201);
  auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v1/usage/zozoruvu");
  EXPECT_EQ(requests[0].contentType, "application/json");
  EXPECT_FALSE(requests[0].hasAuthorization);
  EXPECT_EQ(requests[0].body, *sampleUsage().MarshalJSON());
}

TEST(Save, TokenGoesInTheAuthorizationHeader) {
  StubEndpoint stub;
  // The stub is left at its default answer, status 200 with the body {}, which Save counts as a
  // success.
  Client client{stub.url(), "t0ken"};
  ASSERT_FALSE(client.Save(sampleUsage()).error);
  ASSERT_EQ(stub.requests().size(), 1u);
  EXPECT_EQ(stub.requests()[0].authorization, "t0ken");
}

TEST(Save, AnswersAndTheirErrors) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: success
  };
  for (const Case& c : std::vector<Case>{
           {200, "anything", ""},
           {201, "", ""},
           {302, "", ""},
           {401, R"({"error":"bad token"})", "bad token"},
           {500, R"({"error":"boom","other":1})", "boom"},
           {422, R"({"errors":{"os":["bad"]}})", R"({"errors":{"os":["bad"]}})"},
           {422, R"({"errors":{"z":["1","2"],"a":[]}})", R"({"errors":{"a":[],"z":["1","2"]}})"},
           {404, "not json", "invalid JSON: "},
           {422, R"({"errors":{"os":null}})", R"({"errors":{"os":null}})"},
       }) {
    // A new stub for each case, so no answer or recorded request carries over from the case
    // before.
    StubEndpoint stub;
    stub.answer(c.status, c.body);
    SaveResult result = Client{stub.url(), ""}.Save(sampleUsage());
    // Even the failing cases must have a response: the error comes from the body of an answer that
    // did arrive.
    ASSERT_TRUE(result.response) << c.status;
    EXPECT_EQ(result.response->status, c.status);
    EXPECT_EQ(result.response->body, c.body);
    if (c.error.empty()) {
      EXPECT_FALSE(result.error) << c.status << ": " << result.error.text();
    } else {
      EXPECT_TRUE(result.error) << c.status;
      // Only the start is compared, because the decode error for "not json" goes on after "invalid
      // JSON: " with details the table leaves out.
      EXPECT_EQ(result.error.text().substr(0, c.error.size()), c.error) << c.status;
    }
  }
}

TEST(Save, UnreachableEndpointIsATransportError) {
  std::string url;
  {
    // The stub is destroyed at the end of this block, so its port no longer listens when Save uses
    // the saved URL.
    StubEndpoint gone;
    url = gone.url();
  }
  SaveResult result = Client{url, ""}.Save(sampleUsage());
  EXPECT_FALSE(result.response);
  EXPECT_TRUE(result.error);
  // The transport error starts with the method and the full URL, path included, so a log line
  // shows which call failed.
  EXPECT_TRUE(result.error.text().starts_with("Post \"" + url + "/api/v1/usage/zozoruvu\": "))
      << result.error.text();
}

TEST(Save, BadAddressIsRefused) {
  SaveResult result = Client{"ftp://x", ""}.Save(sampleUsage());
  EXPECT_TRUE(result.error);
  EXPECT_FALSE(result.response);
}

TEST(Save, CancelEndsAHangingCall) {
  StubEndpoint stub;
  stub.hang();
  auto cancel = sync::makeSignal();
  std::thread canceller([&] {
    // Waiting for the recorded request makes the cancel hit a call that is already under way. The
    // 30 s limit keeps this thread from waiting forever; when it passes, the call is cancelled
    // anyway.
    stub.waitForRequests(1, 30);
    cancel->close();
  });
  SaveResult result = Client{stub.url(), ""}.Save(sampleUsage(), cancel);
  // Joined before the first check, since the thread uses `stub` and `cancel` by reference and must
  // end before they do.
  canceller.join();
  EXPECT_FALSE(result.response);
  EXPECT_NE(result.error.text().find("canceled"), std::string::npos) << result.error.text();
}

TEST(Save, ClosedCancelSendsNothing) {
  StubEndpoint stub;
  auto cancel = sync::makeSignal();
  // Closed before the call begins, unlike in the test above, so the stub must not see a request at
  // all.
  cancel->close();
  EXPECT_TRUE((Client{stub.url(), ""}.Save(sampleUsage(), cancel).error));
  EXPECT_TRUE(stub.requests().empty());
}

TEST(Post, TotalDeadlineEndsAHangingCall) {
  StubEndpoint stub;
  stub.hang();
  // The limits are 1 s to connect, 1 s for the handshake and 200 ms in total. Connecting on
  // loopback succeeds, the stub stays silent and there is no cancel signal, so the total limit is
  // what ends the call.
  auto result = post({stub.url() + "/x", "{}", {}, ""}, Timeouts{1'000'000'000, 1'000'000'000, 200'000'000}, nullptr);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text().find("timeout"), std::string::npos) << result.error().text();
}

// ---- proxies ----

const Timeouts kShort{5'000'000'000, 5'000'000'000, 20'000'000'000};

TEST(Proxy, PlainRequestNamesTheWholeAddress) {
  StubEndpoint proxy;
  proxy.answer(201, "");
  std::string proxyURL = proxy.url();
  proxyURL.insert(7, "user:secret@");
  auto result = post({"http://usage.example:81/api/v1/usage/zozoruvu", "[]", {}, proxyURL}, kShort, nullptr);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->status, 201);
  ASSERT_EQ(proxy.requests().size(), 1u);
  // A proxied plain request carries the absolute URL as its target, where a direct one carries the
  // path alone; the proxy learns the host and port 81 from it.
  EXPECT_EQ(proxy.requests()[0].target, "http://usage.example:81/api/v1/usage/zozoruvu");
  EXPECT_EQ(proxy.requests()[0].proxyAuthorization, "Basic dXNlcjpzZWNyZXQ=");
}

// Save takes the proxy from the environment, as the daemon's report does.
TEST(Proxy, SaveGoesThroughTheEnvironmentsProxy) {
  StubEndpoint proxy;
  proxy.answer(201, "");
  ASSERT_EQ(setenv("HTTP_PROXY", proxy.url().c_str(), 1), 0);
  SaveResult result = Client{"http://usage.example:81", ""}.Save(sampleUsage());
  // Unset right after the call and before the assertions: the variable belongs to the whole
  // process, and a failed ASSERT returns early and would leave it set for later tests.
  unsetenv("HTTP_PROXY");
  ASSERT_FALSE(result.error) << result.error.text();
  ASSERT_TRUE(result.response);
  EXPECT_EQ(result.response->status, 201);
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://usage.example:81/api/v1/usage/zozoruvu");
  EXPECT_EQ(proxy.requests()[0].contentType, "application/json");
}

// For an https URL the client first asks the proxy for a tunnel with CONNECT. The 407 refuses it,
// so no handshake or POST follows and the stub records one request. The URL names no port, so the
// target gets 443, the default for https.
TEST(Proxy, TunnelForTLSAndItsRefusal) {
  StubEndpoint proxy;
  proxy.answer(407, "");
  auto result = post({"https://usage.example/api/v1/usage/zozoruvu", "[]", {}, proxy.url()}, kShort, nullptr);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text().find("proxy refused the tunnel: 407"), std::string::npos) << result.error().text();
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
  EXPECT_EQ(proxy.requests()[0].target, "usage.example:443");
}

TEST(Proxy, UnreachableProxy) {
  std::string url;
  {
    StubEndpoint gone;
    url = gone.url();
  }
  auto result = post({"http://usage.example/x", "", {}, url}, kShort, nullptr);
  ASSERT_FALSE(result);
  // The text tells a failure to reach the proxy from a failure to reach the target itself.
  EXPECT_NE(result.error().text().find("proxyconnect tcp"), std::string::npos) << result.error().text();
}

}  // namespace
}  // namespace korvand::cmd::korvand_meta::usage_client
