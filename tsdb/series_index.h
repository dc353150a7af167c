// The series index of one partition: which ID a series key has and where
// the insert entry of an ID lies. Answers come from an immutable, mapped
// index file of two Robin Hood hash tables (key -> ID, ID -> offset), then
// from an in-memory overlay of what was logged since the file was built,
// and a set of IDs deleted since. The file holds no keys: a key-table slot
// names its key by log offset, and the key is read from the segments.
//
// Index file ("index"), big-endian:
//   "SIDX" | version 1 | MaxSeriesID u64 | MaxOffset i64 | Count u64 |
//   Capacity i64 | KeyIDMap offset, size | IDOffsetMap offset, size |
//   key table: Capacity x (offset i64, id u64) |
//   ID table:  Capacity x (id u64, offset i64)
//
// No lock: the partition runs lookups under its read lock and changes
// under its write lock. A Clone shares the mapping (its origin owns it) and
// copies the ID overlay and tombstones, for the builder to read while the
// origin keeps changing.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "models/tags.h"
#include "pkg/errors/errors.h"
#include "pkg/rhh/rhh.h"
#include "pkg/sync/signal.h"
#include "tsdb/series_id_table.h"
#include "tsdb/series_key_table.h"
#include "tsdb/series_segment.h"

namespace korvand::tsdb {

inline constexpr std::string_view SeriesIndexMagic = "SIDX";
inline constexpr uint8_t SeriesIndexVersion = 1;
inline constexpr int64_t SeriesIndexHeaderSize = 69;
inline constexpr int64_t SeriesIndexElemSize = 16;
inline constexpr int64_t SeriesIndexLoadFactor = 90;

struct SeriesIndexHeader {
  struct Range {
    int64_t Offset = 0;
    int64_t Size = 0;
    friend bool operator==(const Range&, const Range&) = default;
  };
  uint8_t Version = SeriesIndexVersion;
  uint64_t MaxSeriesID = 0;
  int64_t MaxOffset = 0;
  uint64_t Count = 0;
  int64_t Capacity = 0;
  Range KeyIDMap;
  Range IDOffsetMap;

  // Appends the 69 header bytes; returns the byte count.
  int64_t WriteTo(std::string& sink) const;
};
Result<SeriesIndexHeader> ReadSeriesIndexHeader(std::string_view data);

class SeriesIndex {
 public:
  // NewSeriesIndex: the record, with no file opened yet.
  explicit SeriesIndex(std::string path) : path_(std::move(path)) {}
  SeriesIndex(const SeriesIndex&) = delete;
  SeriesIndex& operator=(const SeriesIndex&) = delete;
  ~SeriesIndex() { (void)Close(); }

  // Maps the file if there is one and checks its header against it (a
  // damaged or foreign file is ErrInvalidSeriesIndex); empties the overlay.
  Error Open();
  // Unmaps the file and drops the overlay.
  Error Close();
  // Rebuilds the overlay from the log entries after the file's MaxOffset.
  void Recover(const SeriesSegmentList& segments);

  uint64_t Count() const { return count_ + idOffsetMap_.size(); }
  uint64_t OnDiskCount() const { return count_; }
  uint64_t InMemCount() const { return idOffsetMap_.size(); }
  uint64_t MaxSeriesID() const { return maxSeriesID_; }
  int64_t MaxOffset() const { return maxOffset_; }

  void Insert(std::string_view key, uint64_t id, int64_t offset) { execEntry(SeriesEntryInsertFlag, id, offset, key); }
  void Delete(uint64_t id) { execEntry(SeriesEntryTombstoneFlag, id, 0, {}); }
  // True for a deleted ID and for one that was never created.
  bool IsDeleted(uint64_t id) const;
  void execEntry(uint8_t flag, uint64_t id, int64_t offset, std::string_view key);
  // A series just logged: its ID, the offset of its insert entry, its key
  // and HashKey of the key.
  struct NewSeries {
    uint64_t id;
    int64_t offset;
    std::string_view key;
    int64_t hash;
  };
  // execEntry of each insert, in order. The overlay grows once for all of
  // them, and each of its two tables is filled in a pass of its own with
  // its slots prefetched a few entries ahead.
  void insertNewSeries(std::span<const NewSeries> series);

