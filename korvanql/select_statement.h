// The SELECT statement, the subquery source that holds one, and EXPLAIN.
//
// A statement owns every node below it; Clone shares nothing but the fill
// number and the time zone (zones are immutable). GroupByInterval keeps the
// interval it finds and SetTimeRange replaces the condition, so a statement
// shared between threads must be held exclusively around those calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "korvanql/ast.h"
#include "pkg/timeutil/time.h"

namespace korvand::korvanql {

class FieldMapper;
class Valuer;

// How missing intervals of a grouped result are filled.
enum class FillOption : int {
  NullFill = 0,
  NoFill = 1,
  NumberFill = 2,  // with the statement's FillValue
  PreviousFill = 3,
  LinearFill = 4,
};

// The number of fill(<number>): none, an integer or a float.
using FillValue = std::variant<std::monostate, int64_t, double>;

class SelectStatement final : public Statement {
 public:
  SelectStatement() = default;
  ~SelectStatement() override;

  void appendTo(std::string& out) const override;
  Result<ExecutionPrivileges> RequiredPrivileges() const override;
  void walkChildren(WalkChildren& out) override;
  void rewriteSlots(RewriteSlots& out) override;

  // A deep copy.
  std::unique_ptr<SelectStatement> Clone() const;

  // A wildcard or regular expression anywhere in the fields, or as a whole
  // dimension.
  bool HasWildcard() const { return HasFieldWildcard() || HasDimensionWildcard(); }
  bool HasFieldWildcard() const;
  bool HasDimensionWildcard() const;

  // The duration of the first time() dimension (0 without one); a non-zero
  // interval found is kept for later calls.
  Result<int64_t> GroupByInterval();
  // The offset of the first time() dimension, within (-interval, interval).
  Result<int64_t> GroupByOffset();

  bool TimeAscending() const;
  std::string TimeFieldName() const { return TimeAlias.empty() ? std::string("time") : TimeAlias; }

  struct FieldExpr {
    int index = -1;
    const korvanql::Expr* expr = nullptr;  // points into the statement
  };
  // The field that produces the named column, and the expression that does.
  FieldExpr FieldExprByName(std::string_view name) const;

  // ---- Rewriting for the query engine (select_rewrite.cpp) ----

  // A copy with every variable typed from the sources and the wildcards and
  // regular expressions of the fields and GROUP BY expanded into what the
  // sources hold; subqueries are rewritten first. This statement is never
  // changed; on failure no copy is returned.
  Result<std::unique_ptr<SelectStatement>> RewriteFields(const FieldMapper& m) const;
  // In place: each "=~" or "!~" against an anchored pattern of a few fixed
  // texts becomes "=" or "!=" comparisons with those texts.
  void RewriteRegexConditions();
  // In place: DISTINCT terms become calls of "distinct".
  void RewriteDistinct();
  // In place: fields that select "time" leave the list; the last one's
  // alias becomes TimeAlias.
  void RewriteTimeFields();
  // The names of the result columns, the time column first unless OmitTime.
  std::vector<std::string> ColumnNames() const;
  // A copy with the condition, the dimensions and the subqueries folded
  // with `valuer` (may be absent); the fields are copied as they are.
  std::unique_ptr<SelectStatement> Reduce(Valuer* valuer) const;

  // Replaces the condition by the old one without its time comparisons and
  // calls, and start <= time < end; the statement is unchanged on failure.
  Error SetTimeRange(timeutil::Time start, timeutil::Time end);
  // The condition's text with its time comparisons and calls made true.
  std::string rewriteWithoutTimeDimensions() const;

  korvanql::Fields Fields;
  std::unique_ptr<korvanql::Target> Target;  // absent without INTO
  korvanql::Dimensions Dimensions;
  korvanql::Sources Sources;
  std::unique_ptr<korvanql::Expr> Condition;  // absent without WHERE
  korvanql::SortFields SortFields;
  int64_t Limit = 0;  // 0 means none, as for the three below
  int64_t Offset = 0;
  int64_t SLimit = 0;
  int64_t SOffset = 0;
  bool IsRawQuery = false;  // no field holds a call
  FillOption Fill = FillOption::NullFill;
  korvanql::FillValue FillValue;
  const date::time_zone* Location = nullptr;  // shared, never owned; absent without tz()
  std::string TimeAlias;
  bool OmitTime = false;
  bool StripName = false;
  std::string EmitName;
  bool Dedupe = false;

 private:
  int64_t groupByInterval_ = 0;
};

// A parenthesised SELECT in a FROM list.
class SubQuery final : public Source {
 public:
  static constexpr NodeType kType = NodeType::SubQuery;
  explicit SubQuery(std::unique_ptr<SelectStatement> statement = nullptr) : Statement(std::move(statement)) {}
  NodeType type() const override { return kType; }
  void appendTo(std::string& out) const override;
  void walkChildren(WalkChildren& out) override { out.push_back({Statement.get(), false}); }
  void rewriteSlots(RewriteSlots& out) override;

  std::unique_ptr<SelectStatement> Statement;
};

// Copies of a FROM list and of one entry, as Clone makes them.
Sources cloneSources(const Sources& sources);
std::unique_ptr<Source> cloneSource(const Source* source);

// EXPLAIN [ANALYZE] SELECT ...
class ExplainStatement final : public Statement {
 public:
  void appendTo(std::string& out) const override;
  Result<ExecutionPrivileges> RequiredPrivileges() const override;
  void walkChildren(WalkChildren& out) override { out.push_back({Statement.get(), false}); }

  std::unique_ptr<SelectStatement> Statement;
  bool Analyze = false;
};

template <>
struct RewriteKindName<SelectStatement> {
  static constexpr const char* value = "a SELECT statement";
};

}  // namespace korvand::korvanql
