/*
 * Pins the pinternal protobuf schema and its wire format, so that a change to message order, field
 * numbers, defaults or packing fails a test. The tests go from reflection over the registered
 * descriptors, through the exact hex of encoded messages, to decoding of hand-written bytes.
 * Encoding runs through marshal and decoding through unmarshal, and two small builders supply
 * messages whose required fields are present though empty. The tests share no state and can run in
 * any order.
 */
#include <array>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "meta/internal/meta.pb.h"
#include "pkg/protowire/message.h"
#include "services/meta/internal/meta.pb.h"
#include "services/meta/internal/testing/messages.h"

namespace korvand::meta::internal {
namespace {

namespace pb = google::protobuf;
using protowire::marshal;
using protowire::unmarshal;
using services::meta::internal::testing::emptyBaseData;
using services::meta::internal::testing::hex;
using services::meta::internal::testing::toHex;

// A message that marshal refuses is recorded as a failure and comes back as an empty string, so
// the calling test goes on and its own comparison fails as well. A fatal ASSERT is not possible
// here because it needs a void function.
std::string encode(const pb::Message& m) {
  auto out = marshal(m);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().str());
  return out.value_or("");
}

// The snapshot of an empty cluster, with the fields that are always written.
pinternal::ClusterData emptyClusterData() {
  pinternal::ClusterData data;
  data.set_data(encode(emptyBaseData()));
  // Setting zero still marks a proto2 field as present, which puts its two bytes on the wire.
  // Without this call MaxNodeID would count as missing and encode would fail.
  data.set_maxnodeid(0);
  data.set_version(0);
  data.mutable_ldapconfig()->set_toml("");
  return data;
}

// Both parts are present but hold empty text, which satisfies the required fields. Each part
// encodes as 0a 00 12 00, so the whole selector takes twelve bytes, the 0c length seen in the
// Grant tests.
pinternal::SeriesSelector anySeries() {
  pinternal::SeriesSelector selector;
  selector.mutable_database()->set_match("");
  selector.mutable_database()->set_value("");
  selector.mutable_measurement()->set_match("");
  selector.mutable_measurement()->set_value("");
  return selector;
}

// --- The schema as registered with the runtime --------------------------------

TEST(ClusterSchema, MessagesAreDeclaredInTheFixedOrder) {
  // The index here is the message's place in the schema file. A message added in the middle shifts
  // all later ones, and a new one needs the array size, the count check and the loop bound raised
  // together.
  const std::array<std::string_view, 66> order = {
      "Command", "CreateDatabaseCommand", "DropDatabaseCommand", "CreateRetentionPolicyCommand",
      "DropRetentionPolicyCommand", "SetDefaultRetentionPolicyCommand", "UpdateRetentionPolicyCommand",
      "CreateShardGroupCommand", "DeleteShardGroupCommand", "CreateContinuousQueryCommand",
      "DropContinuousQueryCommand", "CreateUserCommand", "DropUserCommand", "UpdateUserCommand",
      "SetPrivilegeCommand", "SetDataCommand", "SetAdminPrivilegeCommand", "CreateSubscriptionCommand",
      "DropSubscriptionCommand", "RemovePeerCommand", "CreateMetaNodeCommand", "CreateDataNodeCommand",
      "UpdateDataNodeCommand", "DeleteMetaNodeCommand", "DeleteDataNodeCommand", "SetMetaNodeCommand",
      "DropShardCommand", "SetUserPasswordCommand", "CreateRoleCommand", "AddRoleUsersCommand",
      "RemoveRoleUsersCommand", "AddRolePermissionsCommand", "RemoveRolePermissionsCommand",
      "AddUserPermissionsCommand", "ClusterData", "NodeInfo", "Response", "ScopedPermission", "RoleInfo",
      "UserInfo", "RemoveUserPermissionsCommand", "DropRoleCommand", "AddShardOwnerCommand",
      "RemoveShardOwnerCommand", "AddPendingShardOwnerCommand", "RemovePendingShardOwnerCommand",
      "CommitPendingShardOwnerCommand", "TruncateShardGroupsCommand", "ChangeRoleNameCommand",
      "ImportDataCommand", "CreateBalancedShardGroupCommand", "CASDataCommand", "PruneShardGroupsCommand",
      "TagMatch", "StringMatch", "SeriesSelector", "Grant", "Restriction", "CreateGrantCommand",
      "CreateRestrictionCommand", "DeleteGrantCommand", "DeleteRestrictionCommand", "UpdateGrantCommand",
      "UpdateRestrictionCommand", "LDAPConfig", "SetLDAPConfigCommand",
  };
  const pb::FileDescriptor* file = pinternal::ClusterData::descriptor()->file();
  EXPECT_EQ(file->package(), "pinternal");
  EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO2);
  // Fatal, because the loop would otherwise ask the descriptor for an index it does not have.
  ASSERT_EQ(file->message_type_count(), 66);
  for (int i = 0; i < 66; ++i) EXPECT_EQ(file->message_type(i)->name(), order[i]) << "position " << i;
}

