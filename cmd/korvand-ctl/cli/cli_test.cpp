/*
 * Pins down the exact bytes and errors that the shared command helpers produce, with string
 * streams in place of the console. The parsing tests give the usage text and the option list
 * separate streams, which shows where each part lands, and one test joins them to fix the order.
 * The other tests feed words, answers and lists straight to the plain functions.
 */
#include "cmd/korvand-ctl/cli/cli.h"

#include <sstream>

#include <gtest/gtest.h>

namespace korvand::cmd::korvand_ctl::cli {
namespace {

// A command's options, one duration and one bool, and its usage: the usage
// lines, then the list of options the flag set prints.
struct Options {
  // Declared first because members are initialized in this order and the two pointers below come
  // from calls on it.
  flag::FlagSet flags;
  // Durations count nanoseconds, so this default is the 1m0s that `kList` shows.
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
  // The first plain word ends the options: "-x" is not defined, yet it is kept as a word instead
  // of being rejected. "--v" is read as "-v".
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
  // Each case gets a new flag set and new streams, so neither parsed values nor printed text
  // carries over to the next.
  for (const Case& c : cases) {
    Options o;
    std::ostringstream out, err;
    Error e = parseOptions(o.flags, c.args, kLines, out, err);
    EXPECT_TRUE(e.is(ErrBadOption)) << c.args[0];
    EXPECT_EQ(out.str(), kLines) << c.args[0];
    // The message precedes the list on the error stream, while the usage lines go to the other
    // one; a help request adds no message.
    EXPECT_EQ(err.str(), c.message + kList) << c.args[0];
  }
}

TEST(ParseOptions, OneStreamTakesEverythingInOrder) {
  Options o;
  std::ostringstream out;
  EXPECT_TRUE(parseOptions(o.flags, {"-bind"}, kLines, out, out).is(ErrBadOption));
  // With both parts on one stream the order becomes visible: message, usage lines, option list.
  EXPECT_EQ(out.str(), std::string("flag provided but not defined: -bind\n") + kLines + kList);
}

TEST(ReadLine, OneLineWithItsNewlineOrUpToTheEnd) {
  std::istringstream in("y\nsecond line\nlast");
  EXPECT_EQ(readLine(in), "y\n");
  EXPECT_EQ(readLine(in), "second line\n");
  EXPECT_EQ(readLine(in), "last");
  // Reading past the end gives "" again, whereas an empty line below gives "\n"; the kept newline
  // tells the two apart.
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

TEST(ParseOptions, TextAfterTheListAndTextWithoutIt) {
  Options o;
  std::ostringstream out, err;
  EXPECT_TRUE(parseOptions(o.flags, {"-h"}, Usage(kLines, "\nArguments:\n"), out, err).is(ErrBadOption));
  // The trailer joins the usage lines on the text stream, although it is printed after the list.
  EXPECT_EQ(out.str(), std::string(kLines) + "\nArguments:\n");
  EXPECT_EQ(err.str(), kList);

  Options bare;
  std::ostringstream textOut, listOut;
  EXPECT_TRUE(parseOptions(bare.flags, {"-x"}, Usage::textOnly(kLines), textOut, listOut).is(ErrBadOption));
  EXPECT_EQ(textOut.str(), kLines);
  // textOnly leaves out the option list, but the parser's message still reaches the list stream.
  EXPECT_EQ(listOut.str(), "flag provided but not defined: -x\n");
}

TEST(Words, MissingWordsAreEmpty) {
  const std::vector<std::string> words{"a", ""};
  EXPECT_EQ(word(words, 0), "a");
  EXPECT_EQ(word(words, 1), "");
  EXPECT_EQ(word(words, 2), "");
}

// Words are checked from left to right and the first failure is reported, so {"a"} complains of
// dest and not of the shard ID. The last two cases sit on either side of the 64-bit limit:
// 18446744073709551615 is UINT64_MAX and passes, one more overflows and is refused.
TEST(ReadTransfer, ChecksTheWordsInOrder) {
  struct Case {
    std::vector<std::string> words;
    std::string failure;  // empty: accepted
  };
  const Case cases[] = {
      {{"", "b", "1"}, "src is required"},
      {{"a"}, "dest is required"},
      {{"a", "b"}, "invalid shard ID \"\""},
      {{"a", "b", "-1"}, "invalid shard ID \"-1\""},
      {{"a", "b", "18446744073709551616"}, "invalid shard ID \"18446744073709551616\""},
      {{"a", "b", "18446744073709551615", "extra"}, ""},
  };
  for (const Case& c : cases) {
    auto t = readTransfer(c.words);
    if (c.failure.empty()) {
      ASSERT_TRUE(t) << t.error().text();
      EXPECT_EQ(t->shardID, UINT64_MAX);
      EXPECT_EQ(t->src + t->dest, "ab");
    } else {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().text(), c.failure);
    }
  }
}

TEST(WordList, BracketedAndBlankSeparated) {
  EXPECT_EQ(wordList(std::vector<std::string>{}), "[]");
  EXPECT_EQ(wordList(std::vector<uint64_t>{3, 14}), "[3 14]");
  std::vector<std::string> one{"x"};
  EXPECT_EQ(wordList(one), "[x]");
  std::vector<std::string> three{"a", "b c", ""};
  // Values are not quoted, so "b c" looks like two words and the empty string leaves only a blank
  // before the bracket.
  EXPECT_EQ(wordList(three), "[a b c ]");
}

}  // namespace
}  // namespace korvand::cmd::korvand_ctl::cli
