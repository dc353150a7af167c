#include "korvanql/regex_syntax.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "pkg/strconv/hex.h"
#include "pkg/strconv/utf8.h"

namespace korvand::korvanql {

namespace {

using Kind = RegexNode::Kind;
using NodePtr = std::unique_ptr<RegexNode>;

constexpr char32_t kMaxRune = 0x10FFFF;

NodePtr makeNode(Kind kind, bool foldCase = false) {
  auto n = std::make_unique<RegexNode>(kind);
  n->foldCase = foldCase;
  return n;
}

// Sorts the ranges and joins those that overlap or touch.
void normalizeRanges(std::vector<RuneRange>& ranges) {
  std::sort(ranges.begin(), ranges.end(), [](RuneRange a, RuneRange b) { return a.lo < b.lo; });
  std::vector<RuneRange> out;
  for (RuneRange r : ranges) {
    if (!out.empty() && r.lo <= out.back().hi + 1) {
      out.back().hi = std::max(out.back().hi, r.hi);
    } else {
      out.push_back(r);
    }
  }
  ranges = std::move(out);
}

// The code points 0..U+10FFFF outside normalized `ranges`.
std::vector<RuneRange> complementRanges(const std::vector<RuneRange>& ranges) {
  std::vector<RuneRange> out;
  char32_t next = 0;
  for (RuneRange r : ranges) {
    if (r.lo > next) out.push_back({next, r.lo - 1});
    next = r.hi + 1;
  }
  if (next <= kMaxRune) out.push_back({next, kMaxRune});
  return out;
}

// \d, \s and \w as the engine defines them (ASCII only); the upper-case
// letters are their complements.
bool isPerlClassLetter(char c) { return std::string_view("dDsSwW").find(c) != std::string_view::npos; }

void addPerlClass(std::vector<RuneRange>& ranges, char letter) {
  std::vector<RuneRange> own;
  switch (letter) {
    case 'd': case 'D': own = {{'0', '9'}}; break;
    case 's': case 'S': own = {{'\t', '\n'}, {'\f', '\r'}, {' ', ' '}}; break;
    default: own = {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}}; break;
  }
  if (letter == 'D' || letter == 'S' || letter == 'W') own = complementRanges(own);
  ranges.insert(ranges.end(), own.begin(), own.end());
}

bool isLiteralNode(const RegexNode& n) { return n.kind == Kind::Literal; }

// The nodes with each node of `kind` replaced by its subs, which say the
// same thing one level up.
std::vector<NodePtr> spliced(std::vector<NodePtr> nodes, Kind kind) {
  std::vector<NodePtr> out;
  for (auto& n : nodes) {
    if (n->kind != kind) {
      out.push_back(std::move(n));
      continue;
    }
    for (auto& sub : n->subs) out.push_back(std::move(sub));
  }
  return out;
}

// A concatenation of `parts`: nested concatenations are spliced in,
// adjacent literals with the same case rule are merged, and zero or one
// part needs no concatenation node.
NodePtr makeConcat(std::vector<NodePtr> parts) {
  std::vector<NodePtr> flat;
  for (auto& p : spliced(std::move(parts), Kind::Concat)) {
    if (!flat.empty() && isLiteralNode(*p) && isLiteralNode(*flat.back()) && flat.back()->foldCase == p->foldCase) {
      flat.back()->runes += p->runes;
    } else {
      flat.push_back(std::move(p));
    }
  }
  if (flat.empty()) return makeNode(Kind::EmptyMatch);
  if (flat.size() == 1) return std::move(flat.front());
  auto concat = makeNode(Kind::Concat);
  concat->subs = std::move(flat);
  return concat;
}

// One character, or a class, matched with regard to case: alternatives that
// can merge into one class without changing what the alternation matches.
bool mergesIntoClass(const RegexNode& n) {
  if (n.foldCase) return false;
  return n.kind == Kind::CharClass || (n.kind == Kind::Literal && n.runes.size() == 1);
}

void mergeIntoClass(NodePtr& into, const RegexNode& next) {
  if (into->kind == Kind::Literal) {
    auto cc = makeNode(Kind::CharClass);
    cc->ranges = {{into->runes[0], into->runes[0]}};
    into = std::move(cc);
  }
  if (next.kind == Kind::Literal) {
    into->ranges.push_back({next.runes[0], next.runes[0]});
  } else {
    into->ranges.insert(into->ranges.end(), next.ranges.begin(), next.ranges.end());
  }
  normalizeRanges(into->ranges);
}

// Nested alternations are spliced in and each run of adjacent single
// characters and classes becomes one sorted class.
NodePtr makeAlternation(std::vector<NodePtr> alternatives) {
  std::vector<NodePtr> out;
  for (auto& a : spliced(std::move(alternatives), Kind::Alternate)) {
    if (!out.empty() && mergesIntoClass(*a) && mergesIntoClass(*out.back())) {
      mergeIntoClass(out.back(), *a);
    } else {
      out.push_back(std::move(a));
    }
  }
  if (out.size() == 1) return std::move(out.front());
  auto alternation = makeNode(Kind::Alternate);
  alternation->subs = std::move(out);
  return alternation;
}

struct ParseFlags {
  bool foldCase = false;   // i
  bool multiLine = false;  // m: ^ and $ at line ends
  bool dotNewLine = false; // s
  bool ungreedy = false;   // U: repetitions lazy unless marked
};

bool isWordChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// Recursive descent over the pattern; the depth of groups is bounded, so
// the recursion is too. The first refusal ends the parse.
class RegexSyntaxParser {
 public:
  explicit RegexSyntaxParser(std::string_view pattern) : s_(pattern) {}

