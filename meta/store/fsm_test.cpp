// The state machine's contract with Raft and with readers: what is
// published for every entry, what a snapshot holds, what a restore does,
// and the entries that stop the process.
#include <gtest/gtest.h>

#include "meta/testing/data.h"
#include "meta/internal/meta.pb.h"
#include "meta/ldap/config.h"
#include "meta/ldap/testing/fake_service.h"
#include "meta/store/fsm.h"
#include "models/tags.h"
#include "meta/store/testing/machine.h"

namespace korvand::meta::store {
namespace {

using internal::CommandType;
using meta::testing::at;
using meta::testing::encode;
using testing::command;
using testing::MachineFixture;

// The policy is marshalled to bytes inside the command's own payload. Apart from the two names its
// values are fixed, so repeating a call asks for an identical policy, which the republishing test
// relies on.
std::string createPolicyIn(const std::string& db, const std::string& name) {
  services::meta::RetentionPolicySpec spec{name, 1, services::meta::kDay, 0};
  pinternal::CreateRetentionPolicyCommand p;
  p.set_database(db);
  p.set_retentionpolicy(spec.MarshalBinary().value());
  return command(CommandType::CreateRetentionPolicyCommand, p);
}

std::string createDatabase(const std::string& name) {
  pinternal::CreateDatabaseCommand p;
  p.set_name(name);
  return command(CommandType::CreateDatabaseCommand, p);
}

// Index 1 is already past 0, so a wait for anything after 0 is over at once, while a wait for
// anything after 1 has to stay open until the next entry.
TEST(StateMachine, FreshStoreStartsAtIndexOne) {
  MachineFixture machine;
  EXPECT_EQ(machine.store->index(), 1u);
  EXPECT_TRUE(machine.store->afterIndex(0)->closed());
  EXPECT_FALSE(machine.store->afterIndex(1)->closed());
}

// Calls apply directly with index 7 while the store is at 1, which shows that the index is taken
// from the entry and not counted up. The signal is fetched before the call, as a long-poll would
// do, and has to close even though the command fails.
TEST(StateMachine, RefusedCommandAdvancesTheIndexOnAFreshCopy) {
  MachineFixture machine;
  DataPtr before = machine.state();
  sync::SignalPtr waiter = machine.store->afterIndex(1);
  Error err = machine.store->fsm().apply(3, 7, createPolicyIn("nope", "rp"));
  EXPECT_EQ(err.str(), "database not found: nope");
  DataPtr after = machine.state();
  EXPECT_EQ(after->Index, 7u);
  EXPECT_EQ(after->Term, 3u);
  EXPECT_EQ(before->Index, 1u);  // a reader's copy is never touched
  EXPECT_TRUE(waiter->closed());
}

// Creating the same policy twice is accepted and changes nothing, yet a separate state object with
// the next index must appear. The contents are compared without the index, or the last check could
// not hold.
TEST(StateMachine, UnchangedStateIsRepublishedWithTheNewIndex) {
  MachineFixture machine;
  ASSERT_FALSE(machine.run(createDatabase("db")));
  ASSERT_FALSE(machine.run(createPolicyIn("db", "rp")));
  DataPtr before = machine.state();
  ASSERT_FALSE(machine.run(createPolicyIn("db", "rp")));
  DataPtr after = machine.state();
  EXPECT_NE(before.get(), after.get());
  EXPECT_EQ(after->Index, before->Index + 1);
  EXPECT_EQ(testing::contentOf(*after), testing::contentOf(*before));
}

// The signal for index 1 closes when the first database brings the store to 2. The one fetched
// next belongs to index 2 and stays open until the second database is applied.
TEST(StateMachine, EachEntryClosesItsOwnSignal) {
  MachineFixture machine;
  sync::SignalPtr first = machine.store->afterIndex(1);
  ASSERT_FALSE(machine.run(createDatabase("a")));
  sync::SignalPtr second = machine.store->afterIndex(2);
  EXPECT_TRUE(first->closed());
  EXPECT_NE(first.get(), second.get());
  EXPECT_FALSE(second->closed());
  ASSERT_FALSE(machine.run(createDatabase("b")));
  EXPECT_TRUE(second->closed());
}

TEST(StateMachine, SnapshotHoldsTheStateOfItsMomentAndIsEncodedOnce) {
  MachineFixture machine;
  ASSERT_FALSE(machine.run(createDatabase("a")));
  // Expected bytes, taken at index 2. The encoder is created at this point too but called only
  // after database "b" exists, so an encoder that read the store when called would give different
  // bytes.
  std::string atTwo = encode(*machine.state());
  auto encoder = machine.store->fsm().snapshot();
  ASSERT_TRUE(encoder.has_value());
  ASSERT_FALSE(machine.run(createDatabase("b")));
  auto bytes = (*encoder)();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, atTwo);

