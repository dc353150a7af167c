// The series index's in-memory key -> ID table, for the series logged since
// the index file was built. A slot holds a key's hash and the log offset of
// the key's insert entry, but neither the key nor its ID: both are in the
// entry in the segment log already, and only a look-up that meets the
// key's hash reads them there. So adding a series copies two words and
// never allocates per key, and growing re-places slots by their stored
// hashes without touching the log.
//
// Slots are placed by Robin Hood insertion, so a look-up stops at the first
// resident that sits nearer its home slot than the look-up has probed.
// Slots of equal hash are kept in descending log order: a key logged again
// (a deleted series created anew) takes a slot of its own, ahead of the
// old one, and the entry logged last answers, whatever order the entries
// were added in.
//
// Not synchronised: the index's owner serialises changes; look-ups change
// nothing.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/mmap/large.h"
#include "tsdb/series_segment.h"

namespace korvand::tsdb {

class SeriesKeyTable {
 public:
  // Slots in use: one per entry added.
  std::size_t size() const { return size_; }

  // Adds the insert entry at `offset`, whose key has HashKey `hash`.
  void insert(int64_t hash, int64_t offset) {
    if (size_ + 1 > threshold_) grow(capacityFor(size_ + 1));
    place({hash, offset}, static_cast<std::size_t>(hash) & mask_, 0);
    ++size_;
  }

  // Grows now, once, to hold n entries in all without growing again.
  void reserve(std::size_t n) {
    if (n > threshold_) grow(capacityFor(n));
  }

  // The ID of the last logged entry of `key` (whose HashKey is `hash`),
  // read with the key from `segments`; 0 when there is none.
  uint64_t find(const SeriesSegmentList& segments, std::string_view key, int64_t hash) const {
    if (slots_.empty()) return 0;
    std::size_t position = static_cast<std::size_t>(hash) & mask_;
    for (std::size_t distance = 0;; ++distance) {
      const Slot& slot = slots_[position];
      if (slot.hash == 0 || distanceOf(slot.hash, position) < distance) return 0;
      if (slot.hash == hash) {
        if (const SeriesEntry entry = entryAt(segments, slot.offset); entry.key == key) return entry.id;
      }
      position = (position + 1) & mask_;
    }
  }

  // Starts loading the slot where a look-up of this hash begins.
  void prefetch(int64_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[static_cast<std::size_t>(hash) & mask_]);
  }

  // Empties the table and frees its slots.
  void clear() {
    Slots().swap(slots_);
    mask_ = 0;
    threshold_ = 0;
    size_ = 0;
  }

 private:
  struct Slot {
    int64_t hash;  // HashKey of the key, never 0; 0 marks a free slot
    int64_t offset;  // of the key's insert entry
  };
  using Slots = std::vector<Slot, mmap::LargeAllocator<Slot>>;

  // At most three quarters full, so that probe runs stay short. A large
  // table's block spans whole huge pages whatever it asks for, so it takes
  // all the slots the block holds: the memory is the same, and the table
  // grows (rehashing every slot) far less often.
  static std::size_t capacityFor(std::size_t n) {
    std::size_t capacity = minCapacity;
    while (n > capacity / 4 * 3) capacity *= 2;
    while (2 * capacity * sizeof(Slot) <= mmap::AllocatedSize(capacity * sizeof(Slot))) capacity *= 2;
    return capacity;
  }

  // The insert entry logged at `offset`; an entry of no key when there is
  // none whole there.
  static SeriesEntry entryAt(const SeriesSegmentList& segments, int64_t offset) {
    const auto [segmentID, position] = SplitSeriesOffset(offset);
    const SeriesSegment* segment = FindSegment(segments, segmentID);
    if (segment == nullptr) return {};
    const std::string_view data = segment->Slice(position);
    if (data.empty()) return {};
    SeriesEntry entry = ReadSeriesEntry(data);
    return entry.flag == SeriesEntryInsertFlag ? entry : SeriesEntry{};
  }

  std::size_t distanceOf(int64_t hash, std::size_t position) const {
    return (position - static_cast<std::size_t>(hash)) & mask_;
  }

  // Whether `placing` goes before `resident` in the probe order: it is
  // farther from its home, or it has the same hash and was logged later.
  bool goesBefore(const Slot& placing, std::size_t placingDistance, const Slot& resident,
                  std::size_t position) const {
    const std::size_t residentDistance = distanceOf(resident.hash, position);
    return residentDistance < placingDistance || (resident.hash == placing.hash && resident.offset < placing.offset);
  }

  void place(Slot placing, std::size_t position, std::size_t distance) {
    for (;; ++distance) {
      Slot& slot = slots_[position];
      if (slot.hash == 0) {
        slot = placing;
        return;
      }
      if (goesBefore(placing, distance, slot, position)) {
        const std::size_t residentDistance = distanceOf(slot.hash, position);
        std::swap(slot, placing);
        distance = residentDistance;
      }
      position = (position + 1) & mask_;
    }
  }

  void grow(std::size_t capacity) {
    Slots old = std::move(slots_);
    slots_.assign(capacity, Slot{0, 0});
    mask_ = capacity - 1;
    threshold_ = capacity / 4 * 3;
    for (const Slot& slot : old) {
      if (slot.hash != 0) place(slot, static_cast<std::size_t>(slot.hash) & mask_, 0);
    }
  }

  static constexpr std::size_t minCapacity = 64;
  Slots slots_;
  std::size_t mask_ = 0;
  std::size_t threshold_ = 0;  // entries the slots hold before they grow
  std::size_t size_ = 0;
};

}  // namespace korvand::tsdb
