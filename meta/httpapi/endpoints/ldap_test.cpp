// The LDAP endpoints through the real server of a single-node service over a
// real store, with fake data nodes taking the cache purges and hand-overs.
#include "meta/httpapi/endpoints/ldap.h"

#include <condition_variable>
#include <future>

#include <gtest/gtest.h>

#include "meta/httpapi/testing/service_node.h"
#include "meta/internal/meta.pb.h"
#include "meta/ldap/testing/fake_service.h"
#include "pkg/iopool/iopool.h"
#include "pkg/jsonio/reader.h"
#include "pkg/strconv/strconv.h"
#include "tests/fakes/fake_data_node.h"

namespace korvand::meta::httpapi {
namespace {

using namespace std::chrono_literals;
using testing::errorBody;
using testing::Reply;
using testing::ServiceNode;
using tests::fakes::FakeDataNode;

// Repeats the constant of the same name in ldap.cpp, which is local to that file. The route test
// compares whole error bodies, so the two texts must change together.
constexpr std::string_view kNotAllowed = "meta server has not configured meta.ldap-allowed = true";

// Has one server, which the verify test relies on when it expects a count of 1, and holds
// "hunter2" once, because the redaction check replaces only the first match.
const std::string kConfig =
    "enabled = true\n"
    "[[servers]]\n"
    "host = \"ldap.example\"\n"
    "port = 389\n"
    "bind-dn = \"cn=admin\"\n"
    "bind-password = \"hunter2\"\n"
    "search-base-dns = [\"dc=example\"]\n"
    "search-filter = \"(uid=%s)\"\n"
    "group-search-base-dns = [\"dc=example\"]\n"
    "group-membership-search-filter = \"(member=%s)\"\n"
    "group-attribute = \"cn\"\n"
    "group-search-filter = \"(cn=%s)\"\n"
    "group-member-attribute = \"member\"\n";

// The fake directory with a gate in front of cache warming, so that tests
// can hold a warming task while requests arrive.
class GatedDirectory final : public ldap::LDAPService {
 public:
  // Open to the tests, which add users and read the received settings here. A call made directly
  // on `inner` passes neither the gate nor the counter.
  ldap::testing::FakeLDAPService inner;
  // Raised on entry to `WarmCache`, before the gate, so a run that is held or later canceled
  // counts too.
  std::atomic<int> warms{0};

  // Must come before the warming is started: a task that has already passed the gate is not held
  // back.
  void hold() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void release() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

  // Apart from `WarmCache`, each override hands its arguments straight to `inner`, so the gate
  // never delays logins, settings or verification.
  Result<UserInfo> Authenticate(std::string_view u, std::string_view p, const LDAPACL& acl) override {
    return inner.Authenticate(u, p, acl);
  }
  bool Authorized(std::string_view u, const ScopedPermissions& s, const LDAPACL& acl) override {
    return inner.Authorized(u, s, acl);
  }
  Error Close() override { return inner.Close(); }
  bool Enabled() override { return inner.Enabled(); }
  void MergeUserToCache(const rpc::LDAPCacheAddUserRequest& r) override { inner.MergeUserToCache(r); }
  void PurgeCache() override { inner.PurgeCache(); }
  void SetConfig(ldap::LDAPConfig config) override { inner.SetConfig(std::move(config)); }
  void SetRPCBroadcastFunc(ldap::BroadcastFunc f) override { inner.SetRPCBroadcastFunc(std::move(f)); }
  void SwapCache(std::unique_ptr<ldapcache::Cache> c) override { inner.SwapCache(std::move(c)); }
  Result<UserInfo> User(std::string_view u, const LDAPACL& acl) override { return inner.User(u, acl); }
  void VerboseVerify(const ldap::LDAPConfig& c, std::string_view u, std::string_view p,
                     ldap::ReportSink out) override {
    inner.VerboseVerify(c, u, p, std::move(out));
  }
  // Waits at the gate without looking at `stop`, so a canceled task stays there until `release`
  // and only `inner` then sees the request to stop. The wait ends after 30 s even with the gate
  // shut, so a test that gives up early can still have its task joined when the node closes. The
  // lock is dropped before `inner` works, leaving `hold` and `release` free to run.
  Result<std::unique_ptr<ldapcache::Cache>> WarmCache(std::stop_token stop) override {
    ++warms;
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, 30s, [&] { return open_; });
    lock.unlock();
    return inner.WarmCache(stop);
  }
  void WithLogger(logger::Logger logger) override { inner.WithLogger(std::move(logger)); }

