// The container interface: what every kind of container (array, bitmap, run)
// offers for the values of one 65,536-value chunk of a bitmap. Containers are
// shared between key/container arrays by an intrusive reference count; a
// shared (marked) container is never changed in place, so an operation whose
// name begins with `i` is called only on a container its caller owns alone.
// Such an operation returns the container that now holds the result: the
// receiver itself or a new one, which the caller stores in its place.
//
// Ranges are half-open [first, endx) with 0 <= first <= endx <= 65536.
// Not safe for concurrent change; read-only operations on shared containers
// may run from several threads.
#pragma once

#include <boost/smart_ptr/intrusive_ptr.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <type_traits>

#include "pkg/errors/errors.h"
#include "roaring/value_store.h"

namespace korvand::roaring {

// Type codes of the container kinds, as the portable format stores them.
enum class contype : uint8_t { bitmap = 0, array = 1, run = 2 };

// An array container holds at most this many values.
inline constexpr int arrayDefaultMaxSize = 4096;
// Values in one chunk.
inline constexpr int maxCapacity = 1 << 16;
// Size figure of a bitmap container in the kind choice (8192 + 32).
inline constexpr int bitmapSizeForChoice = 8224;

class byteSink;
class byteSource;
class container;
class arrayContainer;
class bitmapContainer;
class runContainer16;
using ContainerPtr = boost::intrusive_ptr<container>;

// Values of one container in ascending or descending order. `next` is called
// only after `hasNext` answered true.
class shortIterable {
 public:
  virtual ~shortIterable() = default;
  virtual bool hasNext() = 0;
  virtual uint16_t next() = 0;
};

// Values in batches: writes high OR value for as many next values as fit into
// buf and returns how many it wrote, 0 once the container is exhausted.
class manyIterable {
 public:
  virtual ~manyIterable() = default;
  virtual int nextMany(uint32_t high, std::span<uint32_t> buf) = 0;
};

class container {
 public:
  virtual ~container() = default;
  // Every container is freed as the one block it was allocated as, which
  // for one made by withValuesBeside is larger than the object.
  static void operator delete(void* p) { ::operator delete(p); }

  virtual std::string String() const = 0;
  // The values plus offset: [0] those below 65536, [1] those that wrapped,
  // reduced by 65536. Either may be empty.
  virtual std::array<ContainerPtr, 2> addOffset(uint16_t offset) const = 0;
  virtual ContainerPtr and_(const container& other) const = 0;
  virtual int andCardinality(const container& other) const = 0;
  virtual ContainerPtr andNot(const container& other) const = 0;
  virtual ContainerPtr clone() const = 0;
  // Held in the container itself: the kind is asked on every operation.
  contype containerType() const { return kind_; }
  virtual bool contains(uint16_t x) const = 0;
  // Same set of values, whatever the two kinds.
  virtual bool equals(const container& other) const = 0;
  // Writes mask | value for each value in ascending order into out from i on.
  virtual void fillLeastSignificant16bits(std::span<uint32_t> out, size_t i, uint32_t mask) const = 0;
  virtual int getCardinality() const = 0;
  virtual std::unique_ptr<manyIterable> getManyIterator() const = 0;
  virtual std::unique_ptr<shortIterable> getReverseIterator() const = 0;
  virtual std::unique_ptr<shortIterable> getShortIterator() const = 0;
  virtual int getSizeInBytes() const = 0;
  // Adds x keeping the kind; true if it was absent.
  virtual bool iadd(uint16_t x) = 0;
  virtual ContainerPtr iaddRange(int first, int endx) = 0;
  virtual ContainerPtr iaddReturnMinimized(uint16_t x) = 0;
  virtual ContainerPtr iand(const container& other) = 0;
  virtual ContainerPtr iandNot(const container& other) = 0;
  virtual ContainerPtr inot(int first, int endx) = 0;
  virtual bool intersects(const container& other) const = 0;
  virtual ContainerPtr ior(const container& other) = 0;
  // Removes x keeping the kind; true if it was present.
  virtual bool iremove(uint16_t x) = 0;
  virtual ContainerPtr iremoveRange(int first, int endx) = 0;
  virtual ContainerPtr iremoveReturnMinimized(uint16_t x) = 0;
  virtual bool isFull() const = 0;
  // Unions that may leave a bitmap result uncounted (cardinality -1), for
  // the many-way union that counts once at its end.
  virtual ContainerPtr lazyIOR(const container& other) = 0;
  virtual ContainerPtr lazyOR(const container& other) const = 0;
  virtual uint16_t maximum() const = 0;
  virtual uint16_t minimum() const = 0;
  virtual ContainerPtr not_(int first, int endx) const = 0;
  virtual int numberOfRuns() const = 0;
  virtual ContainerPtr or_(const container& other) const = 0;
  virtual int orCardinality(const container& other) const = 0;
  // Number of values <= x.
  virtual int rank(uint16_t x) const = 0;
  // Reads this kind's portable body from the stream and checks it; returns
  // the bytes read. An array reads as many values as it holds on entry.
  virtual Result<int64_t> readFrom(byteSource& source) = 0;
  // The value at 0-based position x in ascending order.
  virtual int selectInt(uint16_t x) const = 0;
  virtual int serializedSizeInBytes() const = 0;
  // The container in the kind the choice rule picks; the receiver itself when
  // it already is that kind.
  virtual ContainerPtr toEfficientContainer() = 0;
  // Writes this kind's portable body; returns the bytes written.
  virtual Result<int64_t> writeTo(byteSink& sink) const = 0;
  virtual ContainerPtr xor_(const container& other) const = 0;

