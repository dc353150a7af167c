/*
 * Pins the encoding to byte strings written out by hand, so a layout change shows up even when
 * Encode and Decode still agree with each other. Round trips then check that names, shared entries
 * and flags survive. The decoding tests feed damaged input and check both the exact error text and
 * what is left in the cache afterwards.
 */
#include <gtest/gtest.h>

#include "ldapcache/cache.h"

namespace korvand::ldapcache {
namespace {

using Strings = std::vector<std::string>;
using namespace std::string_literals;

// Builds the string from integers so that zero bytes are kept and values above 127, such as 0xc8,
// need no cast at the call.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(Encoding, EmptyCacheIsVersionAndZeroCount) {
  Cache c;
  EXPECT_EQ(c.Encode(), bytes({0x01, 0x00}));
}

TEST(Encoding, OneUserRecordByteForByte) {
  Cache c;
  c.UpdateUser("alice", "cn=a", "", Strings{"r"}, std::nullopt);
  // Version 1, one record, a name of 5 bytes, a DN of 4, then no hash, flag 0, one role, and that
  // role's length 1.
  EXPECT_EQ(c.Encode(), bytes({1, 1, 5}) + "alice" + bytes({4}) + "cn=a" + bytes({0, 0, 1, 1}) + "r");
}

TEST(Encoding, FullRecordWithHashFlagAndRoles) {
  Cache c;
  c.UpdateUser("u", "d", "$h", Strings{"ab", "c"}, true);
  EXPECT_EQ(c.Encode(), bytes({1, 1, 1}) + "u" + bytes({1}) + "d" + bytes({2}) + "$h" + bytes({1, 2, 2}) + "ab" +
                            bytes({1}) + "c");
}

TEST(Encoding, WarmedEntryHasEmptyUserNameAndFollowsNamedOnes) {
  Cache c;
  c.UpdateUser("", "cn=w", "", Strings{"r"}, true);
  c.UpdateUser("n", "cn=n", "", {}, std::nullopt);
  EXPECT_EQ(c.Encode(), bytes({1, 2, 1}) + "n" + bytes({4}) + "cn=n" + bytes({0, 0, 0}) +  // named record
                            bytes({0, 4}) + "cn=w" + bytes({0, 1, 1, 1}) + "r");              // warmed record
  Cache back;
  ASSERT_TRUE(back.Decode(c.Encode()).ok());
  // The record with the empty name adds a DN but no user name, hence one name and two DNs.
  EXPECT_EQ(back.userCount(), 1u);
  EXPECT_EQ(back.dnCount(), 2u);
  EXPECT_TRUE(back.DNRoles("cn=w").isAdmin);
  EXPECT_EQ(back.UserDN(""), "");
}

TEST(Encoding, LongStringGetsAMultiByteLength) {
  Cache c;
  std::string dn(200, 'd');
  c.UpdateUser("", dn, "", {}, std::nullopt);
  // 200 is 1 * 128 + 72. The low seven bits, 0x48, go first with the continuation bit set, giving
  // 0xc8, and then 0x01 follows.
  EXPECT_EQ(c.Encode(), bytes({1, 1, 0, 0xc8, 0x01}) + dn + bytes({0, 0, 0}));
}

TEST(Encoding, TwoUserNamesOfOneDNRoundTrip) {
  Cache c;
  c.UpdateUser("a", "cn=x", "$hash", Strings{"r1", "r2"}, true);
  c.UpdateUser("b", "cn=x", "", {}, std::nullopt);
  std::string encoded = c.Encode();
  // The byte after the version is the record count: the shared entry is written once for each of
  // its two names.
  EXPECT_EQ(encoded[1], 2);
  Cache back;
  ASSERT_TRUE(back.Decode(encoded).ok());
  EXPECT_EQ(back.UserDN("a"), "cn=x");
  EXPECT_EQ(back.UserDN("b"), "cn=x");
  RolesLookup r = back.UserRoles("b");
  EXPECT_TRUE(r.isAdmin);
  EXPECT_EQ(*r.roles, (Strings{"r1", "r2"}));
  EXPECT_EQ(back.dnCount(), 1u);
  // The maps iterate in key order, so encoding the decoded cache gives the same bytes again.
  EXPECT_EQ(back.Encode(), encoded);
}

TEST(Encoding, LaterRecordKeepsFlagAndRolesItDoesNotCarry) {
  std::string in = bytes({1, 2}) + bytes({0, 1}) + "d" + bytes({0, 1, 1, 1}) + "r" +  // admin, role r
                   bytes({0, 1}) + "d" + bytes({0, 0, 0});                           // flag 0, no roles
  Cache c;
  ASSERT_TRUE(c.Decode(in).ok());
  RolesLookup r = c.DNRoles("d");
  EXPECT_TRUE(r.isAdmin);
  EXPECT_EQ(*r.roles, Strings{"r"});
}

TEST(Encoding, SinkFailureStopsAtOnce) {
  Cache c;
  c.UpdateUser("a", "cn=a", "", {}, std::nullopt);
  int calls = 0;
  // The first call carries the version byte and the second the record count, so the failure comes
  // before any record is written.
  Error err = c.Encode([&](std::string_view) { return ++calls == 2 ? Error::message("disk full") : Error(); });
  EXPECT_EQ(err.text(), "disk full");
  EXPECT_EQ(calls, 2);
}

// ---- decoding failures ----

TEST(Decoding, VersionIsChecked) {
  Cache c;
  EXPECT_EQ(c.Decode("").text(), "ldapcache: cannot decode cache with version 0");
  EXPECT_EQ(c.Decode(bytes({2, 0})).text(), "ldapcache: cannot decode cache with version 2");
  // The version is read as an unsigned byte, so 0xff is reported as 255 and not as -1.
  EXPECT_EQ(c.Decode(bytes({0xff})).text(), "ldapcache: cannot decode cache with version 255");
}

// Two records need at least 10 bytes, so a count of 2 with 5 left is refused. The string and role
// rows carry enough bytes for one minimal record, which lets the record count pass and the inner
// length fail. Input that ends before a varint gives ErrTruncated, while one cut off midway gives
// the varint reader's own error.
TEST(Decoding, BadInputsFailCleanly) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"no count", bytes({1}), ErrTruncated.text()},
      {"count beyond the bytes", bytes({1, 2, 0, 0, 0, 0, 0}), "ldapcache: record count 2 exceeds the 5 bytes left"},
      {"huge count", bytes({1, 0xff, 0xff, 0xff, 0xff, 0x0f}),
       "ldapcache: record count 4294967295 exceeds the 0 bytes left"},
      {"string beyond the bytes", bytes({1, 1, 0x7f, 0, 0, 0, 0}), ErrTruncated.text()},
      {"role count beyond the bytes", bytes({1, 1, 0, 0, 0, 0, 9, 0}),
       "ldapcache: role count 9 exceeds the 1 bytes left"},
      {"overlong varint", bytes({1, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
       "proto: integer overflow"},
      {"varint cut off", bytes({1, 0x80}), "unexpected EOF"},
  };
  for (const Case& c : cases) {
    Cache cache;
    EXPECT_EQ(cache.Decode(c.in).text(), c.want) << c.name;
  }
}

TEST(Decoding, FailureKeepsEarlierRecordsAndDropsOldContents) {
  Cache c;
  c.UpdateUser("old", "cn=old", "", {}, std::nullopt);
  // 12 bytes follow the count, enough for two minimal records, so the first is stored. The second
  // then announces a name of 5 bytes with only 4 left.
  std::string in = bytes({1, 2, 1}) + "a" + bytes({1}) + "d" + bytes({0, 0, 0}) + bytes({5}) + "abcd";
  EXPECT_TRUE(c.Decode(in).is(ErrTruncated));
  EXPECT_EQ(c.UserDN("a"), "d");
  // Decode purges before it reads, so the old contents are gone even though it failed.
  EXPECT_EQ(c.UserDN("old"), "");
}

TEST(Decoding, BytesAfterTheLastRecordAreIgnored) {
  Cache c;
  // With a record count of 0 the loop never runs, and what follows is not looked at.
  EXPECT_TRUE(c.Decode(bytes({1, 0}) + "trailing").ok());
}

}  // namespace
}  // namespace korvand::ldapcache
