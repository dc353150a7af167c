// The control client's user, access rule and LDAP calls against real
// korvand-meta processes: a node with authentication and LDAP allowed, whose
// directory is a real slapd (the first administrator made without
// credentials, the LDAP configuration set, read back, verified, the cache
// warmed and purged), and a node that does not allow LDAP (rules through
// their whole life, refused rules reporting their status line, every LDAP
// call saying that LDAP is not allowed).
#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "meta/control/client.h"
#include "meta/data.h"
#include "meta/internal/envelope.h"
#include "meta/internal/meta.pb.h"
#include "meta/ldap/config.h"
#include "pkg/httpx/client.h"
#include "pkg/iopool/iopool.h"
#include "pkg/jwt/jwt.h"
#include "rpc/types.h"
#include "tests/daemon/testing/meta_commands.h"
#include "tests/daemon/testing/meta_process.h"
#include "tests/daemon/testing/single_server_suite.h"
#include "tests/fakes/fake_data_node.h"
#include "tests/ldap/testing/slapd.h"

namespace korvand::daemon_test {
namespace {

namespace control = meta::control;
namespace ldapfix = tests::ldap;

constexpr const char* kInternalSecret = "internal-secret";

// ---- TOML text of an LDAP configuration ----

std::string tomlString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string tomlList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + tomlString(items[i]);
  return out + "]";
}

// The configuration as an operator would write it: a comment, blank lines
// and indented server tables, which the node must store as they are.
std::string toTOML(const meta::ldap::LDAPConfig& c) {
  std::string out = "# the directory of the test\nenabled = " + std::string(c.Enabled ? "true" : "false") + "\n";
  for (const auto& s : c.Servers) {
    out += "\n[[servers]]\n";
    out += "  host = " + tomlString(s.Host) + "\n";
    out += "  port = " + std::to_string(s.Port) + "\n";
    out += "  security = " + tomlString(s.Security) + "\n";
    out += "  bind-dn = " + tomlString(s.BindDN) + "\n";
    out += "  bind-password   =   " + tomlString(s.BindPassword) + "  # the service account\n";
    out += "  search-base-dns = " + tomlList(s.SearchBaseDNs) + "\n";
    out += "  search-filter = " + tomlString(s.SearchFilter) + "\n";
    out += "  group-search-base-dns = " + tomlList(s.GroupSearchBaseDNs) + "\n";
    out += "  group-membership-search-filter = " + tomlString(s.GroupMembershipSearchFilter) + "\n";
    out += "  group-attribute = " + tomlString(s.GroupAttribute) + "\n";
    out += "  group-search-filter = " + tomlString(s.GroupSearchFilter) + "\n";
    out += "  group-member-attribute = " + tomlString(s.GroupMemberAttribute) + "\n";
    out += "  admin-groups = " + tomlList(s.AdminGroups) + "\n";
    for (const auto& m : s.GroupMappings) {
      out += "\n  [[servers.group-mappings]]\n";
      out += "    group = " + tomlString(m.Group) + "\n";
      out += "    role = " + tomlString(m.Role) + "\n";
    }
  }
  return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// ---- A node with authentication and LDAP allowed ----

const char* const kAdminBody =
    R"({"action":"create","user":{"name":"admin","password":"admin-pw","permissions":{"":[)"
    R"("CreateDatabase","CreateUserAndRole","DropData","DropDatabase","ManageQuery","ManageContinuousQuery",)"
    R"("ManageShard","ManageSubscription","Monitor","ReadData","ViewAdmin","ViewOskavir","WriteData"]}}})";

// Records a data node in the cluster through the command endpoint, with the
// internal token the nodes use among themselves (authentication is on).
Error recordDataNode(const std::string& metaHTTP, const std::string& tcpAddr) {
  pinternal::CreateDataNodeCommand create;
  create.set_tcpaddr(tcpAddr);
  auto bytes = meta::internal::encodeCommand(meta::internal::CommandType::CreateDataNodeCommand, std::nullopt, create);
  if (!bytes) return bytes.error();
  int64_t expires =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() + 60;
  auto token = jwt::signUserToken("", expires, kInternalSecret);
  if (!token) return token.error();
  auto leader = postCommand(metaHTTP, std::move(*bytes), *token);
  return leader ? Error{} : leader.error();
}

TEST(WithLDAP, UsersConfigurationVerifyWarmAndPurge) {
  ldapfix::Slapd slapd;
  ASSERT_TRUE(slapd.ok()) << slapd.error();
  testsupport::ScratchDir scratch;
  MetaProcess node(scratch.path() / "ldap", KORVAND_META_BINARY,
                   "ldap-allowed = true\n"
                   "auth-enabled = true\n"
                   "shared-secret = \"node-secret\"\n"
                   "internal-shared-secret = \"" + std::string(kInternalSecret) + "\"\n");
  node.start(/*singleServer=*/true);

  // The first administrator is made without credentials, once there is a
  // leader; after that a caller without credentials is refused.
  Answer created;
  waitUntil(
      [&] {
        created = node.call("POST", "/user", kAdminBody, "application/json");
        return created.status == 200;
      },
      60s, 100ms);
  ASSERT_EQ(created.status, 200) << created.body << created.error << node.stderrText();
  EXPECT_EQ(node.get("/user").status, 401);

  control::Client admin =
      control::NewClient(node.httpAddr(), {control::WithTimeout(10s), control::UseAuth(control::AuthType::Basic, "admin", "admin-pw", "")});

  // Users, with basic authentication against the node's own users.
  auto users = admin.Users("");
  ASSERT_TRUE(users) << users.error().text();
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0].Name, "admin");
  EXPECT_FALSE((*users)[0].Hash.empty());
  ASSERT_EQ((*users)[0].Permissions.count(""), 1u);
  EXPECT_EQ((*users)[0].Permissions.at("").size(), 13u);
  auto one = admin.Users("admin");
  ASSERT_TRUE(one) << one.error().text();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0], (*users)[0]);
  auto nobody = admin.Users("nobody");  // 404: an empty list
  ASSERT_TRUE(nobody) << nobody.error().text();
  EXPECT_TRUE(nobody->empty());

  // Warming before any configuration: the node has not warmed yet.
  auto before = admin.LDAPCacheWarmStatus();
  ASSERT_TRUE(before) << before.error().text();
  EXPECT_EQ(*before, "cache has not been warmed during this meta node's lifecycle");

  // The configuration is stored as written and read back with its bind
  // password hidden.
  meta::ldap::LDAPConfig config{true, {slapd.server()}};
  const std::string text = toTOML(config);
  auto parsed = meta::ldap::LDAPConfigFromTOML(text);
  ASSERT_TRUE(parsed) << parsed.error().text() << "\n" << text;
  ASSERT_EQ(*parsed, config) << text;
  auto redacted = meta::ldap::RedactBindPasswords(text);
  ASSERT_TRUE(redacted) << redacted.error().text();
  ASSERT_FALSE(contains(*redacted, ldapfix::kServicePassword));
  Error set = admin.SetLDAPConfig(text);
  ASSERT_FALSE(set) << set.text();

  // With LDAP on, callers authenticate against the directory: alice is in
  // the administrators' group, the node's own administrator is not in it.
  control::Client alice =
      control::NewClient(node.httpAddr(), {control::WithTimeout(10s), control::UseAuth(control::AuthType::Basic, "alice", "alice-pw", "")});
  auto got = alice.GetLDAPConfig();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, *redacted);
  auto snapshot = alice.GetSnapshot();
  ASSERT_FALSE(snapshot.err) << snapshot.err.text();
  meta::Data data;
  ASSERT_FALSE(data.UnmarshalBinary(snapshot.bytes));
  EXPECT_EQ(data.LDAPConfigTOML, text);
  control::Client adminShort = control::NewClient(
      node.httpAddr(), {control::WithTimeout(300ms), control::UseAuth(control::AuthType::Basic, "admin", "admin-pw", "")});
  auto refused = adminShort.GetLDAPConfig();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(contains(refused.error().text(), "authorization failed")) << refused.error().text();

  // Verification with the stored configuration and with a given one.
  const std::string aliceDN = std::string("\"uid=alice,") + ldapfix::kPeople + "\"";
  auto stored = alice.LDAPVerify("", "alice", "alice-pw");
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_TRUE(stored->starts_with("No LDAP config provided. Using previously set config.\n")) << *stored;
  EXPECT_TRUE(contains(*stored, "Login with dn " + aliceDN + " and provided password successful!")) << *stored;
  EXPECT_TRUE(contains(*stored, "Would set user with DN " + aliceDN + " as admin")) << *stored;
  EXPECT_FALSE(contains(*stored, "alice-pw"));
  EXPECT_FALSE(contains(*stored, ldapfix::kServicePassword));

  meta::ldap::LDAPConfig other{true, {slapd.server("starttls+insecure")}};
  const std::string bobDN = std::string("\"uid=bob,") + ldapfix::kPeople + "\"";
  auto given = alice.LDAPVerify(toTOML(other), "bob", "bob-pw");
  ASSERT_TRUE(given) << given.error().text();
  EXPECT_TRUE(given->starts_with("Using provided LDAP config.\n")) << *given;
  EXPECT_TRUE(contains(*given, "Connection upgraded to TLS, but TLS verification was skipped on request")) << *given;
  EXPECT_TRUE(contains(*given, "Login with dn " + bobDN + " and provided password successful!")) << *given;
  // Without credentials only the service bind is tried.
  auto bindOnly = alice.LDAPVerify(toTOML(other), "", "");
  ASSERT_TRUE(bindOnly) << bindOnly.error().text();
  EXPECT_TRUE(contains(*bindOnly, "Test credentials not provided. Continuing with connection and bind test.")) << *bindOnly;
  EXPECT_TRUE(contains(*bindOnly, "Bind successful.")) << *bindOnly;
  EXPECT_FALSE(contains(*bindOnly, "Login with dn")) << *bindOnly;
  // The stored configuration was not replaced by the given one.
  auto still = alice.GetLDAPConfig();
  ASSERT_TRUE(still) << still.error().text();
  EXPECT_EQ(*still, *redacted);

  // Cache warming on a node without data nodes: it reads the directory and
  // hands the cache to nobody.
  Error started = alice.StartLDAPCacheWarm();
  ASSERT_FALSE(started) << started.text();
  std::string status;
  EXPECT_TRUE(waitUntil(
      [&] {
        auto s = alice.LDAPCacheWarmStatus();
        status = s ? *s : s.error().text();
        return status != "running";
      },
      30s, 50ms));
  EXPECT_TRUE(status.starts_with("cache last warmed at ")) << status;
  // Canceling with no warm running succeeds and leaves the status alone.
  Error idle = alice.CancelLDAPCacheWarm();
  EXPECT_FALSE(idle) << idle.text();
  auto unchanged = alice.LDAPCacheWarmStatus();
  ASSERT_TRUE(unchanged) << unchanged.error().text();
  EXPECT_EQ(*unchanged, status);
  // A warm canceled at once ends, either canceled or already done.
  ASSERT_FALSE(alice.StartLDAPCacheWarm());
  Error canceled = alice.CancelLDAPCacheWarm();
  EXPECT_FALSE(canceled) << canceled.text();
  EXPECT_TRUE(waitUntil(
      [&] {
        auto s = alice.LDAPCacheWarmStatus();
        status = s ? *s : s.error().text();
        return status != "running";
      },
      30s, 50ms));
  EXPECT_TRUE(status.starts_with("cache last warmed at ") ||
              (status.starts_with("last failed at ") && contains(status, "canceled")))
      << status;

  // Purging reaches every data node of the cluster (type 63).
  iopool::IoPool io;
  tests::fakes::FakeDataNode dataNode(io);
  ASSERT_FALSE(recordDataNode(node.httpAddr(), dataNode.addr()));
  Error purged = alice.LDAPCachePurge();
  ASSERT_FALSE(purged) << purged.text();
  EXPECT_EQ(dataNode.count(rpc::LDAPCachePurgeRequestMessage), 1u);
  // A data node that refuses makes the purge fail; the retried call ends at
  // its deadline with the node's message.
  dataNode.script(rpc::LDAPCachePurgeRequestMessage, tests::fakes::Reply::of(tests::fakes::Reply::Action::CloseStream));
  control::Client aliceShort = control::NewClient(
      node.httpAddr(), {control::WithTimeout(2s), control::UseAuth(control::AuthType::Basic, "alice", "alice-pw", "")});
  Error failed = aliceShort.LDAPCachePurge();
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed.text().starts_with("operation timed out with error: ")) << failed.text();
  EXPECT_TRUE(contains(failed.text(), dataNode.addr())) << failed.text();
  dataNode.stop();

  // No secret sent to the node reached its log.
  const std::string log = node.stderrText() + node.stdoutText();
  for (const char* secret : {"admin-pw", "alice-pw", "bob-pw", ldapfix::kServicePassword}) {
    EXPECT_FALSE(contains(log, secret)) << secret;
  }
}

