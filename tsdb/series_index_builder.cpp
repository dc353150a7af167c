// The index builder: a complete index file from the segment logs, placed
// by Robin Hood insertion into two in-memory tables and written in one go.
//
// Placement is where the time goes: every entry lands in a random slot of
// each table. So each table keeps its residents' hashes beside their slots
// while it is built (a displacement never reads a key back from the
// segments to hash it again; the file holds no hashes). The scan collects
// the live inserts with their hashes, the snapshot's deletion check waiting
// in a short queue whose look-up is prefetched as the entry goes in; then
// the entries are placed one table at a time, each slot prefetched a few
// entries ahead, so that several cache misses are in flight at once and
// only one table competes for the cache. Each table takes the entries in
// log order, so the file is the same as with one-by-one placement.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "pkg/binaryutil/binaryutil.h"
#include "pkg/mmap/large.h"
#include "tsdb/errors.h"
#include "tsdb/files.h"
#include "tsdb/series_index.h"

namespace korvand::tsdb {

using binaryutil::putUint64;
using rhh::Dist;

namespace {

constexpr uint64_t entriesPerCancelCheck = 1000;
// Ends the scan at the first entry logged after the snapshot; not a failure.
const ErrorDef pastSnapshot{"past the snapshot"};

// An insert entry on its way to the tables.
struct PendingInsert {
  int64_t keyHash;
  int64_t idHash;
  uint64_t id;
  int64_t offset;
};
constexpr std::size_t pendingDepth = 16;

}  // namespace

// The slots of one table with the hash of each resident (0 for an empty
// slot), which the file does not hold. The slots are large-table memory: a
// table of 2^18 slots would otherwise take thousands of page faults on its
// first touches, which cost more than the placement itself.
class SeriesPartitionCompactor::BuildTable {
 public:
  struct Slot {
    uint64_t first;
    uint64_t second;
    int64_t hash;
  };

  BuildTable(int64_t capacity, bool offsetFirst)
      : capacity_(capacity), offsetFirst_(offsetFirst), bytes_(static_cast<std::size_t>(capacity) * sizeof(Slot)) {
    slots_ = static_cast<Slot*>(mmap::AllocateZeroed(bytes_));
    if (slots_ == nullptr) {
      std::fprintf(stderr, "series index build: out of memory for %zu bytes\n", bytes_);
      std::abort();
    }
  }
  BuildTable(const BuildTable&) = delete;
  BuildTable& operator=(const BuildTable&) = delete;
  ~BuildTable() { mmap::ReleaseBlock(slots_, bytes_); }

  void prefetch(int64_t hash) const { __builtin_prefetch(&slots_[hash & (capacity_ - 1)], 1); }

  // Robin Hood placement of the slot (first, second); false when no slot
  // is free, which only a damaged log (more live series than counted) can
  // cause.
  bool place(int64_t hash, uint64_t first, uint64_t second) {
    const int64_t mask = capacity_ - 1;
    int64_t position = hash & mask;
    int64_t distance = 0;
    Slot placing{first, second, hash};
    const uint64_t offset = offsetFirst_ ? first : second;
    // At most capacity + 1 probes.
    for (int64_t probe = 0; probe <= capacity_; ++probe) {
      Slot& slot = slots_[position];
      // Free when empty or when it holds this very entry: an offset names one.
      if (slot.hash == 0 || (offsetFirst_ ? slot.first : slot.second) == offset) {
        slot = placing;
        return true;
      }
      const int64_t residentDistance = Dist(slot.hash, position, capacity_);
      if (residentDistance < distance) {
        std::swap(slot, placing);
        distance = residentDistance;
      }
      position = (position + 1) & mask;
      ++distance;
    }
    return false;
  }

  // Turns the slots, in place, into their file form (big-endian pairs, 16
  // bytes each, from the start of the block) and returns that; the table
  // can place nothing more afterwards. Slot i's pair goes to byte 16i, at
  // or before its own 24 bytes, so no slot is overwritten before it is read.
  std::string_view toFileForm() {
    char* out = reinterpret_cast<char*>(slots_);
    for (int64_t i = 0; i < capacity_; ++i) {
      const Slot slot = slots_[i];
      putUint64(out + i * SeriesIndexElemSize, slot.first);
      putUint64(out + i * SeriesIndexElemSize + 8, slot.second);
    }
    return {out, static_cast<std::size_t>(capacity_ * SeriesIndexElemSize)};
  }

