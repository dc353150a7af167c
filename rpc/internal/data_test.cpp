/*
 * Pins down the wire format of the rpc messages. One group of tests reads the descriptors
 * registered with the protobuf runtime and compares order, labels and options with fixed values.
 * The others build messages, encode them and compare the result with literal bytes, or decode
 * literal bytes and check the fields or the exact error text. The tests share no state beyond the
 * generated descriptors, so they can run in any order; the helpers bytes and encode serve the byte
 * comparisons.
 */
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "pkg/protowire/message.h"
#include "pkg/protowire/options.pb.h"
#include "rpc/internal/data.pb.h"

namespace korvand::rpc::internal {
namespace {

namespace pb = google::protobuf;
using protowire::marshal;
using protowire::unmarshal;

// Takes ints because values such as 0xff would be a narrowing error in a list of signed char. Zero
// bytes are kept, which a C string would cut off.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Uses EXPECT because ASSERT needs a function returning void. After a refusal it returns an empty
// string, so where a test expects "" only this check reveals the failure.
std::string encode(const pb::Message& m) {
  auto out = marshal(m);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().str());
  return out.value_or("");
}

// --- The schema as registered with the runtime ------------------------------

TEST(Schema, MessagesAreDeclaredInTheFixedOrder) {
  // The position in this list is the message's index in the schema file, so inserting or moving a
  // message shifts all later entries and fails the test.
  const std::array<std::string_view, 87> order = {
      "CopyShardRequest", "CopyShardResponse", "CopyShardStatusRequest", "CopyShardStatusResponse",
      "CopyShardStatus", "KillCopyShardRequest", "KillCopyShardResponse", "RemoveShardRequest",
      "RemoveShardResponse", "JoinClusterRequest", "JoinClusterResponse", "LeaveClusterRequest",
      "LeaveClusterResponse", "WriteShardRequest", "WriteShardResponse", "ExecuteStatementRequest",
      "ExecuteStatementResponse", "CreateIteratorRequest", "CreateIteratorResponse", "IteratorStats",
      "IteratorCostRequest", "IteratorCostResponse", "FieldDimensionsRequest", "Field",
      "FieldDimensionsResponse", "ExpandSourcesRequest", "ExpandSourcesResponse",
      "DownloadShardSnapshotRequest", "DownloadShardSnapshotResponse", "ShardStatusRequest",
      "ShardStatusResponse", "CreateShardSnapshotRequest", "CreateShardSnapshotResponse",
      "DeleteShardSnapshotRequest", "DeleteShardSnapshotResponse", "QueryInfo", "ShowQueriesRequest",
      "ShowQueriesResponse", "KillQueryRequest", "KillQueryResponse", "RestoreShardRequest",
      "RestoreShardResponse", "ShowMeasurementsRequest", "ShowMeasurementsResponse", "KeyValue",
      "TagValues", "ShowTagValuesRequest", "ShowTagValuesResponse", "TagKeys", "ShowTagKeysRequest",
      "ShowTagKeysResponse", "MapTypeRequest", "MapTypeResponse", "SyncShardRequest", "SyncShardResponse",
      "DownloadShardChangesRequest", "DownloadShardChangesResponse", "DownloadShardDigestRequest",
      "DownloadShardDigestResponse", "ListShardsRequest", "ListShardsResponse", "Shard", "SpanContext",
      "AEStatusRequest", "AEStatusResponse", "AEShardStatus", "CardinalitySketchesRequest",
      "CardinalitySketchesResponse", "LDAPCachePurgeRequest", "LDAPCachePurgeResponse",
      "QueueShardRepairRequest", "QueueShardRepairResponse", "ImportShardDataRequest",
      "ImportShardDataResponse", "CancelShardRepairRequest", "CancelShardRepairResponse",
      "LDAPCacheAddUserRequest", "LDAPCacheWarmRequest", "LDAPCacheWarmResponse", "ShardMappabilityFilter",
      "ListShardMappabilityRequest", "ShardMappability", "ListShardMappabilityResponse",
      "StoreReadFilterRequest", "StoreReadFilterResponse", "StoreReadGroupRequest", "StoreReadGroupResponse",
  };
  const pb::FileDescriptor* file = ::rpc::SpanContext::descriptor()->file();
  // Must stop the test on a mismatch: the loop below indexes message_type(i) up to 86 and would
  // run past a shorter file.
  ASSERT_EQ(file->message_type_count(), 87);
  EXPECT_EQ(file->package(), "rpc");
  EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO2);
  for (int i = 0; i < 87; ++i) EXPECT_EQ(file->message_type(i)->name(), order[i]) << "position " << i;
  // Indexes count from 0, so this is the 63rd name in the list.
  EXPECT_EQ(::rpc::SpanContext::descriptor()->index(), 62);
}