// ---- A node that does not allow LDAP ----

class NoLDAP : public SingleServerSuite {};

control::Selector selector(std::string database, std::string measurement) {
  control::Selector s;
  s.Database = {"exact", std::move(database)};
  s.Measurement = {"prefix", std::move(measurement)};
  s.Tags = {{"host", "exact", "a"}};
  return s;
}

TEST_F(NoLDAP, RulesGoThroughTheirWholeLife) {
  control::Client c = control::NewClient(node_->httpAddr(), {control::WithTimeout(10s)});
  // No users yet: the node answers an empty list.
  auto users = c.Users("");
  ASSERT_TRUE(users) << users.error().text();
  EXPECT_TRUE(users->empty());

  control::Restriction r;
  r.Permissions = {"read"};
  r.Selector = selector("db", "cpu");
  r.ID = 99;  // the node numbers rules itself
  auto created = c.CreateRestriction(r);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_GT(created->ID, 0);
  EXPECT_NE(created->ID, 99);
  EXPECT_EQ(created->Selector, r.Selector);
  EXPECT_EQ(created->Permissions, r.Permissions);

  control::Grant g;
  g.Permissions = {"write"};
  g.Selector = selector("db", "mem");
  g.Users = {control::User{"ann", "", {}}};
  g.Roles = {"writers"};
  auto grant = c.CreateGrant(g);
  ASSERT_TRUE(grant) << grant.error().text();
  EXPECT_GT(grant->ID, 0);
  EXPECT_EQ(grant->Selector, g.Selector);
  EXPECT_EQ(grant->Permissions, g.Permissions);
  ASSERT_EQ(grant->Users.size(), 1u);
  EXPECT_EQ(grant->Users[0].Name, "ann");
  EXPECT_EQ(grant->Roles, g.Roles);

  auto restrictions = c.Restrictions();
  ASSERT_TRUE(restrictions) << restrictions.error().text();
  ASSERT_EQ(restrictions->size(), 1u);
  EXPECT_EQ((*restrictions)[0], *created);
  auto grants = c.Grants();
  ASSERT_TRUE(grants) << grants.error().text();
  ASSERT_EQ(grants->size(), 1u);
  EXPECT_EQ((*grants)[0], *grant);

  control::Restriction changed = *created;
  changed.Permissions = {"read", "write"};
  changed.Selector.Tags.push_back({"region", "prefix", "eu"});
  auto updated = c.UpdateRestriction(changed);
  ASSERT_TRUE(updated) << updated.error().text();
  EXPECT_EQ(*updated, changed);

  control::Grant changedGrant = *grant;
  changedGrant.Permissions = {"read"};
  changedGrant.Roles.clear();
  auto updatedGrant = c.UpdateGrant(changedGrant);
  ASSERT_TRUE(updatedGrant) << updatedGrant.error().text();
  EXPECT_EQ(*updatedGrant, changedGrant);

  auto acl = c.ACL();
  ASSERT_TRUE(acl) << acl.error().text();
  EXPECT_EQ(acl->Restrictions, std::vector<control::Restriction>{*updated});
  EXPECT_EQ(acl->Grants, std::vector<control::Grant>{*updatedGrant});

  // Refused rules: the error is the status line, whatever the node's message.
  struct Refusal {
    const char* name;
    std::function<Error()> call;
    const char* statusLine;
  };
  control::Restriction badPermission;
  badPermission.Permissions = {"fly"};
  badPermission.Selector = selector("db2", "m");
  control::Grant duplicate = g;  // the selector of the existing grant
  control::Restriction missing = changed;
  missing.ID = 4242;
  control::Restriction zero;
  const Refusal refusals[] = {
      {"invalid permission", [&] { return c.CreateRestriction(badPermission).error(); }, "503 Service Unavailable"},
      {"duplicate grant selector", [&] { return c.CreateGrant(duplicate).error(); }, "503 Service Unavailable"},
      {"update of a missing rule", [&] { return c.UpdateRestriction(missing).error(); }, "503 Service Unavailable"},
      {"delete of ID 0", [&] { return c.DeleteRestriction(zero); }, "400 Bad Request"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    Error err = refusal.call();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), refusal.statusLine);
  }
  // Nothing refused changed the rules.
  auto same = c.ACL();
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_EQ(*same, *acl);

  Error deleted = c.DeleteRestriction(*updated);
  EXPECT_FALSE(deleted) << deleted.text();
  Error deletedGrant = c.DeleteGrant(*updatedGrant);
  EXPECT_FALSE(deletedGrant) << deletedGrant.text();
  auto after = c.ACL();
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_TRUE(after->Restrictions.empty());
  EXPECT_TRUE(after->Grants.empty());
  auto noneLeft = c.Restrictions();
  ASSERT_TRUE(noneLeft) << noneLeft.error().text();
  EXPECT_TRUE(noneLeft->empty());
}

