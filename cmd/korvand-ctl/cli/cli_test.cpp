#include "cmd/korvand-ctl/cli/cli.h"

#include <sstream>

#include <gtest/gtest.h>

namespace korvand::cmd::korvand_ctl::cli {
namespace {

// A command's option set as the command Parts give them: usage lines, then
// the option list.
struct Options {
  flag::FlagSet flags;
  int64_t* exp = flags.Duration("exp", 60'000'000'000, "token will expire after this duration");
  bool* v = flags.Bool("v", false, "verbose");
};

const char* const kLines = "Usage: korvand-ctl thing [options]\n    Does a thing\n\n";
const char* const kList =
    "  -exp duration\n"
    "    \ttoken will expire after this duration (default 1m0s)\n"
    "  -v\tverbose\n";

TEST(ParseOptions, ValuesAndTheWordsAfterThem) {
  Options o;
  std::ostringstream out, err;
  ASSERT_FALSE(parseOptions(o.flags, {"-exp", "90s", "--v", "word", "-x"}, kLines, out, err));
  EXPECT_EQ(*o.exp, 90'000'000'000);
  EXPECT_TRUE(*o.v);
  EXPECT_EQ(o.flags.Args(), (std::vector<std::string>{"word", "-x"}));
  EXPECT_EQ(out.str() + err.str(), "");
}

TEST(ParseOptions, RejectedOptionsPrintTheMessageAndTheUsageOnTheirStreams) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // empty: a help request prints the usage alone
  };
  const Case cases[] = {
      {{"-bind", "x"}, "flag provided but not defined: -bind\n"},
      {{"-exp", "ten"}, "invalid value \"ten\" for flag -exp: parse error\n"},
      {{"-exp"}, "flag needs an argument: -exp\n"},
      {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error\n"},
      {{"---v"}, "bad flag syntax: ---v\n"},
      {{"-h"}, ""},
      {{"-help"}, ""},
  };
  for (const Case& c : cases) {
    Options o;
    std::ostringstream out, err;
    Error e = parseOptions(o.flags, c.args, kLines, out, err);
    EXPECT_TRUE(e.is(ErrBadOption)) << c.args[0];
    EXPECT_EQ(out.str(), kLines) << c.args[0];
    EXPECT_EQ(err.str(), c.message + kList) << c.args[0];
  }
}

TEST(ParseOptions, OneStreamTakesEverythingInOrder) {
  Options o;
  std::ostringstream out;
  EXPECT_TRUE(parseOptions(o.flags, {"-bind"}, kLines, out, out).is(ErrBadOption));
  EXPECT_EQ(out.str(), std::string("flag provided but not defined: -bind\n") + kLines + kList);
}

TEST(ReadLine, OneLineWithItsNewlineOrUpToTheEnd) {
  std::istringstream in("y\nsecond line\nlast");
  EXPECT_EQ(readLine(in), "y\n");
  EXPECT_EQ(readLine(in), "second line\n");
  EXPECT_EQ(readLine(in), "last");
  EXPECT_EQ(readLine(in), "");
  std::istringstream empty("");
  EXPECT_EQ(readLine(empty), "");
  std::istringstream blank("\n\n");
  EXPECT_EQ(readLine(blank), "\n");
}

TEST(Confirms, OnlyYConfirms) {
  const std::pair<std::string_view, bool> cases[] = {
      {"y\n", true}, {"Y", true}, {" Y \n", true}, {"\ty\r\n", true}, {"y", true},
      {"yes\n", false}, {"", false}, {"\n", false}, {"n\n", false}, {"y y\n", false}, {"yy", false},
  };
  for (auto [answer, want] : cases) EXPECT_EQ(confirms(answer), want) << '"' << answer << '"';
}

TEST(WordList, BracketedAndBlankSeparated) {
  EXPECT_EQ(wordList({}), "[]");
  std::vector<std::string> one{"x"};
  EXPECT_EQ(wordList(one), "[x]");
  std::vector<std::string> three{"a", "b c", ""};
  EXPECT_EQ(wordList(three), "[a b c ]");
}

}  // namespace
}  // namespace korvand::cmd::korvand_ctl::cli
