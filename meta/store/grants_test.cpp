// The store's writes of grants, restrictions, the stored LDAP settings,
// retention-policy updates and shard-group truncation over a real
// single-server Raft state.
#include <functional>

#include <gtest/gtest.h>

#include "meta/internal/meta.pb.h"
#include "meta/ldap/config.h"
#include "meta/ldap/testing/fake_service.h"
#include "meta/store/testing/machine.h"
#include "meta/store/testing/node.h"
#include "pkg/iopool/iopool.h"
#include "pkg/timeutil/time.h"

namespace korvand::meta::store {
namespace {

using internal::CommandType;
using testing::command;
using testing::StoreNode;

// Checks what the store's writes return, leave in its published state and add to its log, by
// running them on one real node per test. The helpers build rules in one line, and the GrantsTest
// fixture hands a fake LDAP service to the store and starts the node. Tests then call the store's
// write methods and compare the returned record or the exact error text, along with later reads, a
// content dump or the log index. PolicyTest extends the fixture with a database and a policy,
// which it submits as raw commands. Two tests build their own node, because they need a store that
// is not open or one that has no LDAP service.
Selector selector(const std::string& database, const std::string& measurement, Tags tags = {}) {
  // The database is matched exactly and the measurement by prefix, which is why the expected
  // conflict texts read {exact db} and {prefix cpu}.
  return Selector{Match{"exact", database}, Match{"prefix", measurement}, std::move(tags)};
}

// Users come before roles, and both are plain string lists, so swapped arguments still compile.
// Create steps can leave the ID at 0; an update has to name the ID of the grant it replaces.
Grant grant(Selector s, std::vector<std::string> permissions, std::vector<std::string> users = {},
            std::vector<std::string> roles = {}, uint64_t id = 0) {
  Grant g;
  g.ID = id;
  g.Selector = std::move(s);
  g.Permissions = std::move(permissions);
  g.Users = newFGAUsers(users);
  g.Roles = newFGARoles(roles);
  return g;
}

Restriction restriction(Selector s, std::vector<std::string> permissions, uint64_t id = 0) {
  Restriction r;
  r.ID = id;
  r.Selector = std::move(s);
  r.Permissions = std::move(permissions);
  return r;
}

// Each test gets a fresh node and directory, so rule IDs start again at 1 and no rule carries over
// from another test.
class GrantsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node.build();
    // The service is handed over between build() and start(), so the store already has it when the
    // node comes up. Without it both LDAP operations are refused.
    node.store->setLDAPService(&ldapService);
    node.start();
  }
  Store& s() { return *node.store; }

  // The order of these members matters. The node is constructed from the pool and the scratch path
  // and the store is given the address of ldapService, so the node comes last and is destroyed
  // first.
  iopool::IoPool pool{2};
  testsupport::ScratchDir scratch;
  ldap::testing::FakeLDAPService ldapService;
  StoreNode node{pool, scratch / "a", true};
};

using Op = std::function<Error(Store&)>;

// Drops the returned record and keeps the verdict, so writes that return a record fit the same Op
// type as those that return a plain Error. An empty Error means success.
template <typename T>
Error errorOf(const Result<T>& result) {
  return result ? Error() : result.error();
}

TEST(GrantsNotOpen, EveryWriteNeedsAnOpenStore) {
  iopool::IoPool pool{1};
  testsupport::ScratchDir scratch;
  ldap::testing::FakeLDAPService ldapService;
  StoreNode node(pool, scratch / "a", true);
  // The node is built but not started, so a store object exists to call while it is still not
  // open.
  node.build();
  node.store->setLDAPService(&ldapService);
  // Both rules are well formed, so a refusal cannot be blamed on their content.
  Grant g = grant(selector("db", "m"), {"read"}, {"u"});
  Restriction r = restriction(selector("db", "m"), {"read"});
  std::vector<std::pair<std::string, Op>> writes = {
      {"createGrant", [&](Store& s) { return errorOf(s.createGrant(g)); }},
      {"updateGrant", [&](Store& s) { return errorOf(s.updateGrant(g)); }},
      {"deleteGrant", [](Store& s) { return s.deleteGrant(1); }},
      {"createRestriction", [&](Store& s) { return errorOf(s.createRestriction(r)); }},
      {"updateRestriction", [&](Store& s) { return errorOf(s.updateRestriction(r)); }},
      {"deleteRestriction", [](Store& s) { return s.deleteRestriction(1); }},
      {"setLDAPConfig", [](Store& s) { return s.setLDAPConfig("enabled = true\n"); }},
      {"updateRetentionPolicy", [](Store& s) { return s.updateRetentionPolicy("db", "rp", {}); }},
      {"truncateShardGroups", [](Store& s) { return s.truncateShardGroups(1); }},
  };
  for (const auto& [name, write] : writes) {
    Error err = write(*node.store);
    EXPECT_TRUE(err.is(ErrStoreNotOpen)) << name << ": " << err.str();
  }
  EXPECT_EQ(ldapService.config(), ldap::LDAPConfig{}) << "a refused write installs nothing";
}

