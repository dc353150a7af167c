// Diagnostics: a small table (named columns, rows of values in column order)
// that components report about their configuration and state.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace korvand::monitor::diagnostics {

// std::monostate is an absent value.
using Value = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string>;
using Row = std::vector<Value>;

struct Diagnostics {
  std::vector<std::string> Columns;
  std::vector<Row> Rows;

  void AddRow(Row row) { Rows.push_back(std::move(row)); }
};

inline Diagnostics NewDiagnostics(std::vector<std::string> columns) { return Diagnostics{std::move(columns), {}}; }

// One row: the map's keys, in ascending byte-wise order, are the columns.
Diagnostics RowFromMap(const std::map<std::string, Value>& m);

}  // namespace korvand::monitor::diagnostics
