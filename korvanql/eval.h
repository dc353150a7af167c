// Evaluation and constant folding of expressions. Evaluation computes the
// run-time value of a tree with the values a Valuer supplies; folding
// (Reduce) builds a new, simpler tree from literals and the values a Valuer
// knows. Neither fails: what evaluation cannot compute is no value, what
// folding cannot compute is rebuilt unchanged. Both keep no state and call
// the valuer from the calling thread only; both run on work lists, so deep
// trees do not exhaust the stack.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "korvanql/ast.h"
#include "korvanql/data_type.h"

namespace korvand::korvanql {

// The values of names. `Value` gives nullopt for an unknown name; a known
// name may have no value (a None Datum).
class Valuer {
 public:
  virtual ~Valuer() = default;
  virtual std::optional<Datum> Value(std::string_view name) = 0;
};

// A valuer that also answers function calls; nullopt when it has no answer.
class CallValuer : public virtual Valuer {
 public:
  virtual std::optional<Datum> Call(std::string_view name, const std::vector<Datum>& args) = 0;
};

// A valuer that also knows a time zone (absent when none is known).
class ZoneValuer : public virtual Valuer {
 public:
  virtual const date::time_zone* Zone() = 0;
};

using ValueMap = std::map<std::string, Datum, std::less<>>;

// Names from a map; an absent map holds none.
class MapValuer final : public Valuer {
 public:
  explicit MapValuer(const ValueMap* values) : values_(values) {}
  std::optional<Datum> Value(std::string_view name) override;

 private:
  const ValueMap* values_;
};

struct ValuerEval {
  korvanql::Valuer* Valuer = nullptr;
  // "/" between two integers gives a float.
  bool IntegerFloatDivision = false;

  Datum Eval(const Expr* expr) const;
  // True only when the value is the boolean true.
  bool EvalBool(const Expr* expr) const;
  Datum evalBinaryExpr(const BinaryExpr& expr) const;
};

// Evaluates with the names of `values` (may be absent), without integer-float division.
Datum Eval(const Expr* expr, const ValueMap* values);

// The operator table of evaluation on two operand values.
Datum evalBinaryOperator(Token op, Datum lhs, Datum rhs, bool integerFloatDivision);

// Folds `expr` as far as `valuer` (may be absent) allows; a parenthesised
// result loses its outer parentheses.
std::unique_ptr<Expr> Reduce(const Expr* expr, Valuer* valuer);

// The literal of a run-time value: boolean, duration, float, integer,
// string and time have one; everything else is a NilLiteral.
std::unique_ptr<Literal> asLiteral(const Datum& v);
bool isLiteral(const Expr* expr);
bool isTrueLiteral(const Expr* expr);
bool isFalseLiteral(const Expr* expr);

// Every member once, in ascending byte order.
std::vector<std::string> stringSetSlice(const std::set<std::string>* set);

}  // namespace korvand::korvanql
