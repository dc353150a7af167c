#include "korvanql/regex_syntax.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "korvanql/exact_regex.h"

namespace korvand::korvanql {
namespace {

// The simplified tree's text, or "refused".
std::string tree(const std::string& pattern) {
  auto parsed = parseRegexSyntax(pattern);
  if (parsed == nullptr) return "refused";
  auto simplified = simplifyRegex(*parsed);
  return simplified == nullptr ? "too large" : regexTreeText(*simplified);
}

// The values joined by "," or "not exact".
std::string values(const std::string& pattern) {
  RegexValues v = matchExactRegex(pattern);
  if (!v.exact) return "not exact";
  std::string out;
  for (std::size_t i = 0; i < v.values.size(); ++i) out += (i > 0 ? "," : "") + v.values[i];
  return "[" + out + "]";
}

// ---- The parser and the simplification ----------------------------------------------------

TEST(RegexSyntax, ParsesTheSubsetIntoSimplifiedTrees) {
  struct Case {
    const char* pattern;
    const char* tree;
  };
  const std::vector<Case> cases{
      {"", "emp"},
      {"abc", "lit{abc}"},
      {"^abc$", "cat{bot lit{abc} eot}"},
      {"\\Aa\\z", "cat{bot lit{a} eot}"},
      {"(?m)^a$", "cat{bol lit{a} eol}"},
      {"a.b", "cat{lit{a} dot lit{b}}"},
      // Escapes stand for one character each; adjacent characters merge.
      {"\\.\\*\\x41\\x{263a}\\n\\t", "lit{.*A☺\n\t}"},
      {"a]}", "lit{a]}}"},
      {"a{,2}", "lit{a{,2}}"},
      // Classes are sorted and merged; negation complements.
      {"[cba]", "cc{0x61-0x63}"},
      {"[a-cx]", "cc{0x61-0x63 0x78}"},
      {"[]a]", "cc{0x5d 0x61}"},
      {"[a-]", "cc{0x2d 0x61}"},
      {"[^a]", "cc{0x0-0x60 0x62-0x10ffff}"},
      {"\\d", "cc{0x30-0x39}"},
      {"[\\s]", "cc{0x9-0xa 0xc-0xd 0x20}"},
      {"\\w", "cc{0x30-0x39 0x41-0x5a 0x5f 0x61-0x7a}"},
      {"[^\\D]", "cc{0x30-0x39}"},
      // Groups.
      {"(a)", "cap{lit{a}}"},
      {"(?P<host>a)", "cap:host{lit{a}}"},
      {"(?:ab)c", "lit{abc}"},
      {"(?:^a)$", "cat{bot lit{a} eot}"},
      // Alternations merge runs of single characters and classes into one class.
      {"b|a", "cc{0x61-0x62}"},
      {"a|a", "cc{0x61}"},
      {"a|[cd]|bc|e", "alt{cc{0x61 0x63-0x64} lit{bc} lit{e}}"},
      {"(?:a|b)|c", "cc{0x61-0x63}"},
      {"a|", "alt{lit{a} emp}"},
      // Repetitions apply to the last character only; counts are written out.
      {"ab*", "cat{lit{a} star{lit{b}}}"},
      {"a+?", "plus?{lit{a}}"},
      {"(?U)a?", "que?{lit{a}}"},
      {"a{3}", "lit{aaa}"},
      {"xa{3}y", "lit{xaaay}"},
      {"(ab){2}", "cat{cap{lit{ab}} cap{lit{ab}}}"},
      {"a{1,3}", "cat{lit{a} que{lit{a}} que{lit{a}}}"},
      {"a{2,}", "cat{lit{a} plus{lit{a}}}"},
      {"a{0,}", "star{lit{a}}"},
      {"a{1}", "lit{a}"},
      {"a{0}", "emp"},
      {"a{2}?", "lit{aa}"},
      // The i flag marks what it covers, to the end of its group.
      {"(?i)a", "lit/i{a}"},
      {"(?i:a)b", "cat{lit/i{a} lit{b}}"},
      {"(a(?i)b|c)d", "cat{cap{alt{cat{lit{a} lit/i{b}} lit/i{c}}} lit{d}}"},
      {"(?i-i)a", "lit{a}"},
  };
  for (const Case& c : cases) EXPECT_EQ(tree(c.pattern), c.tree) << c.pattern;
}

TEST(RegexSyntax, RefusesWhatIsInvalidOrOutsideTheSubset) {
  const std::vector<const char*> refused{
      "(", ")", "a)", "(a", "[a", "[z-a]", "*a", "a**", "a*{2}", "|*", "(?i)*", "a{2", "a{2,1}", "a{1001}",
      "a{01}", "\\", "\\1", "\\b", "\\pL", "\\Q.\\E", "\\C", "\\Z", "\\_", "\\x4", "\\x{110000}", "\\x{d800}",
      "[[:alpha:]]", "[a-\\d]", "(?)", "(?-)", "(?i-)", "(?x)", "(?P<>a)", "(?P<a>x)(?P<a>y)", "(?P=a)",
      "(?<a>x)", "\xff",
  };
  for (const char* p : refused) EXPECT_EQ(tree(p), "refused") << p;
}

TEST(RegexSyntax, BoundsNestingAndWrittenOutSize) {
  const std::string deep = std::string(kMaxRegexNesting, '(') + "a" + std::string(kMaxRegexNesting, ')');
  EXPECT_NE(parseRegexSyntax(deep), nullptr);
  EXPECT_EQ(parseRegexSyntax("(" + deep + ")"), nullptr);
  // Counts multiply when nested; the written-out tree stays bounded.
  EXPECT_EQ(tree("((a{100}){100}){100}"), "too large");
  EXPECT_EQ(tree("^a{1000}$"), "cat{bot lit{" + std::string(1000, 'a') + "} eot}");
}

// ---- Exact values ------------------------------------------------------------------------------

TEST(ExactRegex, ListsTheValuesOfAnchoredPatterns) {
  struct Case {
    const char* pattern;
    const char* values;
  };
  const std::vector<Case> cases{
      {"^a$", "[a]"},
      {"^$", "[]"},
      {"\\Aabc\\z", "[abc]"},
      {"^(a|b|c)$", "[a,b,c]"},
      {"^(b|a)$", "[a,b]"},
      {"^(a|a)$", "[a]"},
      {"^(ab|cd)$", "[ab,cd]"},
      {"^[ab]$", "[a,b]"},
      {"^x[ab]$", "[xa,xb]"},
      {"^[ab]x$", "[ax,bx]"},
      {"^[ab][cd]$", "[ac,ad,bc,bd]"},
      {"^(?:a|bc)(?:d|e)$", "[ad,ae,bcd,bce]"},
      {"^a{2}$", "[aa]"},
      {"^(?P<h>srv)\\d$", "[srv0,srv1,srv2,srv3,srv4,srv5,srv6,srv7,srv8,srv9]"},
      {"^(?:^a)$", "not exact"},  // an anchor inside the middle
      {"^a", "not exact"},
      {"a$", "not exact"},
      {"^a|b$", "not exact"},
      {"^a.$", "not exact"},
      {"^a?$", "not exact"},
      {"^a{1,2}$", "not exact"},
      {"^a*$", "not exact"},
      {"^(a|)$", "not exact"},
      {"(?i)^a$", "not exact"},
      {"^(?i:a)b$", "not exact"},
      {"(?m)^a$", "not exact"},
      {"^[^\\x00-\\x{10ffff}]$", "not exact"},
      {"^(a$", "not exact"},
  };
  for (const Case& c : cases) EXPECT_EQ(values(c.pattern), c.values) << c.pattern;
}

TEST(ExactRegex, StopsAtOneHundredValues) {
  std::string hundred = "^(";
  for (int i = 0; i < 100; ++i) hundred += (i > 0 ? "|" : "") + std::string("v") + std::to_string(i);
  EXPECT_EQ(matchExactRegex(hundred + ")$").values.size(), 100U);
  EXPECT_FALSE(matchExactRegex(hundred + "|v100)$").exact);

  EXPECT_EQ(matchExactRegex("^[\\x{100}-\\x{163}]$").values.size(), 100U);
  EXPECT_FALSE(matchExactRegex("^[\\x{100}-\\x{164}]$").exact);
  EXPECT_EQ(matchExactRegex("^[a-z]$").values.size(), 26U);
  EXPECT_FALSE(matchExactRegex("^[a-z]{3}$").exact);        // 17576 texts

  // A product of lists: 10 x 10 fits, 10 x 11 does not.
  EXPECT_EQ(matchExactRegex("^\\d\\d$").values.size(), 100U);
  EXPECT_FALSE(matchExactRegex("^\\d[\\da]$").exact);
  // A single-value part never multiplies.
  EXPECT_EQ(matchExactRegex("^\\dx\\d$").values.size(), 100U);
}

TEST(ExactRegex, MatchRegexOfSingleNodes) {
  auto valuesOf = [](const char* pattern) {
    auto re = simplifyRegex(*parseRegexSyntax(pattern));
    return matchRegex(re.get());
  };
  EXPECT_EQ(valuesOf("☺").values, std::vector<std::string>{"☺"});
  EXPECT_EQ(valuesOf("(x|yz)").values, (std::vector<std::string>{"x", "yz"}));
  EXPECT_FALSE(valuesOf("^").exact);
  EXPECT_FALSE(valuesOf("x+").exact);
  EXPECT_FALSE(matchRegex(nullptr).exact);
}

// The engine's own \d, \s and \w decide which ASCII characters the classes hold.
TEST(ExactRegex, PerlClassesAgreeWithTheEngine) {
  for (const char* cls : {"\\d", "\\s", "\\w", "[\\D]", "[^\\s]", "\\W"}) {
    const std::string pattern = std::string("^") + cls + "$";
    const re2::RE2 engine(pattern);
    ASSERT_TRUE(engine.ok()) << pattern;
    const RegexValues v = matchExactRegex(pattern);
    for (int c = 0; c < 0x80; ++c) {
      const std::string text(1, static_cast<char>(c));
      const bool listed = std::find(v.values.begin(), v.values.end(), text) != v.values.end();
      // The negated classes are too large to list: then only the engine's answer is checked against the class.
      if (v.exact) {
        EXPECT_EQ(listed, re2::RE2::FullMatch(text, engine)) << pattern << " " << c;
      } else {
        auto re = simplifyRegex(*parseRegexSyntax(cls));
        bool inClass = false;
        for (RuneRange r : re->ranges) inClass = inClass || (static_cast<char32_t>(c) >= r.lo && static_cast<char32_t>(c) <= r.hi);
        EXPECT_EQ(inClass, re2::RE2::FullMatch(text, engine)) << pattern << " " << c;
      }
    }
  }
}

// Random patterns over a small alphabet: whenever the answer is exact,
// every text over the test alphabet (up to four characters) is found by
// the engine's search exactly when it is among the values, and each value
// matches as a whole.
TEST(ExactRegex, ExactAnswersAgreeWithTheEngine) {
  const std::vector<std::string> pieces{"a", "b", "A", "\\n", "^", "$", "\\A", "\\z", "|", "(", ")", "(?:", "(?i)",
                                        "(?m)", "(?i:", "(?P<n>", "[ab]", "[^a]", "[a-b]", "[Aa]", "[\\n]", ".", "*",
                                        "+", "?", "{2}", "{0}", "{1,2}", "{2,}", "{1}", "\\w"};
  std::vector<std::string> texts{""};
  for (std::size_t begin = 0, len = 1; len <= 4; ++len) {
    const std::size_t end = texts.size();
    for (std::size_t i = begin; i < end; ++i) {
      for (const char* c : {"a", "b", "A", "\n"}) texts.push_back(texts[i] + c);
    }
    begin = end;
  }

  std::mt19937 rng(12345);
  int exact = 0;
  int withValues = 0;
  for (int round = 0; round < 6000; ++round) {
    std::string body;
    const int n = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) body += pieces[rng() % pieces.size()];
    const std::string pattern = rng() % 4 == 0 ? body : "^" + body + "$";
    re2::RE2::Options options;
    options.set_log_errors(false);
    const re2::RE2 engine(pattern, options);
    const RegexValues v = matchExactRegex(pattern);
    if (!v.exact) continue;
    ASSERT_TRUE(engine.ok()) << pattern << " is exact but the engine refuses it";
    ++exact;
    if (!v.values.empty()) ++withValues;
    ASSERT_LE(v.values.size(), kMaxExactRegexValues);
    for (const std::string& value : v.values) EXPECT_TRUE(re2::RE2::FullMatch(value, engine)) << pattern << " " << value;
    // No values is the answer of "^$": the empty text alone.
    const std::vector<std::string> matched = v.values.empty() ? std::vector<std::string>{""} : v.values;
    for (const std::string& t : texts) {
      const bool listed = std::find(matched.begin(), matched.end(), t) != matched.end();
      ASSERT_EQ(re2::RE2::PartialMatch(t, engine), listed) << pattern << " on " << ::testing::PrintToString(t);
    }
  }
  // The draw must reach the interesting cases, or the test proves nothing.
  EXPECT_GT(exact, 200);
  EXPECT_GT(withValues, 100);
}

}  // namespace
}  // namespace korvand::korvanql
