#include "tsdb/series_key_table.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/rhh/rhh.h"
#include "tsdb/testing/builders.h"

namespace korvand::tsdb {
namespace {

using namespace testing;

// A segment to log keys in, as the partition does before it adds them to
// the table.
class SeriesKeyTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto segment = CreateSeriesSegment(0, dir / "0000");
    ASSERT_TRUE(segment.has_value());
    ASSERT_TRUE((*segment)->InitForWrite().ok());
    segments = {*segment};
  }
  // Logs an insert entry of the key and returns its offset.
  int64_t log(const std::string& key, uint64_t id) {
    auto offset = segments[0]->WriteLogEntry(entryOf(SeriesEntryInsertFlag, id, key));
    EXPECT_TRUE(offset.has_value());
    EXPECT_TRUE(segments[0]->Flush().ok());
    return offset.value_or(0);
  }
  uint64_t find(const std::string& key, int64_t hash) const { return table.find(segments, key, hash); }
  uint64_t find(const std::string& key) const { return find(key, rhh::HashKey(key)); }

  ScratchDir dir;
  SeriesSegmentList segments;
  SeriesKeyTable table;
};

TEST_F(SeriesKeyTableTest, FindsEveryKeyThroughGrowthAndNothingElse) {
  std::vector<std::string> keys;
  for (uint64_t i = 0; i < 3000; ++i) {
    keys.push_back(keyOf("cpu", {models::newTag("host", "h" + std::to_string(i))}));
    table.insert(rhh::HashKey(keys.back()), log(keys.back(), 1 + 8 * i));
  }
  EXPECT_EQ(table.size(), keys.size());
  for (uint64_t i = 0; i < keys.size(); ++i) ASSERT_EQ(find(keys[i]), 1 + 8 * i) << i;
  EXPECT_EQ(find(keyOf("cpu", {models::newTag("host", "h3000")})), 0u);
  EXPECT_EQ(find(keyOf("mem")), 0u);

  table.clear();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(find(keys[0]), 0u);
}

TEST_F(SeriesKeyTableTest, AHashMatchIsConfirmedAgainstTheLoggedKey) {
  const std::string logged = keyOf("a"), other = keyOf("b");
  const int64_t hash = rhh::HashKey(logged);
  table.insert(hash, log(logged, 1));
  // A key of the same hash that is not the one in the log is not found.
  EXPECT_EQ(find(other, hash), 0u);
  EXPECT_EQ(find(logged), 1u);
}

TEST_F(SeriesKeyTableTest, TheEntryLoggedLastAnswersForARepeatedKey) {
  // A key logged again (created anew after a deletion) and other keys made
  // to share its hash, added in and out of log order, with enough keys of
  // nearby homes to displace them and to make the table grow.
  const std::string repeated = keyOf("repeated"), twinA = keyOf("twin-a"), twinB = keyOf("twin-b");
  const int64_t shared = rhh::HashKey(repeated);
  const int64_t first = log(repeated, 1), second = log(twinA, 9), third = log(repeated, 17), fourth = log(twinB, 25);
  const std::vector<std::vector<int64_t>> orders = {
      {first, second, third, fourth},
      {third, fourth, first, second},
      {fourth, third, second, first},
  };
  std::vector<std::string> neighbours;
  for (int i = 0; i < 400; ++i) neighbours.push_back(keyOf("n", {models::newTag("i", std::to_string(i))}));
  std::vector<int64_t> neighbourOffsets;
  for (std::size_t i = 0; i < neighbours.size(); ++i) {
    neighbourOffsets.push_back(log(neighbours[i], 1000 + 8 * i));
  }
  for (std::size_t o = 0; o < orders.size(); ++o) {
    table.clear();
    std::size_t next = 0;
    // Neighbours whose homes lie just before the shared one, so that
    // they push the equal-hash slots along as they arrive.
    auto addNeighbours = [&](std::size_t n) {
      for (std::size_t end = next + n; next < end; ++next) {
        const int64_t hash =
            (rhh::HashKey(neighbours[next]) & ~int64_t{0xffff}) | ((shared - 1 - static_cast<int64_t>(next % 3)) & 0xffff);
        table.insert(hash == 0 ? 1 : hash, neighbourOffsets[next]);
      }
    };
    for (const int64_t offset : orders[o]) {
      addNeighbours(100);
      table.insert(shared, offset);
    }
    EXPECT_EQ(find(repeated, shared), 17u) << "order " << o;
    EXPECT_EQ(find(twinA, shared), 9u) << "order " << o;
    EXPECT_EQ(find(twinB, shared), 25u) << "order " << o;
    EXPECT_EQ(table.size(), 4u + next);
  }
}

}  // namespace
}  // namespace korvand::tsdb
