// The syntax tree of a regular expression, for the rewrites that look into
// a pattern rather than run it. The parser reads the subset of the Perl-like
// syntax the engine compiles that such a rewrite can use: literals and
// escapes, ".", classes with ranges and negation, \d \s \w and their
// negations, groups (capturing, non-capturing, named), alternation, the
// anchors ^ $ \A \z, flag groups and the repetitions * + ? {n} {n,} {n,m}
// with their lazy forms. Anything else is refused: a caller then treats the
// pattern as opaque, which is always correct.
//
// Trees are plain values owned by their root; nothing here keeps state.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvand::korvanql {

struct RuneRange {
  char32_t lo;
  char32_t hi;  // inclusive
  bool operator==(const RuneRange&) const = default;
};

struct RegexNode {
  enum class Kind {
    EmptyMatch,   // matches the empty text
    Literal,      // `runes`, in order
    CharClass,    // one code point of `ranges`
    AnyChar,      // "."
    BeginLine,    // "^" under the m flag
    EndLine,      // "$" under the m flag
    BeginText,    // "^" or "\A"
    EndText,      // "$" or "\z"
    Capture,      // subs[0], named by `name` when it is not empty
    Concat,       // subs in order
    Alternate,    // one of subs, leftmost first
    Star,         // subs[0] repeated, `min` and `max` unused
    Plus,
    Quest,
    Repeat,       // subs[0] repeated `min` to `max` times; `max` -1 is unbounded
  };

  explicit RegexNode(Kind k) : kind(k) {}

  Kind kind;
  bool foldCase = false;   // matched without regard to case (the i flag)
  bool nonGreedy = false;  // repetitions only
  std::u32string runes;
  std::vector<RuneRange> ranges;  // ascending, disjoint and not adjacent
  std::vector<std::unique_ptr<RegexNode>> subs;
  int min = 0;
  int max = 0;
  std::string name;
};

// The tree of `pattern`, or nullptr when the pattern is outside the subset
// or not valid. Groups nest at most kMaxRegexNesting deep and counts reach
// at most kMaxRegexRepeat, as the engine allows.
std::unique_ptr<RegexNode> parseRegexSyntax(std::string_view pattern);

// The same tree with counted repetitions written out: x{n} as n copies of
// x, x{n,m} as n copies followed by m-n optional ones, x{0} as the empty
// match, x{1} as x. nullptr when the written-out tree would exceed
// kMaxSimplifiedRegexNodes nodes.
std::unique_ptr<RegexNode> simplifyRegex(const RegexNode& re);

inline constexpr int kMaxRegexNesting = 1000;
inline constexpr int kMaxRegexRepeat = 1000;
inline constexpr std::size_t kMaxSimplifiedRegexNodes = 20000;

// A compact text of a tree, for tests and diagnostics: lit{ab}, cc{0x61-0x63},
// cat{...}, alt{...}, cap{...}, star{...}, rep2,3{...}, bot, eot, bol, eol,
// dot, emp; "/i" after a node matched without regard to case, "?" after a
// lazy repetition's name.
std::string regexTreeText(const RegexNode& re);

}  // namespace korvand::korvanql
