/*
 * Maps series keys to IDs and IDs to log offsets in two layers: two hash tables in a mapped file,
 * and overlay maps in memory for what was logged after the file was built. Open maps and checks
 * the file, Recover then replays the log entries past the file's highest offset, and
 * insertNewSeries adds later ones. Lookups ask the overlay first and the file second. Deletions
 * are kept in tombstones_, which hides IDs from key lookups without removing them from either
 * layer. Nothing here locks, so callers must keep changes and lookups apart.
 */
#include "tsdb/series_index.h"

#include <sys/stat.h>

#include <cerrno>

#include "pkg/binaryutil/binaryutil.h"
#include "pkg/file/durable.h"
#include "pkg/mmap/mmap.h"
#include "tsdb/errors.h"
#include "tsdb/series_key.h"

namespace korvand::tsdb {

using binaryutil::getUint64;
using rhh::Dist;

// Writes the magic in bytes 0 to 3, the version in byte 4 and eight 8-byte fields in bytes 5 to
// 68. ReadSeriesIndexHeader takes them in this same order, so the two lists must change together.
int64_t SeriesIndexHeader::WriteTo(std::string& sink) const {
  char bytes[SeriesIndexHeaderSize];
  std::copy(SeriesIndexMagic.begin(), SeriesIndexMagic.end(), bytes);
  bytes[4] = static_cast<char>(Version);
  const uint64_t fields[] = {MaxSeriesID,
                             static_cast<uint64_t>(MaxOffset),
                             Count,
                             static_cast<uint64_t>(Capacity),
                             static_cast<uint64_t>(KeyIDMap.Offset),
                             static_cast<uint64_t>(KeyIDMap.Size),
                             static_cast<uint64_t>(IDOffsetMap.Offset),
                             static_cast<uint64_t>(IDOffsetMap.Size)};
  char* out = bytes + 5;
  for (uint64_t field : fields) {
    binaryutil::putUint64(out, field);
    out += 8;
  }
  sink.append(bytes, sizeof bytes);
  return SeriesIndexHeaderSize;
}

// Consumes data from the front, so each size check concerns what is left. Input that is too short
// gives the endOfData error, a wrong magic ErrInvalidSeriesIndex; headerFitsFile judges the sizes
// and ranges later.
Result<SeriesIndexHeader> ReadSeriesIndexHeader(std::string_view data) {
  if (data.size() < SeriesIndexMagic.size()) return fail(endOfData(data.size()));
  if (data.substr(0, SeriesIndexMagic.size()) != SeriesIndexMagic) return fail(ErrInvalidSeriesIndex);
  data.remove_prefix(SeriesIndexMagic.size());
  SeriesIndexHeader header;
  if (data.empty()) return fail(endOfData(0));
  header.Version = static_cast<uint8_t>(data[0]);
  data.remove_prefix(1);
  uint64_t* const unsignedFields[] = {&header.MaxSeriesID, &header.Count};
  int64_t* const signedFields[] = {&header.MaxOffset, &header.Capacity, &header.KeyIDMap.Offset,
                                   &header.KeyIDMap.Size, &header.IDOffsetMap.Offset, &header.IDOffsetMap.Size};
  // The fields in file order: which of the two lists, and where in it.
  const std::pair<bool, int> order[] = {{true, 0}, {false, 0}, {true, 1}, {false, 1},
                                        {false, 2}, {false, 3},  {false, 4}, {false, 5}};
  for (auto [isUnsigned, at] : order) {
    if (data.size() < 8) return fail(endOfData(data.size()));
    const uint64_t value = getUint64(data.data());
    data.remove_prefix(8);
    if (isUnsigned) {
      *unsignedFields[at] = value;
    } else {
      *signedFields[at] = static_cast<int64_t>(value);
    }
  }
  return header;
}

namespace {

// The builder never writes anything else; a file that differs is damaged
// or foreign, and probing it would read outside the mapping.
bool headerFitsFile(const SeriesIndexHeader& header, std::size_t fileSize) {
  const int64_t capacity = header.Capacity;
  // The largest capacity for which the header plus two tables still fits an int64_t, so the
  // multiplications below cannot overflow.
  constexpr int64_t maxCapacity = (INT64_MAX - SeriesIndexHeaderSize) / (2 * SeriesIndexElemSize);
  // Lookups use capacity - 1 as a mask, which works only for a power of two: 8 & 7 is 0 and
  // passes, 12 & 11 is 8 and is refused.
  if (capacity < 2 || capacity > maxCapacity || (capacity & (capacity - 1)) != 0) return false;
  if (header.Count > static_cast<uint64_t>(capacity)) return false;
  const int64_t tableSize = capacity * SeriesIndexElemSize;
  return header.KeyIDMap == SeriesIndexHeader::Range{SeriesIndexHeaderSize, tableSize} &&
         header.IDOffsetMap == SeriesIndexHeader::Range{SeriesIndexHeaderSize + tableSize, tableSize} &&
         static_cast<uint64_t>(fileSize) == static_cast<uint64_t>(SeriesIndexHeaderSize + 2 * tableSize);
}

}  // namespace

Error SeriesIndex::Open() {
  (void)Close();
  // Set after Close, which needs the old value to tell whether the old mapping is its own to
  // unmap.
  ownsMapping_ = true;
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    // A file that does not exist is no error: the index starts empty, with maxOffset_ at 0, and
    // Recover can fill it from the log.
    if (errno != ENOENT) return file::SystemError("stat", path_, errno);
  } else {
    auto load = [&]() -> Error {
      auto mapped = mmap::Map(path_, 0);
      if (!mapped) return mapped.error();
      // Stored before the checks, so that the Close after a failed load finds the mapping and
      // unmaps it.
      data_ = *mapped;
      auto header = ReadSeriesIndexHeader(data_);
      if (!header) return header.error();
      if (!headerFitsFile(*header, data_.size())) return ErrInvalidSeriesIndex;
      count_ = header->Count;
      capacity_ = header->Capacity;
      mask_ = capacity_ - 1;
      maxSeriesID_ = header->MaxSeriesID;
      maxOffset_ = header->MaxOffset;
      fileMaxOffset_ = header->MaxOffset;
      keyIDData_ = data_.substr(static_cast<std::size_t>(header->KeyIDMap.Offset),
                                static_cast<std::size_t>(header->KeyIDMap.Size));
      idOffsetData_ = data_.substr(static_cast<std::size_t>(header->IDOffsetMap.Offset),
                                   static_cast<std::size_t>(header->IDOffsetMap.Size));
      return {};
    };
    if (Error err = load()) {
      (void)Close();
      return err;
    }
  }
  resetOverlay();
  return {};
}

