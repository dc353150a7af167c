/*
 * Feeds argument lists to FlagSets that write to a string stream, then compares values, leftover
 * arguments, errors and printed text exactly. Most parsing tests share a fixture with one flag of
 * each type and a one-line usage printer. The option list tests build their own sets and use the
 * built-in usage.
 */
#include "pkg/flag/flag.h"

#include <sstream>

#include <gtest/gtest.h>

namespace korvand::flag {
namespace {

// The set points at `out` and the usage printer captures `this`, so a fixture must stay where it
// was built; FlagSet's deleted copy constructor ensures that.
struct Fixture {
  FlagSet set{"demo"};
  std::ostringstream out;
  std::string* config;
  bool* single;
  int64_t* count;
  uint64_t* size;
  int64_t* delay;

  Fixture() {
    set.SetOutput(out);
    config = set.String("config", "", "Config file path");
    single = set.Bool("single-server", false, "Start as a single-server");
    count = set.Int("n", 3, "how many");
    size = set.Uint("size", 0, "bytes");
    delay = set.Duration("delay", 0, "wait");
    // Keeps the expected failure output short and independent of the option list.
    set.Usage = [this] { out << "USAGE\n"; };
  }
};

// ---- accepted forms ----

TEST(FlagParse, ValueFormsAndStop) {
  Fixture f;
  // An Error is true when it holds a failure, so ASSERT_FALSE demands success. Parsing stops at
  // "rest", which is why the later "-n 9" stays in Args and the count remains 7.
  ASSERT_FALSE(f.set.Parse({"-config", "a.conf", "--n=7", "-single-server", "-delay=1m30s", "--size", "0x10",
                            "rest", "-n", "9"}));
  EXPECT_EQ(*f.config, "a.conf");
  EXPECT_EQ(*f.count, 7);
  EXPECT_TRUE(*f.single);
  EXPECT_EQ(*f.delay, 90'000'000'000);
  EXPECT_EQ(*f.size, 16u);
  EXPECT_EQ(f.set.Args(), (std::vector<std::string>{"rest", "-n", "9"}));
  EXPECT_TRUE(f.set.IsSet("n"));
  EXPECT_TRUE(f.set.IsSet("config"));
  EXPECT_EQ(f.out.str(), "");
}

TEST(FlagParse, BooleanTakesValueOnlyAfterEquals) {
  Fixture f;
  // The switch does not take "false" as its value; that word ends the flags instead.
  ASSERT_FALSE(f.set.Parse({"-single-server", "false"}));
  EXPECT_TRUE(*f.single);
  EXPECT_EQ(f.set.Args(), std::vector<std::string>{"false"});
  Fixture g;
  ASSERT_FALSE(g.set.Parse({"-single-server=F"}));
  EXPECT_FALSE(*g.single);
}

TEST(FlagParse, TerminatorsAndEmptyValues) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> rest;
  };
  // The terminators differ: "--" is dropped from the rest, while a lone "-" stays in it.
  for (const Case& c : std::vector<Case>{
           {{"--", "-n", "1"}, {"-n", "1"}},
           {{"-", "-n"}, {"-", "-n"}},
           {{"-config="}, {}},
           {{}, {}},
       }) {
    Fixture f;
    ASSERT_FALSE(f.set.Parse(c.args));
    EXPECT_EQ(f.set.Args(), c.rest);
    // Any "-n" in these cases stands behind a terminator, so the default has to survive.
    EXPECT_EQ(*f.count, 3);
  }
}

// ---- failures: the message, then the usage ----

TEST(FlagParse, FailureMessages) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // An undefined flag is reported with one dash and without its value, however it was written,
  // while bad syntax repeats the whole argument. The 20-digit number exceeds the int64_t maximum
  // of 9223372036854775807, hence the range message; a negative uint is a parse error instead.
  for (const Case& c : std::vector<Case>{
           {{"-nope"}, "flag provided but not defined: -nope"},
           {{"--nope=1"}, "flag provided but not defined: -nope"},
           {{"---n"}, "bad flag syntax: ---n"},
           {{"-=x"}, "bad flag syntax: -=x"},
           {{"-config"}, "flag needs an argument: -config"},
           {{"-single-server=yes"}, "invalid boolean value \"yes\" for -single-server: parse error"},
           {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
           {{"-n", "99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -n: value out of range"},
           {{"-size=-1"}, "invalid value \"-1\" for flag -size: parse error"},
           {{"-delay", "10"}, "invalid value \"10\" for flag -delay: parse error"},
       }) {
    Fixture f;
    Error err = f.set.Parse(c.args);
    EXPECT_EQ(err.text(), c.message);
    // Full equality also shows that the message is printed once and ahead of the usage.
    EXPECT_EQ(f.out.str(), c.message + "\nUSAGE\n");
  }
}

TEST(FlagParse, HelpPrintsUsageAlone) {
  for (const char* arg : {"-h", "-help", "--help", "--h"}) {
    Fixture f;
    // Parsing ends at the help request, so the undefined "-nope" behind it produces no message.
    Error err = f.set.Parse({arg, "-nope"});
    EXPECT_TRUE(err.is(ErrHelp)) << arg;
    EXPECT_EQ(err.text(), "flag: help requested");
    EXPECT_EQ(f.out.str(), "USAGE\n");
  }
}

TEST(FlagParse, DefinedHelpFlagIsAnOrdinaryFlag) {
  FlagSet set;
  std::ostringstream out;
  set.SetOutput(out);
  // A defined name is found in the map before the built-in help is considered.
  bool* h = set.Bool("h", false, "host");
  ASSERT_FALSE(set.Parse({"-h"}));
  EXPECT_TRUE(*h);
}

// ---- the option list ----

TEST(FlagDefaults, Layout) {
  FlagSet set("tool");
  std::ostringstream out;
  set.SetOutput(out);
  // The definition order differs from the expected output because the list follows the sorted
  // names.
  set.String("bind", "localhost:8091", "Bind HTTP address of a meta node");
  set.Bool("k", false, "Skip certficate verification (ignored without -bind-tls)");
  set.Bool("bind-tls", false, "Use TLS");
  set.Bool("on", true, "starts on");
  set.Duration("exp", 60'000'000'000, "Token expiry");
  set.Uint("retries", 0, "how often");
  // The quoted word replaces the kind "string", the second line gets the same indent as the first,
  // and the empty default is not listed.
  set.String("config", "", "Config `file` path\nsecond line");
  set.Int("d", 2, "depth");
  EXPECT_EQ(set.Defaults(),
            "  -bind string\n"
            "    \tBind HTTP address of a meta node (default \"localhost:8091\")\n"
            "  -bind-tls\n"
            "    \tUse TLS\n"
            "  -config file\n"
            "    \tConfig file path\n"
            "    \tsecond line\n"
            "  -d int\n"
            "    \tdepth (default 2)\n"
            "  -exp duration\n"
            "    \tToken expiry (default 1m0s)\n"
            "  -k\tSkip certficate verification (ignored without -bind-tls)\n"
            "  -on\n"
            "    \tstarts on (default true)\n"
            "  -retries uint\n"
            "    \thow often\n");
  EXPECT_FALSE(set.Parse({"-nope"}).ok());
  // With no custom printer, the message is followed by the heading and the same text Defaults()
  // returns.
  EXPECT_EQ(out.str(), "flag provided but not defined: -nope\nUsage of tool:\n" + set.Defaults());
}

TEST(FlagDefaults, UnnamedSetUsageLine) {
  FlagSet set;
  std::ostringstream out;
  set.SetOutput(out);
  set.String("config", "", "");
  EXPECT_TRUE(set.Parse({"-h"}).is(ErrHelp));
  // An empty help text still leaves its indent and tab on a line of their own.
  EXPECT_EQ(out.str(), "Usage:\n  -config string\n    \t\n");
}

}  // namespace
}  // namespace korvand::flag
