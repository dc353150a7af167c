/*
 * Checks that adding one set of counters to another changes only the receiver.
 */
#include "tsdb/cursors/cursors.h"

#include <gtest/gtest.h>

namespace korvand::tsdb::cursors {
namespace {

TEST(CursorStats, AddSumsEachCounterIntoTheReceiver) {
  CursorStats total{3, 100};
  const CursorStats more{2, 50};
  total.Add(more);
  EXPECT_EQ(total, (CursorStats{5, 150}));
  EXPECT_EQ(more, (CursorStats{2, 50}));
  // A negative count is added like any other: 5 - 5 = 0.
  total.Add(CursorStats{-5, 0});
  EXPECT_EQ(total, (CursorStats{0, 150}));
}

}  // namespace
}  // namespace korvand::tsdb::cursors