 protected:
  explicit container(contype kind) : kind_(kind) {}
  // A copy starts with no references of its own.
  container(const container& other) : kind_(other.kind_) {}
  container& operator=(const container&) = delete;
  ContainerPtr self() { return ContainerPtr(this); }

 public:
  // References held, for tests.
  unsigned use_count() const { return references.load(std::memory_order_relaxed); }

 private:
  template <class C, class T, class... Args>
  friend boost::intrusive_ptr<C> withValuesBeside(size_t n, Args&&... args);
  friend void intrusive_ptr_add_ref(const container* c) noexcept {
    c->references.fetch_add(1, std::memory_order_relaxed);
  }
  // A holder of the only reference frees the container without the atomic
  // step: nobody else can take a new reference to it.
  friend void intrusive_ptr_release(const container* c) noexcept {
    if (c->references.load(std::memory_order_acquire) == 1 ||
        c->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete c;
    }
  }

  // Shared between threads that read a container at once: atomic.
  mutable std::atomic<unsigned> references{0};
  contype kind_;
};

// Where values beside a container start: bitmap words on a cache line of
// their own, so that whole-line loads and stores over them never straddle
// two lines; other values at the allocator's own alignment.
template <class T>
inline constexpr size_t besideAlignment =
    std::is_same_v<T, uint64_t> ? 64 : std::max(alignof(T), size_t{__STDCPP_DEFAULT_NEW_ALIGNMENT__});

// Makes a C whose n values of T sit right after it in one allocation (C's
// constructor takes the tag, the values' place and n, then args). The values
// are not set: the maker writes every one of them before the container is
// used. One allocation instead of two, for containers made at their final
// size, such as those a reader builds.
template <class C, class T, class... Args>
boost::intrusive_ptr<C> withValuesBeside(size_t n, Args&&... args) {
  constexpr size_t newAlignment = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
  constexpr size_t alignment = besideAlignment<T>;
  static_assert(alignment % newAlignment == 0);
  // operator new's blocks are aligned to newAlignment only: a stricter start
  // is reached within alignment - newAlignment bytes of slack.
  constexpr size_t room = (sizeof(C) + newAlignment - 1) / newAlignment * newAlignment + (alignment - newAlignment);
  void* block = ::operator new(room + n * sizeof(T));
  uintptr_t after = reinterpret_cast<uintptr_t>(block) + sizeof(C);
  T* values = reinterpret_cast<T*>((after + alignment - 1) / alignment * alignment);
  C* made = new (block) C(typename valueStore<T>::besideTag{}, values, n, std::forward<Args>(args)...);
  // Nobody else sees it yet: the first reference is taken without the atomic step.
  made->references.store(1, std::memory_order_relaxed);
  return boost::intrusive_ptr<C>(made, false);
}

}  // namespace korvand::roaring
