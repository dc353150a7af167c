// Encoding of the base records, byte for byte, and deep copies.
#include <gtest/gtest.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "services/meta/data.h"
#include "services/meta/internal/meta.pb.h"

namespace korvand::services::meta {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The field numbers of the top-level entries of an encoded message, in order.
std::vector<int> fieldNumbers(const std::string& encoded) {
  // The stream reads the caller's buffer in place, so `encoded` has to stay alive and unchanged
  // until the loop ends.
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(encoded.data()),
                                            static_cast<int>(encoded.size()));
  std::vector<int> numbers;
  // ReadTag returns 0 at the end of the input and also for a malformed tag, so damaged bytes show
  // up as a shorter list, not as an error.
  while (uint32_t tag = in.ReadTag()) {
    // The low three bits of a tag hold the wire type and the rest the field number: 0x38 >> 3 is
    // 7.
    numbers.push_back(static_cast<int>(tag >> 3));
    // Skipping by wire type steps over an embedded message as a whole, which keeps nested field
    // numbers out of the list.
    if (!google::protobuf::internal::WireFormatLite::SkipField(&in, tag)) break;
  }
  return numbers;
}

// Builds the state most tests here start from: "first" holds no policies, while "second" holds one
// of each nested record. The checks are EXPECT and not ASSERT because a fatal gtest assertion can
// only be used in a function returning void.
Data sampleData() {
  Data data;
  data.Term = 3;
  data.Index = 42;
  data.ClusterID = 7;
  data.MaxShardGroupID = 5;
  data.MaxShardID = 9;
  // Creation order matters: the tests reach "second" as Databases[1], and its policy has to exist
  // before the subscription and the shard group that name it.
  EXPECT_TRUE(data.CreateDatabase("first").ok());
  EXPECT_TRUE(data.CreateDatabase("second").ok());
  RetentionPolicyInfo rp;
  rp.Name = "rp";
  rp.ReplicaN = 2;
  rp.Duration = 7 * kDay;
  EXPECT_TRUE(data.CreateRetentionPolicy("second", &rp, true).ok());
  EXPECT_TRUE(data.CreateContinuousQuery("second", "cq", "SELECT 1").ok());
  EXPECT_TRUE(data.CreateSubscription("second", "rp", "s", "ALL", {"udp://h:1"}).ok());
  EXPECT_TRUE(data.CreateShardGroup("second", "rp", Time::fromUnixNanos(1'700'000'000'000'000'000)).ok());
  // Fixed owners replace whatever the creation assigned, so the tests can count on exactly two.
  data.Databases[1].RetentionPolicies[0].ShardGroups[0].Shards[0].Owners = {{4}, {5}};
  EXPECT_TRUE(data.CreateUser("root", "hash", true).ok());
  EXPECT_TRUE(data.SetPrivilege("root", "first", Privilege::ReadPrivilege).ok());
  return data;
}

TEST(DataEncoding, FieldsAndRoundTrip) {
  Data data = sampleData();
  auto encoded = data.MarshalBinary();
  ASSERT_TRUE(encoded.has_value()) << encoded.error().str();
  // 5 appears twice for the two databases and 6 once for the single user; 7 is written as a
  // constant zero, with no field of the record behind it.
  EXPECT_EQ(fieldNumbers(*encoded), (std::vector<int>{1, 2, 3, 5, 5, 6, 7, 8, 9}));
  ::meta::Data message;
  // Parsing also fails when a required field is absent, so success shows that all of them were
  // written, at every level.
  ASSERT_TRUE(message.ParseFromString(*encoded));
  EXPECT_TRUE(message.has_maxnodeid());
  EXPECT_EQ(message.maxnodeid(), 0u);
  EXPECT_TRUE(message.databases(0).has_defaultretentionpolicy());  // written although empty

  Data decoded;
  ASSERT_TRUE(decoded.UnmarshalBinary(*encoded).ok());
  EXPECT_EQ(decoded, data);
  EXPECT_TRUE(decoded.AdminUserExists());
}

