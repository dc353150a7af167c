// Evaluation of expressions on run-time values. Integer and unsigned
// arithmetic goes through unsigned operations, so it wraps modulo 2^64
// without relying on signed overflow; every zero divisor, and the one
// signed quotient that overflows, has its own branch taken before dividing.
#include "korvanql/eval.h"

#include <cmath>

#include <re2/re2.h>

#include "korvanql/arithmetic.h"

namespace korvand::korvanql {

// An engaged optional holding None (name stored without a value) stays distinct from nullopt (name
// absent). The map's transparent comparison lets the string_view be looked up without building a
// string.
std::optional<Datum> MapValuer::Value(std::string_view name) {
  if (values_ == nullptr) return std::nullopt;
  const auto it = values_->find(name);
  if (it == values_->end()) return std::nullopt;
  return it->second;
}

namespace {

using Kind = Datum::Kind;

// Operators without a rule for their operands: comparisons are false,
// everything else has no value.
Datum mismatch(Token op) { return isComparison(op) ? Datum(false) : Datum(); }

Datum floatOperator(Token op, double a, double b) {
  switch (op) {
    case Token::ADD: return a + b;
    case Token::SUB: return a - b;
    case Token::MUL: return a * b;
    // -0.0 == 0 holds too, so 1 / -0.0 is 0.0 and not minus infinity. A NaN divisor takes the
    // division and gives NaN.
    case Token::DIV: return b == 0 ? 0.0 : a / b;
    // The sign of the dividend; NaN for a zero divisor, an infinite dividend
    // or a NaN operand, the dividend for an infinite divisor.
    case Token::MOD: return std::fmod(a, b);
    default: return isComparison(op) ? Datum(compare(op, a, b)) : Datum();
  }
}

Datum unsignedOperator(Token op, uint64_t a, uint64_t b) {
  switch (op) {
    case Token::ADD: return a + b;
    case Token::SUB: return a - b;
    case Token::MUL: return a * b;
    case Token::DIV: return b == 0 ? uint64_t{0} : a / b;
    case Token::MOD: return b == 0 ? uint64_t{0} : a % b;
    case Token::BITWISE_AND: return a & b;
    case Token::BITWISE_OR: return a | b;
    case Token::BITWISE_XOR: return a ^ b;
    default: return isComparison(op) ? Datum(compare(op, a, b)) : Datum();
  }
}

Datum integerOperator(Token op, int64_t a, int64_t b, bool integerFloatDivision) {
  switch (op) {
    case Token::ADD: return wrappingAdd(a, b);
    case Token::SUB: return wrappingSub(a, b);
    case Token::MUL: return wrappingMul(a, b);
    case Token::DIV:
      // The zero branch yields 0.0, so with the flag the result is a float for any divisor: 7 / 2
      // is 3.5 and 7 / 0 is 0.0. The modulo below ignores the flag.
      if (integerFloatDivision) return b == 0 ? 0.0 : static_cast<double>(a) / static_cast<double>(b);
      return wrappingDiv(a, b);
    case Token::MOD: return wrappingMod(a, b);
    case Token::BITWISE_AND: return a & b;
    case Token::BITWISE_OR: return a | b;
    case Token::BITWISE_XOR: return a ^ b;
    default: return isComparison(op) ? Datum(compare(op, a, b)) : Datum();
  }
}

bool isNumeric(Kind k) { return k == Kind::Float || k == Kind::Integer || k == Kind::Unsigned; }

// Callers must pass a numeric kind: the default branch assumes unsigned, and std::get throws for
// anything else. Large integers round, so 2^64 - 1 becomes 2^64.
double toFloat(const Datum& v) {
  switch (v.kind()) {
    case Kind::Float: return v.asFloat();
    case Kind::Integer: return static_cast<double>(v.asInteger());
    default: return static_cast<double>(v.asUnsigned());
  }
}

Datum booleanOperator(Token op, bool a, const Datum& rhs) {
  if (rhs.kind() == Kind::Boolean) {
    const bool b = rhs.asBoolean();
    switch (op) {
      case Token::AND:
      case Token::BITWISE_AND: return a && b;
      case Token::OR:
      case Token::BITWISE_OR: return a || b;
      case Token::BITWISE_XOR:
      case Token::NEQ: return a != b;
      case Token::EQ: return a == b;
      default: return mismatch(op);
    }
  }
  // The right side is not a boolean here, so these operators are false whatever a is: true OR 'x'
  // and true != 1 are both false, whereas true + 1 has no value.
  switch (op) {
    case Token::AND:
    case Token::BITWISE_AND:
    case Token::OR:
    case Token::BITWISE_OR:
    case Token::BITWISE_XOR:
    case Token::NEQ:
    case Token::EQ: return false;
    default: return mismatch(op);
  }
}

Datum stringOperator(Token op, const std::string& a, const Datum& rhs) {
  switch (op) {
    case Token::EQ: return rhs.kind() == Kind::String && a == rhs.asString();
    // With a right side that is not a string, both = and != are false, so != is not the negation
    // of =. The regex pair behaves alike for a missing or null pattern.
    case Token::NEQ: return rhs.kind() == Kind::String && a != rhs.asString();
    case Token::EQREGEX:
      // PartialMatch searches anywhere in the text: 'abc' matches b but not ^b. The kind and null
      // tests must come first, since they guard asRegex and the dereference.
      return rhs.kind() == Kind::Regex && rhs.asRegex() != nullptr && re2::RE2::PartialMatch(a, *rhs.asRegex());
    case Token::NEQREGEX:
      return rhs.kind() == Kind::Regex && rhs.asRegex() != nullptr && !re2::RE2::PartialMatch(a, *rhs.asRegex());
    default: return mismatch(op);
  }
}

}  // namespace

// Takes its operands by value because the next lines may overwrite an absent one. The kind of the
// left side then picks the rule set; the right side is examined inside it.
Datum evalBinaryOperator(Token op, Datum lhs, Datum rhs, bool integerFloatDivision) {
  // An absent side next to a boolean counts as false.
  if (lhs.isNone() && rhs.kind() == Kind::Boolean) lhs = false;
  if (lhs.kind() == Kind::Boolean && rhs.isNone()) rhs = false;

  switch (lhs.kind()) {
    case Kind::Boolean: return booleanOperator(op, lhs.asBoolean(), rhs);
    case Kind::Float:
      if (!isNumeric(rhs.kind())) return mismatch(op);
      return floatOperator(op, lhs.asFloat(), toFloat(rhs));
    case Kind::Integer: {
      const int64_t a = lhs.asInteger();
      switch (rhs.kind()) {
        case Kind::Integer: return integerOperator(op, a, rhs.asInteger(), integerFloatDivision);
        case Kind::Float: return floatOperator(op, static_cast<double>(a), rhs.asFloat());
        case Kind::Unsigned:
          // A negative integer is below every unsigned value.
          if (a < 0 && (op == Token::LT || op == Token::LTE)) return true;
          // Must precede the bit conversion, after which -1 would be 2^64 - 1 and compare as the
          // largest value. Equality has no such branch, so -1 = 18446744073709551615 is true.
          if (a < 0 && (op == Token::GT || op == Token::GTE)) return false;
          return unsignedOperator(op, bitsOf(a), rhs.asUnsigned());
        default: return mismatch(op);
      }
    }
    case Kind::Unsigned: {
      const uint64_t a = lhs.asUnsigned();
      switch (rhs.kind()) {
        case Kind::Unsigned: return unsignedOperator(op, a, rhs.asUnsigned());
        case Kind::Float: return floatOperator(op, static_cast<double>(a), rhs.asFloat());
        case Kind::Integer: {
          const int64_t b = rhs.asInteger();
          if (b < 0 && (op == Token::LT || op == Token::LTE)) return false;
          if (b < 0 && (op == Token::GT || op == Token::GTE)) return true;
          return unsignedOperator(op, a, bitsOf(b));
        }
        default: return mismatch(op);
      }
    }
    case Kind::String: return stringOperator(op, lhs.asString(), rhs);
    // A regular expression, time, duration or none on the left ends here: 1s + 2s has no value and
    // 1s < 2s is false.
    default: return mismatch(op);
  }
}

namespace {

// The value of a node without operands.
Datum leafValue(const Expr* e, Valuer* valuer) {
  if (e == nullptr) return {};
  switch (e->type()) {
    case NodeType::BooleanLiteral: return static_cast<const BooleanLiteral*>(e)->Val;
    case NodeType::IntegerLiteral: return static_cast<const IntegerLiteral*>(e)->Val;
    case NodeType::UnsignedLiteral: return static_cast<const UnsignedLiteral*>(e)->Val;
    case NodeType::NumberLiteral: return static_cast<const NumberLiteral*>(e)->Val;
    case NodeType::StringLiteral: return static_cast<const StringLiteral*>(e)->Val;
    case NodeType::RegexLiteral: {
      const auto& re = static_cast<const RegexLiteral*>(e)->Val;
      return re == nullptr ? Datum() : Datum(re);
    }
    case NodeType::VarRef: {
      if (valuer == nullptr) return {};
      std::optional<Datum> v = valuer->Value(static_cast<const VarRef*>(e)->Val);
      return v ? std::move(*v) : Datum();
    }
    default: return {};
  }
}

}  // namespace

Datum ValuerEval::Eval(const Expr* root) const {
  // CallValuer derives virtually from Valuer, which rules out a static_cast. A null valuer or one
  // without call support gives a null pointer.
  auto* calls = dynamic_cast<CallValuer*>(Valuer);
  return foldExpr<Datum>(
      root, [this](const Expr* e) { return leafValue(e, Valuer); },
      // Without a CallValuer a call has no value and its arguments are not
      // evaluated.
      [calls](const Expr* e) { return calls != nullptr || e->type() != NodeType::Call; },
      [this, calls](const Expr* e, std::vector<Datum>& operands) -> Datum {
        switch (e->type()) {
          case NodeType::BinaryExpr:
            return evalBinaryOperator(static_cast<const BinaryExpr*>(e)->Op, std::move(operands[0]),
                                      std::move(operands[1]), IntegerFloatDivision);
          case NodeType::ParenExpr: return std::move(operands[0]);
          // Reached for calls, whose operands are computed only when calls is set; that condition
          // in the predicate above is what allows the dereference. The operands arrive in argument
          // order.
          default: {
            std::optional<Datum> result = calls->Call(static_cast<const korvanql::Call*>(e)->Name, operands);
            return result ? std::move(*result) : Datum();
          }
        }
      });
}

bool ValuerEval::EvalBool(const Expr* expr) const {
  const Datum v = Eval(expr);
  // The kind test guards asBoolean, which would throw for the integer 1 or the string 'true'.
  return v.kind() == Kind::Boolean && v.asBoolean();
}

// Evaluates each side as its own tree. C++ leaves the order of the two arguments open, so the
// valuer may be asked for the right side first.
Datum ValuerEval::evalBinaryExpr(const BinaryExpr& expr) const {
  return evalBinaryOperator(expr.Op, Eval(expr.LHS.get()), Eval(expr.RHS.get()), IntegerFloatDivision);
}

Datum Eval(const Expr* expr, const ValueMap* values) {
  // The valuer borrows the map and lives only for this call. It answers no function calls, so a
  // call in the tree has no value.
  MapValuer valuer(values);
  return ValuerEval{&valuer, false}.Eval(expr);
}

}  // namespace korvand::korvanql