  // Every reader of one state shares one encoding.
  auto first = machine.store->encodedSnapshot();
  auto second = machine.store->encodedSnapshot();
  ASSERT_TRUE(first && second);
  // Compares addresses, not contents: equal bytes encoded twice would fail here.
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(**first, encode(*machine.state()));
  ASSERT_FALSE(machine.run(createDatabase("c")));
  EXPECT_NE(machine.store->encodedSnapshot()->get(), first->get());
}

// The store jumps from index 1 to 40, the number inside the snapshot, and the waiter on index 1
// wakes although no entry was applied.
TEST(StateMachine, RestoreReplacesTheStateAndWakesWaiters) {
  MachineFixture machine;
  Data other = meta::testing::withDataNodes(2);
  other.Index = 40;
  other.Term = 4;
  sync::SignalPtr waiter = machine.store->afterIndex(1);
  ASSERT_FALSE(machine.store->fsm().restore(encode(other)));
  EXPECT_EQ(machine.store->index(), 40u);
  EXPECT_EQ(machine.state()->DataNodes.size(), 2u);
  EXPECT_TRUE(waiter->closed());
}

// Every node's LDAP service takes the stored settings as the node applies
// them: a follower has no other way to learn them in time.
TEST(StateMachine, TheNodesLDAPServiceFollowsTheSettingsItApplies) {
  // Follows the settings along both paths that can change them, an applied command and a restored
  // snapshot, with a check in between that an unrelated command hands over nothing.
  MachineFixture machine;
  ldap::testing::FakeLDAPService service;
  machine.store->setLDAPService(&service);
  const std::string text = "enabled = true\n\n[[servers]]\nhost = \"ldap.example.com\"\nsecurity = \"none\"\n";
  auto decoded = ldap::LDAPConfigFromTOML(text);
  ASSERT_TRUE(decoded) << decoded.error().str();

  pinternal::SetLDAPConfigCommand set;
  set.mutable_config()->set_toml(text);
  ASSERT_FALSE(machine.run(command(CommandType::SetLDAPConfigCommand, set)));
  EXPECT_EQ(service.config(), *decoded);

  // Commands that leave the text alone hand nothing over again.
  service.SetConfig(ldap::LDAPConfig{});
  ASSERT_FALSE(machine.run(createDatabase("db")));
  EXPECT_EQ(service.config(), ldap::LDAPConfig{});

  // A snapshot installed on a lagging node brings its settings along.
  Data other = *machine.state();
  // Has to differ from the text already stored, since equal text is not handed to the service
  // again.
  other.LDAPConfigTOML = "enabled = false\n";
  other.Index = 40;
  ASSERT_FALSE(machine.store->fsm().restore(encode(other)));
  EXPECT_EQ(service.config(), *ldap::LDAPConfigFromTOML(other.LDAPConfigTOML));
}

TEST(StateMachine, RestoreOfBadBytesKeepsTheState) {
  MachineFixture machine;
  ASSERT_FALSE(machine.run(createDatabase("a")));
  DataPtr before = machine.state();
  // The second byte announces a field of 9 bytes but only the 7 of "garbage" follow, so decoding
  // fails on a truncated message.
  Error err = machine.store->fsm().restore("\x0a\x09garbage");
  EXPECT_TRUE(err);
  // The very same state object must still be published, not an equal copy of it.
  EXPECT_EQ(machine.state().get(), before.get());
  EXPECT_EQ(machine.store->index(), 2u);
}

// Two groups are deleted, one by an entry that carries a time and one by an entry without. The
// clock is fixed in 2030 and the entry's time lies in 2026, so each DeletedAt shows which source
// it came from.
TEST(StateMachine, TimesComeFromTheEntryOrElseTheLocalClock) {
  MachineFixture machine;
  Data d = meta::testing::withDataNodes(1);
  meta::testing::addGroup(d, "db", "autogen", 1, {{1}});
  meta::testing::addGroup(d, "db", "autogen", 1, {{1}});
  machine.seed(d);
  Time local = at("2030-01-01T00:00:00Z");
  machine.store->setClock([=] { return local; });
  auto deleteGroup = [](uint64_t id, std::optional<Time> submitted) {
    pinternal::DeleteShardGroupCommand p;
    p.set_database("db");
    p.set_policy("autogen");
    p.set_shardgroupid(id);
    return command(CommandType::DeleteShardGroupCommand, p, std::nullopt, submitted);
  };
  Time leader = at("2026-07-01T12:00:00Z");
  ASSERT_FALSE(machine.run(deleteGroup(1, leader)));
  ASSERT_FALSE(machine.run(deleteGroup(2, std::nullopt)));
  const auto& groups = machine.state()->Database("db")->RetentionPolicies[0].ShardGroups;
  EXPECT_EQ(groups[0].DeletedAt, leader);
  EXPECT_EQ(groups[1].DeletedAt, local);
}

// Cloning a state is meant to share the shard group lists, and a change to one list must give only
// that list new storage. Database "b" stays shared across the deletion in "a", and the old state
// still shows its group as not deleted.
TEST(StateMachine, ShardGroupListsAreSharedUntilACommandChangesThem) {
  MachineFixture machine;
  Data d = meta::testing::withDataNodes(1);
  meta::testing::addGroup(d, "a", "autogen", 1, {{1}});
  meta::testing::addGroup(d, "b", "autogen", 1, {{1}});
  machine.seed(d);
  auto groupsOf = [](const DataPtr& data, const std::string& db) {
    // The address of the first element stands for the list's storage: equal addresses in two
    // states mean that they share it.
    return std::as_const(data->Database(db)->RetentionPolicies[0].ShardGroups).items().data();
  };
  DataPtr before = machine.state();
  pinternal::DeleteShardGroupCommand p;
  p.set_database("a");
  p.set_policy("autogen");
  p.set_shardgroupid(1);
  ASSERT_FALSE(machine.run(command(CommandType::DeleteShardGroupCommand, p, std::nullopt, at("2026-02-01T00:00:00Z"))));
  DataPtr after = machine.state();
  EXPECT_EQ(groupsOf(after, "b"), groupsOf(before, "b"));
  EXPECT_NE(groupsOf(after, "a"), groupsOf(before, "a"));
  EXPECT_TRUE(after->Database("a")->RetentionPolicies[0].ShardGroups[0].Deleted());
  EXPECT_FALSE(before->Database("a")->RetentionPolicies[0].ShardGroups[0].Deleted());
}

// Sharing user records between states is sound only while the rules that apply to them stay the
// same. The restriction first denies bob the read; the grant then has to give him a new record and
// leave the one held by older readers as it was.
TEST(StateMachine, UserRecordsAreSharedUntilTheRulesOfTheirListsChange) {
  MachineFixture machine;
  Data d;
  ASSERT_FALSE(d.CreateUser("bob", "h"));
  Restriction r;
  r.Selector = {{"exact", "db"}, {"exact", "cpu"}, {}};
  r.Permissions = {"read"};
  ASSERT_FALSE(d.CreateRestriction(r));
  machine.seed(d);
  const models::Tags none;
  // Held to the end of the test, which keeps `before` valid and its address from being reused
  // while later records are compared with it.
  DataPtr restricted = machine.state();
  const UserInfo* before = restricted->User("bob");
  ASSERT_NE(before, nullptr);
  EXPECT_FALSE(before->AuthorizeSeriesRead("db", "cpu", none));

  // A command that leaves users and rules alone shares the records.
  ASSERT_FALSE(machine.run(createDatabase("other")));
  EXPECT_EQ(machine.state()->User("bob"), before);

  // A grant changes what bob's list must say: the new state has its own.
  pinternal::CreateGrantCommand grant;
  auto* selector = grant.mutable_selector();
  selector->mutable_database()->set_match("exact");
  selector->mutable_database()->set_value("db");
  selector->mutable_measurement()->set_match("exact");
  selector->mutable_measurement()->set_value("cpu");
  grant.add_permissions("read");
  grant.add_users("bob");
  ASSERT_FALSE(machine.run(command(CommandType::CreateGrantCommand, grant)));
  const UserInfo* after = machine.state()->User("bob");
  ASSERT_NE(after, before);
  EXPECT_TRUE(after->AuthorizeSeriesRead("db", "cpu", none));
  EXPECT_FALSE(before->AuthorizeSeriesRead("db", "cpu", none));
}

// ---- entries that stop the process ----

TEST(StateMachineDeathTest, EntriesThatCannotBeApplied) {
  // In this style the child process runs the test again from its start instead of continuing from
  // a bare fork, which is the sounder choice when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  };
  pinternal::RemovePeerCommand removePeer;
  removePeer.set_addr("x");
  // Field 1 as a varint, 0x13 being 19: a command with a type and nothing else. The length is
  // passed explicitly here and below, so the byte count does not depend on a terminator.
  std::string typeOnly19("\x08\x13", 2);
  // 0x3a is 58, one above the highest type the table covers, so this case reaches the range check
  // and not an empty slot.
  std::string typeOnly58("\x08\x3a", 2);
  pinternal::DropShardCommand drop;
  drop.set_id(1);
  // 0x1e is 30, the type of DropShardCommand. It has a handler, so the missing payload alone must
  // stop the process.
  std::string dropWithoutPayload("\x08\x1e", 2);
  std::vector<Case> cases = {
      {"not a command", "\xff\xff", "cannot marshal command: ffff"},
      {"named but unhandled", command(CommandType::RemovePeerCommand, removePeer),
       "cannot apply command: type: RemovePeerCommand data: "},
      {"type 19", typeOnly19, "cannot apply command: type: 19 data: 0813"},
      {"type 58", typeOnly58, "cannot apply command: type: 58 data: 083a"},
      {"no payload", dropWithoutPayload, "cannot apply command: type: DropShardCommand data: 081e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MachineFixture machine;
    // The message is a pattern searched for in the child's error output, so the case that ends at
    // "data: " matches whatever bytes follow.
    EXPECT_DEATH((void)machine.store->fsm().apply(1, 2, c.bytes), c.message);
    // The entry was applied in the child process only, so this process's store is still at its
    // first index.
    EXPECT_EQ(machine.store->index(), 1u);
  }
}

}  // namespace
}  // namespace korvand::meta::store
