// The series index's in-memory ID -> log offset table: open addressing with
// linear probing over one flat array, at most half full. A builder probes
// it once per logged series, and a snapshot copies it whole, so both must
// be a memory access or a block copy rather than a walk of linked nodes.
// Not synchronised: the index's owner serialises changes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "pkg/mmap/large.h"

namespace korvand::tsdb {

class IDOffsetMap {
 public:
  std::size_t size() const { return size_; }

  // The offset stored for `id`, or 0.
  int64_t find(uint64_t id) const {
    if (id == 0) return zeroOffset_;
    if (slots_.empty()) return 0;
    for (std::size_t i = home(id);; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.id == id) return slot.offset;
      if (slot.id == 0) return 0;
    }
  }

  void insert_or_assign(uint64_t id, int64_t offset) {
    if (id == 0) {
      size_ += hasZero_ ? 0 : 1;
      hasZero_ = true;
      zeroOffset_ = offset;
      return;
    }
    if ((size_ + 1) * 2 > slots_.size()) grow(slots_.size() * 2);
    for (std::size_t i = home(id);; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.id == id) {
        slot.offset = offset;
        return;
      }
      if (slot.id == 0) {
        slot = {id, offset};
        ++size_;
        return;
      }
    }
  }

  // Grows now, once, to hold n entries in all without growing again.
  void reserve(std::size_t n) {
    std::size_t capacity = std::max<std::size_t>(slots_.size(), 64);
    while (n * 2 > capacity) capacity *= 2;
    if (capacity > slots_.size()) grow(capacity);
  }

  // Starts loading the slot `find(id)` looks at first.
  void prefetch(uint64_t id) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[home(id)]);
  }

  void clear() {
    slots_.clear();
    mask_ = 0;
    size_ = 0;
    hasZero_ = false;
    zeroOffset_ = 0;
  }

 private:
  struct Slot {
    uint64_t id;  // 0: empty (ID 0 lives beside the array)
    int64_t offset;
  };

  // IDs of one partition step by 8: a multiplicative hash spreads them.
  std::size_t home(uint64_t id) const { return static_cast<std::size_t>((id * 0x9E3779B97F4A7C15ull) >> 32) & mask_; }

  void grow(std::size_t capacity) {
    Slots old = std::move(slots_);
    capacity = std::max<std::size_t>(capacity, 64);
    slots_.assign(capacity, Slot{0, 0});
    mask_ = capacity - 1;
    for (const Slot& slot : old) {
      if (slot.id == 0) continue;
      std::size_t i = home(slot.id);
      while (slots_[i].id != 0) i = (i + 1) & mask_;
      slots_[i] = slot;
    }
  }

  using Slots = std::vector<Slot, mmap::LargeAllocator<Slot>>;
  Slots slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;  // entries, ID 0 included
  bool hasZero_ = false;
  int64_t zeroOffset_ = 0;
};

}  // namespace korvand::tsdb
