/*
 * Turns an anchored pattern into the list of texts it can match by walking its simplified syntax
 * tree. The public entry parses, simplifies and checks the anchors, then hands the middle nodes to
 * the same recursive walk that the class, concatenation and alternation helpers call back into for
 * their children. A default RegexValues means "no answer", and one inexact child makes the whole
 * result inexact. Sizes are tested before a list is built or extended, so a huge class or product
 * costs almost nothing.
 */
#include "korvanql/exact_regex.h"

#include <memory>
#include <span>
#include <utility>

#include "pkg/strconv/utf8.h"

namespace korvand::korvanql {

namespace {

using Kind = RegexNode::Kind;
using NodePtr = std::unique_ptr<RegexNode>;

RegexValues exactly(std::vector<std::string> values) { return {std::move(values), true}; }

RegexValues classValues(const RegexNode& re) {
  std::size_t size = 0;
  for (RuneRange r : re.ranges) {
    // Both ends belong to the range, so a-c counts 2 + 1 = 3. Testing the sum inside the loop
    // stops before a large class is enumerated.
    size += static_cast<std::size_t>(r.hi - r.lo) + 1;
    if (size > kMaxExactRegexValues) return {};
  }
  // An empty class matches nothing at all, which no list of values says.
  if (size == 0) return {};
  std::vector<std::string> values;
  values.reserve(size);
  for (RuneRange r : re.ranges) {
    for (char32_t c = r.lo;; ++c) {
      values.emplace_back();
      strconv::appendRune(values.back(), c);
      if (c == r.hi) break;
    }
  }
  return exactly(std::move(values));
}

RegexValues concatValues(std::span<const NodePtr> parts) {
  // An empty span becomes a null node, which matchRegex answers as not exact.
  RegexValues current = matchRegex(parts.empty() ? nullptr : parts.front().get());
  if (!current.exact) return {};
  std::vector<std::string>& c = current.values;
  for (const NodePtr& part : parts.subspan(1)) {
    RegexValues next = matchRegex(part.get());
    if (!next.exact) return {};
    const std::vector<std::string>& n = next.values;
    if (n.size() == 1) {
      for (std::string& v : c) v += n.front();
    } else if (c.size() == 1) {
      std::vector<std::string> combined;
      combined.reserve(n.size());
      for (const std::string& v : n) combined.push_back(c.front() + v);
      c = std::move(combined);
    } else if (c.size() * n.size() > kMaxExactRegexValues) {
      // For example, [0-9][a-k] would give 10 * 11 = 110 texts and is refused.
      return {};
    } else {
      std::vector<std::string> combined;
      combined.reserve(c.size() * n.size());
      for (const std::string& first : c) {
        // The left part varies slowest, so [ab][cd] gives ac, ad, bc, bd, in the pattern's order.
        for (const std::string& second : n) combined.push_back(first + second);
      }
      c = std::move(combined);
    }
  }
  return current;
}

RegexValues alternationValues(const RegexNode& re) {
  std::vector<std::string> values;
  for (const NodePtr& alt : re.subs) {
    RegexValues v = matchRegex(alt.get());
    // Texts shared by two alternatives are kept twice and both count towards the limit.
    if (!v.exact || values.size() + v.values.size() > kMaxExactRegexValues) return {};
    values.insert(values.end(), std::make_move_iterator(v.values.begin()), std::make_move_iterator(v.values.end()));
  }
  return exactly(std::move(values));
}

}  // namespace

RegexValues matchRegex(const RegexNode* re) {
  if (re == nullptr || re->foldCase) return {};
  switch (re->kind) {
    case Kind::Literal: {
      std::string text;
      for (char32_t r : re->runes) strconv::appendRune(text, r);
      return exactly({std::move(text)});
    }
    case Kind::CharClass: return classValues(*re);
    case Kind::Capture: return matchRegex(re->subs.front().get());
    case Kind::Concat: return concatValues(re->subs);
    case Kind::Alternate: return alternationValues(*re);
    default: return {};
  }
}

RegexValues matchExactRegex(std::string_view v) {
  const NodePtr parsed = parseRegexSyntax(v);
  if (parsed == nullptr) return {};
  const NodePtr re = simplifyRegex(*parsed);
  if (re == nullptr || re->kind != Kind::Concat || re->subs.size() < 2) return {};
  const auto& parts = re->subs;
  if (parts.front()->kind != Kind::BeginText || parts.back()->kind != Kind::EndText) return {};
  // Dropping one node at both ends relies on the check above that there are at least two.
  const std::span<const NodePtr> middle(parts.begin() + 1, parts.end() - 1);
  if (middle.empty()) return exactly({});
  return concatValues(middle);
}

}  // namespace korvand::korvanql
