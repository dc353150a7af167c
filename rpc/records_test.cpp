/*
 * Pins the wire format of the RPC records and the numbers of their message types. The round trips
 * encode a record, decode the bytes into a default one and compare the two, which shows only that
 * both directions agree. The Encoding and Decoding tests therefore compare against literal
 * protobuf bytes, where a tag byte is the field number times 8 plus the wire type. They also fix
 * what an absent field means and what happens to a record when its input is refused.
 */
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/jsonio/writer.h"

#include "rpc/records.h"
#include "rpc/types.h"

namespace korvand::rpc {
namespace {

// Takes ints so that values above 0x7f, such as 0xac, need no cast at the call. The string is
// built by length, so zero bytes stay in it: bytes({0x0a, 0x00}) has size 2.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// A refused record is reported as a test failure and then yields "", so the caller carries on. The
// reported failure is what tells this case from a record whose correct encoding is empty. A fatal
// ASSERT is not possible here because the function returns a value.
template <Record R>
std::string encode(const R& r) {
  auto out = r.MarshalBinary();
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().str());
  return out.value_or("");
}

// The count is signed: nanos(-1) is one nanosecond before the Unix epoch.
timeutil::Time nanos(int64_t n) { return timeutil::Time::fromUnixNanos(n); }

// --- Type registry --------------------------------------------------------------

TEST(Registry, RepliesFollowTheirRequests) {
  // LDAPCacheAddUserRequestMessage is absent from the table because it has no reply constant to
  // pair with. A new kind with a reply needs its own row here to be checked.
  const std::vector<std::pair<MessageType, MessageType>> pairs = {
      {WriteShardRequestMessage, WriteShardResponseMessage},
      {ExecuteStatementRequestMessage, ExecuteStatementResponseMessage},
      {CreateIteratorRequestMessage, CreateIteratorResponseMessage},
      {FieldDimensionsRequestMessage, FieldDimensionsResponseMessage},
      {ExpandSourcesRequestMessage, ExpandSourcesResponseMessage},
      {DownloadShardSnapshotRequestMessage, DownloadShardSnapshotResponseMessage},
      {CopyShardRequestMessage, CopyShardResponseMessage},
      {ShardStatusRequestMessage, ShardStatusResponseMessage},
      {JoinClusterRequestMessage, JoinClusterResponseMessage},
      {CreateShardSnapshotRequestMessage, CreateShardSnapshotResponseMessage},
      {DeleteShardSnapshotRequestMessage, DeleteShardSnapshotResponseMessage},
      {CopyShardStatusRequestMessage, CopyShardStatusResponseMessage},
      {RemoveShardRequestMessage, RemoveShardResponseMessage},
      {KillCopyShardRequestMessage, KillCopyShardResponseMessage},
      {LeaveClusterRequestMessage, LeaveClusterResponseMessage},
      {ShowQueriesRequestMessage, ShowQueriesResponseMessage},
      {KillQueryRequestMessage, KillQueryResponseMessage},
      {RestoreShardRequestMessage, RestoreShardResponseMessage},
      {ShowMeasurementsRequestMessage, ShowMeasurementsResponseMessage},
      {ShowTagValuesRequestMessage, ShowTagValuesResponseMessage},
      {MapTypeRequestMessage, MapTypeResponseMessage},
      {SyncShardRequestMessage, SyncShardResponseMessage},
      {DownloadShardChangesRequestMessage, DownloadShardChangesResponseMessage},
      {DownloadShardDigestRequestMessage, DownloadShardDigestResponseMessage},
      {ListShardsRequestMessage, ListShardsResponseMessage},
      {IteratorCostRequestMessage, IteratorCostResponseMessage},
      {ShowTagKeysRequestMessage, ShowTagKeysResponseMessage},
      {AEStatusRequestMessage, AEStatusResponseMessage},
      {CardinalitySketchesRequestMessage, CardinalitySketchesResponseMessage},
      {LDAPCachePurgeRequestMessage, LDAPCachePurgeResponseMessage},
      {QueueShardRepairRequestMessage, QueueShardRepairResponseMessage},
      {ImportShardDataRequestMessage, ImportShardDataResponseMessage},
      {CancelShardRepairRequestMessage, CancelShardRepairResponseMessage},
      {LDAPCacheWarmRequestMessage, LDAPCacheWarmResponseMessage},
      {ListShardMappabilityRequestMessage, ListShardMappabilityResponseMessage},
      {StoreReadFilterRequestMessage, StoreReadFilterResponseMessage},
      {StoreReadGroupRequestMessage, StoreReadGroupResponseMessage},
  };
  // `request + 1` is computed as an int, so it cannot wrap at 255. The failure message converts to
  // int because a uint8_t would be streamed as a character.
  for (auto [request, reply] : pairs) EXPECT_EQ(reply, request + 1) << int(request);
  // The bytes the system itself sends.
  EXPECT_EQ(CopyShardRequestMessage, 17);
  // The pair check above still holds if a request and its reply move together, for example from 21
  // and 22 to 25 and 26. These fixed numbers catch such a move.
  EXPECT_EQ(JoinClusterRequestMessage, 21);
  EXPECT_EQ(CopyShardStatusRequestMessage, 27);
  EXPECT_EQ(RemoveShardRequestMessage, 29);
  EXPECT_EQ(KillCopyShardRequestMessage, 31);
  EXPECT_EQ(LeaveClusterRequestMessage, 33);
  EXPECT_EQ(ListShardsRequestMessage, 53);
  EXPECT_EQ(LDAPCachePurgeRequestMessage, 63);
  // 71 has no reply, so the next request follows directly at 72 and not at 73.
  EXPECT_EQ(LDAPCacheAddUserRequestMessage, 71);
  EXPECT_EQ(LDAPCacheWarmRequestMessage, 72);
  EXPECT_EQ(ShardStatusRequestMessage, 19);
  EXPECT_EQ(CreateShardSnapshotRequestMessage, 23);
  EXPECT_EQ(DownloadShardSnapshotRequestMessage, 15);
  EXPECT_EQ(RestoreShardRequestMessage, 39);
  // Fixing the reply at 83 also fixes its request at 82, through the pair check.
  EXPECT_EQ(StoreReadGroupResponseMessage, 83);
  // The header bytes share their values with two message types, ExecuteStatementResponseMessage
  // (4) and CreateIteratorRequestMessage (5). They are a separate set of numbers, so the overlap
  // is no clash.
  EXPECT_EQ(MuxHeader, 4);
  EXPECT_EQ(MuxHeaderRaw, 5);
}

// --- Round trips ------------------------------------------------------------------

// Encodes `original`, decodes the bytes into `fresh` and hands both to
// `same`, so that every record's every field is compared.
template <typename R>
void roundTrip(const R& original, const std::function<void(const R&, const R&)>& same) {
  // Starts from defaults, so a field the codec drops shows up only if the original holds something
  // other than the default. Give each new field such a value.
  R decoded;
  Error err = decoded.UnmarshalBinary(encode(original));
  // A fatal failure leaves only this helper; the calling test goes on with its next record.
  ASSERT_TRUE(err.ok()) << err.str();
  same(original, decoded);
}

// Compares `ok()` as well as the text, since an error may have an empty text and the text alone
// would not show that it is an error.
void sameErr(const Error& a, const Error& b) {
  EXPECT_EQ(a.ok(), b.ok());
  EXPECT_EQ(a.text(), b.text());
}

// The record type is spelled out in each call because it cannot be deduced from a braced list, nor
// from a lambda passed as a std::function. Within a record the texts differ from one another, so
// two swapped fields are noticed.
TEST(RoundTrip, RequestsKeepEveryField) {
  roundTrip<CopyShardRequest>({.Source = "a:1", .Dest = "b:2", .Database = "db", .Policy = "rp", .ShardID = 9},
                              [](auto& a, auto& b) {
                                EXPECT_EQ(a.Source, b.Source);
                                EXPECT_EQ(a.Dest, b.Dest);
                                EXPECT_EQ(a.Database, b.Database);
                                EXPECT_EQ(a.Policy, b.Policy);
                                EXPECT_EQ(a.ShardID, b.ShardID);
                              });
  roundTrip<KillCopyShardRequest>({.Source = "a:1", .Dest = "b:2", .ShardID = 3}, [](auto& a, auto& b) {
    EXPECT_EQ(a.Source, b.Source);
    EXPECT_EQ(a.Dest, b.Dest);
    EXPECT_EQ(a.ShardID, b.ShardID);
  });
  roundTrip<RemoveShardRequest>({.Database = "db", .Policy = "rp", .ShardID = 4}, [](auto& a, auto& b) {
    EXPECT_EQ(a.Database, b.Database);
    EXPECT_EQ(a.Policy, b.Policy);
    EXPECT_EQ(a.ShardID, b.ShardID);
  });
  // Two addresses show that a repeated field keeps both its entries and their order.
  roundTrip<JoinClusterRequest>(
      {.NodeAddr = "d:8088", .MetaAddrs = {"m1:8091", "m2:8091"}, .ImportMetaData = true, .IsRejoining = true},
      [](auto& a, auto& b) {
        EXPECT_EQ(a.NodeAddr, b.NodeAddr);
        EXPECT_EQ(a.MetaAddrs, b.MetaAddrs);
        EXPECT_EQ(a.ImportMetaData, b.ImportMetaData);
        EXPECT_EQ(a.IsRejoining, b.IsRejoining);
      });
  roundTrip<LeaveClusterRequest>({.NodeAddr = "d:8088"},
                                 [](auto& a, auto& b) { EXPECT_EQ(a.NodeAddr, b.NodeAddr); });
  roundTrip<ListShardsRequest>({.Database = "db", .Policy = "rp"}, [](auto& a, auto& b) {
    EXPECT_EQ(a.Database, b.Database);
    EXPECT_EQ(a.Policy, b.Policy);
  });
  roundTrip<LDAPCacheAddUserRequest>(
      {.DN = "cn=a", .Username = "a", .BcryptedPassword = "$2a$10$x", .Roles = {"r1", "r2"}, .IsAdmin = true},
      [](auto& a, auto& b) {
        EXPECT_EQ(a.DN, b.DN);
        EXPECT_EQ(a.Username, b.Username);
        EXPECT_EQ(a.BcryptedPassword, b.BcryptedPassword);
        EXPECT_EQ(a.Roles, b.Roles);
        EXPECT_EQ(a.IsAdmin, b.IsAdmin);
      });
  roundTrip<ShardStatusRequest>({.ShardID = 7}, [](auto& a, auto& b) { EXPECT_EQ(a.ShardID, b.ShardID); });
  roundTrip<CreateShardSnapshotRequest>({.ShardID = 7, .SkipCacheOk = true}, [](auto& a, auto& b) {
    EXPECT_EQ(a.ShardID, b.ShardID);
    EXPECT_EQ(a.SkipCacheOk, b.SkipCacheOk);
  });
  roundTrip<DownloadShardSnapshotRequest>({.ShardID = 7, .Path = "/snap"}, [](auto& a, auto& b) {
    EXPECT_EQ(a.ShardID, b.ShardID);
    EXPECT_EQ(a.Path, b.Path);
  });
  // 1 << 20 is 1048576, which does not fit in two bytes, so a size cut short would be noticed.
  roundTrip<RestoreShardRequest>({.Database = "db", .Policy = "rp", .ShardID = 7, .Size = 1 << 20},
                                 [](auto& a, auto& b) {
                                   EXPECT_EQ(a.Database, b.Database);
                                   EXPECT_EQ(a.Policy, b.Policy);
                                   EXPECT_EQ(a.ShardID, b.ShardID);
                                   EXPECT_EQ(a.Size, b.Size);
                                 });
}

TEST(RoundTrip, RepliesKeepEveryField) {
  const Error refusal = Error::message("shard not found");
  // A generic lambda, so one comparison serves all the replies below that are checked by `Err`
  // alone.
  auto errOnly = [](auto& a, auto& b) { sameErr(a.Err, b.Err); };
  roundTrip<CopyShardResponse>({.Err = refusal}, errOnly);
  roundTrip<KillCopyShardResponse>({.Err = refusal}, errOnly);
  roundTrip<RemoveShardResponse>({.Err = refusal}, errOnly);
  roundTrip<LeaveClusterResponse>({.Err = refusal}, errOnly);
  roundTrip<LDAPCacheWarmResponse>({.Err = refusal}, errOnly);
  roundTrip<RestoreShardResponse>({.Err = refusal}, errOnly);
  // The success case: a reply without an error must not come back as one with an empty text.
  roundTrip<RemoveShardResponse>({}, errOnly);

  roundTrip<JoinClusterResponse>({.NodeID = 12, .TCPHost = "d:8088", .Err = refusal}, [](auto& a, auto& b) {
    EXPECT_EQ(a.NodeID, b.NodeID);
    EXPECT_EQ(a.TCPHost, b.TCPHost);
    sameErr(a.Err, b.Err);
  });
  // The start time uses all nine digits below the second, so rounding to microseconds or a detour
  // through a double would change it.
  CopyShardStatus task{.Source = "a",
                       .Dest = "b",
                       .Database = "db",
                       .Policy = "rp",
                       .ShardID = 5,
                       .TotalSize = 100,
                       .CurrentSize = 40,
                       .StartedAt = nanos(1'700'000'000'123'456'789)};
  // A time before the epoch must keep its sign. The two tasks differ only in this field, so the
  // comparison also notices if their order changes.
  CopyShardStatus early = task;
  early.StartedAt = nanos(-1);
  roundTrip<CopyShardStatusResponse>({.Err = refusal, .Tasks = {task, early}}, [](auto& a, auto& b) {
    sameErr(a.Err, b.Err);
    EXPECT_EQ(a.Tasks, b.Tasks);
  });
  // The negative size shows that the field is signed on both sides, and the time ends in a single
  // nanosecond to expose rounding.
  Shard shard{.Database = "db",
              .Policy = "rp",
              .ShardID = 8,
              .Idle = true,
              .LastModified = nanos(1'600'000'000'000'000'001),
              .Size = -5};
  // The same shard twice: equal entries are kept as two and not merged.
  roundTrip<ListShardsResponse>({.Shards = {shard, shard}}, [](auto& a, auto& b) {
    sameErr(a.Err, b.Err);
    EXPECT_EQ(a.Shards, b.Shards);
  });
  // 42 nanoseconds after the epoch is a set time, so it has to be written, unlike the unset one
  // tested further down.
  roundTrip<ShardStatusResponse>({.Err = refusal, .Size = 300, .LastModified = nanos(42)}, [](auto& a, auto& b) {
    sameErr(a.Err, b.Err);
    EXPECT_EQ(a.Size, b.Size);
    EXPECT_EQ(a.LastModified, b.LastModified);
  });
  roundTrip<CreateShardSnapshotResponse>({.Path = "/snap/7", .Size = 99}, [](auto& a, auto& b) {
    sameErr(a.Err, b.Err);
    EXPECT_EQ(a.Path, b.Path);
    EXPECT_EQ(a.Size, b.Size);
  });
}

// These records have nothing to write, so their value is zero bytes long and the decoder has to
// accept an empty input as complete.
TEST(RoundTrip, EmptyRecordsHaveEmptyValues) {
  EXPECT_EQ(encode(CopyShardStatusRequest{}), "");
  EXPECT_EQ(encode(LDAPCachePurgeRequest{}), "");
  EXPECT_EQ(encode(LDAPCachePurgeResponse{}), "");
  EXPECT_EQ(encode(LDAPCacheWarmRequest{}), "");
  EXPECT_TRUE(CopyShardStatusRequest{}.UnmarshalBinary("").ok());
  EXPECT_TRUE(LDAPCachePurgeResponse{}.UnmarshalBinary("").ok());
}

// --- Encoding checks and fixtures ---------------------------------------------------

TEST(Encoding, CopyRequestsRefuseEmptyTextsInOrder) {
  struct Case {
    CopyShardRequest request;
    std::string_view error;
  };
  // Only the first empty field is named: the first case lacks all four texts and reports just the
  // source. The last one has every later field set and still fails on the source.
  const std::vector<Case> cases = {
      {{}, "source is required"},
      {{.Source = "a"}, "dest is required"},
      {{.Source = "a", .Dest = "b"}, "database is required"},
      {{.Source = "a", .Dest = "b", .Database = "db"}, "policy is required"},
      {{.Dest = "b", .Database = "db", .Policy = "rp"}, "source is required"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.request.MarshalBinary().error().text(), c.error);

  // The kill request checks its two texts in the same order, source before dest.
  EXPECT_EQ(KillCopyShardRequest{}.MarshalBinary().error().text(), "source is required");
  EXPECT_EQ(KillCopyShardRequest{.Source = "a"}.MarshalBinary().error().text(), "dest is required");
}

TEST(Encoding, EmptyTextsAndFalseFlagsAreStillWritten) {
  // 0x0a is field 1 and 0x12 field 2, both length-delimited, each followed by length 0. An empty
  // text is therefore present on the wire, not omitted.
  EXPECT_EQ(encode(ListShardsRequest{}), bytes({0x0a, 0x00, 0x12, 0x00}));
  // An empty address list writes nothing, so field 2 is missing between the node address and the
  // flags. 0x18 is field 3 with the false flag written as 0, and 0x20 is field 4 with 1.
  EXPECT_EQ(encode(JoinClusterRequest{.NodeAddr = "abc", .IsRejoining = true}),
            bytes({0x0a, 0x03, 'a', 'b', 'c', 0x18, 0x00, 0x20, 0x01}));
  // Presence of the field is what marks an error: success writes nothing, while an error with an
  // empty text writes field 1 with length 0.
  EXPECT_EQ(encode(CopyShardResponse{}), "");
  EXPECT_EQ(encode(CopyShardResponse{.Err = Error::message("")}), bytes({0x0a, 0x00}));
}

TEST(Encoding, CacheAdditionLeavesOutEmptyNameAndHash) {
  LDAPCacheAddUserRequest request{.DN = "cn=x", .Roles = {"r"}};
  // Fields 2 and 3, the name and the hash, are skipped. 0x22 is field 4 with the one role, and
  // 0x28 is field 5, the admin flag, written although it is false.
  EXPECT_EQ(encode(request), bytes({0x0a, 0x04, 'c', 'n', '=', 'x', 0x22, 0x01, 'r', 0x28, 0x00}));
  // Decoding replaces the old content: fields absent from the input become empty and do not keep
  // what the record held before.
  LDAPCacheAddUserRequest decoded{.Username = "stale", .BcryptedPassword = "stale"};
  ASSERT_TRUE(decoded.UnmarshalBinary(encode(request)).ok());
  EXPECT_EQ(decoded.Username, "");
  EXPECT_EQ(decoded.BcryptedPassword, "");
  EXPECT_EQ(decoded.DN, "cn=x");
}

TEST(Encoding, UnsetLastModifiedOfShardStatusIsLeftOut) {
  // 0x10 is field 2 as a varint. 300 is 2 * 128 + 44, so the low seven bits go first as 44 with
  // the continuation bit (0xac), then 2.
  EXPECT_EQ(encode(ShardStatusResponse{.Size = 300}), bytes({0x10, 0xac, 0x02}));
  ShardStatusResponse decoded;
  // Field 3 is present with value 0. In this record that reads as an unset time, whereas a listed
  // shard without a time reads as the epoch.
  ASSERT_TRUE(decoded.UnmarshalBinary(bytes({0x18, 0x00})).ok());
  EXPECT_TRUE(decoded.LastModified.isZero());
}

// --- Decoding rules -------------------------------------------------------------------

TEST(Decoding, ErrWithEmptyTextIsAnErrorAndAbsentErrIsSuccess) {
  // The reverse of the encoding rule: a zero-length field 1 decodes to an error, and no field at
  // all to success.
  CopyShardResponse withEmpty;
  ASSERT_TRUE(withEmpty.UnmarshalBinary(bytes({0x0a, 0x00})).ok());
  EXPECT_FALSE(withEmpty.Err.ok());
  EXPECT_EQ(withEmpty.Err.text(), "");

  CopyShardResponse absent;
  ASSERT_TRUE(absent.UnmarshalBinary("").ok());
  EXPECT_TRUE(absent.Err.ok());

  JoinClusterResponse join;  // Err is field 3 here
  ASSERT_TRUE(join.UnmarshalBinary(bytes({0x1a, 0x02, 'n', 'o'})).ok());
  EXPECT_EQ(join.Err.text(), "no");
}

TEST(Decoding, AbsentTimeIsTheEpochNotUnset) {
  // The nested shard takes 8 bytes: 3 for the database, 3 for the policy and 2 for the ID.
  ListShardsResponse list;
  // One shard with Database "d", Policy "p", ShardID 1 and nothing else.
  ASSERT_TRUE(list.UnmarshalBinary(bytes({0x12, 0x08, 0x0a, 0x01, 'd', 0x12, 0x01, 'p', 0x18, 0x01})).ok());
  ASSERT_EQ(list.Shards.size(), 1u);
  // Unset and the epoch are different values: this time counts 0 nanoseconds and is still not
  // `isZero()`.
  EXPECT_FALSE(list.Shards[0].LastModified.isZero());
  EXPECT_EQ(list.Shards[0].LastModified.unixNanos(), 0);
  EXPECT_FALSE(list.Shards[0].Idle);
  EXPECT_EQ(list.Shards[0].Size, 0);
}

TEST(Decoding, CopyStatusSizesComeFromTheirOwnFields) {
  CopyShardStatusResponse status;
  // The two sizes differ, so reading one field into both members, or swapping them, would fail.
  status.Tasks = {{.Source = "s", .Dest = "d", .Database = "db", .Policy = "rp", .TotalSize = 1000, .CurrentSize = 250}};
  CopyShardStatusResponse decoded;
  ASSERT_TRUE(decoded.UnmarshalBinary(encode(status)).ok());
  ASSERT_EQ(decoded.Tasks.size(), 1u);
  EXPECT_EQ(decoded.Tasks[0].TotalSize, 1000u);
  EXPECT_EQ(decoded.Tasks[0].CurrentSize, 250u);
}

TEST(JSON, CopyStatusListsItsKeysInOrder) {
  // Must come before the time is formatted, so that the expected "Z" does not depend on the
  // machine's zone. The setting stays for later tests in the same process.
  setenv("TZ", "UTC", 1);
  CopyShardStatus task{.Source = "a:8088",
                       .Dest = "b:8088",
                       .Database = "db",
                       .Policy = "rp",
                       .ShardID = 5,
                       .TotalSize = 1000,
                       .CurrentSize = 250,
                       .StartedAt = nanos(1'600'000'000'500'000'000)};
  jsonio::Writer w;
  task.writeJSON(w);
  // 1600000000.5 seconds are 12:26:40.5 on that day; the fraction loses its trailing zeros.
  EXPECT_EQ(w.str(),
            "{\"source\":\"a:8088\",\"dest\":\"b:8088\",\"database\":\"db\",\"policy\":\"rp\",\"shardID\":5,"
            "\"totalSize\":1000,\"currentSize\":250,\"startedAt\":\"2020-09-13T12:26:40.5Z\"}");
}

TEST(Decoding, RefusedBytesLeaveTheRecordUntouched) {
  RemoveShardRequest request{.Database = "keep", .Policy = "keep", .ShardID = 1};
  Error err = request.UnmarshalBinary(bytes({0x0a, 0x01, 'x'}));  // Policy and ShardID missing
  // Two required fields are missing and the first one is named. The input did carry the database
  // "x", yet the record keeps "keep", so nothing may be assigned before the whole input has
  // passed.
  EXPECT_EQ(err.text(), "proto: required field \"Policy\" not set");
  EXPECT_EQ(request.Database, "keep");

  ListShardsResponse list{.Err = Error::message("keep")};
  // A shard without Policy fails the whole answer.
  err = list.UnmarshalBinary(bytes({0x12, 0x05, 0x0a, 0x01, 'd', 0x18, 0x01}));
  // A field missing in a nested record is named with its path, "Shards." in front.
  EXPECT_EQ(err.text(), "proto: required field \"Shards.Policy\" not set");
  EXPECT_EQ(list.Err.text(), "keep");

  CopyShardResponse cut;
  // The length says 5 bytes but only one follows.
  EXPECT_EQ(cut.UnmarshalBinary(bytes({0x0a, 0x05, 'a'})).text(), "unexpected EOF");
}

}  // namespace
}  // namespace korvand::rpc
