/*
 * Checks the wire reader and writer against bytes spelled out by hand. The reader tests run whole
 * inputs through a loop of key and skip and compare the first error text. The writer tests compute
 * a size first, write into exactly that much room, and expect an error when the two disagree.
 */
#include "pkg/protowire/wire.h"
#include "pkg/protowire/writer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvand::protowire {
namespace {

// Takes int values so that 0xff and 'h' can share one list; where char is signed, a list of char
// would refuse 0xff as narrowing.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Skips every field of `input`; the first fault's text, or "" at a clean end.
std::string skipAll(const std::string& input) {
  Reader reader(input);
  while (!reader.atEnd()) {
    auto key = reader.key();
    if (!key) return key.error().str();
    if (Error err = reader.skip(*key)) return err.str();
  }
  return "";
}

TEST(Varint, LongestAndTooLong) {
  // Nine bytes of 0xff give 63 bits, and the final 01 supplies bit 63.
  std::string ten = bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01});
  std::string_view in = ten;
  EXPECT_EQ(readVarint(in).value(), ~uint64_t{0});
  EXPECT_TRUE(in.empty());
  // Ten bytes all ask for another, so the read fails before it reaches the closing 01.
  std::string eleven = bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01});
  in = eleven;
  EXPECT_TRUE(readVarint(in).error().is(ErrIntegerOverflow));
  std::string cut = bytes({0x80});
  in = cut;
  EXPECT_TRUE(readVarint(in).error().is(ErrUnexpectedEOF));
}

// The keys are 0x08, 0x11, 0x1a, 0x23 and 0x2d, for fields 1 to 5; 0x24 closes the group of field
// 4.
TEST(Reader, SkipsEveryWireTypeAndNestedGroups) {
  // varint, fixed64, length-delimited, group holding a varint, fixed32
  EXPECT_EQ(skipAll(bytes({0x08, 0x96, 0x01, 0x11, 1, 2, 3, 4, 5, 6, 7, 8, 0x1a, 0x02, 'h', 'i', 0x23, 0x08, 0x01,
                           0x24, 0x2d, 1, 2, 3, 4})),
            "");
}

TEST(Reader, MalformedInputIsRefusedWithTheRuntimesText) {
  struct Case {
    std::string input;
    std::string error;
  };
  // The opening at depth 100 is refused before the check for the end of input; in the other order
  // this case would read "unexpected EOF".
  std::string deep;
  for (int i = 0; i < kMaxDepth + 1; ++i) deep.push_back(0x0b);  // group 1, opened again and again
  // In the field number case, 0x10 in the fifth byte is 16 << 28 = 2^32, and shifted right by 3
  // that is 2^29, one above the limit. In the mismatched group, 0x14 ends group 2 while group 1 is
  // open.
  const std::vector<Case> cases = {
      {bytes({0x0a, 0x05, 'a'}), "unexpected EOF"},
      {bytes({0x08, 0x80}), "unexpected EOF"},
      {bytes({0x00}), "proto: illegal tag 0 (wire type 0)"},
      {bytes({0x80, 0x80, 0x80, 0x80, 0x10, 0x00}), "proto: invalid field number 536870912"},
      {bytes({0x0e}), "proto: can't skip unknown wire type 6"},
      {bytes({0x0f}), "proto: can't skip unknown wire type 7"},
      {bytes({0x0c}), "proto: can't skip unknown wire type 4"},
      {bytes({0x0b, 0x08, 0x01, 0x14}), "proto: mismatched end group"},
      {bytes({0x0b, 0x08, 0x01}), "unexpected EOF"},
      {deep, "proto: exceeded maximum recursion depth"},
  };
  for (const Case& c : cases) EXPECT_EQ(skipAll(c.input), c.error);
}

// ---- Writing into output of a computed size ----

TEST(Writer, VarintsNearTheEndAreWholeAndExact) {
  // A ten-byte varint at the very end, and one-byte fields right before it.
  auto out = writeExactly(uintFieldSize(1, 5) + uintFieldSize(2, ~uint64_t{0}), [](Writer& w) {
    w.uintField(1, 5);
    w.uintField(2, ~uint64_t{0});
  });
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, bytes({0x08, 0x05, 0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}));
  // Skips three bytes: the first field 08 05 and the second key 10.
  std::string_view in = std::string_view(*out).substr(3);
  EXPECT_EQ(readVarint(in).value(), ~uint64_t{0});
}

TEST(Writer, SizesThatDisagreeWithTheWritesFailWithoutWritingPastTheEnd) {
  std::string text(40, 'x');
  // One byte of key, one of length (0x28 is 40) and 40 of text make 42.
  const size_t exact = bytesFieldSize(1, text.size());
  auto fill = [&](Writer& w) { w.bytesField(1, text); };
  EXPECT_EQ(writeExactly(exact, fill).value(), "\x0a\x28" + text);
  // The sizes end before the key, before the length, before the text and one byte short of its
  // end; the last leaves one byte unwritten, which must fail as well.
  for (size_t size : {size_t{0}, size_t{1}, size_t{2}, exact - 1, exact + 1}) {
    auto out = writeExactly(size, fill);
    ASSERT_FALSE(out.has_value()) << size;
    EXPECT_TRUE(out.error().is(ErrSizeMismatch)) << size;
  }
  // A varint that does not fit stops at the end as well.
  char buffer[4] = {0, 0, 0, 'z'};
  // The end given is buffer + 3, so the 'z' lies just past it and would show a write beyond the
  // end.
  Writer w(buffer, buffer + 3);
  w.varint(~uint64_t{0});
  EXPECT_FALSE(w.filled());
  EXPECT_EQ(buffer[3], 'z');
}

TEST(Writer, SizedMessagesComeBackInTheOrderOfTheirKeys) {
  SizeCache sizes;
  // The outer size is known only after the inner ones, yet its key is written first, so its place
  // is reserved ahead of them. With one-byte keys and lengths, 11 is (2 + 3) + (2 + 4).
  size_t outer = sizes.reserve();
  EXPECT_EQ(sizes.add(3), 3u);
  EXPECT_EQ(sizes.add(4), 4u);
  sizes.set(outer, 11);
  EXPECT_EQ(sizes.take(), 11u);
  EXPECT_EQ(sizes.take(), 3u);
  EXPECT_EQ(sizes.take(), 4u);
  EXPECT_EQ(sizes.take(), 0u);  // more taken than sized: nothing, for the size check to catch
}

}  // namespace
}  // namespace korvand::protowire
