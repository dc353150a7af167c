#include "tsdb/series_key.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pkg/binaryutil/binaryutil.h"
#include "pkg/strconv/hex.h"

namespace korvand::tsdb {

using binaryutil::UvarintSize;

namespace {

// The bytes after the key's leading uvarint.
int64_t seriesKeyRest(std::string_view name, const models::Tags& tags) {
  const int64_t n = static_cast<int64_t>(name.size()) + 2 + UvarintSize(tags.len());
  return n + static_cast<int64_t>(tags.size()) + 4 * static_cast<int64_t>(tags.len());
}

Error checkFieldLengths(std::string_view name, const models::Tags& tags) {
  auto tooLong = [](std::string_view what, std::size_t length) {
    return errorf("series key: {} of {} bytes is longer than the {} bytes a key can hold", what, length,
                  maxSeriesKeyFieldLength);
  };
  if (name.size() > maxSeriesKeyFieldLength) return tooLong("measurement name", name.size());
  for (const auto& tag : tags) {
    if (tag.Key.size() > maxSeriesKeyFieldLength) return tooLong("tag key", tag.Key.size());
    if (tag.Value.size() > maxSeriesKeyFieldLength) return tooLong("tag value", tag.Value.size());
  }
  return {};
}

// seriesKeyRest in the same walk over the tags as the length check; -1
// when a field is too long (checkFieldLengths says which).
int64_t checkedSeriesKeyRest(std::string_view name, const models::Tags& tags) {
  if (name.size() > maxSeriesKeyFieldLength) return -1;
  int64_t n = static_cast<int64_t>(name.size()) + 2 + UvarintSize(tags.len()) + 4 * static_cast<int64_t>(tags.len());
  for (const auto& tag : tags) {
    if (tag.Key.size() > maxSeriesKeyFieldLength || tag.Value.size() > maxSeriesKeyFieldLength) return -1;
    n += static_cast<int64_t>(tag.Key.size() + tag.Value.size());
  }
  return n;
}

// Copies n bytes. Names, tag keys and tag values are mostly short: up to
// 16 bytes are moved as two overlapping words rather than by a call.
[[gnu::always_inline]] inline void copyBytes(char* out, const char* from, std::size_t n) {
  if (n >= 8 && n <= 16) {
    uint64_t head, tail;
    std::memcpy(&head, from, 8);
    std::memcpy(&tail, from + n - 8, 8);
    std::memcpy(out, &head, 8);
    std::memcpy(out + n - 8, &tail, 8);
  } else if (n >= 4 && n < 8) {
    uint32_t head, tail;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + n - 4, 4);
    std::memcpy(out, &head, 4);
    std::memcpy(out + n - 4, &tail, 4);
  } else if (n > 0 && n < 4) {
    out[0] = from[0];
    out[n / 2] = from[n / 2];
    out[n - 1] = from[n - 1];
  } else if (n > 16) {
    std::memcpy(out, from, n);
  }
}

[[gnu::always_inline]] inline char* putField(char* out, std::string_view field) {
  binaryutil::putUint16(out, static_cast<uint16_t>(field.size()));
  copyBytes(out + 2, field.data(), field.size());
  return out + 2 + field.size();
}

// A uvarint, with the one-byte form (every tag count and the size of
// every key under 128 bytes) written in place.
char* putUvarintInPlace(char* out, uint64_t x) {
  if (x < 0x80) {
    *out = static_cast<char>(x);
    return out + 1;
  }
  return out + binaryutil::putUvarint(out, x);
}

[[noreturn, gnu::noinline, gnu::cold]] void encodingMismatch(const char* start, const char* end, int64_t size) {
  std::string hex = strconv::hexEncode(std::string_view(start, static_cast<size_t>(end - start)));
  std::fprintf(stderr, "series key encoding does not match calculated total length: actual=%td, exp=%lld, key=%s\n",
               end - start, static_cast<long long>(size), hex.c_str());
  std::abort();
}

// Writes the key at `out`, which has room for `size` bytes; `rest` is
// seriesKeyRest of the name and tags.
void encodeSeriesKey(char* out, int64_t size, int64_t rest, std::string_view name, const models::Tags& tags) {
  char* const start = out;
  out = putUvarintInPlace(out, static_cast<uint64_t>(rest));
  out = putField(out, name);
  out = putUvarintInPlace(out, tags.len());
  for (const auto& tag : tags) {
    out = putField(out, tag.Key);
    out = putField(out, tag.Value);
  }
  if (out - start != size) encodingMismatch(start, out, size);
}

}  // namespace

int64_t SeriesKeySize(std::string_view name, const models::Tags& tags) {
  const int64_t n = seriesKeyRest(name, tags);
  return n + UvarintSize(static_cast<uint64_t>(n));
}

int64_t SeriesKeysSize(const std::vector<std::string>& names, const std::vector<models::Tags>& tagsSlice) {
  int64_t n = 0;
  for (std::size_t i = 0; i < names.size() && i < tagsSlice.size(); ++i) n += SeriesKeySize(names[i], tagsSlice[i]);
  return n;
}

Error AppendSeriesKey(std::string& dst, std::string_view name, const models::Tags& tags) {
  if (auto err = checkFieldLengths(name, tags)) return err;
  const int64_t size = SeriesKeySize(name, tags);
  const std::size_t at = dst.size();
  if (dst.capacity() < at + static_cast<std::size_t>(size)) dst.reserve(at + static_cast<std::size_t>(size));
  dst.resize(at + static_cast<std::size_t>(size));
  encodeSeriesKey(dst.data() + at, size, seriesKeyRest(name, tags), name, tags);
  return {};
}

