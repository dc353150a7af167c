// Database, retention policy, continuous query and subscription commands
// through the state machine.
#include "meta/internal/meta.pb.h"
#include "meta/store/testing/handlers.h"

namespace korvand::meta::store {
namespace {

using namespace testing;

// Covers three ways to a default policy: derived from the node count, named by a spec, or none at
// all. The remaining cases are refusals, and each must give its exact error text.
TEST(DatabaseCommands, CreateDatabase) {
  // Builds one case per node count. The lambdas capture by value because they run after this
  // function has returned, when its parameters no longer exist.
  auto replication = [](int nodes, int64_t expected) {
    return Case{"default policy with " + std::to_string(nodes) + " data nodes",
                [=] { return withDataNodes(nodes); },
                createDatabase("db"),
                "",
                [=](const Data& d) {
                  // The fallback policy is called default here, not autogen, which is the name
                  // withPolicies and the set-default command use.
                  EXPECT_EQ(d.Database("db")->DefaultRetentionPolicy, "default");
                  EXPECT_EQ(policy(d, "default").ReplicaN, expected);
                  // The handler sets just the name and replica count of the fallback policy, so
                  // the 7 days must be filled in when the policy is created.
                  EXPECT_EQ(policy(d, "default").ShardGroupDuration, 7 * kDay);
                }};
  };
  Case noAutoCreate{"only the database without retention-autocreate", empty, createDatabase("db"), "",
                    [](const Data& d) {
                      // Stops the check if the database was not created, since the next lines
                      // dereference it.
                      ASSERT_NE(d.Database("db"), nullptr);
                      EXPECT_TRUE(d.Database("db")->RetentionPolicies.empty());
                      EXPECT_EQ(d.Database("db")->DefaultRetentionPolicy, "");
                    }};
  // Turned off for this case alone. The replication cases send no policy either and still expect
  // one, so they depend on auto-creation being on.
  noAutoCreate.autoCreate = false;
  // The clamp is probed at both ends and in the middle: 0 nodes give 1 replica, 2 give 2, and 5
  // give 3.
  runCases({
      replication(0, 1),
      replication(2, 2),
      replication(5, 3),
      noAutoCreate,
      {"a new spec policy on an existing database becomes the default", withPolicies,
       createDatabase("db", specBytes("rp2", 1, 2 * kDay)), "",
       [](const Data& d) {
         // autogen was the default before, so this shows that creating a policy through this
         // command also moves the default to it.
         EXPECT_EQ(d.Database("db")->DefaultRetentionPolicy, "rp2");
         // The spec gives 2 days and no shard duration, from which 1-day groups are derived.
         EXPECT_EQ(policy(d, "rp2").ShardGroupDuration, kDay);
       }},
      {"a matching spec policy that is not the default conflicts", withPolicies,
       createDatabase("db", specBytes("rp1", 1, kDay, kHour)), "retention policy conflicts with an existing policy"},
      {"a spec that differs from the existing policy conflicts", withPolicies,
       createDatabase("db", specBytes("autogen", 2, std::nullopt)),
       "retention policy conflicts with an existing policy"},
      {"the matching default policy succeeds", withPolicies,
       createDatabase("db", specBytes("autogen", 1, 0)), ""},
      {"an empty name is refused", empty, createDatabase(""), "database name required"},
      {"a long name is refused", empty, createDatabase(std::string(256, 'x')), "name too long"},
      {"bad policy bytes are refused", empty, createDatabase("db", "\xff"), "unexpected EOF"},
  });
}

// Dropping a database must also remove its entries from the permissions of users and roles;
// otherwise a later database of the same name would inherit them.
TEST(DatabaseCommands, DropDatabaseAlsoDropsItFromPermissions) {
  runCases({
      {"drop", [] {
         Data d = withDatabase();
         // One permission set is given to both a user and a role, so the check covers both places
         // from which the database name has to disappear.
         ScopedPermissions perms;
         perms.Add("db", {Permission{8}});
         EXPECT_FALSE(d.CreateUser("u", "hash", perms));
         EXPECT_FALSE(d.CreateRole("r"));
         EXPECT_FALSE(d.AddRolePermissions("r", perms));
         return d;
       },
       [] {
         // The lambda is called on the spot, because the case wants a finished command, not a
         // function.
         pinternal::DropDatabaseCommand p;
         p.set_name("db");
         return command(CommandType::DropDatabaseCommand, p);
       }(),
       "",
       [](const Data& d) {
         // find returning null means the whole entry for db is gone, not just emptied of its
         // values.
         EXPECT_EQ(d.Database("db"), nullptr);
         EXPECT_EQ(d.User("u")->Permissions.find("db"), nullptr);
         EXPECT_EQ(d.Role("r")->Permissions.find("db"), nullptr);
       }},
      {"a missing database is no failure", empty,
       [] {
         pinternal::DropDatabaseCommand p;
         p.set_name("nope");
         return command(CommandType::DropDatabaseCommand, p);
       }(),
       ""},
  });
}

// The first group checks how the shard-group duration is settled, the second checks repeats and
// refusals. The existing rp1 has 1 replica, 1 day and 1-hour groups, and a repeat has to match all
// three to succeed.
TEST(DatabaseCommands, CreateRetentionPolicy) {
  // Takes the policy duration, the requested shard duration and the one that must be stored. A
  // request of 0 leaves the choice to the defaults.
  auto shardDuration = [](sm::Nanos duration, sm::Nanos requested, sm::Nanos expected) {
    // Names are built in whole hours, which works because the durations and expected values used
    // below are all multiples of an hour.
    return Case{"duration " + std::to_string(duration / kHour) + "h gets " + std::to_string(expected / kHour) + "h",
                withDatabase, createPolicy(specBytes("rp", 1, duration, requested)), "",
                [=](const Data& d) { EXPECT_EQ(policy(d, "rp").ShardGroupDuration, expected); }};
  };
  // Derived values grow with the duration: 1 hour gives 1 hour, 2 days give 1 day, and 180 days or
  // forever give 7 days. The fifth case requests 10 minutes and is raised to 1 hour; the update
  // command, in contrast, keeps short values as sent.
  runCases({
      shardDuration(kHour, 0, kHour),
      shardDuration(2 * kDay, 0, kDay),
      shardDuration(180 * kDay, 0, 7 * kDay),
      shardDuration(0, 0, 7 * kDay),
      shardDuration(kDay, kHour / 6, kHour),
      {"make default", withPolicies, createPolicy(specBytes("rp2", 2, kDay), true), "",
       [](const Data& d) {
         EXPECT_EQ(d.Database("db")->DefaultRetentionPolicy, "rp2");
         EXPECT_EQ(policy(d, "rp2").ReplicaN, 2);
         // A new policy starts without shard groups, even when it becomes the default at once.
         EXPECT_TRUE(policy(d, "rp2").ShardGroups.empty());
       }},
      {"the same policy again stores nothing new", withPolicies, createPolicy(specBytes("rp1", 1, kDay, kHour)), "",
       [](const Data& d) { EXPECT_EQ(d.Database("db")->RetentionPolicies.size(), 2u); }},
      {"another replication factor is refused", withPolicies, createPolicy(specBytes("rp1", 2, kDay, kHour)),
       "retention policy already exists"},
      {"no name", withDatabase, createPolicy(specBytes("", 1, kDay)), "retention policy name required"},
      {"no replication factor", withDatabase, createPolicy(specBytes("rp", std::nullopt, kDay)),
       "replication factor must be greater than 0"},
      {"shorter than its shard groups", withDatabase, createPolicy(specBytes("rp", 1, 2 * kHour, 3 * kHour)),
       "retention policy duration must be greater than the shard duration"},
      {"missing database", empty, createPolicy(specBytes("rp", 1, kDay)), "database not found: db"},
  });
}

// Dropping from a database that does not exist succeeds, but setting a default there fails, so the
// two commands need different expectations for the same kind of missing target.
TEST(DatabaseCommands, DropAndDefaultRetentionPolicy) {
  auto drop = [](const std::string& db, const std::string& name) {
    pinternal::DropRetentionPolicyCommand p;
    p.set_database(db);
    p.set_name(name);
    return command(CommandType::DropRetentionPolicyCommand, p);
  };
  // The database is fixed to db, so the missing-database case relies on an empty starting state
  // instead of another name.
  auto setDefault = [](const std::string& name) {
    pinternal::SetDefaultRetentionPolicyCommand p;
    p.set_database("db");
    p.set_name(name);
    return command(CommandType::SetDefaultRetentionPolicyCommand, p);
  };
  runCases({
      {"drop", withPolicies, drop("db", "rp1"), "",
       [](const Data& d) { EXPECT_EQ(d.Database("db")->RetentionPolicy("rp1"), nullptr); }},
      {"drop of nothing", empty, drop("nope", "rp1"), ""},
      {"set default", withPolicies, setDefault("rp1"), "",
       [](const Data& d) { EXPECT_EQ(d.Database("db")->DefaultRetentionPolicy, "rp1"); }},
      {"empty name means autogen", [] {
         Data d = withPolicies();
         // Moves the default away from autogen first. withPolicies already starts there, so
         // without this step the case would pass even if the command did nothing.
         d.Database("db")->DefaultRetentionPolicy = "rp1";
         return d;
       },
       setDefault(""), "", [](const Data& d) { EXPECT_EQ(d.Database("db")->DefaultRetentionPolicy, "autogen"); }},
      {"empty name without autogen", withDatabase, setDefault(""), "retention policy not found: autogen"},
      {"missing database", empty, setDefault("rp1"), "database not found: db"},
  });
}

// The starting rp1 has 1 day and 1-hour groups, and autogen is the default. Each case changes a
// few fields, and those left out must keep their stored values.
TEST(DatabaseCommands, UpdateRetentionPolicy) {
  // Optional fields keep absent apart from present and zero, a difference the handler acts on. The
  // empty initialisers let a case name just the fields it changes.
  struct Update {
    std::optional<std::string> newName{};
    std::optional<int64_t> duration{};
    std::optional<uint32_t> replicaN{};
    std::optional<int64_t> shardGroupDuration{};
    bool makeDefault = false;
  };
  // The version is a parameter because it alters the outcome: the same make-default request is
  // ignored in version 1 and obeyed in version 2.
  auto update = [](const std::string& name, Update u, std::optional<uint32_t> version = std::nullopt) {
    pinternal::UpdateRetentionPolicyCommand p;
    p.set_database("db");
    p.set_name(name);
    // The setters run just for given values, because setting a field to 0 already marks it as
    // present. A shard duration of 0 would then be replaced by a default instead of being left
    // alone.
    if (u.newName) p.set_newname(*u.newName);
    if (u.duration) p.set_duration(*u.duration);
    if (u.replicaN) p.set_replican(*u.replicaN);
    if (u.shardGroupDuration) p.set_shardgroupduration(*u.shardGroupDuration);
    // Left unset when false, which the handler reads the same way as an explicit false.
    if (u.makeDefault) p.set_makedefault(true);
    return command(CommandType::UpdateRetentionPolicyCommand, p, version);
  };
  // The first two cases differ in the version alone. The third adds a rename, and the default must
  // then be rp9: the handler renames before it moves the default, and rp1 would no longer exist.
  runCases({
      {"version 1 never moves the default", withPolicies, update("rp1", {.makeDefault = true}, 1), "",
       [](const Data& d) { EXPECT_EQ(d.Database("db")->DefaultRetentionPolicy, "autogen"); }},
      {"version 2 moves it", withPolicies, update("rp1", {.makeDefault = true}, 2), "",
       [](const Data& d) { EXPECT_EQ(d.Database("db")->DefaultRetentionPolicy, "rp1"); }},
      {"version 2 moves it to the new name", withPolicies,
       update("rp1", {.newName = "rp9", .makeDefault = true}, 2), "",
       [](const Data& d) { EXPECT_EQ(d.Database("db")->DefaultRetentionPolicy, "rp9"); }},
      {"a present zero shard duration takes the default of the new duration", withPolicies,
       update("rp1", {.duration = 3 * kDay, .shardGroupDuration = 0}), "",
       [](const Data& d) {
         EXPECT_EQ(policy(d, "rp1").Duration, 3 * kDay);
         // rp1 had 1-hour groups, and its old duration was 1 day. The result of 1 day therefore
         // shows that the value was derived anew and not kept.
         EXPECT_EQ(policy(d, "rp1").ShardGroupDuration, kDay);
       }},
      {"a short shard duration is kept as it is", withPolicies, update("rp1", {.shardGroupDuration = kHour / 2}), "",
       [](const Data& d) { EXPECT_EQ(policy(d, "rp1").ShardGroupDuration, kHour / 2); }},
      {"replication and forever", withPolicies, update("rp1", {.duration = 0, .replicaN = 3}), "",
       [](const Data& d) {
         EXPECT_EQ(policy(d, "rp1").Duration, 0);
         EXPECT_EQ(policy(d, "rp1").ReplicaN, 3);
         // The command sends no shard duration, so the stored hour stays. Going to forever does
         // not bring in the 7 days that a new policy without a limit would get.
         EXPECT_EQ(policy(d, "rp1").ShardGroupDuration, kHour);
       }},
      {"under an hour", withPolicies, update("rp1", {.duration = kHour / 2, .shardGroupDuration = 0}),
       "retention policy duration must be at least 1h0m0s"},
      {"the new name is taken", withPolicies, update("rp1", {.newName = "autogen"}),
       "retention policy name already exists"},
      {"shorter than the present shard duration", withPolicies, update("autogen", {.duration = 2 * kDay}),
       "retention policy duration must be greater than the shard duration"},
      {"shard duration beyond the present duration", withPolicies, update("rp1", {.shardGroupDuration = 2 * kDay}),
       "retention policy duration must be greater than the shard duration"},
      {"missing policy", withPolicies, update("nope", {}), "retention policy not found: nope"},
      {"missing database", empty, update("rp1", {}), "database not found: db"},
  });
}

// Both kinds are stored by the base model, but they treat missing targets differently: dropping an
// unknown query succeeds, while dropping an unknown subscription is an error.
TEST(DatabaseCommands, ContinuousQueriesAndSubscriptions) {
  // The query name is fixed, so repeated creation collides by name and the text alone decides
  // between success and conflict.
  auto createQuery = [](const std::string& db, const std::string& query) {
    pinternal::CreateContinuousQueryCommand p;
    p.set_database(db);
    p.set_name("cq");
    p.set_query(query);
    return command(CommandType::CreateContinuousQueryCommand, p);
  };
  // Holds SELECT 1 under the name cq. Sending select 1 must count as the same query, while SELECT
  // 2 must be refused.
  auto withQuery = [] {
    Data d = withPolicies();
    EXPECT_FALSE(d.base().CreateContinuousQuery("db", "cq", "SELECT 1"));
    return d;
  };
  // Used against two states: one that holds the query, and an empty one where even the database is
  // missing.
  pinternal::DropContinuousQueryCommand dropQuery;
  dropQuery.set_database("db");
  dropQuery.set_name("cq");
  // Everything but the destination stays the same, so the ftp case can fail for its URL scheme
  // alone, while udp is accepted.
  auto subscribe = [](const std::string& destination) {
    pinternal::CreateSubscriptionCommand p;
    p.set_name("s");
    p.set_database("db");
    p.set_retentionpolicy("rp1");
    p.set_mode("ALL");
    p.add_destinations(destination);
    return command(CommandType::CreateSubscriptionCommand, p);
  };
  // The database and policy exist in withPolicies but no subscription does, so the error must be
  // about the subscription and not about its parents.
  pinternal::DropSubscriptionCommand unsubscribe;
  unsubscribe.set_name("s");
  unsubscribe.set_database("db");
  unsubscribe.set_retentionpolicy("rp1");
  runCases({
      {"create query", withPolicies, createQuery("db", "SELECT 1"), "",
       [](const Data& d) { EXPECT_EQ(d.Database("db")->ContinuousQueries.size(), 1u); }},
      {"same query in other case", withQuery, createQuery("db", "select 1"), ""},
      {"another query of that name", withQuery, createQuery("db", "SELECT 2"), "continuous query already exists"},
      {"query in a missing database", empty, createQuery("db", "SELECT 1"), "database not found: db"},
      {"drop query", withQuery, command(CommandType::DropContinuousQueryCommand, dropQuery), "",
       [](const Data& d) { EXPECT_TRUE(d.Database("db")->ContinuousQueries.empty()); }},
      {"drop missing query", empty, command(CommandType::DropContinuousQueryCommand, dropQuery), ""},
      {"subscribe", withPolicies, subscribe("udp://h:9"), "",
       [](const Data& d) { EXPECT_EQ(policy(d, "rp1").Subscriptions.size(), 1u); }},
      {"bad destination", withPolicies, subscribe("ftp://h:9"), "invalid subscription URL: ftp://h:9"},
      {"unsubscribe unknown", withPolicies, command(CommandType::DropSubscriptionCommand, unsubscribe),
       "subscription not found"},
  });
}

}  // namespace
}  // namespace korvand::meta::store