// A command's payload travels as an extension numbered 100 plus the type's own number, so type 3
// uses 103 and SetLDAPConfigCommand, type 57, uses 157. A new type without its matching extension
// fails here.
TEST(ClusterSchema, EveryTypeHasItsPayloadExtension) {
  const pb::EnumDescriptor* types = pinternal::Command_Type_descriptor();
  ASSERT_EQ(types->value_count(), 53);
  // Proto2 reads an unset enum field as the first declared value, so declaring another value first
  // would change what a command without a type means.
  EXPECT_EQ(types->value(0)->number(), 3);  // the default of `type`
  const pb::DescriptorPool* pool = pinternal::Command::descriptor()->file()->pool();
  for (int i = 0; i < types->value_count(); ++i) {
    const pb::EnumValueDescriptor* value = types->value(i);
    const pb::FieldDescriptor* extension =
        pool->FindExtensionByNumber(pinternal::Command::descriptor(), 100 + value->number());
    ASSERT_NE(extension, nullptr) << value->name();
    EXPECT_EQ(extension->full_name(), "pinternal." + value->name() + ".command");
    EXPECT_EQ(extension->message_type()->full_name(), "pinternal." + value->name());
    // The extension is declared inside its own payload message, which is what lets C++ code name
    // it as SetLDAPConfigCommand::command.
    EXPECT_EQ(extension->extension_scope(), extension->message_type());
    EXPECT_TRUE(extension->is_optional());
  }
  EXPECT_EQ(pinternal::SetLDAPConfigCommand::command.number(), 157);
  EXPECT_EQ(pinternal::Command::descriptor()->extension_range(0)->start, 100);
  EXPECT_EQ(pinternal::Command::descriptor()->extension_range(0)->end, 536870912);  // exclusive
}

TEST(ClusterSchema, OnlyVersionDeclaresADefaultAndNothingIsPacked) {
  const pb::FileDescriptor* file = pinternal::ClusterData::descriptor()->file();
  for (int i = 0; i < file->message_type_count(); ++i) {
    const pb::Descriptor* message = file->message_type(i);
    // Extensions nested in a message are not part of field_count, so this covers ordinary fields
    // only.
    for (int f = 0; f < message->field_count(); ++f) {
      const pb::FieldDescriptor* field = message->field(f);
      EXPECT_FALSE(field->is_packed()) << field->full_name();
      if (field->full_name() != "pinternal.Command.version") {
        EXPECT_FALSE(field->has_default_value()) << field->full_name();
      }
    }
  }
  pinternal::Command command;
  EXPECT_EQ(command.version(), 1u);
  EXPECT_EQ(command.type(), pinternal::Command::CreateDatabaseCommand);
}

// --- Fixed bytes of the snapshot --------------------------------------------------

TEST(ClusterDataBytes, EmptyClusterIsTheKnownTwentyTwoBytes) {
  // A tag byte is the field number times 8 plus the wire type: 0x38 is field 7 as a varint, 0x52
  // is field 10 with a length. The parts add up to 14 + 2 + 2 + 4 = 22 bytes.
  EXPECT_EQ(toHex(encode(emptyClusterData())),
            "0a 0c 08 00 10 00 18 00 38 00 40 00 48 00 "  // 1: the empty base state
            "10 00 "                                      // 2: MaxNodeID
            "38 00 "                                      // 7: Version
            "52 02 0a 00");                               // 10: LDAPConfig with an empty TOML
}

TEST(ClusterDataBytes, NodesWriteTheirOptionalFieldsAndRepeatedNumbersUnpacked) {
  pinternal::NodeInfo node;
  node.set_id(2);
  node.set_host("");
  node.set_tcphost("h:8088");
  node.add_pendingshardowners(5);
  node.add_pendingshardowners(7);
  node.set_passive(false);
  // Field 4 repeats its tag for each number, 20 05 20 07, where the packed form would be 22 02 05
  // 07. The false flag still appears as 28 00 because it was set.
  EXPECT_EQ(toHex(encode(node)), "08 02 12 00 1a 06 " + toHex("h:8088") + " 20 05 20 07 28 00");

  pinternal::ScopedPermission permission;
  permission.set_resource("");
  permission.add_permissions(1);
  permission.add_permissions(18);
  // The last 12 is the value 18 in hex, not a tag.
  EXPECT_EQ(toHex(encode(permission)), "0a 00 10 01 10 12");
}

TEST(ClusterDataBytes, GrantUsersAreFieldSix) {
  pinternal::Grant grant;
  grant.set_id(1);
  *grant.mutable_selector() = anySeries();
  grant.add_users("a");
  // 32 is 6 * 8 + 2, so the user "a" sits in field 6 with length 1.
  EXPECT_EQ(toHex(encode(grant)), "08 01 12 0c 0a 04 0a 00 12 00 12 04 0a 00 12 00 32 01 61");
}

// --- Reading ------------------------------------------------------------------------

