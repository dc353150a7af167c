// NamedRecords: records with a `Name`, kept in the order they were added and
// found by name in logarithmic time, copied and changed like CowRecords (a
// copy shares everything; a change copies the record it changes and a few
// tree nodes). The name index is itself a shared list sorted by name, so
// adding or dropping one record costs the same whatever the list holds.
//
// Two records may carry one name (a decoded state is taken as it comes); a
// lookup then finds the first of them, as a walk from the front would.
//
// A record's name must not change through the mutable accessors: the index
// would no longer find it. Rename by erasing and adding the record again.
//
// Threads: as CowRecords.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/meta/cow_records.h"

namespace korvand::services::meta {

template <typename T>
class NamedRecords {
  // One name in the index, with the sequence number of its record.
  struct NameKey {
    std::string name;
    uint64_t seq = 0;
    bool operator==(const NameKey&) const = default;
  };

 public:
  using value_type = T;
  using size_type = std::size_t;
  using const_iterator = typename CowRecords<T>::const_iterator;
  static constexpr size_t npos = static_cast<size_t>(-1);

  NamedRecords() = default;
  NamedRecords(std::vector<T> items) { assign(std::move(items)); }  // NOLINT(google-explicit-constructor)
  NamedRecords(std::initializer_list<T> items) : NamedRecords(std::vector<T>(items)) {}

  // ---- reads ----
  size_type size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  const_iterator begin() const { return records_.begin(); }
  const_iterator end() const { return records_.end(); }
  const T& operator[](size_type i) const { return records_[i]; }
  const T& front() const { return records_.front(); }
  const T& back() const { return records_.back(); }
  bool operator==(const NamedRecords& o) const { return records_ == o.records_; }

  // Position of the first record named `name`, or npos.
  size_t find(std::string_view name) const {
    auto key = firstKey(name);
    if (key == byName_.end() || key->name != name) return npos;
    return positionOf(key->seq);
  }
  const T* named(std::string_view name) const {
    size_t at = find(name);
    return at == npos ? nullptr : &records_[at];
  }

  // ---- changes ----
  // Record `i`, made this list's own first. Its name must stay as it is.
  T& operator[](size_type i) { return records_[i]; }
  T* named(std::string_view name) {
    size_t at = find(name);
    return at == npos ? nullptr : &records_[at];
  }
  void push_back(T item) {
    uint64_t seq = nextSeq_++;
    auto at = lastKey(item.Name);
    byName_.insert(at, NameKey{item.Name, seq});
    records_.push_back(std::move(item));
    seqs_.push_back(seq);
  }
  void erase(const_iterator pos) { eraseAt(static_cast<size_t>(pos - begin())); }
  void eraseAt(size_t at) {
    uint64_t seq = std::as_const(seqs_)[at];
    const std::string& name = std::as_const(records_)[at].Name;
    auto key = firstKey(name);
    while (key->seq != seq) ++key;
    byName_.erase(key);
    records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(at));
    seqs_.erase(seqs_.begin() + static_cast<std::ptrdiff_t>(at));
  }
  // Drops every record `drop` holds true for; keeps the others in order.
  template <typename Predicate>
  void eraseIf(Predicate drop) {
    std::vector<T> kept;
    for (const T& record : records_) {
      if (!drop(record)) kept.push_back(record);
    }
    if (kept.size() != size()) assign(std::move(kept));
  }
  void clear() { *this = NamedRecords(); }
  void assign(std::vector<T> items) {
    std::vector<uint64_t> seqs;
    std::vector<NameKey> keys;
    seqs.reserve(items.size());
    keys.reserve(items.size());
    for (const T& item : items) {
      seqs.push_back(nextSeq_);
      keys.push_back({item.Name, nextSeq_++});
    }
    std::stable_sort(keys.begin(), keys.end(), [](const NameKey& a, const NameKey& b) { return a.name < b.name; });
    records_ = CowRecords<T>(std::move(items));
    seqs_ = CowRecords<uint64_t>(std::move(seqs));
    byName_ = CowRecords<NameKey>(std::move(keys));
  }

 private:
  using KeyIterator = typename CowRecords<NameKey>::const_iterator;

  // The first index entry not before `name`, and the first one after it.
  KeyIterator firstKey(std::string_view name) const {
    return byName_.begin() + static_cast<std::ptrdiff_t>(byName_.lowerBound(
                                 name, [](const NameKey& k, std::string_view n) { return std::string_view(k.name) < n; }));
  }
  KeyIterator lastKey(std::string_view name) const {
    return byName_.begin() + static_cast<std::ptrdiff_t>(byName_.lowerBound(
                                 name, [](const NameKey& k, std::string_view n) { return std::string_view(k.name) <= n; }));
  }
  // Sequence numbers ascend along the list: the record's position is found
  // by bisection.
  size_t positionOf(uint64_t seq) const {
    return seqs_.lowerBound(seq, [](uint64_t a, uint64_t b) { return a < b; });
  }

  CowRecords<T> records_;        // in the order added
  CowRecords<uint64_t> seqs_;    // each record's sequence number, ascending
  CowRecords<NameKey> byName_;   // ascending by name, then by sequence
  uint64_t nextSeq_ = 0;
};

}  // namespace korvand::services::meta
