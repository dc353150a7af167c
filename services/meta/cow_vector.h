// CowVector: a list whose copies share their items until one of them is
// changed. Copying costs one reference count; the first change through a
// non-const member of a copy whose items are shared copies the items for
// that copy alone, so no copy ever sees another's changes. The model keeps
// its largest lists in it (the shard groups of a policy), so that the store
// can copy the whole state for every command and pay only for the lists the
// command changes.
//
// Threads: like a std::vector. Many threads may read one list (and copy it)
// at once; a list being changed belongs to one thread. Reads never copy:
// keep read-only walks on const lists.
#pragma once

#include <atomic>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace korvand::services::meta {

// What `shared` points to, made the pointer's own first: a copy when another
// pointer holds it too, a new value when it is null.
template <typename T>
T& ownCopy(std::shared_ptr<T>& shared) {
  if (!shared) {
    shared = std::make_shared<T>();
  } else if (shared.use_count() != 1) {
    shared = std::make_shared<T>(std::as_const(*shared));
  } else {
    // The last other owner may have let go on another thread just now: its
    // reads happen before our writes.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return *shared;
}

template <typename T>
class CowVector {
 public:
  using Items = std::vector<T>;
  using value_type = T;
  using size_type = typename Items::size_type;
  using iterator = typename Items::iterator;
  using const_iterator = typename Items::const_iterator;

  CowVector() = default;
  CowVector(Items items) : items_(items.empty() ? nullptr : std::make_shared<Items>(std::move(items))) {}  // NOLINT
  CowVector(std::initializer_list<T> items) : CowVector(Items(items)) {}

  // ---- reads ----
  const Items& items() const { return items_ ? *items_ : emptyItems(); }
  operator const Items&() const { return items(); }  // NOLINT(google-explicit-constructor)
  size_type size() const { return items().size(); }
  bool empty() const { return items().empty(); }
  const_iterator begin() const { return items().begin(); }
  const_iterator end() const { return items().end(); }
  const_iterator cbegin() const { return items().begin(); }
  const_iterator cend() const { return items().end(); }
  const T& operator[](size_type i) const { return items()[i]; }
  const T& at(size_type i) const { return items().at(i); }
  const T& front() const { return items().front(); }
  const T& back() const { return items().back(); }
  bool operator==(const CowVector& o) const { return items() == o.items(); }
  // Whether another list holds these items too.
  bool shared() const { return items_ && items_.use_count() > 1; }

  // ---- changes: the items become this list's own first ----
  Items& mutableItems() { return ownCopy(items_); }
  iterator begin() { return mutableItems().begin(); }
  iterator end() { return mutableItems().end(); }
  T& operator[](size_type i) { return mutableItems()[i]; }
  T& at(size_type i) { return mutableItems().at(i); }
  T& front() { return mutableItems().front(); }
  T& back() { return mutableItems().back(); }
  void push_back(T item) { mutableItems().push_back(std::move(item)); }
  template <typename... Args>
  T& emplace_back(Args&&... args) {
    return mutableItems().emplace_back(std::forward<Args>(args)...);
  }
  // Positions may come from the shared items: they are taken as offsets.
  iterator erase(const_iterator pos) {
    auto offset = pos - items().begin();
    Items& own = mutableItems();
    return own.erase(own.begin() + offset);
  }
  iterator erase(const_iterator first, const_iterator last) {
    auto from = first - items().begin(), to = last - items().begin();
    Items& own = mutableItems();
    return own.erase(own.begin() + from, own.begin() + to);
  }
  iterator insert(const_iterator pos, T item) {
    auto offset = pos - items().begin();
    Items& own = mutableItems();
    return own.insert(own.begin() + offset, std::move(item));
  }
  void assign(size_type n, const T& value) { mutableItems().assign(n, value); }
  void reserve(size_type n) { mutableItems().reserve(n); }
  void clear() { items_.reset(); }

 private:
  static const Items& emptyItems() {
    static const Items empty;
    return empty;
  }
  std::shared_ptr<Items> items_;  // null while empty
};

template <typename T, typename Pred>
typename CowVector<T>::size_type erase_if(CowVector<T>& list, Pred pred) {
  bool any = false;
  for (const T& item : std::as_const(list)) any = any || pred(item);
  return any ? std::erase_if(list.mutableItems(), pred) : 0;
}

}  // namespace korvand::services::meta
