// Constant folding. The input tree is only read; the result is built from
// new nodes and copies. Arithmetic wraps through unsigned operations and
// every division has its zero-divisor branch before it divides, as in
// evaluation.
#include <cmath>

#include "korvanql/arithmetic.h"
#include "korvanql/eval.h"

namespace korvand::korvanql {

namespace {

using ExprPtr = std::unique_ptr<Expr>;
using timeutil::Time;

// The fallback of the folding steps: the operator stays, but over the operands already folded.
// Callers recognise a step that did not fold by the BinaryExpr type of its result.
ExprPtr unchanged(Token op, ExprPtr lhs, ExprPtr rhs) {
  return std::make_unique<BinaryExpr>(op, std::move(lhs), std::move(rhs));
}
ExprPtr boolean(bool v) { return std::make_unique<BooleanLiteral>(v); }
ExprPtr integer(int64_t v) { return std::make_unique<IntegerLiteral>(v); }
ExprPtr unsignedLiteral(uint64_t v) { return std::make_unique<UnsignedLiteral>(v); }
ExprPtr number(double v) { return std::make_unique<NumberLiteral>(v); }
ExprPtr duration(int64_t v) { return std::make_unique<DurationLiteral>(v); }
ExprPtr timeLiteral(Time t, const date::time_zone* zone) { return std::make_unique<TimeLiteral>(t, zone); }

// The whole nanoseconds of a number, cut toward zero; NaN and numbers
// outside int64 (where a plain conversion is undefined) give INT64_MIN.
int64_t truncateToNanoseconds(double v) {
  // The bounds are 2^63 and -2^63. The upper one is itself too large for int64, hence >=, while
  // the lower one still fits, hence <. Inside them 1.9 gives 1 and -1.9 gives -1.
  if (std::isnan(v) || v >= 9223372036854775808.0 || v < -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(v);
}

// Negating INT64_MIN overflows, so that one value is split: going back by -2^63 means going
// forward by 2^63, which is INT64_MAX and then 1 more.
Time moveBack(Time t, int64_t d) { return d == INT64_MIN ? t.add(INT64_MAX).add(1) : t.add(-d); }

// The pointer is borrowed, and null when the node has another type. It stays valid when the owning
// ExprPtr is moved, because the node itself does not move.
template <typename T>
T* as(const ExprPtr& e) {
  return nodeAs<T>(e.get());
}

// Declared ahead because the steps hand operands to one another: an integer on the left may
// continue as an unsigned, a number or a duration, and a string as a time.
ExprPtr reduceTimeLHS(Token op, ExprPtr lhs, ExprPtr rhs, const date::time_zone* zone);
ExprPtr reduceDurationLHS(Token op, ExprPtr lhs, ExprPtr rhs, const date::time_zone* zone);
ExprPtr reduceUnsignedLHS(Token op, ExprPtr lhs, ExprPtr rhs);
ExprPtr reduceNumberLHS(Token op, ExprPtr lhs, ExprPtr rhs);

// The string read as a point in time in the step's zone.
ExprPtr readTime(const StringLiteral& s, const date::time_zone* zone) {
  // Null stands for a string that does not read as a time, and via takes it as a failed
  // conversion.
  auto t = s.ToTimeLiteral(zone);
  return t ? ExprPtr(std::move(*t)) : nullptr;
}

// Tries a folding with converted operands. A failed conversion (absent), or
// a result that is still a binary expression, rebuilds the original
// operands unchanged.
template <typename Fold>
ExprPtr via(Token op, ExprPtr lhs, ExprPtr rhs, ExprPtr newLHS, ExprPtr newRHS, Fold fold) {
  // The original operands travel along with the converted ones so that a failed attempt leaves no
  // trace. A duration multiplied by a string that reads as a time does not fold, and the result
  // keeps the string, not the time literal made from it.
  if (newLHS == nullptr || newRHS == nullptr) return unchanged(op, std::move(lhs), std::move(rhs));
  ExprPtr folded = fold(op, std::move(newLHS), std::move(newRHS));
  if (folded->type() == NodeType::BinaryExpr) return unchanged(op, std::move(lhs), std::move(rhs));
  return folded;
}

// A nil on the right gives false whatever the operator, so true != nil is false as well. Operators
// without a case, such as + or <, leave the expression standing.
ExprPtr reduceBooleanLHS(Token op, ExprPtr lhs, ExprPtr rhs) {
  const bool a = as<BooleanLiteral>(lhs)->Val;
  if (const auto* r = as<BooleanLiteral>(rhs)) {
    const bool b = r->Val;
    switch (op) {
      case Token::AND:
      case Token::BITWISE_AND: return boolean(a && b);
      case Token::OR:
      case Token::BITWISE_OR: return boolean(a || b);
      case Token::BITWISE_XOR:
      case Token::NEQ: return boolean(a != b);
      case Token::EQ: return boolean(a == b);
      default: break;
    }
  } else if (as<NilLiteral>(rhs) != nullptr) {
    return boolean(false);
  }
  return unchanged(op, std::move(lhs), std::move(rhs));
}

// Sums and differences with another duration stay durations, and multiplying or dividing by a
// plain number scales one: 1h * 2 gives 2h. With a time on the right only + folds, since a
// duration minus a time has no meaning.
ExprPtr reduceDurationLHS(Token op, ExprPtr lhs, ExprPtr rhs, const date::time_zone* zone) {
  const int64_t a = as<DurationLiteral>(lhs)->Val;
  if (const auto* r = as<DurationLiteral>(rhs)) {
    if (op == Token::ADD) return duration(wrappingAdd(a, r->Val));
    if (op == Token::SUB) return duration(wrappingSub(a, r->Val));
    if (isComparison(op)) return boolean(compare(op, a, r->Val));
  } else if (const auto* r = as<NumberLiteral>(rhs)) {
    // The number is cut to whole nanoseconds first, so a divisor strictly
    // between -1 and 1 counts as zero.
    const int64_t n = truncateToNanoseconds(r->Val);
    // The cut applies to factors too: 10m * 1.5 gives 10m, as 1.5 has become 1.
    if (op == Token::MUL) return duration(wrappingMul(a, n));
    if (op == Token::DIV) return duration(wrappingDiv(a, n));
  } else if (const auto* r = as<IntegerLiteral>(rhs)) {
    if (op == Token::MUL) return duration(wrappingMul(a, r->Val));
    if (op == Token::DIV) return duration(wrappingDiv(a, r->Val));
  } else if (const auto* r = as<TimeLiteral>(rhs)) {
    if (op == Token::ADD) return timeLiteral(r->Val.add(a), r->Zone);
  } else if (const auto* r = as<StringLiteral>(rhs)) {
    // The duration is cloned because via needs the original for a rollback and a second copy to
    // fold with. The recursive call ends after one step, as its right side is then a time and no
    // longer a string.
    ExprPtr copy = CloneExpr(lhs.get());
    ExprPtr time = readTime(*r, zone);
    return via(op, std::move(lhs), std::move(rhs), std::move(copy), std::move(time),
               [zone](Token o, ExprPtr l, ExprPtr t) { return reduceDurationLHS(o, std::move(l), std::move(t), zone); });
  } else if (as<NilLiteral>(rhs) != nullptr) {
    return boolean(false);
  }
  return unchanged(op, std::move(lhs), std::move(rhs));
}

ExprPtr reduceIntegerLHS(Token op, ExprPtr lhs, ExprPtr rhs, const date::time_zone* zone) {
  const int64_t a = as<IntegerLiteral>(lhs)->Val;
  if (const auto* r = as<IntegerLiteral>(rhs)) {
    const int64_t b = r->Val;
    switch (op) {
      case Token::ADD: return integer(wrappingAdd(a, b));
      case Token::SUB: return integer(wrappingSub(a, b));
      case Token::MUL: return integer(wrappingMul(a, b));
      // Division leaves the integers: 7 / 2 gives the number 3.5, and a zero divisor gives 0.0.
      // The other arithmetic operators keep an integer result.
      case Token::DIV: return number(b == 0 ? 0.0 : static_cast<double>(a) / static_cast<double>(b));
      case Token::MOD: return integer(wrappingMod(a, b));
      case Token::BITWISE_AND: return integer(a & b);
      case Token::BITWISE_OR: return integer(a | b);
      case Token::BITWISE_XOR: return integer(a ^ b);
      default:
        if (isComparison(op)) return boolean(compare(op, a, b));
        return unchanged(op, std::move(lhs), std::move(rhs));
    }
  }
  if (as<NumberLiteral>(rhs) != nullptr) return reduceNumberLHS(op, number(static_cast<double>(a)), std::move(rhs));
  if (as<UnsignedLiteral>(rhs) != nullptr) {
    // A negative integer is below every unsigned value, so -1 < 5 is answered here. By its bits -1
    // would be 18446744073709551615 and the comparison would come out false.
    if (a < 0 && (op == Token::LT || op == Token::LTE)) return boolean(true);
    if (a < 0 && (op == Token::GT || op == Token::GTE)) return boolean(false);
    // The remaining operators work on the bit pattern: -1 + 3 wraps around to the unsigned value
    // 2.
    return reduceUnsignedLHS(op, unsignedLiteral(bitsOf(a)), std::move(rhs));
  }
  if (const auto* r = as<DurationLiteral>(rhs)) {
    // Next to a duration the integer is a point in time, counted in nanoseconds since the Unix
    // epoch: 0 + 1s is the time one second after it, shown in the zone of this step.
    const Time since = Time::fromUnixNanos(a);
    if (op == Token::ADD) return timeLiteral(since.add(r->Val), zone);
    if (op == Token::SUB) return timeLiteral(moveBack(since, r->Val), zone);
    return unchanged(op, std::move(lhs), std::move(rhs));
  }
  // Next to a time the roles change and the integer is a duration in nanoseconds. Only + can then
  // fold; with another operator via restores the integer.
  if (as<TimeLiteral>(rhs) != nullptr) {
    ExprPtr copy = CloneExpr(rhs.get());
    return via(op, std::move(lhs), std::move(rhs), duration(a), std::move(copy),
               [zone](Token o, ExprPtr d, ExprPtr t) { return reduceDurationLHS(o, std::move(d), std::move(t), zone); });
  }
  if (const auto* r = as<StringLiteral>(rhs)) {
    ExprPtr time = readTime(*r, zone);
    return via(op, std::move(lhs), std::move(rhs), duration(a), std::move(time),
               [zone](Token o, ExprPtr d, ExprPtr t) { return reduceDurationLHS(o, std::move(d), std::move(t), zone); });
  }
  if (as<NilLiteral>(rhs) != nullptr) return boolean(false);
  return unchanged(op, std::move(lhs), std::move(rhs));
}

// Unsigned arithmetic wraps modulo 2^64, so 2 - 3 gives 18446744073709551615. Division and
// remainder give 0 for a zero divisor, which must be tested first because dividing by zero is
// undefined.
ExprPtr reduceUnsignedLHS(Token op, ExprPtr lhs, ExprPtr rhs) {
  const uint64_t a = as<UnsignedLiteral>(lhs)->Val;
  if (const auto* r = as<UnsignedLiteral>(rhs)) {
    const uint64_t b = r->Val;
    switch (op) {
      case Token::ADD: return unsignedLiteral(a + b);
      case Token::SUB: return unsignedLiteral(a - b);
      case Token::MUL: return unsignedLiteral(a * b);
      case Token::DIV: return unsignedLiteral(b == 0 ? 0 : a / b);
      case Token::MOD: return unsignedLiteral(b == 0 ? 0 : a % b);
      default:
        if (isComparison(op)) return boolean(compare(op, a, b));
        return unchanged(op, std::move(lhs), std::move(rhs));
    }
  }
  if (const auto* r = as<IntegerLiteral>(rhs)) {
    const int64_t b = r->Val;
    // The mirror of the test in reduceIntegerLHS: no unsigned value is less than or equal to a
    // negative integer, so the answer is known without comparing bits.
    if (b < 0 && (op == Token::LT || op == Token::LTE)) return boolean(false);
    if (b < 0 && (op == Token::GT || op == Token::GTE)) return boolean(true);
    // A nonnegative integer keeps its value in this conversion. A negative one wraps to the right
    // sum: 5 + -2 gives 3.
    return reduceUnsignedLHS(op, std::move(lhs), unsignedLiteral(bitsOf(b)));
  }
  if (as<NumberLiteral>(rhs) != nullptr) return reduceNumberLHS(op, number(static_cast<double>(a)), std::move(rhs));
  return unchanged(op, std::move(lhs), std::move(rhs));
}

// An integer or unsigned operand is taken as a double, which is exact up to 2^53 and may round
// beyond that. Division by zero gives 0, not infinity, and a remainder takes the sign of the left
// side: -7 % 3 is -1.
ExprPtr reduceNumberLHS(Token op, ExprPtr lhs, ExprPtr rhs) {
  const double a = as<NumberLiteral>(lhs)->Val;
  const auto* n = as<NumberLiteral>(rhs);
  const auto* i = as<IntegerLiteral>(rhs);
  if (n != nullptr || i != nullptr) {
    const double b = n != nullptr ? n->Val : static_cast<double>(i->Val);
    switch (op) {
      case Token::ADD: return number(a + b);
      case Token::SUB: return number(a - b);
      case Token::MUL: return number(a * b);
      case Token::DIV: return number(b == 0 ? 0.0 : a / b);
      case Token::MOD: return number(std::fmod(a, b));
      default:
        if (isComparison(op)) return boolean(compare(op, a, b));
        return unchanged(op, std::move(lhs), std::move(rhs));
    }
  }
  if (const auto* u = as<UnsignedLiteral>(rhs)) {
    return reduceNumberLHS(op, std::move(lhs), number(static_cast<double>(u->Val)));
  }
  if (as<NilLiteral>(rhs) != nullptr) return boolean(false);
  return unchanged(op, std::move(lhs), std::move(rhs));
}

ExprPtr reduceStringLHS(Token op, ExprPtr lhs, ExprPtr rhs, const date::time_zone* zone) {
  const auto* l = as<StringLiteral>(lhs);
  // Retries the step with the left string read as a time. It empties lhs and rhs, so it may only
  // be called as the last thing before returning. The string is read through l before the move,
  // and one that is no time brings back the original expression.
  auto viaTime = [&] {
    ExprPtr time = readTime(*l, zone);
    ExprPtr copy = CloneExpr(rhs.get());
    return via(op, std::move(lhs), std::move(rhs), std::move(time), std::move(copy),
               [zone](Token o, ExprPtr t, ExprPtr r) { return reduceTimeLHS(o, std::move(t), std::move(r), zone); });
  };
  if (const auto* r = as<StringLiteral>(rhs)) {
    if (op == Token::EQ || op == Token::NEQ) {
      // Two texts of one point in time are equal even when they differ.
      if (l->IsTimeLiteral() && r->IsTimeLiteral()) {
        if (auto lt = l->ToTimeLiteral(zone)) {
          // Comparing the two truth values serves both operators: for equal times = gives true ==
          // true, so true, and != gives true == false, so false. If either string fails to read as
          // a time, the plain text comparison below decides.
          if (auto rt = r->ToTimeLiteral(zone)) return boolean(((*lt)->Val == (*rt)->Val) == (op == Token::EQ));
        }
      }
      return boolean((l->Val == r->Val) == (op == Token::EQ));
    }
    if (op == Token::ADD) return std::make_unique<StringLiteral>(l->Val + r->Val);
    // The remaining operators need two times. Here only the left one is converted; reduceTimeLHS
    // then converts the right. If that fails, the inner attempt returns a binary expression and
    // the outer via puts both strings back. For two strings that do read as times, < compares the
    // times and - gives a duration.
    return viaTime();
  }
  if (as<DurationLiteral>(rhs) != nullptr || as<TimeLiteral>(rhs) != nullptr || as<IntegerLiteral>(rhs) != nullptr) {
    return viaTime();
  }
  // Neither = nor != holds against nil, so both give false; != is not the negation of = here.
  if (as<NilLiteral>(rhs) != nullptr && (op == Token::EQ || op == Token::NEQ)) return boolean(false);
  return unchanged(op, std::move(lhs), std::move(rhs));
}

// Adding or subtracting a duration keeps the zone of the time on the left. An integer on the right
// is tried as a duration in nanoseconds and a string as another time. Two times can be subtracted,
// which gives a duration, or compared.
ExprPtr reduceTimeLHS(Token op, ExprPtr lhs, ExprPtr rhs, const date::time_zone* zone) {
  const auto* l = as<TimeLiteral>(lhs);
  auto again = [zone](Token o, ExprPtr t, ExprPtr r) { return reduceTimeLHS(o, std::move(t), std::move(r), zone); };
  if (const auto* r = as<DurationLiteral>(rhs)) {
    if (op == Token::ADD) return timeLiteral(l->Val.add(r->Val), l->Zone);
    if (op == Token::SUB) return timeLiteral(moveBack(l->Val, r->Val), l->Zone);
  } else if (const auto* r = as<IntegerLiteral>(rhs)) {
    ExprPtr copy = CloneExpr(lhs.get());
    ExprPtr d = duration(r->Val);
    return via(op, std::move(lhs), std::move(rhs), std::move(copy), std::move(d), again);
  } else if (const auto* r = as<StringLiteral>(rhs)) {
    ExprPtr copy = CloneExpr(lhs.get());
    ExprPtr time = readTime(*r, zone);
    return via(op, std::move(lhs), std::move(rhs), std::move(copy), std::move(time), again);
  } else if (const auto* r = as<TimeLiteral>(rhs)) {
    // Saturates at the int64 limits when the difference does not fit.
    if (op == Token::SUB) return duration(l->Val.sub(r->Val));
    if (isComparison(op)) return boolean(compare(op, l->Val, r->Val));
  } else if (as<NilLiteral>(rhs) != nullptr) {
    return boolean(false);
  }
  return unchanged(op, std::move(lhs), std::move(rhs));
}

// Even nil = nil is false. Other operators with nil on the left stay as they are, while most steps
// with nil on the right fold to false.
ExprPtr reduceNilLHS(Token op, ExprPtr lhs, ExprPtr rhs) {
  if (op == Token::EQ || op == Token::NEQ) return boolean(false);
  return unchanged(op, std::move(lhs), std::move(rhs));
}

ExprPtr reduceBinaryExpr(Token op, ExprPtr lhs, ExprPtr rhs, Valuer* valuer) {
  // Asked once per binary expression, after both sides, needed or not.
  const date::time_zone* zone = nullptr;
  // A null valuer, or one that supplies no zone, leaves the zone null, and the steps pass that on.
  if (auto* zones = dynamic_cast<ZoneValuer*>(valuer)) zone = zones->Zone();
  // An absent operand can't be folded, and the dispatch below reads the type of the left one.
  if (lhs == nullptr || rhs == nullptr) return unchanged(op, std::move(lhs), std::move(rhs));
  if (op == Token::AND) {
    // One constant side can settle AND and OR although the other is unknown: x AND false is false.
    // The neutral constant drops out, so true AND x leaves x alone, whatever its type.
    if (isFalseLiteral(lhs.get()) || isFalseLiteral(rhs.get())) return boolean(false);
    if (isTrueLiteral(lhs.get())) return rhs;
    if (isTrueLiteral(rhs.get())) return lhs;
  } else if (op == Token::OR) {
    if (isTrueLiteral(lhs.get()) || isTrueLiteral(rhs.get())) return boolean(true);
    if (isFalseLiteral(lhs.get())) return rhs;
    if (isFalseLiteral(rhs.get())) return lhs;
  }
  // The left operand picks the step. If it is not a literal nothing folds, and terms are not
  // regrouped: x + 1 + 2, read from the left, keeps both additions.
  switch (lhs->type()) {
    case NodeType::BooleanLiteral: return reduceBooleanLHS(op, std::move(lhs), std::move(rhs));
    case NodeType::DurationLiteral: return reduceDurationLHS(op, std::move(lhs), std::move(rhs), zone);
    case NodeType::IntegerLiteral: return reduceIntegerLHS(op, std::move(lhs), std::move(rhs), zone);
    case NodeType::UnsignedLiteral: return reduceUnsignedLHS(op, std::move(lhs), std::move(rhs));
    case NodeType::NumberLiteral: return reduceNumberLHS(op, std::move(lhs), std::move(rhs));
    case NodeType::StringLiteral: return reduceStringLHS(op, std::move(lhs), std::move(rhs), zone);
    case NodeType::TimeLiteral: return reduceTimeLHS(op, std::move(lhs), std::move(rhs), zone);
    case NodeType::NilLiteral: return reduceNilLHS(op, std::move(lhs), std::move(rhs));
    default: return unchanged(op, std::move(lhs), std::move(rhs));
  }
}

ExprPtr reduceCall(const Call& call, std::vector<ExprPtr> args, Valuer* valuer) {
  bool allLiterals = true;
  // Without arguments this stays true, so a call such as now() is also offered to the valuer.
  for (const auto& arg : args) allLiterals = allLiterals && isLiteral(arg.get());
  if (auto* calls = dynamic_cast<CallValuer*>(valuer); calls != nullptr && allLiterals) {
    std::vector<Datum> values;
    values.reserve(args.size());
    // The arguments are literals at this point, so they evaluate without a valuer.
    for (const auto& arg : args) values.push_back(Eval(arg.get(), nullptr));
    // An absent result means the valuer does not answer this call. The call is then rebuilt with
    // its folded arguments.
    if (std::optional<Datum> v = calls->Call(call.Name, values)) return asLiteral(*v);
  }
  return std::make_unique<Call>(call.Name, std::move(args));
}

ExprPtr reduceLeaf(const Expr* e, Valuer* valuer) {
  if (e == nullptr) return nullptr;
  if (const auto* ref = nodeAs<VarRef>(e)) {
    if (valuer != nullptr) {
      // An absent value keeps the reference, together with its type, in the result. A value that
      // is present but nil replaces it with a NilLiteral.
      if (std::optional<Datum> v = valuer->Value(ref->Val)) return asLiteral(*v);
    }
    return std::make_unique<VarRef>(ref->Val, ref->Type);
  }
  return CloneExpr(e);
}

// Operands are folded (and the valuer asked) left to right before the node
// that holds them.
ExprPtr reduce(const Expr* root, Valuer* valuer) {
  return foldExpr<ExprPtr>(
      root, [valuer](const Expr* e) { return reduceLeaf(e, valuer); }, [](const Expr*) { return true; },
      [valuer](const Expr* e, std::vector<ExprPtr>& operands) -> ExprPtr {
        switch (e->type()) {
          case NodeType::BinaryExpr:
            return reduceBinaryExpr(static_cast<const BinaryExpr*>(e)->Op, std::move(operands[0]),
                                    std::move(operands[1]), valuer);
          case NodeType::ParenExpr:
            // Parentheses stay only around a binary expression.
            if (nodeAs<BinaryExpr>(operands[0].get()) != nullptr) {
              return std::make_unique<ParenExpr>(std::move(operands[0]));
            }
            return std::move(operands[0]);
          // The cast relies on a call being the one remaining kind of node that arrives here with
          // operands.
          default: return reduceCall(*static_cast<const Call*>(e), std::move(operands), valuer);
        }
      });
}

}  // namespace

std::unique_ptr<Expr> Reduce(const Expr* expr, Valuer* valuer) {
  ExprPtr folded = reduce(expr, valuer);
  // Around the whole expression parentheses have no effect, so (x + 1) is returned as x + 1. One
  // pair at most is left to remove, since reduce keeps them around a binary expression only.
  if (auto* p = nodeAs<ParenExpr>(folded.get())) return std::move(p->Expr);
  return folded;
}

// Never returns null: a kind without a case becomes a NilLiteral. A time is given no zone here.
std::unique_ptr<Literal> asLiteral(const Datum& v) {
  switch (v.kind()) {
    case Datum::Kind::Boolean: return std::make_unique<BooleanLiteral>(v.asBoolean());
    case Datum::Kind::Duration: return std::make_unique<DurationLiteral>(v.asDuration());
    case Datum::Kind::Float: return std::make_unique<NumberLiteral>(v.asFloat());
    case Datum::Kind::Integer: return std::make_unique<IntegerLiteral>(v.asInteger());
    case Datum::Kind::String: return std::make_unique<StringLiteral>(v.asString());
    case Datum::Kind::Time: return std::make_unique<TimeLiteral>(v.asTime());
    default: return std::make_unique<NilLiteral>();
  }
}

// The cast tests for the common base class, so each literal type counts, and a null expression
// gives false.
bool isLiteral(const Expr* expr) { return dynamic_cast<const Literal*>(expr) != nullptr; }

// Not the opposite of isFalseLiteral: a reference, a call or a number is neither.
bool isTrueLiteral(const Expr* expr) {
  const auto* b = nodeAs<BooleanLiteral>(expr);
  return b != nullptr && b->Val;
}

bool isFalseLiteral(const Expr* expr) {
  const auto* b = nodeAs<BooleanLiteral>(expr);
  return b != nullptr && !b->Val;
}

std::vector<std::string> stringSetSlice(const std::set<std::string>* set) {
  // A null set gives an empty list. Otherwise the strings come out in ascending order without
  // duplicates, as the set keeps them.
  if (set == nullptr) return {};
  return std::vector<std::string>(set->begin(), set->end());
}

}  // namespace korvand::korvanql