  // The ID of a live series, else 0.
  uint64_t FindIDBySeriesKey(const SeriesSegmentList& segments, std::string_view key) const;
  // The same, for a caller that has hash = HashKey(key).
  uint64_t FindIDBySeriesKey(const SeriesSegmentList& segments, std::string_view key, int64_t hash) const;
  // Starts loading the slots a look-up of a key with this hash reads
  // first, for a caller that looks up many keys in a row.
  void prefetchKey(int64_t hash) const;
  // Builds the key in `buffer` (its contents replaced) and looks it up.
  uint64_t FindIDByNameTags(const SeriesSegmentList& segments, std::string_view name, const models::Tags& tags,
                            std::string& buffer) const;
  // One ID per name, 0 where there is none; the flag is false if any is 0.
  std::pair<std::vector<uint64_t>, bool> FindIDListByNameTags(const SeriesSegmentList& segments,
                                                              const std::vector<std::string>& names,
                                                              const std::vector<models::Tags>& tagsSlice,
                                                              std::string& buffer) const;
  // The offset of the ID's insert entry, else 0.
  int64_t FindOffsetByID(uint64_t id) const;
  // IsDeleted of the ID of an insert entry logged at `offset`, at most
  // MaxOffset. An entry logged after the file was built was applied to the
  // overlay, which forgets nothing, so only a tombstone can delete it; only
  // older entries need the file's answer.
  bool IsDeletedLogEntry(uint64_t id, int64_t offset) const {
    if (!tombstones_.empty() && tombstones_.contains(id)) return true;
    return offset <= fileMaxOffset_ && FindOffsetByID(id) == 0;
  }
  // False where IsDeletedLogEntry is sure to be false for every entry
  // logged at `offset` or later: no tombstones, and none of them older
  // than the file.
  bool MayBeDeletedLogEntry(int64_t offset) const { return !tombstones_.empty() || offset <= fileMaxOffset_; }
  // Starts loading what IsDeletedLogEntry reads, for a caller that asks
  // about many entries in a row.
  void prefetchLogEntry(uint64_t id, int64_t offset) const;

  // A snapshot for the builder: answers IsDeleted and FindOffsetByID as this
  // index does now; it has no key overlay.
  std::unique_ptr<SeriesIndex> Clone() const;

 private:
  void resetOverlay();
  uint64_t findIDInFile(const SeriesSegmentList& segments, std::string_view key, int64_t hash) const;

  std::string path_;
  uint64_t count_ = 0;
  int64_t capacity_ = 0;
  int64_t mask_ = 0;
  uint64_t maxSeriesID_ = 0;
  int64_t maxOffset_ = 0;
  int64_t fileMaxOffset_ = 0;  // MaxOffset of the file alone; 0 without a file
  std::string_view data_;  // the whole mapped file; empty without a file
  bool ownsMapping_ = true;  // false for clones
  std::string_view keyIDData_;
  std::string_view idOffsetData_;
  SeriesKeyTable keyIDMap_;
  SeriesIDTable idOffsetMap_;
  std::unordered_set<uint64_t> tombstones_;
};

class SeriesPartition;

// Rebuilds index files from the segments. `cancel`, when set, is checked
// every 1000 entries and ends a build with
// ErrSeriesPartitionCompactionCancelled.
class SeriesPartitionCompactor {
 public:
  sync::SignalPtr cancel;

  // Rebuilds the partition's index file from a snapshot, holding no lock,
  // then swaps it in under the partition's write lock. Until the swap the
  // old index stays live, and a failure leaves no ".compacting" file.
  Error Compact(SeriesPartition& partition) const;

  // Writes and syncs a complete index file at `path` for the log entries up
  // to the snapshot's MaxOffset, leaving out series the snapshot reports
  // deleted. `seriesN` (the snapshot's Count) sizes the tables.
  Error compactIndexTo(const SeriesIndex& index, uint64_t seriesN, const SeriesSegmentList& segments,
                       const std::string& path) const;
  // A live insert entry and the hash of its key.
  struct LiveInsert {
    int64_t keyHash;
    uint64_t id;
    int64_t offset;
  };
  // The file's bytes on their way out, and one stream of them.
  class TableWriter;
  class TableStream;
  // Fill one table (`capacity` slots, in file form at `tableOffset` of the
  // file) with the live inserts in log order, no more of them than slots.
  void insertKeyIDMap(TableStream& out, int64_t tableOffset, int64_t capacity, std::span<const LiveInsert> live) const;
  void insertIDOffsetMap(TableStream& out, int64_t tableOffset, int64_t capacity, std::span<const LiveInsert> live) const;
};

}  // namespace korvand::tsdb
