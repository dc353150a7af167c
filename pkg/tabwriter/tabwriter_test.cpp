#include "pkg/tabwriter/tabwriter.h"

#include <sstream>

#include <gtest/gtest.h>

namespace korvand::tabwriter {
namespace {

// The two settings the control tool's tables use.
struct Settings {
  int minWidth, tabWidth, padding;
  char padChar;
};
constexpr Settings kTabs{0, 8, 1, '\t'};
constexpr Settings kBlanks{4, 4, 2, ' '};

struct Case {
  const char* name;
  Settings settings;
  std::string_view in;
  std::string_view out;
};

const Case kCases[] = {
    {"EmptyTable", kTabs, "", ""},
    {"EmptyTableBlanks", kBlanks, "", ""},
    {"LinesWithoutTabsStandAsTheyAre", kBlanks, "Shards\n==========\n", "Shards\n==========\n"},

    // A column is as wide as its widest cell plus the padding.
    {"ColumnBlockBlanks", kBlanks, "ID\tDatabase\tOwners\n1\tdb0\t[]\n", "ID  Database  Owners\n1   db0       []\n"},
    // Tab padding: widths round up to a multiple of 8; each cell gets the
    // tabs it takes to reach its column's width.
    {"ColumnBlockTabs", kTabs, "abcdefghi\tx\nab\ty\n", "abcdefghi\tx\nab\t\ty\n"},
    {"TabRoundingSevenCharactersFitOneStop", kTabs, "abcdefg\tx\na\ty\n", "abcdefg\tx\na\ty\n"},
    {"TabRoundingEightCharactersNeedTwoStops", kTabs, "abcdefgh\tx\na\ty\n", "abcdefgh\tx\na\t\ty\n"},
    {"TabRoundingSecondColumn", kTabs, "1\tlocalhost:8088\t1.8.9\n2\th:1\t1.8.9\n",
     "1\tlocalhost:8088\t1.8.9\n2\th:1\t\t1.8.9\n"},

    {"MinimumWidthBlanks", kBlanks, "a\tb\n", "a   b\n"},
    {"MinimumWidthNotAddedToWiderCells", kBlanks, "abc\tb\n", "abc  b\n"},

    // A line with fewer cells ends the block of the column it lacks: the
    // second column of the first and the last line is measured apart.
    {"FewerCellsEndABlock", kBlanks, "aaaa\tb\tc\nx\ty\np\tqqqqqq\tr\n",
     "aaaa  b   c\n"
     "x     y\n"
     "p     qqqqqq  r\n"},
    {"FewerCellsEndABlockTabs", kTabs, "a\tbbbbbbbbbbbb\tc\nx\ty\np\tq\tr\n",
     "a\tbbbbbbbbbbbb\tc\n"
     "x\ty\n"
     "p\tq\tr\n"},
    // A line without tabs ends every block.
    {"HeadingEndsAllBlocks", kBlanks, "aaaaaaaa\tb\nHeading\nc\td\n", "aaaaaaaa  b\nHeading\nc   d\n"},
    {"HeadingEndsAllBlocksTabs", kTabs, "aaaaaaaaaaa\tb\n\nc\td\n", "aaaaaaaaaaa\tb\n\nc\td\n"},

    // Characters, not bytes: é is one, and so are the ideographs.
    {"MultiByteCountsPerCharacter", kBlanks, "é\tx\nab\ty\n", "é   x\nab  y\n"},
    {"MultiByteWidestCell", kBlanks, "日本語です\tx\nab\ty\n", "日本語です  x\nab     y\n"},
    {"MultiByteTabs", kTabs, "ééééééé\tx\nab\ty\n", "ééééééé\tx\nab\ty\n"},

    // The text after the last tab is in no column and never widens one.
    {"TextAfterLastTabIsNotAligned", kBlanks, "a\tlong trailing text here\nbb\tz\n",
     "a   long trailing text here\nbb  z\n"},
    {"EmptyCellsArePadded", kBlanks, "\tx\nabc\ty\n", "     x\nabc  y\n"},
    {"EmptyCellsArePaddedTabs", kTabs, "\tx\nabc\ty\n", "\tx\nabc\ty\n"},
    {"EmptyTrailingCell", kBlanks, "a\tb\t\ncc\td\t\n", "a   b   \ncc  d   \n"},

    // An unfinished last line is written without a newline.
    {"UnfinishedLastLine", kBlanks, "a\tb\ncc\td", "a   b\ncc  d"},
    // Its last tab-closed cell has no text after it, so it is the line's
    // own text and no column's.
    {"UnfinishedLastLineEndingInATab", kBlanks, "a\tb\ncccccc\t", "a   b\ncccccc"},
};

class Align : public ::testing::TestWithParam<Case> {};

TEST_P(Align, Table) {
  const Case& c = GetParam();
  const Settings& s = c.settings;
  EXPECT_EQ(align(c.in, s.minWidth, s.tabWidth, s.padding, s.padChar), c.out);
}

INSTANTIATE_TEST_SUITE_P(Rules, Align, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(Writer, NothingIsWrittenBeforeTheFlush) {
  std::ostringstream out;
  Writer w(out, kBlanks.minWidth, kBlanks.tabWidth, kBlanks.padding, kBlanks.padChar);
  w << "a\tb\n";
  w.write("ccccc\td\n");
  EXPECT_EQ(out.str(), "");
  ASSERT_FALSE(w.flush());
  EXPECT_EQ(out.str(), "a      b\nccccc  d\n");
}

TEST(Writer, AFlushStartsANewTable) {
  std::ostringstream out;
  Writer w(out, kBlanks.minWidth, kBlanks.tabWidth, kBlanks.padding, kBlanks.padChar);
  w << "aaaaaaaa\tb\n";
  ASSERT_FALSE(w.flush());
  w << "c\td\n";
  ASSERT_FALSE(w.flush());
  EXPECT_EQ(out.str(), "aaaaaaaa  b\nc   d\n");
}

TEST(Writer, ALargeTableGoesOutInPiecesAsAlignLaysItOut) {
  // Far more than one piece of output, with a column block that ends
  // halfway and a last line left unfinished.
  std::string text = "Heading\n";
  for (int i = 0; i < 20000; ++i) {
    text += std::to_string(i) + "\t" + std::string(static_cast<size_t>(i % 13), 'x') + "\t\u00e9" +
            (i == 10000 ? "\n\n" : "\n");
  }
  text += "last\tcell\t";
  for (const auto& format : {kBlanks, kTabs}) {
    std::ostringstream out;
    Writer w(out, format.minWidth, format.tabWidth, format.padding, format.padChar);
    w << text;
    ASSERT_FALSE(w.flush());
    EXPECT_EQ(out.str(), align(text, format.minWidth, format.tabWidth, format.padding, format.padChar));
  }
}

TEST(Writer, FailingOutputIsTheFlushError) {
  std::ostringstream out;
  out.setstate(std::ios::badbit);
  Writer w(out, kTabs.minWidth, kTabs.tabWidth, kTabs.padding, kTabs.padChar);
  w << "a\tb\n";
  EXPECT_TRUE(w.flush());
}

}  // namespace
}  // namespace korvand::tabwriter
