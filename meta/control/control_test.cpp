/*
 * Checks the control records' JSON in both directions. Writing is compared with exact strings,
 * which fixes key order, quoting and how empty values appear. Reading is checked by sending
 * records through both functions and by hand-written bodies that the writer would not produce.
 * Both functions report failure through an `Error` that tests true, so ASSERT_FALSE around a read
 * means it succeeded. The last test covers the two address sorts.
 */
#include "meta/control/control.h"

#include <gtest/gtest.h>

namespace korvand::meta::control {
namespace {

// Gives a Time, which carries no offset. Tests that care about offsets read their times from JSON
// instead.
Time at(std::string_view text) { return Time::parseRFC3339(text).value(); }

// ---- Writing: key order, quoted IDs, null lists, the zero time ----

TEST(ControlJSON, RecordsWriteTheirKeysInFieldOrder) {
  struct Case {
    std::string name, got, want;
  };
  // Filled by position, so the four times are start, end, expiry and truncation; the zero expiry
  // must still be written, as year 1.
  Shard shard{12, "db", "rp", 2, 3, at("2026-01-05T00:00:00Z"), at("2026-01-12T00:00:00Z"), Time(),
              at("2026-01-06T10:20:30.5Z"), {}};
  ShardOwner owner{4, "h:8088", "hot", at("2026-01-06T00:00:00Z"), 1024, {}};
  // The owner's error is the last field of the struct, yet its key comes first in the output.
  ShardOwner missing{5, "", "", Time(), 0, Error::message("not found")};
  // Shard, shard group and owner IDs are quoted, while node IDs and the restore option's shard-id
  // are plain numbers. Restore data is base64: the bytes 01 02 become "AQI=". Options left at
  // their zero value are omitted, but data is always written, as null when empty.
  const Case cases[] = {
      {"node", MarshalJSON(Node{1, "a:8091", "http", "a:8089", "1.0"}),
       R"({"id":1,"addr":"a:8091","httpScheme":"http","tcpAddr":"a:8089","version":"1.0"})"},
      {"data node without status", MarshalJSON(DataNode{2, "", "b:8088", "b:8086", "https", ""}),
       R"({"id":2,"version":"","tcpAddr":"b:8088","httpAddr":"b:8086","httpScheme":"https"})"},
      {"data node with status", MarshalJSON(DataNode{2, "", "b:8088", "", "", "joined"}),
       R"({"id":2,"version":"","tcpAddr":"b:8088","httpAddr":"","httpScheme":"","status":"joined"})"},
      {"empty cluster", MarshalJSON(Cluster{}), R"({"data":null,"meta":null})"},
      {"meta node", MarshalJSON(MetaNode{3, "v", "a:8091", "http", "a:8089"}),
       R"({"id":3,"version":"v","httpAddr":"a:8091","httpScheme":"http","raftAddr":"a:8089"})"},
      {"status", MarshalJSON(MetaNodeStatus{"meta", "", "a:8091", "a:8089", {"a:8089", "b:8089"}}),
       R"({"nodeType":"meta","leader":"","httpAddr":"a:8091","raftAddr":"a:8089","peers":["a:8089","b:8089"]})"},
      {"owner", MarshalJSON(owner),
       R"({"err":"","id":"4","tcpAddr":"h:8088","state":"hot","last-modified":"2026-01-06T00:00:00Z","size":1024})"},
      {"owner with error", MarshalJSON(missing),
       R"({"err":"not found","id":"5","tcpAddr":"","state":"","last-modified":"0001-01-01T00:00:00Z","size":0})"},
      {"shard", MarshalJSON(shard),
       R"({"id":"12","database":"db","retention-policy":"rp","replica-n":2,"shard-group-id":"3",)"
       R"("start-time":"2026-01-05T00:00:00Z","end-time":"2026-01-12T00:00:00Z",)"
       R"("expire-time":"0001-01-01T00:00:00Z","truncated-at":"2026-01-06T10:20:30.5Z","owners":null})"},
      {"no shards", MarshalJSON(std::vector<Shard>{}), "null"},
      {"restore with data only", MarshalJSON(RestoreMetaOptions{"\x01\x02", false, "", "", 0, "", "", 0}),
       R"({"data":"AQI="})"},
      {"restore without data", MarshalJSON(RestoreMetaOptions{}), R"({"data":null})"},
      {"restore with every option", MarshalJSON(RestoreMetaOptions{"x", true, "db", "rp", 7, "db2", "rp2", 3}),
       R"({"data":"eA==","force":true,"database":"db","retention-policy":"rp","shard-id":7,)"
       R"("new-database":"db2","new-retention-policy":"rp2","new-replication-factor":3})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// ---- Reading back ----

template <typename T>
void expectRoundTrip(const T& value) {
  // Starts from a default record, so a field that the writer or the reader drops shows up as a
  // difference unless its value was the default anyway.
  T back{};
  // A failed ASSERT leaves only this helper; the calling test goes on to its next record.
  ASSERT_FALSE(UnmarshalJSON(MarshalJSON(value), back)) << MarshalJSON(value);
  EXPECT_EQ(back, value) << MarshalJSON(value);
}

TEST(ControlJSON, RecordsReadBackWhatTheyWrite) {
  expectRoundTrip(Cluster{{DataNode{2, "v", "b:8088", "b:8086", "http", "joined"}},
                          {Node{1, "a:8091", "https", "a:8089", ""}}});
  expectRoundTrip(MetaNode{3, "v", "a:8091", "http", "a:8089"});
  expectRoundTrip(MetaNodeStatus{"meta", "a:8089", "a:8091", "a:8089", {"a:8089"}});
  // Owners compare their errors by text, so an error rebuilt from its message counts as equal. The
  // size of -1 shows that negative sizes survive.
  expectRoundTrip(Shard{12, "db", "rp", 2, 3, at("2026-01-05T00:00:00Z"), at("2026-01-12T00:00:00Z"),
                        at("2026-02-12T00:00:00Z"), Time(),
                        {ShardOwner{4, "h", "cold", at("2026-01-06T00:00:00.123Z"), -1, {}},
                         ShardOwner{5, "", "", Time(), 0, Error::message("not found")}}});
  expectRoundTrip(std::vector<Shard>{Shard{1, "a", "b", 1, 1, Time(), Time(), Time(), Time(), {}}});
  // The explicit length of 2 keeps the leading zero byte, which would otherwise end the string.
  // Neither byte is printable, so this needs the base64 form to come back intact.
  expectRoundTrip(RestoreMetaOptions{std::string("\0\xff", 2), true, "db", "rp", 7, "db2", "rp2", -1});
}

// Times come back in the offset they were written with, as the views print
// them; records built from a Time write UTC as before.
TEST(ControlJSON, TimesKeepTheirOffsets) {
  Shard shard;
  ASSERT_FALSE(UnmarshalJSON(R"({"id":"1","start-time":"2026-01-05T01:00:00+01:00","end-time":"2026-01-12T00:00:00Z",)"
                             R"("expire-time":"2026-02-11T19:00:00-05:00","truncated-at":"0001-01-01T00:00:00Z",)"
                             R"("owners":[{"id":"2","last-modified":"2026-01-06T05:30:00.5+05:30"}]})",
                             shard));
  // 01:00 at +01:00 is midnight UTC: the offset is kept beside the instant and does not shift it.
  EXPECT_EQ(shard.StartTime.offsetSeconds(), 3600);
  EXPECT_EQ(shard.StartTime.time(), at("2026-01-05T00:00:00Z"));
  EXPECT_EQ(shard.EndTime.offsetSeconds(), 0);
  EXPECT_EQ(shard.ExpireTime.offsetSeconds(), -5 * 3600);
  // 19:00 on the 11th at -05:00 is midnight UTC on the 12th, so the date changes too.
  EXPECT_EQ(shard.ExpireTime.time(), at("2026-02-12T00:00:00Z"));
  EXPECT_TRUE(shard.TruncatedAt.isZero());
  ASSERT_EQ(shard.Owners.size(), 1u);
  // +05:30 is 5 * 3600 + 30 * 60 = 19800 seconds.
  EXPECT_EQ(shard.Owners[0].LastModified.offsetSeconds(), 19800);
  EXPECT_NE(MarshalJSON(shard).find(R"("start-time":"2026-01-05T01:00:00+01:00")"), std::string::npos)
      << MarshalJSON(shard);

  CopyShardStatus copy;
  ASSERT_FALSE(UnmarshalJSON(R"({"startedAt":"2026-01-05T00:00:00-08:00"})", copy));
  EXPECT_EQ(copy.StartedAt.offsetSeconds(), -8 * 3600);

  // A Time assigned to an OffsetTime field takes offset zero and is written with Z.
  Shard written;
  written.StartTime = at("2026-01-05T00:00:00Z");
  EXPECT_NE(MarshalJSON(written).find(R"("start-time":"2026-01-05T00:00:00Z")"), std::string::npos);
}

TEST(ControlJSON, OwnerErrorsComeBackByMessage) {
  ShardOwner owner;
  ASSERT_FALSE(UnmarshalJSON(R"({"err":"not found","id":"9"})", owner));
  ASSERT_TRUE(owner.Err);
  EXPECT_EQ(owner.Err.text(), "not found");
  EXPECT_EQ(owner.ID, 9u);
  // Reuses the owner that still holds "not found": an empty err must clear the old error, not
  // leave it in place.
  ASSERT_FALSE(UnmarshalJSON(R"({"err":"","id":"9"})", owner));
  EXPECT_FALSE(owner.Err);
}

TEST(ControlJSON, ReadingAcceptsNullListsAndAnyKeyCase) {
  // Both lists start with one element, so they end up empty only if null and [] each clear what
  // was there.
  Cluster cluster{{DataNode{}}, {Node{}}};
  ASSERT_FALSE(UnmarshalJSON(R"({"data":null,"META":[]})", cluster));
  EXPECT_TRUE(cluster.DataNodes.empty());
  EXPECT_TRUE(cluster.MetaNodes.empty());

  RestoreMetaOptions options;
  ASSERT_FALSE(UnmarshalJSON(R"({"Data":"AQI=","Shard-ID":4,"unknown":1})", options));
  EXPECT_EQ(options.Data, "\x01\x02");
  EXPECT_EQ(options.ShardID, 4u);
}

TEST(ControlJSON, UnquotedIDsAndMalformedBodiesFail) {
  // A shard or owner ID must be a quoted string; a bare number is an error, matching what the
  // writer produces.
  Shard shard;
  EXPECT_TRUE(UnmarshalJSON(R"({"id":12})", shard));
  ShardOwner owner;
  EXPECT_TRUE(UnmarshalJSON(R"({"err":"","id":12})", owner));
  // The ID is quoted correctly here; the body fails because its closing brace is absent.
  EXPECT_TRUE(UnmarshalJSON(R"({"err":"","id":"12")", owner));
  Cluster cluster;
  // An object where a list is due fails, as does a list where the record itself is due.
  EXPECT_TRUE(UnmarshalJSON(R"({"data":{}})", cluster));
  EXPECT_TRUE(UnmarshalJSON(R"([1])", cluster));
}

TEST(ControlOrder, AddressesSortByteWise) {
  std::vector<Node> nodes{{1, "10.0.0.2:8091", "", "", ""}, {2, "10.0.0.10:8091", "", "", ""}};
  SortNodeByAddr(nodes);
  EXPECT_EQ(nodes[0].ID, 2u);
  std::vector<DataNode> data{{1, "", "b:1", "", "", ""}, {2, "", "a:1", "", "", ""}};
  SortDataNodeByAddr(data);
  EXPECT_EQ(data[0].ID, 2u);
}

}  // namespace
}  // namespace korvand::meta::control
