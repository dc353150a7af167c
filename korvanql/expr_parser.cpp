// The expression parser: binary operators by precedence, parentheses,
// signs, literals, calls, DISTINCT, wildcards, variable references with
// casts, regular expressions and bound parameters.
//
// Every level of recursion (parentheses, call arguments, signs) is counted
// against kMaxNestingDepth, and every expression carries an upper bound of
// its tree's height, checked against kMaxExpressionHeight as operators are
// inserted.
#include <algorithm>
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
  // Does not open the level itself: enterNesting must already have succeeded, or the destructor
  // would close a level that was not opened.
  explicit NestingLevel(Parser& p) : p_(p) {}
  NestingLevel(const NestingLevel&) = delete;
  NestingLevel& operator=(const NestingLevel&) = delete;
  ~NestingLevel() { p_.leaveNesting(); }

 private:
  Parser& p_;
};

// RE2 reports a bad pattern through ok() instead of throwing, so that must be checked before the
// object is handed out. With logging off, the returned error at `pos` is the sole report.
Result<std::shared_ptr<const re2::RE2>> compileRegex(const std::string& pattern, Pos pos) {
  re2::RE2::Options options;  // leftmost-first, UTF-8
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(pattern, options);
  if (!re->ok()) return fail(Parser::errorAt(re->error(), pos));
  return re;
}

bool isBinaryOperator(Token tok) { return isOperator(tok); }

// The words offered in the error for an unknown cast. Keep them in step with castType, which does
// the actual matching.
const std::vector<std::string>& castWords() {
  static const std::vector<std::string> words{"float", "integer", "unsigned", "string", "boolean", "field", "tag"};
  return words;
}

// FIELD and TAG arrive as keyword tokens, while the other type names are plain identifiers and are
// compared in lower case, so x::FLOAT works. The lambda takes unsigned char because tolower is
// undefined for negative char values.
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

// Parsing stops at the first token that is not a binary operator, and what follows is not
// examined. Success therefore does not mean that the whole of `s` was used.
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

// Reads operands and operators from left to right and inserts each operator into the tree built so
// far, so a chain of operators needs a loop, not recursion. The height travels with the expression
// because callers add their own level to it.
Result<Parser::Bounded> Parser::parseBoundedExpr() {
  auto first = parseBoundedUnary();
  if (!first) return first;
  std::unique_ptr<Expr> root = std::move(first->expr);
  int height = first->height;
  for (;;) {
    const ScannedToken op = ScanIgnoreWhitespace();
    if (!isBinaryOperator(op.tok)) {
      // The token that ended the expression, such as ")" or ",", goes back for the caller to
      // judge.
      Unscan();
      return Bounded{std::move(root), height};
    }
    int rhsHeight = 0;
    auto rhs = parseRightOperand(op.tok, rhsHeight);
    if (!rhs) return fail(rhs.error());

    // Walk down right operands past operators that bind less tightly; a
    // ParenExpr is never entered, so parentheses keep their grouping.
    const int precedence = Precedence(op.tok);
    // `slot` is the link the new node will replace. For a + b * c the walk passes the + and
    // replaces b by b * c; for a * b + c it stops at the root, which becomes the left operand.
    // Equal precedence also stops it, so a - b - c groups as (a - b) - c.
    std::unique_ptr<Expr>* slot = &root;
    int depth = 0;
    while (auto* b = nodeAs<BinaryExpr>(slot->get())) {
      if (Precedence(b->Op) >= precedence) break;
      slot = &b->RHS;
      ++depth;
    }
    *slot = std::make_unique<BinaryExpr>(op.tok, std::move(*slot), std::move(*rhs));
    // The tree above the slot keeps its height or grows by one; the new node
    // stands `depth` below the root over an operand of known height.
    height = std::max(height + 1, depth + 1 + rhsHeight);
    // The height is a bound and can exceed the real one: a * b * c + d * e counts 2, 3, 4, 5 as
    // its operators arrive, though the finished tree is 4 high.
    if (height > kMaxExpressionHeight) return fail(errorAt(std::string(kNestedTooDeeply), op.pos));
  }
}

