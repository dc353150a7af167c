// A partition's last segment comes from disk and may have been cut short
// or damaged by anything: opening it must either be refused or give a
// partition that hands out fresh IDs of its own class, after every ID it
// logged, and that finds the same IDs again after a reopen.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "tsdb/series_key.h"
#include "tsdb/series_partition.h"

using namespace korvand;
using namespace korvand::tsdb;

namespace {

std::vector<std::string> fuzzKeys() {
  std::vector<std::string> keys;
  for (int i = 0; i < 4; ++i) {
    std::string key;
    FUZZ_CHECK(AppendSeriesKey(key, "cpu", {models::newTag("host", "h" + std::to_string(i))}).ok());
    keys.push_back(key);
  }
  return keys;
}

std::vector<uint64_t> createAll(SeriesPartition& partition, const std::vector<std::string>& keys) {
  std::vector<std::string_view> views(keys.begin(), keys.end());
  std::vector<int> partitionIDs(keys.size(), partition.ID());
  std::vector<uint64_t> ids(keys.size(), 0);
  if (partition.CreateSeriesListIfNotExists(views, partitionIDs, ids)) return {};
  return ids;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<std::string> keys = fuzzKeys();
  const std::string dir = "fuzz-partition";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    FILE* f = std::fopen((dir + "/0000").c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(std::fwrite(data, 1, size, f) == size);
    FUZZ_CHECK(std::fclose(f) == 0);
  }
  std::vector<uint64_t> ids;
  {
    SeriesPartition partition(0, dir, nullptr);
    if (partition.Open()) return 0;
    uint64_t largest = 0;
    for (uint64_t id : partition.AppendSeriesIDs({})) largest = std::max(largest, id);
    ids = createAll(partition, keys);
    if (ids.empty()) return 0;  // a write the file refuses
    // Every key has an ID of its own that names it, whatever the log held
    // (an ID the log gave to a second key ends that log); a new one comes
    // after every logged ID and is of this partition's class.
    std::set<uint64_t> distinct;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      FUZZ_CHECK(ids[i] != 0);
      FUZZ_CHECK(partition.FindIDBySeriesKey(keys[i]) == ids[i]);
      FUZZ_CHECK(partition.SeriesKey(ids[i]) == keys[i]);
      FUZZ_CHECK(distinct.insert(ids[i]).second);
      if (ids[i] <= largest) continue;
      FUZZ_CHECK((ids[i] - 1) % SeriesFilePartitionN == 0);
    }
    FUZZ_CHECK(partition.Close().ok());
  }
  SeriesPartition reopened(0, dir, nullptr);
  FUZZ_CHECK(reopened.Open().ok());
  for (std::size_t i = 0; i < keys.size(); ++i) FUZZ_CHECK(reopened.FindIDBySeriesKey(keys[i]) == ids[i]);
  return 0;
}
