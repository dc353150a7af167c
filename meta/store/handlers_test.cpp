// Every command type through the state machine: the state before, the
// command, and the state after or the exact error. A refused command must
// leave the content of the published state as it was while its index moves
// on to the command's entry.
#include <functional>

#include <gtest/gtest.h>

#include "meta/data_test_util.h"
#include "meta/store/test_util.h"
#include "services/meta/data.h"

namespace korvand::meta::store {
namespace {

namespace sm = services::meta;
using internal::CommandType;
using meta::test::addGroup;
using meta::test::at;
using meta::test::withDataNodes;
using testing::command;
using testing::contentOf;
using testing::MachineFixture;

// Durations in these tests are plain counts of nanoseconds, so they can be multiplied, divided and
// compared as integers.
constexpr sm::Nanos kHour = sm::kHour;
constexpr sm::Nanos kDay = sm::kDay;

// One row of a table test. The members are filled by position in the tables, so their order is
// part of the format and a new one belongs at the end with a default.
struct Case {
  std::string name;
  // A function, not a state, so that each case builds its own and none sees what another changed.
  std::function<Data()> before;
  // The encoded command as the state machine receives it, built before the case runs.
  std::string command;
  std::string error;  // empty: the command succeeds
  // Runs after refused commands too, which lets a case check a single field that must not have
  // moved. The default does nothing, for cases where the error text says enough.
  std::function<void(const Data&)> after = [](const Data&) {};
  // Passed to the fixture as the retention-autocreate setting; a case that needs it off changes it
  // after construction.
  bool autoCreate = true;
};

// Runs each case on a fresh machine: seed, run one command, then compare the error and the new
// state. The EXPECT macros let the remaining cases go on after a failure.
void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Adds the case name to failure messages, since every case fails on the same source lines.
    SCOPED_TRACE(c.name);
    MachineFixture machine(c.autoCreate);
    machine.seed(c.before());
    // Keeps hold of the state published before the command, for comparison of both its address and
    // its content once the command has run.
    DataPtr before = machine.state();
    // Read before the run, because this is the index the command's entry will take and the state
    // must show afterwards.
    uint64_t index = machine.nextIndex;
    Error err = machine.run(c.command);
    // A success has an empty text, so one comparison covers both outcomes, and the whole message
    // has to match.
    EXPECT_EQ(err.str(), c.error);
    DataPtr after = machine.state();
    EXPECT_EQ(after->Index, index);
    EXPECT_EQ(after->Term, machine.term);
    // A new state object has to be published even when the command is refused, since the index
    // moves on in both outcomes.
    EXPECT_NE(before.get(), after.get());
    if (!c.error.empty()) {
      // Guards against a handler that fails halfway and lets its partial change through.
      EXPECT_EQ(contentOf(*after), contentOf(*before));
    }
    c.after(*after);
  }
}

// No nodes, no databases and a cluster ID of zero: the start for cases about missing things and
// first creations.
Data empty() { return Data{}; }

// The database has no retention policy at all, not even a default one, because it is made directly
// and not through the create command.
Data withDatabase() {
  Data d = withDataNodes(1);
  // An Error converts to true when it is set, so EXPECT_FALSE here means that the setup step
  // succeeded.
  EXPECT_FALSE(d.base().CreateDatabase("db"));
  return d;
}

// "db" with the default policy "autogen" (1 replica, forever) and "rp1"
// (1 replica, 1 day).
Data withPolicies() {
  Data d = withDatabase();
  // The numbers are the replicas, the duration and the shard group duration, in that order. A
  // duration of 0 means that data is kept forever.
  sm::RetentionPolicyInfo autogen{"autogen", 1, 0, 7 * kDay, {}, {}};
  sm::RetentionPolicyInfo rp1{"rp1", 1, kDay, kHour, {}, {}};
  // The last argument makes the policy the default: "autogen" is, "rp1" is not, and several
  // conflict and default cases rest on that difference.
  EXPECT_FALSE(d.base().CreateRetentionPolicy("db", &autogen, true));
  EXPECT_FALSE(d.base().CreateRetentionPolicy("db", &rp1, false));
  return d;
}

// Encodes a policy spec as the create commands carry it. An optional left empty means "not given",
// which differs from a given 0: a duration of 0 asks for forever. A shard group duration of 0 asks
// for the default.
std::string specBytes(std::string name, std::optional<int64_t> replicaN, std::optional<sm::Nanos> duration,
                      sm::Nanos shardGroupDuration = 0) {
  sm::RetentionPolicySpec spec{std::move(name), replicaN, duration, shardGroupDuration};
  return spec.MarshalBinary().value();
}

std::string createDatabase(const std::string& name, std::string spec = "") {
  pinternal::CreateDatabaseCommand p;
  p.set_name(name);
  // Without a spec the field stays absent, and the handler falls back on its own default policy or
  // on none, depending on the autocreate setting.
  if (!spec.empty()) p.set_retentionpolicy(spec);
  return command(CommandType::CreateDatabaseCommand, p);
}

// Builds the command that adds one policy to an existing database. The defaults suit the common
// case: database "db", default policy left alone.
std::string createPolicy(const std::string& spec, bool makeDefault = false, const std::string& db = "db") {
  pinternal::CreateRetentionPolicyCommand p;
  p.set_database(db);
  p.set_retentionpolicy(spec);
  p.set_makedefault(makeDefault);
  return command(CommandType::CreateRetentionPolicyCommand, p);
}

// Finds a policy for a check and reports a missing one as a test failure instead of reading
// through a null pointer. The reference points into the state, so the state must outlive it.
const sm::RetentionPolicyInfo& policy(const Data& d, const std::string& name, const std::string& db = "db") {
  // Static, so that a reference to it is still good after the return on the failure paths.
  static const sm::RetentionPolicyInfo none;
  const DatabaseInfo* info = d.Database(db);
  if (info == nullptr) {
    // ADD_FAILURE records the failure and goes on, which is why a value has to be returned here as
    // well.
    ADD_FAILURE() << "no database " << db;
    return none;
  }
  const sm::RetentionPolicyInfo* rp = info->RetentionPolicy(name);
  if (rp == nullptr) {
    ADD_FAILURE() << "no policy " << name;
    return none;
  }
  return *rp;
}

// ---- databases and retention policies ----

