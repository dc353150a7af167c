/*
 * Pins the byte form of series keys and the behaviour of the code that writes and reads them. The
 * exact-bytes test ties `keyOf` to hand-written literals, and later tests then use `keyOf` for
 * their inputs and expected values. From there the tests go from the size field and the length
 * limits, through batches, to parsing whole keys and walking them field by field. The last test
 * feeds damaged bytes to the parser, which must refuse them. The tests share no state, so they can
 * run in any order.
 */
#include "tsdb/series_key.h"
#include "tsdb/testing/builders.h"

#include <gtest/gtest.h>

namespace korvand::tsdb {
namespace {

using namespace testing;

using models::newTag;
using models::Tags;
using namespace std::string_literals;

TEST(SeriesKey, EncodesToTheExactBytes) {
  struct Case {
    std::string name;
    Tags tags;
    std::string bytes;
  };
  // The `s` suffix keeps the zero bytes, at which a plain literal would be cut. Literals are split
  // where the next character is a hexadecimal digit, or `\x03` would swallow the c of cpu. In the
  // first case the size is 2+3 for the name, 1 for the tag count, 2+4 for the tag key and 2+1 for
  // the value: 15, or 0x0f.
  const Case cases[] = {
      {"cpu", {newTag("host", "a")}, "\x0f\x00\x03" "cpu\x01\x00\x04" "host\x00\x01" "a"s},
      {"m", {}, "\x04\x00\x01m\x00"s},
      {"", {}, "\x03\x00\x00\x00"s},
      // Tags keep the order they are given in.
      {"m", {newTag("z", ""), newTag("a", "1")}, "\x0f\x00\x01m\x02\x00\x01z\x00\x00\x00\x01" "a\x00\x01" "1"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keyOf(c.name, c.tags), c.bytes);
    // The computed size covers the leading uvarint too: 16 for the first case, whose size field
    // says 15.
    EXPECT_EQ(SeriesKeySize(c.name, c.tags), static_cast<int64_t>(c.bytes.size()));
  }
}

TEST(SeriesKey, SizeFieldCrossesIntoTwoBytes) {
  // name of 123 bytes: 2 + 123 + 1 (tag count) = 126 bytes after the size.
  struct Case {
    std::size_t nameLength;
    std::string prefix;
  };
  // A uvarint byte carries 7 bits. A name of 124 bytes makes 127, the last size to fit one byte;
  // 125 makes 128, written as 0x80 0x01, so the whole key grows by two bytes for one more byte of
  // name.
  const Case cases[] = {{124, "\x7f"s}, {125, "\x80\x01"s}, {126, "\x81\x01"s}};
  for (const auto& c : cases) {
    const std::string key = keyOf(std::string(c.nameLength, 'n'), {});
    EXPECT_EQ(key.substr(0, c.prefix.size()), c.prefix) << c.nameLength;
    EXPECT_EQ(static_cast<int64_t>(key.size()), SeriesKeySize(std::string(c.nameLength, 'n'), {}));
    // The trailing bytes show that the key's end comes from its size field and not from the end of
    // the input.
    EXPECT_EQ(ReadSeriesKey(key + "rest").first, key);
  }
}

TEST(SeriesKey, AppendGrowsOnceAndKeepsWhatWasThere) {
  std::string dst = "prefix";
  ASSERT_TRUE(AppendSeriesKey(dst, "m", {}).ok());
  EXPECT_EQ(dst, "prefix\x04\x00\x01m\x00"s);
  std::string fresh;
  ASSERT_TRUE(AppendSeriesKey(fresh, "cpu", {newTag("host", "a")}).ok());
  // This key takes 16 bytes, one for the size and 15 after it.
  EXPECT_GE(fresh.capacity(), 16u);
}

TEST(SeriesKey, OversizedFieldsAreRefusedBeforeAnythingIsWritten) {
  // One byte more than a 16-bit length field can express; `max` is the longest length it can.
  const std::string big(65536, 'x');
  const std::string max(65535, 'x');
  struct Case {
    // Views `big` or `max`, which therefore have to outlive the cases.
    std::string_view name;
    Tags tags;
    bool ok;
  };
  const Case cases[] = {
      {max, {newTag(max, max)}, true},
      {big, {}, false},
      {"m", {newTag(big, "v")}, false},
      {"m", {newTag("k", big)}, false},
  };
  for (const auto& c : cases) {
    std::string dst = "kept";
    Error err = AppendSeriesKey(dst, c.name, c.tags);
    EXPECT_EQ(err.ok(), c.ok) << err.text();
    if (!c.ok) {
      EXPECT_EQ(dst, "kept");
    }
    // The batch path must enforce the same limit as the append path.
    auto batch = GenerateSeriesKeys({std::string(c.name)}, {c.tags});
    EXPECT_EQ(batch.has_value(), c.ok);
  }
}

TEST(SeriesKey, GenerateMakesOneBufferOfAllKeys) {
  const std::vector<std::string> names = {"cpu", "m", "mem"};
  const std::vector<Tags> tags = {{newTag("host", "a")}, {}, {newTag("a", "1"), newTag("b", "2")}};
  // The third key takes 19 bytes, so the batch is 16 + 5 + 19 = 40 bytes, with keys starting at 0,
  // 16 and 21.
  EXPECT_EQ(SeriesKeysSize(names, tags), 16 + 5 + SeriesKeySize("mem", tags[2]));
  auto batch = GenerateSeriesKeys(names, tags);
  ASSERT_TRUE(batch.has_value());
  ASSERT_EQ(batch->keys.size(), 3u);
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(batch->keys[i], keyOf(names[i], tags[i]));
  // Back to back in the one buffer.
  EXPECT_EQ(batch->keys[0].data(), batch->storage.get());
  EXPECT_EQ(batch->keys[1].data(), batch->keys[0].data() + batch->keys[0].size());
  // Three names with one tag list cannot be paired, so the call fails.
  EXPECT_FALSE(GenerateSeriesKeys(names, {tags[0]}).has_value());
}

TEST(SeriesKey, FieldsOfEveryShortLengthRoundTrip) {
  // Short fields are copied word-wise, long ones by a block copy: every
  // length up to past the longest short one, each byte distinct, back to
  // back in one batch so that a copy running long would overwrite the
  // next key's bytes.
  std::vector<std::string> names;
  std::vector<Tags> tags;
  auto field = [](std::size_t length, char first) {
    std::string bytes;
    for (std::size_t i = 0; i < length; ++i) bytes.push_back(static_cast<char>(first + i));
    return bytes;
  };
  for (std::size_t length = 0; length <= 40; ++length) {
    names.push_back(field(length, 'A'));
    // The value shrinks as the name and tag key grow, so the lengths are mixed within a key and
    // both ends include an empty field. The key takes 48 + length bytes, 88 at most, which keeps
    // its size field to one byte.
    tags.push_back({newTag(field(length, 'a'), field(40 - length, '0'))});
  }
  auto batch = GenerateSeriesKeys(names, tags);
  ASSERT_TRUE(batch.has_value());
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto [name, parsed] = ParseSeriesKey(batch->keys[i]);
    EXPECT_EQ(name, names[i]) << i;
    ASSERT_EQ(parsed.size(), 1u) << i;
    EXPECT_EQ(parsed[0].Key, tags[i][0].Key) << i;
    EXPECT_EQ(parsed[0].Value, tags[i][0].Value) << i;
    EXPECT_EQ(batch->keys[i], keyOf(names[i], tags[i])) << i;
  }
}

TEST(SeriesKey, ParseGivesViewsIntoTheKey) {
  const std::string key = keyOf("cpu", {newTag("host", "a"), newTag("region", "")});
  auto [name, tags] = ParseSeriesKey(key);
  EXPECT_EQ(name, "cpu");
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0], (SeriesTag{"host", "a"}));
  EXPECT_EQ(tags[1], (SeriesTag{"region", ""}));
  // One size byte and two name length bytes come before the name.
  EXPECT_EQ(name.data(), key.data() + 3);
  EXPECT_GE(tags[0].Key.data(), key.data());
  // The last value is empty and may start exactly at the key's end, hence the + 1.
  EXPECT_LT(tags[1].Value.data(), key.data() + key.size() + 1);

  // The reused list is resized to the tag count.
  std::vector<SeriesTag> reused(5);
  std::string_view reusedName;
  EXPECT_TRUE(parseSeriesKey(keyOf("m", {}), reusedName, reused));
  EXPECT_TRUE(reused.empty());
}

