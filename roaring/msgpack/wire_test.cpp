// The MessagePack primitives: the smallest forms of every value and the list
// codecs over every mix of forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>

#include "roaring/testing/msgpack.h"

namespace korvand::roaring {
namespace {

using namespace testing;

TEST(MsgpackForm, ValueForms) {
  struct Case {
    int64_t value;
    const char* asUint;  // nullptr for negative values
    const char* asInt;
  };
  const Case cases[] = {
      {0, "00", "00"},           {127, "7f", "7f"},           {128, "cc80", "d10080"},
      {255, "ccff", "d100ff"},   {256, "cd0100", "d10100"},   {32767, "cd7fff", "d17fff"},
      {32768, "cd8000", "d200008000"}, {65535, "cdffff", "d20000ffff"}, {65536, "ce00010000", "d200010000"},
      {INT64_C(4294967296), "cf0000000100000000", "d30000000100000000"},
      {-1, nullptr, "ff"},       {-32, nullptr, "e0"},        {-33, nullptr, "d0df"},
      {-128, nullptr, "d080"},   {-129, nullptr, "d1ff7f"},   {-32769, nullptr, "d2ffff7fff"},
      {INT64_MIN, nullptr, "d38000000000000000"},
  };
  for (const Case& c : cases) {
    Bytes s;
    msgp::appendInt(s, c.value);
    EXPECT_EQ(hex(str(s)), c.asInt) << c.value;
    msgp::reader r(s);
    EXPECT_EQ(r.sint().value(), c.value);
    if (c.value < 0 || c.value > 127) {
      EXPECT_FALSE(msgp::reader(s).uint(UINT64_MAX)) << "a signed form read as unsigned " << c.value;
    }
    if (c.asUint == nullptr) continue;
    Bytes u;
    msgp::appendUint(u, static_cast<uint64_t>(c.value));
    EXPECT_EQ(hex(str(u)), c.asUint) << c.value;
    EXPECT_EQ(msgp::reader(u).uint(UINT64_MAX).value(), static_cast<uint64_t>(c.value));
    if (c.value > 127) {
      EXPECT_FALSE(msgp::reader(u).sint()) << "an unsigned form read as signed " << c.value;
    }
  }
  Bytes big;
  msgp::appendUint(big, 65536);
  EXPECT_FALSE(msgp::reader(big).uint(0xffff));
}

// The list writers step over values in blocks: every mix of the three
// forms of 16-bit values, at every position in and between blocks, comes
// out value by value as the single-value writer writes it, and the list
// readers read it back.
TEST(MsgpackForm, ListsOfValuesInEveryMixOfForms) {
  std::mt19937 rng(7);
  const uint16_t samples[] = {0, 5, 127, 128, 200, 255, 256, 4096, 40000, 65535};
  for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 33, 100, 1024}) {
    for (int round = 0; round < 40; ++round) {
      std::vector<uint16_t> values(n);
      const unsigned oneIn = round % 2 == 0 ? 4 : 64;
      for (uint16_t& v : values) {
        // Mostly large values, so that whole blocks of them occur.
        v = rng() % oneIn == 0 ? samples[rng() % std::size(samples)] : static_cast<uint16_t>(256 + rng() % 65280);
      }
      Bytes want;
      for (uint16_t v : values) msgp::appendUint(want, v);
      Bytes got;
      msgp::appendUints(got, std::span<const uint16_t>(values));
      ASSERT_EQ(hex(str(got)), hex(str(want))) << n << " " << round;
      std::vector<uint16_t> back(n);
      msgp::reader r(got);
      ASSERT_FALSE(r.uint16s(back.data(), n));
      EXPECT_EQ(back, values);
      EXPECT_EQ(r.remaining(), 0u);

      std::vector<uint64_t> words(n);
      for (size_t i = 0; i < n; ++i) words[i] = rng() % (oneIn - 1) == 0 ? values[i] : (uint64_t{rng()} << 32 | rng());
      Bytes wantWords;
      for (uint64_t w : words) msgp::appendUint(wantWords, w);
      Bytes gotWords;
      msgp::appendUints(gotWords, std::span<const uint64_t>(words));
      ASSERT_EQ(hex(str(gotWords)), hex(str(wantWords)));
      std::vector<uint64_t> wordsBack(n);
      msgp::reader rw(gotWords);
      std::optional<uint64_t> bits = 12345;
      ASSERT_FALSE(rw.uint64s(wordsBack.data(), n, &bits));
      EXPECT_EQ(wordsBack, words);
      // Where the reader counted the bits on the way, it counted them all.
      if (bits) {
        uint64_t want = 0;
        for (uint64_t w : words) want += static_cast<uint64_t>(std::popcount(w));
        EXPECT_EQ(*bits, want) << n << " " << round;
      }
    }
  }
  // A value too wide for 16 bits inside a list fails there, with the
  // values before it in place.
  Bytes mixed;
  for (uint64_t v : {300, 301, 302, 303, 304, 305, 306, 307, 308}) msgp::appendUint(mixed, v);
  msgp::appendUint(mixed, 70000);
  std::vector<uint16_t> out(10);
  msgp::reader r(mixed);
  EXPECT_TRUE(r.uint16s(out.data(), out.size()));
  EXPECT_EQ(out[8], 308);
}

