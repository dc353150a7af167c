// Series keys: the canonical, self-delimiting byte form of a measurement
// name and its tags, which the series file stores, hashes and compares:
//
//   uvarint n | u16 name length | name | uvarint tag count |
//   per tag: u16 key length | key | u16 value length | value
//
// where n counts the bytes after the uvarint itself; integers are
// big-endian. Tags are written in the order given. Readers never copy and
// never read past the bytes they are handed: what they return are views
// into those bytes, and a field that runs past them reads as empty.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/tags.h"
#include "pkg/errors/errors.h"

namespace korvand::tsdb {

// Names, tag keys and tag values are at most this long: their length
// fields hold 16 bits.
inline constexpr std::size_t maxSeriesKeyFieldLength = 65535;

// A tag read back from a key: views into the key's bytes.
struct SeriesTag {
  std::string_view Key;
  std::string_view Value;
  friend bool operator==(const SeriesTag&, const SeriesTag&) = default;
};

int64_t SeriesKeySize(std::string_view name, const models::Tags& tags);
int64_t SeriesKeysSize(const std::vector<std::string>& names, const std::vector<models::Tags>& tagsSlice);

// Appends the key to `dst`, growing it at most once, to exactly the size
// needed. A name, tag key or tag value longer than 65535 bytes is refused
// before anything is appended.
Error AppendSeriesKey(std::string& dst, std::string_view name, const models::Tags& tags);

// Keys made in one allocation: keys[i] views `storage`.
struct SeriesKeyBatch {
  std::unique_ptr<char[]> storage;
  std::vector<std::string_view> keys;
};
Result<SeriesKeyBatch> GenerateSeriesKeys(const std::vector<std::string>& names,
                                          const std::vector<models::Tags>& tagsSlice);
// The keys of series [begin, end) in one allocation of their own, which is
// returned: keys[i] views series i's key. tagsSlice must hold at least
// `end` lists. Ranges of one batch may be made on different threads.
Result<std::unique_ptr<char[]>> GenerateSeriesKeyRange(const std::vector<std::string>& names,
                                                       const std::vector<models::Tags>& tagsSlice, std::size_t begin,
                                                       std::size_t end, std::span<std::string_view> keys);

// (key, remainder). The key includes its leading uvarint; when the bytes end
// before the key does, the key is null and the remainder empty.
std::pair<std::string_view, std::string_view> ReadSeriesKey(std::string_view data);
// (size, remainder after the uvarint); size 0 and an empty remainder when
// the uvarint is cut off or malformed.
std::pair<int64_t, std::string_view> ReadSeriesKeyLen(std::string_view data);
// (name, remainder) from the bytes after the size.
std::pair<std::string_view, std::string_view> ReadSeriesKeyMeasurement(std::string_view data);
// (tag count, remainder) from the bytes after the name.
std::pair<int64_t, std::string_view> ReadSeriesKeyTagN(std::string_view data);
struct SeriesKeyTagRead {
  std::string_view key;
  std::string_view value;
  std::string_view remainder;
};
SeriesKeyTagRead ReadSeriesKeyTag(std::string_view data);

// (name, tags) of a key; views into it.
std::pair<std::string_view, std::vector<SeriesTag>> ParseSeriesKey(std::string_view key);
// The name, with the tags in `dst`, whose storage is reused. False when the
// key is malformed: a field runs past the key, the tag count is larger than
// the key could hold, or bytes are left over after the last tag. What could
// be read is still returned.
bool parseSeriesKey(std::string_view key, std::string_view& name, std::vector<SeriesTag>& dst);

}  // namespace korvand::tsdb
