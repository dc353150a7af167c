// CowRecords: a list whose copies share both the list and each record in it
// until one copy changes a record. Copying the list costs one reference
// count; changing one record of a shared list copies the list of references
// and that one record, never the others. It suits long lists of records that
// are themselves costly to copy (the users, each with a permission map),
// where a command changes one record at a time.
//
// Threads: like a std::vector of values. Many threads may read one list (and
// copy it) at once; a list being changed belongs to one thread. Only const
// access reads: there is no changing iteration, so a read-only walk never
// copies anything.
#pragma once

#include <compare>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "services/meta/cow_vector.h"

namespace korvand::services::meta {

template <typename T>
class CowRecords {
  using Record = std::shared_ptr<T>;
  using Slots = std::vector<Record>;

 public:
  using value_type = T;
  using size_type = std::size_t;

  // Walks the records read-only, in order.
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;
    reference operator*() const { return **at_; }
    pointer operator->() const { return at_->get(); }
    reference operator[](difference_type n) const { return *at_[n]; }
    const_iterator& operator++() { return ++at_, *this; }
    const_iterator& operator--() { return --at_, *this; }
    const_iterator operator++(int) { return const_iterator(at_++); }
    const_iterator operator--(int) { return const_iterator(at_--); }
    const_iterator& operator+=(difference_type n) { return at_ += n, *this; }
    const_iterator& operator-=(difference_type n) { return at_ -= n, *this; }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) { return a.at_ - b.at_; }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;
    friend auto operator<=>(const const_iterator&, const const_iterator&) = default;

   private:
    friend class CowRecords;
    explicit const_iterator(typename Slots::const_iterator at) : at_(at) {}
    typename Slots::const_iterator at_{};
  };

  CowRecords() = default;
  CowRecords(std::vector<T> items) {  // NOLINT(google-explicit-constructor)
    if (items.empty()) return;
    Slots& own = ownSlots();
    own.reserve(items.size());
    for (T& item : items) own.push_back(std::make_shared<T>(std::move(item)));
  }
  CowRecords(std::initializer_list<T> items) : CowRecords(std::vector<T>(items)) {}

  // ---- reads ----
  size_type size() const { return slots_ ? slots_->size() : 0; }
  bool empty() const { return size() == 0; }
  const_iterator begin() const { return const_iterator(slots().begin()); }
  const_iterator end() const { return const_iterator(slots().end()); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  const T& operator[](size_type i) const { return *slots()[i]; }
  const T& front() const { return *slots().front(); }
  const T& back() const { return *slots().back(); }
  bool operator==(const CowRecords& o) const {
    if (size() != o.size()) return false;
    for (size_type i = 0; i < size(); ++i) {
      if (slots()[i] != o.slots()[i] && !(*slots()[i] == *o.slots()[i])) return false;
    }
    return true;
  }
  // Whether another list holds this list of references.
  bool shared() const { return slots_ && slots_.use_count() > 1; }

  // ---- changes ----
  // Record `i`, made this list's own first (copied if another list holds it).
  T& operator[](size_type i) { return ownCopy(ownSlots()[i]); }
  T& front() { return (*this)[0]; }
  T& back() { return (*this)[size() - 1]; }
  // Positions may come from a shared list: they are taken as offsets.
  void insert(const_iterator pos, T item) {
    auto offset = pos - begin();
    Slots& own = ownSlots();
    own.insert(own.begin() + offset, std::make_shared<T>(std::move(item)));
  }
  void erase(const_iterator pos) {
    auto offset = pos - begin();
    Slots& own = ownSlots();
    own.erase(own.begin() + offset);
  }
  void push_back(T item) { ownSlots().push_back(std::make_shared<T>(std::move(item))); }
  void reserve(size_type n) { ownSlots().reserve(n); }
  void clear() { slots_.reset(); }
  // Makes every record this list's own, copying those another list holds.
  void ownEveryRecord() {
    if (!slots_) return;
    for (Record& record : ownSlots()) ownCopy(record);
  }

 private:
  const Slots& slots() const { return slots_ ? *slots_ : emptySlots(); }
  static const Slots& emptySlots() {
    static const Slots empty;
    return empty;
  }
  // The list of references made this list's own; the records stay shared.
  Slots& ownSlots() { return ownCopy(slots_); }

  std::shared_ptr<Slots> slots_;  // null while empty
};

}  // namespace korvand::services::meta
