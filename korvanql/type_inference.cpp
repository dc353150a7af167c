/*
 * Works out expression types by walking the tree and asking mappers about names and calls.
 * TypeValuerEval dispatches on the node type; a variable is searched for in the sources, and for a
 * subquery the walk starts again on the inner field with the inner sources. Operand types meet in
 * binaryType, which settles the result by evaluating the operator on zero values. FieldDimensions
 * uses the same typing to list what the sources offer. Errors travel up unchanged until the free
 * function EvalType turns them into Unknown.
 */
#include "korvanql/type_inference.h"

#include <utility>

#include <fmt/format.h>

#include "korvanql/eval.h"
#include "korvanql/select_statement.h"

namespace korvand::korvanql {

namespace {

// A new answer replaces the running one when that is unknown or ranks below it.
void mergeType(DataType& typ, DataType t) {
  if (typ == DataType::Unknown || LessThan(typ, t)) typ = t;
}

// This is a CallTypeMapper even when none of the mappers inside is one, so evalCall does type the
// arguments and then gets Unknown from here.
class multiTypeMapper final : public CallTypeMapper {
 public:
  explicit multiTypeMapper(std::vector<TypeMapperPtr> mappers) : mappers_(std::move(mappers)) {}

  DataType MapType(const Measurement* measurement, std::string_view field) const override {
    for (const auto& m : mappers_) {
      if (m == nullptr) continue;
      if (DataType t = m->MapType(measurement, field); t != DataType::Unknown) return t;
    }
    return DataType::Unknown;
  }

  Result<DataType> CallType(std::string_view name, const std::vector<DataType>& args) const override {
    for (const auto& m : mappers_) {
      // The cast has to be dynamic because TypeMapper is a virtual base. It also yields null for a
      // null entry, so one test skips both kinds.
      const auto* calls = dynamic_cast<const korvanql::CallTypeMapper*>(m.get());
      if (calls == nullptr) continue;
      auto t = calls->CallType(name, args);
      if (!t) return t;
      if (*t != DataType::Unknown) return t;
    }
    return DataType::Unknown;
  }

