// The complete list of texts that an anchored regular expression matches,
// when that list is small and known for certain. Conditions that compare a
// value with such a pattern can then be written as plain comparisons.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "korvanql/regex_syntax.h"

namespace korvand::korvanql {

// No answer ever lists more values than this, and nothing larger is
// enumerated on the way.
inline constexpr std::size_t kMaxExactRegexValues = 100;

struct RegexValues {
  std::vector<std::string> values;  // in the pattern's order; only meaningful when exact
  bool exact = false;
};

// The texts that pattern `v` matches, when it is a concatenation running
// from a start-of-text anchor (^ or \A) to an end-of-text anchor ($ or \z)
// whose middle has a small finite set of matches. Line anchors (the m flag)
// are not exact: under them an unanchored search also matches longer texts.
RegexValues matchExactRegex(std::string_view v);

// The texts that one node of a simplified tree matches: literals, small
// classes, captures, concatenations and alternations of such; any node
// matched without regard to case, and every other kind, is not exact.
RegexValues matchRegex(const RegexNode* re);

}  // namespace korvand::korvanql