// Parses the direct encoder's output with the protobuf runtime and serializes it again. Equal
// bytes mean the same field order, the same choice of fields written and the same varint lengths,
// which a plain round trip would not prove.
TEST(DataEncoding, BytesAreTheRuntimesOwnForTheSameMessages) {
  Data data = sampleData();
  // Values that take long varints or optional fields.
  ShardGroupInfo& group = data.Databases[1].RetentionPolicies[0].ShardGroups[0];
  // A negative instant is sign-extended to 64 bits and takes a ten-byte varint, so sizing and
  // writing must agree on the longest form.
  group.TruncatedAt = Time::fromUnixNanos(-5);
  group.DeletedAt = Time::fromUnixNanos(1);
  // The count is unsigned on the wire; replicaToWire clamps -3 to 0, which is checked below.
  data.Databases[1].RetentionPolicies[0].ReplicaN = -3;
  ShardGroupInfo empty;
  // All 64 bits set gives the longest unsigned varint, ten bytes. The times stay unset, so start,
  // end and deletion are written as 0 and the truncation field is left out.
  empty.ID = ~uint64_t{0};
  // Growing the list may move its elements, so `group` must not be used from here on.
  data.Databases[1].RetentionPolicies[0].ShardGroups.push_back(empty);
  EXPECT_TRUE(data.CreateUser("plain", "", false).ok());
  // The privilege is cast to int32 and not checked against the named values; -1 is sign-extended
  // on the wire and must come back as -1.
  EXPECT_TRUE(data.SetPrivilege("root", "second", static_cast<Privilege>(-1)).ok());
  auto encoded = data.MarshalBinary();
  ASSERT_TRUE(encoded.has_value());
  ::meta::Data message;
  ASSERT_TRUE(message.ParseFromString(*encoded));
  EXPECT_EQ(message.SerializeAsString(), *encoded);
  EXPECT_EQ(message.databases(1).retentionpolicies(0).replican(), 0u);
  EXPECT_EQ(message.databases(1).retentionpolicies(0).shardgroups(0).truncatedat(), -5);
  EXPECT_FALSE(message.databases(1).retentionpolicies(0).shardgroups(1).has_truncatedat());
  EXPECT_EQ(message.users(0).privileges(1).privilege(), -1);
  // Six key and value pairs, for fields 1, 2, 3, 7, 8 and 9, are written even when zero. The
  // explicit length 12 is needed because the literal contains zero bytes, and the constructor
  // without a length would stop at the first.
  EXPECT_EQ(Data{}.MarshalBinary().value(), std::string("\x08\x00\x10\x00\x18\x00\x38\x00\x40\x00\x48\x00", 12));
}