// Every field has exactly one of the three labels, so the totals add up to 196 fields. Adding a
// field or changing its label means adjusting a total here.
TEST(Schema, LabelsMatchTheProtocol) {
  const pb::FileDescriptor* file = ::rpc::SpanContext::descriptor()->file();
  int required = 0, optional = 0, repeated = 0;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const pb::Descriptor* m = file->message_type(i);
    for (int f = 0; f < m->field_count(); ++f) {
      const pb::FieldDescriptor* field = m->field(f);
      EXPECT_FALSE(field->has_default_value()) << field->full_name();
      // An unpacked repeated number is written with a key before each element; declaring one
      // packed would change the bytes sent.
      EXPECT_FALSE(field->is_packed()) << field->full_name();
      if (field->is_required()) ++required;
      if (field->is_optional()) ++optional;
      if (field->is_repeated()) ++repeated;
    }
  }
  EXPECT_EQ(required, 85);
  EXPECT_EQ(optional, 84);
  EXPECT_EQ(repeated, 27);
}

TEST(Schema, SpanContextFieldsArePlainValuesUnderTheirOwnNames) {
  const pb::FileDescriptor* file = ::rpc::SpanContext::descriptor()->file();
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "pkg/protowire/options.proto");
  for (const char* name : {"TraceID", "SpanID"}) {
    const pb::FieldDescriptor* field = ::rpc::SpanContext::descriptor()->FindFieldByName(name);
    ASSERT_NE(field, nullptr);
    EXPECT_FALSE(field->options().GetExtension(protowire::nullable)) << name;
    EXPECT_EQ(field->options().GetExtension(protowire::memory_name), name);
  }
  // No other field carries an option.
  int withOptions = 0;
  // Options that are set take up bytes when serialized, so a nonzero size finds built-in options
  // as well as the two extensions. The total of 2 is then just TraceID and SpanID.
  for (int i = 0; i < file->message_type_count(); ++i) {
    for (int f = 0; f < file->message_type(i)->field_count(); ++f) {
      withOptions += file->message_type(i)->field(f)->options().ByteSizeLong() > 0 ? 1 : 0;
    }
  }
  EXPECT_EQ(withOptions, 2);
}

TEST(Schema, RegistryFindsMessagesByFullName) {
  const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName("rpc.SpanContext");
  ASSERT_NE(d, nullptr);
  // A pool holds one descriptor per type, so comparing pointers is enough.
  EXPECT_EQ(d, ::rpc::SpanContext::descriptor());
  const pb::Message* prototype = pb::MessageFactory::generated_factory()->GetPrototype(d);
  ASSERT_NE(prototype, nullptr);
  // The cast succeeds only if the factory hands out the generated class, not a dynamic message
  // with the same descriptor.
  EXPECT_NE(dynamic_cast<const ::rpc::SpanContext*>(prototype), nullptr);
  EXPECT_NE(pb::DescriptorPool::generated_pool()->FindMessageTypeByName("rpc.WriteShardRequest"), nullptr);
}

// --- Byte fixtures of the cluster operations ----------------------------------

