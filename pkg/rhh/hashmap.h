// HashMap: an open-addressing map from byte strings to values of type V,
// placed by Robin Hood insertion, so a lookup stops as soon as it meets a
// resident that sits nearer its home slot than the lookup has probed. The
// map owns copies of its keys, kept end to end in an arena of blocks that
// never move: a slot names its key by address and length beside the key's
// hash, so placing, displacing and growing move a few words and never
// allocate per key, and a full block is never copied. A key's bytes are
// added once, when the key is new; replacing a value keeps them. An empty
// optional is the null value: such an entry counts in Len but is not
// listed by Keys. Not synchronised: one writer, or readers only.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/mmap/large.h"
#include "pkg/rhh/rhh.h"

namespace korvand::rhh {

struct Options {
  int64_t Capacity = 256;
  int LoadFactor = 90;  // percent
};
inline constexpr Options DefaultOptions{256, 90};

template <typename V>
class HashMap {
 public:
  explicit HashMap(Options options = DefaultOptions) : capacity_(pow2(options.Capacity)), loadFactor_(options.LoadFactor) {
    alloc();
  }

  // Empties every slot and the arena, keeping the capacity; the arena's
  // blocks are freed.
  void Reset() {
    std::fill(slots_.begin(), slots_.end(), slot{});
    arena_.clear();
    n_ = 0;
  }

  // Grows now, once, to hold at least n entries without growing again.
  void Reserve(int64_t n) {
    int64_t capacity = capacity_;
    while (n > capacity * loadFactor_ / 100) capacity *= 2;
    if (capacity > capacity_) grow(capacity);
  }

  // The value stored for the key, or null; valid until the next Put.
  const std::optional<V>* Get(std::string_view key) const { return Get(key, HashKey(key)); }
  // The same, for a caller that has `hash` = HashKey(key) at hand.
  const std::optional<V>* Get(std::string_view key, int64_t hash) const {
    int64_t i = index(key, hash);
    return i < 0 ? nullptr : &slots_[i].value;
  }

  void Put(std::string_view key, std::optional<V> value) { Put(key, HashKey(key), std::move(value)); }
  // The same, for a caller that has `hash` = HashKey(key) at hand.
  void Put(std::string_view key, int64_t hash, std::optional<V> value) {
    // Grows before placing, even when the key turns out to be present.
    if (++n_ > threshold_) grow();
    if (insert(hash, key, std::move(value))) --n_;
  }

  // Starts loading the slot where a look-up of a key of this hash begins.
  void Prefetch(int64_t hash) const { __builtin_prefetch(&slots_[static_cast<std::size_t>(hash & mask_)]); }

  // The key and value of slot i; an empty slot has an empty key and a null
  // value; past the capacity both are null. Valid until the next Put.
  std::pair<std::string_view, const std::optional<V>*> Elem(int64_t i) const {
    if (i >= capacity_) return {std::string_view(), nullptr};
    return {keyOf(slots_[i]), &slots_[i].value};
  }

  int64_t Len() const { return n_; }
  int64_t Cap() const { return capacity_; }

  // 1 + the mean distance of the entries from their home slots; NaN when empty.
  double AverageProbeCount() const {
    double sum = 0;
    for (int64_t i = 0; i < capacity_; ++i) {
      if (slots_[i].hash != 0) sum += static_cast<double>(Dist(slots_[i].hash, i, capacity_));
    }
    return 1 + sum / static_cast<double>(n_);
  }

  // Keys of the entries with a value, in unsigned byte order; valid until
  // the next Put.
  std::vector<std::string_view> Keys() const {
    std::vector<std::string_view> keys;
    keys.reserve(static_cast<std::size_t>(n_));
    for (const slot& s : slots_) {
      if (s.hash != 0 && s.value.has_value()) keys.push_back(keyOf(s));
    }
    // string_view compares bytes as unsigned char, a proper prefix first.
    std::sort(keys.begin(), keys.end());
    return keys;
  }

 private:
  struct slot {
    int64_t hash = 0;  // 0: empty
    const char* key = "";  // the key's bytes in arena_
    std::size_t keyLen = 0;
    std::optional<V> value;
  };

  // The slots and the key bytes of a large map take few page faults.
  using Slots = std::vector<slot, mmap::LargeAllocator<slot>>;