// Every embedded message is sized ahead of the writing: with several of each
// kind side by side, a size handed to the wrong message would show.
TEST(DataEncoding, ManyNestedMessagesAreTheRuntimesOwnBytes) {
  Data data = sampleData();
  for (int db = 0; db < 3; ++db) {
    std::string name = "many" + std::to_string(db);
    ASSERT_TRUE(data.CreateDatabase(name).ok());
    for (int p = 0; p < 2; ++p) {
      RetentionPolicyInfo rp;
      rp.Name = "rp" + std::to_string(p);
      rp.ReplicaN = 1 + p;
      ASSERT_TRUE(data.CreateRetentionPolicy(name, &rp, p == 0).ok());
      // Looked up again for each policy, since adding one may move the others and leave an older
      // pointer dangling.
      RetentionPolicyInfo* policy = data.Database(name)->RetentionPolicy(rp.Name);
      for (int g = 0; g < 4; ++g) {
        ShardGroupInfo group;
        // The shift varies the encoded length of the ID, so neighbouring groups differ in size.
        // With db 1, p 0 and g 2 the ID is 102 << 14 = 1671168, a three-byte varint.
        group.ID = uint64_t(100 * db + 10 * p + g) << (7 * g);  // one- to four-byte IDs
        group.StartTime = Time::fromUnixNanos(int64_t(g) * kDay);
        group.EndTime = Time::fromUnixNanos(int64_t(g + 1) * kDay);
        if (g == 2) group.TruncatedAt = Time::fromUnixNanos(int64_t(g) * kDay + kHour);
        // Group g gets g shards, so group 0 has none and group 3 has 3000, 3001 and 3002. Owner
        // 300 takes two varint bytes where the small owner IDs take one.
        for (int sh = 0; sh < g; ++sh) group.Shards.push_back({uint64_t(1000 * g + sh), {{uint64_t(sh)}, {300}}});
        policy->ShardGroups.push_back(std::move(group));
      }
      if (p == 1) {
        ASSERT_TRUE(data.CreateSubscription(name, rp.Name, "sub", "ANY", {"udp://a:1", "udp://b:2"}).ok());
      }
    }
    // A text longer than 127 bytes needs a two-byte length prefix; the 130-byte hashes below do
    // the same for users.
    ASSERT_TRUE(data.CreateContinuousQuery(name, "cq", std::string(200, 'q')).ok());
  }
  for (int u = 0; u < 3; ++u) ASSERT_TRUE(data.CreateUser("user" + std::to_string(u), std::string(130, 'h'), u == 1).ok());
  ASSERT_TRUE(data.SetPrivilege("user2", "many1", Privilege::WritePrivilege).ok());

  auto encoded = data.MarshalBinary();
  ASSERT_TRUE(encoded.has_value());
  ::meta::Data message;
  ASSERT_TRUE(message.ParseFromString(*encoded));
  EXPECT_EQ(message.SerializeAsString(), *encoded);
  EXPECT_EQ(message.databases_size(), 5);
  // The two sample databases come first, so index 3 is "many1". Its group 3 is the one with a
  // third shard, whose second owner is 300.
  EXPECT_EQ(message.databases(3).retentionpolicies(1).shardgroups(3).shards(2).owners(1).nodeid(), 300u);
  Data decoded;
  ASSERT_TRUE(decoded.UnmarshalBinary(*encoded).ok());
  for (size_t i = 0; i < data.Databases.size(); ++i) EXPECT_EQ(decoded.Databases[i], data.Databases[i]) << i;
  // The loop above compares databases only; encoding the decoded state again brings in the users
  // and counters as well.
  EXPECT_EQ(decoded.MarshalBinary().value(), *encoded);
}

TEST(DataEncoding, DecodeOverwritesAndIgnoresNodeFields) {
  ::meta::Data message;
  message.set_term(1);
  message.set_index(2);
  message.set_clusterid(3);
  // A nonzero value here shows that decoding accepts the field; the direct encoder writes 0 for it
  // regardless.
  message.set_maxnodeid(99);
  message.set_maxshardgroupid(4);
  message.set_maxshardid(5);
  // One loop can fill all three lists because their elements share a type, which a braced list in
  // a range-for requires.
  for (auto* node : {message.add_nodes(), message.add_datanodes(), message.add_metanodes()}) {
    node->set_id(1);
    node->set_host("h");
  }
  ::meta::UserInfo* u = message.add_users();
  u->set_name("u");
  u->set_hash("h");
  u->set_admin(false);
  // 1 and then 3 go to "db", and 7 goes to "other", so the test covers both a repeated database
  // and a value without a name.
  for (int32_t p : {1, 3, 7}) {
    auto* entry = u->add_privileges();
    entry->set_database(p == 7 ? "other" : "db");
    entry->set_privilege(p);
  }

  // Decoding into a filled state is what shows the overwriting: the sample's databases and its
  // admin user must be gone afterwards.
  Data data = sampleData();
  ASSERT_TRUE(data.UnmarshalBinary(message.SerializeAsString()).ok());
  EXPECT_EQ(data.Term, 1u);
  EXPECT_EQ(data.MaxShardID, 5u);
  EXPECT_TRUE(data.Databases.empty());
  ASSERT_EQ(data.Users.size(), 1u);
  EXPECT_FALSE(data.AdminUserExists());
  // A later entry for the same database wins; values are not range-checked.
  EXPECT_EQ(*data.Users[0].Privileges,
            (PrivilegeMap{{"db", Privilege::AllPrivileges}, {"other", static_cast<Privilege>(7)}}));
}