 private:
  std::vector<TypeMapperPtr> mappers_;
};

// The message is formatted at once, so the expression is needed only during this call.
Error typeError(const Expr* expr, std::string message) {
  return Error::message(TypeError{expr, std::move(message)}.Error());
}

// The type of a binary expression from its operands' types. Kept out of
// line so that the frames of the recursion over tall trees stay small.
[[gnu::noinline]] Result<DataType> binaryType(const BinaryExpr& expr, DataType lt, DataType rt) {
  // Mixing Integer and Unsigned is accepted in one form, a literal on the integer side. With `u`
  // unsigned and `i` integer, `u + 1` passes, `i` with an unsigned literal fails, and `i + u`
  // fails for want of a cast. When both sides are literals the first check already rejects them.
  const bool unsignedLeft = lt == DataType::Unsigned && rt == DataType::Integer;
  const bool unsignedRight = lt == DataType::Integer && rt == DataType::Unsigned;
  if (unsignedLeft || unsignedRight) {
    const Expr* unsignedOperand = unsignedLeft ? expr.LHS.get() : expr.RHS.get();
    const Expr* integerOperand = unsignedLeft ? expr.RHS.get() : expr.LHS.get();
    if (isLiteral(unsignedOperand)) {
      return fail(typeError(&expr, fmt::format("cannot use {} with an integer and unsigned literal", toString(expr.Op))));
    }
    if (!isLiteral(integerOperand)) {
      return fail(typeError(
          &expr, fmt::format("cannot use {} between an integer and unsigned, an explicit cast is required", toString(expr.Op))));
    }
  }

  // One unknown side gives the other side's type without consulting the operator; two unknown
  // sides give Unknown. This comes before the probe, which needs two known types.
  if (lt == DataType::Unknown) return rt;
  if (rt == DataType::Unknown) return lt;

  // The operator's result on the zero values of the two types decides.
  const ValueMap values{{"lhs", Zero(lt)}, {"rhs", Zero(rt)}};
  // The valuer is given a pointer to `values`, so the map must stay alive until Eval returns. The
  // probe takes over just the operator, so the real operands are not evaluated.
  MapValuer valuer(&values);
  const BinaryExpr probe(expr.Op, std::make_unique<VarRef>("lhs"), std::make_unique<VarRef>("rhs"));
  const DataType result = InspectDataType(ValuerEval{&valuer, false}.Eval(&probe));
  if (result == DataType::Unknown) {
    return fail(typeError(&expr, fmt::format("incompatible types: {} and {}", toString(lt), toString(rt))));
  }
  return result;
}

}  // namespace

TypeMapperPtr MultiTypeMapper(std::vector<TypeMapperPtr> mappers) {
  return std::make_shared<const multiTypeMapper>(std::move(mappers));
}

// Without an expression its place stays empty: "type error: : <message>".
std::string TypeError::Error() const {
  return fmt::format("type error: {}: {}", Expr == nullptr ? std::string() : Expr->String(), Message);
}

// The static casts rely on type() naming the node's real class. Parentheses are transparent, and a
// null expression or a node type without a case is Unknown, not an error.
Result<DataType> TypeValuerEval::EvalType(const Expr* expr) const {
  if (expr == nullptr) return DataType::Unknown;
  switch (expr->type()) {
    case NodeType::VarRef:
      return evalVarRef(static_cast<const VarRef&>(*expr));
    case NodeType::Call:
      return evalCall(static_cast<const Call&>(*expr));
    case NodeType::BinaryExpr:
      return evalBinaryExpr(static_cast<const BinaryExpr&>(*expr));
    case NodeType::ParenExpr:
      return EvalType(static_cast<const ParenExpr&>(*expr).Expr.get());
    case NodeType::IntegerLiteral:
      return DataType::Integer;
    case NodeType::NumberLiteral:
      return DataType::Float;
    case NodeType::UnsignedLiteral:
      return DataType::Unsigned;
    case NodeType::StringLiteral:
      return DataType::String;
    case NodeType::BooleanLiteral:
      return DataType::Boolean;
    default:
      return DataType::Unknown;
  }
}

Result<DataType> TypeValuerEval::evalVarRef(const VarRef& ref) const {
  // A cast other than ::field wins over every source.
  if (ref.Type != DataType::Unknown && ref.Type != DataType::AnyField) return ref.Type;
  // Without a mapper not even subqueries are searched, which is why the free EvalType passes an
  // empty mapper in place of null.
  if (TypeMapper == nullptr || Sources == nullptr) return DataType::Unknown;

  DataType typ = DataType::Unknown;
  for (const auto& source : *Sources) {
    if (const auto* m = nodeAs<Measurement>(source.get())) {
      mergeType(typ, TypeMapper->MapType(m, ref.Val));
      continue;
    }
    const auto* sub = nodeAs<SubQuery>(source.get());
    if (sub == nullptr || sub->Statement == nullptr) continue;
    const SelectStatement& stmt = *sub->Statement;
    if (auto f = stmt.FieldExprByName(ref.Val); f.expr != nullptr) {
      // The field is typed against the subquery's own sources, since its names mean nothing among
      // the outer ones. The mapper stays the same at each depth.
      auto t = TypeValuerEval{TypeMapper, &stmt.Sources}.EvalType(f.expr);
      if (!t) return t;
      mergeType(typ, *t);
    }
    // `typ` runs across all sources, so a type found in an earlier source also skips this step.
    // Dimensions are a last resort: a field and a dimension of the same name give the field's
    // type, unless that is Unknown.
    if (typ != DataType::Unknown) continue;
    for (const auto& dim : stmt.Dimensions) {
      const auto* v = dim == nullptr ? nullptr : nodeAs<VarRef>(dim->Expr.get());
      if (v != nullptr && v->Val == ref.Val) typ = DataType::Tag;
    }
  }
  return typ;
}

Result<DataType> TypeValuerEval::evalCall(const Call& call) const {
  const auto* calls = dynamic_cast<const CallTypeMapper*>(TypeMapper);
  // Returns before the arguments are typed, so a type error inside them goes unreported when the
  // mapper knows no calls.
  if (calls == nullptr) return DataType::Unknown;
  std::vector<DataType> args;
  args.reserve(call.Args.size());
  for (const auto& arg : call.Args) {
    auto t = EvalType(arg.get());
    if (!t) return t;
    args.push_back(*t);
  }
  return calls->CallType(call.Name, args);
}

// The left side is typed first, so its error is the one returned when both sides would fail.
Result<DataType> TypeValuerEval::evalBinaryExpr(const BinaryExpr& expr) const {
  auto lhs = EvalType(expr.LHS.get());
  if (!lhs) return lhs;
  auto rhs = EvalType(expr.RHS.get());
  if (!rhs) return rhs;
  return binaryType(expr, *lhs, *rhs);
}

DataType EvalType(const Expr* expr, const Sources* sources, const TypeMapper* typmap) {
  static const nilTypeMapper kNil;
  auto t = TypeValuerEval{typmap != nullptr ? typmap : &kNil, sources}.EvalType(expr);
  return t ? *t : DataType::Unknown;
}

Result<FieldDimensionSet> FieldDimensions(const Sources* sources, const FieldMapper* m) {
  FieldDimensionSet out;
  if (sources == nullptr) return out;
  for (const auto& source : *sources) {
    if (const auto* meas = nodeAs<Measurement>(source.get())) {
      // Without a mapper measurements add nothing, but the loop goes on, because subqueries can
      // still supply names.
      if (m == nullptr) continue;
      auto got = m->FieldDimensions(meas);
      if (!got) return fail(got.error());
      for (const auto& [name, t] : got->fields) mergeType(out.fields[name], t);
      out.dimensions.insert(got->dimensions.begin(), got->dimensions.end());
      continue;
    }
    const auto* sub = nodeAs<SubQuery>(source.get());
    if (sub == nullptr || sub->Statement == nullptr) continue;
    const SelectStatement& stmt = *sub->Statement;
    for (const auto& f : stmt.Fields) {
      if (f == nullptr) continue;
      // Failures become Unknown here, so one badly typed field does not fail the whole listing. If
      // `m` is also a CallTypeMapper, evalCall discovers that through its cast.
      const DataType t = EvalType(f->Expr.get(), &stmt.Sources, m);
      // A field whose type cannot be worked out is still listed, as unknown.
      auto [it, inserted] = out.fields.try_emplace(f->Name(), t);
      // Two fields of one subquery, or of different sources, may share a name; they keep one entry
      // with the merged type.
      if (!inserted) mergeType(it->second, t);
    }
    for (const auto& dim : stmt.Dimensions) {
      const auto* v = dim == nullptr ? nullptr : nodeAs<VarRef>(dim->Expr.get());
      // Only dimensions that are plain variables are tag keys; a call used as a dimension is left
      // out. The set absorbs repeats.
      if (v != nullptr) out.dimensions.insert(v->Val);
    }
  }
  return out;
}

}  // namespace korvand::korvanql
