/*
 * Copies a SELECT tree, prints it back as query text, offers its children to the generic walk and
 * rewrite helpers, and reads or replaces its time information. A SubQuery puts a statement inside
 * another one's FROM list, so copying and printing recurse through the sources. The grouping
 * methods both look at the first time() dimension; GroupByOffset calls GroupByInterval first,
 * which stores a non-zero interval in the statement. SetTimeRange prepares the new condition on a
 * copy and puts it in place as its last step.
 */
#include "korvanql/select_statement.h"

#include <string>
#include <utility>

#include <date/tz.h>

#include "korvanql/arithmetic.h"
#include "korvanql/eval.h"
#include "pkg/strconv/strconv.h"

namespace korvand::korvanql {

SelectStatement::~SelectStatement() = default;

// ---- Copies -------------------------------------------------------------------------

std::unique_ptr<Source> cloneSource(const Source* source) {
  // A null result means the source is of neither known kind. cloneSources keeps such a null in its
  // position, so the copied list has the same length and order.
  if (const auto* m = nodeAs<Measurement>(source)) return m->Clone();
  if (const auto* sub = nodeAs<SubQuery>(source)) {
    return std::make_unique<SubQuery>(sub->Statement == nullptr ? nullptr : sub->Statement->Clone());
  }
  return nullptr;
}

Sources cloneSources(const Sources& sources) {
  Sources out;
  for (const auto& source : sources) out.push_back(cloneSource(source.get()));
  return out;
}

// Members are copied one by one, so a member added to the class must be added here as well;
// otherwise copies silently carry its default value.
std::unique_ptr<SelectStatement> SelectStatement::Clone() const {
  auto s = std::make_unique<SelectStatement>();
  for (const auto& f : Fields) s->Fields.push_back(std::make_unique<Field>(CloneExpr(f->Expr.get()), f->Alias));
  if (Target != nullptr) {
    s->Target = std::make_unique<korvanql::Target>(Target->Measurement == nullptr ? nullptr : Target->Measurement->Clone());
  }
  for (const auto& d : Dimensions) s->Dimensions.push_back(std::make_unique<Dimension>(CloneExpr(d->Expr.get())));
  s->Sources = cloneSources(Sources);
  s->Condition = CloneExpr(Condition.get());
  for (const auto& f : SortFields) s->SortFields.push_back(std::make_unique<SortField>(f->Name, f->Ascending));
  s->Limit = Limit;
  s->Offset = Offset;
  s->SLimit = SLimit;
  s->SOffset = SOffset;
  // The stored interval goes along, so a copy made after GroupByInterval found one answers from it
  // without reading its own dimensions again.
  s->groupByInterval_ = groupByInterval_;
  s->IsRawQuery = IsRawQuery;
  s->Fill = Fill;
  s->FillValue = FillValue;
  s->Location = Location;
  s->TimeAlias = TimeAlias;
  s->OmitTime = OmitTime;
  s->StripName = StripName;
  s->EmitName = EmitName;
  s->Dedupe = Dedupe;
  return s;
}

// ---- Text ------------------------------------------------------------------------------

namespace {

void appendFill(std::string& out, FillOption fill, const FillValue& value) {
  switch (fill) {
    // Null filling is the default, so it is left out of the text.
    case FillOption::NullFill: return;
    case FillOption::NoFill: out += " fill(none)"; return;
    case FillOption::PreviousFill: out += " fill(previous)"; return;
    case FillOption::LinearFill: out += " fill(linear)"; return;
    case FillOption::NumberFill:
      out += " fill(";
      // Integers are kept apart from floats so that they print with all their digits; above 2^53 a
      // double could not hold each of them exactly.
      if (const auto* i = std::get_if<int64_t>(&value)) {
        out += std::to_string(*i);
      } else if (const auto* f = std::get_if<double>(&value)) {
        out += strconv::formatFloat(*f);
      }
      out += ")";
      return;
  }
}

void appendCount(std::string& out, std::string_view keyword, int64_t n) {
  // Zero is the statement's mark for "no limit", so it must not appear as a clause.
  if (n <= 0) return;
  out += keyword;
  out += std::to_string(n);
}

}  // namespace

// Each optional clause brings its own leading space, so an absent one leaves no trace. The field
// list is not optional: when it is empty, "SELECT " meets " FROM " and the text has two spaces,
// which callers comparing text must expect.
void SelectStatement::appendTo(std::string& out) const {
  out += "SELECT ";
  Fields.appendTo(out);
  if (Target != nullptr) {
    out += ' ';
    Target->appendTo(out);
  }
  if (!Sources.empty()) {
    out += " FROM ";
    Sources.appendTo(out);
  }
  if (Condition != nullptr) {
    out += " WHERE ";
    Condition->appendTo(out);
  }
  if (!Dimensions.empty()) {
    out += " GROUP BY ";
    Dimensions.appendTo(out);
  }
  appendFill(out, Fill, FillValue);
  if (!SortFields.empty()) {
    out += " ORDER BY ";
    SortFields.appendTo(out);
  }
  appendCount(out, " LIMIT ", Limit);
  appendCount(out, " OFFSET ", Offset);
  appendCount(out, " SLIMIT ", SLimit);
  appendCount(out, " SOFFSET ", SOffset);
  if (Location != nullptr) {
    out += " TZ('";
    out += Location->name();
    out += "')";
  }
}

void SubQuery::appendTo(std::string& out) const {
  out += '(';
  if (Statement != nullptr) Statement->appendTo(out);
  out += ')';
}

void SubQuery::rewriteSlots(RewriteSlots& out) { out.push_back(RewriteSlot::of(Statement)); }

void ExplainStatement::appendTo(std::string& out) const {
  out += Analyze ? "EXPLAIN ANALYZE " : "EXPLAIN ";
  if (Statement != nullptr) Statement->appendTo(out);
}

// ---- Privileges and traversal ---------------------------------------------------------

Result<ExecutionPrivileges> SelectStatement::RequiredPrivileges() const {
  auto privileges = Sources.RequiredPrivileges();
  if (!privileges) return fail(privileges.error());
  // Writing INTO a measurement adds a write privilege on the target's database to whatever the
  // sources require. Without a measurement the database name is empty.
  if (Target != nullptr) {
    const std::string db = Target->Measurement == nullptr ? std::string() : Target->Measurement->Database;
    privileges->push_back({false, db, Privilege::WritePrivilege});
  }
  return privileges;
}

Result<ExecutionPrivileges> ExplainStatement::RequiredPrivileges() const {
  // EXPLAIN needs the same privileges as the statement it holds, including the one for writing
  // INTO, with or without ANALYZE.
  if (Statement == nullptr) return ExecutionPrivileges{};
  return Statement->RequiredPrivileges();
}

void SelectStatement::walkChildren(WalkChildren& out) {
  out.push_back({&Fields, false});
  out.push_back({Target.get(), true});  // offered even without INTO
  out.push_back({&Dimensions, false});
  out.push_back({&Sources, false});
  out.push_back({Condition.get(), false});
  out.push_back({&SortFields, false});
}

// Target and SortFields are not offered here although walkChildren visits them, so a generic
// rewrite leaves both untouched.
void SelectStatement::rewriteSlots(RewriteSlots& out) {
  out.push_back(RewriteSlot::ofValue(Fields));
  out.push_back(RewriteSlot::ofValue(Dimensions));
  out.push_back(RewriteSlot::ofValue(Sources));
  out.push_back(RewriteSlot::of(Condition));
}

// ---- Wildcards ----------------------------------------------------------------------------

bool SelectStatement::HasFieldWildcard() const {
  bool found = false;
  // The walker takes mutable nodes, hence the const_cast; the callback only reads. Just the fields
  // are walked, so count(*) is found at any depth, but a wildcard inside a subquery does not count
  // for this statement.
  WalkFunc(const_cast<korvanql::Fields*>(&Fields), [&](Node* n) {
    if (n != nullptr && (n->type() == NodeType::Wildcard || n->type() == NodeType::RegexLiteral)) found = true;
  });
  return found;
}

bool SelectStatement::HasDimensionWildcard() const {
  for (const auto& d : Dimensions) {
    // Only the dimension's own expression is checked, not what lies below it.
    if (d->Expr != nullptr && (d->Expr->type() == NodeType::Wildcard || d->Expr->type() == NodeType::RegexLiteral)) {
      return true;
    }
  }
  return false;
}

// ---- Grouping by time ------------------------------------------------------------------------

namespace {

const Call* firstTimeCall(const Dimensions& dimensions) {
  for (const auto& d : dimensions) {
    if (const auto* call = nodeAs<Call>(d->Expr.get()); call != nullptr && call->Name == "time") return call;
  }
  return nullptr;
}

}  // namespace

Result<int64_t> SelectStatement::GroupByInterval() {
  // Zero means "nothing stored yet", so a statement without time() searches again on each call.
  // Once an interval is stored, later changes to the dimensions are not noticed.
  if (groupByInterval_ != 0) return groupByInterval_;
  const Call* call = firstTimeCall(Dimensions);
  if (call == nullptr) return int64_t{0};
  if (call->Args.empty() || call->Args.size() > 2) return fail(errorf("time dimension expected 1 or 2 arguments"));
  const auto* d = nodeAs<DurationLiteral>(call->Args[0].get());
  if (d == nullptr) return fail(errorf("time dimension must have duration argument"));
  groupByInterval_ = d->Val;
  return d->Val;
}

Result<int64_t> SelectStatement::GroupByOffset() {
  // The interval comes first because an offset is only meaningful relative to it, and because its
  // checks reject a malformed time() before the offset is read.
  auto interval = GroupByInterval();
  if (!interval) return fail(interval.error());
  const Call* call = firstTimeCall(Dimensions);
  if (call == nullptr || call->Args.size() != 2) return int64_t{0};
  const Expr* arg = call->Args[1].get();
  // An offset beyond one interval is reduced: time(10m, 12m) has the offset 2m.
  if (const auto* d = nodeAs<DurationLiteral>(arg)) return wrappingMod(d->Val, *interval);
  if (const auto* t = nodeAs<TimeLiteral>(arg)) {
    // There are no interval boundaries to measure from without a positive interval.
    if (*interval <= 0) return int64_t{0};
    // The offset of a point in time is its distance from the interval boundary before it.
    return t->Val.sub(t->Val.truncate(*interval));
  }
  std::string text;
  appendExpr(text, arg);
  return fail(errorf("invalid time dimension offset: {}", text));
}

bool SelectStatement::TimeAscending() const { return SortFields.empty() || SortFields[0]->Ascending; }

SelectStatement::FieldExpr SelectStatement::FieldExprByName(std::string_view name) const {
  for (std::size_t i = 0; i < Fields.size(); ++i) {
    const Field& f = *Fields[i];
    // A field's own name is tried before the extra columns of its call, and earlier fields win
    // over later ones.
    if (f.Name() == name) return {static_cast<int>(i), f.Expr.get()};
    const auto* call = nodeAs<Call>(f.Expr.get());
    if (call == nullptr || (call->Name != "top" && call->Name != "bottom") || call->Args.size() <= 2) continue;
    // The first argument is the value and the last the number of rows, so only those between name
    // extra columns: for top(value, host, region, 3) this visits host and region. The result pairs
    // the index of the call's field with the inner reference, not with the call.
    for (std::size_t a = 1; a + 1 < call->Args.size(); ++a) {
      const auto* ref = nodeAs<VarRef>(call->Args[a].get());
      if (ref != nullptr && ref->Val == name) return {static_cast<int>(i), ref};
    }
  }
  return {};
}

// ---- Time range -------------------------------------------------------------------------------

namespace {

// The condition with every comparison whose left side reads exactly "time",
// and every call, replaced by true.
std::unique_ptr<Expr> withoutTimeDimensions(const Expr* condition) {
  // RewriteFunc consumes its input, so it gets a clone and the statement's condition stays intact.
  // True is the neutral element of AND: "time > 5 AND x > 1" becomes "true AND x > 1", which later
  // folds to "x > 1".
  std::unique_ptr<Node> rewritten = RewriteFunc(CloneExpr(condition), [](std::unique_ptr<Node> n) -> std::unique_ptr<Node> {
    if (const auto* b = nodeAs<BinaryExpr>(n.get())) {
      std::string lhs;
      appendExpr(lhs, b->LHS.get());
      if (lhs == "time") return std::make_unique<BooleanLiteral>(true);
    } else if (nodeAs<Call>(n.get()) != nullptr) {
      return std::make_unique<BooleanLiteral>(true);
    }
    return n;
  });
  // The cast holds because the callback returns either the node it was given or a BooleanLiteral,
  // so the root is still an expression.
  return std::unique_ptr<Expr>(static_cast<Expr*>(rewritten.release()));
}

// The left side is a plain "time", which withoutTimeDimensions recognises, so a second
// SetTimeRange replaces the earlier bounds instead of adding to them.
std::unique_ptr<Expr> timeBound(Token op, timeutil::Time t) {
  return std::make_unique<BinaryExpr>(op, std::make_unique<VarRef>("time"), std::make_unique<StringLiteral>(t.rfc3339Nano()));
}

}  // namespace

std::string SelectStatement::rewriteWithoutTimeDimensions() const {
  if (Condition == nullptr) return {};
  // The result is not folded, so the text still contains each "true" put in place of a comparison
  // or call.
  return withoutTimeDimensions(Condition.get())->String();
}

Error SelectStatement::SetTimeRange(timeutil::Time start, timeutil::Time end) {
  // Built from nodes rather than text, so that nothing is lost in printing
  // and an OR condition keeps the range on the whole of it.
  std::unique_ptr<Expr> range;
  if (Condition == nullptr) {
    range = timeBound(Token::GTE, start);
  } else {
    std::unique_ptr<Expr> rest = withoutTimeDimensions(Condition.get());
    if (const auto* b = nodeAs<BinaryExpr>(rest.get()); b != nullptr && b->Op == Token::OR) {
      // AND binds tighter than OR, so without parentheses "a OR b" would print as "a OR b AND time
      // >= ..." and, read back, limit only b.
      rest = std::make_unique<ParenExpr>(std::move(rest));
    }
    range = std::make_unique<BinaryExpr>(Token::AND, std::move(rest), timeBound(Token::GTE, start));
  }
  // The start is included and the end is not, so adjacent ranges share no point.
  range = std::make_unique<BinaryExpr>(Token::AND, std::move(range), timeBound(Token::LT, end));
  // The qualified name is needed because the member Reduce hides the free function. Folding
  // removes the "true" operands left by withoutTimeDimensions.
  std::unique_ptr<Expr> folded = korvanql::Reduce(range.get(), nullptr);
  // Moving the child out of its own parent works here because the assignment releases the child
  // before it destroys the old ParenExpr.
  if (auto* p = nodeAs<ParenExpr>(folded.get())) folded = std::move(p->Expr);
  Condition = std::move(folded);
  return {};
}

}  // namespace korvand::korvanql