TEST(Fixtures, ClusterOperationsEncodeToTheirBytes) {
  ::rpc::ShardStatusRequest status;
  status.set_shardid(7);
  // Key 0x20 is 32, that is field 4 with wire type 0, followed by the varint 7.
  EXPECT_EQ(encode(status), bytes({0x20, 0x07}));

  ::rpc::DownloadShardSnapshotResponse download;
  download.set_err("abc");
  EXPECT_EQ(encode(download), bytes({0x12, 0x03, 'a', 'b', 'c'}));

  ::rpc::JoinClusterRequest join;
  join.set_nodeaddr("abc");
  // Setting false still marks the field as present, so it is written as 0x18 0x00 (field 3) and
  // not left out.
  join.set_importmetadata(false);
  join.set_isrejoining(true);
  EXPECT_EQ(encode(join), bytes({0x0a, 0x03, 'a', 'b', 'c', 0x18, 0x00, 0x20, 0x01}));

  // Clear also forgets that the two booleans were set, so their keys 0x18 and 0x20 are absent from
  // the next bytes.
  join.Clear();
  join.set_nodeaddr("abc");
  join.add_metaaddrs("a");
  join.add_metaaddrs("b");
  EXPECT_EQ(encode(join), bytes({0x0a, 0x03, 'a', 'b', 'c', 0x12, 0x01, 'a', 0x12, 0x01, 'b'}));

  ::rpc::CopyShardStatus task;
  task.set_source("s");
  task.set_dest("d");
  task.set_database("db");
  task.set_policy("rp");
  task.set_shardid(1);
  task.set_totalsize(2);
  task.set_currentsize(3);
  task.set_startedat(-1);
  std::string encoded = encode(task);
  // The last field is checked alone: key 0x40 (field 8) and ten bytes for -1. As a varint carries
  // seven bits per byte, 64 set bits need nine bytes of 0xff and a final 0x01, 11 bytes with the
  // key.
  EXPECT_EQ(encoded.substr(encoded.size() - 11),
            bytes({0x40, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}));

  ::rpc::ShardStatusResponse sized;
  sized.set_size(300);
  // 300 is 2 * 128 + 44: the low seven bits, 0x2c, come first with the continuation bit added
  // (0xac), then 0x02.
  EXPECT_EQ(encode(sized), bytes({0x10, 0xac, 0x02}));
}

TEST(Fixtures, EmptyMessagesEncodeToZeroBytesAndBack) {
  ::rpc::CopyShardStatusRequest a;
  ::rpc::LDAPCachePurgeRequest b;
  ::rpc::LDAPCachePurgeResponse c;
  ::rpc::LDAPCacheWarmRequest d;
  ::rpc::ShowQueriesRequest e;
  ::rpc::AEStatusRequest f;
  for (pb::Message* m : std::vector<pb::Message*>{&a, &b, &c, &d, &e, &f}) {
    EXPECT_EQ(encode(*m), "") << m->GetTypeName();
    EXPECT_TRUE(unmarshal("", *m).ok()) << m->GetTypeName();
  }
}

// An answer of zero bytes has no err field, and that absence is what reads as success; a required
// field added to either message would break this.
TEST(Fixtures, AllOptionalAnswersDecodeFromZeroBytesAsSuccess) {
  ::rpc::CopyShardResponse copy;
  ASSERT_TRUE(unmarshal("", copy).ok());
  EXPECT_FALSE(copy.has_err());
  ::rpc::ListShardsResponse list;
  ASSERT_TRUE(unmarshal("", list).ok());
  EXPECT_FALSE(list.has_err());
  EXPECT_EQ(list.shards_size(), 0);
}

// --- Reading rules ------------------------------------------------------------

