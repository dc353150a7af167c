#include "tsdb/series_id_table.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace korvand::tsdb {
namespace {

TEST(SeriesIDTableTest, APartitionsRunAndIDsBesideItAreAllFound) {
  SeriesIDTable table;
  EXPECT_EQ(table.find(4), 0);
  EXPECT_EQ(table.find(0), 0);
  // Partition 3's IDs from 4 on, then IDs that do not follow the run: of
  // another class, below its start, far ahead of it, ID 0, and offsets the
  // run cannot hold.
  for (uint64_t id = 4; id < 4 + 8 * 5000; id += 8) table.insert_or_assign(id, static_cast<int64_t>(id * 3));
  const std::vector<std::pair<uint64_t, int64_t>> beside = {
      {5, 50}, {2, 20}, {uint64_t{4} + 8 * 1'000'000, 77}, {0, 99}, {UINT64_MAX, 11}, {4 + 8 * 5001, 0}, {4 + 8 * 5002, -5}};
  for (auto [id, offset] : beside) table.insert_or_assign(id, offset);
  EXPECT_EQ(table.size(), 5000u + beside.size());
  for (uint64_t id = 4; id < 4 + 8 * 5000; id += 8) ASSERT_EQ(table.find(id), static_cast<int64_t>(id * 3)) << id;
  for (auto [id, offset] : beside) EXPECT_EQ(table.find(id), offset) << id;
  EXPECT_EQ(table.find(4 + 8 * 5000), 0);
  EXPECT_EQ(table.find(6), 0);

  // Replacing keeps the count, in the run and beside it.
  table.insert_or_assign(12, 1);
  table.insert_or_assign(5, 2);
  EXPECT_EQ(table.size(), 5000u + beside.size());
  EXPECT_EQ(table.find(12), 1);
  EXPECT_EQ(table.find(5), 2);

  const SeriesIDTable copy = table;
  table.clear();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.find(12), 0);
  EXPECT_EQ(copy.find(12), 1);
  EXPECT_EQ(copy.find(UINT64_MAX), 11);
}

TEST(SeriesIDTableTest, AnIDStoredBesideTheRunStaysThereOnceTheRunReachesIt) {
  SeriesIDTable table;
  const uint64_t far = 1 + 8 * 3000;  // beyond what the run is extended by
  table.insert_or_assign(1, 10);
  table.insert_or_assign(far, 20);
  for (uint64_t id = 9; id < far; id += 8) table.insert_or_assign(id, 30);
  table.insert_or_assign(far, 40);
  table.insert_or_assign(far + 8, 50);
  EXPECT_EQ(table.size(), 3002u);
  EXPECT_EQ(table.find(far), 40);
  EXPECT_EQ(table.find(far + 8), 50);

  // A short gap (IDs whose entries were lost) is bridged by the run.
  table.insert_or_assign(far + 8 * 20, 60);
  EXPECT_EQ(table.size(), 3003u);
  EXPECT_EQ(table.find(far + 8 * 20), 60);
  EXPECT_EQ(table.find(far + 8 * 19), 0);
}

}  // namespace
}  // namespace korvand::tsdb