// One sequence of rule writes: each step's verdict, and what it returns.
TEST_F(GrantsTest, RuleWritesReturnTheStoredRecordOrTheStateMachinesVerdict) {
  // Both lists hold the same keys and values, host h1 and region eu, but differ in order and in
  // match kind. The second create must still collide with the first, and its error lists the tags
  // sorted by key.
  Tags hostAndRegion = {{"host", "exact", "h1"}, {"region", "exact", "eu"}};
  Tags regionAndHostByPrefix = {{"region", "prefix", "eu"}, {"host", "prefix", "h1"}};
  // The steps share one store and run in order, so later ones rely on the IDs given earlier:
  // grants get 1 and 2, while the first restriction gets 1 from a count of its own. Adding,
  // removing or moving a step can change what the following ones expect.
  struct Step {
    std::string name;
    std::function<Result<uint64_t>(Store&)> op;  // the returned record's ID
    std::string error;                           // empty: success
    // Zero means the ID is not compared, which suits the deletes, since they return no record.
    uint64_t id = 0;
  };
  auto created = [](const Result<Grant>& g) -> Result<uint64_t> {
    if (!g) return fail(g.error());
    return g->ID;
  };
  auto createdRestriction = [](const Result<Restriction>& r) -> Result<uint64_t> {
    if (!r) return fail(r.error());
    return r->ID;
  };
  // Deletes return no record, so success is mapped to ID 0 to fit the common step signature.
  auto done = [](Error err) -> Result<uint64_t> {
    if (err) return fail(err);
    return uint64_t{0};
  };
  std::vector<Step> steps = {
      {"create ignores the given ID",
       [&](Store& s) { return created(s.createGrant(grant(selector("db", "cpu", hostAndRegion), {"read"}, {"ann"}, {}, 42))); },
       "", 1},
      {"tags in another order and of another kind are the same selector",
       [&](Store& s) { return created(s.createGrant(grant(selector("db", "cpu", regionAndHostByPrefix), {"write"}, {"bob"}))); },
       "existing grant already defined for database {exact db}, measurement {prefix cpu}, tags host=h1 region=eu"},
      {"second grant",
       [&](Store& s) { return created(s.createGrant(grant(selector("db", "mem"), {"read", "write"}, {}, {"ops"}))); }, "",
       2},
      {"invalid permission",
       [&](Store& s) { return created(s.createGrant(grant(selector("db", "disk"), {"delete"}, {"ann"}))); },
       "invalid permission \"delete\" - valid permissions are \"read\" or \"write\""},
      {"no permission", [&](Store& s) { return created(s.createGrant(grant(selector("db", "disk"), {}, {"ann"}))); },
       "invalid permissions - need at least one permission"},
      {"invalid match kind",
       [&](Store& s) {
         // The kind "glob" is not among the four that are accepted, and the message names the
         // database matcher as the one at fault.
         return created(s.createGrant(grant(Selector{Match{"glob", "db"}, {}, {}}, {"read"}, {"ann"})));
       },
       "invalid database matcher: invalid match value \"glob\".  available match values are \"exact\", \"prefix\", "
       "\"dynamic\", or \"regex\""},
      {"update to another grant's selector returns the updated one",
       [&](Store& s) { return created(s.updateGrant(grant(selector("db", "mem"), {"read"}, {"cat"}, {}, 1))); }, "", 1},
      {"update of an unknown grant",
       [&](Store& s) { return created(s.updateGrant(grant(selector("db", "x"), {"read"}, {}, {}, 9))); },
       "unable to find grant for ID 9"},
      {"update with a repeated tag key",
       [&](Store& s) {
         // Grant 1 exists at this point, so the refusal comes from the repeated key k and not from
         // a failed ID lookup.
         return created(s.updateGrant(grant(selector("db", "x", {{"k", "exact", "1"}, {"k", "exact", "2"}}), {"read"},
                                            {}, {}, 1)));
       },
       "duplicate tag key"},
      {"delete of an unknown grant", [&](Store& s) { return done(s.deleteGrant(9)); }, ""},
      {"delete", [&](Store& s) { return done(s.deleteGrant(2)); }, ""},
      {"create restriction",
       [&](Store& s) { return createdRestriction(s.createRestriction(restriction(selector("db", "cpu"), {"read"}, 7))); },
       "", 1},
      {"duplicate restriction",
       [&](Store& s) { return createdRestriction(s.createRestriction(restriction(selector("db", "cpu"), {"write"}))); },
       "existing restriction already defined for database {exact db}, measurement {prefix cpu}, tags "},
      {"restriction with a repeated permission",
       [&](Store& s) {
         return createdRestriction(s.createRestriction(restriction(selector("db", "mem"), {"read", "read"})));
       },
       "duplicate permission specified [read read]"},
      {"update restriction",
       [&](Store& s) {
         // Moves restriction 1 from cpu to mem. The step before it also asked for mem but was
         // refused, so no other restriction holds that selector.
         return createdRestriction(s.updateRestriction(restriction(selector("db", "mem"), {"read", "write"}, 1)));
       },
       "", 1},
      {"update of an unknown restriction",
       [&](Store& s) { return createdRestriction(s.updateRestriction(restriction(selector("db", "mem"), {"read"}, 5))); },
       "unable to find Restriction for ID 5"},
      {"delete of an unknown restriction", [&](Store& s) { return done(s.deleteRestriction(5)); }, ""},
  };
  for (const Step& step : steps) {
    // Taken anew for each step, because the successful steps in between change the content.
    std::string before = testing::contentOf(*s().snapshot());
    Result<uint64_t> got = step.op(s());
    EXPECT_EQ(got ? "" : got.error().str(), step.error) << step.name;
    if (got && step.id != 0) {
      EXPECT_EQ(*got, step.id) << step.name;
    }
    // Successful steps are not compared with the earlier content, so the deletes of the unknown
    // IDs 9 and 5 are checked for their success alone.
    if (!step.error.empty()) {
      EXPECT_EQ(testing::contentOf(*s().snapshot()), before) << step.name;
    }
  }

  // What the steps left, as the reads show it.
  ASSERT_EQ(s().grants()->size(), 1u);
  const Grant& kept = s().grants()->front();
  // Grant 1 began as cpu for ann and was replaced as a whole by mem for cat while grant 2 still
  // held mem. Deleting grant 2 then left this one record.
  EXPECT_EQ(kept, grant(selector("db", "mem"), {"read"}, {"cat"}, {}, 1));
  ASSERT_EQ(s().restrictions()->size(), 1u);
  EXPECT_EQ(s().restrictions()->front(), restriction(selector("db", "mem"), {"read", "write"}, 1));
  // The combined ACL must agree with the two separate reads.
  meta::ACL acl = s().acl();
  EXPECT_EQ(acl.Grants, *s().grants());
  EXPECT_EQ(acl.Restrictions, *s().restrictions());
}

