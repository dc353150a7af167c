/*
 * Infers the result type of math calls and refuses argument types they cannot take. CallType finds
 * the group of names that share a rule, checks the first argument and, for pow and atan2, the
 * second, then answers Float or what firstArgType gives. An Unknown argument passes these checks,
 * so a call is refused only on a type that is known to be wrong.
 */
#include "query/math.h"

#include <fmt/format.h>

#include "query/functions.h"

namespace korvand::query {

using korvanql::DataType;

namespace {

bool numeric(DataType t) {
  return t == DataType::Unknown || t == DataType::Float || t == DataType::Integer || t == DataType::Unsigned;
}

// A missing argument reads as Unknown and so passes the checks; the argument count is not judged
// here.
DataType argType(const std::vector<DataType>& args, std::size_t i) {
  return i < args.size() ? args[i] : DataType::Unknown;
}

Error refused(std::string_view which, std::string_view name, DataType t) {
  return errorf("invalid argument type for the {} argument in {}(): {}", which, name, korvanql::toString(t));
}

template <typename... Names>
bool oneOf(std::string_view name, Names... names) {
  return ((name == names) || ...);
}

}  // namespace

Result<DataType> MathTypeMapper::CallType(std::string_view name, const std::vector<DataType>& args) const {
  const DataType first = argType(args, 0);
  if (oneOf(name, "sin", "cos", "tan", "atan", "exp", "ln", "log", "log2", "log10", "sqrt")) {
    if (!numeric(first)) return fail(refused("first", name, first));
    return DataType::Float;
  }
  if (oneOf(name, "asin", "acos")) {
    // Narrower than numeric(): Integer and Unsigned are refused here too.
    if (first != DataType::Unknown && first != DataType::Float) return fail(refused("first", name, first));
    return DataType::Float;
  }
  if (oneOf(name, "pow", "atan2")) {
    if (!numeric(first)) return fail(refused("first", name, first));
    if (DataType second = argType(args, 1); !numeric(second)) return fail(refused("second", name, second));
    return DataType::Float;
  }
  if (oneOf(name, "abs", "ceil", "floor", "round")) {
    if (!numeric(first)) return fail(refused("first", name, first));
    return firstArgType(args);
  }
  // A name outside the groups is no error, just Unknown.
  return DataType::Unknown;
}

}  // namespace korvand::query