TEST_F(NoLDAP, EveryLDAPCallSaysLDAPIsNotAllowed) {
  control::Client c = control::NewClient(node_->httpAddr(), {control::WithTimeout(1s)});
  auto text = [](std::string_view m) {
    return std::string(m) + ": meta server has not configured meta.ldap-allowed = true";
  };
  auto timedOut = [&](std::string_view m) { return "operation timed out with error: " + text(m); };
  EXPECT_EQ(c.SetLDAPConfig("enabled = true").text(), timedOut("SetLDAPConfig"));
  auto config = c.GetLDAPConfig();
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().text(), timedOut("GetLDAPConfig"));
  EXPECT_EQ(c.LDAPCachePurge().text(), timedOut("LDAPCachePurge"));
  auto verify = c.LDAPVerify("enabled = true", "alice", "alice-pw");
  ASSERT_FALSE(verify);
  EXPECT_EQ(verify.error().text(), text("LDAPVerify"));
  EXPECT_EQ(c.StartLDAPCacheWarm().text(), text("StartLDAPCacheWarm"));
  EXPECT_EQ(c.CancelLDAPCacheWarm().text(), text("CancelLDAPCacheWarm"));
  auto status = c.LDAPCacheWarmStatus();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), text("LDAPCacheWarmStatus"));
}

}  // namespace
}  // namespace korvand::daemon_test
