/*
 * Works out the result type of a call from its name and argument types. FunctionTypeMapper asks
 * CallTypeMapper first, then tries its own names, then falls back to the first argument's type;
 * DefaultTypeMapper joins it with MathTypeMapper. Unknown means that no type was decided, not that
 * the call failed.
 */
#include "query/functions.h"

#include <array>
#include <memory>

#include "query/math.h"

namespace korvand::query {

using korvanql::DataType;

Result<DataType> CallTypeMapper::CallType(std::string_view name, const std::vector<DataType>& args) const {
  if (name == "max" || name == "min" || name == "sum" || name == "first" || name == "last") return firstArgType(args);
  if (name == "mean") return DataType::Float;
  if (name == "count") return DataType::Integer;
  return DataType::Unknown;
}

namespace {

constexpr std::array<std::string_view, 16> kFloatFunctions = {
    "median",
    "stddev",
    "integral",
    "derivative",
    "non_negative_derivative",
    "moving_average",
    "exponential_moving_average",
    "double_exponential_moving_average",
    "triple_exponential_moving_average",
    "triple_exponential_derivative",
    "relative_strength_index",
    "kaufmans_efficiency_ratio",
    "kaufmans_adaptive_moving_average",
    "chande_momentum_oscillator",
    "holt_winters",
    "holt_winters_with_fit",
};

}  // namespace

Result<DataType> FunctionTypeMapper::CallType(std::string_view name, const std::vector<DataType>& args) const {
  // A sum without arguments comes back Unknown here and matches no name below, so the last line
  // gives Unknown again.
  if (auto t = CallTypeMapper.CallType(name, args); t && *t != DataType::Unknown) return t;
  for (std::string_view f : kFloatFunctions) {
    if (name == f) return DataType::Float;
  }
  if (name == "elapsed") return DataType::Integer;
  return firstArgType(args);
}

const korvanql::TypeMapperPtr& DefaultTypeMapper() {
  // A local static is built once, even when several threads make the first call together.
  static const korvanql::TypeMapperPtr mapper =
      korvanql::MultiTypeMapper({std::make_shared<const FunctionTypeMapper>(), std::make_shared<const MathTypeMapper>()});
  return mapper;
}

}  // namespace korvand::query