// After a regex comparison operator the right side must be a regular expression; other operators
// take an ordinary operand. `height` is set only on success.
Result<std::unique_ptr<Expr>> Parser::parseRightOperand(Token op, int& height) {
  if (op != Token::EQREGEX && op != Token::NEQREGEX) {
    auto operand = parseBoundedUnary();
    if (!operand) return fail(operand.error());
    height = operand->height;
    return std::move(operand->expr);
  }
  auto re = parseRegex();
  if (!re) return fail(re.error());
  // A null result without an error means that no regular expression starts here, so the next token
  // is read just to name it in the message.
  if (*re == nullptr) return fail(foundExpected(ScanIgnoreWhitespace(), {"regex"}));
  height = 1;
  return std::unique_ptr<Expr>(std::move(*re));
}

// ---- Operands -----------------------------------------------------------------

Result<std::unique_ptr<Expr>> Parser::parseUnaryExpr() {
  auto parsed = parseBoundedUnary();
  if (!parsed) return fail(parsed.error());
  return std::move(parsed->expr);
}

Result<Parser::Bounded> Parser::parseBoundedUnary() {
  const ScannedToken open = ScanIgnoreWhitespace();
  if (open.tok == Token::LPAREN) {
    // The guard is created after this check, so a refused level is not closed by it.
    if (Error err = enterNesting(open.pos)) return fail(err);
    NestingLevel level(*this);
    auto inner = parseBoundedExpr();
    if (!inner) return inner;
    const ScannedToken close = ScanIgnoreWhitespace();
    if (close.tok != Token::RPAREN) return fail(foundExpected(close, {")"}));
    // The parentheses stay in the tree as a node of their own, which adds one to the height.
    return Bounded{std::make_unique<ParenExpr>(std::move(inner->expr)), inner->height + 1};
  }
  Unscan();

  ScannedToken t = ScanIgnoreWhitespace();
  auto leaf = [](std::unique_ptr<Expr> e) { return Bounded{std::move(e), 1}; };
  switch (t.tok) {
    case Token::IDENT: {
      // Scan does not skip whitespace, so a name is a call only when "(" follows it directly.
      if (Scan().tok == Token::LPAREN) {
        int height = 0;
        return parseBoundedCall(std::move(t.lit), height);
      }
      // Two tokens go back, the one looked at and the identifier itself, because ParseVarRef reads
      // the reference from its first segment.
      Unscan();
      Unscan();
      auto ref = ParseVarRef();
      if (!ref) return fail(ref.error());
      return leaf(std::move(*ref));
    }
    case Token::DISTINCT: {
      // With "(" directly after it, DISTINCT is an ordinary call named distinct; with whitespace,
      // it takes a single identifier and gives a Distinct node.
      const ScannedToken next = Scan();
      if (next.tok == Token::LPAREN) {
        int height = 0;
        return parseBoundedCall("distinct", height);
      }
      if (next.tok == Token::WS) {
        ScannedToken ident = ScanIgnoreWhitespace();
        if (ident.tok != Token::IDENT) return fail(foundExpected(ident, {"identifier"}));
        return leaf(std::make_unique<Distinct>(std::move(ident.lit)));
      }
      return fail(foundExpected(next, {"(", "identifier"}));
    }
    case Token::STRING: return leaf(std::make_unique<StringLiteral>(std::move(t.lit)));
    case Token::NUMBER: {
      const auto v = strconv::parseFloat(t.lit);
      if (!v) return fail(errorAt("unable to parse number", t.pos));
      return leaf(std::make_unique<NumberLiteral>(*v));
    }
    case Token::INTEGER: {
      // Signed is tried first, so 9223372036854775807 is an IntegerLiteral and 9223372036854775808
      // an UnsignedLiteral. A number too large for both is an error. A minus sign is a separate
      // token, handled in parseSigned.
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
      // The type must follow the star without whitespace, as in *::tag. Otherwise the token goes
      // back and the wildcard stays without a type.
      if (Scan().tok != Token::DOUBLECOLON) {
        Unscan();
        return leaf(std::move(wildcard));
      }
      const ScannedToken kind = Scan();
      if (kind.tok != Token::FIELD && kind.tok != Token::TAG) return fail(foundExpected(kind, {"field", "tag"}));
      wildcard->Type = kind.tok;
      return leaf(std::move(wildcard));
    }
    case Token::ADD:
    case Token::SUB: return parseSigned(t);
    case Token::BOUNDPARAM: return parseBoundParam(t);
    default: return fail(foundExpected(t, {"identifier", "string", "number", "bool"}));
  }
}

