// A series partition: one of the series file's eight shares of the series,
// a directory of segment logs and one series index. It hands out the IDs
// id + 1, id + 9, id + 17, ... for new keys, logs every new series and every
// deletion to its active (last) segment, keeps its index current in memory,
// and rebuilds the index file in a background task once the in-memory
// overlay has grown past CompactThreshold, if the shared limiter admits it.
//
// Durability: a batch of new series, or a deletion, is flushed to the file
// once (no fsync) before the call returns; segment creation and the index
// swap are synced, and so is the directory after each of them.
//
// Locking: `mu_` is a reader/writer lock. Lookups, and a batch whose keys
// all exist, take it shared; writes, the index swap and Close take it
// exclusively. Keys handed out are views into segment mappings, valid until
// the partition closes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "logger/logger.h"
#include "pkg/errors/errors.h"
#include "pkg/limiter/fixed.h"
#include "pkg/sync/signal.h"
#include "tsdb/series_index.h"
#include "tsdb/series_key.h"
#include "tsdb/series_segment.h"

namespace korvand::tsdb {

inline constexpr int64_t DefaultSeriesPartitionCompactThreshold = 131072;
inline constexpr int SeriesFilePartitionN = 8;

inline const ErrorDef ErrSeriesPartitionReopen{"tsdb: cannot reopen series partition"};

class SeriesPartition {
 public:
  // NewSeriesPartition. `compactionLimiter` may be null: no compactions.
  SeriesPartition(int id, std::string path, limiter::FixedPtr compactionLimiter);
  SeriesPartition(const SeriesPartition&) = delete;
  SeriesPartition& operator=(const SeriesPartition&) = delete;
  ~SeriesPartition() { (void)Close(); }

  // Opens the segments (creating 0000 in a new directory), makes the last
  // one writable and loads the index. On a failure after the directory
  // exists the partition is closed for good.
  Error Open();
  // Cancels and waits for a running compaction, then closes segments and
  // index. A closed partition cannot be opened again.
  Error Close();

  int ID() const { return id_; }
  const std::string& Path() const { return path_; }
  std::string IndexPath() const { return path_ + "/index"; }
  // The live index; valid until the next compaction swap or Close.
  SeriesIndex* Index();
  SeriesSegmentList Segments();

  // Sum of the segment files' sizes (the index file is not counted).
  Result<int64_t> FileSize();

  // Fills ids[i] for every i with keyPartitionIDs[i] == ID(): the existing
  // series' IDs, and new ones for keys not seen before.
  Error CreateSeriesListIfNotExists(std::span<const std::string_view> keys, std::span<const int> keyPartitionIDs,
                                    std::span<uint64_t> ids);
  Error DeleteSeriesID(uint64_t id);
  bool IsDeleted(uint64_t id);
  // The key of a series (also of a deleted one until the next rebuild);
  // null when there is none.
  std::string_view SeriesKey(uint64_t id);
  std::pair<std::string_view, std::vector<SeriesTag>> Series(uint64_t id);
  uint64_t FindIDBySeriesKey(std::string_view key);
  // Series created, deleted ones included.
  uint64_t SeriesCount();

  bool Compacting();
  void DisableCompactions();
  void EnableCompactions();
  // The IDs of every insert entry in log order, deleted series included.
  std::vector<uint64_t> AppendSeriesIDs(std::vector<uint64_t> ids);

  // Set before Open; 0 turns the compaction trigger off.
  int64_t CompactThreshold = DefaultSeriesPartitionCompactThreshold;
  // Discards everything until the owner replaces it, before Open.
  logger::Logger Logger = logger::Logger::nop();

 private:
  friend class SeriesPartitionCompactor;
  friend class SeriesFile;
  friend struct SeriesPartitionTesting;

  // One newly written entry of a batch; its key is the batch's bytes,
  // equal to those logged.
  using keyRange = SeriesIndex::NewSeries;
  // The entry's bytes in the log.
  static int64_t entrySize(const keyRange& range) {
    return SeriesEntryHeaderSize + static_cast<int64_t>(range.key.size());
  }

