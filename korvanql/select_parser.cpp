// The SELECT statement, clause by clause, and EXPLAIN. The clause parsers
// also serve the statements that share a clause with SELECT.
#include <cctype>
#include <charconv>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "korvanql/parser.h"
#include "pkg/timeutil/zone.h"

namespace korvand::korvanql {

namespace {

// Lets fill and tz be matched in any letter case. The cast to unsigned char is needed because
// tolower is undefined for negative values, which a plain char can hold for bytes above 127.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// OR, AND and the comparisons: the operators that bind loosest.
bool isWhereOperator(Token op) {
  // Both bounds count: a token ranked below 1 or above 3 is let through, which is how arithmetic
  // stays legal in a field.
  const int precedence = Precedence(op);
  return precedence >= 1 && precedence <= 3;
}

// Comparisons and logical operators belong in WHERE: the last one met from
// left to right, without looking inside it, is the one reported.
class validateField final : public Visitor {
 public:
  // In `(a > 1) + (b = 2)` the plus is let through, both sides are visited and `=` overwrites `>`
  // as the token reported. In `a > 1 AND b = 2` the AND is at the top, so the visit ends there and
  // AND is reported.
  Visitor* Visit(Node* node) override {
    if (const auto* b = nodeAs<BinaryExpr>(node); b != nullptr && isWhereOperator(b->Op)) {
      foundInvalid = true;
      badToken = b->Op;
      return nullptr;
    }
    return this;
  }
  bool foundInvalid = false;
  // Has a meaning only once foundInvalid is set.
  Token badToken = Token::ILLEGAL;
};

}  // namespace

// Expects SELECT to have been read already. The clauses are tried in one fixed order, and a parser
// for an optional clause puts back the token it does not want, so the next one starts on it. A
// clause out of order is therefore left unread for the caller. The first error ends the parse and
// drops the half-built statement. tr matters only for INTO.
Result<std::unique_ptr<SelectStatement>> Parser::parseSelectStatement(targetRequirement tr) {
  auto stmt = std::make_unique<SelectStatement>();
  auto fields = parseFields();
  if (!fields) return fail(fields.error());
  stmt->Fields = std::move(*fields);
  auto target = parseTarget(tr);
  if (!target) return fail(target.error());
  stmt->Target = std::move(*target);
  if (ScannedToken t = ScanIgnoreWhitespace(); t.tok != Token::FROM) return fail(foundExpected(t, {"FROM"}));
  // Passing true permits subqueries, which lead back into this method through parseSource.
  auto sources = parseSources(true);
  if (!sources) return fail(sources.error());
  stmt->Sources = std::move(*sources);
  auto condition = parseCondition();
  if (!condition) return fail(condition.error());
  stmt->Condition = std::move(*condition);
  auto dimensions = parseDimensions();
  if (!dimensions) return fail(dimensions.error());
  stmt->Dimensions = std::move(*dimensions);
  auto fill = parseFill();
  if (!fill) return fail(fill.error());
  stmt->Fill = fill->option;
  stmt->FillValue = fill->value;
  auto sort = parseOrderBy();
  if (!sort) return fail(sort.error());
  stmt->SortFields = std::move(*sort);
  // Each keyword is paired with the address of the field it fills. An absent clause stores 0, and
  // since the order is fixed, a LIMIT written after OFFSET is not picked up.
  for (auto [keyword, slot] : {std::pair{Token::LIMIT, &stmt->Limit}, std::pair{Token::OFFSET, &stmt->Offset},
                               std::pair{Token::SLIMIT, &stmt->SLimit}, std::pair{Token::SOFFSET, &stmt->SOffset}}) {
    auto n = ParseOptionalTokenAndInt(keyword);
    if (!n) return fail(n.error());
    *slot = *n;
  }
  auto location = parseLocation();
  if (!location) return fail(location.error());
  stmt->Location = *location;
  // The query counts as raw until a call turns up anywhere inside the fields, so `mean(x) + 1`
  // clears the flag as well. Only the fields are walked; a call in GROUP BY leaves the flag alone.
  stmt->IsRawQuery = true;
  WalkFunc(&stmt->Fields, [&](Node* n) {
    if (nodeAs<Call>(n) != nullptr) stmt->IsRawQuery = false;
  });
  return stmt;
}

// Starts after EXPLAIN. The SELECT keyword is consumed here because parseSelectStatement begins
// directly with the field list.
Result<std::unique_ptr<ExplainStatement>> Parser::parseExplainStatement() {
  auto stmt = std::make_unique<ExplainStatement>();
  ScannedToken t = ScanIgnoreWhitespace();
  if (t.tok == Token::ANALYZE) {
    stmt->Analyze = true;
    t = ScanIgnoreWhitespace();
  }
  if (t.tok != Token::SELECT) return fail(foundExpected(t, {"SELECT"}));
  auto select = parseSelectStatement(targetRequirement::targetNotRequired);
  if (!select) return fail(select.error());
  stmt->Statement = std::move(*select);
  return stmt;
}

// ---- Fields and target ----------------------------------------------------------

Result<Fields> Parser::parseFields() {
  // At least one field is required, so a successful result is never empty.
  Fields fields;
  for (;;) {
    auto field = parseField();
    if (!field) return fail(field.error());
    fields.push_back(std::move(*field));
    // A plain Scan finds the comma in `a , b` only because parseField has already consumed the
    // blank after a.
    if (Scan().tok != Token::COMMA) {
      Unscan();
      return fields;
    }
  }
}

Result<std::unique_ptr<Field>> Parser::parseField() {
  auto field = std::make_unique<Field>();
  // A regex has to be tried before an expression; a null result without an error means there was
  // none, and the expression parser takes over.
  auto re = parseRegex();
  if (!re) return fail(re.error());
  if (*re != nullptr) {
    field->Expr = std::move(*re);
  } else {
    // Reads one token just for its position and puts it back, so that an invalid operator is
    // reported at the start of the field and not at the operator itself. Positions count from
    // zero, hence the + 1 in the message.
    const Pos start = ScanIgnoreWhitespace().pos;
    Unscan();
    auto expr = ParseExpr();
    if (!expr) return fail(expr.error());
    validateField check;
    Walk(check, expr->get());
    if (check.foundInvalid) {
      return fail(errorf("invalid operator {} in SELECT clause at line {}, char {}; operator is intended for WHERE clause",
                         toString(check.badToken), start.Line + 1, start.Char + 1));
    }
    field->Expr = std::move(*expr);
  }
  auto alias = parseAlias();
  if (!alias) return fail(alias.error());
  field->Alias = std::move(*alias);
  consumeWhitespace();
  return field;
}

// An empty string stands for no alias. Once AS has been read, a name must follow.
Result<std::string> Parser::parseAlias() {
  if (ScanIgnoreWhitespace().tok != Token::AS) {
    Unscan();
    return std::string();
  }
  return ParseIdent();
}

// Returns null when there is no INTO, unless tr is targetRequired, which turns the absence into an
// error.
Result<std::unique_ptr<Target>> Parser::parseTarget(targetRequirement tr) {
  if (ScannedToken t = ScanIgnoreWhitespace(); t.tok != Token::INTO) {
    if (tr == targetRequirement::targetRequired) return fail(foundExpected(t, {"INTO"}));
    Unscan();
    return std::unique_ptr<Target>();
  }
  auto idents = parseSegmentedIdents();
  if (!idents) return fail(idents.error());
  // With one or two segments followed by `:MEASUREMENT`, an empty segment is added to stand for
  // the name. Two segments db and rp thus become three and give database db, policy rp and an
  // empty Name; a single segment becomes the policy.
  if (idents->size() < 3 && peekRune() == ':') {
    if (Error err = parseTokens({Token::COLON, Token::MEASUREMENT})) return fail(err);
    idents->emplace_back();
  }
  auto m = std::make_unique<Measurement>();
  m->IsTarget = true;
  auto& segs = *idents;
  // Segments fill up from the right: the last is the name, the one before it the policy, the first
  // of three the database. The default branch reads three segments, so it relies on
  // parseSegmentedIdents never returning an empty list.
  switch (segs.size()) {
    case 1: m->Name = std::move(segs[0]); break;
    case 2:
      m->RetentionPolicy = std::move(segs[0]);
      m->Name = std::move(segs[1]);
      break;
    default:
      m->Database = std::move(segs[0]);
      m->RetentionPolicy = std::move(segs[1]);
      m->Name = std::move(segs[2]);
      break;
  }
  return std::make_unique<Target>(std::move(m));
}

// ---- Sources and condition ----------------------------------------------------------

Result<Sources> Parser::parseSources(bool subqueries) {
  Sources sources;
  for (;;) {
    auto source = parseSource(subqueries);
    if (!source) return fail(source.error());
    sources.push_back(std::move(*source));
    // Unlike parseFields this skips whitespace itself, because parseSource does not consume what
    // follows a source.
    if (ScanIgnoreWhitespace().tok != Token::COMMA) {
      Unscan();
      return sources;
    }
  }
}

Result<std::unique_ptr<Source>> Parser::parseSource(bool subqueries) {
  // Tries the forms in turn: a regex alone, a subquery in parentheses if allowed, then a dotted
  // name that may end in a regex.
  auto re = parseRegex();
  if (!re) return fail(re.error());
  if (*re != nullptr) {
    auto m = std::make_unique<Measurement>();
    m->Regex = std::move(*re);
    return std::unique_ptr<Source>(std::move(m));
  }
  if (subqueries) {
    if (ScannedToken open = ScanIgnoreWhitespace(); open.tok == Token::LPAREN) {
      // A subquery is one more level of descent.
      if (Error err = enterNesting(open.pos)) return fail(err);
      // The lambda gathers the exits of the subquery parse in one place, so leaveNesting below
      // runs on success and on failure alike. A return directly from this method would leave the
      // depth raised for the rest of the parse.
      auto select = [&]() -> Result<std::unique_ptr<SelectStatement>> {
        if (Error err = parseTokens({Token::SELECT})) return fail(err);
        auto stmt = parseSelectStatement(targetRequirement::targetSubquery);
        if (!stmt) return stmt;
        if (Error err = parseTokens({Token::RPAREN})) return fail(err);
        return stmt;
      }();
      leaveNesting();
      if (!select) return fail(select.error());
      return std::unique_ptr<Source>(std::make_unique<SubQuery>(std::move(*select)));
    }
    // The token was no opening parenthesis, so it goes back to be read as the start of a name.
    Unscan();
  }
  auto idents = parseSegmentedIdents();
  if (!idents) return fail(idents.error());
  auto m = std::make_unique<Measurement>();
  auto& segs = *idents;
  // Three segments already give database, policy and name, so no regex can follow.
  if (segs.size() == 3) {
    m->Database = std::move(segs[0]);
    m->RetentionPolicy = std::move(segs[1]);
    m->Name = std::move(segs[2]);
    return std::unique_ptr<Source>(std::move(m));
  }
  // A regex here takes the place of the name, which shifts the meaning of the segments: a lone
  // segment is the name by itself but the policy before a regex, and of two segments the first is
  // the policy without a regex but the database with one.
  auto tail = parseRegex();
  if (!tail) return fail(tail.error());
  if (segs.size() == 1) {
    if (*tail != nullptr) {
      m->RetentionPolicy = std::move(segs[0]);
      m->Regex = std::move(*tail);
    } else {
      m->Name = std::move(segs[0]);
    }
  } else if (*tail != nullptr) {
    m->Database = std::move(segs[0]);
    m->RetentionPolicy = std::move(segs[1]);
    m->Regex = std::move(*tail);
  } else {
    m->RetentionPolicy = std::move(segs[0]);
    m->Name = std::move(segs[1]);
  }
  return std::unique_ptr<Source>(std::move(m));
}

// A null expression without an error means there was no WHERE.
Result<std::unique_ptr<Expr>> Parser::parseCondition() {
  if (ScanIgnoreWhitespace().tok != Token::WHERE) {
    Unscan();
    return std::unique_ptr<Expr>();
  }
  return ParseExpr();
}

// ---- GROUP BY and fill() --------------------------------------------------------------

Result<Dimensions> Parser::parseDimensions() {
  // Stays empty without GROUP; after GROUP, both BY and at least one dimension are mandatory.
  Dimensions dimensions;
  if (ScanIgnoreWhitespace().tok != Token::GROUP) {
    Unscan();
    return dimensions;
  }
  if (ScannedToken t = ScanIgnoreWhitespace(); t.tok != Token::BY) return fail(foundExpected(t, {"BY"}));
  for (;;) {
    auto d = parseDimension();
    if (!d) return fail(d.error());
    dimensions.push_back(std::move(*d));
    // As in parseFields, the plain Scan depends on parseDimension having consumed the trailing
    // whitespace.
    if (Scan().tok != Token::COMMA) {
      Unscan();
      return dimensions;
    }
  }
}

Result<std::unique_ptr<Dimension>> Parser::parseDimension() {
  auto re = parseRegex();
  if (!re) return fail(re.error());
  auto d = std::make_unique<Dimension>();
  if (*re != nullptr) {
    d->Expr = std::move(*re);
  } else {
    auto expr = ParseExpr();
    if (!expr) return fail(expr.error());
    d->Expr = std::move(*expr);
  }
  consumeWhitespace();
  return d;
}

Result<Parser::Fill> Parser::parseFill() {
  ScannedToken t = ScanIgnoreWhitespace();
  // The word is put back before it is tested, because ParseExpr needs to see the name to build the
  // whole call.
  Unscan();
  if (t.tok != Token::IDENT || lower(t.lit) != "fill") return Fill{};
  auto expr = ParseExpr();
  if (!expr) return fail(expr.error());
  const auto* call = nodeAs<Call>(expr->get());
  // The bare word `fill` without parentheses ends up here, as does a larger expression that merely
  // begins with the call.
  if (call == nullptr) return fail(errorf("fill must be a function call"));
  if (call->Args.size() != 1) return fail(errorf("fill requires an argument, e.g.: 0, null, none, previous, linear"));
  std::string text;
  // The option words are recognised by the printed form of the argument, whatever node they were
  // parsed into. This comparison respects letter case, unlike the one for the name fill.
  appendExpr(text, call->Args[0].get());
  if (text == "none") return Fill{FillOption::NoFill, {}};
  if (text == "null") return Fill{FillOption::NullFill, {}};
  if (text == "linear") return Fill{FillOption::LinearFill, {}};
  if (text == "previous") return Fill{FillOption::PreviousFill, {}};
  // Numbers come as two node kinds: `fill(1.5)` is taken here and `fill(0)` by the integer test
  // that follows.
  if (const auto* n = nodeAs<NumberLiteral>(call->Args[0].get())) return Fill{FillOption::NumberFill, n->Val};
  if (const auto* i = nodeAs<IntegerLiteral>(call->Args[0].get())) return Fill{FillOption::NumberFill, i->Val};
  return fail(errorf("expected number argument in fill()"));
}

// ---- ORDER BY, counts and tz() -----------------------------------------------------------

namespace {
constexpr const char* kOnlyTime = "only ORDER BY time supported at this time";
}

Result<SortFields> Parser::parseOrderBy() {
  if (ScanIgnoreWhitespace().tok != Token::ORDER) {
    Unscan();
    return SortFields{};
  }
  if (ScannedToken t = ScanIgnoreWhitespace(); t.tok != Token::BY) return fail(foundExpected(t, {"BY"}));
  auto fields = parseSortFields();
  if (!fields) return fail(fields.error());
  // The list is parsed to its end before it is refused, so `ORDER BY time, host` fails here, while
  // a syntax error in the second field is reported in its own words.
  if (fields->size() > 1) return fail(errorf("{}", kOnlyTime));
  return fields;
}

Result<SortFields> Parser::parseSortFields() {
  SortFields fields;
  ScannedToken t = ScanIgnoreWhitespace();
  switch (t.tok) {
    case Token::IDENT: {
      // parseSortField reads the name itself, so the identifier must go back first.
      Unscan();
      auto f = parseSortField();
      if (!f) return fail(f.error());
      if ((*f)->Name != "time") return fail(errorf("{}", kOnlyTime));
      fields.push_back(std::move(*f));
      break;
    }
    case Token::ASC:
    // A direction without a name is accepted: `ORDER BY DESC` yields a field with an empty name
    // and Ascending false.
    case Token::DESC: fields.push_back(std::make_unique<SortField>("", t.tok == Token::ASC)); break;
    default: return fail(foundExpected(t, {"identifier", "ASC", "DESC"}));
  }
  while (ScanIgnoreWhitespace().tok == Token::COMMA) {
    // Names after the first are not compared with time here; parseOrderBy rejects them by their
    // number.
    auto f = parseSortField();
    if (!f) return fail(f.error());
    fields.push_back(std::move(*f));
  }
  Unscan();
  return fields;
}

Result<std::unique_ptr<SortField>> Parser::parseSortField() {
  auto name = ParseIdent();
  if (!name) return fail(name.error());
  // Ascending holds unless DESC follows; any other token is put back for the caller.
  auto f = std::make_unique<SortField>(std::move(*name), true);
  switch (ScanIgnoreWhitespace().tok) {
    case Token::ASC: break;
    case Token::DESC: f->Ascending = false; break;
    default: Unscan(); break;
  }
  return f;
}

// An absent clause and an explicit 0 both give 0, so callers cannot tell them apart.
Result<int64_t> Parser::ParseOptionalTokenAndInt(Token keyword) {
  if (ScanIgnoreWhitespace().tok != keyword) {
    Unscan();
    return int64_t{0};
  }
  ScannedToken t = ScanIgnoreWhitespace();
  if (t.tok != Token::INTEGER) return fail(foundExpected(t, {"integer"}));
  const bool negative = !t.lit.empty() && t.lit[0] == '-';
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(t.lit.data(), t.lit.data() + t.lit.size(), n);
  // On overflow from_chars leaves n at 0, which would read as no limit. A too large value such as
  // 9223372036854775808 is therefore clamped to the int64_t maximum.
  if (ec == std::errc::result_out_of_range && !negative) n = std::numeric_limits<int64_t>::max();
  // The sign is tested separately from n because a negative number out of range also leaves n at
  // 0.
  if (negative || n < 0) return fail(errorAt(fmt::format("{} must be >= 0", toString(keyword)), t.pos));
  return n;
}

Result<const date::time_zone*> Parser::parseLocation() {
  ScannedToken t = ScanIgnoreWhitespace();
  Unscan();
  // A null pointer means no tz() clause. The cast gives the null the pointer type that Result
  // holds.
  if (t.tok != Token::IDENT || lower(t.lit) != "tz") return static_cast<const date::time_zone*>(nullptr);
  auto expr = ParseExpr();
  if (!expr) return fail(expr.error());
  const auto* call = nodeAs<Call>(expr->get());
  if (call == nullptr) return fail(errorf("tz must be a function call"));
  if (call->Args.size() != 1) return fail(errorf("tz requires exactly one argument"));
  // The zone must be a quoted string; a bare word parses to another node kind and is refused.
  const auto* name = nodeAs<StringLiteral>(call->Args[0].get());
  if (name == nullptr) return fail(errorf("expected string argument in tz()"));
  auto zone = timeutil::loadZone(name->Val);
  if (!zone) return fail(errorf("unable to find time zone {}", name->Val));
  return *zone;
}

}  // namespace korvand::korvanql
