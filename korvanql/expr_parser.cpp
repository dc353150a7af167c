// The expression parser: binary operators by precedence, parentheses,
// signs, literals, calls, DISTINCT, wildcards, variable references with
// casts, regular expressions and bound parameters.
//
// Every level of recursion (parentheses, call arguments, signs) is counted
// against kMaxNestingDepth, and every expression carries its tree's height,
// checked against kMaxExpressionHeight as operators are inserted.
#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "korvanql/arithmetic.h"
#include "korvanql/parser.h"
#include "pkg/strconv/strconv.h"

namespace korvand::korvanql {

namespace {

// Closes one level of descent when the scope ends.
class NestingLevel {
 public:
  explicit NestingLevel(Parser& p) : p_(p) {}
  NestingLevel(const NestingLevel&) = delete;
  NestingLevel& operator=(const NestingLevel&) = delete;
  ~NestingLevel() { p_.leaveNesting(); }

 private:
  Parser& p_;
};

Result<std::shared_ptr<const re2::RE2>> compileRegex(const std::string& pattern, Pos pos) {
  re2::RE2::Options options;  // leftmost-first, UTF-8
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(pattern, options);
  if (!re->ok()) return fail(Parser::errorAt(re->error(), pos));
  return re;
}

const std::vector<std::string>& castWords() {
  static const std::vector<std::string> words{"float", "integer", "unsigned", "string", "boolean", "field", "tag"};
  return words;
}

std::optional<DataType> castType(const ScannedToken& t) {
  if (t.tok == Token::FIELD) return DataType::AnyField;
  if (t.tok == Token::TAG) return DataType::Tag;
  if (t.tok != Token::IDENT) return std::nullopt;
  std::string word = t.lit;
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
  if (word == "float") return DataType::Float;
  if (word == "integer") return DataType::Integer;
  if (word == "unsigned") return DataType::Unsigned;
  if (word == "string") return DataType::String;
  if (word == "boolean") return DataType::Boolean;
  return std::nullopt;
}

}  // namespace

Result<std::unique_ptr<Expr>> ParseExpr(std::string_view s) {
  Parser p(s);
  return p.ParseExpr();
}

// ---- Binary expressions -------------------------------------------------------

Result<std::unique_ptr<Expr>> Parser::ParseExpr() {
  auto parsed = parseBoundedExpr();
  if (!parsed) return fail(parsed.error());
  return std::move(parsed->expr);
}

Result<Parser::Bounded> Parser::parseBoundedExpr() {
  auto first = parseBoundedUnary();
  if (!first) return first;
  std::unique_ptr<Expr> root = std::move(first->expr);
  // The tree's height is kept exactly from its right spine: each spine
  // entry is the depth plus height of what hangs there apart from the spine
  // below it. Going down, the spine's operators bind ever tighter, so it
  // holds at most one entry per precedence level and the operand at the end.
  std::array<int, 8> spine{first->height};
  std::size_t spineSize = 1;
  for (;;) {
    const ScannedToken op = ScanIgnoreWhitespace();
    if (!isOperator(op.tok)) {
      Unscan();
      return Bounded{std::move(root), *std::max_element(spine.begin(), spine.begin() + spineSize)};
    }
    int rhsHeight = 0;
    auto rhs = parseRightOperand(op.tok, rhsHeight);
    if (!rhs) return fail(rhs.error());

    // Walk down right operands past operators that bind less tightly; a
    // ParenExpr is never entered, so parentheses keep their grouping.
    const int precedence = Precedence(op.tok);
    std::unique_ptr<Expr>* slot = &root;
    std::size_t depth = 0;
    while (auto* b = nodeAs<BinaryExpr>(slot->get())) {
      if (Precedence(b->Op) >= precedence) break;
      slot = &b->RHS;
      ++depth;
    }
    *slot = std::make_unique<BinaryExpr>(op.tok, std::move(*slot), std::move(*rhs));

    // What stood at `depth` and below becomes the new node's left operand.
    const int d = static_cast<int>(depth);
    int left = 0;
    for (std::size_t j = depth; j < spineSize; ++j) left = std::max(left, spine[j] - d);
    spine[depth] = d + 1 + left;
    spine[depth + 1] = d + 1 + rhsHeight;
    spineSize = depth + 2;
    if (Error err = checkHeight(*std::max_element(spine.begin(), spine.begin() + spineSize), op.pos)) {
      return fail(err);
    }
  }
}

Result<std::unique_ptr<Expr>> Parser::parseRightOperand(Token op, int& height) {
  if (op != Token::EQREGEX && op != Token::NEQREGEX) {
    auto operand = parseBoundedUnary();
    if (!operand) return fail(operand.error());
    height = operand->height;
    return std::move(operand->expr);
  }
  auto re = parseRegex();
  if (!re) return fail(re.error());
  if (*re == nullptr) return fail(foundExpected(ScanIgnoreWhitespace(), {"regex"}));
  height = 1;
  return std::unique_ptr<Expr>(std::move(*re));
}

Error Parser::checkHeight(int height, Pos pos) {
  if (height > kMaxExpressionHeight) return errorAt(std::string(kNestedTooDeeply), pos);
  return {};
}

// ---- Operands -----------------------------------------------------------------

Result<std::unique_ptr<Expr>> Parser::parseUnaryExpr() {
  auto parsed = parseBoundedUnary();
  if (!parsed) return fail(parsed.error());
  return std::move(parsed->expr);
}

// The functions on the path of recursion (parentheses, calls, signs) keep
// their frames small, so that the deepest nesting allowed fits a thread's
// stack even in instrumented builds; the leaves do the rest out of line.
Result<Parser::Bounded> Parser::parseBoundedUnary() {
  // Reading the token once equals reading, giving back and reading again:
  // a bound parameter is substituted the same way each time.
  ScannedToken t = ScanIgnoreWhitespace();
  switch (t.tok) {
    case Token::LPAREN: return parseParenthesized(t.pos);
    case Token::IDENT:
      if (Scan().tok == Token::LPAREN) return parseBoundedCall(std::move(t.lit));
      Unscan();
      Unscan();
      return parseVarRefOperand();
    case Token::DISTINCT:
      if (Scan().tok == Token::LPAREN) return parseBoundedCall("distinct");
      Unscan();
      return parseDistinct();
    case Token::ADD:
    case Token::SUB: return parseSigned(t);
    default: return parseLiteral(t);
  }
}

Result<Parser::Bounded> Parser::parseParenthesized(Pos open) {
  if (Error err = enterNesting(open)) return fail(err);
  NestingLevel level(*this);
  auto inner = parseBoundedExpr();
  if (!inner) return inner;
  if (Error err = expectClosingParen()) return fail(err);
  if (Error err = checkHeight(inner->height + 1, open)) return fail(err);
  return Bounded{std::make_unique<ParenExpr>(std::move(inner->expr)), inner->height + 1};
}

Error Parser::expectClosingParen() {
  const ScannedToken close = ScanIgnoreWhitespace();
  if (close.tok != Token::RPAREN) return foundExpected(close, {")"});
  return {};
}

[[gnu::noinline]] Result<Parser::Bounded> Parser::parseVarRefOperand() {
  auto ref = ParseVarRef();
  if (!ref) return fail(ref.error());
  return Bounded{std::move(*ref), 1};
}

// DISTINCT not followed by "(": whitespace and an identifier.
[[gnu::noinline]] Result<Parser::Bounded> Parser::parseDistinct() {
  const ScannedToken next = Scan();
  if (next.tok != Token::WS) return fail(foundExpected(next, {"(", "identifier"}));
  ScannedToken ident = ScanIgnoreWhitespace();
  if (ident.tok != Token::IDENT) return fail(foundExpected(ident, {"identifier"}));
  return Bounded{std::make_unique<Distinct>(std::move(ident.lit)), 1};
}

[[gnu::noinline]] Result<Parser::Bounded> Parser::parseLiteral(ScannedToken& t) {
  auto leaf = [](std::unique_ptr<Expr> e) { return Bounded{std::move(e), 1}; };
  switch (t.tok) {
    case Token::STRING: return leaf(std::make_unique<StringLiteral>(std::move(t.lit)));
    case Token::NUMBER: {
      const auto v = strconv::parseFloat(t.lit);
      if (!v) return fail(errorAt("unable to parse number", t.pos));
      return leaf(std::make_unique<NumberLiteral>(*v));
    }
    case Token::INTEGER: {
      if (const auto v = strconv::parseInt(t.lit, 10, 64)) return leaf(std::make_unique<IntegerLiteral>(*v));
      if (const auto u = strconv::parseUint(t.lit, 10, 64)) return leaf(std::make_unique<UnsignedLiteral>(*u));
      return fail(errorAt("unable to parse integer", t.pos));
    }
    case Token::DURATIONVAL: {
      const auto d = korvanql::ParseDuration(t.lit);
      if (!d) return fail(d.error());
      return leaf(std::make_unique<DurationLiteral>(*d));
    }
    case Token::TRUE:
    case Token::FALSE: return leaf(std::make_unique<BooleanLiteral>(t.tok == Token::TRUE));
    case Token::REGEX: {
      auto re = compileRegex(t.lit, t.pos);
      if (!re) return fail(re.error());
      return leaf(std::make_unique<RegexLiteral>(std::move(*re)));
    }
    case Token::MUL: {
      auto wildcard = std::make_unique<Wildcard>();
      if (Scan().tok != Token::DOUBLECOLON) {
        Unscan();
        return leaf(std::move(wildcard));
      }
      const ScannedToken kind = Scan();
      if (kind.tok != Token::FIELD && kind.tok != Token::TAG) return fail(foundExpected(kind, {"field", "tag"}));
      wildcard->Type = kind.tok;
      return leaf(std::move(wildcard));
    }
    case Token::BOUNDPARAM: return parseBoundParam(t);
    default: return fail(foundExpected(t, {"identifier", "string", "number", "bool"}));
  }
}

Result<Parser::Bounded> Parser::parseSigned(const ScannedToken& sign) {
  if (Error err = expectSignedOperand()) return fail(err);
  if (Error err = enterNesting(sign.pos)) return fail(err);
  NestingLevel level(*this);
  auto operand = parseBoundedUnary();
  if (!operand) return operand;
  return applySign(sign.tok == Token::SUB ? -1 : 1, std::move(*operand), sign.pos);
}

[[gnu::noinline]] Error Parser::expectSignedOperand() {
  const ScannedToken next = ScanIgnoreWhitespace();
  Unscan();
  switch (next.tok) {
    case Token::IDENT:
    case Token::NUMBER:
    case Token::INTEGER:
    case Token::DURATIONVAL:
    case Token::LPAREN: return {};
    default: return foundExpected(next, {"identifier", "number", "duration", "("});
  }
}

[[gnu::noinline]] Result<Parser::Bounded> Parser::applySign(int64_t factor, Bounded operand, Pos sign) {
  Expr* e = operand.expr.get();
  if (auto* n = nodeAs<NumberLiteral>(e)) {
    n->Val *= static_cast<double>(factor);
  } else if (auto* i = nodeAs<IntegerLiteral>(e)) {
    i->Val = wrappingMul(i->Val, factor);
  } else if (auto* d = nodeAs<DurationLiteral>(e)) {
    d->Val = wrappingMul(d->Val, factor);
  } else if (auto* u = nodeAs<UnsignedLiteral>(e)) {
    if (factor == 1) return operand;
    constexpr uint64_t kMagnitudeOfMin = uint64_t{1} << 63;
    if (u->Val != kMagnitudeOfMin) return fail(errorf("constant -{} underflows int64", u->Val));
    return Bounded{std::make_unique<IntegerLiteral>(INT64_MIN), 1};
  } else {
    // A variable, a call or a parenthesised expression: the only other
    // operands the tokens allowed after a sign can start.
    const int height = std::max(operand.height, 1) + 1;
    if (Error err = checkHeight(height, sign)) return fail(err);
    return Bounded{
        std::make_unique<BinaryExpr>(Token::MUL, std::make_unique<IntegerLiteral>(factor), std::move(operand.expr)),
        height};
  }
  return operand;
}

[[gnu::noinline]] Result<Parser::Bounded> Parser::parseBoundParam(const ScannedToken& t) {
  // A parameter holding an error value arrives with the error's text; one
  // the scanner left alone still has its "$".
  if (!t.lit.starts_with('$')) return fail(korvand::Error::message(t.lit));
  const std::string_view name = std::string_view(t.lit).substr(1);
  if (name.empty()) return fail(errorf("empty bound parameter"));
  return fail(errorf("missing parameter: {}", name));
}

// ---- Calls --------------------------------------------------------------------

Result<std::unique_ptr<Call>> Parser::parseCall(std::string name) {
  auto call = parseBoundedCall(std::move(name));
  if (!call) return fail(call.error());
  return std::unique_ptr<Call>(static_cast<Call*>(call->expr.release()));
}

Result<Parser::Bounded> Parser::parseBoundedCall(std::string name) {
  // The "(" just read opens the level.
  const Pos open = s_.curr().pos;
  if (Error err = enterNesting(open)) return fail(err);
  NestingLevel level(*this);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  Bounded call{std::make_unique<Call>(std::move(name), std::vector<std::unique_ptr<Expr>>{}), 1};
  auto& args = static_cast<Call&>(*call.expr).Args;

  // A regular expression may stand in any argument place; "f( )" has no
  // arguments because looking for one has consumed the whitespace.
  auto first = parseArgument(args, call.height, true);
  if (!first) return fail(first.error());
  if (!*first) return call;
  while (ScanIgnoreWhitespace().tok == Token::COMMA) {
    auto next = parseArgument(args, call.height, false);
    if (!next) return fail(next.error());
  }
  Unscan();
  if (Error err = expectClosingParen()) return fail(err);
  if (Error err = checkHeight(call.height, open)) return fail(err);
  return call;
}

Result<bool> Parser::parseArgument(std::vector<std::unique_ptr<Expr>>& args, int& height, bool first) {
  auto re = parseRegex();
  if (!re) return fail(re.error());
  if (*re != nullptr) {
    args.push_back(std::move(*re));
    height = std::max(height, 2);
    return true;
  }
  if (first) {
    if (Scan().tok == Token::RPAREN) return false;
    Unscan();
  }
  auto arg = parseBoundedExpr();
  if (!arg) return fail(arg.error());
  height = std::max(height, arg->height + 1);
  args.push_back(std::move(arg->expr));
  return true;
}

// ---- Regular expressions --------------------------------------------------------

[[gnu::noinline]] Result<std::unique_ptr<RegexLiteral>> Parser::parseRegex() {
  char32_t next = peekRune();
  if (next == ' ' || next == '\t' || next == '\n') {
    consumeWhitespace();
    next = peekRune();
  }
  if (next == '$') {
    // Only a bound parameter holding a regular expression stands here.
    const ScannedToken t = Scan();
    Unscan();
    if (t.tok != Token::REGEX) return nullptr;
  } else if (next != '/') {
    return nullptr;
  }
  const ScannedToken t = ScanRegex();
  switch (t.tok) {
    case Token::BADESCAPE: return fail(errorAt(fmt::format("bad escape: {}", t.lit), t.pos));
    case Token::BADREGEX: return fail(errorAt(fmt::format("bad regex: {}", t.lit), t.pos));
    case Token::REGEX: {
      auto re = compileRegex(t.lit, t.pos);
      if (!re) return fail(re.error());
      return std::make_unique<RegexLiteral>(std::move(*re));
    }
    default: return fail(foundExpected(t, {"regex"}));
  }
}

// ---- Variable references ------------------------------------------------------

Result<std::unique_ptr<VarRef>> Parser::ParseVarRef() {
  auto segments = parseSegmentedIdents();
  if (!segments) return fail(segments.error());
  std::string name;
  for (std::size_t i = 0; i < segments->size(); ++i) {
    if (i > 0) name.push_back('.');
    name += (*segments)[i];
  }
  auto ref = std::make_unique<VarRef>(std::move(name));
  if (Scan().tok != Token::DOUBLECOLON) {
    Unscan();
    return ref;
  }
  const ScannedToken cast = Scan();
  const auto type = castType(cast);
  if (!type) return fail(foundExpected(cast, castWords()));
  ref->Type = *type;
  return ref;
}

}  // namespace korvand::korvanql