TEST(DatabaseCommands, CreateDatabase) {
  // Builds a case for the replica count that the default policy gets from the number of data
  // nodes: 0 nodes give 1, 2 give 2 and 5 give 3, so it follows the nodes between a floor of 1 and
  // a cap of 3.
  auto replication = [](int nodes, int64_t expected) {
    return Case{"default policy with " + std::to_string(nodes) + " data nodes",
                [=] { return withDataNodes(nodes); },
                createDatabase("db"),
                "",
                [=](const Data& d) {
                  EXPECT_EQ(d.Database("db")->DefaultRetentionPolicy, "default");
                  EXPECT_EQ(policy(d, "default").ReplicaN, expected);
                  // The default policy keeps data forever, and such policies get shard groups of
                  // seven days.
                  EXPECT_EQ(policy(d, "default").ShardGroupDuration, 7 * kDay);
                }};
  };
  Case noAutoCreate{"only the database without retention-autocreate", empty, createDatabase("db"), "",
                    [](const Data& d) {
                      // A null database would crash the next two lines, so this check stops the
                      // function.
                      ASSERT_NE(d.Database("db"), nullptr);
                      EXPECT_TRUE(d.Database("db")->RetentionPolicies.empty());
                      EXPECT_EQ(d.Database("db")->DefaultRetentionPolicy, "");
                    }};
  // The setting is the last member and follows one with a default, so the case is built first and
  // changed here.
  noAutoCreate.autoCreate = false;
  // Over existing policies, a spec passes only if it matches the default. "rp1" with its exact
  // values conflicts because "autogen" is the default; "autogen" with 2 replicas conflicts by
  // value; "autogen" with 1 replica and duration 0 passes.
  runCases({
      replication(0, 1),
      replication(2, 2),
      replication(5, 3),
      noAutoCreate,
      {"a new spec policy on an existing database becomes the default", withPolicies,
       createDatabase("db", specBytes("rp2", 1, 2 * kDay)), "",
       [](const Data& d) {
         EXPECT_EQ(d.Database("db")->DefaultRetentionPolicy, "rp2");
         // The spec gave two days and no shard group duration, so the default for that length
         // applies: one day.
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

TEST(DatabaseCommands, DropDatabaseAlsoDropsItFromPermissions) {
  runCases({
      {"drop", [] {
         Data d = withDatabase();
         // The same permissions go to a user and to a role, because the drop has to clean up in
         // both places.
         ScopedPermissions perms;
         perms.Add("db", {Permission{8}});
         EXPECT_FALSE(d.CreateUser("u", "hash", perms));
         EXPECT_FALSE(d.CreateRole("r"));
         EXPECT_FALSE(d.AddRolePermissions("r", perms));
         return d;
       },
       [] {
         // The lambda is called on the spot, so the case stores the finished bytes and not a
         // function.
         pinternal::DropDatabaseCommand p;
         p.set_name("db");
         return command(CommandType::DropDatabaseCommand, p);
       }(),
       "",
       [](const Data& d) {
         // The database and both permission entries have to be gone after the one command; a
         // leftover entry would apply again to a later database of the same name.
         EXPECT_EQ(d.Database("db"), nullptr);
         EXPECT_EQ(d.User("u")->Permissions.find("db"), nullptr);
         EXPECT_EQ(d.Role("r")->Permissions.find("db"), nullptr);
       }},
      {"a missing database is no failure", empty,
       [] {
         pinternal::DropDatabaseCommand p;
         // Dropping what does not exist succeeds, so the same drop can be sent twice.
         p.set_name("nope");
         return command(CommandType::DropDatabaseCommand, p);
       }(),
       ""},
  });
}

TEST(DatabaseCommands, CreateRetentionPolicy) {
  // Builds a case from a policy duration, a requested shard group duration and the one that must
  // be stored. The name shows hours, so 180 days reads as 4320h.
  auto shardDuration = [](sm::Nanos duration, sm::Nanos requested, sm::Nanos expected) {
    return Case{"duration " + std::to_string(duration / kHour) + "h gets " + std::to_string(expected / kHour) + "h",
                withDatabase, createPolicy(specBytes("rp", 1, duration, requested)), "",
                [=](const Data& d) { EXPECT_EQ(policy(d, "rp").ShardGroupDuration, expected); }};
  };
  // With 0 requested the length decides: an hour gets an hour, two days get a day, and 180 days or
  // forever get seven days. A requested ten minutes (kHour / 6) is raised to an hour.
  runCases({
      shardDuration(kHour, 0, kHour),
      shardDuration(2 * kDay, 0, kDay),
      shardDuration(180 * kDay, 0, 7 * kDay),
      shardDuration(0, 0, 7 * kDay),
      shardDuration(kDay, kHour / 6, kHour),
      {"make default", withPolicies, createPolicy(specBytes("rp2", 2, kDay), true), "",
       [](const Data& d) {
         // The flag moves the default away from "autogen" in the same command that creates the
         // policy.
         EXPECT_EQ(d.Database("db")->DefaultRetentionPolicy, "rp2");
         EXPECT_EQ(policy(d, "rp2").ReplicaN, 2);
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

TEST(DatabaseCommands, DropAndDefaultRetentionPolicy) {
  // The database is a parameter because one case aims at a database that does not exist, which
  // must succeed all the same.
  auto drop = [](const std::string& db, const std::string& name) {
    pinternal::DropRetentionPolicyCommand p;
    p.set_database(db);
    p.set_name(name);
    return command(CommandType::DropRetentionPolicyCommand, p);
  };
  // An empty name is a valid request here and means "autogen"; it fails only when the database has
  // no policy of that name.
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
         // The default is first moved off "autogen". Without this step the case would pass even if
         // the command changed nothing.
         d.Database("db")->DefaultRetentionPolicy = "rp1";
         return d;
       },
       setDefault(""), "", [](const Data& d) { EXPECT_EQ(d.Database("db")->DefaultRetentionPolicy, "autogen"); }},
      {"empty name without autogen", withDatabase, setDefault(""), "retention policy not found: autogen"},
      {"missing database", empty, setDefault("rp1"), "database not found: db"},
  });
}

TEST(DatabaseCommands, UpdateRetentionPolicy) {
  // The fields one update may carry. Optionals keep "leave as it is" apart from a given zero,
  // which for a duration means forever and for a shard group duration means the default.
  struct Update {
    std::optional<std::string> newName{};
    std::optional<int64_t> duration{};
    std::optional<uint32_t> replicaN{};
    std::optional<int64_t> shardGroupDuration{};
    bool makeDefault = false;
  };
  // With no version given the command is sent without one; the cases about moving the default name
  // theirs, since version 1 and version 2 treat the flag differently.
  auto update = [](const std::string& name, Update u, std::optional<uint32_t> version = std::nullopt) {
    pinternal::UpdateRetentionPolicyCommand p;
    p.set_database("db");
    p.set_name(name);
    // A field is set only when the case gives it, so the handler can tell an absent value from a
    // zero.
    if (u.newName) p.set_newname(*u.newName);
    if (u.duration) p.set_duration(*u.duration);
    if (u.replicaN) p.set_replican(*u.replicaN);
    if (u.shardGroupDuration) p.set_shardgroupduration(*u.shardGroupDuration);
    if (u.makeDefault) p.set_makedefault(true);
    return command(CommandType::UpdateRetentionPolicyCommand, p, version);
  };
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
         // Three days with a present zero give shard groups of one day, chosen from the new
         // duration and not from the old one.
         EXPECT_EQ(policy(d, "rp1").Duration, 3 * kDay);
         EXPECT_EQ(policy(d, "rp1").ShardGroupDuration, kDay);
       }},
      {"a short shard duration is kept as it is", withPolicies, update("rp1", {.shardGroupDuration = kHour / 2}), "",
       [](const Data& d) { EXPECT_EQ(policy(d, "rp1").ShardGroupDuration, kHour / 2); }},
      {"replication and forever", withPolicies, update("rp1", {.duration = 0, .replicaN = 3}), "",
       [](const Data& d) {
         EXPECT_EQ(policy(d, "rp1").Duration, 0);
         EXPECT_EQ(policy(d, "rp1").ReplicaN, 3);
         // The message had no shard group duration, so the hour that "rp1" started with stays,
         // even though the policy now keeps data forever.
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

TEST(DatabaseCommands, ContinuousQueriesAndSubscriptions) {
  // The query name is fixed, so two commands with different text compete for the same name.
  auto createQuery = [](const std::string& db, const std::string& query) {
    pinternal::CreateContinuousQueryCommand p;
    p.set_database(db);
    p.set_name("cq");
    p.set_query(query);
    return command(CommandType::CreateContinuousQueryCommand, p);
  };
  // Holds the query in upper case. The same text in lower case must be accepted as the same query,
  // while "SELECT 2" must be refused under that name.
  auto withQuery = [] {
    Data d = withPolicies();
    EXPECT_FALSE(d.base().CreateContinuousQuery("db", "cq", "SELECT 1"));
    return d;
  };
  pinternal::DropContinuousQueryCommand dropQuery;
  dropQuery.set_database("db");
  dropQuery.set_name("cq");
  // Just the destination varies, because the cases are about which URL schemes pass: udp does, ftp
  // does not.
  auto subscribe = [](const std::string& destination) {
    pinternal::CreateSubscriptionCommand p;
    p.set_name("s");
    p.set_database("db");
    p.set_retentionpolicy("rp1");
    p.set_mode("ALL");
    p.add_destinations(destination);
    return command(CommandType::CreateSubscriptionCommand, p);
  };
  // No state in this test holds a subscription "s", so this command must fail. Dropping a missing
  // query, in contrast, succeeds.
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

// ---- shard groups, shards and owners ----

pinternal::CreateShardGroupCommand shardGroupAt(Time t) {
  pinternal::CreateShardGroupCommand p;
  p.set_database("db");
  p.set_policy("autogen");
  // The time travels as Unix nanoseconds and is turned back into a Time by the handler.
  p.set_timestamp(t.unixNanos());
  return p;
}

// Data nodes 1 and 2, "db"/"autogen" with one group of shards 1 (owner 1)
// and 2 (owners 1, 2).
Data withShards() {
  Data d = withDataNodes(2);
  // Two copies are asked for, yet shard 1 gets one owner. This leaves room to add node 2 to it and
  // lets its sole owner be removed.
  addGroup(d, "db", "autogen", 2, {{1}, {1, 2}});
  return d;
}

std::string ownerCommand(CommandType type, uint64_t shard, uint64_t node) {
  // The five owner commands share one layout.
  std::unique_ptr<google::protobuf::Message> p = internal::newCommandPayload(static_cast<int32_t>(type));
  const auto* d = p->GetDescriptor();
  // Fields are found by their exact names in the message definition; renaming one there would
  // break this helper when it runs, not when it compiles.
  p->GetReflection()->SetUInt64(p.get(), d->FindFieldByName("ID"), shard);
  p->GetReflection()->SetUInt64(p.get(), d->FindFieldByName("NodeID"), node);
  return command(type, *p);
}

// Reads the first policy's first group. It throws when there is no group, so checks that expect an
// empty list look at the vector directly.
const ShardGroupInfo& onlyGroup(const Data& d) { return d.Database("db")->RetentionPolicies[0].ShardGroups.at(0); }

TEST(ShardCommands, ShardGroups) {
  Time t = at("2026-03-04T05:06:07Z");
  pinternal::CreateBalancedShardGroupCommand balanced;
  balanced.set_database("db");
  balanced.set_policy("autogen");
  balanced.set_timestamp(t.unixNanos());
  runCases({
      {"create", [] {
         Data d = withDataNodes(2);
         addGroup(d, "db", "autogen", 1, {});
         // The policy stays while its group goes, so the group read in the check cannot be the one
         // from the setup.
         d.Database("db")->RetentionPolicies[0].ShardGroups.clear();
         return d;
       },
       command(CommandType::CreateShardGroupCommand, shardGroupAt(t)), "",
       [&](const Data& d) {
         const ShardGroupInfo& g = onlyGroup(d);
         EXPECT_TRUE(g.Contains(t));
         EXPECT_EQ(g.Shards.size(), 2u);
       }},
      {"balanced", [] {
         Data d = withDataNodes(4);
         addGroup(d, "db", "autogen", 2, {});
         // The starting state has no group left, so the two shards counted below were made by the
         // balanced command.
         d.Database("db")->RetentionPolicies[0].ShardGroups.clear();
         return d;
       },
       command(CommandType::CreateBalancedShardGroupCommand, balanced), "",
       [](const Data& d) { EXPECT_EQ(onlyGroup(d).Shards.size(), 2u); }},
      {"no data nodes", [] {
         Data d;
         // Database present, nodes absent: the command gets as far as the node check and has to
         // stop there.
         EXPECT_FALSE(d.base().CreateDatabase("db"));
         return d;
       },
       command(CommandType::CreateShardGroupCommand, shardGroupAt(t)), "no data nodes in the cluster"},
      {"missing policy", [] { return withDataNodes(1); }, command(CommandType::CreateShardGroupCommand, shardGroupAt(t)),
       "database not found: db"},
  });
}

TEST(ShardCommands, DeletionsAreStampedWithTheSubmissionTime) {
  // Passed as the command's submission time. Deletion stamps must equal it exactly, whatever the
  // clock says while the test runs.
  Time submitted = at("2026-06-01T00:00:00Z");
  pinternal::DeleteShardGroupCommand deleteGroup;
  deleteGroup.set_database("db");
  deleteGroup.set_policy("autogen");
  deleteGroup.set_shardgroupid(1);
  // Two commands for the two shards of the one group: the first leaves the group a shard, the
  // second is used where none would be left.
  pinternal::DropShardCommand dropOne, dropOther;
  dropOne.set_id(1);
  dropOther.set_id(2);
  auto oneShardLeft = [] {
    Data d = withShards();
    // Done directly on the state with an older time, so a group stamped with January would show
    // that the command's own time was not used.
    d.base().DropShard(1, at("2026-01-01T00:00:00Z"));
    return d;
  };
  runCases({
      {"delete group", withShards, command(CommandType::DeleteShardGroupCommand, deleteGroup, {}, submitted), "",
       [&](const Data& d) { EXPECT_EQ(onlyGroup(d).DeletedAt, submitted); }},
      {"delete unknown group", empty, [] {
         pinternal::DeleteShardGroupCommand p;
         p.set_database("db");
         p.set_policy("autogen");
         p.set_shardgroupid(1);
         return command(CommandType::DeleteShardGroupCommand, p);
       }(),
       "database not found: db"},
      {"drop a shard", withShards, command(CommandType::DropShardCommand, dropOne, {}, submitted), "",
       [](const Data& d) {
         // The dropped shard leaves the list at once, unlike a deleted group, which stays with a
         // mark.
         EXPECT_EQ(onlyGroup(d).Shards.size(), 1u);
         EXPECT_FALSE(onlyGroup(d).Deleted());
       }},
      {"drop the last shard", oneShardLeft, command(CommandType::DropShardCommand, dropOther, {}, submitted), "",
       [&](const Data& d) { EXPECT_EQ(onlyGroup(d).DeletedAt, submitted); }},
  });
}

TEST(ShardCommands, Owners) {
  // Builds a state in which the node has the given shards pending. The shard list may be empty or
  // name shards that do not exist.
  auto pending = [](uint64_t node, std::vector<uint64_t> shards) {
    return [=] {
      Data d = withShards();
      for (uint64_t s : shards) EXPECT_FALSE(d.AddPendingShardOwner(node, s));
      return d;
    };
  };
  // Expects the shard to exist with exactly these owners in this order; a removed shard fails the
  // check instead of matching an empty list.
  auto owners = [](uint64_t shard, std::vector<uint64_t> expected) {
    return [=](const Data& d) {
      auto location = d.ShardLocation(shard);
      ASSERT_TRUE(location.has_value());
      std::vector<uint64_t> ids;
      for (const ShardOwner& o : location->Shard.Owners) ids.push_back(o.NodeID);
      EXPECT_EQ(ids, expected);
    };
  };
  // Adding needs a real target: an owner on shard 9 or a mark on node 7 is refused. Removing a
  // mark that is not there is accepted.
  runCases({
      {"add owner", withShards, ownerCommand(CommandType::AddShardOwnerCommand, 1, 2), "", owners(1, {1, 2})},
      {"add owner of a missing shard", withShards, ownerCommand(CommandType::AddShardOwnerCommand, 9, 2),
       "shard not found for id: 9"},
      {"remove owner", withShards, ownerCommand(CommandType::RemoveShardOwnerCommand, 2, 1), "", owners(2, {2})},
      {"remove the last owner removes the shard", withShards, ownerCommand(CommandType::RemoveShardOwnerCommand, 1, 1),
       "", [](const Data& d) { EXPECT_FALSE(d.ShardLocation(1).has_value()); }},
      {"add pending", withShards, ownerCommand(CommandType::AddPendingShardOwnerCommand, 1, 2), "",
       [](const Data& d) { EXPECT_EQ(d.DataNode(2)->PendingShardOwners, std::vector<uint64_t>{1}); }},
      {"add pending to a missing node", withShards, ownerCommand(CommandType::AddPendingShardOwnerCommand, 1, 7),
       "node 7 not found"},
      {"remove pending", pending(2, {1}), ownerCommand(CommandType::RemovePendingShardOwnerCommand, 1, 2), "",
       [](const Data& d) { EXPECT_TRUE(d.DataNode(2)->PendingShardOwners.empty()); }},
      {"remove nothing pending", withShards, ownerCommand(CommandType::RemovePendingShardOwnerCommand, 1, 2), ""},
      {"commit", pending(2, {1}), ownerCommand(CommandType::CommitPendingShardOwnerCommand, 1, 2), "",
       [&](const Data& d) {
         // A commit has two effects, checked one after the other: node 2 joins node 1 as an owner,
         // and its pending mark goes.
         owners(1, {1, 2})(d);
         EXPECT_TRUE(d.DataNode(2)->PendingShardOwners.empty());
       }},
      {"commit of a missing shard keeps the mark", pending(2, {9}),
       ownerCommand(CommandType::CommitPendingShardOwnerCommand, 9, 2), "shard not found for id: 9",
       [](const Data& d) { EXPECT_EQ(d.DataNode(2)->PendingShardOwners, std::vector<uint64_t>{9}); }},
  });
}

TEST(ShardCommands, TruncateAndPrune) {
  Time cut = at("2026-01-15T00:00:00Z");
  pinternal::TruncateShardGroupsCommand truncate;
  // The cut is sent in the message; the check then expects the same time on the group, so it has
  // to survive the trip through nanoseconds unchanged.
  truncate.set_truncateat(cut.unixNanos());
  pinternal::PruneShardGroupsCommand prune;
  prune.set_timestamp(at("2026-02-01T00:00:00Z").unixNanos());
  runCases({
      {"truncate", withShards, command(CommandType::TruncateShardGroupsCommand, truncate), "",
       [&](const Data& d) { EXPECT_EQ(onlyGroup(d).TruncatedAt, cut); }},
      {"prune groups deleted before the time", [] {
         Data d = withShards();
         // Deleted on January 10 and pruned as of February 1, so the group counts as old and
         // disappears from the list.
         EXPECT_FALSE(d.base().DeleteShardGroup("db", "autogen", 1, at("2026-01-10T00:00:00Z")));
         return d;
       },
       command(CommandType::PruneShardGroupsCommand, prune), "",
       [](const Data& d) { EXPECT_TRUE(d.Database("db")->RetentionPolicies[0].ShardGroups.empty()); }},
      {"prune keeps live groups", withShards, command(CommandType::PruneShardGroupsCommand, prune), "",
       [](const Data& d) { EXPECT_EQ(d.Database("db")->RetentionPolicies[0].ShardGroups.size(), 1u); }},
  });
}

// ---- meta and data nodes ----

TEST(NodeCommands, MetaNodesAndTheClusterID) {
  // HTTP address first, TCP address second, then the number drawn for the cluster ID.
  auto createMeta = [](const std::string& http, const std::string& tcp, uint64_t rand) {
    pinternal::CreateMetaNodeCommand p;
    p.set_httpaddr(http);
    p.set_tcpaddr(tcp);
    p.set_rand(rand);
    return command(CommandType::CreateMetaNodeCommand, p);
  };
  auto withMeta = [] {
    Data d;
    EXPECT_FALSE(d.CreateMetaNode("m1:8091", "m1:8089"));
    // Set by hand, as creating the node directly on the state does not fix an ID; the handler does
    // that.
    d.ClusterID = 77;
    return d;
  };
  // Used on a state with one meta node, where it rewrites that node, and on an empty state, where
  // it creates one.
  pinternal::SetMetaNodeCommand set;
  set.set_httpaddr("m9:8091");
  set.set_tcpaddr("m9:8089");
  set.set_rand(5);
  pinternal::DeleteMetaNodeCommand del;
  del.set_id(1);
  pinternal::DeleteMetaNodeCommand delMissing;
  delMissing.set_id(4);
  runCases({
      {"the first meta node fixes the cluster ID", empty, createMeta("m1:8091", "m1:8089", 42), "",
       [](const Data& d) {
         // The stored ID was 0, so the drawn 42 becomes the cluster ID.
         EXPECT_EQ(d.ClusterID, 42u);
         ASSERT_EQ(d.MetaNodes.size(), 1u);
         EXPECT_EQ(d.MetaNodes[0].ID, 1u);
       }},
      {"a later one keeps it", withMeta, createMeta("m2:8091", "m2:8089", 43), "",
       [](const Data& d) {
         // The second node drew 43 and is recorded, but the cluster ID does not follow it.
         EXPECT_EQ(d.ClusterID, 77u);
         EXPECT_EQ(d.MetaNodes.size(), 2u);
       }},
      {"on a data node's address", [] { return withDataNodes(1); }, createMeta("m1:8091", "d1:8088", 42),
       "data node already exists", [](const Data& d) { EXPECT_EQ(d.ClusterID, 0u); }},
      {"set the only meta node", withMeta, command(CommandType::SetMetaNodeCommand, set), "",
       [](const Data& d) {
         // The node keeps its place in the list and takes the new address, while the drawn 5 is
         // ignored because 77 was already set.
         EXPECT_EQ(d.MetaNodes[0].Host, "m9:8091");
         EXPECT_EQ(d.ClusterID, 77u);
       }},
      {"set creates one and fixes the cluster ID", empty, command(CommandType::SetMetaNodeCommand, set), "",
       [](const Data& d) { EXPECT_EQ(d.ClusterID, 5u); }},
      {"delete", withMeta, command(CommandType::DeleteMetaNodeCommand, del), "",
       [](const Data& d) { EXPECT_TRUE(d.MetaNodes.empty()); }},
      {"delete unknown", withMeta, command(CommandType::DeleteMetaNodeCommand, delMissing), "node not found"},
  });
}

// The helper withDataNodes numbers its nodes from 1, and its second argument lists the ones that
// start passive.
TEST(NodeCommands, DataNodes) {
  pinternal::CreateDataNodeCommand create;
  create.set_tcpaddr("d3:8088");
  create.set_passive(true);
  pinternal::UpdateDataNodeCommand update;
  update.set_id(1);
  update.set_tcpaddr("d1b:8088");
  // Sent to an empty state, so no node can match ID 9 and the update has to be refused instead of
  // creating one.
  pinternal::UpdateDataNodeCommand updateMissing;
  updateMissing.set_id(9);
  updateMissing.set_tcpaddr("x:1");
  pinternal::DeleteDataNodeCommand del;
  del.set_id(1);
  auto threeNodesTwoCopies = [] {
    Data d = withDataNodes(3);
    // Node 3 owns nothing at the start, so finding it among the owners later shows that a copy was
    // moved there.
    addGroup(d, "_internal", "monitor", 2, {{1, 2}});
    return d;
  };
  runCases({
      {"create passive", [] { return withDataNodes(2); }, command(CommandType::CreateDataNodeCommand, create), "",
       [](const Data& d) {
         ASSERT_EQ(d.DataNodes.size(), 3u);
         EXPECT_TRUE(d.DataNodes[2].Passive);
         EXPECT_EQ(d.DataNodes[2].ID, 3u);
       }},
      {"update makes it active", [] { return withDataNodes(1, {1}); }, command(CommandType::UpdateDataNodeCommand, update),
       "",
       [](const Data& d) {
         // Address and passive flag change together: the message named a new address and no flag,
         // so the node ends up active.
         EXPECT_EQ(d.DataNodes[0].TCPHost, "d1b:8088");
         EXPECT_FALSE(d.DataNodes[0].Passive);
       }},
      {"update unknown", empty, command(CommandType::UpdateDataNodeCommand, updateMissing), "node not found"},
      {"delete at version 1 hands its sole shards over", threeNodesTwoCopies,
       command(CommandType::DeleteDataNodeCommand, del, 1), "",
       [](const Data& d) {
         EXPECT_EQ(d.DataNodes.size(), 2u);
         EXPECT_EQ(d.Database("_internal")->RetentionPolicies[0].ReplicaN, 2);
       }},
      {"delete at version 2 lowers _internal's replication", threeNodesTwoCopies,
       command(CommandType::DeleteDataNodeCommand, del, 2), "",
       [](const Data& d) {
         EXPECT_EQ(d.DataNodes.size(), 2u);
         EXPECT_EQ(d.Database("_internal")->RetentionPolicies[0].ReplicaN, 2);
         // Node 1 is gone from the owners and node 3 has taken its place beside node 2.
         EXPECT_EQ(meta::test::ownersOf(d.Database("_internal")->RetentionPolicies[0].ShardGroups[0]),
                   (std::vector<std::vector<uint64_t>>{{2, 3}}));
       }},
      {"delete unknown", empty, command(CommandType::DeleteDataNodeCommand, del), "node not found"},
  });
}

// ---- users, roles, permissions ----

TEST(AccessCommands, UsersAndRoles) {
  // Adds one entry for "db" with permission 8 twice and 3 last. The repeat and the order are
  // deliberate: the stored set must come out as {3, 8}.
  auto permissions = [](google::protobuf::RepeatedPtrField<pinternal::ScopedPermission>* out) {
    pinternal::ScopedPermission* p = out->Add();
    p->set_resource("db");
    p->add_permissions(8);
    p->add_permissions(8);
    p->add_permissions(3);
  };
  pinternal::CreateUserCommand createUser;
  createUser.set_name("alice");
  createUser.set_hash("$2a$10$hash");
  permissions(createUser.mutable_permissions());
  pinternal::CreateUserCommand noHash;
  noHash.set_name("bob");
  // Sets the hash to an empty text instead of leaving the field out, so the refusal comes from the
  // check on its content.
  noHash.set_hash("");
  // User "alice" belongs to the role "ops", which has no permissions yet. This lets the cases
  // follow a user's deletion into the role and see added permissions appear.
  auto withUser = [] {
    Data d = withDatabase();
    EXPECT_FALSE(d.CreateUser("alice", "h1"));
    EXPECT_FALSE(d.CreateRole("ops"));
    EXPECT_FALSE(d.AddRoleUsers("ops", std::vector<std::string>{"alice"}));
    return d;
  };
  pinternal::DropUserCommand dropUser;
  dropUser.set_name("alice");
  pinternal::SetUserPasswordCommand password;
  password.set_name("alice");
  password.set_hash("h2");
  pinternal::SetUserPasswordCommand passwordMissing;
  passwordMissing.set_name("zed");
  passwordMissing.set_hash("h2");
  pinternal::CreateRoleCommand createRole;
  // An empty name decodes well and has to be refused by the state change itself.
  createRole.set_name("");
  pinternal::DropRoleCommand dropRole;
  dropRole.set_name("nope");
  pinternal::AddRoleUsersCommand addUsers;
  addUsers.set_name("ops");
  // Neither "carl" nor "bea" exists as a user, so a role accepts unknown names. They are sent out
  // of order because the stored list must be ascending.
  addUsers.add_users("carl");
  addUsers.add_users("bea");
  pinternal::RemoveRoleUsersCommand removeUsers;
  // The role is missing and no users are listed, so the role has to be looked up even when there
  // is nothing to remove.
  removeUsers.set_name("ghost");
  pinternal::AddRolePermissionsCommand addRolePerms;
  addRolePerms.set_name("ops");
  permissions(addRolePerms.mutable_permissions());
  pinternal::RemoveRolePermissionsCommand removeRolePerms;
  removeRolePerms.set_name("ops");
  // The role holds none of these at the start, so this also shows that removing permissions that
  // are not there succeeds.
  permissions(removeRolePerms.mutable_permissions());
  pinternal::AddUserPermissionsCommand addUserPerms;
  addUserPerms.set_name("alice");
  permissions(addUserPerms.mutable_permissions());
  pinternal::RemoveUserPermissionsCommand removeUserPerms;
  // Names a user who does not exist and lists no permissions; the missing user alone must cause
  // the refusal.
  removeUserPerms.set_name("zed");
  pinternal::ChangeRoleNameCommand rename;
  rename.set_oldname("ops");
  rename.set_newname("admins");
  runCases({
      {"create user stores a repeated permission once", empty, command(CommandType::CreateUserCommand, createUser), "",
       [](const Data& d) {
         // Ends the check if the user is missing, before the pointer is followed on the next line.
         ASSERT_NE(d.User("alice"), nullptr);
         EXPECT_EQ(d.User("alice")->Permissions.find("db")->values(), (std::vector<Permission>{3, 8}));
       }},
      {"existing user", withUser, command(CommandType::CreateUserCommand, createUser), "user already exists"},
      {"no hash", empty, command(CommandType::CreateUserCommand, noHash), "password hash required"},
      {"drop user leaves its roles", withUser, command(CommandType::DropUserCommand, dropUser), "",
       [](const Data& d) {
         EXPECT_EQ(d.User("alice"), nullptr);
         // The role itself stays. Only the membership goes, so that a later user of the same name
         // does not inherit it.
         EXPECT_TRUE(d.Role("ops")->Users.empty());
       }},
      {"set password", withUser, command(CommandType::SetUserPasswordCommand, password), "",
       [](const Data& d) { EXPECT_EQ(d.User("alice")->Hash, "h2"); }},
      {"set password of nobody", withUser, command(CommandType::SetUserPasswordCommand, passwordMissing),
       "user not found"},
      {"role without a name", empty, command(CommandType::CreateRoleCommand, createRole), "role name required"},
      {"drop a missing role", withUser, command(CommandType::DropRoleCommand, dropRole), ""},
      {"add role users, ascending", withUser, command(CommandType::AddRoleUsersCommand, addUsers), "",
       [](const Data& d) { EXPECT_EQ(d.Role("ops")->Users, (std::vector<std::string>{"alice", "bea", "carl"})); }},
      {"users of a missing role", withUser, command(CommandType::RemoveRoleUsersCommand, removeUsers),
       "role not found"},
      {"add role permissions", withUser, command(CommandType::AddRolePermissionsCommand, addRolePerms), "",
       [](const Data& d) { EXPECT_TRUE(d.Role("ops")->Permissions.Contains("db", 8)); }},
      {"remove role permissions", withUser, command(CommandType::RemoveRolePermissionsCommand, removeRolePerms), "",
       [](const Data& d) { EXPECT_FALSE(d.Role("ops")->Permissions.Contains("db", 8)); }},
      {"add user permissions", withUser, command(CommandType::AddUserPermissionsCommand, addUserPerms), "",
       [](const Data& d) { EXPECT_TRUE(d.Authorized("alice", [] {
         // Asks for permission 3 alone out of the two that were added, so the user holds more than
         // is asked for and has to be let through.
         ScopedPermissions p;
         p.Add("db", {3});
         return p;
       }())); }},
      {"permissions of nobody", withUser, command(CommandType::RemoveUserPermissionsCommand, removeUserPerms),
       "user not found"},
      {"rename role", withUser, command(CommandType::ChangeRoleNameCommand, rename), "",
       [](const Data& d) {
         // Both halves of a rename: the old name no longer finds a role and the new one does.
         EXPECT_EQ(d.Role("ops"), nullptr);
         EXPECT_NE(d.Role("admins"), nullptr);
       }},
  });
}

TEST(AccessCommands, BaseUsers) {
  // This user is made through base(), not through the state's own CreateUser, and the checks below
  // read it back through base() as well.
  auto withBaseUser = [] {
    Data d = withDatabase();
    EXPECT_FALSE(d.base().CreateUser("old", "h", false));
    return d;
  };
  pinternal::UpdateUserCommand update;
  update.set_name("old");
  update.set_hash("h2");
  pinternal::SetPrivilegeCommand privilege;
  privilege.set_username("old");
  privilege.set_database("db");
  // The message carries the privilege as a number, so the enum is converted here and has to be
  // converted back by the handler.
  privilege.set_privilege(static_cast<int32_t>(korvanql::Privilege::ReadPrivilege));
  // A copy of the valid message with just the database changed, so the missing database is the one
  // possible cause of the refusal.
  pinternal::SetPrivilegeCommand privilegeNoDB = privilege;
  privilegeNoDB.set_database("nope");
  pinternal::SetAdminPrivilegeCommand admin;
  admin.set_username("old");
  admin.set_admin(true);
  pinternal::SetAdminPrivilegeCommand adminMissing;
  adminMissing.set_username("nobody");
  adminMissing.set_admin(true);
  runCases({
      {"update base user", withBaseUser, command(CommandType::UpdateUserCommand, update), "",
       [](const Data& d) { EXPECT_EQ(d.base().user("old")->Hash, "h2"); }},
      {"privilege", withBaseUser, command(CommandType::SetPrivilegeCommand, privilege), "",
       [](const Data& d) {
         // If no privilege was stored, the fallback makes the comparison fail cleanly instead of
         // reading an empty optional.
         EXPECT_EQ(d.base().UserPrivilege("old", "db").value_or(korvanql::Privilege::NoPrivileges),
                   korvanql::Privilege::ReadPrivilege);
       }},
      {"privilege on a missing database", withBaseUser, command(CommandType::SetPrivilegeCommand, privilegeNoDB),
       "database not found: nope"},
      {"admin", withBaseUser, command(CommandType::SetAdminPrivilegeCommand, admin), "",
       [](const Data& d) { EXPECT_TRUE(d.base().AdminUserExists()); }},
      {"admin of nobody", withBaseUser, command(CommandType::SetAdminPrivilegeCommand, adminMissing), "user not found"},
  });
}

// Fills a selector with an exact database "db" and a measurement prefix, and no tags. Two calls
// with the same prefix give equal selectors, which the duplicate case depends on.
void selector(pinternal::SeriesSelector* s, const std::string& measurement) {
  s->mutable_database()->set_match("exact");
  s->mutable_database()->set_value("db");
  s->mutable_measurement()->set_match("prefix");
  s->mutable_measurement()->set_value(measurement);
}

TEST(AccessCommands, GrantsRestrictionsAndLDAP) {
  pinternal::CreateGrantCommand grant;
  selector(grant.mutable_selector(), "cpu");
  grant.add_permissions("read");
  // Sent in descending order, so the check can tell that the roles were sorted when stored.
  grant.add_roles("zeta");
  grant.add_roles("alpha");
  grant.add_users("u");
  // Copies the valid grant and replaces its one permission, which leaves the bad word as the sole
  // difference.
  pinternal::CreateGrantCommand badGrant = grant;
  badGrant.set_permissions(0, "delete");
  auto withGrant = [] {
    Data d;
    Grant g;
    // The same selector that the create command sends for "cpu", with empty tags. That is why this
    // command collides here but succeeds on an empty state.
    g.Selector = {{"exact", "db"}, {"prefix", "cpu"}, {}};
    g.Permissions = {"read"};
    EXPECT_FALSE(d.CreateGrant(g));
    Restriction r;
    // Grant and restriction share a selector without conflict, and each gets ID 1: the two kinds
    // are numbered separately.
    r.Selector = g.Selector;
    r.Permissions = {"write"};
    EXPECT_FALSE(d.CreateRestriction(r));
    return d;
  };
  pinternal::UpdateGrantCommand update;
  update.set_id(1);
  // Changes both the measurement and the permission, so the check can see that the update replaces
  // the old content under the same ID.
  selector(update.mutable_selector(), "mem");
  update.add_permissions("write");
  pinternal::UpdateGrantCommand updateMissing = update;
  updateMissing.set_id(9);
  pinternal::DeleteGrantCommand deleteGrant;
  deleteGrant.set_id(1);
  pinternal::DeleteGrantCommand deleteMissing;
  // Deleting an unknown grant succeeds, while updating the same unknown ID 9 is an error.
  deleteMissing.set_id(9);
  pinternal::CreateRestrictionCommand restriction;
  selector(restriction.mutable_selector(), "disk");
  restriction.add_permissions("write");
  pinternal::UpdateRestrictionCommand updateRestriction;
  updateRestriction.set_id(9);
  selector(updateRestriction.mutable_selector(), "disk");
  updateRestriction.add_permissions("write");
  pinternal::DeleteRestrictionCommand deleteRestriction;
  deleteRestriction.set_id(1);
  pinternal::SetLDAPConfigCommand ldap;
  ldap.mutable_config()->set_toml("enabled = true\n");
  pinternal::SetLDAPConfigCommand ldapEmpty;
  // Calling the mutable accessor marks the config as present without filling it, so the message
  // carries an empty config and not none.
  ldapEmpty.mutable_config();
  runCases({
      {"create grant: next ID, sorted roles", empty, command(CommandType::CreateGrantCommand, grant), "",
       [](const Data& d) {
         ASSERT_EQ(d.Grants.size(), 1u);
         EXPECT_EQ(d.Grants[0].ID, 1u);
         // Sent as "zeta", "alpha" and stored in ascending order.
         EXPECT_EQ(Names(d.Grants[0].Roles), (std::vector<std::string>{"alpha", "zeta"}));
         EXPECT_EQ(Names(d.Grants[0].Users), std::vector<std::string>{"u"});
       }},
      {"the same selector twice", withGrant, command(CommandType::CreateGrantCommand, grant),
       "existing grant already defined for database {exact db}, measurement {prefix cpu}, tags "},
      {"bad permission", empty, command(CommandType::CreateGrantCommand, badGrant),
       "invalid permission \"delete\" - valid permissions are \"read\" or \"write\""},
      {"update grant", withGrant, command(CommandType::UpdateGrantCommand, update), "",
       [](const Data& d) {
         EXPECT_EQ(d.Grants[0].Selector.Measurement.Value, "mem");
         // The list holds "write" alone: the new permissions replace "read" and are not added to
         // it.
         EXPECT_EQ(d.Grants[0].Permissions, std::vector<std::string>{"write"});
       }},
      {"update unknown grant", withGrant, command(CommandType::UpdateGrantCommand, updateMissing),
       "unable to find grant for ID 9"},
      {"delete grant", withGrant, command(CommandType::DeleteGrantCommand, deleteGrant), "",
       [](const Data& d) { EXPECT_TRUE(d.Grants.empty()); }},
      {"delete unknown grant", withGrant, command(CommandType::DeleteGrantCommand, deleteMissing), ""},
      {"create restriction", withGrant, command(CommandType::CreateRestrictionCommand, restriction), "",
       [](const Data& d) {
         ASSERT_EQ(d.Restrictions.size(), 2u);
         // Restriction 1 came from the setup, so the new one gets 2.
         EXPECT_EQ(d.Restrictions[1].ID, 2u);
       }},
      {"update unknown restriction", withGrant, command(CommandType::UpdateRestrictionCommand, updateRestriction),
       "unable to find Restriction for ID 9"},
      {"delete restriction", withGrant, command(CommandType::DeleteRestrictionCommand, deleteRestriction), "",
       [](const Data& d) { EXPECT_TRUE(d.Restrictions.empty()); }},
      {"store LDAP settings as sent", empty, command(CommandType::SetLDAPConfigCommand, ldap), "",
       [](const Data& d) { EXPECT_EQ(d.LDAPConfigTOML, "enabled = true\n"); }},
      {"empty LDAP settings", [] {
         Data d;
         // Some text has to be there first, or the case could not show that an empty config clears
         // it.
         d.LDAPConfigTOML = "x = 1";
         return d;
       },
       command(CommandType::SetLDAPConfigCommand, ldapEmpty), "", [](const Data& d) { EXPECT_EQ(d.LDAPConfigTOML, ""); }},
  });
}

// ---- whole-state commands ----

// Shard 40 in group 3, MaxShardID 12, MaxShardGroupID 1, Version 5.
std::string inconsistentState(uint64_t maxShardID = 12) {
  Data d = withDataNodes(1);
  addGroup(d, "db", "autogen", 1, {{1}});
  auto& group = d.Database("db")->RetentionPolicies[0].ShardGroups[0];
  group.ID = 3;
  group.Shards[0].ID = 40;
  // A parameter so that one case can put the counter above shard 40 and check that repair does not
  // lower it.
  d.MaxShardID = maxShardID;
  d.MaxShardGroupID = 1;
  d.Version = 5;
  return d.MarshalBinary().value();
}

TEST(WholeStateCommands, SetData) {
  // A command sent without a version behaves as version 1, which the first case relies on.
  auto setData = [](const std::string& bytes, std::optional<uint32_t> version) {
    pinternal::SetDataCommand p;
    p.set_data(bytes);
    return command(CommandType::SetDataCommand, p, version);
  };
  runCases({
      {"version 1 repairs the shard counter only", withPolicies, setData(inconsistentState(), std::nullopt), "",
       [](const Data& d) {
         // Raised from 12 to the highest shard ID present, 40. The group counter below stays at 1,
         // although group 3 exists, because version 1 does not repair it.
         EXPECT_EQ(d.MaxShardID, 40u);
         EXPECT_EQ(d.MaxShardGroupID, 1u);
         EXPECT_EQ(d.Version, 5u);
         // The old state had "rp1" and the new one does not: the data replaces the whole state and
         // is not merged into it.
         EXPECT_EQ(d.Database("db")->RetentionPolicy("rp1"), nullptr);
       }},
      {"version 2 repairs both", empty, setData(inconsistentState(), 2), "",
       [](const Data& d) {
         EXPECT_EQ(d.MaxShardID, 40u);
         // At version 2 the group counter follows too, from 1 up to 3.
         EXPECT_EQ(d.MaxShardGroupID, 3u);
       }},
      {"counters are never lowered", empty, setData(inconsistentState(50), 2), "",
       [](const Data& d) { EXPECT_EQ(d.MaxShardID, 50u); }},
      {"bytes that do not decode", withPolicies, setData("\x0a\x05", 2), "unexpected EOF"},
  });
}

TEST(WholeStateCommands, CompareAndSwap) {
  // The version inside the encoded data is what gets compared with the stored one; the command has
  // no separate field for it. Three data nodes mark the new content.
  auto cas = [](uint64_t version) {
    Data d = withDataNodes(3);
    d.Version = version;
    pinternal::CASDataCommand p;
    p.set_data(d.MarshalBinary().value());
    return command(CommandType::CASDataCommand, p);
  };
  // An otherwise empty state, so the nodes found after a swap must come from the command.
  auto atVersion7 = [] {
    Data d;
    d.Version = 7;
    return d;
  };
  runCases({
      {"same version", atVersion7, cas(7), "",
       [](const Data& d) {
         // The swap stores the new data and then counts on: 7 matched 7, and the result is version
         // 8. A second swap built on version 7 would therefore no longer match.
         EXPECT_EQ(d.Version, 8u);
         EXPECT_EQ(d.DataNodes.size(), 3u);
       }},
      {"older version", atVersion7, cas(6), "compare and swap operation failed"},
  });
}

TEST(WholeStateCommands, Import) {
  // Builds an import of a backup that can be narrowed by database or by shard. An empty name or a
  // shard ID of 0 leaves the field out, and with both left out the whole state is imported.
  auto import = [](const std::string& database, uint64_t shardID) {
    Data backup = withDataNodes(1);
    addGroup(backup, "db", "autogen", 1, {{1}});
    // A second call adds another group to the same policy, so the backup holds two groups with one
    // shard each, numbered 1 and 2.
    addGroup(backup, "db", "autogen", 1, {{1}});
    pinternal::ImportDataCommand p;
    p.set_data(backup.MarshalBinary().value());
    p.set_force(true);
    if (!database.empty()) p.set_database(database);
    if (shardID != 0) p.set_shardid(shardID);
    return command(CommandType::ImportDataCommand, p);
  };
  // The database "other" makes the cluster count as non-empty, which blocks a whole import but not
  // one narrowed to a shard.
  auto withOtherDatabase = [] {
    Data d = withDataNodes(1);
    EXPECT_FALSE(d.base().CreateDatabase("other"));
    return d;
  };
  runCases({
      {"whole state into an empty cluster", [] { return withDataNodes(1); }, import("", 0), "",
       [](const Data& d) {
         ASSERT_NE(d.Database("db"), nullptr);
         // Both groups of the backup arrive. The target held a data node but no database, and that
         // still counts as empty.
         EXPECT_EQ(d.Database("db")->RetentionPolicies[0].ShardGroups.size(), 2u);
       }},
      {"whole state into a non-empty cluster", withOtherDatabase, import("", 0),
       "cannot restore into non-empty cluster"},
      {"one shard's group only", withOtherDatabase, import("", 2), "",
       [](const Data& d) {
         ASSERT_NE(d.Database("db"), nullptr);
         // Shard 2 lives in the second group, so that group is brought in and the first is left
         // out.
         ASSERT_EQ(d.Database("db")->RetentionPolicies[0].ShardGroups.size(), 1u);
         // The narrowed import adds to the cluster and leaves its existing database in place.
         EXPECT_NE(d.Database("other"), nullptr);
       }},
      {"into an existing database", [] {
         Data d = withDataNodes(1);
         // The target has the very database the import names, and it is refused even though the
         // command sets the force flag.
         EXPECT_FALSE(d.base().CreateDatabase("db"));
         return d;
       },
       import("db", 0), "database already exists"},
  });
}

}  // namespace
}  // namespace korvand::meta::store