Error SeriesIndex::Close() {
  Error err;
  if (ownsMapping_) err = mmap::Unmap(data_);
  data_ = keyIDData_ = idOffsetData_ = {};
  count_ = 0;
  capacity_ = mask_ = 0;
  maxSeriesID_ = 0;
  maxOffset_ = 0;
  fileMaxOffset_ = 0;
  keyIDMap_.clear();
  idOffsetMap_.clear();
  tombstones_.clear();
  return err;
}

void SeriesIndex::resetOverlay() {
  keyIDMap_.clear();
  idOffsetMap_.clear();
  tombstones_.clear();
}

void SeriesIndex::Recover(const SeriesSegmentList& segments) {
  resetOverlay();
  const uint16_t firstSegment = SplitSeriesOffset(maxOffset_).first;
  for (const auto& segment : segments) {
    if (segment->ID() < firstSegment) continue;
    (void)segment->ForEachEntry([&](uint8_t flag, uint64_t id, int64_t offset, std::string_view key) {
      // An insert raises maxOffset_ during the replay, so entries must come in ascending offset
      // order to pass this test.
      if (offset > maxOffset_) execEntry(flag, id, offset, key);
      return Error{};
    });
  }
}

// An ID that no layer knows has no offset and so counts as deleted too.
bool SeriesIndex::IsDeleted(uint64_t id) const {
  return (!tombstones_.empty() && tombstones_.contains(id)) || FindOffsetByID(id) == 0;
}

