/*
 * Checks the snapshot encoding of the cluster state against fixed bytes, against the protobuf
 * runtime and by decoding it again. Most decoding tests either encode a state built by hand or
 * change a minimal message, which allows snapshots the state's own writer would not produce.
 * Failed decoding must leave the target's encoding unchanged. The clone tests use the encoding as
 * a fingerprint: a source whose bytes stay the same was not touched by changes to its clone.
 */
#include <gtest/gtest.h>

#include "meta/data_codec.h"
#include "meta/testing/data.h"
#include "pkg/protowire/message.h"
#include "services/meta/internal/testing/messages.h"

namespace korvand::meta {
namespace {

using services::meta::internal::testing::hex;
using services::meta::internal::testing::toHex;
using testing::encode;

// Field 1 with length 12, followed by the twelve bytes of an empty base state. The space at the
// end lets the tests append further bytes as text.
constexpr std::string_view kEmptyBase = "0a 0c 08 00 10 00 18 00 38 00 40 00 48 00 ";

// Uses EXPECT because the fatal ASSERT macros work only in functions returning void. After a
// failure the caller gets the empty state.
Data decode(std::string_view bytes) {
  Data d;
  Error err = d.UnmarshalBinary(bytes);
  EXPECT_FALSE(err) << err.text();
  return d;
}

std::string encodeMessage(const pinternal::ClusterData& m) { return protowire::marshal(m).value(); }

// The smallest valid snapshot: the empty base state and the required counter.
pinternal::ClusterData minimalSnapshot() {
  pinternal::ClusterData m;
  // Skips the six characters "0a 0c ", the tag and length, because set_data takes the content and
  // the runtime adds its own framing.
  m.set_data(hex(kEmptyBase.substr(6)));
  m.set_maxnodeid(0);
  return m;
}

// The selector stays empty, so this also covers grants whose matches have no text.
Grant grantWithID(uint64_t id) {
  Grant g;
  g.ID = id;
  g.Permissions = {"read"};
  g.Users = {{"u"}};
  return g;
}

// ---- Fixed bytes ----

TEST(ClusterEncoding, EmptyStateIsTheKnownBytes) {
  // After the base come MaxNodeID 0 (10 00), Version 0 (38 00) and the LDAP record with an empty
  // text (52 02 0a 00). The grant and restriction counters are zero and therefore absent.
  EXPECT_EQ(toHex(encode(Data())), std::string(kEmptyBase) + "10 00 38 00 52 02 0a 00");
  Data back = decode(encode(Data()));
  EXPECT_FALSE(back.AdminUserExists());
  EXPECT_EQ(encode(back), encode(Data()));
}

TEST(ClusterEncoding, OneDataNodeStateIsTheKnownBytes) {
  Data d;
  ASSERT_FALSE(d.CreateDataNode("h:8088"));
  // The node is field 3 with 14 bytes (1a 0e): ID 1, an empty Host, the six-byte TCPHost and
  // Passive as 28 00. MaxNodeID has gone up to 1.
  EXPECT_EQ(toHex(encode(d)), std::string(kEmptyBase) + "10 01 1a 0e 08 01 12 00 1a 06 " + toHex("h:8088") +
                                  " 28 00 38 00 52 02 0a 00");
}

TEST(ClusterEncoding, BytesAreTheRuntimesOwnForTheSameMessages) {
  Data d = testing::withDataNodes(2);
  ASSERT_FALSE(d.CreateMetaNode("m:8091", "m:8089"));
  testing::addGroup(d, "db", "rp", 2, {{1, 2}});
  ASSERT_FALSE(d.AddPendingShardOwner(2, 1));
  d.DataNodes[0].Passive = true;
  ScopedPermissions perms;
  perms.Add("db", {ReadDataPermission, WriteDataPermission});
  perms.Add("", {Permission{-2}});  // a value the runtime writes in ten bytes
  ASSERT_FALSE(d.CreateUser("u", "h", perms));
  ASSERT_FALSE(d.CreateRole("r"));
  ASSERT_FALSE(d.AddRoleUsers("r", std::vector<std::string>{"u", "v"}));
  ASSERT_FALSE(d.AddRolePermissions("r", perms));
  Grant g = grantWithID(0);
  g.Selector = {{"exact", "db"}, {"prefix", "cpu"}, {Tag{"host", "exact", "a"}, Tag{"dc", "regex", "e.*"}}};
  g.Roles = {{"r"}};
  ASSERT_FALSE(d.CreateGrant(g));
  ASSERT_FALSE(d.CreateRestriction(Restriction{0, g.Selector, {"write"}}));
  // The first restriction was numbered 1. Deleting it and creating another takes the counter to 2,
  // which is checked below.
  ASSERT_FALSE(d.DeleteRestriction(1));
  ASSERT_FALSE(d.CreateRestriction(Restriction{0, {{"exact", "x"}, {}, {}}, {"read"}}));
  d.LDAPConfigTOML = "enabled = true";
  // Above 127, so the varint needs two bytes and a size that assumed one would show.
  d.Version = 300;

  std::string bytes = encode(d);
  pinternal::ClusterData message;
  ASSERT_TRUE(message.ParseFromString(bytes));
  // The runtime parses the bytes and writes them anew in field order with its own lengths, so a
  // field out of order or a differently encoded value in the direct writer makes the two differ.
  EXPECT_EQ(message.SerializeAsString(), bytes);
  EXPECT_EQ(message.maxrestrictionid(), 2u);
  EXPECT_EQ(encode(decode(bytes)), bytes);
}

// ---- Decoding ----

TEST(ClusterDecoding, AbsentOptionalFieldsReadAsZero) {
  Data d = decode(encodeMessage(minimalSnapshot()));
  EXPECT_EQ(d.Version, 0u);
  EXPECT_EQ(d.LDAPConfigTOML, "");
  auto m = minimalSnapshot();
  m.mutable_ldapconfig();  // present without its text
  m.set_version(5);
  d = decode(encodeMessage(m));
  EXPECT_EQ(d.LDAPConfigTOML, "");
  EXPECT_EQ(d.Version, 5u);
}

TEST(ClusterDecoding, GrantCounterFollowsTheHighestIDAndTheCarriedCounter) {
  Data d;
  // The carried counter equals the highest ID here, so both sources agree; the cases below pull
  // them apart.
  d.Grants = {grantWithID(3), grantWithID(7)};
  d.MaxGrantID = 7;
  EXPECT_EQ(decode(encode(d)).MaxGrantID, 7u);

  // The newest grant was deleted: the counter travels in its own field, so the
  // next grant is numbered alike on every replica.
  d.MaxGrantID = 9;
  d.Restrictions = {Restriction{2, {}, {"write"}}};
  d.MaxRestrictionID = 4;
  Data back = decode(encode(d));
  EXPECT_EQ(back.MaxGrantID, 9u);
  EXPECT_EQ(back.MaxRestrictionID, 4u);

  // A snapshot from a writer without the counters: the highest stored ID.
  auto m = minimalSnapshot();
  // The highest ID comes first, so a decoder that took the last grant's ID would give 3.
  for (uint64_t id : {7, 3}) marshalGrant(grantWithID(id), *m.add_grants());
  EXPECT_EQ(decode(encodeMessage(m)).MaxGrantID, 7u);

  // No grants: a new state reads 0, an existing one keeps its counter.
  EXPECT_EQ(decode(encode(Data())).MaxGrantID, 0u);
  Data kept;
  kept.MaxGrantID = 5;
  // Decodes over an existing state directly, because the decode helper starts from a new one whose
  // counter is 0.
  ASSERT_FALSE(kept.UnmarshalBinary(encodeMessage(minimalSnapshot())));
  EXPECT_EQ(kept.MaxGrantID, 5u);
}

TEST(ClusterDecoding, PermissionRecordsMergePerResource) {
  auto m = minimalSnapshot();
  pinternal::UserInfo* user = m.add_users();
  user->set_name("u");
  user->set_hash("h");
  // Covers a repeat within one record, a second record for the same resource, a record without
  // values and an empty resource name.
  for (auto [resource, values] : std::vector<std::pair<std::string, std::vector<int>>>{
           {"db", {9, 8, 9}}, {"db", {1}}, {"empty", {}}, {"", {42}}}) {
    pinternal::ScopedPermission* p = user->add_permissions();
    p->set_resource(resource);
    for (int v : values) p->add_permissions(v);
  }
  Data d = decode(encodeMessage(m));
  ASSERT_EQ(d.Users.size(), 1u);
  const ScopedPermissions& perms = d.Users[0].Permissions;
  ASSERT_NE(perms.find("db"), nullptr);
  EXPECT_EQ(perms.find("db")->values(), (std::vector<Permission>{1, 8, 9}));
  // A record without values adds nothing, so the resource is not there at all, as opposed to being
  // there with an empty set.
  EXPECT_EQ(perms.find("empty"), nullptr);
  EXPECT_EQ(perms.find("")->values(), (std::vector<Permission>{42}));
}

// The lists are deliberately out of order, by ID and by name, so any sorting while encoding or
// decoding would show up here.
TEST(ClusterDecoding, ListsKeepTheirWrittenOrder) {
  Data d;
  d.DataNodes = {NodeInfo{5, "", "e", true, {9, 3}}, NodeInfo{2, "", "b", false, {}}};
  d.MetaNodes = {NodeInfo{7, "m7", "t7", false, {}}, NodeInfo{1, "m1", "t1", false, {}}};
  d.Users = {UserInfo("zed", "h"), UserInfo("amy", "h")};
  d.Roles = {RoleInfo{"r2", {}, {"b", "a"}}, RoleInfo{"r1", {}, {}}};
  d.Grants = {grantWithID(4), grantWithID(2)};
  d.MaxGrantID = 4;
  d.LDAPConfigTOML = "enabled = true\n";
  d.MaxNodeID = 7;
  d.Version = 3;
  Data back = decode(encode(d));
  EXPECT_EQ(back.DataNodes, d.DataNodes);
  EXPECT_EQ(back.MetaNodes, d.MetaNodes);
  EXPECT_EQ(back.Users, d.Users);
  EXPECT_EQ(back.Roles, d.Roles);
  EXPECT_EQ(back.Grants, d.Grants);
  EXPECT_EQ(back.LDAPConfigTOML, d.LDAPConfigTOML);
  EXPECT_EQ(back.MaxNodeID, 7u);
  EXPECT_EQ(back.Version, 3u);
  EXPECT_EQ(encode(back), encode(d));
}

TEST(ClusterDecoding, AdministratorIsFoundThroughOwnAndRolePermissions) {
  Data d;
  d.Users = {UserInfo("a", "h")};
  // Two of the administrator permissions without the rest are not enough.
  d.Users[0].Permissions.Add("", {CreateDatabasePermission, CreateUserAndRolePermission});
  EXPECT_FALSE(decode(encode(d)).AdminUserExists());
  // The role lists the user and brings the full set, so the flag must be found through membership
  // and not just through the user's own record.
  RoleInfo role{"admins", {}, {"a"}};
  AddAdminPermissions(role.Permissions);
  d.Roles = {role};
  EXPECT_TRUE(decode(encode(d)).AdminUserExists());
  // Database-scoped administrator permissions do not count.
  d.Roles[0].Permissions = {};
  d.Roles[0].Permissions.Add("db", kAdminPermissions);
  EXPECT_FALSE(decode(encode(d)).AdminUserExists());
}

TEST(ClusterDecoding, FailuresLeaveTheStateAsItWas) {
  Data d;
  // Gives the state some content, so a failed decode that cleared or replaced it would change the
  // bytes.
  ASSERT_FALSE(d.CreateDataNode("keep:8088"));
  const std::string before = encode(d);

  auto badBase = minimalSnapshot();
  badBase.set_data("\x0a\x05x");  // a cut-off base record
  Error err = d.UnmarshalBinary(encodeMessage(badBase));
  EXPECT_EQ(err.text(), "unable to unmarshal data");

  EXPECT_TRUE(d.UnmarshalBinary("\x0a\x7f"));         // malformed
  EXPECT_TRUE(d.UnmarshalBinary(hex("0a 00")));       // no MaxNodeID
  auto noMeasurement = minimalSnapshot();
  // The database match is complete and the measurement is missing, which leaves the grant without
  // a required field.
  pinternal::Grant* g = noMeasurement.add_grants();
  g->set_id(1);
  g->mutable_selector()->mutable_database()->set_match("");
  g->mutable_selector()->mutable_database()->set_value("");
  // Ordinary serialisation insists on required fields, so the partial form is needed to produce
  // these bytes at all.
  EXPECT_TRUE(d.UnmarshalBinary(noMeasurement.SerializePartialAsString()));
  // One comparison covers all the failures above, since they ran against the same state.
  EXPECT_EQ(encode(d), before);
}

// ---- Clone ----

// Every mutation applied to a clone must leave the source's encoding as it was.
TEST(ClusterClone, SharesNothingThatALaterOperationChanges) {
  // The source gets something in each part that a mutation below changes, because a part left
  // empty could not reveal sharing.
  Data source = testing::withDataNodes(3);
  ASSERT_FALSE(source.CreateMetaNode("m:8091", "m:8089"));
  testing::addGroup(source, "db", "rp", 2, {{1, 2}, {2, 3}});
  ASSERT_FALSE(source.AddPendingShardOwner(1, 2));
  source.Users = {UserInfo("u", "h")};
  source.Users[0].Permissions.Add("db", {ReadDataPermission});
  source.Roles = {RoleInfo{"r", {}, {"u"}}};
  source.Roles[0].Permissions.Add("", {MonitorPermission});
  source.Grants = {grantWithID(1)};
  source.Grants[0].Selector.Tags = {Tag{"host", "exact", "a"}};
  source.Restrictions = {Restriction{1, {}, {"read"}}};
  source.base().Users = {services::meta::UserInfo("base", "h", false)};
  ASSERT_FALSE(source.base().SetPrivilege("base", "db", korvanql::Privilege::ReadPrivilege));
  ASSERT_FALSE(source.base().CreateSubscription("db", "rp", "s", "ALL", {"udp://h:9"}));
  const std::string before = encode(source);

  using Mutation = std::function<void(Data&)>;
  // Each mutation has to succeed on a fresh clone and again after all those above it, so the order
  // matters: dropping the database takes away what the subscription and shard group entries need
  // and stays last.
  const std::vector<std::pair<std::string, Mutation>> mutations = {
      {"pending owner", [](Data& d) { ASSERT_FALSE(d.AddPendingShardOwner(1, 1)); }},
      {"remove pending", [](Data& d) { EXPECT_TRUE(d.RemovePendingShardOwner(1, 2)); }},
      {"add owner", [](Data& d) { ASSERT_FALSE(d.AddShardOwner(1, 3)); }},
      {"remove owner", [](Data& d) { ASSERT_FALSE(d.RemoveShardOwner(2, 2)); }},
      {"truncate", [](Data& d) { d.TruncateShardGroups(testing::at("2026-01-13T00:00:00Z")); }},
      {"remove node", [](Data& d) { ASSERT_FALSE(d.DeleteDataNode(3, testing::at("2026-02-01T00:00:00Z"))); }},
      {"user permission", [](Data& d) { d.Users[0].Permissions.Add("db", {WriteDataPermission}); }},
      {"user permission removed", [](Data& d) { d.Users[0].Permissions.Delete("db", {ReadDataPermission}); }},
      {"role member", [](Data& d) { d.Roles[0].Users.push_back("v"); }},
      {"role permission", [](Data& d) { d.Roles[0].Permissions.Add("", {CopyShardPermission}); }},
      {"grant tag", [](Data& d) { d.Grants[0].Selector.Tags[0].Value = "b"; }},
      {"grant users", [](Data& d) { d.Grants[0].Users.push_back({"w"}); }},
      {"restriction", [](Data& d) { d.Restrictions[0].Permissions.push_back("write"); }},
      {"base privilege",
       [](Data& d) { ASSERT_FALSE(d.base().SetPrivilege("base", "db", korvanql::Privilege::AllPrivileges)); }},
      {"subscription", [](Data& d) { ASSERT_FALSE(d.base().DropSubscription("db", "rp", "s")); }},
      {"shard group", [](Data& d) { ASSERT_FALSE(d.CreateShardGroup("db", "rp", testing::at("2030-01-01T00:00:00Z"), true)); }},
      {"drop database", [](Data& d) { ASSERT_FALSE(d.DropDatabase("db")); }},
  };
  // Carries the mutations forward from round to round, so later ones also run on a state whose
  // parts are partly its own and partly still shared with earlier states.
  Data chained = source.Clone();
  for (const auto& [name, mutate] : mutations) {
    Data fresh = source.Clone();
    mutate(fresh);
    EXPECT_EQ(encode(source), before) << name;
    Data next = chained.Clone();
    // Taken before `next` is changed; from then on `chained` plays the part of the source.
    const std::string chainedBefore = encode(chained);
    mutate(next);
    EXPECT_EQ(encode(chained), chainedBefore) << name << " (after earlier operations)";
    chained = std::move(next);
  }
}

TEST(ClusterClone, UsersStartWithoutAnAccessList) {
  Data source;
  source.Users = {UserInfo("u", "h")};
  auto owner = std::make_shared<int>(0);
  source.Users[0].acl = std::shared_ptr<UserACLSlot>(owner, reinterpret_cast<UserACLSlot*>(owner.get()));
  Data clone = source.Clone();
  EXPECT_NE(clone.Users[0].acl, source.Users[0].acl);
  // The users must still be equal although their access lists differ, so the list does not take
  // part in the comparison.
  EXPECT_EQ(clone.Users, source.Users);
}

}  // namespace
}  // namespace korvand::meta
