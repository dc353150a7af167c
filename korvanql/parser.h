// The parser of the query language: one Parser reads one text, splits it
// into statements at semicolons, dispatches each statement through the
// statement keyword tree by its leading keywords, and builds statement and
// expression trees. Bound parameters are substituted as tokens are read.
//
// A Parser belongs to one caller at a time and keeps no lock; the tables it
// reads (token table, keyword map, Language) are built once at start-up and
// shared read-only, so any number of parsers may run at once.
//
// Syntax errors are ParseError values, carried as Error text: either a
// found/expected error with the offending token and its position, or a
// message with a position. Other failures (a missing bound parameter, for
// one) are plain messages.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvanql/ast.h"
#include "korvanql/params.h"
#include "korvanql/scanner.h"
#include "korvanql/select_statement.h"

namespace korvand::korvanql {

// A parse failure with a position: a message error when Message is set,
// else a found/expected error.
struct ParseError {
  std::string Message;
  std::string Found;
  std::vector<std::string> Expected;
  korvanql::Pos Pos;

  // "%s at line %d, char %d" or "found %s, expected %s at line %d, char %d",
  // positions counted from 1.
  std::string Error() const;
  // The same text as an error value.
  korvand::Error toError() const;
};

ParseError newParseError(std::string found, std::vector<std::string> expected, Pos pos);

// The literal when it is not empty, else the token's table text.
std::string tokstr(Token tok, std::string_view lit);

// How deep the parser descends (parentheses, call arguments, signs,
// subqueries), and how tall an expression tree it builds, before it refuses
// the text: the trees' own operations are iterative, but the parser recurses.
inline constexpr int kMaxNestingDepth = 1000;
inline constexpr int kMaxExpressionHeight = 10000;
inline constexpr std::string_view kNestedTooDeeply = "query nested too deeply";

// Whether a SELECT needs an INTO clause: continuous queries do; SELECT,
// EXPLAIN and subqueries accept one.
enum class targetRequirement : int { targetRequired = 0, targetNotRequired = 1, targetSubquery = 2 };

class CreateDatabaseStatement;
class DropDatabaseStatement;
class CreateUserStatement;
class DropUserStatement;
class SetPasswordUserStatement;
class GrantStatement;
class GrantAdminStatement;
class RevokeStatement;
class RevokeAdminStatement;
class KillQueryStatement;
class DropShardStatement;
class ShowGrantsForUserStatement;
class ShowRetentionPoliciesStatement;
class ShowStatsStatement;
class ShowDiagnosticsStatement;
class CreateRetentionPolicyStatement;
class AlterRetentionPolicyStatement;
class DropRetentionPolicyStatement;
class CreateContinuousQueryStatement;
class DropContinuousQueryStatement;
class CreateSubscriptionStatement;
class DropSubscriptionStatement;
class DeleteSeriesStatement;
class DropSeriesStatement;
class SeriesDeletionStatement;
class DropMeasurementStatement;
class ShowSchemaStatement;

class Parser {
 public:
  // Reads the text in place.
  explicit Parser(std::string_view text);
  // Reads the stream through a 4096-byte buffer.
  explicit Parser(std::istream& in);
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Binds every value (problems are kept as error values and reported only
  // when the text uses that parameter); replaces any earlier parameters.
  void SetParams(const ParamMap& params);

  // Every statement of the text; two statements need a ";" between them.
  Result<std::unique_ptr<Query>> ParseQuery();
  // One statement; what follows it is not examined.
  Result<std::unique_ptr<Statement>> ParseStatement();

  // ---- Tokens ----
  // The next token with bound parameters substituted.
  ScannedToken Scan();
  // As Scan, but a token not pushed back is read as a regular expression.
  ScannedToken ScanRegex();
  // Scan past whitespace and comments.
  ScannedToken ScanIgnoreWhitespace();
  // Gives back the last token; up to three come back in order.
  void Unscan();
  // Consumes one whitespace token if one is next.
  void consumeWhitespace();
  // The next character of the input, left unread; 0 at the end.
  char32_t peekRune();

  // ---- Reading operations (each leaves the offending token consumed) ----
  Result<std::string> ParseIdent();
  Result<std::vector<std::string>> ParseIdentList();
  // A dotted name of at most three segments (db.rp.m, db..m).
  Result<std::vector<std::string>> parseSegmentedIdents();
  Result<std::string> parseString();
  Result<std::vector<std::string>> parseStringList();
  Result<int64_t> ParseInt(int64_t min, int64_t max);
  Result<uint64_t> ParseUInt64();
  // INF is 0.
  Result<int64_t> ParseDuration();
  // Each token in order; fails at the first other one, which stays read.
  Error parseTokens(std::initializer_list<Token> toks);

  // ---- Errors ----
  // A found/expected error at `t`. While a statement holding a password is
  // read, a found string token prints as [REDACTED].
  Error foundExpected(const ScannedToken& t, std::vector<std::string> expected) const;
  static Error errorAt(std::string message, Pos pos);

  // One level of recursive descent, opened at `pos`; fails when the text
  // nests too deeply. A successful enter is paired with leaveNesting.
  Error enterNesting(Pos pos);
  void leaveNesting() { --nesting_; }

  // ---- Expressions ----
  // One whole expression; stops before the first token that is not a
  // binary operator and leaves it unread.
  Result<std::unique_ptr<Expr>> ParseExpr();
  // One operand.
  Result<std::unique_ptr<Expr>> parseUnaryExpr();
  // A regular expression at the current place; absent (no error) when none
  // stands there.
  Result<std::unique_ptr<RegexLiteral>> parseRegex();
  // The arguments of a call whose name and "(" were read.
  Result<std::unique_ptr<Call>> parseCall(std::string name);
  // A dotted name with an optional cast (x::integer).
  Result<std::unique_ptr<VarRef>> ParseVarRef();

  // ---- SELECT and its clauses ----
  Result<std::unique_ptr<SelectStatement>> parseSelectStatement(targetRequirement tr);
  Result<std::unique_ptr<ExplainStatement>> parseExplainStatement();
  Result<Fields> parseFields();
  Result<std::unique_ptr<Field>> parseField();
  Result<std::string> parseAlias();
  Result<std::unique_ptr<Target>> parseTarget(targetRequirement tr);
  Result<Sources> parseSources(bool subqueries);
  Result<std::unique_ptr<Source>> parseSource(bool subqueries);
  Result<std::unique_ptr<Expr>> parseCondition();
  Result<Dimensions> parseDimensions();
  Result<std::unique_ptr<Dimension>> parseDimension();
  struct Fill {
    FillOption option = FillOption::NullFill;
    korvanql::FillValue value;
  };
  Result<Fill> parseFill();
  Result<SortFields> parseOrderBy();
  Result<SortFields> parseSortFields();
  Result<std::unique_ptr<SortField>> parseSortField();
  // The count after keyword `t`; 0 when the keyword is not next.
  Result<int64_t> ParseOptionalTokenAndInt(Token t);
  // The zone of tz('name'); absent when no tz() is next.
  Result<const date::time_zone*> parseLocation();

  // ---- Administrative statements ----
  Result<std::unique_ptr<CreateDatabaseStatement>> parseCreateDatabaseStatement();
  Result<std::unique_ptr<DropDatabaseStatement>> parseDropDatabaseStatement();
  Result<std::unique_ptr<CreateUserStatement>> parseCreateUserStatement();
  Result<std::unique_ptr<DropUserStatement>> parseDropUserStatement();
  Result<std::unique_ptr<SetPasswordUserStatement>> parseSetPasswordUserStatement();
  // The quoted password; an error there shows the token found as [REDACTED].
  Result<std::string> parsePassword();
  Result<Privilege> parsePrivilege();
  Result<std::unique_ptr<Statement>> parseGrantStatement();
  Result<std::unique_ptr<GrantStatement>> parseGrantOnStatement();
  Result<std::unique_ptr<GrantAdminStatement>> parseGrantAdminStatement();
  Result<std::unique_ptr<Statement>> parseRevokeStatement();
  Result<std::unique_ptr<RevokeStatement>> parseRevokeOnStatement();
  Result<std::unique_ptr<RevokeAdminStatement>> parseRevokeAdminStatement();
  Result<std::unique_ptr<KillQueryStatement>> parseKillQueryStatement();
  Result<std::unique_ptr<DropShardStatement>> parseDropShardStatement();
  Result<std::unique_ptr<ShowGrantsForUserStatement>> parseGrantsForUserStatement();

  // ---- SHOW system statements ----
  Result<std::unique_ptr<ShowRetentionPoliciesStatement>> parseShowRetentionPoliciesStatement();
  Result<std::unique_ptr<ShowStatsStatement>> parseShowStatsStatement();
  Result<std::unique_ptr<ShowDiagnosticsStatement>> parseShowDiagnosticsStatement();

  // ---- Retention policies, continuous queries, subscriptions ----
  Result<std::unique_ptr<CreateRetentionPolicyStatement>> parseCreateRetentionPolicyStatement();
  Result<std::unique_ptr<AlterRetentionPolicyStatement>> parseAlterRetentionPolicyStatement();
  Result<std::unique_ptr<DropRetentionPolicyStatement>> parseDropRetentionPolicyStatement();
  Result<std::unique_ptr<CreateContinuousQueryStatement>> parseCreateContinuousQueryStatement();
  // After RESAMPLE: the EVERY and FOR durations, 0 when not given.
  Result<std::pair<int64_t, int64_t>> parseResample();
  Result<std::unique_ptr<DropContinuousQueryStatement>> parseDropContinuousQueryStatement();
  Result<std::unique_ptr<CreateSubscriptionStatement>> parseCreateSubscriptionStatement();
  Result<std::unique_ptr<DropSubscriptionStatement>> parseDropSubscriptionStatement();

  // ---- Deletion ----
  Result<std::unique_ptr<DeleteSeriesStatement>> parseDeleteStatement();
  Result<std::unique_ptr<DropSeriesStatement>> parseDropSeriesStatement();
  Result<std::unique_ptr<DropMeasurementStatement>> parseDropMeasurementStatement();

  // ---- SHOW schema statements ----
  Result<std::unique_ptr<Statement>> parseShowSeriesStatement();
  Result<std::unique_ptr<Statement>> parseShowSeriesCardinalityStatement(bool exact);
  Result<std::unique_ptr<Statement>> parseShowMeasurementCardinalityStatement(bool exact);
  Result<std::unique_ptr<Statement>> parseShowMeasurementsStatement();
  Result<std::unique_ptr<Statement>> parseShowTagKeysStatement();
  Result<std::unique_ptr<Statement>> parseShowTagKeyCardinalityStatement();
  Result<std::unique_ptr<Statement>> parseShowTagValuesStatement();
  Result<std::unique_ptr<Statement>> parseShowTagValuesCardinalityStatement(bool exact);
  Result<std::unique_ptr<Statement>> parseShowFieldKeysStatement();
  Result<std::unique_ptr<Statement>> parseShowFieldKeyCardinalityStatement();
  // WITH KEY and its operator and operand.
  Result<std::pair<Token, std::unique_ptr<Literal>>> parseTagKeyExpr();
  // The clauses the statement takes, in its order.
  Error parseShowSchemaClauses(ShowSchemaStatement& stmt);

 private:
  // An expression with its tree's height.
  struct Bounded {
    std::unique_ptr<Expr> expr;
    int height = 0;
  };
  Result<Bounded> parseBoundedExpr();
  Result<std::unique_ptr<Expr>> parseRightOperand(Token op, int& height);
  Result<Bounded> parseBoundedUnary();
  Result<Bounded> parseParenthesized(Pos open);
  Error expectClosingParen();
  Result<Bounded> parseVarRefOperand();
  Result<Bounded> parseDistinct();
  Result<Bounded> parseLiteral(ScannedToken& t);
  Result<Bounded> parseSigned(const ScannedToken& sign);
  Error expectSignedOperand();
  Result<Bounded> applySign(int64_t factor, Bounded operand, Pos sign);
  Error checkHeight(int height, Pos pos);
  Result<Bounded> parseBoundParam(const ScannedToken& t);
  Result<Bounded> parseBoundedCall(std::string name);
  // One argument into `args`; the first may instead find the closing ")"
  // at once (false).
  Result<bool> parseArgument(std::vector<std::unique_ptr<Expr>>& args, int& height, bool first);

  ScannedToken substitute(const ScannedToken& raw) const;

  // "db TO user" after GRANT ... ON, "db FROM user" after REVOKE ... ON.
  Error parseOnTarget(Token toOrFrom, std::string& on, std::string& user);

  Error parseNameOnDatabase(std::string& name, std::string& database);
  Result<int64_t> parseShardDuration();
  Result<int64_t> parseResamplePart(Token keyword);
  Error parseSubscriptionHead(std::string& name, std::string& database, std::string& rp);
  Error parseSeriesSelection(SeriesDeletionStatement& stmt);
  Error parseWithMeasurement(ShowSchemaStatement& stmt);
  Error expectCardinalityAfterExact(bool exact);
  Result<bool> parseExactCardinality();

  friend class RedactFoundStrings;

  bufScanner s_;
  std::optional<BoundParams> params_;  // absent until SetParams
  int nesting_ = 0;                    // levels of descent open now
  bool redactFoundStrings_ = false;    // set while a password may be read
};

std::unique_ptr<Parser> NewParser(std::istream& r);

// The expression of a whole text, without bound parameters; the first
// token after a complete operand that is no binary operator ends it.
Result<std::unique_ptr<Expr>> ParseExpr(std::string_view s);

}  // namespace korvand::korvanql