// A list reader reads its count and no more, also where the bytes after the
// list are in the same form as its values: nothing written past the count,
// the following bytes left in place.
TEST(MsgpackForm, ListsStopAtTheirCountBeforeBytesOfTheSameForm) {
  for (size_t n : {16, 17, 31, 32, 33, 40, 47, 48, 63, 64, 65, 100}) {
    for (size_t after : {1, 16, 17, 40}) {
      std::vector<uint16_t> values(n + after);
      for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint16_t>(300 + 7 * i);
      Bytes b;
      msgp::appendUints(b, std::span<const uint16_t>(values));
      std::vector<uint16_t> back(n + after, 0);
      msgp::reader r(b);
      ASSERT_FALSE(r.uint16s(back.data(), n)) << n << " " << after;
      EXPECT_TRUE(std::equal(back.begin(), back.begin() + n, values.begin())) << n << " " << after;
      EXPECT_TRUE(std::all_of(back.begin() + n, back.end(), [](uint16_t v) { return v == 0; })) << n << " " << after;
      EXPECT_EQ(r.remaining(), 3 * after) << n << " " << after;

      std::vector<uint64_t> words(n + after);
      for (size_t i = 0; i < words.size(); ++i) words[i] = ~uint64_t{0} - i;
      Bytes w;
      msgp::appendUints(w, std::span<const uint64_t>(words));
      std::vector<uint64_t> wordsBack(n + after, 0);
      msgp::reader rw(w);
      ASSERT_FALSE(rw.uint64s(wordsBack.data(), n)) << n << " " << after;
      EXPECT_TRUE(std::equal(wordsBack.begin(), wordsBack.begin() + n, words.begin())) << n << " " << after;
      EXPECT_TRUE(std::all_of(wordsBack.begin() + n, wordsBack.end(), [](uint64_t v) { return v == 0; }));
      EXPECT_EQ(rw.remaining(), 9 * after) << n << " " << after;
    }
  }
}

// A list that the input cuts short, at any byte: the reader runs out of
// bytes, with every whole value before the cut in place and nothing
// written past the count.
TEST(MsgpackForm, ListsCutShortKeepTheValuesBefore) {
  std::mt19937 rng(5);
  std::vector<uint16_t> values(70);
  for (uint16_t& v : values) {
    v = rng() % 6 == 0 ? static_cast<uint16_t>(rng() % 256) : static_cast<uint16_t>(256 + rng() % 65280);
  }
  Bytes b;
  msgp::appendUints(b, std::span<const uint16_t>(values));
  std::vector<size_t> ends;  // where each value's bytes end
  for (size_t at = 0; at < values.size(); ++at) {
    Bytes one;
    msgp::appendUint(one, values[at]);
    ends.push_back((ends.empty() ? 0 : ends.back()) + one.size());
  }
  for (size_t cut = 0; cut < b.size(); ++cut) {
    std::vector<uint16_t> back(values.size() + 8, 0);
    msgp::reader r(std::span<const uint8_t>(b).first(cut));
    ASSERT_TRUE(r.uint16s(back.data(), values.size())) << cut;
    EXPECT_TRUE(r.ranOut()) << cut;
    const size_t whole = static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), cut) - ends.begin());
    EXPECT_TRUE(std::equal(values.begin(), values.begin() + whole, back.begin())) << cut;
    EXPECT_TRUE(std::all_of(back.begin() + values.size(), back.end(), [](uint16_t v) { return v == 0; })) << cut;
  }
}

// The order of 16-bit values as the list reader sees it: never said to
// rise where it does not, wherever in the list the fault is; and a stream
// with such a fault in an array container is refused.
TEST(MsgpackForm, ValuesSeenRisingOnlyWhereTheyRise) {
  std::vector<uint16_t> rising;
  for (uint16_t v = 3; v < 200; v += 7) rising.push_back(v);  // small forms first
  for (uint32_t v = 300; v < 60000; v += 113) rising.push_back(static_cast<uint16_t>(v));
  const size_t n = rising.size();
  for (size_t at = 1; at < n; ++at) {
    for (int equal = 0; equal < 2; ++equal) {
      std::vector<uint16_t> values = rising;
      values[at] = equal ? values[at - 1] : static_cast<uint16_t>(values[at - 1] - 1);
      Bytes b;
      msgp::appendUints(b, std::span<const uint16_t>(values));
      std::vector<uint16_t> back(n);
      bool seen = true;
      msgp::reader r(b);
      ASSERT_FALSE(r.uint16s(back.data(), n, &seen));
      ASSERT_EQ(back, values);
      EXPECT_FALSE(seen) << at << " " << equal;
    }
  }
  Bytes b;
  msgp::appendUints(b, std::span<const uint16_t>(rising));
  std::vector<uint16_t> back(n);
  bool seen = false;
  msgp::reader r(b);
  ASSERT_FALSE(r.uint16s(back.data(), n, &seen));
  EXPECT_EQ(back, rising);

  // A fall deep inside a long list, through the stream reader.
  std::vector<uint16_t> values = rising;
  std::swap(values[100], values[101]);
  Bytes list;
  msgp::appendArrayHeader(list, static_cast<uint32_t>(values.size()));
  msgp::appendUints(list, std::span<const uint16_t>(values));
  std::string content = fixmap({{"content", str(list)}});
  Bitmap got;
  Result<int64_t> read = readStream(got, frame(top(uints({1}), falses(1), {envelope(1, content)})));
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().str().find("not strictly ascending"), std::string::npos) << read.error().str();
}

}  // namespace
}  // namespace korvand::roaring
