// HashMap: an open-addressing map from byte strings to values of type V,
// placed by Robin Hood insertion, so a lookup stops as soon as it meets a
// resident that sits nearer its home slot than the lookup has probed. The
// map owns copies of its keys, kept end to end in one arena: a slot names
// its key by position and length beside the key's hash, so placing,
// displacing and growing move a few words and never allocate per key. A
// key's bytes are added once, when the key is new; replacing a value keeps
// them. An empty optional is the null value: such an entry counts in Len
// but is not listed by Keys. Not synchronised: one writer, or readers only.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

  // Empties every slot and the arena, keeping the capacity and the arena's
  // storage.
  void Reset() {
    std::fill(slots_.begin(), slots_.end(), slot{});
    arena_.clear();
    n_ = 0;
  }

  // The value stored for the key, or null; valid until the next Put.
  const std::optional<V>* Get(std::string_view key) const {
    int64_t i = index(key);
    return i < 0 ? nullptr : &slots_[i].value;
  }

  void Put(std::string_view key, std::optional<V> value) {
    // Grows before placing, even when the key turns out to be present.
    if (++n_ > threshold_) grow();
    if (insert(HashKey(key), key, std::move(value))) --n_;
  }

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
    std::size_t keyAt = 0;  // the key's bytes in arena_
    std::size_t keyLen = 0;
    std::optional<V> value;
  };

  std::string_view keyOf(const slot& s) const { return std::string_view(arena_).substr(s.keyAt, s.keyLen); }

  void alloc() {
    slots_.assign(static_cast<std::size_t>(capacity_), slot{});
    threshold_ = capacity_ * loadFactor_ / 100;
    mask_ = capacity_ - 1;
  }

  // Places the old slots again by their stored hashes; the arena stays.
  void grow() {
    std::vector<slot> old = std::move(slots_);
    capacity_ *= 2;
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
        // The caller's key may be a view of the arena: note it before the
        // append can move the arena.
        const std::size_t keyAt = arena_.size();
        arena_.append(key.data(), key.size());
        place(slot{hash, keyAt, key.size(), std::move(value)}, position, distance);
        return false;
      }
      position = (position + 1) & mask_;
    }
  }

  // Slot of the key, or -1.
  int64_t index(std::string_view key) const {
    const int64_t hash = HashKey(key);
    int64_t position = hash & mask_;
    for (int64_t distance = 0;; ++distance) {
      const slot& s = slots_[position];
      if (s.hash == 0) return -1;
      if (Dist(s.hash, position, capacity_) < distance) return -1;
      if (s.hash == hash && keyOf(s) == key) return position;
      position = (position + 1) & mask_;
    }
  }

  std::vector<slot> slots_;
  std::string arena_;  // the keys' bytes, end to end
  int64_t n_ = 0;
  int64_t capacity_;
  int64_t threshold_ = 0;
  int64_t mask_ = 0;
  int loadFactor_;
};

}  // namespace korvand::rhh