 private:
  int64_t capacity_;
  bool offsetFirst_;  // key slots are (offset, id), ID slots (id, offset)
  std::size_t bytes_;
  Slot* slots_ = nullptr;  // zeroed
};

Error SeriesPartitionCompactor::insertKeyIDMap(BuildTable& table, int64_t keyHash, int64_t offset,
                                               uint64_t id) const {
  if (!table.place(keyHash, static_cast<uint64_t>(offset), id)) {
    return Error::message("series index build: key/id map full");
  }
  return {};
}

Error SeriesPartitionCompactor::insertIDOffsetMap(BuildTable& table, int64_t idHash, uint64_t id,
                                                  int64_t offset) const {
  if (!table.place(idHash, id, static_cast<uint64_t>(offset))) {
    return Error::message("series index build: id/offset map full");
  }
  return {};
}

Error SeriesPartitionCompactor::compactIndexTo(const SeriesIndex& index, uint64_t seriesN,
                                               const SeriesSegmentList& segments, const std::string& path) const {
  SeriesIndexHeader header;
  header.Count = seriesN;
  header.Capacity = rhh::pow2(static_cast<int64_t>(seriesN * 100 / SeriesIndexLoadFactor));
  const int64_t tableSize = header.Capacity * SeriesIndexElemSize;
  // Key slots are (offset, id), ID slots (id, offset).
  BuildTable keyIDMap(header.Capacity, true);
  BuildTable idOffsetMap(header.Capacity, false);

  // The scan collects the live inserts in log order; the deletion check
  // waits in a short queue, its look-up prefetched as the entry goes in.
  std::vector<PendingInsert, mmap::LargeAllocator<PendingInsert>> live;
  live.reserve(static_cast<std::size_t>(seriesN));
  std::array<PendingInsert, pendingDepth> pending{};
  std::size_t pendingStart = 0, pendingCount = 0;
  auto checkOldest = [&] {
    const PendingInsert& next = pending[pendingStart];
    pendingStart = (pendingStart + 1) % pendingDepth;
    --pendingCount;
    if (!index.IsDeletedLogEntry(next.id, next.offset)) live.push_back(next);
  };

  // Entries logged after the snapshot belong to the next build.
  uint64_t entries = 0;
  for (const auto& segment : segments) {
    Error err = segment->ForEachEntry([&](uint8_t flag, uint64_t id, int64_t offset, std::string_view key) -> Error {
      if (offset > index.MaxOffset()) return pastSnapshot;
      if (++entries % entriesPerCancelCheck == 0 && cancel && cancel->closed()) {
        return ErrSeriesPartitionCompactionCancelled;
      }
      switch (flag) {
        case SeriesEntryInsertFlag: {
          header.MaxSeriesID = id;
          header.MaxOffset = offset;
          if (pendingCount == pendingDepth) checkOldest();
          pending[(pendingStart + pendingCount++) % pendingDepth] = {rhh::HashKey(key), rhh::HashUint64(id), id, offset};
          index.prefetchLogEntry(id, offset);
          return {};
        }
        case SeriesEntryTombstoneFlag:
          return {};
        default:
          return errorf("unexpected series partition log entry flag: {}", flag);
      }
    });
    if (err.is(pastSnapshot)) break;
    if (err) return err;
  }
  while (pendingCount > 0) checkOldest();

  // Then one table at a time, so that only its slots compete for the
  // cache, each slot prefetched a few entries before it is placed. Each
  // table still takes the entries in log order, so the file is the same as
  // with one-by-one placement.
  for (std::size_t n = 0; n < live.size(); ++n) {
    if (n + pendingDepth < live.size()) idOffsetMap.prefetch(live[n + pendingDepth].idHash);
    if (Error err = insertIDOffsetMap(idOffsetMap, live[n].idHash, live[n].id, live[n].offset)) return err;
  }
  for (std::size_t n = 0; n < live.size(); ++n) {
    if (n + pendingDepth < live.size()) keyIDMap.prefetch(live[n + pendingDepth].keyHash);
    if (Error err = insertKeyIDMap(keyIDMap, live[n].keyHash, live[n].offset, live[n].id)) return err;
  }

  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fileError("open", path);
  header.KeyIDMap = {SeriesIndexHeaderSize, tableSize};
  header.IDOffsetMap = {SeriesIndexHeaderSize + tableSize, tableSize};
  std::string head;
  header.WriteTo(head);
  Error err = writeAllAt(fd, head, 0, path);
  if (!err) err = writeAllAt(fd, keyIDMap.toFileForm(), SeriesIndexHeaderSize, path);
  if (!err) err = writeAllAt(fd, idOffsetMap.toFileForm(), SeriesIndexHeaderSize + tableSize, path);
  if (!err) err = syncFile(fd, path);
  if (::close(fd) != 0 && !err) err = fileError("close", path);
  return err;
}

}  // namespace korvand::tsdb
