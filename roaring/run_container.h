// The run container kind: the values of a chunk as an ascending list of runs
// of consecutive values. Runs read from stored files may touch (one ends just
// before the next starts); every operation accepts them.
//
// Read-only operations write nothing shared: the search window is a local of
// each search, and the cached count is a relaxed atomic whose every writer
// stores the same value, so shared run containers may be read from several
// threads at once.
#pragma once

#include <atomic>
#include <optional>
#include <utility>
#include <vector>

#include "roaring/container.h"
#include "roaring/value_store.h"

namespace korvand::roaring {

// One run: start .. start + length, inclusive.
struct interval16 {
  uint16_t start = 0;
  uint16_t length = 0;

  // Computed in 32 bits: a run passing 65535 is invalid input.
  int last() const { return static_cast<int>(start) + static_cast<int>(length); }
  int64_t runlen() const { return static_cast<int64_t>(length) + 1; }
  bool isSuperSetOf(const interval16& b) const { return start <= b.start && b.last() <= last(); }
  std::string String() const;
  bool operator==(const interval16&) const = default;
};

interval16 newInterval16Range(int start, int last);
bool canMerge16(const interval16& a, const interval16& b);
interval16 mergeInterval16s(const interval16& a, const interval16& b);
bool haveOverlap16(const interval16& a, const interval16& b);
// The overlap of a and b, or nothing when they do not overlap.
std::optional<interval16> intersectInterval16s(const interval16& a, const interval16& b);

// The runs of a search window: [startIndex, endxIndex); endxIndex <= 0 means
// up to the last run.
struct searchOptions {
  int64_t startIndex = 0;
  int64_t endxIndex = 0;
};

class runContainer16 final : public container {
 public:
  runContainer16() : container(contype::run) {}
  explicit runContainer16(std::vector<interval16> runs) : container(contype::run), iv(std::move(runs)) {}
  // Runs viewed in a buffer, with their known count.
  runContainer16(valueStore<interval16> runs, int64_t count) : container(contype::run), iv(std::move(runs)), card(count) {}
  // Runs beside the container (withValuesBeside), not set, with their count.
  runContainer16(valueStore<interval16>::besideTag tag, interval16* runs, size_t n, int64_t count) noexcept
      : container(contype::run), iv(tag, runs, n), card(count) {}
  runContainer16(const runContainer16& other) : container(other), iv(other.iv) {}

  std::string String() const override;
  std::array<ContainerPtr, 2> addOffset(uint16_t offset) const override;
  ContainerPtr and_(const container& other) const override;
  int andCardinality(const container& other) const override;
  ContainerPtr andNot(const container& other) const override;
  ContainerPtr clone() const override;
  bool contains(uint16_t x) const override { return search(x).second; }
  bool equals(const container& other) const override;
  void fillLeastSignificant16bits(std::span<uint32_t> out, size_t i, uint32_t mask) const override;
  int getCardinality() const override { return static_cast<int>(cardinality()); }
  std::unique_ptr<manyIterable> getManyIterator() const override;
  std::unique_ptr<shortIterable> getReverseIterator() const override;
  std::unique_ptr<shortIterable> getShortIterator() const override;
  int getSizeInBytes() const override { return 48 + 4 * numberOfRuns(); }
  bool iadd(uint16_t x) override { return Add(x); }
  ContainerPtr iaddRange(int first, int endx) override;
  ContainerPtr iaddReturnMinimized(uint16_t x) override;
  ContainerPtr iand(const container& other) override;
  ContainerPtr iandNot(const container& other) override;
  ContainerPtr inot(int first, int endx) override;
  bool intersects(const container& other) const override;
  ContainerPtr ior(const container& other) override;
  bool iremove(uint16_t x) override { return removeKey(x); }
  ContainerPtr iremoveRange(int first, int endx) override;
  ContainerPtr iremoveReturnMinimized(uint16_t x) override;
  bool isFull() const override { return iv.size() == 1 && iv[0].start == 0 && iv[0].length == 0xffff; }
  ContainerPtr lazyIOR(const container& other) override { return ior(other); }
  ContainerPtr lazyOR(const container& other) const override { return or_(other); }
  uint16_t maximum() const override { return iv.empty() ? 0 : static_cast<uint16_t>(iv.back().last()); }
  uint16_t minimum() const override { return iv.empty() ? 0 : iv.front().start; }
  ContainerPtr not_(int first, int endx) const override;
  int numberOfRuns() const override { return static_cast<int>(iv.size()); }
  ContainerPtr or_(const container& other) const override;
  int orCardinality(const container& other) const override;
  int rank(uint16_t x) const override;
  Result<int64_t> readFrom(byteSource& source) override;
  int selectInt(uint16_t x) const override { return selectInt16(x); }
  int serializedSizeInBytes() const override { return 2 + 4 * numberOfRuns(); }
  ContainerPtr toEfficientContainer() override;
  Result<int64_t> writeTo(byteSink& sink) const override;
  ContainerPtr xor_(const container& other) const override;

  // (run index, present): the run that holds key, else the last run that
  // starts below it (-1 for none). The window narrows the runs considered.
  std::pair<int64_t, bool> search(int64_t key, const searchOptions* window = nullptr) const;
  int64_t indexOfIntervalAtOrAfter(int64_t key, int64_t startIndex) const;
  std::pair<int64_t, bool> findNextIntervalThatIntersectsStartingFrom(int64_t startIndex, int64_t key) const;
  int64_t cardinality() const;
  int selectInt16(uint16_t j) const;
  std::vector<uint16_t> AsSlice() const;
  bool Add(uint16_t x);
  bool removeKey(uint16_t x);