  NodePtr parse() {
    if (!strconv::validUTF8(s_)) return nullptr;
    ParseFlags flags;
    NodePtr re = parseAlternation(flags);
    if (!ok_ || pos_ != s_.size()) return nullptr;  // a ")" without its "("
    return re;
  }

 private:
  bool atEnd() const { return pos_ >= s_.size(); }
  bool consume(char c) {
    if (atEnd() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  std::nullptr_t refuse() {
    ok_ = false;
    return nullptr;
  }

  // A flag group changes the flags up to the end of the enclosing group,
  // across "|" too, so the alternatives share `flags`.
  NodePtr parseAlternation(ParseFlags& flags) {
    std::vector<NodePtr> alternatives;
    do {
      NodePtr alt = parseConcat(flags);
      if (!ok_) return nullptr;
      alternatives.push_back(std::move(alt));
    } while (consume('|'));
    return makeAlternation(std::move(alternatives));
  }

  NodePtr parseConcat(ParseFlags& flags) {
    std::vector<NodePtr> items;
    // Whether a repetition operator may follow: not at the start, not after
    // another repetition, not after a flag group.
    bool repeatable = false;
    auto push = [&](NodePtr n) {
      items.push_back(std::move(n));
      repeatable = true;
    };
    while (ok_ && !atEnd()) {
      const char c = s_[pos_];
      if (c == '|' || c == ')') break;
      switch (c) {
        case '(': {
          ++pos_;
          NodePtr group = parseGroup(flags);
          if (!ok_) return nullptr;
          if (group == nullptr) {
            repeatable = false;  // a flag group holds nothing to repeat
          } else {
            push(std::move(group));
          }
          break;
        }
        case '*':
        case '+':
        case '?': {
          ++pos_;
          if (!repeatable) return refuse();
          const Kind kind = c == '*' ? Kind::Star : c == '+' ? Kind::Plus : Kind::Quest;
          applyRepetition(items, kind, 0, 0, consume('?') != flags.ungreedy);
          repeatable = false;
          break;
        }
        case '{': {
          int lo = 0;
          int hi = 0;
          switch (parseCounts(lo, hi)) {
            case Counts::NotCounts:
              ++pos_;
              push(literal('{', flags));
              break;
            case Counts::Invalid:
              return refuse();
            case Counts::Valid:
              if (!repeatable) return refuse();
              applyRepetition(items, Kind::Repeat, lo, hi, consume('?') != flags.ungreedy);
              repeatable = false;
              break;
          }
          break;
        }
        case '^':
          ++pos_;
          push(makeNode(flags.multiLine ? Kind::BeginLine : Kind::BeginText));
          break;
        case '$':
          ++pos_;
          push(makeNode(flags.multiLine ? Kind::EndLine : Kind::EndText));
          break;
        case '.':
          ++pos_;
          push(makeNode(Kind::AnyChar, flags.foldCase));
          break;
        case '[': {
          ++pos_;
          NodePtr cc = parseClass(flags);
          if (!ok_) return nullptr;
          push(std::move(cc));
          break;
        }
        case '\\': {
          NodePtr escaped = parseEscape(flags);
          if (!ok_) return nullptr;
          push(std::move(escaped));
          break;
        }
        default: {
          const strconv::DecodedRune r = strconv::decodeRune(s_.substr(pos_));
          pos_ += r.width;
          push(literal(r.rune, flags));
          break;
        }
      }
    }
    if (!ok_) return nullptr;
    return makeConcat(std::move(items));
  }

  static NodePtr literal(char32_t r, const ParseFlags& flags) {
    auto n = makeNode(Kind::Literal, flags.foldCase);
    n->runes.push_back(r);
    return n;
  }

  static void applyRepetition(std::vector<NodePtr>& items, Kind kind, int lo, int hi, bool nonGreedy) {
    auto rep = makeNode(kind);
    rep->min = lo;
    rep->max = hi;
    rep->nonGreedy = nonGreedy;
    rep->subs.push_back(std::move(items.back()));
    items.back() = std::move(rep);
  }

  enum class Counts { NotCounts, Invalid, Valid };

  // At "{": {n}, {n,} or {n,m}. A "{" not followed by a digit is a plain
  // character; other malformed counts are refused rather than guessed at.
  Counts parseCounts(int& lo, int& hi) {
    std::size_t p = pos_ + 1;
    if (p >= s_.size() || s_[p] < '0' || s_[p] > '9') return Counts::NotCounts;
    auto number = [&](int& out) {
      const std::size_t start = p;
      long long v = 0;
      while (p < s_.size() && s_[p] >= '0' && s_[p] <= '9') {
        if (v <= kMaxRegexRepeat) v = v * 10 + (s_[p] - '0');
        ++p;
      }
      out = static_cast<int>(std::min<long long>(v, kMaxRegexRepeat + 1));
      // A leading zero makes the engine read the braces as text.
      return p > start && !(p - start > 1 && s_[start] == '0');
    };
    if (!number(lo)) return Counts::Invalid;
    hi = lo;
    if (p < s_.size() && s_[p] == ',') {
      ++p;
      hi = -1;
      if (p < s_.size() && s_[p] >= '0' && s_[p] <= '9' && !number(hi)) return Counts::Invalid;
    }
    if (p >= s_.size() || s_[p] != '}') return Counts::Invalid;
    if (lo > kMaxRegexRepeat || hi > kMaxRegexRepeat || (hi >= 0 && hi < lo)) return Counts::Invalid;
    pos_ = p + 1;
    return Counts::Valid;
  }

  // After "(": a group's node, or nullptr with ok_ still set for a group
  // of flags alone, which changes `flags`.
  NodePtr parseGroup(ParseFlags& flags) {
    if (depth_ >= kMaxRegexNesting) return refuse();
    ++depth_;
    NodePtr group = parseGroupBody(flags);
    --depth_;
    return group;
  }

  NodePtr parseGroupBody(ParseFlags& flags) {
    ParseFlags inner = flags;
    bool capture = true;
    std::string name;
    if (consume('?')) {
      if (consume('P')) {
        if (!consume('<')) return refuse();
        const std::size_t start = pos_;
        while (!atEnd() && isWordChar(s_[pos_])) ++pos_;
        name = std::string(s_.substr(start, pos_ - start));
        if (name.empty() || !consume('>') || !names_.insert(name).second) return refuse();
      } else {
        bool negated = false;
        bool sawFlag = false;
        for (;;) {
          if (atEnd()) return refuse();
          const char c = s_[pos_++];
          if (c == ':' || c == ')') {
            // "(?)", "(?-)" and "(?i-)" are not valid.
            if (negated ? !sawFlag : (!sawFlag && c == ')')) return refuse();
            if (c == ')') {
              flags = inner;
              return nullptr;
            }
            capture = false;
            break;
          }
          bool* flag = c == 'i' ? &inner.foldCase
                       : c == 'm' ? &inner.multiLine
                       : c == 's' ? &inner.dotNewLine
                       : c == 'U' ? &inner.ungreedy
                                  : nullptr;
          if (c == '-') {
            if (negated) return refuse();
            negated = true;
            sawFlag = false;
            continue;
          }
          if (flag == nullptr) return refuse();
          *flag = !negated;
          sawFlag = true;
        }
      }
    }
    NodePtr content = parseAlternation(inner);
    if (!ok_ || !consume(')')) return refuse();
    if (!capture) return content;
    auto cap = makeNode(Kind::Capture);
    cap->name = std::move(name);
    cap->subs.push_back(std::move(content));
    return cap;
  }

  // After "[": the class up to its "]". A "]" right after "[" or "[^" is
  // a member; "-" is a member where it cannot make a range.
  NodePtr parseClass(const ParseFlags& flags) {
    auto cc = makeNode(Kind::CharClass, flags.foldCase);
    const bool negated = consume('^');
    std::vector<RuneRange> ranges;
    for (bool first = true;; first = false) {
      if (atEnd()) return refuse();
      const char c = s_[pos_];
      if (c == ']' && !first) {
        ++pos_;
        break;
      }
      if (c == '[' && pos_ + 1 < s_.size() && s_[pos_ + 1] == ':') return refuse();  // named classes
      if (c == '\\' && pos_ + 1 < s_.size() && isPerlClassLetter(s_[pos_ + 1])) {
        addPerlClass(ranges, s_[pos_ + 1]);
        pos_ += 2;
        continue;
      }
      char32_t lo = 0;
      if (!classRune(lo)) return refuse();
      char32_t hi = lo;
      if (pos_ + 1 < s_.size() && s_[pos_] == '-' && s_[pos_ + 1] != ']') {
        ++pos_;
        if (!classRune(hi) || hi < lo) return refuse();
      }
      ranges.push_back({lo, hi});
    }
    normalizeRanges(ranges);
    cc->ranges = negated ? complementRanges(ranges) : std::move(ranges);
    return cc;
  }

  bool classRune(char32_t& out) {
    if (s_[pos_] == '\\') return escapedRune(out);
    const strconv::DecodedRune r = strconv::decodeRune(s_.substr(pos_));
    pos_ += r.width;
    out = r.rune;
    return true;
  }

  // At "\" outside a class: an anchor, a class or one character.
  NodePtr parseEscape(const ParseFlags& flags) {
    if (pos_ + 1 >= s_.size()) return refuse();  // a trailing backslash
    const char e = s_[pos_ + 1];
    if (e == 'A' || e == 'z') {
      pos_ += 2;
      return makeNode(e == 'A' ? Kind::BeginText : Kind::EndText);
    }
    if (isPerlClassLetter(e)) {
      pos_ += 2;
      auto cc = makeNode(Kind::CharClass, flags.foldCase);
      addPerlClass(cc->ranges, e);
      normalizeRanges(cc->ranges);
      return cc;
    }
    char32_t r = 0;
    if (!escapedRune(r)) return refuse();
    return literal(r, flags);
  }

  // At "\": a character escape (\a \f \t \n \r \v, \xHH, \x{H...} or an
  // escaped ASCII punctuation character).
  bool escapedRune(char32_t& out) {
    ++pos_;
    if (atEnd()) return false;
    const char c = s_[pos_++];
    switch (c) {
      case 'a': out = 7; return true;
      case 'f': out = '\f'; return true;
      case 't': out = '\t'; return true;
      case 'n': out = '\n'; return true;
      case 'r': out = '\r'; return true;
      case 'v': out = '\v'; return true;
      case 'x': return hexRune(out);
      default: break;
    }
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && std::ispunct(u) != 0 && c != '_') {
      out = u;
      return true;
    }
    return false;
  }

  bool hexRune(char32_t& out) {
    uint32_t v = 0;
    if (consume('{')) {
      int digits = 0;
      while (!atEnd() && strconv::hexDigitValue(s_[pos_]) >= 0) {
        if (++digits > 8) return false;
        v = v * 16 + static_cast<uint32_t>(strconv::hexDigitValue(s_[pos_++]));
      }
      if (digits == 0 || !consume('}')) return false;
    } else {
      for (int i = 0; i < 2; ++i) {
        if (atEnd() || strconv::hexDigitValue(s_[pos_]) < 0) return false;
        v = v * 16 + static_cast<uint32_t>(strconv::hexDigitValue(s_[pos_++]));
      }
    }
    // Surrogates never occur in UTF-8 text.
    if (v > kMaxRune || (v >= 0xD800 && v <= 0xDFFF)) return false;
    out = v;
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  bool ok_ = true;
  std::set<std::string> names_;  // capture names seen; repeats are refused
};

// The node without its subs.
NodePtr shallowCopy(const RegexNode& n) {
  auto out = makeNode(n.kind, n.foldCase);
  out->nonGreedy = n.nonGreedy;
  out->runes = n.runes;
  out->ranges = n.ranges;
  out->min = n.min;
  out->max = n.max;
  out->name = n.name;
  return out;
}

// Writes counted repetitions out within a budget of nodes.
class RegexSimplifier {
 public:
  NodePtr run(const RegexNode& n) {
    if (!spend(1)) return nullptr;
    if (n.kind == Kind::Repeat) return repeat(n);
    NodePtr out = shallowCopy(n);
    for (const auto& sub : n.subs) {
      NodePtr s = run(*sub);
      if (s == nullptr) return nullptr;
      out->subs.push_back(std::move(s));
    }
    if (out->kind == Kind::Concat) return makeConcat(std::move(out->subs));
    return out;
  }

 private:
  bool spend(std::size_t nodes) {
    used_ += nodes;
    return used_ <= kMaxSimplifiedRegexNodes;
  }

  NodePtr copy(const RegexNode& n) {
    if (!spend(1)) return nullptr;
    NodePtr out = shallowCopy(n);
    for (const auto& sub : n.subs) {
      NodePtr s = copy(*sub);
      if (s == nullptr) return nullptr;
      out->subs.push_back(std::move(s));
    }
    return out;
  }

  NodePtr wrap(Kind kind, NodePtr sub, bool nonGreedy) {
    if (sub == nullptr || !spend(1)) return nullptr;
    auto out = makeNode(kind);
    out->nonGreedy = nonGreedy;
    out->subs.push_back(std::move(sub));
    return out;
  }

  NodePtr repeat(const RegexNode& n) {
    NodePtr sub = run(*n.subs[0]);
    if (sub == nullptr) return nullptr;
    if (n.max == 0) return makeNode(Kind::EmptyMatch);
    if (n.min == 1 && n.max == 1) return sub;
    if (n.max == -1 && n.min <= 1) return wrap(n.min == 0 ? Kind::Star : Kind::Plus, std::move(sub), n.nonGreedy);
    std::vector<NodePtr> parts;
    // x{n,} is n-1 copies and x+; x{n,m} is n copies and m-n optional ones.
    const int copies = n.max == -1 ? n.min - 1 : n.min;
    for (int i = 0; i < copies; ++i) {
      NodePtr c = copy(*sub);
      if (c == nullptr) return nullptr;
      parts.push_back(std::move(c));
    }
    if (n.max == -1) {
      parts.push_back(wrap(Kind::Plus, std::move(sub), n.nonGreedy));
    } else {
      for (int i = n.min; i < n.max; ++i) parts.push_back(wrap(Kind::Quest, copy(*sub), n.nonGreedy));
    }
    for (const auto& p : parts) {
      if (p == nullptr) return nullptr;
    }
    return makeConcat(std::move(parts));
  }

  std::size_t used_ = 0;
};

void appendTree(std::string& out, const RegexNode& n) {
  auto head = [&](const char* name) {
    out += name;
    if (n.nonGreedy) out += '?';
    if (n.foldCase) out += "/i";
  };
  auto subs = [&] {
    out += '{';
    for (std::size_t i = 0; i < n.subs.size(); ++i) {
      if (i > 0) out += ' ';
      appendTree(out, *n.subs[i]);
    }
    out += '}';
  };
  switch (n.kind) {
    case Kind::EmptyMatch: head("emp"); return;
    case Kind::AnyChar: head("dot"); return;
    case Kind::BeginLine: head("bol"); return;
    case Kind::EndLine: head("eol"); return;
    case Kind::BeginText: head("bot"); return;
    case Kind::EndText: head("eot"); return;
    case Kind::Literal:
      head("lit");
      out += '{';
      for (char32_t r : n.runes) strconv::appendRune(out, r);
      out += '}';
      return;
    case Kind::CharClass:
      head("cc");
      out += '{';
      for (std::size_t i = 0; i < n.ranges.size(); ++i) {
        if (i > 0) out += ' ';
        out += fmt::format("{:#x}", static_cast<uint32_t>(n.ranges[i].lo));
        if (n.ranges[i].hi != n.ranges[i].lo) out += fmt::format("-{:#x}", static_cast<uint32_t>(n.ranges[i].hi));
      }
      out += '}';
      return;
    case Kind::Capture:
      head("cap");
      if (!n.name.empty()) out += ":" + n.name;
      subs();
      return;
    case Kind::Concat: head("cat"); subs(); return;
    case Kind::Alternate: head("alt"); subs(); return;
    case Kind::Star: head("star"); subs(); return;
    case Kind::Plus: head("plus"); subs(); return;
    case Kind::Quest: head("que"); subs(); return;
    case Kind::Repeat:
      head("rep");
      out += fmt::format("{},{}", n.min, n.max);
      subs();
      return;
  }
}

}  // namespace

std::unique_ptr<RegexNode> parseRegexSyntax(std::string_view pattern) { return RegexSyntaxParser(pattern).parse(); }

std::unique_ptr<RegexNode> simplifyRegex(const RegexNode& re) { return RegexSimplifier().run(re); }

std::string regexTreeText(const RegexNode& re) {
  std::string out;
  appendTree(out, re);
  return out;
}

}  // namespace korvand::korvanql