 private:
  std::mutex mu_;  // guards open_
  std::condition_variable changed_;  // notified when open_ changes
  bool open_ = true;
};

// A single node whose directory is `directory`, with data nodes at `addresses`.
struct LDAPNode {
  // The node gets only a pointer to `directory`, so the directory must outlive it; the tests
  // declare it first. The options are built in a lambda called on the spot because `node` needs
  // them in the initializer list.
  explicit LDAPNode(GatedDirectory& directory, std::vector<std::string> addresses = {}, bool follower = false)
      : node([&] {
          testing::NodeOptions options;
          options.ldapService = &directory;
          options.follower = follower;
          return options;
        }()) {
    // Registers each address through a metadata command, since the endpoints take their data nodes
    // from the metadata snapshot and not from any option.
    for (const std::string& address : addresses) {
      pinternal::CreateDataNodeCommand command;
      command.set_tcpaddr(address);
      node.submit(internal::CommandType::CreateDataNodeCommand, command);
    }
  }
  ServiceNode node;
};

// An unreadable reply comes back as its raw body in angle brackets. That equals no real status, so
// the polling in `settledStatus` ends and the failed expectation shows what arrived.
std::string warmStatus(ServiceNode& node) {
  Reply reply = node.get("/ldap/v1/cache-warm");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header.get("Content-Type"), "application/json");
  auto json = jsonio::parse(reply.body);
  return json && json->contains("status") ? (*json)["status"].get<std::string>() : "<" + reply.body + ">";
}

// Waits until the status is no longer one the test expects to pass.
std::string statusAfter(ServiceNode& node, const std::function<bool(const std::string&)>& passing) {
  std::string status = warmStatus(node);
  // Gives up after 20 s and returns the last status seen, so a stuck task shows up as a failed
  // comparison in the caller and not as a hang. The limit is shorter than the 30 s of the gate.
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       passing(status) && std::chrono::steady_clock::now() < deadline; status = warmStatus(node)) {
    std::this_thread::sleep_for(10ms);
  }
  return status;
}

// Settled means only that the record no longer says "running". After a cancel that is true at
// once, while the task's thread may still be at the gate; waiting for its real end takes
// `statusAfter` with the canceled text.
std::string settledStatus(ServiceNode& node) {
  return statusAfter(node, [](const std::string& status) { return status == "running"; });
}

TEST(LDAPEndpoints, EveryRouteNeedsTheLDAPService) {
  ServiceNode node;
  ASSERT_TRUE(node.opened);
  // Only the first element names `std::pair`: it fixes the element type of the list, and the
  // braced entries after it convert to that type.
  for (auto [method, path] : {std::pair{"POST", "/ldap/v1/config"},
                              {"GET", "/ldap/v1/config"},
                              {"POST", "/ldap/v1/verify"},
                              {"POST", "/ldap/v1/cache-purge"},
                              {"POST", "/ldap/v1/cache-warm"},
                              {"GET", "/ldap/v1/cache-warm"}}) {
    // The service check comes first in each handler, ahead of the leader check and of any parsing,
    // so calls without a body or parameters still get 501.
    Reply reply = node.call(method, path);
    EXPECT_EQ(reply.status, 501) << method << " " << path;
    EXPECT_EQ(reply.body, errorBody(kNotAllowed)) << method << " " << path;
  }
}

