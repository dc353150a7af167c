// Statistic: one component's counters, reported as a JSON object with the
// keys "name", "tags" and "values" in that order (map keys in ascending
// byte-wise order).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>

namespace korvand::jsonio {
class Writer;
}

namespace korvand::models {

using StatisticValue = std::variant<int64_t, uint64_t, double, bool, std::string>;

struct Statistic {
  std::string Name{};
  std::map<std::string, std::string> Tags{};  // identify the instance
  std::map<std::string, StatisticValue> Values{};

  void writeJSON(jsonio::Writer& out) const;
  std::string marshalJSON() const;
};

}  // namespace korvand::models
