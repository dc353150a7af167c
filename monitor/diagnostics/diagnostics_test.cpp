#include "monitor/diagnostics/diagnostics.h"

#include <gtest/gtest.h>

namespace korvand::monitor::diagnostics {
namespace {

TEST(Diagnostics, RowFromMapSortsColumns) {
  Diagnostics d = rowFromMap({{"dir", std::string("/var/lib/meta")}, {"Z", int64_t{1}}, {"a", true}});
  EXPECT_EQ(d.columns, (std::vector<std::string>{"Z", "a", "dir"}));
  ASSERT_EQ(d.rows.size(), 1u);
  EXPECT_EQ(d.rows[0], (Row{int64_t{1}, true, std::string("/var/lib/meta")}));
}

TEST(Diagnostics, EmptyMapGivesOneEmptyRow) {
  Diagnostics d = rowFromMap({});
  EXPECT_TRUE(d.columns.empty());
  ASSERT_EQ(d.rows.size(), 1u);
  EXPECT_TRUE(d.rows[0].empty());
}

TEST(Diagnostics, AddRowAppends) {
  Diagnostics d = newDiagnostics({"name", "count"});
  EXPECT_TRUE(d.rows.empty());
  d.addRow({std::string("a"), uint64_t{2}});
  d.addRow({std::string("b"), std::monostate{}});
  ASSERT_EQ(d.rows.size(), 2u);
  EXPECT_EQ(d.rows[1][0], Value(std::string("b")));
}

}  // namespace
}  // namespace korvand::monitor::diagnostics
