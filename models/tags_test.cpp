/*
 * Exercises editing, text forms and the escaped key text of Tags. Most tests build a list with
 * `of`, which appends without sorting, and compare it with another list built the same way, so
 * equality checks order as well as content. That also lets a test hold repeated or unsorted keys
 * on purpose.
 */
#include "models/tags.h"

#include <gtest/gtest.h>

namespace korvand::models {
namespace {

// Appends in the order given and keeps repeats, so an expected list must spell out the exact order
// that the call under test has to produce.
Tags of(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  Tags tags;
  for (auto [k, v] : pairs) tags.push_back(newTag(k, v));
  return tags;
}

TEST(TagsEdit, SetKeepsOrder) {
  Tags tags = of({{"a", "1"}, {"c", "3"}});
  tags.set("b", "2");
  EXPECT_EQ(tags, of({{"a", "1"}, {"b", "2"}, {"c", "3"}}));
  tags.set("c", "30");  // existing key: value replaced in place
  EXPECT_EQ(tags, of({{"a", "1"}, {"b", "2"}, {"c", "30"}}));
  // A key that sorts before all the others moves to the front, and its empty value is stored
  // rather than dropped.
  tags.set("0", "");
  EXPECT_EQ(tags.keys(), (std::vector<std::string>{"0", "a", "b", "c"}));
}

TEST(TagsEdit, GetAndRemove) {
  Tags tags = of({{"host", "a"}, {"region", "b"}});
  EXPECT_EQ(tags.get("region"), "b");
  // A missing key reads the same as a key with an empty value, so get alone cannot tell the two
  // apart.
  EXPECT_EQ(tags.get("zone"), "");
  tags.remove("zone");
  EXPECT_EQ(tags, of({{"host", "a"}, {"region", "b"}}));
  tags.remove("host");
  EXPECT_EQ(tags, of({{"region", "b"}}));
}

TEST(TagsEdit, RemoveTakesOnlyTheFirstOfRepeatedKeys) {
  // The repeated keys are not adjacent: removing "a" takes index 0 and leaves the later "a" behind
  // "b", where it was.
  Tags tags = of({{"a", "1"}, {"b", "x"}, {"a", "2"}});
  tags.remove("a");
  EXPECT_EQ(tags, of({{"b", "x"}, {"a", "2"}}));
}

TEST(TagsEdit, MergeMapWins) {
  Tags tags = of({{"a", "1"}, {"b", "2"}});
  // "b" is in both, so the map's 20 replaces 2; "0" is only in the map and sorts to the front.
  Tags merged = tags.merge({{"b", "20"}, {"0", "z"}});
  EXPECT_EQ(merged, of({{"0", "z"}, {"a", "1"}, {"b", "20"}}));
  EXPECT_EQ(tags, of({{"a", "1"}, {"b", "2"}}));  // the source is untouched
}

TEST(TagsEdit, NewTagsSortsByteWise) {
  // Bytes compare as unsigned values: 'B' is 0x42, 'b' is 0x62 and the last key starts with 0xc3,
  // so upper case comes first and non-ASCII last.
  Tags tags = newTags({{"b", "2"}, {"B", "1"}, {"\xc3\xa9", "3"}});
  EXPECT_EQ(tags.keys(), (std::vector<std::string>{"B", "b", "\xc3\xa9"}));
  EXPECT_EQ(tags.values(), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_TRUE(newTags({}).empty());
}

TEST(TagsEdit, CloneIsIndependent) {
  Tags tags = of({{"a", "1"}});
  Tags copy = tags.clone();
  copy.set("a", "2");
  EXPECT_EQ(tags.get("a"), "1");
  EXPECT_TRUE(tags.equal(of({{"a", "1"}})));
  EXPECT_FALSE(tags.equal(copy));
  // A tag with an empty value still counts for equality, although HashKey leaves it out.
  EXPECT_FALSE(tags.equal(of({{"a", "1"}, {"b", ""}})));
}

TEST(TagsText, StringSizeAndMap) {
  Tags tags = of({{"a", "1"}, {"b", "22"}});
  EXPECT_EQ(tags.string(), "[{a 1} {b 22}]");
  EXPECT_EQ(Tags().string(), "[]");
  // Keys and values only, without the braces and spaces of string(): (1 + 1) + (1 + 2) = 5.
  EXPECT_EQ(tags.size(), 5u);
  EXPECT_EQ(tags.len(), 2u);
  EXPECT_EQ(tags.map(), (std::map<std::string, std::string>{{"a", "1"}, {"b", "22"}}));
  EXPECT_TRUE(tags.less(0, 1));
  EXPECT_FALSE(tags.less(1, 0));
}

TEST(TagsHashKey, Forms) {
  struct Case {
    Tags tags;
    std::string key;
  } cases[] = {
      {Tags(), ""},
      {of({{"a", ""}, {"b", ""}}), ""},
      {of({{"host", "a"}, {"region", "b"}}), ",host=a,region=b"},
      {of({{"host", "a b,c"}}), ",host=a\\ b\\,c"},
      {of({{"k=", "v\"q"}}), ",k\\==v\"q"},  // a double quote is not escaped
      {of({{"a", ""}, {"b", "x y"}, {"c", ""}}), ",b=x\\ y"},
      {of({{"a b", ""}, {"c", "d"}}), ",c=d"},
  };
  // A tag with an empty value takes its comma with it, so a list holding nothing else gives an
  // empty text, not a lone separator.
  for (const auto& c : cases) {
    EXPECT_EQ(c.tags.HashKey(), c.key) << c.tags.string();
  }
}

TEST(TagsHashKey, AppendsToDestination) {
  std::string dst = "cpu";
  of({{"host", "a"}}).AppendHashKey(dst);
  EXPECT_EQ(dst, "cpu,host=a");
  // An empty list adds nothing, not even a comma.
  Tags().AppendHashKey(dst);
  EXPECT_EQ(dst, "cpu,host=a");
}

TEST(TagsHashKey, ManyTagsNeedingEscape) {
  // Numbering from 100 gives every key the same length, so the order of appending is also
  // ascending key order. Each value holds one space, so each tag adds one backslash.
  Tags tags;
  std::string expected;
  for (int i = 0; i < 25; ++i) {
    std::string key = "k" + std::to_string(100 + i);
    tags.push_back(newTag(key, "v " + std::to_string(i)));
    expected += "," + key + "=v\\ " + std::to_string(i);
  }
  EXPECT_EQ(tags.HashKey(), expected);
}

TEST(TagsEscape, TagEscaping) {
  // Only the comma, the space and the equals sign gain a backslash; the double quote and the
  // backslash itself pass through.
  EXPECT_EQ(escapeTag("a,b c=d\"e\\"), "a\\,b\\ c\\=d\"e\\");
  EXPECT_EQ(newTag("k", "v").string(), "{k v}");
  EXPECT_EQ(newTag("k", "v").size(), 2u);
}

}  // namespace
}  // namespace korvand::models