// Folds the sign into a literal, or multiplies a reference, call or parenthesised expression by 1
// or -1. The token check comes first and admits no second sign, so - -5 is an error while -(-5) is
// accepted.
Result<Parser::Bounded> Parser::parseSigned(const ScannedToken& sign) {
  const ScannedToken next = ScanIgnoreWhitespace();
  switch (next.tok) {
    case Token::IDENT:
    case Token::NUMBER:
    case Token::INTEGER:
    case Token::DURATIONVAL:
    case Token::LPAREN: break;
    default: return fail(foundExpected(next, {"identifier", "number", "duration", "("}));
  }
  // The operand's first token was only looked at, and parseBoundedUnary has to read it again.
  Unscan();
  if (Error err = enterNesting(sign.pos)) return fail(err);
  NestingLevel level(*this);
  auto operand = parseBoundedUnary();
  if (!operand) return operand;

  const int64_t factor = sign.tok == Token::SUB ? -1 : 1;
  Expr* e = operand->expr.get();
  if (auto* n = nodeAs<NumberLiteral>(e)) {
    n->Val *= static_cast<double>(factor);
  } else if (auto* i = nodeAs<IntegerLiteral>(e)) {
    // Signed overflow is undefined in C++, and INT64_MIN times -1 does not fit, hence wrappingMul
    // instead of a plain product.
    i->Val = wrappingMul(i->Val, factor);
  } else if (auto* d = nodeAs<DurationLiteral>(e)) {
    d->Val = wrappingMul(d->Val, factor);
  } else if (auto* u = nodeAs<UnsignedLiteral>(e)) {
    // An unsigned literal is already positive, so a plus sign changes nothing.
    if (factor == 1) return operand;
    constexpr uint64_t kMagnitudeOfMin = uint64_t{1} << 63;
    // The magnitude of INT64_MIN is one more than INT64_MAX, so it was parsed as unsigned.
    // -9223372036854775808 becomes an IntegerLiteral here, while -9223372036854775809 fails.
    if (u->Val != kMagnitudeOfMin) return fail(errorf("constant -{} underflows int64", u->Val));
    return Bounded{std::make_unique<IntegerLiteral>(INT64_MIN), 1};
  } else if (nodeAs<VarRef>(e) != nullptr || nodeAs<Call>(e) != nullptr || nodeAs<ParenExpr>(e) != nullptr) {
    // -x becomes -1 * x and +x becomes 1 * x. For -(a + b) the heights are 2 for the sum, 3 with
    // its parentheses and 4 for the product. No ParenExpr is put around the product, so
    // parseBoundedExpr treats it like a written multiplication when the next operator is inserted.
    return Bounded{
        std::make_unique<BinaryExpr>(Token::MUL, std::make_unique<IntegerLiteral>(factor), std::move(operand->expr)),
        std::max(operand->height, 1) + 1};
  } else {
    // Only the tokens checked above may follow a sign; a bound parameter
    // can still bring another kind of operand.
    return fail(foundExpected(next, {"identifier", "number", "duration", "("}));
  }
  return operand;
}

// Both paths end in an error: a parameter replaced by a usable value has another token kind and
// does not come here.
Result<Parser::Bounded> Parser::parseBoundParam(const ScannedToken& t) {
  // A parameter holding an error value arrives with the error's text; one
  // the scanner left alone still has its "$".
  if (!t.lit.starts_with('$')) return fail(korvand::Error::message(t.lit));
  // "$host" is reported as missing parameter host, and a lone "$" as an empty parameter.
  const std::string_view name = std::string_view(t.lit).substr(1);
  if (name.empty()) return fail(errorf("empty bound parameter"));
  return fail(errorf("missing parameter: {}", name));
}

// ---- Calls --------------------------------------------------------------------

