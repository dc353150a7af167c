/*
 * Checks tables built from a map and rows added by hand, including that an empty map still gives
 * one row.
 */
#include "monitor/diagnostics/diagnostics.h"

#include <gtest/gtest.h>

namespace korvand::monitor::diagnostics {
namespace {

TEST(Diagnostics, RowFromMapSortsColumns) {
  // 'Z' (0x5a) sorts before 'a' (0x61), so the columns differ from the order written here. The
  // typed values pick the exact variant alternative.
  Diagnostics d = RowFromMap({{"dir", std::string("/var/lib/meta")}, {"Z", int64_t{1}}, {"a", true}});
  EXPECT_EQ(d.Columns, (std::vector<std::string>{"Z", "a", "dir"}));
  ASSERT_EQ(d.Rows.size(), 1u);
  EXPECT_EQ(d.Rows[0], (Row{int64_t{1}, true, std::string("/var/lib/meta")}));
}

TEST(Diagnostics, EmptyMapGivesOneEmptyRow) {
  Diagnostics d = RowFromMap({});
  EXPECT_TRUE(d.Columns.empty());
  ASSERT_EQ(d.Rows.size(), 1u);
  EXPECT_TRUE(d.Rows[0].empty());
}

TEST(Diagnostics, AddRowAppends) {
  Diagnostics d = NewDiagnostics({"name", "count"});
  EXPECT_TRUE(d.Rows.empty());
  d.AddRow({std::string("a"), uint64_t{2}});
  // The absent value fills the "count" position, keeping one value per column.
  d.AddRow({std::string("b"), std::monostate{}});
  ASSERT_EQ(d.Rows.size(), 2u);
  EXPECT_EQ(d.Rows[1][0], Value(std::string("b")));
}

}  // namespace
}  // namespace korvand::monitor::diagnostics
