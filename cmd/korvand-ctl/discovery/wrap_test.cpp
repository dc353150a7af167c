// Wrapping of the error texts that join shows under "Reason:".
#include <gtest/gtest.h>

#include "cmd/korvand-ctl/discovery/discovery.h"

namespace korvand::cmd::korvand_ctl::discovery {
namespace {

using Lines = std::vector<std::string>;

TEST(Wrap, Table) {
  const std::string w10(10, 'w');
  const std::string w76(76, 'x');
  auto repeat = [](std::string_view letter, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += letter;
    return out;
  };
  const std::string e10 = repeat("\u00e9", 10), e38 = repeat("\u00e9", 38);
  const std::string e70 = e10 + " " + e10 + " " + e10 + " " + e10 + " " + e10 + " " + e10 + " " + e10;
  struct Case {
    std::string name;
    std::string text;
    Lines want;
  };
  // 75 characters: six words of ten and one of nine, with spaces.
  const std::string t75 = w10 + " " + w10 + " " + w10 + " " + w10 + " " + w10 + " " + w10 + " " + "abcdefghi";
  ASSERT_EQ(t75.size(), 75u);
  const std::string t76 = t75 + "j";
  const Case cases[] = {
      {"shorter than the width stays whole", t75, {t75}},
      // 76 characters go through the split, but spaces do not count, so
      // the words (70 characters) fill one line.
      {"exactly the width is wrapped into one line", t76, {t76}},
      {"words past the width go to the next line",
       w10 + " " + w10 + " " + w10 + " " + w10 + " " + w10 + " " + w10 + " " + w10 + " " + w10 + " end",
       {w10 + " " + w10 + " " + w10 + " " + w10 + " " + w10 + " " + w10 + " " + w10, w10 + " end"}},
      {"a word of the width stands alone", "before " + w76 + " after", {"before", w76, "after"}},
      {"an over-long word alone", std::string(100, 'y'), {std::string(100, 'y')}},
      {"an over-long word first", std::string(80, 'y') + " tail" + std::string(71, ' '),
       {std::string(80, 'y'), "tail" + std::string(71, ' ')}},
      // Consecutive spaces give empty words: they take no room, keep their
      // places, and the one before a break ends its line.
      {"consecutive spaces", "a  b" + std::string(80, ' ') + "c", {"a  b" + std::string(80, ' ') + "c"}},
      {"consecutive spaces at a break",
       w10 + "  " + w10 + "  " + w10 + "  " + w10 + "  " + w10 + "  " + w10 + "  " + w10 + "  " + w10,
       {w10 + "  " + w10 + "  " + w10 + "  " + w10 + "  " + w10 + "  " + w10 + "  " + w10 + " ", w10}},
      {"empty text", "", {""}},
      // Characters count, not bytes: seven words of ten two-byte letters
      // are 70 characters (146 bytes) and fill one line; a word of 38 of
      // them (76 bytes) is no over-long word.
      {"two-byte letters fill a line by characters", e70, {e70}},
      {"a word of 76 bytes but 38 characters", "before " + e38 + " after", {"before " + e38 + " after"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wrap(c.text, 76), c.want) << c.name;
  }
}

TEST(Wrap, EveryWordOnceInOrder) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += std::string(static_cast<size_t>(i % 90) + 1, 'a' + i % 26) + " ";
  Lines lines = wrap(text, 76);
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += " ";
    joined += lines[i];
    // Words of 76 characters or more in all (spaces do not count) make a
    // line of one word.
    size_t letters = 0;
    for (char ch : lines[i]) letters += ch != ' ';
    if (letters >= 76) EXPECT_EQ(lines[i].find(' '), std::string::npos) << lines[i];
    else EXPECT_GT(letters, 0u);
  }
  EXPECT_EQ(joined, text);
}

}  // namespace
}  // namespace korvand::cmd::korvand_ctl::discovery
