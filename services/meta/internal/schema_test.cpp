/*
 * Pins the protobuf schema of the base state in three ways: by its registered descriptors, by the
 * exact bytes it encodes to, and by what it accepts or refuses when decoding. The descriptor tests
 * walk the file that declares `Data`; the byte tests go through `encode` and compare hexadecimal
 * text; the read tests feed hexadecimal fixtures to `unmarshal`. That call returns an error that
 * is false on success, so ASSERT_FALSE around it means the bytes were accepted. The tests share no
 * state and can run in any order.
 */
#include <array>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "pkg/protowire/message.h"
#include "services/meta/internal/meta.pb.h"
#include "services/meta/internal/testing/messages.h"

namespace korvand::services::meta::internal {
namespace {

namespace pb = google::protobuf;
using testing::hex;
using testing::toHex;
using protowire::marshal;
using protowire::unmarshal;

// A marshal error is recorded as a non-fatal failure and an empty string is returned, so a test
// that expects empty output still fails when encoding does.
std::string encode(const pb::Message& m) {
  auto out = marshal(m);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().str());
  return out.value_or("");
}

// --- The schema as registered with the runtime --------------------------------

TEST(BaseSchema, MessagesAreDeclaredInTheFixedOrder) {
  const std::array<std::string_view, 43> order = {
      "Data", "NodeInfo", "DatabaseInfo", "RetentionPolicySpec", "RetentionPolicyInfo", "ShardGroupInfo",
      "ShardInfo", "SubscriptionInfo", "ShardOwner", "ContinuousQueryInfo", "UserInfo", "UserPrivilege",
      "Command", "CreateNodeCommand", "DeleteNodeCommand", "CreateDatabaseCommand", "DropDatabaseCommand",
      "CreateRetentionPolicyCommand", "DropRetentionPolicyCommand", "SetDefaultRetentionPolicyCommand",
      "UpdateRetentionPolicyCommand", "CreateShardGroupCommand", "DeleteShardGroupCommand",
      "CreateContinuousQueryCommand", "DropContinuousQueryCommand", "CreateUserCommand", "DropUserCommand",
      "UpdateUserCommand", "SetPrivilegeCommand", "SetDataCommand", "SetAdminPrivilegeCommand",
      "UpdateNodeCommand", "CreateSubscriptionCommand", "DropSubscriptionCommand", "RemovePeerCommand",
      "CreateMetaNodeCommand", "CreateDataNodeCommand", "UpdateDataNodeCommand", "DeleteMetaNodeCommand",
      "DeleteDataNodeCommand", "Response", "SetMetaNodeCommand", "DropShardCommand",
  };
  const pb::FileDescriptor* file = ::meta::Data::descriptor()->file();
  EXPECT_EQ(file->package(), "meta");
  EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO2);
  // The count is asserted, not just expected, because the loop below would otherwise ask for
  // messages past the end of a shorter file.
  ASSERT_EQ(file->message_type_count(), 43);
  for (int i = 0; i < 43; ++i) EXPECT_EQ(file->message_type(i)->name(), order[i]) << "position " << i;
}

TEST(BaseSchema, CommandTypesAndTheirExtensions) {
  const pb::EnumDescriptor* types = ::meta::Command_Type_descriptor();
  // Index 12, counted from zero, is "Command" in the order list above, so moving that message
  // breaks this test too.
  EXPECT_EQ(types->containing_type()->index(), 12);
  EXPECT_EQ(types->index(), 0);
  ASSERT_EQ(types->value_count(), 29);
  // Number 20 is a gap in the enum; giving it to a new command fails here.
  EXPECT_EQ(types->FindValueByNumber(20), nullptr);
  const pb::DescriptorPool* pool = ::meta::Command::descriptor()->file()->pool();
  for (int i = 0; i < types->value_count(); ++i) {
    const pb::EnumValueDescriptor* value = types->value(i);
    // Each command message extends `Command` under the number 100 plus its type, so a type
    // numbered 5 is looked up at 105. The extension is declared inside the message it carries and
    // is named `command`.
    const pb::FieldDescriptor* extension =
        pool->FindExtensionByNumber(::meta::Command::descriptor(), 100 + value->number());
    ASSERT_NE(extension, nullptr) << value->name();
    EXPECT_EQ(extension->full_name(), "meta." + value->name() + ".command");
    EXPECT_EQ(extension->message_type()->full_name(), "meta." + value->name());
  }
  ::meta::Command command;
  // An unset proto2 enum without an explicit default reads as its first declared value, so this
  // also pins which value comes first.
  EXPECT_EQ(command.type(), ::meta::Command::CreateNodeCommand);
}

TEST(BaseSchema, NoDefaultsAndNothingPacked) {
  const pb::FileDescriptor* file = ::meta::Data::descriptor()->file();
  for (int i = 0; i < file->message_type_count(); ++i) {
    const pb::Descriptor* message = file->message_type(i);
    for (int f = 0; f < message->field_count(); ++f) {
      EXPECT_FALSE(message->field(f)->has_default_value()) << message->field(f)->full_name();
      // Unpacked repeated numbers are written with one tag per element, so switching a field to
      // packed would change the bytes of existing messages.
      EXPECT_FALSE(message->field(f)->is_packed()) << message->field(f)->full_name();
    }
  }
}

// --- Fixed bytes ----------------------------------------------------------------

TEST(BaseBytes, EmptyStateWritesEveryCounter) {
  // The tags 08, 10, 18, 38, 40 and 48 are fields 1, 2, 3, 7, 8 and 9 as varints. Proto2 writes a
  // field that was set even when its value is zero.
  EXPECT_EQ(toHex(encode(testing::emptyBaseData())), "08 00 10 00 18 00 38 00 40 00 48 00");
}