TEST(LDAPEndpoints, StoreAndReadTheConfiguration) {
  GatedDirectory directory;
  LDAPNode ldapNode(directory);
  ServiceNode& node = ldapNode.node;
  ASSERT_TRUE(node.opened);

  // Nothing posted yet: the empty configuration.
  Reply empty = node.get("/ldap/v1/config");
  EXPECT_EQ(empty.status, 200);
  // An empty server list is written as `null`, not `[]`, and the body ends with a newline.
  EXPECT_EQ(empty.body, R"({"original":"","structured":{"enabled":false,"servers":null}})"
                        "\n");

  // Valid TOML that fails validation, so it reaches the step after parsing. The expected message
  // is taken from `Validate` itself, which keeps its wording out of this test.
  std::string noHost = "[[servers]]\nport = 389\n";
  std::string invalid = ldap::LDAPConfigFromTOML(noHost).value().Validate().str();
  ASSERT_FALSE(invalid.empty());
  // The order matters, as all cases post to one node. The two that store an empty configuration
  // come before `kConfig`; after it they would replace the settings checked below. The placeholder
  // case comes last, to show that a refused upload leaves the stored text alone.
  struct Case {
    std::string target;
    httpx::Values form;
    int status;
    std::string bodyPrefix;
  } cases[] = {
      {"/ldap/v1/config", {}, 204, ""},
      // Only the body counts; a configuration in the URL is not read.
      {"/ldap/v1/config?config=not%20toml", {}, 204, ""},
      {"/ldap/v1/config", [] { httpx::Values v; v.set("config", "this is = = not toml"); return v; }(), 400,
       R"({"error":"could not parse provided config TOML: toml: line 1: )"},
      {"/ldap/v1/config", [&] { httpx::Values v; v.set("config", noHost); return v; }(), 400, errorBody(invalid)},
      {"/ldap/v1/config", [] { httpx::Values v; v.set("config", kConfig); return v; }(), 204, ""},
      // What a read shows, posted back: the placeholder is no password, and
      // the stored one stays.
      {"/ldap/v1/config",
       [] {
         httpx::Values v;
         v.set("config", ldap::RedactBindPasswords(kConfig).value());
         return v;
       }(),
       400,
       errorBody("server 0: bind-password is \"[REDACTED]\", the placeholder shown in place of a stored password: "
                 "give the real password")},
  };
  for (const Case& c : cases) {
    Reply reply = node.postForm(c.target, c.form);
    EXPECT_EQ(reply.status, c.status) << c.target << " " << c.form.encode();
    EXPECT_TRUE(reply.body.starts_with(c.bodyPrefix)) << reply.body;
    // Every string starts with the empty prefix, so for these cases the check above proves nothing
    // and the body is compared in full.
    if (c.bodyPrefix.empty()) {
      EXPECT_EQ(reply.body, "");
    }
  }
  ASSERT_EQ(directory.inner.config().Servers.size(), 1u) << "the node's directory service took the new settings";
  // The directory needs the real password to bind; only what the endpoint shows is redacted. It
  // also shows that the refused placeholder was not stored.
  EXPECT_EQ(directory.inner.config().Servers[0].BindPassword, "hunter2");

  Reply stored = node.get("/ldap/v1/config");
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(stored.header.get("Content-Type"), "application/json");
  EXPECT_EQ(stored.body.find("hunter2"), std::string::npos) << "the bind password is a secret: " << stored.body;
  auto json = jsonio::parse(stored.body);
  ASSERT_TRUE(json) << stored.body;
  std::string redacted = kConfig;
  // The 9 characters replaced are the 7 of the password and its two quotes. Comparing the whole
  // text then shows that redaction changes nothing else.
  redacted.replace(redacted.find("\"hunter2\""), 9, "\"[REDACTED]\"");
  EXPECT_EQ((*json)["original"].get<std::string>(), redacted);
  EXPECT_EQ((*json)["structured"]["servers"][0]["bind-password"].get<std::string>(), "[REDACTED]");
  EXPECT_EQ((*json)["structured"]["servers"][0]["host"].get<std::string>(), "ldap.example");
  EXPECT_TRUE((*json)["structured"]["enabled"].get<bool>());

  // `Close` returns an error value, so false means success. The closed check precedes parsing,
  // hence 503 even for an empty form.
  ASSERT_FALSE(node.h().Close());
  Reply closed = node.postForm("/ldap/v1/config", {});
  EXPECT_EQ(closed.status, 503);
  EXPECT_EQ(closed.body, errorBody("server closed"));
}