TEST(Reading, UndeclaredFieldsAndMismatchedWireTypesAreSkipped) {
  ::rpc::ShardStatusRequest status;
  // Field 1 is skipped as undeclared, as ShardID has number 4 here; the error therefore concerns
  // the missing field and not the unknown one.
  Error err = unmarshal(bytes({0x08, 0x07}), status);
  EXPECT_EQ(err.text(), "proto: required field \"ShardID\" not set");

  ::rpc::DownloadShardSnapshotResponse download;
  // Here err is field 2, so a string under field 1 must not end up in it.
  ASSERT_TRUE(unmarshal(bytes({0x0a, 0x03, 'a', 'b', 'c'}), download).ok());
  EXPECT_FALSE(download.has_err());

  ::rpc::CopyShardResponse copy;
  // The number matches err, field 1, but the wire type is varint instead of length-delimited; the
  // value is set aside, not converted or refused.
  ASSERT_TRUE(unmarshal(bytes({0x08, 0x05}), copy).ok());
  EXPECT_FALSE(copy.has_err());

  ::rpc::RemoveShardResponse remove;
  // Key 0x48 is field 9 as a varint. Skipping must consume exactly its one value byte, or the err
  // field after it would be misread.
  ASSERT_TRUE(unmarshal(bytes({0x48, 0x01, 0x0a, 0x01, 'x'}), remove).ok());
  EXPECT_EQ(remove.err(), "x");
}

TEST(Reading, TheLastOccurrenceOfAFieldWins) {
  ::rpc::CopyShardResponse copy;
  ASSERT_TRUE(unmarshal(bytes({0x0a, 0x01, 'a', 0x0a, 0x01, 'b'}), copy).ok());
  EXPECT_EQ(copy.err(), "b");
}

TEST(Reading, AnIncompleteElementFailsTheWholeList) {
  ::rpc::ListShardsResponse list;
  auto* good = list.add_shards();
  good->set_database("db");
  good->set_policy("rp");
  good->set_shardid(1);
  auto* bad = list.add_shards();
  bad->set_database("db");
  bad->set_shardid(2);
  // The partial serializer is needed to get these bytes at all, since marshal refuses the list.
  // The second shard lacks its policy.
  std::string wire = list.SerializePartialAsString();

  // The failing element is the second one, yet the path carries no index, and both directions give
  // the same text.
  EXPECT_EQ(marshal(list).error().text(), "proto: required field \"Shards.Policy\" not set");
  ::rpc::ListShardsResponse decoded;
  EXPECT_EQ(unmarshal(wire, decoded).text(), "proto: required field \"Shards.Policy\" not set");
}

TEST(Reading, MalformedInputIsRefusedWithItsCause) {
  struct Case {
    std::string input;
    std::string_view error;
  };
  // The low three bits of the key pick the case: 0x0e, 0x0f and 0x0c are field 1 with types 6, 7
  // and 4. In the first row a length of 5 meets one remaining byte. In the last, field 2 holds a
  // complete two-byte shard whose own field 1 claims 9 bytes, so the fault shows only when the
  // embedded message is read.
  const std::vector<Case> cases = {
      {bytes({0x0a, 0x05, 'a'}), "unexpected EOF"},                // length beyond the end
      {bytes({0x08, 0x80}), "unexpected EOF"},                     // varint cut off
      {bytes({0x0e, 0x00}), "proto: can't skip unknown wire type 6"},
      {bytes({0x0f}), "proto: can't skip unknown wire type 7"},
      {bytes({0x0c}), "proto: can't skip unknown wire type 4"},     // an end of group never opened
      {bytes({0x12, 0x02, 0x0a, 0x09}), "unexpected EOF"},         // inside an embedded Shard
  };
  for (const auto& c : cases) {
    ::rpc::ListShardsResponse m;
    EXPECT_EQ(unmarshal(c.input, m).text(), c.error);
  }
}

// --- Byte fixtures of the data-node operations -------------------------------

