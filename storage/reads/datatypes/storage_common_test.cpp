/*
 * Checks the read API records from their wire bytes outward. The encoding tests compare a record
 * with hand-written hex, the decoding tests feed hex to Unmarshal and look at the filled record or
 * the error, and the rest cover the varint and skip helpers, text forms, descriptors and
 * registration. An Error converts to true on failure, so ASSERT_FALSE around Unmarshal means that
 * decoding worked. Records are local to each test, while the registry that the last tests read is
 * shared by the whole process.
 */
#include "storage/reads/datatypes/storage_common.h"

#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "pkg/protocodec/registry.h"
#include "pkg/protocodec/testing/hex.h"

namespace korvand::storage::reads::datatypes {
namespace {

using protocodec::testing::bytes;
using protocodec::testing::expectEncoding;
using protocodec::testing::hex;

Tag tagOf(std::string key, std::string value) {
  Tag tag;
  tag.Key = std::move(key);
  tag.Value = std::move(value);
  return tag;
}

// Frame cannot be deduced and must be named by the caller, while Values is taken from the
// argument. Callers therefore pass a real vector, since a bare braced list would not deduce.
template <typename Frame, typename Values>
Frame pointsOf(std::vector<int64_t> timestamps, Values values) {
  Frame frame;
  frame.Timestamps = std::move(timestamps);
  frame.Values = std::move(values);
  return frame;
}

// A member struct converts to the variant on the way in, so callers pass
// ReadResponse_Frame_Series{...} directly. A member built with empty braces still selects its
// alternative, which is how the tests make a set member without a frame.
ReadResponse_Frame frameOf(ReadResponse_Frame_Data data) {
  ReadResponse_Frame frame;
  frame.Data = std::move(data);
  return frame;
}

// ---- Exact bytes of each kind of field ----

TEST(StorageCommonEncoding, EmptyRequestsHoldOnlyTheirRange) {
  // Key 0x12 is 2 * 8 + 2, field 2 with a length, and 00 is that length. Range is a plain value
  // and not an optional, so it is written even when both its ends are zero.
  expectEncoding(ReadFilterRequest{}, "12 00");
  expectEncoding(ReadGroupRequest{}, "12 00");
  expectEncoding(TagKeysRequest{}, "12 00");
  expectEncoding(TagValuesRequest{}, "12 00");
  // Aggregate has no always-present part, and an enum of 0 is left out, so nothing remains.
  expectEncoding(Aggregate{}, "");
}

TEST(StorageCommonEncoding, ScalarsAndEnums) {
  ReadGroupRequest hints;
  hints.Hints = HintFlags(3);
  // Hints travel as a fixed32: key 0x3d is 7 * 8 + 5, followed by four little-endian bytes
  // whatever the value.
  expectEncoding(hints, "12 00 3d 03 00 00 00");

  Aggregate sum;
  sum.Type = AggregateTypeSum;
  expectEncoding(sum, "08 01");
  Aggregate negative;
  negative.Type = static_cast<Aggregate_AggregateType>(-1);
  // A negative enum is sign-widened to 64 bits before it is written. Nine bytes of seven bits
  // carry 63 ones and the tenth, 01, carries the last, so -1 takes ten bytes.
  expectEncoding(negative, "08 ff ff ff ff ff ff ff ff ff 01");

  TimestampRange range;
  range.Start = 1;
  range.End = 300;
  // 300 is 2 * 128 + 44: the low seven bits, 0x2c, go first with the continuation bit set (ac),
  // then 02.
  expectEncoding(range, "08 01 10 ac 02");
  range.Start = -1;
  range.End = 0;
  // End is 0 here and is left out, so only the ten-byte Start follows its key.
  expectEncoding(range, "08 ff ff ff ff ff ff ff ff ff 01");

  TagValuesRequest tagKey;
  tagKey.TagKey = "t";
  expectEncoding(tagKey, "12 00 22 01 74");
}

TEST(StorageCommonEncoding, PointsFrames) {
  ReadResponse_FloatPointsFrame floats;
  floats.Timestamps = {1};
  floats.Values = {1.5};
  // Both lists are packed under one key and one length. Timestamps take eight little-endian bytes
  // each, not varints, and 1.5 is 0x3ff8000000000000 with its low byte first.
  expectEncoding(floats, "0a 08 01 00 00 00 00 00 00 00 12 08 00 00 00 00 00 00 f8 3f");
  ReadResponse_FloatPointsFrame negativeZero;
  // List elements are written whatever their value, and the sign bit of -0.0 must survive as the
  // final 80.
  negativeZero.Values = {-0.0};
  expectEncoding(negativeZero, "12 08 00 00 00 00 00 00 00 80");
  ReadResponse_FloatPointsFrame nan;
  nan.Values = {std::bit_cast<double>(uint64_t{0x7ff0000000000123})};
  // NaN differs from itself, so this record would not equal a decoded copy under the defaulted
  // comparison. The bytes must still carry the payload 0x123 unchanged.
  expectEncoding(nan, "12 08 23 01 00 00 00 00 f0 7f", false);

  ReadResponse_IntegerPointsFrame integers;
  integers.Values = {1, -1, 300};
  // Integer values are plain varints without zigzag, so -1 costs ten bytes: 1 + 10 + 2 = 13, the
  // length 0d.
  expectEncoding(integers, "12 0d 01 ff ff ff ff ff ff ff ff ff 01 ac 02");

  ReadResponse_UnsignedPointsFrame unsigneds;
  unsigneds.Timestamps = {-1};
  unsigneds.Values = {0, std::numeric_limits<uint64_t>::max()};
  // The timestamp -1 stays at eight bytes because timestamps are fixed-width. The values take 1 +
  // 10 = 11 bytes, the length 0b.
  expectEncoding(unsigneds, "0a 08 ff ff ff ff ff ff ff ff 12 0b 00 ff ff ff ff ff ff ff ff ff 01");

  ReadResponse_BooleanPointsFrame booleans;
  booleans.Values = {true, false, true};
  expectEncoding(booleans, "12 03 01 00 01");

  ReadResponse_StringPointsFrame strings;
  strings.Values = {"", "ab"};
  // Strings cannot be packed, so each has its own key and length. An empty element is still
  // written as 12 00, since dropping it would shorten the list.
  expectEncoding(strings, "12 00 12 02 61 62");
}

TEST(StorageCommonEncoding, FramesAndTheirOneof) {
  ReadResponse emptySeries;
  emptySeries.Frames.push_back(frameOf(ReadResponse_Frame_Series{ReadResponse_SeriesFrame{}}));
  // An empty series frame that is present writes 0a 00, which tells it apart from a frame with no
  // member set. Those two bytes are the payload of the outer frame, hence 0a 02.
  expectEncoding(emptySeries, "0a 02 0a 00");

  ReadResponse unset;
  unset.Frames.emplace_back();
  // An unset frame has no content but is still an element of Frames, so it keeps its key and a
  // zero length.
  expectEncoding(unset, "0a 00");

  // A member without its frame writes nothing; it reads back as unset.
  ReadResponse nullMember;
  nullMember.Frames.push_back(frameOf(ReadResponse_Frame_Series{}));
  expectEncoding(nullMember, "0a 00", false);
  ReadResponse back;
  ASSERT_FALSE(back.Unmarshal(bytes("0a 00")));
  ASSERT_EQ(back.Frames.size(), 1u);
  EXPECT_EQ(back.Frames[0].GetData(), nullptr);

  ReadResponse_SeriesFrame series;
  series.Tags.push_back(tagOf("k", ""));
  series.DataType = DataTypeString;
  // The tag's empty Value is left out, which makes the tag payload three bytes (0a 01 6b). The
  // data type follows under field 2 as 10 04.
  expectEncoding(series, "0a 03 0a 01 6b 10 04");

  ReadResponse_GroupFrame group;
  group.TagKeys = {"", "x"};
  expectEncoding(group, "0a 00 0a 01 78");

  // Group is declared first but numbered 7: it is written under 7.
  ReadResponse_GroupFrame partitions;
  partitions.PartitionKeyVals = {"p"};
  // Key 0x3a is 7 * 8 + 2, and the group's own payload, 12 01 70, is three bytes long.
  expectEncoding(frameOf(ReadResponse_Frame_Group{partitions}), "3a 03 12 01 70");
}

TEST(StorageCommonEncoding, CapsAreWrittenInKeyOrder) {
  CapabilitiesResponse single;
  single.Caps = {{"a", ""}};
  // A map entry writes its value even when empty, unlike the Value of a Tag. The key takes three
  // bytes and 12 00 two more, which gives the length 05.
  expectEncoding(single, "0a 05 0a 01 61 12 00");

  CapabilitiesResponse one, other;
  // The keys go in by different orders so that the two hash maps may iterate differently. Equality
  // ignores that order, and the bytes must not depend on it either.
  for (const char* key : {"b", "a", "c"}) one.Caps.emplace(key, "1");
  for (const char* key : {"c", "b", "a"}) other.Caps.emplace(key, "1");
  EXPECT_TRUE(one == other);
  EXPECT_EQ(hex(one.Marshal().value()), hex(other.Marshal().value()));
  EXPECT_EQ(hex(one.Marshal().value()),
            "0a 06 0a 01 61 12 01 31 0a 06 0a 01 62 12 01 31 0a 06 0a 01 63 12 01 31");
}

TEST(StorageCommonEncoding, InvalidUtf8PassesUnchanged) {
  StringValuesResponse values;
  // The explicit length 2 is needed because the second string starts with a NUL, which would
  // otherwise end it at once.
  values.Values = {"\xff\xfe", std::string("\0\x80", 2)};
  expectEncoding(values, "0a 02 ff fe 0a 02 00 80");
  ReadGroupRequest keys;
  keys.GroupKeys = {"\xc3"};
  expectEncoding(keys, "12 00 22 01 c3");
}

TEST(StorageCommonEncoding, EmbeddedAnyAndPredicate) {
  ReadFilterRequest request;
  request.ReadSource = AnyMessage("t", "v");
  request.Predicate.emplace();
  request.Predicate->Root.emplace();
  request.Range.End = 1;
  // Fields come out by field number, not in the order they were set: source (1), range (2),
  // predicate (3). The predicate's root is present but empty, so it gives 0a 00 inside a payload
  // of length 2.
  expectEncoding(request, "0a 06 0a 01 74 12 01 76 12 02 10 01 1a 02 0a 00");
}

TEST(StorageCommonEncoding, MarshalToWritesAtTheStartAndSizedBufferAtTheEnd) {
  Tag tag = tagOf("k", "v");
  // The tag needs six bytes and the buffer has ten. The 0xee filler shows that the other four are
  // left untouched.
  std::vector<uint8_t> buffer(10, 0xee);
  auto n = tag.MarshalTo(buffer);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 6u);
  EXPECT_EQ(hex({reinterpret_cast<char*>(buffer.data()), buffer.size()}), "0a 01 6b 12 01 76 ee ee ee ee");
  // Refilled so that bytes from the first write cannot pass for the result of the second.
  std::fill(buffer.begin(), buffer.end(), 0xee);
  n = tag.MarshalToSizedBuffer(buffer);
  ASSERT_TRUE(n);
  EXPECT_EQ(hex({reinterpret_cast<char*>(buffer.data()), buffer.size()}), "ee ee ee ee 0a 01 6b 12 01 76");
}

// ---- How decoding fills a record ----

TEST(StorageCommonDecoding, BothListFormsAlternateInWireOrder) {
  // Key 09 carries one timestamp and key 0a a packed run, here 16 bytes or two elements. Both
  // append to the same list, so a reader must accept them mixed.
  ReadResponse_FloatPointsFrame frame;
  ASSERT_FALSE(frame.Unmarshal(bytes("09 01 00 00 00 00 00 00 00"
                                     "0a 10 02 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00"
                                     "09 04 00 00 00 00 00 00 00")));
  EXPECT_EQ(frame.Timestamps, (std::vector<int64_t>{1, 2, 3, 4}));

  ReadResponse_BooleanPointsFrame booleans;
  // Any nonzero varint reads as true. Single 05 is true; the packed bytes 00 80 01 hold two
  // values, 0 and 128, so false and true; the last single 00 is false.
  ASSERT_FALSE(booleans.Unmarshal(bytes("10 05 12 03 00 80 01 10 00")));
  EXPECT_EQ(booleans.Values, (std::vector<bool>{true, false, true, false}));

  ReadResponse_IntegerPointsFrame integers;
  ASSERT_FALSE(integers.Unmarshal(bytes("12 02 01 02 10 ff ff ff ff ff ff ff ff ff 01")));
  EXPECT_EQ(integers.Values, (std::vector<int64_t>{1, 2, -1}));
}

TEST(StorageCommonDecoding, MergesAppendsAndReplaces) {
  // Two float_points members: only the second stays.
  ReadResponse_Frame frame;
  // The first member's payload, 12 00, is a packed value list with no elements. The second holds
  // one packed timestamp, 7.
  ASSERT_FALSE(frame.Unmarshal(bytes("12 02 12 00 12 0a 0a 08 07 00 00 00 00 00 00 00")));
  ASSERT_NE(frame.GetFloatPoints(), nullptr);
  EXPECT_EQ(frame.GetFloatPoints()->Timestamps, (std::vector<int64_t>{7}));
  EXPECT_TRUE(frame.GetFloatPoints()->Values.empty());

  // Decoding into a response that holds frames appends to them.
  ReadResponse response;
  response.Frames.emplace_back();
  // The two empty frames on the wire join the one already held, which makes three.
  ASSERT_FALSE(response.Unmarshal(bytes("0a 00 0a 00")));
  EXPECT_EQ(response.Frames.size(), 3u);

  // Two range fields merge: the later one replaces only what it carries.
  ReadFilterRequest request;
  // The first range gives Start 5 and End 6. The second carries only End 9, so Start stays 5 and
  // is not reset to zero.
  ASSERT_FALSE(request.Unmarshal(bytes("12 04 08 05 10 06 12 02 10 09")));
  EXPECT_EQ(request.Range.Start, 5);
  EXPECT_EQ(request.Range.End, 9);

  // Map entries: a value alone goes under the empty key; a repeated key
  // keeps the later value.
  CapabilitiesResponse caps;
  ASSERT_FALSE(caps.Unmarshal(bytes("0a 03 12 01 76 0a 06 0a 01 6b 12 01 31 0a 06 0a 01 6b 12 01 32")));
  EXPECT_EQ(caps.Caps, (std::unordered_map<std::string, std::string>{{"", "v"}, {"k", "2"}}));

  // A tag key present with length 0 is empty and is left out when written.
  Tag tag = tagOf("old", "");
  // Key starts as "old" to show that a zero-length field overwrites what the record held.
  ASSERT_FALSE(tag.Unmarshal(bytes("0a 00")));
  EXPECT_EQ(tag.Key, "");
  EXPECT_EQ(hex(tag.Marshal().value()), "");

  // Enums take the low 32 bits of a sign-widened value.
  ReadResponse_SeriesFrame series;
  // The varint is 2^64 - 2, whose low 32 bits, 0xfffffffe, read as -2.
  ASSERT_FALSE(series.Unmarshal(bytes("10 fe ff ff ff ff ff ff ff ff 01")));
  EXPECT_EQ(series.DataType, -2);
}

TEST(StorageCommonDecoding, UnlistedFieldsAreSkippedWhole) {
  // Field 15 holding a group, then field 1 of a range.
  TimestampRange range;
  // 7b opens group 15 and 7c closes it. The 08 01 between them belongs to the group and must not
  // be taken for Start, which comes from 08 03.
  ASSERT_FALSE(range.Unmarshal(bytes("7b 08 01 7c 08 03")));
  EXPECT_EQ(range.Start, 3);
  // Every wire type that can be skipped, in a tag: 0, 1, 2, 5 and a nested group.
  Tag tag;
  // In order: field 3 as varint 150, field 4 with eight bytes, field 5 with a length of 1, field 6
  // with four bytes, then group 7 (3b to 3c) around an empty group 8 (43 44). The key field comes
  // last, so it is found only if each skip ends on the right byte.
  ASSERT_FALSE(tag.Unmarshal(bytes("18 96 01 21 01 02 03 04 05 06 07 08 2a 01 00 35 00 00 00 00 "
                                   "3b 43 44 3c 0a 01 6b")));
  EXPECT_EQ(tag.Key, "k");
  // Inside a map entry other numbers, 0 included, are skipped too.
  CapabilitiesResponse caps;
  // The entry's seven bytes are field 0 with varint 5, the key "a", and field 3 with varint 1. Tag
  // 0 is an error at the top level of a record but is skipped here, and the missing value becomes
  // empty.
  ASSERT_FALSE(caps.Unmarshal(bytes("0a 07 00 05 0a 01 61 18 01")));
  EXPECT_EQ(caps.Caps, (std::unordered_map<std::string, std::string>{{"a", ""}}));
}

TEST(StorageCommonDecoding, VarintLimits) {
  TimestampRange range;
  // The tenth byte, 7f, has no continuation bit, so the varint ends there without an overflow.
  // Only a continuation bit on the tenth byte makes it one.
  ASSERT_FALSE(range.Unmarshal(bytes("08 ff ff ff ff ff ff ff ff ff 7f")));
  EXPECT_EQ(range.Start, -1);  // the tenth byte adds only its lowest bit
  ASSERT_FALSE(range.Unmarshal(bytes("10 80 80 00")));  // needless continuation bytes
  EXPECT_EQ(range.End, 0);
}

// ---- Every failure, with its precedence ----

struct FailureCase {
  const char* name;
  // Type-erased, so that cases for different record types fit in one array.
  std::function<Error(std::string_view)> decode;
  const char* input;
  // Compared in full for each case, also where an identity is given.
  std::string text;
  const ErrorDef* identity;  // null when the failure is formatted
};

// Makes a decoder for one record type. Each call decodes into a fresh record and drops it, so one
// case cannot affect the next.
template <typename M>
std::function<Error(std::string_view)> into() {
  return [](std::string_view in) {
    M m;
    return m.Unmarshal(in);
  };
}

// Where two failures could apply, the table fixes which is reported. Ten continuation bytes at the
// end of input are an overflow, not an unexpected EOF. Key 04 is both an end group and tag 0, and
// the end group wins. A nested failure comes up unchanged, under the name of the inner record.
TEST(StorageCommonDecoding, Failures) {
  const ErrorDef* overflow = &ErrIntOverflowStorageCommon;
  const ErrorDef* invalidLength = &ErrInvalidLengthStorageCommon;
  // End of input uses a shared error, while the other two belong to this schema file.
  const ErrorDef* eof = &ErrUnexpectedEOF;
  // Some inputs need working out. Twelve packed bytes hold one 8-byte element and four bytes of a
  // second. Length ff (eight times) 7f is 2^63 - 1, positive by itself, but it overflows once
  // added to the read position, so it counts as an invalid length. Key fa ff ff ff 7f is
  // 0x7fffffffa: its low three bits give wire type 2 and the rest, 0xffffffff, reads as tag -1.
  const FailureCase cases[] = {
      {"overflow before end of input", into<TimestampRange>(), "08 ff ff ff ff ff ff ff ff ff ff",
       "proto: integer overflow", overflow},
      {"overflow in a key", into<Tag>(), "ff ff ff ff ff ff ff ff ff ff 01", "proto: integer overflow", overflow},
      {"varint cut off", into<TimestampRange>(), "08 80", "unexpected EOF", eof},
      {"key cut off", into<Tag>(), "80", "unexpected EOF", eof},
      {"payload beyond the end", into<Tag>(), "0a 05 61", "unexpected EOF", eof},
      {"fixed32 cut off", into<ReadGroupRequest>(), "3d 01 02 03", "unexpected EOF", eof},
      {"sfixed64 element cut off", into<ReadResponse_FloatPointsFrame>(), "09 01 02", "unexpected EOF", eof},
      {"packed sfixed64 of 12 bytes", into<ReadResponse_FloatPointsFrame>(),
       "0a 0c 00 00 00 00 00 00 00 00 00 00 00 00 12 00", "unexpected EOF", eof},
      {"packed varint crossing its payload", into<ReadResponse_IntegerPointsFrame>(), "12 01 80 01",
       "unexpected EOF", eof},
      {"packed varint overflow", into<ReadResponse_UnsignedPointsFrame>(),
       "12 0b ff ff ff ff ff ff ff ff ff ff 01", "proto: integer overflow", overflow},
      {"map entry string crossing the entry", into<CapabilitiesResponse>(), "0a 02 0a 01 61",
       "unexpected EOF", eof},
      {"map entry key crossing the entry", into<CapabilitiesResponse>(), "0a 01 80 01", "unexpected EOF", eof},
      {"map entry skipped field crossing the entry", into<CapabilitiesResponse>(), "0a 02 18 80 01",
       "unexpected EOF", eof},
      {"end group in a map entry", into<CapabilitiesResponse>(), "0a 01 1c", "proto: unexpected end of group",
       &ErrUnexpectedEndOfGroupStorageCommon},
      {"negative length", into<Tag>(), "0a ff ff ff ff ff ff ff ff ff 01",
       "proto: negative length found during unmarshaling", invalidLength},
      {"length overflowing the end", into<Tag>(), "0a ff ff ff ff ff ff ff ff 7f",
       "proto: negative length found during unmarshaling", invalidLength},
      {"skipped length negative", into<Tag>(), "1a ff ff ff ff ff ff ff ff ff 01",
       "proto: negative length found during unmarshaling", invalidLength},
      {"end group key", into<TimestampRange>(), "0c", "proto: TimestampRange: wiretype end group for non-group",
       nullptr},
      {"end group before the tag check", into<Tag>(), "04", "proto: Tag: wiretype end group for non-group",
       nullptr},
      {"frame's own name", into<ReadResponse_Frame>(), "3c", "proto: Frame: wiretype end group for non-group",
       nullptr},
      {"tag 0", into<Tag>(), "00", "proto: Tag: illegal tag 0 (wire type 0)", nullptr},
      {"negative tag", into<StringValuesResponse>(), "fa ff ff ff 7f",
       "proto: StringValuesResponse: illegal tag -1 (wire type 2)", nullptr},
      {"start group on a declared field", into<ReadResponse_FloatPointsFrame>(), "0b",
       "proto: wrong wireType = 3 for field Timestamps", nullptr},
      {"varint for a list of bytes", into<ReadResponse_GroupFrame>(), "10 00",
       "proto: wrong wireType = 0 for field PartitionKeyVals", nullptr},
      {"varint for hints", into<ReadGroupRequest>(), "38 01", "proto: wrong wireType = 0 for field Hints", nullptr},
      {"fixed64 for an enum", into<ReadGroupRequest>(), "29", "proto: wrong wireType = 1 for field Group", nullptr},
      {"string for the source", into<TagKeysRequest>(), "08 00", "proto: wrong wireType = 0 for field TagsSource",
       nullptr},
      {"caps by varint", into<CapabilitiesResponse>(), "08 00", "proto: wrong wireType = 0 for field Caps",
       nullptr},
      {"bool values by fixed64", into<ReadResponse_BooleanPointsFrame>(), "11",
       "proto: wrong wireType = 1 for field Values", nullptr},
      {"illegal wire type skipped", into<ReadResponse>(), "7e", "proto: illegal wireType 6", nullptr},
      {"wire type 7 skipped", into<Aggregate>(), "17", "proto: illegal wireType 7", nullptr},
      {"group never closed", into<Aggregate>(), "7b 08 01", "unexpected EOF", eof},
      {"skipped fixed32 beyond the end", into<Aggregate>(), "7d 00", "unexpected EOF", eof},
      {"inner failure passed up", into<ReadResponse>(), "0a 01 04",
       "proto: Frame: wiretype end group for non-group", nullptr},
      {"inner range failure", into<ReadFilterRequest>(), "12 02 08 80", "unexpected EOF", eof},
      {"inner series tag failure", into<ReadResponse>(), "0a 05 0a 03 0a 01 00",
       "proto: Tag: illegal tag 0 (wire type 0)", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = c.decode(bytes(c.input));
    // ASSERT leaves the whole test, so a case that decodes without error stops the cases after it.
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.text);
    if (c.identity != nullptr) {
      // Text alone does not tell the errors of two schema files apart, so the identity is checked
      // as well.
      EXPECT_TRUE(err.is(*c.identity));
    }
  }
}

TEST(StorageCommonDecoding, FailureKeepsWhatCameBefore) {
  StringValuesResponse values;
  // Two complete strings, then a length of 5 with no bytes behind it. The failure must not roll
  // back the two already appended.
  EXPECT_TRUE(values.Unmarshal(bytes("0a 01 61 0a 01 62 0a 05")));
  EXPECT_EQ(values.Values, (std::vector<std::string>{"a", "b"}));
  ReadResponse_FloatPointsFrame frame;
  // The same holds inside one packed field: the first eight bytes give 1, and the four left over
  // cause the failure.
  EXPECT_TRUE(frame.Unmarshal(bytes("0a 0c 01 00 00 00 00 00 00 00 00 00 00 00")));
  EXPECT_EQ(frame.Timestamps, (std::vector<int64_t>{1}));
}

TEST(StorageCommonDecoding, FileErrorsAreDistinctButAlike) {
  Tag tag;
  Error fromStorage = tag.Unmarshal(bytes("0a ff ff ff ff ff ff ff ff ff 01"));
  Predicate predicate;
  // Both schema files word this error alike but define it separately, so code that tests with is()
  // must name the definition of the file that decoded the record.
  Error fromPredicate = predicate.Unmarshal(bytes("0a ff ff ff ff ff ff ff ff ff 01"));
  EXPECT_EQ(fromStorage.text(), fromPredicate.text());
  EXPECT_TRUE(fromStorage.is(ErrInvalidLengthStorageCommon));
  EXPECT_TRUE(fromPredicate.is(ErrInvalidLengthPredicate));
  EXPECT_FALSE(fromPredicate.is(ErrInvalidLengthStorageCommon));
}

// ---- Routines of the schema file ----

TEST(StorageCommonRoutines, VarintSizesAndWriting) {
  // Each byte carries seven bits, so the size steps up just past 127 and 16383. Nine bytes reach
  // 2^63 - 1, and the top bit needs a tenth.
  const std::pair<uint64_t, size_t> sizes[] = {
      {0, 1}, {127, 1}, {128, 2}, {16383, 2}, {16384, 3}, {(uint64_t{1} << 63) - 1, 9}, {uint64_t{1} << 63, 10},
      {std::numeric_limits<uint64_t>::max(), 10}};
  for (auto [value, size] : sizes) EXPECT_EQ(sovStorageCommon(value), size) << value;

  uint8_t buffer[6] = {0xee, 0xee, 0xee, 0xee, 0xee, 0xee};
  // The offset is the position just past the varint, and the start is returned: 300 takes two
  // bytes, so it fills 3 and 4 and leaves byte 5 alone. Backward writers can pass the result on as
  // the next offset.
  EXPECT_EQ(encodeVarintStorageCommon(buffer, 5, 300), 3u);
  EXPECT_EQ(hex({reinterpret_cast<char*>(buffer), 6}), "ee ee ee ac 02 ee");
}

TEST(StorageCommonRoutines, SkipCountsOneFieldWithItsKey) {
  // Each count includes the key and stops before whatever follows. In the last input, 0b opens
  // group 1, 08 01 is a field, 13 14 is an empty group 2 and 0c closes group 1: six bytes, without
  // the trailing 00.
  const std::pair<const char*, size_t> cases[] = {
      {"08 96 01 ff", 3}, {"09 00 00 00 00 00 00 00 00", 9}, {"0a 02 61 62 00", 4},
      {"0d 00 00 00 00", 5}, {"0b 08 01 13 14 0c 00", 6},  // nested groups close innermost first
  };
  for (auto [input, count] : cases) {
    auto skipped = skipStorageCommon(bytes(input));
    ASSERT_TRUE(skipped) << input << ": " << skipped.error().text();
    EXPECT_EQ(*skipped, count) << input;
  }
  // An end group with none open has its own error, whereas a group still open when the input ends
  // is an unexpected EOF.
  EXPECT_TRUE(skipStorageCommon(bytes("0c")).error().is(ErrUnexpectedEndOfGroupStorageCommon));
  EXPECT_TRUE(skipStorageCommon(bytes("0b 08 01")).error().is(ErrUnexpectedEOF));
  EXPECT_EQ(skipStorageCommon(bytes("0e")).error().text(), "proto: illegal wireType 6");
}

// ---- Record-side operations ----

TEST(StorageCommonRecords, ResetAndOneofGetters) {
  ReadFilterRequest request;
  request.Range.Start = 4;
  request.ReadSource = AnyMessage("t", "");
  request.Predicate.emplace();
  request.Reset();
  // Range has no absent state, so Reset brings it back to zeros, while the optionals become empty.
  EXPECT_EQ(request.Range, TimestampRange{});
  EXPECT_FALSE(request.ReadSource.has_value());
  EXPECT_FALSE(request.Predicate.has_value());

  ReadResponse_Frame floats = frameOf(ReadResponse_Frame_FloatPoints{ReadResponse_FloatPointsFrame{}});
  EXPECT_EQ(floats.GetSeries(), nullptr);
  EXPECT_NE(floats.GetFloatPoints(), nullptr);
  EXPECT_EQ(ReadResponse_Frame{}.GetData(), nullptr);

  // A set member without its frame is still the set member.
  ReadResponse_Frame nullSeries = frameOf(ReadResponse_Frame_Series{});
  ASSERT_NE(nullSeries.GetData(), nullptr);
  EXPECT_TRUE(std::holds_alternative<ReadResponse_Frame_Series>(*nullSeries.GetData()));
  EXPECT_EQ(nullSeries.GetSeries(), nullptr);

  auto wrappers = ReadResponse_Frame::XXX_OneofWrappers();
  // One entry for each of the seven member kinds; the unset state has none.
  ASSERT_EQ(wrappers.size(), 7u);
  EXPECT_TRUE(std::holds_alternative<ReadResponse_Frame_Group>(wrappers[0]));
  EXPECT_TRUE(std::holds_alternative<ReadResponse_Frame_StringPoints>(wrappers[6]));
}

TEST(StorageCommonRecords, EnumTextForms) {
  // A number without a name prints as decimal, since a decoded enum may hold any 32-bit value.
  EXPECT_EQ(String(static_cast<ReadGroupRequest_Group>(1)), "1");
  EXPECT_EQ(String(GroupBy), "GROUP_BY");
  EXPECT_EQ(String(AggregateTypeCount), "COUNT");
  EXPECT_EQ(String(DataTypeUnsigned), "UNSIGNED");
  EXPECT_EQ(String(static_cast<ReadResponse_DataType>(-3)), "-3");
  EXPECT_EQ(ReadGroupRequest_Group_value.at("GROUP_BY"), 2);
  EXPECT_EQ(ReadResponse_FrameType_name.at(1), "POINTS");
  // The path is the index of the enclosing message, then that of the enum within it. DataType
  // below gives {4, 1} because FrameType comes first in ReadResponse.
  EXPECT_EQ(EnumDescriptor(GroupNone).second, (std::vector<int>{1, 0}));
  EXPECT_EQ(EnumDescriptor(AggregateTypeNone).second, (std::vector<int>{2, 0}));
  EXPECT_EQ(EnumDescriptor(DataTypeFloat).second, (std::vector<int>{4, 1}));
}

TEST(StorageCommonRecords, TextFormIsTheRuntimesOneLine) {
  ReadGroupRequest request;
  request.GroupKeys = {"host"};
  request.Group = GroupBy;
  request.Hints = HintFlags(5);
  // The range is always present, so it prints even when empty. Hints print as the number 5 and not
  // as flag names, while Group prints its name.
  EXPECT_EQ(request.String(), "range { } group_keys: \"host\" group: GROUP_BY hints: 5");
  // Text fields holding bytes that are not UTF-8 print escaped.
  CapabilitiesResponse caps;
  caps.Caps = {{"b\xff", "\x80"}, {"a", "x"}};
  // Entries print in key order. Bytes that are not UTF-8 become three octal digits: 0xff is 377
  // and 0x80 is 200.
  EXPECT_EQ(caps.String(), "caps { key: \"a\" value: \"x\" } caps { key: \"b\\377\" value: \"\\200\" }");
  ReadResponse response;
  response.Frames.push_back(frameOf(ReadResponse_Frame_IntegerPoints{pointsOf<ReadResponse_IntegerPointsFrame>({1}, std::vector<int64_t>{-2})}));
  EXPECT_EQ(response.String(), "frames { integer_points { timestamps: 1 values: -2 } }");
}

TEST(StorageCommonRecords, DescriptorIsTheCompressedSchemaFile) {
  auto [compressed, path] = ReadResponse_StringPointsFrame{}.Descriptor();
  // StringPointsFrame is nested message 7 of message 4, ReadResponse.
  EXPECT_EQ(path, (std::vector<int>{4, 7}));
  EXPECT_EQ(TagValuesRequest{}.Descriptor().second, (std::vector<int>{8}));
  auto raw = protocodec::gunzip(compressed);
  ASSERT_TRUE(raw);
  // The serialized file record names the file and its predicate import.
  EXPECT_NE(raw->find("storage_common.proto"), std::string::npos);
  // In a serialized file descriptor, imports are field 3: key 0x1a, then the length 0x0f, as
  // "predicate.proto" has 15 characters.
  EXPECT_NE(raw->find("\x1a\x0fpredicate.proto"), std::string::npos);
  EXPECT_EQ(raw->find("storage/reads"), std::string::npos);
  EXPECT_EQ(protocodec::registeredFile("storage_common.proto"), compressed);
}

TEST(StorageCommonRecords, RuntimeHooks) {
  TimestampRange a;
  a.Start = 1;
  TimestampRange b;
  b.End = 2;
  // A zero scalar in the source counts as not set, so b's Start of 0 leaves a's 1 in place.
  ASSERT_FALSE(a.XXX_Merge(b));
  EXPECT_EQ(a.Start, 1);
  EXPECT_EQ(a.End, 2);
  EXPECT_EQ(a.XXX_Size(), 4u);

  std::string buffer;
  buffer.reserve(a.Size());
  EXPECT_EQ(hex(a.XXX_Marshal(buffer, false).value()), "08 01 10 02");
  // The second argument asks for deterministic output, which changes nothing for a record without
  // a map.
  EXPECT_EQ(hex(a.XXX_Marshal(buffer, true).value()), "08 01 10 02");

  // The runtime's merge merges oneof messages, where decoding replaces.
  ReadResponse_Frame into = frameOf(ReadResponse_Frame_StringPoints{pointsOf<ReadResponse_StringPointsFrame>({1}, std::vector<std::string>{})});
  // Each side fills a different list, so the merged frame shows both only if the two frames were
  // really merged; replacing would lose the timestamp 1.
  ReadResponse_Frame from = frameOf(ReadResponse_Frame_StringPoints{pointsOf<ReadResponse_StringPointsFrame>({}, std::vector<std::string>{"x"})});
  ASSERT_FALSE(into.XXX_Merge(from));
  ASSERT_NE(into.GetStringPoints(), nullptr);
  EXPECT_EQ(into.GetStringPoints()->Timestamps, (std::vector<int64_t>{1}));
  EXPECT_EQ(into.GetStringPoints()->Values, (std::vector<std::string>{"x"}));

  TagKeysRequest request;
  ASSERT_FALSE(request.XXX_Unmarshal(bytes("12 02 08 07")));
  EXPECT_EQ(request.Range.Start, 7);
}

TEST(StorageCommonRecords, RegistrationOrder) {
  // The whole list is compared, order included. Another schema registered in the same test binary,
  // or a reordered declaration, would change it. The predicate schema's entries come first.
  std::vector<std::string> enums = protocodec::registeredEnums();
  const std::vector<std::string> expectedEnums = {
      "zidurorazu.platform.storage.Node_Type",
      "zidurorazu.platform.storage.Node_Comparison",
      "zidurorazu.platform.storage.Node_Logical",
      "zidurorazu.platform.storage.ReadGroupRequest_Group",
      "zidurorazu.platform.storage.ReadGroupRequest_HintFlags",
      "zidurorazu.platform.storage.Aggregate_AggregateType",
      "zidurorazu.platform.storage.ReadResponse_FrameType",
      "zidurorazu.platform.storage.ReadResponse_DataType",
  };
  EXPECT_EQ(enums, expectedEnums);
  std::vector<std::string> types = protocodec::registeredTypes();
  std::vector<std::string> expectedTypes;
  // CapabilitiesResponse.CapsEntry is the entry type of the Caps map. It is registered by name
  // although the map is held as a plain unordered_map.
  for (const char* name :
       {"Node", "Predicate", "ReadFilterRequest", "ReadGroupRequest", "Aggregate", "Tag", "ReadResponse",
        "ReadResponse.Frame", "ReadResponse.GroupFrame", "ReadResponse.SeriesFrame",
        "ReadResponse.FloatPointsFrame", "ReadResponse.IntegerPointsFrame", "ReadResponse.UnsignedPointsFrame",
        "ReadResponse.BooleanPointsFrame", "ReadResponse.StringPointsFrame", "CapabilitiesResponse",
        "CapabilitiesResponse.CapsEntry", "TimestampRange", "TagKeysRequest", "TagValuesRequest",
        "StringValuesResponse"}) {
    expectedTypes.push_back(std::string("zidurorazu.platform.storage.") + name);
  }
  EXPECT_EQ(types, expectedTypes);
  EXPECT_EQ(protocodec::registeredFiles(), (std::vector<std::string>{"predicate.proto", "storage_common.proto"}));
  // The hint-flag and frame-type enums type no field but are registered.
  EXPECT_NE(protocodec::registeredEnumValues("zidurorazu.platform.storage.ReadResponse_FrameType"), nullptr);
}

TEST(StorageCommonRecordsDeathTest, DuplicateEnumRegistrationIsFatal) {
  // The statement runs in a child process, so the abort does not end the test run and the parent's
  // registry stays as it was.
  EXPECT_DEATH(protocodec::registerEnum("zidurorazu.platform.storage.Aggregate_AggregateType",
                                        Aggregate_AggregateType_name, Aggregate_AggregateType_value),
               "proto: duplicate enum registered: zidurorazu.platform.storage.Aggregate_AggregateType");
}

}  // namespace
}  // namespace korvand::storage::reads::datatypes
