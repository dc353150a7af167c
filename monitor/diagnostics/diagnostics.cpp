/*
 * Turns a map into a one-row table, filling names and values in one pass so that equal indexes
 * belong to the same key.
 */
#include "monitor/diagnostics/diagnostics.h"

namespace korvand::monitor::diagnostics {

Diagnostics RowFromMap(const std::map<std::string, Value>& m) {
  std::vector<std::string> columns;
  Row row;
  columns.reserve(m.size());
  row.reserve(m.size());
  for (const auto& [key, value] : m) {  // a std::map is already in key order
    columns.push_back(key);
    row.push_back(value);
  }
  Diagnostics d = NewDiagnostics(std::move(columns));
  d.AddRow(std::move(row));
  return d;
}

}  // namespace korvand::monitor::diagnostics
