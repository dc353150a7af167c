// The values of a container: owned in a vector, viewed in a buffer that a
// reference-counted owner keeps alive (the in-place portable reader makes
// such views), or held right after the container in the container's own
// allocation (see withValuesBeside), which saves a second allocation for a
// container that is made at its final size. Reading goes straight to the
// values in every case; the first access that may write copies a view into
// owned storage, so a viewed buffer is never written and every container
// that views it holds its owner. Values beside their container are written
// in place; the first change of their number moves them into a vector.
//
// An owned vector may hold more values than the store (`room` of them):
// when an append has to grow it, the vector is filled to its capacity, so
// that the appends after it only write and count, without a call.
//
// A copy is always an owned copy, and so is a move of values that sit
// beside a container (they cannot leave it). Views are made only over
// memory aligned for T, in the host's byte order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

namespace korvand::roaring {

// Keeps alive the bytes that viewing containers read.
using bufferOwner = std::shared_ptr<const void>;

template <class T>
class valueStore {
 public:
  valueStore() = default;
  valueStore(std::vector<T> values) : own(std::move(values)) { sync(); }  // NOLINT: a vector converts
  valueStore(size_t n, T value) : own(n, value) { sync(); }
  valueStore(const valueStore& other) : own(other.begin(), other.end()) { sync(); }
  valueStore(valueStore&& other) noexcept { *this = std::move(other); }
  valueStore& operator=(const valueStore& other) {
    if (this != &other) {
      own.assign(other.begin(), other.end());
      owner.reset();
      beside = false;
      sync();
    }
    return *this;
  }
  valueStore& operator=(valueStore&& other) noexcept {
    if (this != &other) {
      beside = false;
      if (other.beside) {
        // Those values stay where they are, with their container.
        own.assign(other.view, other.view + other.count);
        owner.reset();
        sync();
      } else {
        own = std::move(other.own);
        owner = std::move(other.owner);
        view = owner ? other.view : own.data();
        count = other.count;
        room = other.room;
      }
      other.clear();
    }
    return *this;
  }
  valueStore& operator=(std::initializer_list<T> values) { return *this = std::vector<T>(values); }
  valueStore& operator=(std::vector<T> values) {
    own = std::move(values);
    owner.reset();
    beside = false;
    sync();
    return *this;
  }

  // Marks the constructor that places the values beside their container.
  struct besideTag {};
  // The n values at `at`, memory that the container owns and frees with
  // itself; they are not set here.
  valueStore(besideTag, T* at, size_t n) : count(n), view(at), beside(true) {}

  // A view of values inside a buffer that owner keeps alive.
  static valueStore viewOf(std::span<const T> values, bufferOwner keeper) {
    valueStore s;
    s.view = values.data();
    s.count = values.size();
    s.owner = std::move(keeper);
    return s;
  }
  bool isView() const { return owner != nullptr; }

  // The values for reading, also through a store that is not const.
  std::span<const T> span() const { return {view, count}; }
  size_t size() const { return count; }
  bool empty() const { return count == 0; }
  const T* data() const { return view; }
  const T* begin() const { return view; }
  const T* end() const { return view + count; }
  const T& operator[](size_t i) const { return view[i]; }
  const T& front() const { return view[0]; }
  const T& back() const { return view[count - 1]; }
  bool operator==(const valueStore& other) const { return std::equal(begin(), end(), other.begin(), other.end()); }

  // Access that may write: a view is copied out first.
  T* data() { return writable(); }
  T* begin() { return writable(); }
  T* end() { return writable() + count; }
  T& operator[](size_t i) { return writable()[i]; }
  T& front() { return writable()[0]; }
  T& back() { return writable()[count - 1]; }
  size_t capacity() const { return owner || beside ? count : own.capacity(); }

  void resize(size_t n) { edit([&](std::vector<T>& v) { v.resize(n); }); }
  // Keeps the first n values (n <= size()); values beside their container
  // stay there, as the fewer still fit.
  void shrinkTo(size_t n) {
    if (beside) {
      count = n;
    } else {
      resize(n);
    }
  }
  void reserve(size_t n) { edit([&](std::vector<T>& v) { v.reserve(n); }); }
  void clear() {
    owner.reset();
    beside = false;
    own.clear();
    sync();
  }
  void push_back(const T& x) {
    if (hasRoom()) [[likely]] return appendInRoom(x);
    appendGrowing(x);
  }
  // Copies a view out into owned storage; owned storage and values beside
  // their container stay as they are.
  void makeOwned() { (void)writable(); }
  // The values for writing where isView() is false: no check on the way.
  T* ownedData() { return const_cast<T*>(view); }
  // Whether an append needs neither a copy of a view nor a move of the storage.
  bool hasRoom() const { return count < room; }
  // Appends x where hasRoom() holds: a write and a count.
  void appendInRoom(const T& x) { const_cast<T*>(view)[count++] = x; }
  // Positions are taken from pointers of the writing access above, which
  // point into the values wherever they are held.
  T* insert(T* at, const T& x) {
    size_t i = static_cast<size_t>(at - view);
    edit([&](std::vector<T>& v) { v.insert(v.begin() + static_cast<ptrdiff_t>(i), x); });
    return own.data() + i;
  }
  template <class It>
  T* insert(T* at, It first, It last) {
    size_t i = static_cast<size_t>(at - view);
    edit([&](std::vector<T>& v) { v.insert(v.begin() + static_cast<ptrdiff_t>(i), first, last); });
    return own.data() + i;
  }
  T* erase(T* at) { return erase(at, at + 1); }
  T* erase(T* first, T* last) {
    size_t i = static_cast<size_t>(first - view), j = static_cast<size_t>(last - view);
    edit([&](std::vector<T>& v) { v.erase(v.begin() + static_cast<ptrdiff_t>(i), v.begin() + static_cast<ptrdiff_t>(j)); });
    return own.data() + i;
  }
  void swap(std::vector<T>& other) { edit([&](std::vector<T>& v) { v.swap(other); }); }

 private:
  // Owned values and values beside their container are written where they
  // are; only a view is copied first.
  T* writable() {
    if (owner) [[unlikely]] copyOut();
    return const_cast<T*>(view);
  }
  std::vector<T>& owned() {
    if (owner || beside) [[unlikely]] copyOut();
    return own;
  }
  // Kept out of line so that owned() stays small enough to inline into every
  // access.
  [[gnu::noinline]] void copyOut() {
    own.assign(view, view + count);
    owner.reset();
    beside = false;
    sync();
  }
  // Out of line, as the growth is rare; the appends after it fill the room.
  [[gnu::noinline]] void appendGrowing(const T& x) {
    std::vector<T>& v = owned();
    v.resize(count);
    v.push_back(x);
    size_t n = v.size();
    v.resize(v.capacity());
    view = v.data();
    count = n;
    room = v.size();
  }
  // Every other change sees the store's own values alone.
  template <class F>
  void edit(F&& change) {
    std::vector<T>& v = owned();
    v.resize(count);
    change(v);
    sync();
  }
  void sync() {
    view = own.data();
    count = own.size();
    room = count;
  }

  // First, so that it lies where a bitmap container keeps its count: a walk
  // over many containers then reads either kind's count with one load.
  size_t count = 0;
  std::vector<T> own;
  const T* view = nullptr;  // own.data(), the viewed values, or those beside the container
  size_t room = 0;          // values held in own, the first count of them the store's; 0 unless owned
  bool beside = false;      // the values sit beside the container; own is empty
  bufferOwner owner;        // set while viewing
};

}  // namespace korvand::roaring