TEST(LDAPEndpoints, VerifyWritesTheNoteThenTheReport) {
  GatedDirectory directory;
  LDAPNode ldapNode(directory);
  ServiceNode& node = ldapNode.node;
  ASSERT_TRUE(node.opened);
  httpx::Values stored;
  stored.set("config", kConfig);
  // Stored first because a verify without a configuration falls back to the stored text.
  ASSERT_EQ(node.postForm("/ldap/v1/config", stored).status, 204);

  httpx::Values noConfig;
  noConfig.set("username", "erin");
  noConfig.set("password", "pw");
  httpx::Values given = noConfig;
  // Two servers against the one in `kConfig`, so the count in the report tells which configuration
  // was used. A host alone is enough, as verify parses the text but does not validate it.
  given.set("config", "enabled = true\n[[servers]]\nhost = \"a\"\n[[servers]]\nhost = \"b\"\n");
  httpx::Values broken = noConfig;
  broken.set("config", "= nothing");
  struct Case {
    httpx::Values form;
    int status;
    std::string body;
  } cases[] = {
      {noConfig, 200,
       "No LDAP config provided. Using previously set config.\n"
       "[ldap-verify] 1 LDAP server(s) configured; test user erin\n"},
      {given, 200, "Using provided LDAP config.\n[ldap-verify] 2 LDAP server(s) configured; test user erin\n"},
  };
  for (const Case& c : cases) {
    Reply reply = node.postForm("/ldap/v1/verify", c.form);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
  Reply bad = node.postForm("/ldap/v1/verify", broken);
  // Parsing comes before the note is written, so a bad configuration can still set the status and
  // the reply holds the error alone.
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body.starts_with(R"({"error":"could not parse provided config TOML: )")) << bad.body;
}

TEST(LDAPEndpoints, PurgeReachesEveryDataNodeAndNamesTheOnesThatFailed) {
  iopool::IoPool io{2};
  FakeDataNode reachable(io);
  std::string unreachable;
  {
    // A port that was just free: nothing listens there.
    FakeDataNode gone(io);
    unreachable = gone.addr();
  }
  GatedDirectory directory;
  {
    // This node is gone before the next is built, but the fake data node outlives both and keeps
    // counting: 1 purge here, 2 at the end.
    LDAPNode ldapNode(directory, {reachable.addr()});
    ASSERT_TRUE(ldapNode.node.opened);
    Reply ok = ldapNode.node.call("POST", "/ldap/v1/cache-purge");
    EXPECT_EQ(ok.status, 204);
    EXPECT_EQ(ok.body, "");
    EXPECT_EQ(reachable.count(rpc::LDAPCachePurgeRequestMessage), 1u);
  }
  LDAPNode ldapNode(directory, {unreachable, reachable.addr()});
  ASSERT_TRUE(ldapNode.node.opened);
  Reply reply = ldapNode.node.call("POST", "/ldap/v1/cache-purge");
  EXPECT_EQ(reply.status, 500);
  auto json = jsonio::parse(reply.body);
  ASSERT_TRUE(json) << reply.body;
  std::string message = (*json)["error"].get<std::string>();
  EXPECT_TRUE(message.starts_with("[" + unreachable + "]: rpc error: ")) << message;
  // Each failed node adds one line ending in a newline. With two data nodes and one failure, that
  // makes exactly one.
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << "one line, for the failed node only: " << message;
  EXPECT_TRUE(message.ends_with("\n"));
  EXPECT_EQ(reachable.count(rpc::LDAPCachePurgeRequestMessage), 2u) << "the reachable node was purged all the same";
}

TEST(LDAPEndpoints, WarmingStartsOnceRunsCancelsAndHandsTheCacheOver) {
  iopool::IoPool io{2};
  FakeDataNode dataNode(io);
  GatedDirectory directory;
  directory.inner.addUser("erin", {.password = "pw", .roles = {"readers"}});
  ldap::LDAPConfig enabled;
  enabled.Enabled = true;
  directory.SetConfig(enabled);
  // Made on `inner`, so `warms` stays at 0. The later comparison needs a second warming of the
  // same user to encode to the same bytes.
  const std::string encoded = directory.inner.WarmCache({}).value()->Encode();
  dataNode.rawInput(rpc::LDAPCacheWarmRequestMessage, [&](const tests::fakes::Received&) { return encoded.size(); });
  LDAPNode ldapNode(directory, {dataNode.addr()});
  ServiceNode& node = ldapNode.node;
  ASSERT_TRUE(node.opened);

  EXPECT_EQ(warmStatus(node), "cache has not been warmed during this meta node's lifecycle");
  // Nothing runs: a cancel changes nothing.
  EXPECT_EQ(node.postForm("/ldap/v1/cache-warm?cancel=true", {}).status, 204);
  // Had the cancel recorded anything, the status would now say "last failed" with the error
  // "canceled".
  EXPECT_EQ(warmStatus(node), "cache has not been warmed during this meta node's lifecycle");

  directory.hold();
  EXPECT_EQ(node.call("POST", "/ldap/v1/cache-warm").status, 201);
  EXPECT_EQ(node.call("POST", "/ldap/v1/cache-warm?cancel=no").status, 204) << "one task at a time";
  // A cancel answers 204 as well, so the status above cannot tell a refused start from a cancel;
  // "running" shows that `cancel=no` stopped nothing.
  EXPECT_EQ(warmStatus(node), "running");
  httpx::Values cancel;
  // Sent in the form body this time, where the earlier cancel used the URL: the handler accepts
  // either.
  cancel.set("cancel", "T");
  EXPECT_EQ(node.postForm("/ldap/v1/cache-warm", cancel).status, 204);
  std::string canceled = warmStatus(node);
  EXPECT_TRUE(canceled.starts_with("last failed at ")) << canceled;
  EXPECT_TRUE(canceled.ends_with(" with error \"canceled\"")) << canceled;
  // The canceled task notices at its next step and records its own end.
  directory.release();
  std::string ended = statusAfter(node, [&](const std::string& status) { return status == canceled; });
  EXPECT_TRUE(ended.ends_with(" with error " + strconv::quote(ldap::ErrCanceled.text()))) << ended;

  // Started only once the canceled task has recorded its end, so the status polled next belongs to
  // this run.
  EXPECT_EQ(node.call("POST", "/ldap/v1/cache-warm").status, 201);
  std::string warmed = settledStatus(node);
  EXPECT_TRUE(warmed.starts_with("cache last warmed at ")) << warmed;
  auto received = dataNode.received();
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back().type, rpc::LDAPCacheWarmRequestMessage);
  EXPECT_EQ(received.back().raw, encoded);
  // The canceled run and the completed one.
  EXPECT_EQ(directory.warms.load(), 2);

  // A node that answers with the wrong frame fails the warming, by address.
  dataNode.script(rpc::LDAPCacheWarmRequestMessage, tests::fakes::Reply::answer(rpc::LDAPCacheWarmResponse{}, 74));
  EXPECT_EQ(node.call("POST", "/ldap/v1/cache-warm").status, 201);
  std::string failed = settledStatus(node);
  // The status quotes the error text, so the newline that ends the node's line appears as a
  // backslash and an n.
  EXPECT_TRUE(failed.ends_with(" with error \"[" + dataNode.addr() + "]: expected type 73 but got 74\\n\""))
      << failed;
}