TEST(DataNodeMessages, SpanContextAlwaysWritesBothIdentifiers) {
  // New, cleared, half set or set to 0: both IDs are written, never refused.
  ::rpc::SpanContext span;
  EXPECT_EQ(encode(span), bytes({0x08, 0x00, 0x10, 0x00}));
  span.set_spanid(5);
  EXPECT_EQ(encode(span), bytes({0x08, 0x00, 0x10, 0x05}));
  span.Clear();
  span.set_traceid(0);
  span.set_spanid(0);
  EXPECT_EQ(encode(span), bytes({0x08, 0x00, 0x10, 0x00}));
  // Inside a request too, without touching the caller's record; a missing
  // required field that is not a plain value is still refused.
  ::rpc::CreateIteratorRequest request;
  request.set_opt("o");
  // Calling the mutable accessor is enough to make the embedded message present, so it is written
  // as field 4 with a length of 4.
  request.mutable_spancontext();
  EXPECT_EQ(encode(request), bytes({0x12, 0x01, 'o', 0x22, 0x04, 0x08, 0x00, 0x10, 0x00}));
  EXPECT_FALSE(request.spancontext().has_traceid());
  request.clear_opt();
  EXPECT_EQ(marshal(request).error().text(), "proto: required field \"Opt\" not set");

  ::rpc::SpanContext decoded;
  ASSERT_TRUE(unmarshal(bytes({0x08, 0x00, 0x10, 0x00}), decoded).ok());
  EXPECT_EQ(decoded.traceid(), 0u);
  EXPECT_EQ(decoded.spanid(), 0u);
  // Reading is stricter than writing: an unset ID is filled in as 0 when encoding, but bytes that
  // lack one are refused.
  EXPECT_EQ(unmarshal(bytes({0x08, 0x00}), decoded).text(), "proto: required field \"SpanID\" not set");
}

TEST(DataNodeMessages, FixturesEncodeAndDecode) {
  ::rpc::IteratorCostResponse cost;
  cost.set_err("x");
  // The key itself takes two bytes here: 0xf2 0x01 is 0x72 + 128 = 242, which is field 30 with
  // wire type 2.
  EXPECT_EQ(encode(cost), bytes({0xf2, 0x01, 0x01, 'x'}));

  ::rpc::QueueShardRepairRequest repair;
  repair.set_shardid(7);
  repair.add_visitednodeids(1);
  repair.add_visitednodeids(2);
  EXPECT_EQ(encode(repair), bytes({0x08, 0x07, 0x10, 0x01, 0x10, 0x02}));
  ::rpc::QueueShardRepairRequest packed;
  // The same two node IDs in packed form, one key 0x12 with a length of 2. A reader must accept
  // both forms, though encoding writes one key 0x10 per element.
  ASSERT_TRUE(unmarshal(bytes({0x08, 0x07, 0x12, 0x02, 0x01, 0x02}), packed).ok());
  EXPECT_EQ(packed.SerializePartialAsString(), repair.SerializePartialAsString());

  ::rpc::KillQueryRequest kill;
  kill.set_id(300);
  EXPECT_EQ(encode(kill), bytes({0x08, 0xac, 0x02}));

  ::rpc::WriteShardResponse write;
  write.set_code(-1);
  std::string wire = encode(write);
  // A negative value is sign-extended to 64 bits before it is written, so even -1 takes ten bytes
  // after the key.
  EXPECT_EQ(wire, bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}));
  ::rpc::WriteShardResponse back;
  ASSERT_TRUE(unmarshal(wire, back).ok());
  EXPECT_EQ(back.code(), -1);
}

TEST(DataNodeMessages, AbsentEmbeddedMessageReadsAsZero) {
  ::rpc::CreateIteratorRequest request;
  request.set_opt("o");
  ::rpc::CreateIteratorRequest decoded;
  ASSERT_TRUE(unmarshal(encode(request), decoded).ok());
  EXPECT_FALSE(decoded.has_spancontext());
  // The getter returns a default instance when the message is absent, so a zero ID alone does not
  // tell absent from zero; has_spancontext does.
  EXPECT_EQ(decoded.spancontext().traceid(), 0u);
}

}  // namespace
}  // namespace korvand::rpc::internal
