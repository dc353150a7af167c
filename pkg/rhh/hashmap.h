// HashMap: an open-addressing map from byte strings to values of type V,
// placed by Robin Hood insertion, so a lookup stops as soon as it meets a
// resident that sits nearer its home slot than the lookup has probed. The
// map owns copies of its keys and reuses each slot's key buffer. An empty
// optional is the null value: such an entry counts in Len but is not listed
// by Keys. Not synchronised: one writer, or readers only.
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

  // Empties every slot, keeping the capacity and the key buffers.
  void Reset() {
    for (int64_t i = 0; i < capacity_; ++i) {
      hashes_[i] = 0;
      elems_[i].reset();
    }
    n_ = 0;
  }

  // The value stored for the key, or null.
  const std::optional<V>* Get(std::string_view key) const {
    int64_t i = index(key);
    return i < 0 ? nullptr : &elems_[i].value;
  }

  void Put(std::string_view key, std::optional<V> value) {
    // Grows before placing, even when the key turns out to be present.
    if (++n_ > threshold_) grow();
    if (insert(HashKey(key), key, std::move(value))) --n_;
  }

  // The key and value of slot i; an empty slot has an empty key and a null
  // value; past the capacity both are null.
  std::pair<std::string_view, const std::optional<V>*> Elem(int64_t i) const {
    if (i >= capacity_) return {std::string_view(), nullptr};
    return {elems_[i].key, &elems_[i].value};
  }

  int64_t Len() const { return n_; }
  int64_t Cap() const { return capacity_; }

  // 1 + the mean distance of the entries from their home slots; NaN when empty.
  double AverageProbeCount() const {
    double sum = 0;
    for (int64_t i = 0; i < capacity_; ++i) {
      if (hashes_[i] != 0) sum += static_cast<double>(Dist(hashes_[i], i, capacity_));
    }
    return 1 + sum / static_cast<double>(n_);
  }

  // Keys of the entries with a value, in unsigned byte order.
  std::vector<std::string_view> Keys() const {
    std::vector<std::string_view> keys;
    keys.reserve(static_cast<std::size_t>(n_));
    for (int64_t i = 0; i < capacity_; ++i) {
      if (hashes_[i] != 0 && elems_[i].value.has_value()) keys.push_back(elems_[i].key);
    }
    // string_view compares bytes as unsigned char, a proper prefix first.
    std::sort(keys.begin(), keys.end());
    return keys;
  }

 private:
  struct hashElem {
    std::string key;
    std::optional<V> value;
    int64_t hash = 0;
    void reset() {
      key.clear();
      value.reset();
      hash = 0;
    }
  };

  void alloc() {
    elems_.assign(static_cast<std::size_t>(capacity_), hashElem{});
    hashes_.assign(static_cast<std::size_t>(capacity_), 0);
    threshold_ = capacity_ * loadFactor_ / 100;
    mask_ = capacity_ - 1;
  }

  void grow() {
    std::vector<hashElem> oldElems = std::move(elems_);
    std::vector<int64_t> oldHashes = std::move(hashes_);
    capacity_ *= 2;
    alloc();
    for (std::size_t i = 0; i < oldElems.size(); ++i) {
      if (oldHashes[i] != 0) insert(oldHashes[i], oldElems[i].key, std::move(oldElems[i].value));
    }
  }

  // Places the entry; true when it replaced an equal key.
  bool insert(int64_t hash, std::string_view key, std::optional<V> value) {
    int64_t position = hash & mask_;
    int64_t distance = 0;
    // The key being placed: the caller's bytes until the first swap, then a
    // private copy, so the caller's buffer is never written.
    std::string carried;
    bool carrying = false;
    for (;;) {
      hashElem& slot = elems_[position];
      if (hashes_[position] == 0 || (hashes_[position] == hash && slot.key == key)) {
        const bool overwritten = hashes_[position] != 0;
        hashes_[position] = hash;
        slot.hash = hash;
        slot.value = std::move(value);
        slot.key.assign(key);
        return overwritten;
      }
      const int64_t residentDistance = Dist(hashes_[position], position, capacity_);
      if (residentDistance < distance) {
        if (!carrying) {
          carried.assign(key);
          key = carried;
          carrying = true;
        }
        // Swap the carried entry with the resident: the resident key goes
        // through tmpKey_ so both buffers keep their storage.
        tmpKey_.assign(slot.key);
        slot.key.assign(carried);
        carried.swap(tmpKey_);
        key = carried;
        std::swap(hash, slot.hash);
        hashes_[position] = slot.hash;
        std::swap(value, slot.value);
        distance = residentDistance;
      }
      position = (position + 1) & mask_;
      ++distance;
    }
  }

  // Slot of the key, or -1.
  int64_t index(std::string_view key) const {
    const int64_t hash = HashKey(key);
    int64_t position = hash & mask_;
    for (int64_t distance = 0;; ++distance) {
      const int64_t resident = hashes_[position];
      if (resident == 0) return -1;
      if (Dist(resident, position, capacity_) < distance) return -1;
      if (resident == hash && elems_[position].key == key) return position;
      position = (position + 1) & mask_;
    }
  }

  std::vector<int64_t> hashes_;  // one per slot, 0 = empty
  std::vector<hashElem> elems_;
  int64_t n_ = 0;
  int64_t capacity_;
  int64_t threshold_ = 0;
  int64_t mask_ = 0;
  int loadFactor_;
  std::string tmpKey_;  // scratch for displacement swaps
};

}  // namespace korvand::rhh