TEST(SeriesKey, ReadersWalkTheFields) {
  const std::string key = keyOf("cpu", {newTag("host", "a")});
  auto [size, afterSize] = ReadSeriesKeyLen(key);
  EXPECT_EQ(size, 15);
  // Each reader expects the remainder of the one before it, so the order has to follow the layout:
  // size, name, tag count, tags.
  auto [name, afterName] = ReadSeriesKeyMeasurement(afterSize);
  EXPECT_EQ(name, "cpu");
  auto [tagN, afterTagN] = ReadSeriesKeyTagN(afterName);
  EXPECT_EQ(tagN, 1);
  auto tag = ReadSeriesKeyTag(afterTagN);
  EXPECT_EQ(tag.key, "host");
  EXPECT_EQ(tag.value, "a");
  EXPECT_TRUE(tag.remainder.empty());
}

// Damaged keys: every reader stays inside the bytes it is given.
TEST(SeriesKey, MalformedKeysParseAsFarAsTheyGoAndNoFurther) {
  const std::string whole = keyOf("cpu", {newTag("host", "a")});
  struct Case {
    std::string label;
    std::string key;
  };
  // Most cases break one promise of the layout: the cut key announces 15 bytes but has 9 left, and
  // the large count claims 127 tags with no bytes to hold them. The huge count decodes to 2^63 -
  // 1, so nothing may be allocated from it unchecked. The last size runs to eleven bytes, while a
  // 64-bit uvarint has at most ten.
  const Case cases[] = {
      {"empty", ""},
      {"size only", "\x05"s},
      {"cut off", whole.substr(0, 10)},
      {"name past the end", "\x04\x00\x09m\x00"s},
      {"tag count too large", "\x04\x00\x01m\x7f"s},
      {"huge tag count", "\x0d\x00\x01m\xff\xff\xff\xff\xff\xff\xff\xff\x7f\x00\x00"s},
      {"value past the end", "\x09\x00\x01m\x01\x00\x01k\x00\x09"s},
      {"bytes left over", "\x05\x00\x01m\x00z"s},
      {"size overflow", std::string(10, '\xff') + "\x01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A copy of exact length, so a sanitizer sees any read past it.
    auto bytes = std::make_unique<char[]>(c.key.size() + 1);
    std::copy(c.key.begin(), c.key.end(), bytes.get());
    const std::string_view view(bytes.get(), c.key.size());
    std::string_view name;
    std::vector<SeriesTag> tags;
    EXPECT_FALSE(parseSeriesKey(view, name, tags));
    for (const auto& tag : tags) {
      EXPECT_GE(tag.Key.data() + tag.Key.size(), view.data());
      EXPECT_LE(tag.Value.data() + tag.Value.size(), view.data() + view.size());
    }
  }
  // A list reused from a longer key keeps nothing of it.
  std::vector<SeriesTag> reused;
  std::string_view reusedName;
  const std::string longer = keyOf("m", {models::newTag("a", "1"), models::newTag("b", "2")});
  EXPECT_TRUE(parseSeriesKey(longer, reusedName, reused));
  const std::string cut = "\x09\x00\x01m\x01\x00\x09" "abc"s;  // the tag key runs past the end
  EXPECT_FALSE(parseSeriesKey(cut, reusedName, reused));
  // The list held two tags and the cut key announces one. The null value below shows that the old
  // "1" in that slot was overwritten as well.
  ASSERT_EQ(reused.size(), 1u);
  EXPECT_EQ(reused[0].Value.data(), nullptr);
  // One byte short of the whole 16 gives a null key, not a shortened one.
  EXPECT_EQ(ReadSeriesKey(whole.substr(0, 15)).first.data(), nullptr);
  std::string_view name;
  std::vector<SeriesTag> tags;
  // The undamaged key parses, so the refusal of its cut copy above comes from the missing bytes.
  EXPECT_TRUE(parseSeriesKey(whole, name, tags));
}

}  // namespace
}  // namespace korvand::tsdb
