// The result types of the math functions, with the argument types they refuse.
#pragma once

#include <string_view>
#include <vector>

#include "korvanql/type_inference.h"

namespace korvand::query {

class MathTypeMapper final : public korvanql::CallTypeMapper {
 public:
  korvanql::DataType MapType(const korvanql::Measurement*, std::string_view) const override {
    return korvanql::DataType::Unknown;
  }
  Result<korvanql::DataType> CallType(std::string_view name, const std::vector<korvanql::DataType>& args) const override;
};

}  // namespace korvand::query