TEST(BaseBytes, PolicyRequestWithNothingSetIsEmpty) {
  ::meta::RetentionPolicySpec spec;
  EXPECT_EQ(encode(spec), "");
  ASSERT_FALSE(unmarshal("", spec));
  // Decoding no bytes leaves the fields absent, which a reader can tell apart from fields set to
  // zero.
  EXPECT_FALSE(spec.has_name() || spec.has_duration() || spec.has_shardgroupduration() || spec.has_replican());

  spec.set_duration(0);
  EXPECT_EQ(toHex(encode(spec)), "10 00");
}

TEST(BaseBytes, NegativeDurationsTakeTenBytes) {
  ::meta::RetentionPolicyInfo policy;
  policy.set_name("p");
  policy.set_duration(-1);
  policy.set_shardgroupduration(3'600'000'000'000);
  policy.set_replican(2);
  // A negative int64 is encoded as its 64-bit two's complement, so -1 takes nine ff bytes and a
  // final 01. One hour in nanoseconds, 3,600,000,000,000, fits in 42 bits and takes six bytes.
  EXPECT_EQ(toHex(encode(policy)), "0a 01 70 10 ff ff ff ff ff ff ff ff ff 01 18 80 c0 e2 85 e3 68 20 02");
}

TEST(BaseBytes, ShardGroupWritesTruncationOnlyWhenSet) {
  ::meta::ShardGroupInfo group;
  group.set_id(1);
  group.set_starttime(0);
  group.set_endtime(10);
  group.set_deletedat(0);
  group.add_shards()->set_id(4);
  // The deletion time is set to zero and still written, as 20 00. The shard is field 5 with a
  // length of two bytes: 2a 02, then its ID as 08 04.
  EXPECT_EQ(toHex(encode(group)), "08 01 10 00 18 0a 20 00 2a 02 08 04");
  group.set_truncatedat(5);
  EXPECT_EQ(toHex(encode(group)), "08 01 10 00 18 0a 20 00 2a 02 08 04 30 05");
}

// --- Reading ----------------------------------------------------------------------

TEST(BaseRead, OwnerIDsAreReadPackedOrUnpacked) {
  ::meta::ShardInfo shard;
  // After the ID come owner IDs 4 and 5 packed in one block (12 02 04 05), then 6 with a tag of
  // its own (10 06). Both forms append to the same list in wire order. The last four bytes are an
  // owner message with node 9.
  ASSERT_FALSE(unmarshal(hex("08 01 12 02 04 05 10 06 1a 02 08 09"), shard));
  ASSERT_EQ(shard.ownerids_size(), 3);
  EXPECT_EQ(shard.ownerids(0), 4u);
  EXPECT_EQ(shard.ownerids(2), 6u);
  ASSERT_EQ(shard.owners_size(), 1);
  EXPECT_EQ(shard.owners(0).nodeid(), 9u);
}

TEST(BaseRead, NodesAndNodeCounterDecodeWithoutError) {
  // Fields 4, 10 and 11 carry nodes and field 7 is 9: all accepted.
  ::meta::Data data;
  ASSERT_FALSE(unmarshal(hex("08 00 10 00 18 00 22 04 08 01 12 00 38 09 40 00 48 00 52 04 08 02 12 00 5a 04 08 03 12 00"),
                         data));
  EXPECT_EQ(data.nodes_size(), 1);
  EXPECT_EQ(data.maxnodeid(), 9u);
  EXPECT_EQ(data.datanodes_size(), 1);
  EXPECT_EQ(data.metanodes_size(), 1);
}

TEST(BaseRead, MissingRequiredFieldIsRefusedAndNamed) {
  struct Case {
    const char* name;
    const char* bytes;
    const char* error;
  };
  // The cases go one level deeper each time, and the error gives the path of field names from
  // `Data` down, without `Data` itself. In the last one the shard is 2a 02 10 01, which sets an
  // owner ID but no shard ID.
  for (const Case& c : {
           Case{"empty Data", "", "proto: required field \"Term\" not set"},
           Case{"database without default policy", "08 00 10 00 18 00 38 00 40 00 48 00 2a 02 0a 00",
                "proto: required field \"Databases.DefaultRetentionPolicy\" not set"},
           Case{"shard without ID",
                "08 00 10 00 18 00 38 00 40 00 48 00 2a 1c 0a 00 12 00 1a 16 0a 00 10 00 18 00 20 00 2a 0c 08 00 10 "
                "00 18 00 20 00 2a 02 10 01",
                "proto: required field \"Databases.RetentionPolicies.ShardGroups.Shards.ID\" not set"},
       }) {
    SCOPED_TRACE(c.name);
    ::meta::Data data;
    Error err = unmarshal(hex(c.bytes), data);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.str(), c.error);
  }
}

TEST(BaseRead, LaterPrivilegeEntriesFollowEarlierOnes) {
  ::meta::UserInfo user;
  // Both entries name the database "db" (64 62), with privileges 1 and 3. Decoding keeps the two
  // in wire order and does not merge them by database.
  ASSERT_FALSE(unmarshal(hex("0a 01 75 12 00 18 00 22 06 0a 02 64 62 10 01 22 06 0a 02 64 62 10 03"), user));
  ASSERT_EQ(user.privileges_size(), 2);
  EXPECT_EQ(user.privileges(1).privilege(), 3);
}

}  // namespace
}  // namespace korvand::services::meta::internal
