// What a command copies: applied to a copy of a state, an operation gives
// the copy lists of its own only for the lists it changes; every other list
// stays the very one the original holds, and the original never changes.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "meta/data.h"

namespace korvand::meta {
namespace {

constexpr int64_t kDay = services::meta::kDay;

// Fills all five compared lists, because empty vectors may both report a null address and then
// look shared whatever happened. The cases rely on the IDs given here: meta nodes 1 and 2, data
// nodes 3 to 5, grant 1 and restriction 1.
Data sampleState() {
  Data d;
  EXPECT_FALSE(d.CreateMetaNode("meta1:8091", "meta1:8089"));
  EXPECT_FALSE(d.CreateMetaNode("meta2:8091", "meta2:8089"));
  for (const char* addr : {"data1:8088", "data2:8088", "data3:8088"}) EXPECT_FALSE(d.CreateDataNode(addr));
  // The two databases differ only in that a role gets a permission on "held" below, so dropping
  // "held" has to change the roles and dropping "db" must not.
  for (const char* db : {"db", "held"}) {
    EXPECT_FALSE(d.base().CreateDatabase(db));
    d.Database(db)->RetentionPolicies.push_back(RetentionPolicyInfo{"autogen", 2, 0, kDay, {}, {}});
    d.Database(db)->DefaultRetentionPolicy = "autogen";
  }
  EXPECT_FALSE(d.CreateUser("alice", "$2a$10$abcdefghijklmnopqrstuv"));
  EXPECT_FALSE(d.CreateUser("bob", "$2a$10$abcdefghijklmnopqrstuv"));
  EXPECT_FALSE(d.CreateRole("readers"));
  EXPECT_FALSE(d.CreateRole("writers"));
  // Only "alice" joins a role; "bob" stays outside, which gives the two cases that drop a user
  // their different outcomes.
  const std::string members[] = {"alice"};
  EXPECT_FALSE(d.AddRoleUsers("readers", members));
  ScopedPermissions onHeld;
  onHeld.Add("held", {ReadDataPermission});
  EXPECT_FALSE(d.AddRolePermissions("writers", onHeld));
  EXPECT_FALSE(d.CreateGrant(Grant{0, Selector{{"exact", "db"}, {}, {}}, {"read"}, {{"readers"}}, {}}));
  EXPECT_FALSE(d.CreateRestriction(Restriction{0, Selector{{"exact", "db"}, {}, {}}, {"write"}}));
  return d;
}

// The values index kListNames, so both must keep the same order. kLists ends the loop over the
// lists and has to stay last.
enum List { kMetaNodes, kDataNodes, kRoles, kGrants, kRestrictions, kLists };
const char* const kListNames[] = {"meta nodes", "data nodes", "roles", "grants", "restrictions"};

// Tells lists apart by the address of their elements: a shared list gives the same address in both
// states, a copied one another. A list added to the enum without a case here would give null for
// both states and pass as shared.
const void* storage(const Data& d, List list) {
  switch (list) {
    case kMetaNodes: return d.MetaNodes.items().data();
    case kDataNodes: return d.DataNodes.items().data();
    case kRoles: return d.Roles.items().data();
    case kGrants: return d.Grants.items().data();
    case kRestrictions: return d.Restrictions.items().data();
    default: return nullptr;
  }
}

TEST(StateSharing, ACommandCopiesOnlyTheListsItChanges) {
  const Time t = Time::parseRFC3339("2030-06-01T00:00:00Z").value();
  ScopedPermissions write;
  write.Add("db", {WriteDataPermission});
  struct Case {
    const char* name;
    std::function<Error(Data&)> apply;
    std::vector<List> changes;
  };
  // An empty change list means that none of the five compared lists may be copied, not that the
  // command does nothing: databases and users change in several rows but are not among the five.
  const std::vector<Case> cases = {
      {"create database", [](Data& d) { return d.base().CreateDatabase("new"); }, {}},
      {"create shard group", [&](Data& d) { return d.CreateShardGroup("db", "autogen", t, false); }, {}},
      {"create balanced shard group", [&](Data& d) { return d.CreateShardGroup("db", "autogen", t, true); }, {}},
      {"create user", [](Data& d) { return d.CreateUser("carol", "$2a$10$abcdefghijklmnopqrstuv"); }, {}},
      {"set password", [](Data& d) { return d.SetUserPassword("bob", "$2a$10$zyxwvutsrqponmlkjihgfe"); }, {}},
      {"add user permissions", [&](Data& d) { return d.AddUserPermissions("bob", write); }, {}},
      {"drop a user in no role", [](Data& d) { d.DropUser("bob"); return Error(); }, {}},
      {"drop a user in a role", [](Data& d) { d.DropUser("alice"); return Error(); }, {kRoles}},
      {"drop a database no role holds", [](Data& d) { return d.DropDatabase("db"); }, {}},
      {"drop a database a role holds", [](Data& d) { return d.DropDatabase("held"); }, {kRoles}},
      {"create role", [](Data& d) { return d.CreateRole("admins"); }, {kRoles}},
      {"add role permissions", [&](Data& d) { return d.AddRolePermissions("readers", write); }, {kRoles}},
      {"rename role", [](Data& d) { return d.ChangeRoleName("writers", "authors"); }, {kRoles}},
      {"a missing role", [&](Data& d) { return d.AddRolePermissions("nobody", write).is(ErrRoleNotFound) ? Error() : Error::message("found"); }, {}},
      {"create grant",
       [](Data& d) { return d.CreateGrant(Grant{0, Selector{{"exact", "held"}, {}, {}}, {"read"}, {}, {{"bob"}}}); },
       {kGrants}},
      {"delete grant", [](Data& d) { return d.DeleteGrant(1); }, {kGrants}},
      {"update restriction",
       [](Data& d) { return d.UpdateRestriction(Restriction{1, Selector{{"exact", "db"}, {}, {}}, {"read"}}); },
       {kRestrictions}},
      {"a missing restriction",
       [](Data& d) {
         // Here the failure is the expected outcome, so it is turned into success, and an update
         // that goes through is turned into an error for the assertion below. The row with the
         // missing role does the same.
         return d.UpdateRestriction(Restriction{9, Selector{}, {"read"}}) ? Error() : Error::message("found");
       },
       {}},
      {"create data node", [](Data& d) { return d.CreateDataNode("data4:8088"); }, {kDataNodes}},
      {"make a data node passive", [](Data& d) { return d.CreateDataNodeWithPassive("data2:8088", true); }, {kDataNodes}},
      {"update data node", [](Data& d) { return d.UpdateDataNode(4, "data9:8088"); }, {kDataNodes}},
      {"delete data node", [&](Data& d) { return d.DeleteDataNodeV2(5, t); }, {kDataNodes}},
      {"create meta node", [](Data& d) { return d.CreateMetaNode("meta3:8091", "meta3:8089"); }, {kMetaNodes}},
      {"delete meta node", [](Data& d) { return d.DeleteMetaNode(1); }, {kMetaNodes}},
  };
  const Data original = sampleState();
  // A write in place to a shared list would leave its address equal in both states, so addresses
  // alone do not prove the original unchanged. Its encoded bytes are therefore compared after each
  // case as well.
  const std::string before = original.MarshalBinary().value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new clone, so that lists copied by one command cannot hide what the
    // next one does.
    Data copy = original.Clone();
    Error err = c.apply(copy);
    // A command that failed early would leave the lists shared, and rows that expect no change
    // would pass without testing anything.
    ASSERT_FALSE(err) << err.text();
    for (int l = 0; l < kLists; ++l) {
      List list = static_cast<List>(l);
      bool changes = std::find(c.changes.begin(), c.changes.end(), list) != c.changes.end();
      // Checks both directions: a listed list must have moved to storage of its own, and the rest
      // must still share theirs.
      EXPECT_EQ(storage(copy, list) == storage(original, list), !changes)
          << kListNames[l] << (changes ? " still shared after a change" : " copied without a change");
    }
    EXPECT_EQ(original.MarshalBinary().value(), before) << "the original changed";
  }
}

}  // namespace
}  // namespace korvand::meta