  // The keys of one call that were created in it, so that a key given
  // twice gets one ID: indexes into the call's positions (`mine`), found by
  // the keys' hashes.
  class BatchKeyTable {
   public:
    static constexpr uint32_t none = UINT32_MAX;
    // Empties the table and sizes it for up to n keys.
    void reset(std::size_t n) {
      std::size_t capacity = 16;
      while (capacity < 2 * n) capacity *= 2;
      slots_.assign(capacity, none);
      mask_ = capacity - 1;
    }
    // The index in `mine` of an earlier key equal to keys[i], or none.
    uint32_t find(std::span<const std::string_view> keys, std::span<const int64_t> hashes,
                  std::span<const uint32_t> mine, uint32_t i) const {
      for (std::size_t at = static_cast<std::size_t>(hashes[i]) & mask_;; at = (at + 1) & mask_) {
        const uint32_t held = slots_[at];
        if (held == none) return none;
        const uint32_t heldKey = mine[held];
        if (hashes[heldKey] == hashes[i] && keys[heldKey] == keys[i]) return held;
      }
    }
    // Adds keys[i], which is keys[mine[n]].
    void add(std::span<const int64_t> hashes, uint32_t i, uint32_t n) {
      std::size_t at = static_cast<std::size_t>(hashes[i]) & mask_;
      while (slots_[at] != none) at = (at + 1) & mask_;
      slots_[at] = n;
    }

   private:
    std::vector<uint32_t> slots_;  // indexes into `mine`; none marks a free slot
    std::size_t mask_ = 0;
  };

  // CreateSeriesListIfNotExists for a batch whose hashes (HashKey of every
  // key of this partition, by position) and whose positions of this
  // partition's keys (`mine`, in order) the caller has worked out. The ID
  // of keys[mine[n]] goes to ids[n].
  Error createSeries(std::span<const std::string_view> keys, std::span<const int64_t> hashes,
                     std::span<const uint32_t> mine, std::span<uint64_t> ids);
  Error openSegments();
  // An insert whose ID an earlier insert gave another key is invalid, like
  // a garbled entry: its segment's log ends there.
  Error endLogsAtReusedIDs();
  bool compactionsEnabled() const { return compactionLimiter_ != nullptr && compactionsDisabled_ == 0; }
  SeriesSegment* activeSegment() const { return segments_.empty() ? nullptr : segments_.back().get(); }
  Result<std::pair<uint64_t, int64_t>> insert(std::string_view key);
  Result<int64_t> writeLogEntry(std::string_view data);
  // The segment an entry of `entrySize` bytes goes to: the active one, or
  // a new one when it is full.
  Result<SeriesSegment*> segmentFor(std::size_t entrySize);
  Result<SeriesSegment*> createSegment();
  std::string_view seriesKeyByOffset(int64_t offset) const;
  // After a failed write or flush: cuts the log back to the first of the
  // new entries that did not reach the file whole, and returns the others.
  std::vector<keyRange> salvageAfterFailure(const std::vector<keyRange>& ranges);
  void indexNewSeries(const std::vector<keyRange>& ranges);
  // Starts a compaction when the trigger's conditions hold. Caller holds mu_
  // exclusively.
  void maybeStartCompaction();
  void runCompaction(logger::Logger log, std::function<void()> end);

  const int id_;
  const std::string path_;
  const sync::SignalPtr closing_ = sync::makeSignal();  // raised once by Close; cancels a build
  std::once_flag closingOnce_;
  const limiter::FixedPtr compactionLimiter_;

  // Guards closed_, segments_, index_, seq_, compacting_,
  // compactionsDisabled_, compactionTask_, indexGeneration_ and the
  // scratch of the calls that write (createdInBatch_, newRanges_).
  std::shared_mutex mu_;
  bool closed_ = false;
  SeriesSegmentList segments_;  // in ID order; the last is the active one
  std::unique_ptr<SeriesIndex> index_;
  uint64_t seq_;  // next ID to hand out
  uint64_t indexGeneration_ = 0;  // counts the changes that may make a key found
  BatchKeyTable createdInBatch_;  // scratch of a call that writes
  std::vector<keyRange> newRanges_;  // scratch of a call that writes
  bool compacting_ = false;
  int compactionsDisabled_ = 0;
  // The compaction task; joined by Close, or by the next trigger once the
  // task has cleared compacting_.
  std::thread compactionTask_;
};

}  // namespace korvand::tsdb
