// The rewrites that turn a parsed SELECT into the statement the query
// engine plans: typed fields with wildcards expanded, regular-expression
// conditions as plain comparisons, DISTINCT as calls, the time column
// taken out of the fields, the result column names, and folding.
#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "korvanql/eval.h"
#include "korvanql/exact_regex.h"
#include "korvanql/parser.h"
#include "korvanql/select_statement.h"
#include "korvanql/type_inference.h"

namespace korvand::korvanql {

namespace {

using ExprPtr = std::unique_ptr<Expr>;

// ---- Fields and dimensions -----------------------------------------------------------

// The types a function accepts for a first argument written as a wildcard
// or a regular expression; tags never qualify.
bool allowsArgumentType(std::string_view function, DataType t) {
  using enum DataType;
  if (function == "max" || function == "min") return t == Float || t == Integer || t == Unsigned || t == Boolean;
  if (function == "first" || function == "last" || function == "mode" || function == "count" || function == "sample" ||
      function == "elapsed" || function == "distinct") {
    return t == Float || t == Integer || t == Unsigned || t == String || t == Boolean;
  }
  if (function == "holt_winters" || function == "holt_winters_with_fit") return t == Float || t == Integer;
  return t == Float || t == Integer || t == Unsigned;
}

// An unanchored search of `name`; a literal without a compiled expression
// matches nothing.
bool regexFinds(const RegexLiteral& re, const std::string& name) {
  return re.Val != nullptr && re2::RE2::PartialMatch(name, *re.Val);
}

// Gives every variable of the fields and the condition its type in the
// sources; a ::field cast that names a tag stays a field.
void typeVariables(SelectStatement& stmt, const FieldMapper& m) {
  auto assign = [&](Node* n) {
    auto* ref = nodeAs<VarRef>(n);
    if (ref == nullptr || (ref->Type != DataType::Unknown && ref->Type != DataType::AnyField)) return;
    const DataType t = EvalType(ref, &stmt.Sources, &m);
    if (ref->Type == DataType::AnyField && t == DataType::Tag) return;
    ref->Type = t;
  };
  WalkFunc(&stmt.Fields, assign);
  WalkFunc(stmt.Condition.get(), assign);
}

struct Expansion {
  VarRefs candidates;             // the fields, and the tags unless GROUP BY expands; by name, then type
  std::vector<std::string> tags;  // the tag keys left for GROUP BY to expand, ascending
};

Result<Expansion> expansionOf(const SelectStatement& stmt, const FieldMapper& m) {
  auto found = FieldDimensions(&stmt.Sources, &m);
  if (!found) return fail(found.error());
  DimensionSet& dimensions = found->dimensions;
  const bool dimensionWildcard = stmt.HasDimensionWildcard();
  if (!dimensionWildcard) {
    // The tags already grouped by are no candidates.
    for (const auto& d : stmt.Dimensions) {
      if (const auto* ref = nodeAs<VarRef>(d->Expr.get())) dimensions.erase(ref->Val);
    }
  }
  Expansion out;
  if (!found->fields.empty()) {
    for (const auto& [name, t] : found->fields) out.candidates.emplace_back(name, t);
    if (!dimensionWildcard) {
      for (const auto& tag : dimensions) out.candidates.emplace_back(tag, DataType::Tag);
      dimensions.clear();
    }
    std::sort(out.candidates.begin(), out.candidates.end(), varRefLess);
  }
  out.tags.assign(dimensions.begin(), dimensions.end());
  return out;
}

// A field per candidate that `wanted` accepts, in candidate order.
template <typename Wanted>
void addCandidateFields(Fields& out, const VarRefs& candidates, Wanted&& wanted) {
  for (const VarRef& c : candidates) {
    if (wanted(c)) out.push_back(std::make_unique<Field>(std::make_unique<VarRef>(c)));
  }
}

// A call whose innermost first argument is a wildcard or a regular
// expression becomes one call per qualifying field, aliased after the
// field and the candidate; a call that qualifies nothing disappears. Any
// other call is kept as it is.
Error expandCall(Fields& out, std::unique_ptr<Field> field, const VarRefs& candidates) {
  ExprPtr copy = CloneExpr(field->Expr.get());
  auto* innermost = static_cast<Call*>(copy.get());
  while (!innermost->Args.empty()) {
    auto* inner = nodeAs<Call>(innermost->Args.front().get());
    if (inner == nullptr) break;
    innermost = inner;
  }
  const Expr* first = innermost->Args.empty() ? nullptr : innermost->Args.front().get();
  const auto* wildcard = nodeAs<Wildcard>(first);
  const auto* re = nodeAs<RegexLiteral>(first);
  if (wildcard == nullptr && re == nullptr) {
    out.push_back(std::move(field));
    return {};
  }
  if (wildcard != nullptr && wildcard->Type == Token::TAG) {
    return errorf("unable to use tag wildcard in {}()", innermost->Name);
  }
  // Held here: the first argument that carries it is replaced below.
  const RegexLiteral pattern(re != nullptr ? re->Val : nullptr);
  const bool everything = wildcard != nullptr;
  const std::string name = field->Name();
  for (const VarRef& c : candidates) {
    if (c.Type == DataType::Tag || !allowsArgumentType(innermost->Name, c.Type)) continue;
    if (!everything && !regexFinds(pattern, c.Val)) continue;
    innermost->Args.front() = std::make_unique<VarRef>(c);
    out.push_back(std::make_unique<Field>(CloneExpr(copy.get()), fmt::format("{}_{}", name, c.Val)));
  }
  return {};
}

Error failIfExpands(const Expr& expr) {
  bool wildcard = false;
  bool regex = false;
  WalkFunc(const_cast<Expr*>(&expr), [&](Node* n) {
    wildcard = wildcard || nodeAs<Wildcard>(n) != nullptr;
    regex = regex || nodeAs<RegexLiteral>(n) != nullptr;
  });
  if (wildcard) return errorf("unsupported expression with wildcard: {}", expr.String());
  if (regex) return errorf("unsupported expression with regex field: {}", expr.String());
  return {};
}

Error expandFields(SelectStatement& stmt, const VarRefs& candidates) {
  Fields rewritten;
  for (auto& field : stmt.Fields) {
    Expr* e = field->Expr.get();
    if (const auto* w = nodeAs<Wildcard>(e)) {
      addCandidateFields(rewritten, candidates, [&](const VarRef& c) {
        if (w->Type == Token::FIELD) return c.Type != DataType::Tag;
        if (w->Type == Token::TAG) return c.Type == DataType::Tag;
        return true;
      });
    } else if (const auto* re = nodeAs<RegexLiteral>(e)) {
      addCandidateFields(rewritten, candidates, [&](const VarRef& c) { return regexFinds(*re, c.Val); });
    } else if (nodeAs<Call>(e) != nullptr) {
      if (Error err = expandCall(rewritten, std::move(field), candidates)) return err;
    } else {
      if (const auto* b = nodeAs<BinaryExpr>(e)) {
        if (Error err = failIfExpands(*b)) return err;
      }
      rewritten.push_back(std::move(field));
    }
  }
  stmt.Fields = std::move(rewritten);
  return {};
}

void expandDimensions(SelectStatement& stmt, const std::vector<std::string>& tags) {
  Dimensions rewritten;
  for (auto& d : stmt.Dimensions) {
    const bool all = nodeAs<Wildcard>(d->Expr.get()) != nullptr;
    const auto* re = nodeAs<RegexLiteral>(d->Expr.get());
    if (!all && re == nullptr) {
      rewritten.push_back(std::move(d));
      continue;
    }
    for (const std::string& tag : tags) {
      if (all || regexFinds(*re, tag)) rewritten.push_back(std::make_unique<Dimension>(std::make_unique<VarRef>(tag)));
    }
  }
  stmt.Dimensions = std::move(rewritten);
}

// Works on a statement that is already a private copy, subqueries first.
Error rewriteFieldsInPlace(SelectStatement& stmt, const FieldMapper& m, int depth) {
  if (depth >= kMaxNestingDepth) return Error::message(std::string(kNestedTooDeeply));
  for (auto& source : stmt.Sources) {
    auto* sub = nodeAs<SubQuery>(source.get());
    if (sub == nullptr || sub->Statement == nullptr) continue;
    if (Error err = rewriteFieldsInPlace(*sub->Statement, m, depth + 1)) return err;
  }
  typeVariables(stmt, m);
  const bool fieldWildcard = stmt.HasFieldWildcard();
  const bool dimensionWildcard = stmt.HasDimensionWildcard();
  if (!fieldWildcard && !dimensionWildcard) return {};

  auto expansion = expansionOf(stmt, m);
  if (!expansion) return expansion.error();
  if (fieldWildcard) {
    if (Error err = expandFields(stmt, expansion->candidates)) return err;
  }
  if (dimensionWildcard) expandDimensions(stmt, expansion->tags);
  return {};
}

// ---- Conditions --------------------------------------------------------------------------

ExprPtr comparison(const Expr& lhs, Token op, std::string value) {
  return std::make_unique<BinaryExpr>(op, CloneExpr(&lhs), std::make_unique<StringLiteral>(std::move(value)));
}

// "=~" and "!~" against an exact pattern: the node itself when one value
// (or none, for "^$") remains, else the comparisons joined in parentheses.
ExprPtr rewriteRegexCondition(ExprPtr e) {
  auto* b = nodeAs<BinaryExpr>(e.get());
  if (b == nullptr || (b->Op != Token::EQREGEX && b->Op != Token::NEQREGEX)) return e;
  const auto* re = nodeAs<RegexLiteral>(b->RHS.get());
  if (re == nullptr || re->Val == nullptr) return e;
  RegexValues exact = matchExactRegex(re->Val->pattern());
  if (!exact.exact) return e;
  const bool equal = b->Op == Token::EQREGEX;
  b->Op = equal ? Token::EQ : Token::NEQ;
  const Token concatOp = equal ? Token::OR : Token::AND;
  std::vector<std::string>& values = exact.values;
  if (values.size() <= 1) {
    b->RHS = std::make_unique<StringLiteral>(values.empty() ? std::string() : std::move(values.front()));
    return e;
  }
  ExprPtr chain = comparison(*b->LHS, b->Op, std::move(values[0]));
  for (std::size_t i = 1; i < values.size(); ++i) {
    chain = std::make_unique<BinaryExpr>(concatOp, std::move(chain), comparison(*b->LHS, b->Op, std::move(values[i])));
  }
  return std::make_unique<ParenExpr>(std::move(chain));
}

// ---- Column names --------------------------------------------------------------------------

struct ColumnField {
  std::string alias;  // empty when none
  std::string name;   // the name it has without an alias
};

std::vector<ColumnField> columnFields(const SelectStatement& stmt) {
  std::vector<ColumnField> out;
  for (const auto& f : stmt.Fields) {
    out.push_back({f->Alias, f->Name()});
    const auto* call = nodeAs<Call>(f->Expr.get());
    if (stmt.Target != nullptr || call == nullptr || (call->Name != "top" && call->Name != "bottom")) continue;
    // The columns of the references that top() and bottom() return beside their values.
    for (std::size_t i = 1; i < call->Args.size(); ++i) {
      if (const auto* ref = nodeAs<VarRef>(call->Args[i].get())) out.push_back({{}, ref->Val});
    }
  }
  return out;
}

// ---- Folding ----------------------------------------------------------------------------

// Folds a statement that is already a private copy, subqueries included.
void reduceInPlace(SelectStatement& stmt, Valuer* valuer, int depth) {
  if (stmt.Condition != nullptr) stmt.Condition = korvanql::Reduce(stmt.Condition.get(), valuer);
  for (auto& d : stmt.Dimensions) {
    if (d->Expr != nullptr) d->Expr = korvanql::Reduce(d->Expr.get(), valuer);
  }
  // Deeper than the parser nests, subqueries are left as they are.
  if (depth + 1 >= kMaxNestingDepth) return;
  for (auto& source : stmt.Sources) {
    auto* sub = nodeAs<SubQuery>(source.get());
    if (sub != nullptr && sub->Statement != nullptr) reduceInPlace(*sub->Statement, valuer, depth + 1);
  }
}

}  // namespace

Result<std::unique_ptr<SelectStatement>> SelectStatement::RewriteFields(const FieldMapper& m) const {
  std::unique_ptr<SelectStatement> copy = Clone();
  if (Error err = rewriteFieldsInPlace(*copy, m, 0)) return fail(err);
  return copy;
}

void SelectStatement::RewriteRegexConditions() {
  if (Condition == nullptr) return;
  Condition = RewriteExpr(std::move(Condition), rewriteRegexCondition);
  if (auto* p = nodeAs<ParenExpr>(Condition.get())) Condition = std::move(p->Expr);
}

void SelectStatement::RewriteDistinct() {
  for (auto& field : Fields) {
    if (const auto* d = nodeAs<Distinct>(field->Expr.get())) {
      field->Expr = d->NewCall();
      IsRawQuery = false;
    }
    WalkFunc(field->Expr.get(), [](Node* n) {
      auto* call = nodeAs<Call>(n);
      if (call == nullptr) return;
      for (auto& arg : call->Args) {
        if (const auto* d = nodeAs<Distinct>(arg.get())) arg = d->NewCall();
      }
    });
  }
}

void SelectStatement::RewriteTimeFields() {
  korvanql::Fields kept;
  for (auto& f : Fields) {
    const auto* ref = nodeAs<VarRef>(f->Expr.get());
    if (ref != nullptr && ref->Val == "time") {
      TimeAlias = f->Alias;
    } else {
      kept.push_back(std::move(f));
    }
  }
  Fields = std::move(kept);
}

std::vector<std::string> SelectStatement::ColumnNames() const {
  const std::vector<ColumnField> columns = columnFields(*this);
  std::vector<std::string> names(columns.size());
  // How often each name was taken; the time column's is never counted.
  std::map<std::string, int, std::less<>> taken;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].alias.empty()) continue;
    names[i] = columns[i].alias;
    taken[names[i]] = 1;
  }
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (!columns[i].alias.empty()) continue;
    std::string name = columns[i].name;
    if (auto base = taken.find(name); base != taken.end()) {
      int n = base->second;
      std::string candidate = fmt::format("{}_{}", name, n);
      while (taken.contains(candidate)) candidate = fmt::format("{}_{}", name, ++n);
      base->second = n + 1;
      name = std::move(candidate);
    }
    ++taken[name];
    names[i] = std::move(name);
  }
  if (!OmitTime) names.insert(names.begin(), TimeFieldName());
  return names;
}

std::unique_ptr<SelectStatement> SelectStatement::Reduce(Valuer* valuer) const {
  std::unique_ptr<SelectStatement> copy = Clone();
  reduceInPlace(*copy, valuer, 0);
  return copy;
}

}  // namespace korvand::korvanql