Result<std::unique_ptr<Call>> Parser::parseCall(std::string name) {
  int height = 0;
  auto call = parseBoundedCall(std::move(name), height);
  if (!call) return fail(call.error());
  // The cast holds because parseBoundedCall puts nothing but a Call into a successful result. The
  // released pointer is owned again at once.
  return std::unique_ptr<Call>(static_cast<Call*>(call->expr.release()));
}

// Expects the "(" to be the token just read, since its position is used for the nesting error. The
// name is put in lower case, so MEAN(x) and mean(x) give the same call. `height` serves as the
// running bound and is also returned with the expression.
Result<Parser::Bounded> Parser::parseBoundedCall(std::string name, int& height) {
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  auto call = std::make_unique<Call>(std::move(name), std::vector<std::unique_ptr<Expr>>{});
  // The "(" just read opens the level.
  if (Error err = enterNesting(s_.curr().pos)) return fail(err);
  NestingLevel level(*this);
  height = 1;

  // A regular expression may stand in any argument place.
  auto argument = [this, &call, &height]() -> Error {
    auto re = parseRegex();
    if (!re) return re.error();
    if (*re != nullptr) {
      call->Args.push_back(std::move(*re));
      // A regular expression is one level high, so the call above it is at least two.
      height = std::max(height, 2);
      return {};
    }
    auto arg = parseBoundedExpr();
    if (!arg) return arg.error();
    height = std::max(height, arg->height + 1);
    call->Args.push_back(std::move(arg->expr));
    return {};
  };

  // The first argument is handled apart from the later ones because here, and not after a comma,
  // the list may be empty.
  auto re = parseRegex();
  if (!re) return fail(re.error());
  if (*re != nullptr) {
    call->Args.push_back(std::move(*re));
    height = 2;
  } else {
    // A plain Scan is enough for f( ) too, because parseRegex has consumed the blank even though
    // it found no regular expression.
    if (Scan().tok == Token::RPAREN) return Bounded{std::move(call), height};
    Unscan();
    auto first = parseBoundedExpr();
    if (!first) return first;
    height = first->height + 1;
    call->Args.push_back(std::move(first->expr));
  }
  while (ScanIgnoreWhitespace().tok == Token::COMMA) {
    // A comma demands another argument, so f(a,) fails on the ")".
    if (Error err = argument()) return fail(err);
  }
  // The token that was not a comma goes back, so that it can be checked as the closing parenthesis
  // and named in the error.
  Unscan();
  const ScannedToken close = ScanIgnoreWhitespace();
  if (close.tok != Token::RPAREN) return fail(foundExpected(close, {")"}));
  return Bounded{std::move(call), height};
}

// ---- Regular expressions --------------------------------------------------------

Result<std::unique_ptr<RegexLiteral>> Parser::parseRegex() {
  // Looks at characters, not tokens, because a "/" must be recognised before the ordinary scanner
  // can take it as a division. Returning null without an error tells the caller to try something
  // else; whitespace skipped on the way stays consumed.
  char32_t next = peekRune();
  if (next == ' ' || next == '\t' || next == '\n') {
    consumeWhitespace();
    next = peekRune();
  }
  if (next == '$') {
    // Only a bound parameter holding a regular expression stands here.
    const ScannedToken t = Scan();
    // The token goes back whatever its kind: a regular expression is read again by ScanRegex
    // below, and anything else is left for the caller.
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
    // Segments cpu and host become the single name cpu.host. After joining, a dot inside a segment
    // can no longer be told from a separator.
    if (i > 0) name.push_back('.');
    name += (*segments)[i];
  }
  auto ref = std::make_unique<VarRef>(std::move(name));
  // The cast must touch the name. In x ::float the whitespace ends the reference, which is
  // returned without a type.
  if (Scan().tok != Token::DOUBLECOLON) {
    Unscan();
    return ref;
  }
  const ScannedToken cast = Scan();
  const auto type = castType(cast);
  // Whitespace after the double colon ends up here as well, since castType accepts only FIELD, TAG
  // and known identifiers.
  if (!type) return fail(foundExpected(cast, castWords()));
  ref->Type = *type;
  return ref;
}

}  // namespace korvand::korvanql
