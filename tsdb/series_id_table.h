// The series index's in-memory ID -> log offset table. A partition hands
// out its IDs in one sequence that steps by the number of partitions, so
// the IDs logged since the index file was built are a run of consecutive
// members of that sequence: they are kept in one flat array by their rank
// in the run, and finding or adding one is a single array access, growing
// is a block copy. Any other ID (one of a damaged log, or one that does not
// follow the run) goes to an open-addressing table beside the array; each
// ID is in one of the two only.
// Not synchronised: the index's owner serialises changes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "pkg/mmap/large.h"
#include "tsdb/id_offset_map.h"

namespace korvand::tsdb {

class SeriesIDTable {
 public:
  // IDs handed out by one partition step by this much.
  static constexpr uint64_t idStep = 8;

  std::size_t size() const { return runCount_ + others_.size(); }

  // The offset stored for `id`, or 0.
  int64_t find(uint64_t id) const {
    if (const int64_t* slot = runSlot(id); slot != nullptr && *slot != absent) return *slot;
    return others_.size() == 0 ? 0 : others_.find(id);
  }

  void insert_or_assign(uint64_t id, int64_t offset) {
    if (offset >= 0 && id != 0) {
      if (run_.empty()) first_ = id;
      if (int64_t* slot = runSlotFor(id)) {
        if (*slot == absent) {
          // An ID stored beside the run before the run reached it stays
          // there.
          if (others_.size() != 0 && others_.find(id) != 0) {
            others_.insert_or_assign(id, offset);
            return;
          }
          ++runCount_;
        }
        *slot = offset;
        return;
      }
    }
    others_.insert_or_assign(id, offset);
  }

  // Makes room for n IDs in all, so that a batch of new series following
  // the run does not grow it again.
  void reserve(std::size_t n) {
    if (n > run_.capacity()) grow(n);
  }

  // Starts loading what `find(id)` reads.
  void prefetch(uint64_t id) const {
    if (const int64_t* slot = runSlot(id)) {
      __builtin_prefetch(slot);
    } else {
      others_.prefetch(id);
    }
  }

  void clear() {
    Run().swap(run_);
    runCount_ = 0;
    first_ = 0;
    others_.clear();
  }

 private:
  // The run's slot of an ID not yet stored there.
  static constexpr int64_t absent = -1;
  // How far past its end the run may be extended to reach an ID, leaving
  // the slots between absent: a few lost IDs cost little, while an ID far
  // ahead would leave most of the array unused.
  std::size_t reach() const { return 1024 + run_.size(); }

  // The run's slot of `id`, or null when the ID is not in it.
  const int64_t* runSlot(uint64_t id) const {
    if (id < first_ || first_ == 0 || (id - first_) % idStep != 0) return nullptr;
    const uint64_t rank = (id - first_) / idStep;
    return rank < run_.size() ? &run_[static_cast<std::size_t>(rank)] : nullptr;
  }
  // The same, extending the run to reach the ID when it is not too far.
  int64_t* runSlotFor(uint64_t id) {
    if (id < first_ || (id - first_) % idStep != 0) return nullptr;
    const uint64_t rank = (id - first_) / idStep;
    if (rank >= run_.size()) {
      if (rank - run_.size() > reach()) return nullptr;
      if (rank >= run_.capacity()) grow(static_cast<std::size_t>(rank) + 1);
      run_.resize(static_cast<std::size_t>(rank) + 1, absent);
    }
    return &run_[static_cast<std::size_t>(rank)];
  }

  // Room for at least n slots, doubling, and filling the whole block a
  // large array is given anyway (it spans whole huge pages).
  void grow(std::size_t n) {
    n = std::max(n, 2 * run_.capacity());
    run_.reserve(std::max(n, mmap::AllocatedSize(n * sizeof(int64_t)) / sizeof(int64_t)));
  }

  using Run = std::vector<int64_t, mmap::LargeAllocator<int64_t>>;
  uint64_t first_ = 0;  // the run's first ID; 0 before anything is stored
  Run run_;  // run_[k]: the offset of ID first_ + k * idStep, or absent
  std::size_t runCount_ = 0;  // slots of run_ that are not absent
  IDOffsetMap others_;  // IDs outside the run
};

}  // namespace korvand::tsdb
