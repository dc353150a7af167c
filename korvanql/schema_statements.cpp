// Parsing, canonical text, privileges and traversal of the SHOW schema
// statements.
#include "korvanql/schema_statements.h"

#include <array>
#include <utility>

#include "korvanql/parser.h"
#include "korvanql/scanner.h"

namespace korvand::korvanql {

namespace {

using C = SchemaClause;

// These lists fix both the order in which clauses are read and the order in which they are
// printed, since parseShowSchemaClauses and appendTo walk the same one. That keeps the canonical
// text in an order the parser accepts. A clause missing from a list is neither printed nor looked
// for. A new kind of clause needs a case in both switches.
constexpr std::array kSeriesClauses{C::On, C::From, C::Where, C::OrderBy, C::Limit, C::Offset};
// WITH MEASUREMENT takes the place of FROM here and fills the single Source, not Sources.
constexpr std::array kMeasurementsClauses{C::On, C::WithMeasurement, C::Where, C::OrderBy, C::Limit, C::Offset};
constexpr std::array kTagKeysClauses{C::On, C::From, C::Where, C::OrderBy, C::Limit, C::Offset, C::SLimit, C::SOffset};
constexpr std::array kTagValuesClauses{C::On, C::From, C::WithKey, C::Where, C::OrderBy, C::Limit, C::Offset};
// There is no WHERE, so walkChildren of this statement passes on no condition.
constexpr std::array kFieldKeysClauses{C::On, C::From, C::OrderBy, C::Limit, C::Offset};
constexpr std::array kCardinalityClauses{C::On, C::From, C::Where, C::GroupBy, C::Limit, C::Offset};
// WITH KEY sits between FROM and WHERE, as in the list for the plain tag values statement.
constexpr std::array kTagValuesCardinalityClauses{C::On, C::From, C::WithKey, C::Where, C::GroupBy, C::Limit, C::Offset};

// Zero and negative counts print nothing, the same as a clause that was not given. The keyword
// brings its own spaces, so " LIMIT " and 10 give " LIMIT 10".
void appendCount(std::string& out, std::string_view keyword, int64_t n) {
  if (n <= 0) return;
  out += keyword;
  out += std::to_string(n);
}

}  // namespace

// The returned spans view constants with static storage, so they stay valid for the whole run and
// nothing is copied.
std::span<const SchemaClause> ShowSeriesStatement::clauses() const { return kSeriesClauses; }
std::span<const SchemaClause> ShowMeasurementsStatement::clauses() const { return kMeasurementsClauses; }
std::span<const SchemaClause> ShowTagKeysStatement::clauses() const { return kTagKeysClauses; }
std::span<const SchemaClause> ShowTagValuesStatement::clauses() const { return kTagValuesClauses; }
std::span<const SchemaClause> ShowFieldKeysStatement::clauses() const { return kFieldKeysClauses; }
std::span<const SchemaClause> ShowCardinalityStatement::clauses() const { return kCardinalityClauses; }
std::span<const SchemaClause> ShowTagValuesCardinalityStatement::clauses() const {
  return kTagValuesCardinalityClauses;
}

// ---- Traversal -------------------------------------------------------------------------

void ShowSeriesStatement::walkChildren(WalkChildren& out) {
  out.push_back({&Sources, false});
  out.push_back({Condition.get(), false});
}

void ShowTagKeysStatement::walkChildren(WalkChildren& out) {
  out.push_back({&Sources, false});
  out.push_back({Condition.get(), false});
  out.push_back({&SortFields, false});
}

void ShowTagValuesStatement::walkChildren(WalkChildren& out) {
  out.push_back({&Sources, false});
  out.push_back({Condition.get(), false});
  out.push_back({&SortFields, false});
}

void ShowFieldKeysStatement::walkChildren(WalkChildren& out) {
  out.push_back({&Sources, false});
  out.push_back({&SortFields, false});
}

void ShowCardinalityStatement::walkChildren(WalkChildren& out) {
  out.push_back({&Sources, false});
  out.push_back({Condition.get(), false});
}

// ---- Privileges --------------------------------------------------------------------------

Result<ExecutionPrivileges> ShowSchemaStatement::RequiredPrivileges() const {
  if (privilegesBySources() && !Sources.empty()) return Sources.RequiredPrivileges();
  return ExecutionPrivileges{{false, Database, Privilege::ReadPrivilege}};
}

// ---- Canonical text ------------------------------------------------------------------------

void ShowSchemaStatement::appendCardinalityHead(std::string& out, std::string_view subject) const {
  out += subject;
  out += Exact ? " EXACT CARDINALITY" : " CARDINALITY";
}

// Each clause writes its own leading space and an absent optional one writes nothing, so no
// separators have to be tracked between them.
void ShowSchemaStatement::appendTo(std::string& out) const {
  appendHead(out);
  for (const SchemaClause clause : clauses()) {
    switch (clause) {
      case C::On:
        if (!Database.empty()) {
          out += " ON ";
          appendQuotedIdent(out, Database);
        }
        break;
      case C::From:
        if (!Sources.empty()) {
          out += " FROM ";
          Sources.appendTo(out);
        }
        break;
      case C::WithMeasurement:
        if (Source != nullptr) {
          // parseWithMeasurement does not store which operator was read, so it is derived from the
          // source: a measurement with a regular expression prints "=~", anything else "=".
          const auto* m = nodeAs<Measurement>(Source.get());
          out += m != nullptr && m->Regex != nullptr ? " WITH MEASUREMENT =~ " : " WITH MEASUREMENT = ";
          Source->appendTo(out);
        }
        break;
      case C::WithKey:
        // Written without a test for presence, unlike the other clauses, because the parser
        // insists on WITH KEY wherever the list contains it.
        out += " WITH KEY ";
        out += toString(Op);
        // A record built in code may lack the operand; it prints without.
        if (const auto* key = nodeAs<StringLiteral>(TagKeyExpr.get())) {
          out += ' ';
          appendQuotedIdent(out, key->Val);
        } else if (TagKeyExpr != nullptr) {
          out += ' ';
          TagKeyExpr->appendTo(out);
        }
        break;
      case C::Where:
        if (Condition != nullptr) {
          out += " WHERE ";
          Condition->appendTo(out);
        }
        break;
      case C::OrderBy:
        if (!SortFields.empty()) {
          out += " ORDER BY ";
          SortFields.appendTo(out);
        }
        break;
      case C::GroupBy:
        if (!Dimensions.empty()) {
          out += " GROUP BY ";
          Dimensions.appendTo(out);
        }
        break;
      case C::Limit:
        appendCount(out, " LIMIT ", Limit);
        break;
      case C::Offset:
        appendCount(out, " OFFSET ", Offset);
        break;
      case C::SLimit:
        appendCount(out, " SLIMIT ", SLimit);
        break;
      case C::SOffset:
        appendCount(out, " SOFFSET ", SOffset);
        break;
    }
  }
}

// ---- Parsing ---------------------------------------------------------------------------------

Error Parser::parseWithMeasurement(ShowSchemaStatement& stmt) {
  if (ScanIgnoreWhitespace().tok != Token::WITH) {
    Unscan();
    return {};
  }
  if (Error err = parseTokens({Token::MEASUREMENT})) return err;
  if (const ScannedToken op = ScanIgnoreWhitespace(); op.tok != Token::EQ && op.tok != Token::EQREGEX) {
    return foundExpected(op, {"=", "=~"});
  }
  auto source = parseSource(false);
  if (!source) return source.error();
  stmt.Source = std::move(*source);
  return {};
}

// Reads the mandatory WITH KEY clause and returns the operator with its operand. "=" and "!=" take
// one identifier, "=~" and "!~" a regular expression, and IN a list in parentheses, so WITH KEY IN
// (host, region) yields IN and a list of two names.
Result<std::pair<Token, std::unique_ptr<Literal>>> Parser::parseTagKeyExpr() {
  if (Error err = parseTokens({Token::WITH, Token::KEY})) return fail(err);
  const ScannedToken op = ScanIgnoreWhitespace();
  switch (op.tok) {
    case Token::EQ:
    case Token::NEQ: {
      auto key = ParseIdent();
      if (!key) return fail(key.error());
      // The conversion to a Literal pointer is spelled out because the pair would otherwise be
      // deduced with the derived type and not match the declared result.
      return std::pair{op.tok, std::unique_ptr<Literal>(std::make_unique<StringLiteral>(std::move(*key)))};
    }
    case Token::EQREGEX:
    case Token::NEQREGEX: {
      auto re = parseRegex();
      if (!re) return fail(re.error());
      // parseRegex can also succeed with a null pointer. That has to become an error here, or the
      // statement would be stored without its operand; the next token is scanned so that the
      // message can name it.
      if (*re == nullptr) return fail(foundExpected(ScanIgnoreWhitespace(), {"regex"}));
      return std::pair{op.tok, std::unique_ptr<Literal>(std::move(*re))};
    }
    case Token::IN: {
      if (const ScannedToken t = ScanIgnoreWhitespace(); t.tok != Token::LPAREN) return fail(foundExpected(t, {"("}));
      auto keys = ParseIdentList();
      if (!keys) return fail(keys.error());
      if (const ScannedToken t = ScanIgnoreWhitespace(); t.tok != Token::RPAREN) return fail(foundExpected(t, {")"}));
      return std::pair{op.tok, std::unique_ptr<Literal>(std::make_unique<ListLiteral>(std::move(*keys)))};
    }
    default:
      return fail(foundExpected(op, {"IN", "=", "=~"}));
  }
}

// Tries the clauses in list order, each at most once. An optional clause that is absent gives its
// token back for the next case: in SHOW SERIES LIMIT 5 the LIMIT is read and returned by the ON
// and FROM steps before its own step takes it. A clause out of order is not picked up again and
// stays unread for the caller. On an error the statement may already be partly filled.
Error Parser::parseShowSchemaClauses(ShowSchemaStatement& stmt) {
  for (const SchemaClause clause : stmt.clauses()) {
    switch (clause) {
      case C::On: {
        if (ScanIgnoreWhitespace().tok != Token::ON) {
          Unscan();
          break;
        }
        auto db = ParseIdent();
        if (!db) return db.error();
        stmt.Database = std::move(*db);
        break;
      }
      case C::From: {
        if (ScanIgnoreWhitespace().tok != Token::FROM) {
          Unscan();
          break;
        }
        auto sources = parseSources(false);
        if (!sources) return sources.error();
        stmt.Sources = std::move(*sources);
        break;
      }
      case C::WithMeasurement:
        if (Error err = parseWithMeasurement(stmt)) return err;
        break;
      case C::WithKey: {
        // No look-ahead here: a statement with this clause in its list fails without WITH KEY.
        auto key = parseTagKeyExpr();
        if (!key) return key.error();
        stmt.Op = key->first;
        stmt.TagKeyExpr = std::move(key->second);
        break;
      }
      case C::Where: {
        // The keyword is not tested here, so parseCondition has to look for WHERE itself; ORDER BY
        // and GROUP BY below work the same way.
        auto condition = parseCondition();
        if (!condition) return condition.error();
        stmt.Condition = std::move(*condition);
        break;
      }
      case C::OrderBy: {
        auto sort = parseOrderBy();
        if (!sort) return sort.error();
        stmt.SortFields = std::move(*sort);
        break;
      }
      case C::GroupBy: {
        auto dimensions = parseDimensions();
        if (!dimensions) return dimensions.error();
        stmt.Dimensions = std::move(*dimensions);
        break;
      }
      case C::Limit:
      case C::Offset:
      case C::SLimit:
      case C::SOffset: {
        static constexpr std::array keywords{Token::LIMIT, Token::OFFSET, Token::SLIMIT, Token::SOFFSET};
        // Relies on Limit, Offset, SLimit and SOffset being consecutive enumerators in this order,
        // matching both arrays. SLimit then gives index 2, which selects the SLIMIT keyword and
        // the SLimit field. Reordering the enumeration or one array would store counts in the
        // wrong field.
        const auto index = static_cast<std::size_t>(clause) - static_cast<std::size_t>(C::Limit);
        auto n = ParseOptionalTokenAndInt(keywords[index]);
        if (!n) return n.error();
        std::array slots{&stmt.Limit, &stmt.Offset, &stmt.SLimit, &stmt.SOffset};
        *slots[index] = *n;
        break;
      }
    }
  }
  return {};
}

namespace {

// A statement of type T with its clauses read.
template <typename T>
Result<std::unique_ptr<Statement>> withClauses(Parser& p, std::unique_ptr<T> stmt) {
  if (Error err = p.parseShowSchemaClauses(*stmt)) return fail(err);
  return std::unique_ptr<Statement>(std::move(stmt));
}

// Builds a counting statement once its CARDINALITY has been read; T needs an Exact member.
template <typename T>
Result<std::unique_ptr<Statement>> counting(Parser& p, bool exact) {
  auto stmt = std::make_unique<T>();
  stmt->Exact = exact;
  return withClauses(p, std::move(stmt));
}

}  // namespace

// Looks ahead up to two tokens. For SHOW SERIES LIMIT 5, LIMIT is read and pushed back by the
// EXACT test, then again by the CARDINALITY test, and so is still there for the clauses.
Result<std::unique_ptr<Statement>> Parser::parseShowSeriesStatement() {
  bool exact = ScanIgnoreWhitespace().tok == Token::EXACT;
  if (!exact) Unscan();
  if (ScanIgnoreWhitespace().tok == Token::CARDINALITY) return parseShowSeriesCardinalityStatement(exact);
  // EXACT without CARDINALITY is dropped.
  Unscan();
  return withClauses(*this, std::make_unique<ShowSeriesStatement>());
}

// Both words have been read by the caller, so expectCardinalityAfterExact must not be called here
// as it is in the measurement and tag values forms.
Result<std::unique_ptr<Statement>> Parser::parseShowSeriesCardinalityStatement(bool exact) {
  return counting<ShowSeriesCardinalityStatement>(*this, exact);
}

// With `exact`, EXACT was read and CARDINALITY must follow; else the
// caller has read CARDINALITY.
Error Parser::expectCardinalityAfterExact(bool exact) {
  if (exact) return parseTokens({Token::CARDINALITY});
  return {};
}

Result<std::unique_ptr<Statement>> Parser::parseShowMeasurementCardinalityStatement(bool exact) {
  if (Error err = expectCardinalityAfterExact(exact)) return fail(err);
  return counting<ShowMeasurementCardinalityStatement>(*this, exact);
}

Result<std::unique_ptr<Statement>> Parser::parseShowMeasurementsStatement() {
  return withClauses(*this, std::make_unique<ShowMeasurementsStatement>());
}

Result<std::unique_ptr<Statement>> Parser::parseShowTagKeysStatement() {
  return withClauses(*this, std::make_unique<ShowTagKeysStatement>());
}

// [EXACT] CARDINALITY after SHOW TAG KEY or SHOW FIELD KEY.
Result<bool> Parser::parseExactCardinality() {
  // The result holds true for EXACT CARDINALITY and false for CARDINALITY alone; anything else is
  // an error, as no other form is accepted here.
  if (ScanIgnoreWhitespace().tok == Token::EXACT) {
    if (Error err = parseTokens({Token::CARDINALITY})) return fail(err);
    return true;
  }
  // The token is pushed back and scanned again, this time kept whole, so that the error can name
  // what was found.
  Unscan();
  if (const ScannedToken t = ScanIgnoreWhitespace(); t.tok != Token::CARDINALITY) {
    return fail(foundExpected(t, {"EXACT", "CARDINALITY"}));
  }
  return false;
}

Result<std::unique_ptr<Statement>> Parser::parseShowTagKeyCardinalityStatement() {
  auto exact = parseExactCardinality();
  // This tests for failure, not for the flag: a plain CARDINALITY is a success holding false. The
  // flag itself is read with *exact below.
  if (!exact) return fail(exact.error());
  return counting<ShowTagKeyCardinalityStatement>(*this, *exact);
}

Result<std::unique_ptr<Statement>> Parser::parseShowTagValuesStatement() {
  // One token settles the form. After EXACT the called method still has to read CARDINALITY, after
  // CARDINALITY it must not, and the argument tells it which. Another token, such as WITH, goes
  // back for the clauses.
  const Token t = ScanIgnoreWhitespace().tok;
  if (t == Token::EXACT) return parseShowTagValuesCardinalityStatement(true);
  if (t == Token::CARDINALITY) return parseShowTagValuesCardinalityStatement(false);
  Unscan();
  return withClauses(*this, std::make_unique<ShowTagValuesStatement>());
}

// The counting form requires WITH KEY just as the plain one does, since its clause list contains
// it.
Result<std::unique_ptr<Statement>> Parser::parseShowTagValuesCardinalityStatement(bool exact) {
  if (Error err = expectCardinalityAfterExact(exact)) return fail(err);
  return counting<ShowTagValuesCardinalityStatement>(*this, exact);
}

Result<std::unique_ptr<Statement>> Parser::parseShowFieldKeysStatement() {
  return withClauses(*this, std::make_unique<ShowFieldKeysStatement>());
}

Result<std::unique_ptr<Statement>> Parser::parseShowFieldKeyCardinalityStatement() {
  // As with tag keys, a failure to read the words ends parsing before a statement is created.
  auto exact = parseExactCardinality();
  if (!exact) return fail(exact.error());
  return counting<ShowFieldKeyCardinalityStatement>(*this, *exact);
}

}  // namespace korvand::korvanql