  boost::intrusive_ptr<runContainer16> union_(const runContainer16& b) const;
  // The maximal runs of the union, and in count the number of values they
  // hold.
  std::vector<interval16> maximalUnionRuns(const runContainer16& b, int64_t& count) const;
  uint64_t unionCardinality(const runContainer16& b) const;
  boost::intrusive_ptr<runContainer16> intersect(const runContainer16& b) const;
  int64_t intersectCardinality(const runContainer16& b) const;
  // The receiver itself when either has no runs.
  boost::intrusive_ptr<runContainer16> AndNotRunContainer16(const runContainer16& b) const;
  void isubtract(const interval16& del);
  boost::intrusive_ptr<runContainer16> invert() const;
  boost::intrusive_ptr<runContainer16> Not(int first, int endx) const;

  boost::intrusive_ptr<arrayContainer> toArrayContainer() const;
  boost::intrusive_ptr<bitmapContainer> toBitmapContainer() const;
  // The intersection in place, with the count the walk found.
  void inplaceIntersect(const runContainer16& b);
  // The receiver as if each value of the operand had been added in
  // ascending order: the union, in which runs of the receiver that touch
  // stay apart, with a known count kept exact and an unset one left unset.
  ContainerPtr inplaceUnion(const runContainer16& b);
  ContainerPtr addBitsOf(const bitmapContainer& b);
  // Whether the cached count is set, or is recomputed on the next request.
  bool countKnown() const { return card.load(std::memory_order_relaxed) > 0; }
  ContainerPtr andNotRunContainer16(const runContainer16& b) const;
  ContainerPtr andArray(const arrayContainer& a) const;
  int andArrayCardinality(const arrayContainer& a) const;
  ContainerPtr andBitmapContainer(const bitmapContainer& b) const;
  int andBitmapContainerCardinality(const bitmapContainer& b) const;
  ContainerPtr orArray(const arrayContainer& a) const;
  ContainerPtr orBitmapContainer(const bitmapContainer& b) const;

  valueStore<interval16> iv;

 private:
  friend boost::intrusive_ptr<runContainer16> newRunContainer16FromArray(const arrayContainer& a);
  // Replaces runs and count by those of a container computed from them.
  void takeRecord(runContainer16& from);
  // Takes the maximal runs of the union with an operand, and its count.
  void takeUnionInPlace(std::vector<interval16> runs, int64_t count);
  void deleteAt(size_t run, int pos);

  // Exact count when above 0; 0 or below means "unset, recompute".
  mutable std::atomic<int64_t> card{0};
};

boost::intrusive_ptr<runContainer16> newRunContainer16();
// A run container of n runs that are not set yet, with their count, in one
// allocation with them: for a maker that writes every run.
inline boost::intrusive_ptr<runContainer16> newRunContainer16Unfilled(size_t n, int64_t count) {
  return withValuesBeside<runContainer16, interval16>(n, count);
}
boost::intrusive_ptr<runContainer16> newRunContainer16Range(uint16_t start, uint16_t last);
boost::intrusive_ptr<runContainer16> newRunContainer16TakeOwnership(std::vector<interval16> runs);
boost::intrusive_ptr<runContainer16> newRunContainer16CopyIv(std::span<const interval16> runs);
boost::intrusive_ptr<runContainer16> newRunContainer16FromArray(const arrayContainer& a);
boost::intrusive_ptr<runContainer16> newRunContainer16FromBitmapContainer(const bitmapContainer& b);
// Whether some run ends right before the next one starts.
bool hasTouchingRuns(std::span<const interval16> runs);
// The runs of 1024 bitmap words, which hold exactly `runs` runs.
std::vector<interval16> runsOfWords(const uint64_t* words, size_t runs);
boost::intrusive_ptr<runContainer16> newRunContainer16FromContainer(const container& c);

// The state of building runs from ascending values: the open run, the
// number of distinct values taken, the closed runs and the container built.
struct addHelper16 {
  uint16_t runstart = 0;
  uint16_t runlen = 0;
  uint16_t actuallyAdded = 0;
  std::vector<interval16> m;
  boost::intrusive_ptr<runContainer16> rc;
};

// The three iterators share one layout: the current run, the position of the
// current value inside it, and the ordinal of the value last returned.
class runIterator16 : public shortIterable {
 public:
  explicit runIterator16(const runContainer16* c, int64_t startIndex) : rc(c), curIndex(startIndex) {}
  bool hasNext() override;
  uint16_t next() override;

 protected:
  friend struct iteratorCodec;
  const runContainer16* rc;
  // A container the iterator was decoded into, which it owns; rc then
  // points at it.
  boost::intrusive_ptr<runContainer16> decoded;
  int64_t curIndex;
  uint16_t curPosInIndex = 0;
  int64_t curSeq = 0;
};

class runReverseIterator16 final : public runIterator16 {
 public:
  explicit runReverseIterator16(const runContainer16* c) : runIterator16(c, -2) {}
  bool hasNext() override;
  uint16_t next() override;
};

class manyRunIterator16 final : public manyIterable {
 public:
  explicit manyRunIterator16(const runContainer16* c) : rc(c) {}
  int nextMany(uint32_t high, std::span<uint32_t> buf) override;

 private:
  bool hasNext() const;
  const runContainer16* rc;
  int64_t curIndex = -1;
  uint16_t curPosInIndex = 0;
  int64_t curSeq = 0;
};

}  // namespace korvand::roaring