TEST(LDAPEndpoints, OneWarmingAmongConcurrentStarts) {
  GatedDirectory directory;
  ldap::LDAPConfig enabled;
  enabled.Enabled = true;
  directory.SetConfig(enabled);
  LDAPNode ldapNode(directory);
  ServiceNode& node = ldapNode.node;
  ASSERT_TRUE(node.opened);
  // With the gate shut, the one task that starts is still running when the last request arrives.
  // Otherwise it could finish early and a late request would rightly start a second.
  directory.hold();

  constexpr int kRequests = 50;
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  std::vector<std::future<int>> statuses;
  for (int i = 0; i < kRequests; ++i) {
    // `std::launch::async` gives each request its own thread, all waiting on `start`. Deferred
    // calls would run one after another inside `get`, with no contention.
    statuses.push_back(std::async(std::launch::async, [&node, start] {
      start.wait();
      httpx::Client client;
      httpx::ClientRequest req;
      req.method = "POST";
      req.url = "http://" + node.address() + "/ldap/v1/cache-warm";
      auto res = client.send(std::move(req));
      // 0 stands for a request that got no reply. It counts as neither started nor refused, so the
      // totals below, 1 and 49 of 50, expose it.
      return res ? res->status : 0;
    }));
  }
  go.set_value();
  int started = 0;
  int refused = 0;
  for (auto& s : statuses) {
    int status = s.get();
    started += status == 201;
    refused += status == 204;
  }
  EXPECT_EQ(started, 1);
  EXPECT_EQ(refused, kRequests - 1);
  // Opened only after every answer is in, as collecting the statuses above waits for all requests.
  directory.release();
  EXPECT_TRUE(settledStatus(node).starts_with("cache last warmed at "));
  EXPECT_EQ(directory.warms.load(), 1);
}

TEST(LDAPEndpoints, WarmingIsTheLeadersAndPurgeIsAnyNodes) {
  GatedDirectory directory;
  LDAPNode ldapNode(directory, {}, true);
  ServiceNode& node = ldapNode.node;
  ASSERT_TRUE(node.opened);
  for (auto method : {"POST", "GET"}) {
    Reply reply = node.call(method, "/ldap/v1/cache-warm?cancel=1");
    EXPECT_EQ(reply.status, 307) << method;
    // The redirect is decided before `cancel` is read, and the target keeps path and query so that
    // the leader receives the same request.
    EXPECT_EQ(reply.header.get("Location"), "http://leader.example:8091/ldap/v1/cache-warm?cancel=1") << method;
  }
  // Purging has no leader check. No data nodes are registered here, so no call can fail and the
  // answer is 204.
  EXPECT_EQ(node.call("POST", "/ldap/v1/cache-purge").status, 204);
  EXPECT_EQ(directory.warms.load(), 0);
}

}  // namespace
}  // namespace korvand::meta::httpapi