Result<std::unique_ptr<char[]>> GenerateSeriesKeyRange(const std::vector<std::string>& names,
                                                       const std::vector<models::Tags>& tagsSlice, std::size_t begin,
                                                       std::size_t end, std::span<std::string_view> keys) {
  // One pass works out every key's size, the next writes the keys; until
  // then each key's view holds the bytes after its leading uvarint as its
  // length.
  int64_t total = 0;
  for (std::size_t i = begin; i < end; ++i) {
    // Each series' tags are a block of their own: load them a few series
    // ahead.
    if (constexpr std::size_t ahead = 8; i + ahead < end && !tagsSlice[i + ahead].empty()) {
      __builtin_prefetch(&tagsSlice[i + ahead][0]);
    }
    const int64_t rest = checkedSeriesKeyRest(names[i], tagsSlice[i]);
    if (rest < 0) return fail(checkFieldLengths(names[i], tagsSlice[i]));
    keys[i] = std::string_view(nullptr, static_cast<std::size_t>(rest));
    total += rest + UvarintSize(static_cast<uint64_t>(rest));
  }
  auto storage = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(total));
  char* out = storage.get();
  for (std::size_t i = begin; i < end; ++i) {
    const auto rest = static_cast<int64_t>(keys[i].size());
    const int64_t size = rest + UvarintSize(static_cast<uint64_t>(rest));
    encodeSeriesKey(out, size, rest, names[i], tagsSlice[i]);
    keys[i] = std::string_view(out, static_cast<std::size_t>(size));
    out += size;
  }
  return storage;
}

Result<SeriesKeyBatch> GenerateSeriesKeys(const std::vector<std::string>& names,
                                          const std::vector<models::Tags>& tagsSlice) {
  if (tagsSlice.size() < names.size()) {
    return fail(errorf("series keys: {} names but only {} tag lists", names.size(), tagsSlice.size()));
  }
  SeriesKeyBatch batch;
  batch.keys.resize(names.size());
  auto storage = GenerateSeriesKeyRange(names, tagsSlice, 0, names.size(), batch.keys);
  if (!storage) return fail(storage.error());
  batch.storage = std::move(*storage);
  return batch;
}

std::pair<std::string_view, std::string_view> ReadSeriesKey(std::string_view data) {
  auto size = binaryutil::readUvarint(data);
  if (size.length <= 0 || size.value > data.size() - static_cast<std::size_t>(size.length)) return {};
  const std::size_t total = static_cast<std::size_t>(size.length) + size.value;
  return {data.substr(0, total), data.substr(total)};
}

std::pair<int64_t, std::string_view> ReadSeriesKeyLen(std::string_view data) {
  auto size = binaryutil::readUvarint(data);
  if (size.length <= 0 || size.value > static_cast<uint64_t>(INT64_MAX)) return {0, {}};
  return {static_cast<int64_t>(size.value), data.substr(static_cast<std::size_t>(size.length))};
}

namespace {
// A 16-bit length and its bytes; false when they run past `data`.
bool readField(std::string_view& data, std::string_view& field) {
  if (data.size() < 2) {
    field = {};
    data = {};
    return false;
  }
  const std::size_t length = binaryutil::getUint16(data.data());
  if (data.size() - 2 < length) {
    field = {};
    data = {};
    return false;
  }
  field = data.substr(2, length);
  data.remove_prefix(2 + length);
  return true;
}
}  // namespace

std::pair<std::string_view, std::string_view> ReadSeriesKeyMeasurement(std::string_view data) {
  std::string_view name;
  readField(data, name);
  return {name, data};
}

std::pair<int64_t, std::string_view> ReadSeriesKeyTagN(std::string_view data) {
  auto n = binaryutil::readUvarint(data);
  if (n.length <= 0 || n.value > static_cast<uint64_t>(INT64_MAX)) return {0, {}};
  return {static_cast<int64_t>(n.value), data.substr(static_cast<std::size_t>(n.length))};
}

SeriesKeyTagRead ReadSeriesKeyTag(std::string_view data) {
  SeriesKeyTagRead read;
  if (readField(data, read.key) && readField(data, read.value)) read.remainder = data;
  return read;
}

bool parseSeriesKey(std::string_view key, std::string_view& name, std::vector<SeriesTag>& dst) {
  auto [size, data] = ReadSeriesKeyLen(key);
  bool whole = size > 0 && static_cast<uint64_t>(size) == data.size();
  if (static_cast<uint64_t>(size) < data.size()) data = data.substr(0, static_cast<std::size_t>(size));
  if (data.size() < 2) whole = false;
  std::tie(name, data) = ReadSeriesKeyMeasurement(data);
  auto tagCount = binaryutil::readUvarint(data);
  if (tagCount.length <= 0) {
    dst.clear();
    return false;
  }
  data.remove_prefix(static_cast<std::size_t>(tagCount.length));
  // Each tag takes at least its two length fields, so a count beyond that
  // cannot be honest; never size the list by it.
  uint64_t n = tagCount.value;
  if (n > data.size() / 4) {
    n = data.size() / 4;
    whole = false;
  }
  dst.resize(n);
  for (auto& tag : dst) {
    // Both fields are always assigned, so nothing of a reused list survives.
    const bool keyRead = readField(data, tag.Key);
    const bool valueRead = readField(data, tag.Value);
    if (!keyRead || !valueRead) whole = false;
  }
  return whole && data.empty();
}

std::pair<std::string_view, std::vector<SeriesTag>> ParseSeriesKey(std::string_view key) {
  std::pair<std::string_view, std::vector<SeriesTag>> parsed;
  parseSeriesKey(key, parsed.first, parsed.second);
  return parsed;
}

}  // namespace korvand::tsdb