TEST(ClusterDataRead, EmptyClusterReadsBack) {
  pinternal::ClusterData data;
  // unmarshal returns an error that tests false on success, hence ASSERT_FALSE for a good read.
  ASSERT_FALSE(unmarshal(encode(emptyClusterData()), data));
  EXPECT_EQ(data.maxnodeid(), 0u);
  EXPECT_TRUE(data.has_version());
  EXPECT_TRUE(data.has_ldapconfig());
  ::meta::Data base;
  // The data field holds another serialized message, so reading the base state takes a second
  // decode.
  ASSERT_FALSE(unmarshal(data.data(), base));
  EXPECT_EQ(base.databases_size(), 0);
}

TEST(ClusterDataRead, RepeatedNumbersAreReadPackedToo) {
  pinternal::NodeInfo node;
  // 22 02 05 07 is a packed run and 20 09 a single unpacked number; both add to the same field in
  // wire order, giving 5, 7, 9.
  ASSERT_FALSE(unmarshal(hex("08 02 12 00 22 02 05 07 20 09"), node));
  ASSERT_EQ(node.pendingshardowners_size(), 3);
  EXPECT_EQ(node.pendingshardowners(0), 5u);
  EXPECT_EQ(node.pendingshardowners(1), 7u);
  EXPECT_EQ(node.pendingshardowners(2), 9u);

  pinternal::ScopedPermission permission;
  ASSERT_FALSE(unmarshal(hex("0a 02 64 62 12 03 01 08 12"), permission));
  ASSERT_EQ(permission.permissions_size(), 3);
  EXPECT_EQ(permission.permissions(2), 18);
}

TEST(ClusterDataRead, AbsentOptionalFieldsReadAsDefaults) {
  pinternal::ClusterData data;
  // Fields 1 and 2 only, with an LDAPConfig lacking its TOML.
  ASSERT_FALSE(unmarshal(hex("0a 00 10 03 52 00"), data));
  EXPECT_EQ(data.version(), 0u);
  EXPECT_EQ(data.ldapconfig().toml(), "");
  EXPECT_EQ(data.maxnodeid(), 3u);

  pinternal::NodeInfo node;
  ASSERT_FALSE(unmarshal(hex("08 04 12 00"), node));
  EXPECT_EQ(node.tcphost(), "");
  EXPECT_FALSE(node.passive());
}

TEST(ClusterDataRead, GrantFieldFiveIsNotUsers) {
  pinternal::Grant grant;
  // Users written under field 5, the number the update command gives them.
  ASSERT_FALSE(unmarshal(hex("08 01 12 0c 0a 04 0a 00 12 00 12 04 0a 00 12 00 2a 01 61"), grant));
  // The bytes are kept among the unknown fields rather than dropped or taken for users.
  EXPECT_EQ(grant.users_size(), 0);
  EXPECT_FALSE(grant.GetReflection()->GetUnknownFields(grant).empty());
}

TEST(ClusterDataRead, KnownFieldOfAnotherWireTypeIsKeptAsUnknown) {
  // MaxNodeID sent length-delimited does not set the field, so the required
  // field is missing.
  pinternal::ClusterData data;
  // 12 01 03 is field 2 as a one-byte string; as a varint it would be 10 03.
  Error err = unmarshal(hex("0a 00 12 01 03"), data);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.str(), "proto: required field \"MaxNodeID\" not set");
}

TEST(ClusterDataRead, MissingRequiredFieldAtAnyDepthIsRefused) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  pinternal::ClusterData withGrant = emptyClusterData();
  pinternal::Grant* grant = withGrant.add_grants();
  grant->set_id(1);
  *grant->mutable_selector() = anySeries();
  // The selector itself stays present, so only the check one level further down can notice the
  // gap.
  grant->mutable_selector()->clear_measurement();

  pinternal::ClusterData withRole = emptyClusterData();
  withRole.add_roles()->set_name("r");
  withRole.mutable_roles(0)->add_permissions()->add_permissions(1);

  for (const Case& c : {
           // Nested fields are reported by their dotted path, without an index for repeated ones.
           // SerializePartialAsString is needed for the built messages because it skips the
           // required-field check that marshal applies.
           Case{"no MaxNodeID", hex("0a 00"), "proto: required field \"MaxNodeID\" not set"},
           Case{"no Data", hex("10 00"), "proto: required field \"Data\" not set"},
           Case{"selector without measurement", withGrant.SerializePartialAsString(),
                "proto: required field \"Grants.Selector.Measurement\" not set"},
           Case{"permission without resource", withRole.SerializePartialAsString(),
                "proto: required field \"Roles.Permissions.Resource\" not set"},
       }) {
    SCOPED_TRACE(c.name);
    pinternal::ClusterData data;
    Error err = unmarshal(c.bytes, data);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.str(), c.error);
  }
  // The writer refuses the same messages.
  EXPECT_FALSE(marshal(withGrant).has_value());
}

TEST(ClusterDataRead, MalformedBytesAreRefused) {
  // In turn: a tag without its length, a length of 5 with one byte left, a tag without its value,
  // a varint whose continuation bit promises another byte, and wire type 7, which does not exist.
  for (const char* bytes : {"0a", "0a 05 00", "10", "10 80", "0f"}) {
    SCOPED_TRACE(bytes);
    pinternal::ClusterData data;
    EXPECT_TRUE(unmarshal(hex(bytes), data));
  }
}

}  // namespace
}  // namespace korvand::meta::internal