// IDs are not reused: if the first grant gets 1 and is deleted, the same selector created again
// gets 2. The conflict check must also have forgotten the deleted grant, or the second create
// would be refused.
TEST_F(GrantsTest, ARuleCreatedAgainAfterItsDeleteGetsTheNextIDAndKeepsItsRolesAndUsers) {
  auto first = s().createGrant(grant(selector("db", "cpu"), {"read"}, {"zed", "amy"}, {"ops", "dev"}));
  ASSERT_TRUE(first.has_value()) << first.error().str();
  ASSERT_FALSE(s().deleteGrant(first->ID));
  auto second = s().createGrant(grant(selector("db", "cpu"), {"write"}, {"amy"}));
  ASSERT_TRUE(second.has_value()) << second.error().str();
  EXPECT_EQ(second->ID, first->ID + 1);
  // The names were given as zed, amy and ops, dev and come back in sorted order. The record in
  // first was returned by value, so it can still be read after its delete.
  EXPECT_EQ(Names(first->Users), (std::vector<std::string>{"amy", "zed"}));
  EXPECT_EQ(Names(first->Roles), (std::vector<std::string>{"dev", "ops"}));
  EXPECT_EQ(second->Permissions, std::vector<std::string>{"write"});
}

// Another command can land between a rule write's apply and its read-back;
// the write then reports the missing record instead of inventing one.
TEST_F(GrantsTest, ARuleGoneBeforeItsReadBackIsReported) {
  auto cpu = selector("db", "cpu");
  // Each case starts from empty lists, so the last entry is the single rule that the case has just
  // written.
  auto deleteNewestGrant = [](Store& s) { ASSERT_FALSE(s.deleteGrant(s.grants()->back().ID)); };
  auto deleteNewestRestriction = [](Store& s) { ASSERT_FALSE(s.deleteRestriction(s.restrictions()->back().ID)); };
  // An update needs a record to act on, so the update cases create one in before; the create cases
  // leave it empty.
  struct Case {
    std::string name;
    std::function<void(Store&)> before;  // with the seam off
    std::function<void(Store&)> between;
    Op write;
    std::string want;
  };
  std::vector<Case> cases = {
      {"grant create", {}, deleteNewestGrant,
       [&](Store& s) { return errorOf(s.createGrant(grant(cpu, {"read"}, {"ann"}))); },
       "grant created but not found.  this error should never happen"},
      {"grant update", [&](Store& s) { ASSERT_TRUE(s.createGrant(grant(cpu, {"read"}, {"ann"})).has_value()); },
       deleteNewestGrant,
       [&](Store& s) { return errorOf(s.updateGrant(grant(cpu, {"write"}, {"ann"}, {}, s.grants()->back().ID))); },
       "grant updated but not found.  this error should never happen"},
      {"restriction create", {}, deleteNewestRestriction,
       [&](Store& s) { return errorOf(s.createRestriction(restriction(cpu, {"read"}))); },
       "restriction created but not found.  this error should never happen"},
      {"restriction update", [&](Store& s) { ASSERT_TRUE(s.createRestriction(restriction(cpu, {"read"})).has_value()); },
       deleteNewestRestriction,
       [&](Store& s) { return errorOf(s.updateRestriction(restriction(cpu, {"write"}, s.restrictions()->back().ID))); },
       "restriction updated but not found.  this error should never happen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The hook from the previous round refers to that round's armed flag and case, which no longer
    // exist, so it is removed before the cleanup and setup writes below can run it.
    s().setBeforeReadBack({});
    for (const Grant& g : *s().grants()) ASSERT_FALSE(s().deleteGrant(g.ID));
    for (const Restriction& r : *s().restrictions()) ASSERT_FALSE(s().deleteRestriction(r.ID));
    if (c.before) c.before(s());
    bool armed = true;  // the seam's own write must not trigger it again
    // Runs after the write has been applied and before the store reads the record back, which is
    // the gap where the competing delete has to land.
    s().setBeforeReadBack([&] {
      if (!armed) return;
      armed = false;
      c.between(s());
    });
    EXPECT_EQ(c.write(s()).str(), c.want);
    // A cleared flag proves that the hook ran, so the expected error did not arise some other way.
    EXPECT_FALSE(armed);
    // The delete must stand: the failed read-back may not bring the rule back.
    EXPECT_TRUE(s().grants()->empty());
    EXPECT_TRUE(s().restrictions()->empty());
  }
  // Same reason as at the top of the loop, since the last round's flag and case are gone by now.
  s().setBeforeReadBack({});
}

// With no rules stored, the grant and restriction lists are left out of the JSON altogether
// instead of appearing as empty arrays.
TEST_F(GrantsTest, AnEmptyACLIsAnEmptyObject) { EXPECT_EQ(toJSON(s().acl()), "{}"); }

// ---- the stored LDAP settings ----

const char* const kLDAPText =
    "# the directory of the head office\n"
    "enabled = true\n"
    "unknown-key = 'ignored'\n"
    "\n"
    "[[servers]]\n"
    "  host = \"ldap.example.com\"\n"
    "  port = 389\n"
    "  security = \"none\"\n";

TEST_F(GrantsTest, SetLDAPConfigStoresTheTextAndInstallsItsDecodedForm) {
  auto before = s().getLDAPConfig();
  ASSERT_TRUE(before.has_value()) << before.error().str();
  // Settings that were never written read as empty text, not as an error.
  EXPECT_EQ(*before, "");

  ASSERT_FALSE(s().setLDAPConfig(kLDAPText));
  auto stored = s().getLDAPConfig();
  ASSERT_TRUE(stored.has_value());
  // The comment, the unknown key and the blank line all survive, so the stored form is the
  // sender's text and not a re-encoding of the decoded settings.
  EXPECT_EQ(*stored, kLDAPText);
  ldap::LDAPConfig installed = ldapService.config();
  EXPECT_TRUE(installed.Enabled);
  ASSERT_EQ(installed.Servers.size(), 1u);
  EXPECT_EQ(installed.Servers[0].Host, "ldap.example.com");
  EXPECT_EQ(installed.Servers[0].Port, 389);
  EXPECT_EQ(installed.Servers[0].Security, "none");
}

TEST_F(GrantsTest, MalformedLDAPTextFailsWithTheDecodingErrorAndSubmitsNothing) {
  // The first text lacks a value and is not valid TOML. The other two parse but have the wrong
  // type: a string for a boolean and a string for the integer port.
  const std::vector<std::string> texts = {"enabled = \n", "enabled = 'yes'\n", "[[servers]]\nport = \"389\"\n"};
  for (const std::string& text : texts) {
    uint64_t index = s().index();
    Error err = s().setLDAPConfig(text);
    // The expected message is taken from the decoder itself, so this checks that the error is
    // passed on unchanged and does not pin its wording.
    auto decoded = ldap::LDAPConfigFromTOML(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_EQ(err.str(), decoded.error().str()) << text;
    EXPECT_EQ(s().index(), index) << text << ": nothing may reach the log";
  }
  EXPECT_EQ(ldapService.config(), ldap::LDAPConfig{});
  // The fallback "?" keeps a failed read from passing as empty text.
  EXPECT_EQ(s().getLDAPConfig().value_or("?"), "");
}

// This node is started without setLDAPService, and that alone makes the store answer as if the
// setting were off.
TEST(LDAPSettingsWithoutService, BothOperationsAreRefused) {
  iopool::IoPool pool{1};
  testsupport::ScratchDir scratch;
  StoreNode node(pool, scratch / "a", true);
  node.start();
  uint64_t index = node.store->index();
  // Refused before the text is read: even malformed text gets this answer.
  EXPECT_EQ(node.store->setLDAPConfig("[[").str(), "cannot set LDAP config if meta.ldap-allowed config is false");
  EXPECT_EQ(node.store->setLDAPConfig(kLDAPText).str(),
            "cannot set LDAP config if meta.ldap-allowed config is false");
  auto got = node.store->getLDAPConfig();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().str(), "cannot get LDAP config if meta.ldap-allowed config is false");
  // Neither the two refused writes nor the refused read may add a log entry.
  EXPECT_EQ(node.store->index(), index);
}

// ---- retention policies and shard groups ----

class PolicyTest : public GrantsTest {
 protected:
  void SetUp() override {
    GrantsTest::SetUp();
    pinternal::CreateDatabaseCommand db;
    db.set_name("db");
    // Creating the database must also yield a policy named default, which the update test uses as
    // a taken name and as the expected default policy.
    ASSERT_FALSE(s().apply(command(CommandType::CreateDatabaseCommand, db)));
    // Two replicas, data kept for seven days, and shard groups of one day each. The tests below
    // count on these starting values.
    services::meta::RetentionPolicySpec spec{"weekly", 2, 7 * services::meta::kDay, services::meta::kDay};
    pinternal::CreateRetentionPolicyCommand rp;
    rp.set_database("db");
    rp.set_retentionpolicy(spec.MarshalBinary().value());
    ASSERT_FALSE(s().apply(command(CommandType::CreateRetentionPolicyCommand, rp)));
  }
  // Returns a copy, so the result stays usable after later writes publish a new state. A missing
  // policy is recorded as a failure and yields an empty record, which spares callers a null check.
  services::meta::RetentionPolicyInfo policy(const std::string& name) {
    auto rp = s().snapshot()->RetentionPolicy("db", name);
    EXPECT_TRUE(rp.has_value() && *rp != nullptr) << name;
    return rp && *rp ? **rp : services::meta::RetentionPolicyInfo{};
  }
};

TEST_F(PolicyTest, UpdateSendsOnlyTheGivenValues) {
  using services::meta::kDay;
  // Only a replication factor: name and duration stay, so neither was sent.
  services::meta::RetentionPolicyUpdate replicas;
  replicas.SetReplicaN(3);
  ASSERT_FALSE(s().updateRetentionPolicy("db", "weekly", replicas));
  EXPECT_EQ(policy("weekly").ReplicaN, 3);
  EXPECT_EQ(policy("weekly").Duration, 7 * kDay);

  // The shard-group duration of an update is not carried, and the policy
  // does not become the default.
  services::meta::RetentionPolicyUpdate all;
  all.SetName("monthly");
  all.SetDuration(30 * kDay);
  all.SetShardGroupDuration(2 * kDay);
  ASSERT_FALSE(s().updateRetentionPolicy("db", "weekly", all));
  services::meta::RetentionPolicyInfo renamed = policy("monthly");
  EXPECT_EQ(renamed.Duration, 30 * kDay);
  // The 3 comes from the first update; the second one set no replica count and must not reset it.
  EXPECT_EQ(renamed.ReplicaN, 3);
  EXPECT_EQ(renamed.ShardGroupDuration, kDay);
  EXPECT_EQ(s().snapshot()->Database("db")->DefaultRetentionPolicy, "default");

  struct Case {
    std::string database, name;
    services::meta::RetentionPolicyUpdate update;
    std::string error;
  };
  services::meta::RetentionPolicyUpdate taken;
  taken.SetName("default");
  services::meta::RetentionPolicyUpdate tooShort;
  // Half an hour, below the one-hour minimum for a policy's duration.
  tooShort.SetDuration(services::meta::kHour / 2);
  // The first two updates carry no values, so their refusals come from the lookup alone. The
  // policy goes by monthly here because of the rename above.
  std::vector<Case> refusals = {
      {"db", "nope", {}, "retention policy not found: nope"},
      {"other", "monthly", {}, "database not found: other"},
      {"db", "monthly", taken, "retention policy name already exists"},
      {"db", "monthly", tooShort, "retention policy duration must be at least 1h0m0s"},
  };
  for (const Case& c : refusals) {
    EXPECT_EQ(s().updateRetentionPolicy(c.database, c.name, c.update).str(), c.error) << c.name;
  }
}

TEST_F(PolicyTest, TruncationCutsTheGroupsThatReachPastTheTime) {
  pinternal::CreateDataNodeCommand node;
  node.set_tcpaddr("data1:8088");
  ASSERT_FALSE(s().apply(command(CommandType::CreateDataNodeCommand, node)));
  auto start = timeutil::Time::parseRFC3339("2026-03-02T00:00:00Z");
  ASSERT_TRUE(start.has_value());
  pinternal::CreateShardGroupCommand group;
  group.set_database("db");
  group.set_policy("weekly");
  group.set_timestamp(start->unixNanos());
  ASSERT_FALSE(s().apply(command(CommandType::CreateShardGroupCommand, group)));

  // One hour after the group's timestamp, in nanoseconds. The policy's groups span one day, so the
  // cut falls inside the group and not at or beyond its end.
  int64_t cut = start->unixNanos() + services::meta::kHour;
  ASSERT_FALSE(s().truncateShardGroups(cut));
  // Binding a reference to a member of the returned temporary keeps the whole temporary alive to
  // the end of the scope.
  const auto& groups = policy("weekly").ShardGroups;
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].TruncatedAt.unixNanos(), cut);
}

}  // namespace
}  // namespace korvand::meta::store