void SeriesIndex::prefetchLogEntry(uint64_t id, int64_t offset) const {
  // An entry past the file's limit cannot be in the file's table. Without a file the limit is 0,
  // so a positive offset returns before the empty view is used.
  if (offset > fileMaxOffset_) return;
  idOffsetMap_.prefetch(id);
  __builtin_prefetch(idOffsetData_.data() + (rhh::HashUint64(id) & mask_) * SeriesIndexElemSize);
}

void SeriesIndex::execEntry(uint8_t flag, uint64_t id, int64_t offset, std::string_view key) {
  switch (flag) {
    case SeriesEntryInsertFlag:
      // Both maps learn the insert together, which FindIDBySeriesKey relies on when it skips the
      // offset check for an overlay hit.
      keyIDMap_.insert(rhh::HashKey(key), offset);
      idOffsetMap_.insert_or_assign(id, offset);
      maxSeriesID_ = std::max(maxSeriesID_, id);
      maxOffset_ = std::max(maxOffset_, offset);
      return;
    case SeriesEntryTombstoneFlag:
      // The maps keep their entries; the tombstone alone hides the ID from lookups by key.
      tombstones_.insert(id);
      return;
    default:
      std::fprintf(stderr, "unreachable\n");
      std::abort();
  }
}

void SeriesIndex::insertNewSeries(std::span<const NewSeries> series) {
  constexpr std::size_t prefetchDistance = 8;
  keyIDMap_.reserve(keyIDMap_.size() + series.size());
  idOffsetMap_.reserve(idOffsetMap_.size() + series.size());
  for (std::size_t n = 0; n < series.size(); ++n) {
    // Loads the slot needed eight rounds later. With 20 series, rounds 0 to 11 fetch ahead for 8
    // to 19, and the first eight go without.
    if (n + prefetchDistance < series.size()) keyIDMap_.prefetch(series[n + prefetchDistance].hash);
    keyIDMap_.insert(series[n].hash, series[n].offset);
  }
  for (std::size_t n = 0; n < series.size(); ++n) {
    if (n + prefetchDistance < series.size()) idOffsetMap_.prefetch(series[n + prefetchDistance].id);
    idOffsetMap_.insert_or_assign(series[n].id, series[n].offset);
    maxSeriesID_ = std::max(maxSeriesID_, series[n].id);
    maxOffset_ = std::max(maxOffset_, series[n].offset);
  }
}

uint64_t SeriesIndex::FindIDBySeriesKey(const SeriesSegmentList& segments, std::string_view key) const {
  return FindIDBySeriesKey(segments, key, rhh::HashKey(key));
}

uint64_t SeriesIndex::FindIDBySeriesKey(const SeriesSegmentList& segments, std::string_view key, int64_t hash) const {
  // An ID the key overlay holds is in the ID overlay too (both learn every
  // insert together and neither forgets one), so only a tombstone can make
  // it deleted.
  if (const uint64_t id = keyIDMap_.find(segments, key, hash); id != 0) {
    // A tombstoned hit does not end the search: the file may hold the key under another ID.
    if (tombstones_.empty() || !tombstones_.contains(id)) return id;
  }
  if (data_.empty()) return 0;
  return findIDInFile(segments, key, hash);
}

void SeriesIndex::prefetchKey(int64_t hash) const {
  keyIDMap_.prefetch(hash);
  if (!data_.empty()) __builtin_prefetch(keyIDData_.data() + (hash & mask_) * SeriesIndexElemSize);
}

