// The result types of the query engine's functions, and the engine's
// default type mapper. All mappers here are stateless and may be shared by
// any number of threads.
#pragma once

#include <string_view>
#include <vector>

#include "korvanql/type_inference.h"

namespace korvand::query {

// The aggregates whose type the engine knows: max, min, sum, first and last
// keep their first argument's type, mean is float, count is integer. Never fails.
class CallTypeMapper final : public korvanql::CallTypeMapper {
 public:
  korvanql::DataType MapType(const korvanql::Measurement*, std::string_view) const override {
    return korvanql::DataType::Unknown;
  }
  Result<korvanql::DataType> CallType(std::string_view name, const std::vector<korvanql::DataType>& args) const override;
};

// The aggregates above first, then the float-valued transformations and
// elapsed; every other call keeps its first argument's type. Never fails.
class FunctionTypeMapper final : public korvanql::CallTypeMapper {
 public:
  korvanql::DataType MapType(const korvanql::Measurement*, std::string_view) const override {
    return korvanql::DataType::Unknown;
  }
  Result<korvanql::DataType> CallType(std::string_view name, const std::vector<korvanql::DataType>& args) const override;

  query::CallTypeMapper CallTypeMapper;
};

// FunctionTypeMapper, then MathTypeMapper; built on first use, read-only afterwards.
const korvanql::TypeMapperPtr& DefaultTypeMapper();

// The type of the first argument; Unknown for a call without arguments, so
// that a following mapper may decide.
inline korvanql::DataType firstArgType(const std::vector<korvanql::DataType>& args) {
  return args.empty() ? korvanql::DataType::Unknown : args.front();
}

}  // namespace korvand::query