TEST(DataEncoding, FailedDecodeLeavesRecordUnchanged) {
  const Data original = sampleData();
  std::string good = original.MarshalBinary().value();
  struct Case {
    std::string bytes;
    std::string want;
  };
  // The empty input lacks the first required field. Cutting the last byte leaves field 9, which is
  // written last, without the end of its value, and 0x08 alone is the key of field 1 with no value
  // after it.
  const Case cases[] = {
      {"", "proto: required field \"Term\" not set"},
      {good.substr(0, good.size() - 1), "unexpected EOF"},
      {text({0x08}), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so a change left by one failed decode cannot hide in the
    // next.
    Data data = original;
    Error err = data.UnmarshalBinary(c.bytes);
    EXPECT_EQ(err.str(), c.want);
    EXPECT_EQ(data, original);
  }

  // A nested record without its required field.
  ::meta::Data message;
  ASSERT_TRUE(message.ParseFromString(good));
  // The missing field sits three levels down, in a message that is otherwise complete, so much of
  // the input is readable before the error. The record must still be unchanged.
  message.mutable_databases(1)->mutable_retentionpolicies(0)->mutable_shardgroups(0)->clear_starttime();
  Data data = original;
  // The partial form is needed because the message now lacks a required field, which
  // SerializeAsString checks for.
  EXPECT_EQ(data.UnmarshalBinary(message.SerializePartialAsString()).str(),
            "proto: required field \"Databases.RetentionPolicies.ShardGroups.StartTime\" not set");
  EXPECT_EQ(data, original);
}

TEST(PolicyEncoding, BytesOfAPolicy) {
  RetentionPolicyInfo rp;
  rp.Name = "rp";
  rp.ReplicaN = 1;
  rp.Duration = 0;
  rp.ShardGroupDuration = kHour;
  // 0x0a is field 1 with a length, and 0x10, 0x18 and 0x20 are varint fields 2, 3 and 4. One hour
  // is 3,600,000,000,000 nanoseconds, the six bytes from 0x80 to 0x68; the zero duration is
  // written too.
  EXPECT_EQ(bytesOf(rp.MarshalBinary().value()),
            (Bytes{0x0a, 0x02, 'r', 'p', 0x10, 0x00, 0x18, 0x80, 0xc0, 0xe2, 0x85, 0xe3, 0x68, 0x20, 0x01}));

  // Negative durations are plain ten-byte varints; the factor is clamped.
  rp.Name = "";
  // As 64 bits, -1 is all ones: nine 0xff bytes carry 63 of them and the final 0x01 carries the
  // last.
  rp.Duration = -1;
  rp.ShardGroupDuration = 0;
  rp.ReplicaN = -3;
  EXPECT_EQ(bytesOf(rp.MarshalBinary().value()),
            (Bytes{0x0a, 0x00, 0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0x18, 0x00, 0x20, 0x00}));
  // Clamping gives 4294967295, the largest 32-bit value; plain truncation would keep the low 32
  // bits of 2^40, which are 0.
  rp.ReplicaN = int64_t{1} << 40;
  RetentionPolicyInfo back;
  ASSERT_TRUE(back.UnmarshalBinary(rp.MarshalBinary().value()).ok());
  EXPECT_EQ(back.ReplicaN, 4294967295);
}

TEST(PolicyEncoding, ShardGroupTimes) {
  RetentionPolicyInfo rp;
  rp.Name = "rp";
  ShardGroupInfo unsetWindow;  // start and end unset, deleted exactly at the epoch
  unsetWindow.ID = 1;
  // The epoch encodes as 0, the same as an unset time, so this deletion is lost on the wire and
  // the group reads back as not deleted.
  unsetWindow.DeletedAt = Time::fromUnixNanos(0);
  ShardGroupInfo truncated;
  truncated.ID = 2;
  truncated.StartTime = Time::fromUnixNanos(-5);
  truncated.EndTime = Time::fromUnixNanos(kHour);
  truncated.TruncatedAt = Time::fromUnixNanos(kHour / 2);
  truncated.DeletedAt = Time::fromUnixNanos(kHour * 3);
  truncated.Shards.push_back(ShardInfo{7, {{1}}});
  rp.ShardGroups = {unsetWindow, truncated};

  std::string encoded = rp.MarshalBinary().value();
  ::meta::RetentionPolicyInfo message;
  ASSERT_TRUE(message.ParseFromString(encoded));
  EXPECT_FALSE(message.shardgroups(0).has_truncatedat());
  EXPECT_EQ(message.shardgroups(0).starttime(), 0);
  // With a truncation time and a shard present, the group carries all six fields, and the optional
  // one comes last.
  EXPECT_EQ(fieldNumbers(message.shardgroups(1).SerializeAsString()), (std::vector<int>{1, 2, 3, 4, 5, 6}));

  RetentionPolicyInfo back;
  ASSERT_TRUE(back.UnmarshalBinary(encoded).ok());
  ASSERT_EQ(back.ShardGroups.size(), 2u);
  // A 0 in the start or end field decodes to the epoch, not to the unset time, unlike a 0 in the
  // deletion field.
  EXPECT_EQ(back.ShardGroups[0].StartTime, Time::fromUnixNanos(0));
  EXPECT_FALSE(back.ShardGroups[0].StartTime.isZero());
  EXPECT_EQ(back.ShardGroups[0].EndTime, Time::fromUnixNanos(0));
  EXPECT_FALSE(back.ShardGroups[0].Deleted());
  EXPECT_FALSE(back.ShardGroups[0].Truncated());
  EXPECT_EQ(back.ShardGroups[1], truncated);
}

TEST(PolicyEncoding, DecodeKeepsListsForEmptyFields) {
  RetentionPolicyInfo rp;
  // The message below carries no subscriptions, so decoding must leave this one in place: an
  // absent list does not clear the record's own.
  rp.Subscriptions.push_back({"kept", "ALL", {}});
  ::meta::RetentionPolicyInfo message;
  message.set_name("n");
  message.set_duration(1);
  message.set_shardgroupduration(2);
  message.set_replican(3);
  ASSERT_TRUE(rp.UnmarshalBinary(message.SerializeAsString()).ok());
  EXPECT_EQ(rp.Name, "n");
  EXPECT_EQ(rp.ReplicaN, 3);
  ASSERT_EQ(rp.Subscriptions.size(), 1u);
  EXPECT_EQ(rp.Subscriptions[0].Name, "kept");
  EXPECT_FALSE(rp.UnmarshalBinary("").ok());
  EXPECT_EQ(rp.Name, "n");
}

TEST(ShardEncoding, OwnerIDsWinOverOwners) {
  struct Case {
    std::vector<uint64_t> ownerIDs, owners;
    std::vector<ShardOwner> want;
  };
  const Case cases[] = {
      {{4, 5}, {9}, {{4}, {5}}},
      {{}, {9, 8}, {{9}, {8}}},
      {{}, {}, {{77}}},  // neither: the record keeps its owners
  };
  for (const auto& c : cases) {
    ::meta::ShardInfo message;
    message.set_id(3);
    for (uint64_t id : c.ownerIDs) message.add_ownerids(id);
    for (uint64_t id : c.owners) message.add_owners()->set_nodeid(id);
    // The starting ID and owner differ from those in the messages, so a kept value can be told
    // from a decoded one.
    ShardInfo shard{1, {{77}}};
    ASSERT_TRUE(shard.UnmarshalBinary(message.SerializeAsString()).ok());
    EXPECT_EQ(shard.ID, 3u);
    EXPECT_EQ(shard.Owners, c.want);
  }
  // Packed owner IDs read as well: field 2, length 2, values 4 and 5.
  ShardInfo shard;
  ASSERT_TRUE(shard.UnmarshalBinary(text({0x08, 0x03, 0x12, 0x02, 0x04, 0x05})).ok());
  EXPECT_EQ(shard.Owners, (std::vector<ShardOwner>{{4}, {5}}));
  EXPECT_EQ(ShardInfo{}.UnmarshalBinary("").str(), "proto: required field \"ID\" not set");
}

TEST(SpecEncoding, OnlyRequestedFields) {
  struct Case {
    RetentionPolicySpec spec;
    Bytes want;
  };
  // The spec lists the replica count before the two durations, while the wire order is name,
  // duration, shard duration, replica count: {"x", 3, 1, 2} puts 1, 2 and 3 into fields 2, 3 and
  // 4. An optional set to 0 is written, but a shard duration of 0 is not.
  const Case cases[] = {
      {{}, {}},
      {{"", std::nullopt, 0, 0}, {0x10, 0x00}},
      {{"x", 3, 1, 2}, {0x0a, 0x01, 'x', 0x10, 0x01, 0x18, 0x02, 0x20, 0x03}},
      {{"", std::nullopt, std::nullopt, -kHour}, {}},  // a negative shard duration is not written
      {{"", 0, std::nullopt, 0}, {0x20, 0x00}},
  };
  for (const auto& c : cases) {
    std::string encoded = c.spec.MarshalBinary().value();
    EXPECT_EQ(bytesOf(encoded), c.want);
    RetentionPolicySpec back;
    ASSERT_TRUE(back.UnmarshalBinary(encoded).ok());
    RetentionPolicySpec expected = c.spec;
    // The negative value never reached the wire, so the decoded spec keeps its default of 0.
    if (expected.ShardGroupDuration < 0) expected.ShardGroupDuration = 0;
    EXPECT_EQ(back, expected);
  }

  // Decoding sets only what the message carries.
  RetentionPolicySpec spec{"keep", 2, std::nullopt, kHour};
  ASSERT_TRUE(spec.UnmarshalBinary("").ok());
  // 0x10 0x00 is field 2 with value 0: it sets the duration to an explicit zero and leaves the
  // other three members alone.
  ASSERT_TRUE(spec.UnmarshalBinary(text({0x10, 0x00})).ok());
  EXPECT_EQ(spec, (RetentionPolicySpec{"keep", 2, 0, kHour}));
  EXPECT_EQ(spec.UnmarshalBinary(text({0x10})).str(), "unexpected EOF");
  EXPECT_EQ(spec, (RetentionPolicySpec{"keep", 2, 0, kHour}));
}

TEST(TimeEncoding, UnsetIsZero) {
  EXPECT_EQ(MarshalTime(Time()), 0);
  // The epoch and the unset time share the wire value 0, and UnmarshalTime resolves it to unset,
  // so the epoch does not survive a round trip.
  EXPECT_EQ(MarshalTime(Time::fromUnixNanos(0)), 0);
  EXPECT_EQ(MarshalTime(Time::fromUnixNanos(-1)), -1);
  EXPECT_EQ(MarshalTime(Time::fromUnixNanos(1'700'000'000'123'456'789)), 1'700'000'000'123'456'789);
  EXPECT_TRUE(UnmarshalTime(0).isZero());
  EXPECT_EQ(UnmarshalTime(-1), Time::fromUnixNanos(-1));
}

TEST(Clone, SharesNothingChangeable) {
  Data data = sampleData();
  Data copy = data.Clone();
  EXPECT_EQ(copy, data);
  // This reference points into the copy's database list. Dropping "first" below shifts that list,
  // so the drop comes last and `rp` is not used after it.
  RetentionPolicyInfo& rp = copy.Databases[1].RetentionPolicies[0];
  rp.Subscriptions.clear();
  rp.ShardGroups[0].Shards[0].Owners.clear();
  rp.ShardGroups[0].DeletedAt = Time::fromUnixNanos(1);
  (*copy.Users[0].Privileges)["first"] = Privilege::AllPrivileges;
  copy.Databases[1].ContinuousQueries.clear();
  ASSERT_TRUE(copy.DropDatabase("first").ok());

  // Every change above was made to the copy; any of them visible through the source would mean
  // that the two share storage.
  const RetentionPolicyInfo& source = data.Databases[1].RetentionPolicies[0];
  EXPECT_EQ(source.Subscriptions.size(), 1u);
  EXPECT_EQ(source.ShardGroups[0].Shards[0].Owners.size(), 2u);
  EXPECT_FALSE(source.ShardGroups[0].Deleted());
  EXPECT_EQ(data.Users[0].Privileges->at("first"), Privilege::ReadPrivilege);
  EXPECT_EQ(data.Databases.size(), 2u);
  EXPECT_EQ(data.Databases[1].ContinuousQueries.size(), 1u);

  RetentionPolicyInfo policyCopy = source.clone();
  policyCopy.Subscriptions.erase(policyCopy.Subscriptions.begin());
  EXPECT_EQ(source.Subscriptions.size(), 1u);
}

}  // namespace
}  // namespace korvand::services::meta