// Linear probe from the hash's home slot. A slot holds a log offset and an ID but not the key, so
// each step reads the resident's key from the segments and hashes it again.
uint64_t SeriesIndex::findIDInFile(const SeriesSegmentList& segments, std::string_view key, int64_t hash) const {
  int64_t position = hash & mask_;
  // The header check guarantees a free slot; the bound only guards against
  // a table whose slots are all taken.
  for (int64_t distance = 0; distance <= capacity_; ++distance) {
    const char* slot = keyIDData_.data() + position * SeriesIndexElemSize;
    const auto offset = static_cast<int64_t>(getUint64(slot));
    if (offset == 0) return 0;
    const std::string_view resident = ReadSeriesKeyFromSegments(segments, offset + SeriesEntryHeaderSize);
    if (resident.data() == nullptr) return 0;  // names no key: a damaged table
    const int64_t residentHash = rhh::HashKey(resident);
    // Robin Hood tables keep an entry from sitting behind one that is nearer to its own home. With
    // capacity 8 and home slot 5, the search reaches slot 0 at distance 3; a resident there whose
    // home is 7 is at distance 1, so the key cannot come later.
    if (Dist(residentHash, position, capacity_) < distance) return 0;
    if (residentHash == hash && resident == key) {
      const uint64_t id = getUint64(slot + 8);
      return IsDeleted(id) ? 0 : id;
    }
    position = (position + 1) & mask_;
  }
  return 0;
}

uint64_t SeriesIndex::FindIDByNameTags(const SeriesSegmentList& segments, std::string_view name,
                                       const models::Tags& tags, std::string& buffer) const {
  buffer.clear();
  // A name or tag too long to encode can have no series.
  if (AppendSeriesKey(buffer, name, tags)) return 0;
  const uint64_t id = FindIDBySeriesKey(segments, buffer);
  return tombstones_.contains(id) ? 0 : id;
}

std::pair<std::vector<uint64_t>, bool> SeriesIndex::FindIDListByNameTags(const SeriesSegmentList& segments,
                                                                         const std::vector<std::string>& names,
                                                                         const std::vector<models::Tags>& tagsSlice,
                                                                         std::string& buffer) const {
  std::pair<std::vector<uint64_t>, bool> found{std::vector<uint64_t>(names.size()), true};
  for (std::size_t i = 0; i < names.size(); ++i) {
    // A name without tags at its index gets ID 0, which also turns the flag false; with no names
    // at all the flag stays true.
    const uint64_t id = i < tagsSlice.size() ? FindIDByNameTags(segments, names[i], tagsSlice[i], buffer) : 0;
    found.first[i] = id;
    if (id == 0) found.second = false;
  }
  return found;
}

// Ignores tombstones, so a deleted ID can still give its offset; IsDeleted is the call that tells.
int64_t SeriesIndex::FindOffsetByID(uint64_t id) const {
  if (const int64_t offset = idOffsetMap_.find(id); offset != 0) return offset;
  if (data_.empty()) return 0;
  int64_t position = rhh::HashUint64(id) & mask_;
  for (int64_t distance = 0; distance <= capacity_; ++distance) {
    const char* slot = idOffsetData_.data() + position * SeriesIndexElemSize;
    const uint64_t residentID = getUint64(slot);
    if (residentID == id) return static_cast<int64_t>(getUint64(slot + 8));
    if (residentID == 0) return 0;
    if (Dist(rhh::HashUint64(residentID), position, capacity_) < distance) return 0;
    position = (position + 1) & mask_;
  }
  return 0;
}

std::unique_ptr<SeriesIndex> SeriesIndex::Clone() const {
  auto clone = std::make_unique<SeriesIndex>(path_);
  clone->count_ = count_;
  clone->capacity_ = capacity_;
  clone->mask_ = mask_;
  clone->maxSeriesID_ = maxSeriesID_;
  clone->maxOffset_ = maxOffset_;
  clone->fileMaxOffset_ = fileMaxOffset_;
  clone->data_ = data_;
  // The clone uses the mapping without owning it: its Close leaves the mapping in place, and its
  // views are valid only until the original unmaps it.
  clone->ownsMapping_ = false;
  clone->keyIDData_ = keyIDData_;
  clone->idOffsetData_ = idOffsetData_;
  clone->idOffsetMap_ = idOffsetMap_;
  clone->tombstones_ = tombstones_;
  return clone;
}

}  // namespace korvand::tsdb
