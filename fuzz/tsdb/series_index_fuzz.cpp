// Index files come from disk: opening any bytes as an index must either be
// refused or give an index whose lookups stay inside the mapping and the
// segments, whatever the slots hold.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "pkg/binaryutil/binaryutil.h"
#include "tsdb/series_index.h"
#include "tsdb/series_key.h"

using namespace korvand;
using namespace korvand::tsdb;

namespace {

// One segment in the working directory, written once: IDs 1, 9, 17, 25 for
// the keys of "cpu,host=h0" to "cpu,host=h3"; the seed index files point
// into it.
struct Fixture {
  SeriesSegmentList segments;
  std::vector<std::string> keys;
  Fixture() {
    std::remove("fuzz-segment");
    auto segment = CreateSeriesSegment(0, "fuzz-segment");
    FUZZ_CHECK(segment.has_value());
    FUZZ_CHECK((*segment)->InitForWrite().ok());
    for (int i = 0; i < 4; ++i) {
      std::string key;
      FUZZ_CHECK(AppendSeriesKey(key, "cpu", {models::newTag("host", "h" + std::to_string(i))}).ok());
      std::string entry;
      AppendSeriesEntry(entry, SeriesEntryInsertFlag, 1 + 8 * static_cast<uint64_t>(i), key);
      FUZZ_CHECK((*segment)->WriteLogEntry(entry).has_value());
      keys.push_back(key);
    }
    FUZZ_CHECK((*segment)->CloseForWrite().ok());
    segments = {*segment};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  const std::string path = "fuzz-index";
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(std::fwrite(data, 1, size, f) == size);
    FUZZ_CHECK(std::fclose(f) == 0);
  }
  SeriesIndex index(path);
  if (index.Open()) return 0;
  FUZZ_CHECK(index.OnDiskCount() <= static_cast<uint64_t>(size));
  for (const auto& key : fixture.keys) {
    const uint64_t id = index.FindIDBySeriesKey(fixture.segments, key);
    if (id != 0) FUZZ_CHECK(!index.IsDeleted(id));
  }
  (void)index.FindIDBySeriesKey(fixture.segments, "\x03\x00\x00\x00");
  (void)index.FindIDBySeriesKey({}, fixture.keys[0]);
  for (uint64_t id : {uint64_t{0}, uint64_t{1}, uint64_t{9}, uint64_t{17}, uint64_t{25}, uint64_t{2}}) {
    (void)index.FindOffsetByID(id);
  }
  // IDs the file itself names, so that probes walk its own runs.
  for (std::size_t at = 69; at + 16 <= size && at < 69 + 16 * 64; at += 16) {
    (void)index.FindOffsetByID(binaryutil::getUint64(reinterpret_cast<const char*>(data) + at));
    (void)index.FindOffsetByID(binaryutil::getUint64(reinterpret_cast<const char*>(data) + at + 8));
  }
  index.Recover(fixture.segments);
  for (const auto& key : fixture.keys) (void)index.FindIDBySeriesKey(fixture.segments, key);
  return 0;
}
