// Databases, retention policies, continuous queries and subscriptions.
#include <gtest/gtest.h>

#include "services/meta/data.h"

namespace korvand::services::meta {
namespace {

// Exercises the metadata mutators on in-memory Data values, with no storage or server involved.
// Most cases start from a shared fixture with one database and one default policy, call a mutator,
// then read the public lists directly to see what was or was not written. Tables of cases pin down
// boundary values and the order in which checks fire. Errors are compared either by definition,
// through is(), or by full text where the message carries a name. Several tests reuse one state
// across steps, so the order of their calls matters.
constexpr Nanos kMinute = 60'000'000'000;

// Builds a record without touching any state. Shard duration 0 leaves the choice to
// CreateRetentionPolicy, which writes the derived value back into the record it is given.
RetentionPolicyInfo policy(std::string name, Nanos duration, Nanos shardDuration, int64_t replicaN = 1) {
  RetentionPolicyInfo rp;
  rp.Name = std::move(name);
  rp.ReplicaN = replicaN;
  rp.Duration = duration;
  rp.ShardGroupDuration = shardDuration;
  return rp;
}

// A state with database "db" holding policy "rp" (7 days, the default).
Data dbWithPolicy() {
  Data data;
  // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
  // function that returns Data.
  EXPECT_TRUE(data.CreateDatabase("db").ok());
  // Seven days lies between the two-day and 180-day thresholds, so the stored policy ends up with
  // one-day shard groups. Later tests rely on that.
  RetentionPolicyInfo rp = policy("rp", 7 * kDay, 0);
  EXPECT_TRUE(data.CreateRetentionPolicy("db", &rp, true).ok());
  return data;
}

TEST(ShardDuration, DefaultRule) {
  struct Case {
    Nanos requested, duration, want;
  };
  // The rows sit on both sides of each threshold: one nanosecond under 2 days still gives one
  // hour, and exactly 180 days gives seven days. A negative duration falls under the two-day rule,
  // and a negative request is nonzero, so it is raised to one hour.
  const Case cases[] = {
      {0, 0, 7 * kDay},
      {0, kHour, kHour},
      {0, 47 * kHour, kHour},
      {0, 2 * kDay, kDay},
      {0, 2 * kDay - 1, kHour},
      {0, 179 * kDay, kDay},
      {0, 180 * kDay, 7 * kDay},
      {0, -5, kHour},
      {30 * kMinute, 0, kHour},
      {2 * kHour, 0, 2 * kHour},
      {-1, 0, kHour},
      {kHour, 0, kHour},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalisedShardDuration(c.requested, c.duration), c.want) << c.requested << " " << c.duration;
  }
}

TEST(Databases, CreateChecksNamesAndKeepsExisting) {
  Data data;
  EXPECT_TRUE(data.CreateDatabase("").is(ErrDatabaseNameRequired));
  // 256 bytes is one over the limit and the next call sits exactly on it.
  EXPECT_TRUE(data.CreateDatabase(std::string(256, 'a')).is(ErrNameTooLong));
  EXPECT_TRUE(data.CreateDatabase(std::string(255, 'a')).ok());

  // Assigning a fresh state discards the database with the 255-byte name, which is why exactly one
  // is expected below.
  data = dbWithPolicy();
  // Gives the database a query besides its policy, so that a second create that replaced the
  // record would show up as lost content.
  ASSERT_TRUE(data.CreateContinuousQuery("db", "cq", "SELECT 1").ok());
  EXPECT_TRUE(data.CreateDatabase("db").ok());
  ASSERT_EQ(data.Databases.size(), 1u);
  EXPECT_EQ(data.Databases[0].RetentionPolicies.size(), 1u);
  EXPECT_EQ(data.Databases[0].ContinuousQueries.size(), 1u);
  EXPECT_EQ(data.Databases[0].DefaultRetentionPolicy, "rp");
  EXPECT_EQ(data.Database("DB"), nullptr);  // case matters
}

// Three databases let the test remove the middle one and see that the others keep their order.
TEST(Databases, DropRemovesFirstAndUserPrivileges) {
  Data data;
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(data.CreateDatabase(name).ok());
  ASSERT_TRUE(data.CreateUser("u", "h", false).ok());
  ASSERT_TRUE(data.SetPrivilege("u", "b", Privilege::ReadPrivilege).ok());
  ASSERT_TRUE(data.SetPrivilege("u", "c", Privilege::WritePrivilege).ok());

  // Dropping an unknown name succeeds and must leave both grants in place.
  EXPECT_TRUE(data.DropDatabase("missing").ok());
  EXPECT_EQ(data.Users[0].Privileges->size(), 2u);
  EXPECT_TRUE(data.DropDatabase("b").ok());
  ASSERT_EQ(data.Databases.size(), 2u);
  EXPECT_EQ(data.Databases[0].Name, "a");
  EXPECT_EQ(data.Databases[1].Name, "c");
  // Comparing the whole map shows that the grant on "b" went and the one on "c" kept its value.
  EXPECT_EQ(*data.Users[0].Privileges, (PrivilegeMap{{"c", Privilege::WritePrivilege}}));
}

// Each of the first two rows also breaks a later rule, so the expected error proves which check
// runs first.
TEST(RetentionPolicies, CreateChecksInOrder) {
  Data data;
  ASSERT_TRUE(data.CreateDatabase("db").ok());
  struct Case {
    std::string name;
    int64_t replicaN;
    Nanos duration, shard;
    // Points at the error definition, so a row is matched by identity while its text serves as the
    // failure message.
    const ErrorDef* want;
  };
  const Case cases[] = {
      {"", 0, 0, 0, &ErrRetentionPolicyNameRequired},
      {std::string(256, 'r'), 0, 0, 0, &ErrNameTooLong},
      {"rp", 0, 0, 0, &ErrReplicationFactorTooLow},
      {"rp", 1, kHour, 2 * kHour, &ErrIncompatibleDurations},
  };
  for (const auto& c : cases) {
    // A new record is built for each row because the call may overwrite its shard duration.
    RetentionPolicyInfo rp = policy(c.name, c.duration, c.shard, c.replicaN);
    EXPECT_TRUE(data.CreateRetentionPolicy("db", &rp, false).is(*c.want)) << c.want->text();
  }
  EXPECT_TRUE(data.CreateRetentionPolicy("db", nullptr, false).is(ErrRetentionPolicyRequired));

  // The caller's record is normalised even when the database is missing.
  RetentionPolicyInfo rp = policy("rp", kHour, 0);
  // The duration check has already passed by the time the database is looked up, so this error
  // names the database.
  EXPECT_EQ(data.CreateRetentionPolicy("nope", &rp, false).str(), "database not found: nope");
  EXPECT_EQ(rp.ShardGroupDuration, kHour);

  // Reuses the record normalised by the failed call. Its shard duration is now one hour, and
  // normalising that again leaves it unchanged.
  EXPECT_TRUE(data.CreateRetentionPolicy("db", &rp, false).ok());
  // Without makeDefault the first policy of a database does not become its default.
  EXPECT_EQ(data.Databases[0].DefaultRetentionPolicy, "");
  EXPECT_EQ(data.Databases[0].RetentionPolicies[0].ShardGroupDuration, kHour);
}

TEST(RetentionPolicies, CreateExisting) {
  Data data = dbWithPolicy();
  RetentionPolicyInfo other = policy("other", 7 * kDay, 0);
  ASSERT_TRUE(data.CreateRetentionPolicy("db", &other, false).ok());

  // Asks with shard duration 0 again; it is normalised to one day before the comparison and
  // therefore equals the stored policy.
  RetentionPolicyInfo same = policy("other", 7 * kDay, 0);
  EXPECT_TRUE(data.CreateRetentionPolicy("db", &same, false).ok());
  // The default is "rp", so asking to make the existing "other" the default is refused, although
  // its settings match.
  EXPECT_TRUE(data.CreateRetentionPolicy("db", &same, true).is(ErrRetentionPolicyConflict));
  RetentionPolicyInfo sameAsDefault = policy("rp", 7 * kDay, 0);
  EXPECT_TRUE(data.CreateRetentionPolicy("db", &sameAsDefault, true).ok());

  // Each record differs in one setting: replica count, duration, or shard duration. Eight days
  // still derives one-day groups, so the second differs by duration alone. The loop copies by
  // value because the call needs a mutable record.
  for (auto differ : {policy("other", 7 * kDay, 0, 2), policy("other", 8 * kDay, 0), policy("other", 7 * kDay, 2 * kDay)}) {
    EXPECT_TRUE(data.CreateRetentionPolicy("db", &differ, false).is(ErrRetentionPolicyExists));
  }
  EXPECT_EQ(data.Databases[0].RetentionPolicies.size(), 2u);
  EXPECT_EQ(data.Databases[0].DefaultRetentionPolicy, "rp");
}

TEST(RetentionPolicies, LookupsAndDrop) {
  Data data = dbWithPolicy();
  // A missing database is an error, whereas a missing policy is a null pointer in a successful
  // result, as the end of this test shows.
  EXPECT_EQ(data.RetentionPolicy("nope", "rp").error().str(), "database not found: nope");
  auto rp = data.RetentionPolicy("db", "");
  ASSERT_TRUE(rp.has_value());
  ASSERT_NE(*rp, nullptr);
  EXPECT_EQ((*rp)->Name, "rp");

  EXPECT_TRUE(data.DropRetentionPolicy("db", "").ok());  // the empty name is not the default here
  EXPECT_EQ(data.Databases[0].RetentionPolicies.size(), 1u);
  EXPECT_TRUE(data.DropRetentionPolicy("db", "rp").ok());
  EXPECT_TRUE(data.DropRetentionPolicy("nope", "rp").ok());
  EXPECT_EQ(data.Databases[0].DefaultRetentionPolicy, "rp");
  // The default name no longer matches a listed policy, so the lookup succeeds but holds null.
  rp = data.RetentionPolicy("db", "");
  ASSERT_TRUE(rp.has_value());
  EXPECT_EQ(*rp, nullptr);
}

TEST(RetentionPolicies, UpdateChecks) {
  Data data = dbWithPolicy();
  // A policy kept forever, used both as the clashing name for the rename and as the target of the
  // long shard duration below.
  RetentionPolicyInfo second = policy("second", 0, kDay);
  ASSERT_TRUE(data.CreateRetentionPolicy("db", &second, false).ok());

  struct Case {
    std::string name;
    RetentionPolicyUpdate update;
    std::string want;
  };
  RetentionPolicyUpdate rename;
  rename.SetName("second");
  RetentionPolicyUpdate tooLow;
  tooLow.SetDuration(30 * kMinute);
  RetentionPolicyUpdate negative;
  // Only zero is exempt from the one-hour minimum, so -1 is refused as too low.
  negative.SetDuration(-1);
  RetentionPolicyUpdate shorterThanShards;  // rp has 1-day shard groups
  shorterThanShards.SetDuration(2 * kHour);
  // Three days would fit the stored one-day groups; it fails because the four days requested in
  // the same update are what counts.
  RetentionPolicyUpdate shorterThanAskedShards;
  shorterThanAskedShards.SetDuration(3 * kDay);
  shorterThanAskedShards.SetShardGroupDuration(4 * kDay);
  RetentionPolicyUpdate shardsLongerThanDuration;  // rp keeps 7 days
  shardsLongerThanDuration.SetShardGroupDuration(8 * kDay);
  // The last row pairs an unknown policy with a bad duration to show that the lookup comes before
  // the value checks.
  const Case cases[] = {
      {"rp", rename, "retention policy name already exists"},
      {"rp", tooLow, "retention policy duration must be at least 1h0m0s"},
      {"rp", negative, "retention policy duration must be at least 1h0m0s"},
      {"rp", shorterThanShards, "retention policy duration must be greater than the shard duration"},
      {"rp", shorterThanAskedShards, "retention policy duration must be greater than the shard duration"},
      {"rp", shardsLongerThanDuration, "retention policy duration must be greater than the shard duration"},
      {"missing", tooLow, "retention policy not found: missing"},
  };
  // All rows run against the same state, which works because a refused update writes nothing.
  for (const auto& c : cases) EXPECT_EQ(data.UpdateRetentionPolicy("db", c.name, c.update, false).str(), c.want);
  EXPECT_EQ(data.UpdateRetentionPolicy("x", "rp", tooLow, false).str(), "database not found: x");
  EXPECT_TRUE(data.UpdateRetentionPolicy("db", "rp", tooLow, false).is(ErrRetentionPolicyDurationTooLow));

  // A policy with a forever duration takes any shard duration.
  RetentionPolicyUpdate longShards;
  longShards.SetShardGroupDuration(30 * kDay);
  EXPECT_TRUE(data.UpdateRetentionPolicy("db", "second", longShards, false).ok());
  // Zero skips both the minimum and the shard comparison. The policy keeps its one-day groups, as
  // no shard duration is given.
  RetentionPolicyUpdate forever;
  forever.SetDuration(0);
  EXPECT_TRUE(data.UpdateRetentionPolicy("db", "rp", forever, false).ok());
  // Naming the policy's own current name is not a clash, even though the lookup would find it.
  RetentionPolicyUpdate self;
  self.SetName("rp");
  EXPECT_TRUE(data.UpdateRetentionPolicy("db", "rp", self, false).ok());
}

TEST(RetentionPolicies, UpdateWritesFieldsAndDefault) {
  Data data = dbWithPolicy();
  RetentionPolicyUpdate update;
  update.SetName("renamed");
  update.SetDuration(2 * kDay);
  update.SetReplicaN(0);  // not checked
  // Thirty minutes passes the check against the two-day duration and is raised to one hour when
  // stored.
  update.SetShardGroupDuration(30 * kMinute);
  ASSERT_TRUE(data.UpdateRetentionPolicy("db", "", update, false).ok());  // the default policy
  // The reference stays valid because an update edits the record in place instead of replacing it.
  const RetentionPolicyInfo& rp = data.Databases[0].RetentionPolicies[0];
  EXPECT_EQ(rp.Name, "renamed");
  EXPECT_EQ(rp.Duration, 2 * kDay);
  EXPECT_EQ(rp.ReplicaN, 0);
  EXPECT_EQ(rp.ShardGroupDuration, kHour);
  EXPECT_EQ(data.Databases[0].DefaultRetentionPolicy, "rp");  // left at the old name

  // With no field set, the update only moves the default to the policy named in the call.
  RetentionPolicyUpdate nothing;
  ASSERT_TRUE(data.UpdateRetentionPolicy("db", "renamed", nothing, true).ok());
  EXPECT_EQ(data.Databases[0].DefaultRetentionPolicy, "renamed");
  // The shard duration is not derived again when the update leaves it out; a fresh derivation for
  // two days would have given one day.
  EXPECT_EQ(data.Databases[0].RetentionPolicies[0].ShardGroupDuration, kHour);
}

TEST(RetentionPolicies, ApplyMatchesAndNew) {
  RetentionPolicyInfo base = policy("base", kDay, 3 * kHour, 2);
  // The subscription is there to show that Apply leaves it out, since the comparison below expects
  // none.
  base.Subscriptions.push_back({"s", "ALL", {}});
  RetentionPolicySpec empty;
  RetentionPolicyInfo applied = base.Apply(empty);
  // The three-hour shard duration is not inherited: an empty spec derives it from the one-day
  // duration, which gives one hour.
  EXPECT_EQ(applied, policy("base", kDay, kHour, 2));
  EXPECT_EQ(base.ShardGroupDuration, 3 * kHour);

  // The values are name, replica count, duration and shard duration. The explicit duration 0 is a
  // set value, so it replaces the one-day duration.
  RetentionPolicySpec full{"new", 3, 0, 2 * kHour};
  EXPECT_EQ(base.Apply(full), policy("new", 0, 2 * kHour, 3));

  // With nothing in the spec, the name and the single replica come from the built-in starting
  // policy, and the forever duration yields seven-day groups.
  EXPECT_EQ(empty.NewRetentionPolicyInfo(), policy("autogen", 0, 7 * kDay, 1));

  RetentionPolicyInfo weekly = policy("w", 7 * kDay, kDay);
  EXPECT_TRUE(empty.Matches(&weekly));
  EXPECT_FALSE(empty.Matches(nullptr));
  // An empty spec still compares the shard duration: seven days derives one day, which is not the
  // three days held here.
  RetentionPolicyInfo threeDayShards = policy("w", 7 * kDay, 3 * kDay);
  EXPECT_FALSE(empty.Matches(&threeDayShards));
  struct Case {
    RetentionPolicySpec spec;
    bool want;
  };
  // Most rows set a single field to show how it matches or fails by itself. The row with duration
  // 0 differs from an unset duration: it asks for forever and does not match seven days.
  const Case cases[] = {
      {{"w", std::nullopt, std::nullopt, 0}, true},
      {{"x", std::nullopt, std::nullopt, 0}, false},
      {{"", 1, 7 * kDay, 0}, true},
      {{"", 2, std::nullopt, 0}, false},
      {{"", std::nullopt, 0, 0}, false},
      {{"", std::nullopt, std::nullopt, kDay}, true},
      {{"", std::nullopt, std::nullopt, 10 * kMinute}, false},  // raised to 1h, which differs
  };
  for (const auto& c : cases) EXPECT_EQ(c.spec.Matches(&weekly), c.want) << c.spec.Name;
}

TEST(ContinuousQueries, CreateAndDrop) {
  Data data = dbWithPolicy();
  EXPECT_EQ(data.CreateContinuousQuery("x", "cq", "q").str(), "database not found: x");
  // The Ä makes the repeat below depend on Unicode lower-casing, since ASCII folding would leave Ä
  // and ä different.
  ASSERT_TRUE(data.CreateContinuousQuery("db", "cq", "SELECT mean(Ä) INTO b FROM c").ok());
  EXPECT_TRUE(data.CreateContinuousQuery("db", "cq", "select MEAN(ä) into B from C").ok());
  EXPECT_TRUE(data.CreateContinuousQuery("db", "cq", "SELECT max(x) INTO b FROM c").is(ErrContinuousQueryExists));
  EXPECT_TRUE(data.CreateContinuousQuery("db", "CQ", "other").ok());  // names are case-sensitive
  ASSERT_EQ(data.Databases[0].ContinuousQueries.size(), 2u);
  // The accepted repeat did not overwrite the text, so the first spelling remains.
  EXPECT_EQ(data.Databases[0].ContinuousQueries[0].Query, "SELECT mean(Ä) INTO b FROM c");

  EXPECT_TRUE(data.DropContinuousQuery("db", "missing").ok());
  EXPECT_TRUE(data.DropContinuousQuery("x", "cq").ok());
  // Only the exact name goes, leaving "CQ" as the single query.
  EXPECT_TRUE(data.DropContinuousQuery("db", "cq").ok());
  ASSERT_EQ(data.Databases[0].ContinuousQueries.size(), 1u);
  EXPECT_EQ(data.Databases[0].ContinuousQueries[0].Name, "CQ");
}

TEST(Subscriptions, CreateAndDrop) {
  Data data = dbWithPolicy();
  // A bad destination is found before the database is looked up.
  EXPECT_EQ(data.CreateSubscription("nope", "rp", "s", "ANY", {"udp://h:1", "tcp://h:1"}).str(),
            "invalid subscription URL: tcp://h:1");
  // An empty destination list has nothing to reject, so the lookup error comes through.
  EXPECT_EQ(data.CreateSubscription("nope", "rp", "s", "ANY", {}).str(), "database not found: nope");
  EXPECT_EQ(data.CreateSubscription("db", "x", "s", "ANY", {}).str(), "retention policy not found: x");

  // The empty policy name resolves to the default "rp", and the next call, which names "rp", meets
  // the duplicate. The mode is stored as given.
  ASSERT_TRUE(data.CreateSubscription("db", "", "s", "weird mode", {"udp://:9000", "HTTPS://h:1"}).ok());
  EXPECT_TRUE(data.CreateSubscription("db", "rp", "s", "ALL", {}).is(ErrSubscriptionExists));
  ASSERT_TRUE(data.CreateSubscription("db", "rp", "t", "ALL", {}).ok());
  // Refers to the live list, so the drop below shows through it without another lookup.
  const auto& subs = data.Databases[0].RetentionPolicies[0].Subscriptions;
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0], (SubscriptionInfo{"s", "weird mode", {"udp://:9000", "HTTPS://h:1"}}));

  EXPECT_TRUE(data.DropSubscription("db", "rp", "missing").is(ErrSubscriptionNotFound));
  EXPECT_EQ(data.DropSubscription("db", "x", "s").str(), "retention policy not found: x");
  EXPECT_TRUE(data.DropSubscription("db", "", "s").ok());
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].Name, "t");
}

// Changes the copy at several depths, then checks that the original kept its contents.
TEST(Databases, CloneSharesNothing) {
  Data data = dbWithPolicy();
  ASSERT_TRUE(data.CreateSubscription("db", "rp", "s", "ALL", {"udp://h:1"}).ok());
  ASSERT_TRUE(data.CreateContinuousQuery("db", "cq", "q").ok());
  std::vector<DatabaseInfo> copy = data.CloneDatabases();
  EXPECT_EQ(copy, data.Databases);
  // The innermost list is changed first because the next line empties the subscriptions it belongs
  // to.
  copy[0].RetentionPolicies[0].Subscriptions[0].Destinations.push_back("udp://x:2");
  copy[0].RetentionPolicies[0].Subscriptions.clear();
  copy[0].ContinuousQueries.clear();
  EXPECT_EQ(data.Databases[0].RetentionPolicies[0].Subscriptions[0].Destinations.size(), 1u);
  EXPECT_EQ(data.Databases[0].ContinuousQueries.size(), 1u);
}

}  // namespace
}  // namespace korvand::services::meta
