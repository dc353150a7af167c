// Segment bytes come from disk: a scan over any bytes must stay inside
// them, stop at the first entry it cannot read whole, and hand out keys
// that read back as themselves and parse without leaving the key.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "tsdb/series_key.h"
#include "tsdb/series_segment.h"

using namespace korvand;
using namespace korvand::tsdb;

namespace {

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that a sanitizer sees any read past the end.
  auto copy = std::make_unique<char[]>(size == 0 ? 1 : size);
  std::copy(data, data + size, copy.get());
  const std::string_view bytes(copy.get(), size);

  (void)ReadSeriesSegmentHeader(bytes);

  std::size_t covered = static_cast<std::size_t>(SeriesSegmentHeaderSize);
  std::vector<SeriesTag> tags;
  Error err = scanSeriesEntries(bytes, 7, [&](uint8_t flag, uint64_t id, int64_t offset, std::string_view key) {
    FUZZ_CHECK(IsValidSeriesEntryFlag(flag));
    auto [segmentID, position] = SplitSeriesOffset(offset);
    FUZZ_CHECK(segmentID == 7 && position == covered);
    const SeriesEntry entry = ReadSeriesEntry(bytes.substr(position));
    FUZZ_CHECK(entry.flag == flag && entry.id == id && entry.key.data() == key.data());
    covered += static_cast<std::size_t>(entry.size);
    FUZZ_CHECK(covered <= bytes.size());
    if (flag == SeriesEntryInsertFlag) {
      FUZZ_CHECK(inside(key, bytes));
      FUZZ_CHECK(ReadSeriesKey(key).first == key);
      std::string_view name;
      const bool whole = parseSeriesKey(key, name, tags);
      FUZZ_CHECK(inside(name, key));
      for (const auto& tag : tags) FUZZ_CHECK(inside(tag.Key, key) && inside(tag.Value, key));
      // A key that parses whole is re-encoded to the same bytes.
      if (whole) {
        models::Tags owned;
        for (const auto& tag : tags) owned.push_back(models::newTag(tag.Key, tag.Value));
        std::string again;
        FUZZ_CHECK(AppendSeriesKey(again, name, owned).ok());
        FUZZ_CHECK(again == key);
      }
    } else {
      FUZZ_CHECK(key.data() == nullptr);
    }
    return Error{};
  });
  FUZZ_CHECK(err.ok());
  return 0;
}