  // Blocks of key bytes. A block is filled and then left as it is, so a
  // key's address holds until Reset; a key longer than a block gets one of
  // its own.
  class Arena {
   public:
    Arena() = default;
    Arena(Arena&& other) noexcept { *this = std::move(other); }
    Arena& operator=(Arena&& other) noexcept {
      if (this != &other) {
        clear();
        blocks_ = std::move(other.blocks_);
        blockSize_ = other.blockSize_;
        used_ = other.used_;
        nextBlockSize_ = other.nextBlockSize_;
        other.blocks_.clear();
        other.clear();
      }
      return *this;
    }
    ~Arena() { clear(); }

    const char* add(std::string_view bytes) {
      if (bytes.empty()) return "";
      if (blocks_.empty() || blockSize_ - used_ < bytes.size()) {
        // All of what the block spans is used: a large block is mapped in
        // whole huge pages, each zeroed on its first touch.
        const std::size_t size = mmap::AllocatedSize(std::max(nextBlockSize_, bytes.size()));
        // Blocks double up to a limit: a small map stays small, a large one
        // takes few allocations.
        nextBlockSize_ = std::min<std::size_t>(nextBlockSize_ * 2, maxBlockSize);
        blocks_.reserve(blocks_.size() + 1);
        void* block = mmap::AllocateUninitialized(size);
        if (block == nullptr) throw std::bad_alloc();
        blocks_.push_back({static_cast<char*>(block), size});
        blockSize_ = size;
        used_ = 0;
      }
      char* at = blocks_.back().first + used_;
      std::memcpy(at, bytes.data(), bytes.size());
      used_ += bytes.size();
      return at;
    }
    void clear() {
      for (auto [block, size] : blocks_) mmap::ReleaseBlock(block, size);
      blocks_.clear();
      blockSize_ = used_ = 0;
      nextBlockSize_ = minBlockSize;
    }

   private:
    static constexpr std::size_t minBlockSize = 4096, maxBlockSize = 2 << 20;
    std::vector<std::pair<char*, std::size_t>> blocks_;
    std::size_t blockSize_ = 0, used_ = 0;
    std::size_t nextBlockSize_ = minBlockSize;
  };

  static std::string_view keyOf(const slot& s) { return {s.key, s.keyLen}; }

  void alloc() {
    slots_.assign(static_cast<std::size_t>(capacity_), slot{});
    threshold_ = capacity_ * loadFactor_ / 100;
    mask_ = capacity_ - 1;
  }

  // Places the old slots again by their stored hashes; the arena stays.
  void grow() { grow(capacity_ * 2); }
  void grow(int64_t capacity) {
    Slots old = std::move(slots_);
    capacity_ = capacity;
    alloc();
    for (slot& s : old) {
      if (s.hash == 0) continue;
      const int64_t home = s.hash & mask_;
      place(std::move(s), home, 0);
    }
  }

  // Robin Hood placement, from `position` at `distance` from its home, of
  // a slot whose key is known to be absent.
  void place(slot placing, int64_t position, int64_t distance) {
    for (;; ++distance) {
      slot& s = slots_[position];
      if (s.hash == 0) {
        s = std::move(placing);
        return;
      }
      const int64_t residentDistance = Dist(s.hash, position, capacity_);
      if (residentDistance < distance) {
        std::swap(s, placing);
        distance = residentDistance;
      }
      position = (position + 1) & mask_;
    }
  }

  // Places the entry; true when it replaced an equal key.
  bool insert(int64_t hash, std::string_view key, std::optional<V> value) {
    int64_t position = hash & mask_;
    for (int64_t distance = 0;; ++distance) {
      slot& s = slots_[position];
      if (s.hash == hash && keyOf(s) == key) {
        s.value = std::move(value);
        return true;
      }
      // An empty slot, or a resident nearer its home than this key would
      // be: the key is not in the table (the Robin Hood order), so it is
      // new and its bytes go to the arena.
      if (s.hash == 0 || Dist(s.hash, position, capacity_) < distance) {
        place(slot{hash, arena_.add(key), key.size(), std::move(value)}, position, distance);
        return false;
      }
      position = (position + 1) & mask_;
    }
  }

  // Slot of the key, or -1.
  int64_t index(std::string_view key, int64_t hash) const {
    int64_t position = hash & mask_;
    for (int64_t distance = 0;; ++distance) {
      const slot& s = slots_[position];
      if (s.hash == 0) return -1;
      if (Dist(s.hash, position, capacity_) < distance) return -1;
      if (s.hash == hash && keyOf(s) == key) return position;
      position = (position + 1) & mask_;
    }
  }

  Slots slots_;
  Arena arena_;  // the keys' bytes
  int64_t n_ = 0;
  int64_t capacity_;
  int64_t threshold_ = 0;
  int64_t mask_ = 0;
  int loadFactor_;
};

}  // namespace korvand::rhh
