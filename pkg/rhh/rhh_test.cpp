/*
 * Checks the hash and distance rules first, then the map that rests on them: growth at the load
 * limit, replacement, the empty key, null values, probe counts and keys that are views of the
 * map's own storage. Hashes are checked against a direct XXH64 call, and a long random run against
 * a std::map. Each test builds its own map.
 */
#include "pkg/rhh/hashmap.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <xxhash.h>

namespace korvand::rhh {
namespace {

TEST(HashRules, HashKeyIsNeverZeroNorNegative) {
  for (int i = 0; i < 1000; ++i) {
    std::string key = "key" + std::to_string(i);
    int64_t h = HashKey(key);
    EXPECT_GT(h, 0);
    auto raw = static_cast<int64_t>(XXH64(key.data(), key.size(), 0));
    EXPECT_EQ(h, raw < 0 ? static_cast<int64_t>(~static_cast<uint64_t>(raw) + 1) : raw);
  }
  // The length is passed with the bytes, since the leading zeros would end a C string at once.
  const char be[8] = {0, 0, 0, 0, 0, 0, 0, 42};
  EXPECT_EQ(HashUint64(42), HashKey(std::string_view(be, 8)));
}

// The distance is (position + capacity - home) mod capacity: home 5 and slot 1 of 8 give (1 + 8 -
// 5) & 7 = 4. Hash 13 has home 13 & 7 = 5.
TEST(HashRules, DistWrapsAroundTheTable) {
  struct Case {
    int64_t hash, position, capacity, dist;
  };
  const Case cases[] = {
      {5, 5, 8, 0}, {5, 7, 8, 2}, {5, 1, 8, 4}, {13, 5, 8, 0}, {7, 0, 8, 1},
      // The hash's high bits do not matter, whatever its sign.
      {INT64_MIN, 3, 4, 3}, {INT64_MIN + 2, 1, 4, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(Dist(c.hash, c.position, c.capacity), c.dist) << c.hash << " " << c.position;
}

// 131072 * 100 / 90 is 145635, above 2^17, so the answer is 2^18. One past 2^61 finds no power
// under the loop's bound and aborts.
TEST(HashRules, Pow2) {
  const std::pair<int64_t, int64_t> cases[] = {
      {0, 2}, {1, 2}, {2, 2}, {3, 4}, {8, 8}, {9, 16}, {131072 * 100 / 90, 1 << 18}, {int64_t{1} << 61, int64_t{1} << 61},
  };
  for (auto [v, want] : cases) EXPECT_EQ(pow2(v), want) << v;
  EXPECT_DEATH(pow2((int64_t{1} << 61) + 1), "unreachable");
}

// Tests of the map itself follow.

TEST(HashMap, GrowsAtThe231stPutWithDefaultOptions) {
  // The threshold is 256 * 90 / 100 = 230 entries; the 231st exceeds it and doubles the table.
  HashMap<int> m;
  for (int i = 0; i < 230; ++i) m.Put("k" + std::to_string(i), i);
  EXPECT_EQ(m.Cap(), 256);
  EXPECT_EQ(m.Len(), 230);
  m.Put("k230", 230);
  EXPECT_EQ(m.Cap(), 512);
  EXPECT_EQ(m.Len(), 231);
  for (int i = 0; i <= 230; ++i) {
    auto* v = m.Get("k" + std::to_string(i));
    ASSERT_NE(v, nullptr) << i;
    EXPECT_EQ(**v, i);
  }
}

TEST(HashMap, PutOfAnExistingKeyReplacesWithoutCounting) {
  HashMap<int> m;
  m.Put("a", 1);
  m.Put("a", 2);
  EXPECT_EQ(m.Len(), 1);
  EXPECT_EQ(**m.Get("a"), 2);
  EXPECT_EQ(m.Get("b"), nullptr);
}

// A free slot has an empty key too, so only the stored hash, never 0 for an entry, tells the two
// apart.
TEST(HashMap, ZeroLengthKeyIsAnOrdinaryKey) {
  HashMap<int> m;
  m.Put("", 7);
  EXPECT_EQ(m.Len(), 1);
  ASSERT_NE(m.Get(""), nullptr);
  EXPECT_EQ(**m.Get(""), 7);
  m.Put("", 8);
  EXPECT_EQ(m.Len(), 1);
  EXPECT_EQ(m.Keys(), std::vector<std::string_view>{""});
}

TEST(HashMap, KeysSkipsNullValuesAndSortsUnsigned) {
  HashMap<int> m;
  m.Put("b", 1);
  m.Put("\xff", 2);
  m.Put("ab", 3);
  m.Put("a", 4);
  m.Put("null", std::nullopt);
  EXPECT_EQ(m.Len(), 5);
  // As a signed char 0xff would be -1 and sort first; as unsigned it is 255.
  EXPECT_EQ(m.Keys(), (std::vector<std::string_view>{"a", "ab", "b", "\xff"}));
  ASSERT_NE(m.Get("null"), nullptr);
  EXPECT_FALSE(m.Get("null")->has_value());
}

TEST(HashMap, ElemAndReset) {
  HashMap<int> m(Options{4, 90});
  EXPECT_EQ(m.Cap(), 4);
  m.Put("x", 1);
  int found = 0;
  for (int64_t i = 0; i < m.Cap(); ++i) {
    auto [key, value] = m.Elem(i);
    ASSERT_NE(value, nullptr);
    if (value->has_value()) {
      EXPECT_EQ(key, "x");
      ++found;
    } else {
      EXPECT_EQ(key, "");
    }
  }
  EXPECT_EQ(found, 1);
  auto past = m.Elem(m.Cap());
  // The null address tells the end of the table from an empty slot, whose key is "" at a non-null
  // address.
  EXPECT_EQ(past.first.data(), nullptr);
  EXPECT_EQ(past.second, nullptr);
  m.Reset();
  EXPECT_EQ(m.Len(), 0);
  EXPECT_EQ(m.Cap(), 4);
  EXPECT_EQ(m.Get("x"), nullptr);
}

TEST(HashMap, AverageProbeCount) {
  HashMap<int> empty;
  EXPECT_TRUE(std::isnan(empty.AverageProbeCount()));
  // Keys with distinct home slots all sit at home.
  HashMap<int> m(Options{1024, 90});
  std::map<int64_t, bool> homes;
  for (int i = 0; homes.size() < 10; ++i) {
    std::string key = "home" + std::to_string(i);
    // The map's own masking. Ten entries stay far below the threshold of 921, so the capacity and
    // these homes hold.
    int64_t home = HashKey(key) & (m.Cap() - 1);
    if (homes.contains(home)) continue;
    homes[home] = true;
    m.Put(key, i);
  }
  EXPECT_DOUBLE_EQ(m.AverageProbeCount(), 1.0);
}

TEST(HashMap, AgreesWithAReferenceMapUnderChurn) {
  HashMap<uint64_t> m(Options{2, 90});
  std::map<std::string, uint64_t> reference;
  std::mt19937_64 random(7);
  for (int i = 0; i < 20000; ++i) {
    std::string key(random() % 12, '\0');
    for (auto& c : key) c = static_cast<char>('a' + random() % 4);
    uint64_t value = random();
    m.Put(key, value);
    reference[key] = value;
  }
  EXPECT_EQ(m.Len(), static_cast<int64_t>(reference.size()));
  for (const auto& [key, value] : reference) {
    auto* v = m.Get(key);
    ASSERT_NE(v, nullptr) << key;
    EXPECT_EQ(**v, value);
  }
  EXPECT_EQ(m.Get("zzz"), nullptr);
  EXPECT_EQ(m.Keys().size(), reference.size());
}

TEST(HashMap, PutNeverWritesTheCallersKey) {
  HashMap<int> m(Options{8, 100});
  std::vector<std::string> keys;
  for (int i = 0; i < 8; ++i) keys.push_back("caller" + std::to_string(i));
  auto copies = keys;
  for (int i = 0; i < 8; ++i) m.Put(keys[i], i);
  EXPECT_EQ(keys, copies);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(**m.Get(copies[i]), i);
}

// Keys handed out are views of the map's own storage; putting one (or a
// part of one) back must survive the storage moving as it grows.
TEST(HashMap, PutOfAViewOfTheMapsOwnKeys) {
  const std::string key = "a-long-enough-key-to-live-on-the-heap";
  HashMap<int> m(Options{2, 90});
  m.Put(key, 0);
  for (int i = 1; i < static_cast<int>(key.size()); ++i) {
    // Every key is a prefix of one string, and a proper prefix sorts first.
    const std::string_view own = m.Keys().front();  // the shortest so far
    ASSERT_EQ(own.size(), key.size() - i + 1);
    m.Put(own, -i);  // present: only the value changes, the view stays good
    m.Put(own.substr(0, own.size() - 1), i);  // a new, shorter key
  }
  EXPECT_EQ(m.Len(), static_cast<int64_t>(key.size()));
  EXPECT_EQ(**m.Get(key), -1);
  // The key has 37 bytes. The prefix of n bytes is added in round 37 - n and, for n above 1,
  // replaced in round 38 - n by -(38 - n); the one-byte prefix comes in the last round and keeps
  // 36.
  for (std::size_t n = 1; n < key.size(); ++n) {
    const auto* value = m.Get(key.substr(0, n));
    ASSERT_NE(value, nullptr) << n;
    EXPECT_EQ(**value, n == 1 ? static_cast<int>(key.size()) - 1 : -static_cast<int>(key.size() - n + 1)) << n;
  }
}

}  // namespace
}  // namespace korvand::rhh
