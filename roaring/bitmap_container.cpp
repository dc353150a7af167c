/*
 * Holds a set of 16-bit values as one bit each and combines it with array, bitmap and run
 * operands. The operations switch on the operand's kind and hand over to a helper for that
 * pairing, or to the operand itself. The cardinality is kept beside the words and must match them,
 * since it decides the kind of a result and the size of an array made from it. Lazy unions set it
 * to -1, so computeCardinality has to run before anything relies on the count. An in-place
 * operation may return another container, so callers must go on with the returned pointer.
 */
#include "roaring/bitmap_container.h"

#include <bit>
#include <cstring>
#include <typeinfo>
#include <utility>

#include "pkg/cpu/cpu.h"
#include "roaring/kernels.h"
#include "roaring/kinds.h"
#include "roaring/popcount.h"

namespace korvand::roaring {

namespace {
using bitmapPtr = boost::intrusive_ptr<bitmapContainer>;

inline uint64_t bitOf(uint16_t v) { return uint64_t{1} << (v % 64); }

// One allocation, and the words written once: no clearing before the copy.
bitmapPtr cloned(const bitmapContainer& b) {
  // The count is copied along with the words, so the copy of an uncounted bitmap (-1) is uncounted
  // too.
  bitmapPtr answer = newBitmapContainerUnfilled(b.cardinality);
  std::memcpy(answer->bitmap.ownedData(), b.bitmap.data(), 8 * bitmapWords);
  return answer;
}

// The array form when the count fits an array, else the bitmap itself.
ContainerPtr minimizedForm(bitmapContainer& bc, ContainerPtr self) {
  // Needs a true count: -1 would take the array path and be used there as a size. 4096 values
  // become an array, 4097 stay a bitmap.
  if (bc.cardinality > arrayDefaultMaxSize) return self;
  return bc.toArrayContainer();
}

// dst[k] = dst[k] op src[k] over all words.
void combineWords(std::span<uint64_t> dst, std::span<const uint64_t> src, wordOp op) {
  combineWordArrays(dst.data(), dst.data(), src.data(), op);
}

// A result of a word-by-word combination: counted first, then built as a
// bitmap or filled into an array straight from the words.
template <class FillArray>
ContainerPtr combined(const bitmapContainer& a, const bitmapContainer& b, int newCardinality, bool fullAsRun,
                      wordOp op, FillArray fillArray) {
  // The count must be that of this very combination, since it picks the kind and sizes the array.
  // A full result becomes a run container only where the caller asks for it: xorBitmap does, while
  // andBitmap and andNotBitmap keep the bitmap.
  if (newCardinality > arrayDefaultMaxSize) {
    if (fullAsRun && newCardinality == maxCapacity) return fullRunContainer();
    // Every word is written by the combination: not cleared first.
    bitmapPtr answer = newBitmapContainerUnfilled(newCardinality);
    combineWordArrays(answer->bitmap.ownedData(), a.words().data(), b.words().data(), op);
    return answer;
  }
  auto answer = boost::intrusive_ptr<arrayContainer>(new arrayContainer);
  answer->content.resize(newCardinality);
  fillArray(answer->content, a.words(), b.words());
  return answer;
}
}  // namespace

// Walks the set bits in ascending order and leaves a separator after the last value too.
std::string bitmapContainer::String() const {
  std::string out;
  for (int i = NextSetBit(0); i >= 0; i = NextSetBit(i + 1)) fmt::format_to(std::back_inserter(out), "{}, ", i);
  return out;
}

// Moves every value up by offset and splits the set where it passes 65535. The move is b whole
// words and s bits: offset 70 gives b = 1 and s = 6, so value 0 lands in bit 6 of low's word 1,
// and 65535 becomes 65605 - 65536 = 69, bit 5 of high's word 1. Both halves stay bitmaps, however
// few values they hold.
std::array<ContainerPtr, 2> bitmapContainer::addOffset(uint16_t offset) const {
  bitmapPtr low(new bitmapContainer), high(new bitmapContainer);
  int b = offset / 64, s = offset % 64, end = bitmapWords - b;
  // A move by whole words needs its own path: the general one would shift right by 64 - s = 64,
  // which is undefined for a 64-bit word.
  if (s == 0) {
    std::copy_n(bitmap.begin(), end, low->bitmap.begin() + b);
    std::copy_n(bitmap.begin() + end, b, high->bitmap.begin());
  } else {
    auto shifted = [&](int k) { return (bitmap[k] << s) | (bitmap[k - 1] >> (64 - s)); };
    low->bitmap[b] = bitmap[0] << s;
    for (int k = 1; k < end; ++k) low->bitmap[b + k] = shifted(k);
    for (int k = end; k < bitmapWords; ++k) high->bitmap[k - end] = shifted(k);
    // The top s bits of the last word have no following word to join, so they go alone into the
    // next word of high.
    high->bitmap[b] = bitmap[bitmapWords - 1] >> (64 - s);
  }
  low->computeCardinality();
  high->computeCardinality();
  return {low, high};
}

ContainerPtr bitmapContainer::and_(const container& other) const {
  switch (other.containerType()) {
    case contype::array:
      return andArray(asArray(other));
    case contype::bitmap:
      return andBitmap(asBitmap(other));
    case contype::run:
      // A set intersected with the full set is itself, so a copy answers without going through the
      // runs.
      if (other.isFull()) return clone();
      return asRun(other).andBitmapContainer(*this);
  }
  unsupportedContainer();
}

int bitmapContainer::andCardinality(const container& other) const {
  switch (other.containerType()) {
    case contype::array:
      return andArrayCardinality(asArray(other));
    case contype::bitmap:
      return static_cast<int>(popcntAndSlice(words(), asBitmap(other).words()));
    case contype::run:
      return asRun(other).andBitmapContainerCardinality(*this);
  }
  unsupportedContainer();
}

ContainerPtr bitmapContainer::andNot(const container& other) const {
  switch (other.containerType()) {
    case contype::array:
      return andNotArray(asArray(other));
    case contype::bitmap:
      return andNotBitmap(asBitmap(other));
    case contype::run:
      return andNotRun16(asRun(other));
  }
  unsupportedContainer();
}

ContainerPtr bitmapContainer::clone() const { return cloned(*this); }

// Both counts have to be known, as -1 never matches a real one. The cheap comparison of counts
// comes first and settles most unequal pairs before the words or values are read.
bool bitmapContainer::equals(const container& other) const {
  if (other.containerType() == contype::bitmap) {
    const auto& b = asBitmap(other);
    return cardinality == b.cardinality && bitmapEquals(words(), b.words());
  }
  if (other.getCardinality() != cardinality) return false;
  return sameValues(other, *this);
}

// Writes one 32-bit value for each set bit from out[i] on, in ascending order, with mask giving
// the high half. There must be room for the whole cardinality after i, because the scalar loop
// checks no bound.
void bitmapContainer::fillLeastSignificant16bits(std::span<uint32_t> out, size_t i, uint32_t mask) const {
#if defined(__x86_64__)
  if (cpu::atLeast(cpu::Level::avx512)) {
    // The vector writer may store whole blocks past the last value, though not past the end of
    // out. Places after this container's values can therefore be overwritten and must not hold
    // finished results yet.
    fillSetBitsWide(words(), mask, out.data() + i, out.data() + out.size());
    return;
  }
#endif
  for (int k = 0; k < bitmapWords; ++k) {
    uint64_t w = bitmap[k];
    while (w != 0) {
      out[i++] = mask + static_cast<uint32_t>(64 * k + std::countr_zero(w));
      w &= w - 1;
    }
  }
}

std::unique_ptr<manyIterable> bitmapContainer::getManyIterator() const {
  return std::make_unique<bitmapContainerManyIterator>(this);
}
std::unique_ptr<shortIterable> bitmapContainer::getReverseIterator() const {
  return std::make_unique<reverseBitmapContainerShortIterator>(this);
}
std::unique_ptr<shortIterable> bitmapContainer::getShortIterator() const {
  return std::make_unique<bitmapContainerShortIterator>(this);
}

// The position to hand out was found by the previous step, and the one after it is looked up
// before returning. The search reads the container itself, so bits changed during the walk affect
// what follows.
uint16_t bitmapContainerShortIterator::next() {
  int value = i;
  i = ptr->NextSetBit(i + 1);
  return static_cast<uint16_t>(value);
}

uint16_t reverseBitmapContainerShortIterator::next() {
  // Without this stop, -1 would be cast to 65535 and handed out as a value.
  if (i == -1) fatal("reverseBitmapContainerShortIterator.next() going beyond what is available");
  int value = i;
  i = ptr->PrevSetBit(i - 1);
  return static_cast<uint16_t>(value);
}

// Resumes where the last call stopped: base is the current word and bitset holds its bits not yet
// handed out, so a word can be split between two buffers. With room for 3 and a word of 5 bits,
// one call writes 3 and the next starts with the other 2. A return below the buffer's size means
// the set is exhausted.
int bitmapContainerManyIterator::nextMany(uint32_t high, std::span<uint32_t> buf) {
  size_t n = 0;
  const size_t room = buf.size();
  uint32_t* out = buf.data();
#if defined(__x86_64__)
  // The vector step stops before a word that does not fit whole and leaves base and bitset in
  // place, so the loop below can split that word.
  if (cpu::atLeast(cpu::Level::avx512)) n = nextWholeWordsWide(ptr->words(), high, base, bitset, out, room);
#endif
  while (n < room) {
    if (bitset == 0) {
      if (base >= bitmapWords) break;  // already exhausted
      ++base;
      if (base >= bitmapWords) break;
      bitset = ptr->bitmap[base];
      continue;
    }
    uint32_t wordBase = high | static_cast<uint32_t>(64 * base);
    if (room - n >= 64) {  // room for the whole word: no bound to check
      do {
        out[n++] = wordBase + static_cast<uint32_t>(std::countr_zero(bitset));
        bitset &= bitset - 1;
      } while (bitset != 0);
    } else {
      while (bitset != 0 && n < room) {
        out[n++] = wordBase + static_cast<uint32_t>(std::countr_zero(bitset));
        bitset &= bitset - 1;
      }
    }
  }
  return static_cast<int>(n);
}

ContainerPtr bitmapContainer::iaddRange(int first, int endx) {
  // The helper reports the change in count, so values of the range that were already present are
  // not counted twice.
  cardinality += setBitmapRangeAndCardinalityChange(words(), first, endx);
  return self();
}

ContainerPtr bitmapContainer::iaddReturnMinimized(uint16_t x) {
  iadd(x);
  if (cardinality == maxCapacity) return fullRunContainer();
  return self();
}

ContainerPtr bitmapContainer::iand(const container& other) {
  switch (other.containerType()) {
    case contype::array:
      return iandArray(asArray(other));
    case contype::bitmap:
      return iandBitmap(asBitmap(other));
    case contype::run:
      // The values do not change, yet a copy comes back and not the receiver, so callers cannot
      // count on getting the same pointer.
      if (other.isFull()) return clone();
      return iandRun16(asRun(other));
  }
  unsupportedContainer();
}

ContainerPtr bitmapContainer::iandNot(const container& other) {
  switch (other.containerType()) {
    case contype::array:
      return iandNotArray(asArray(other));
    case contype::bitmap:
      return iandNotBitmapSurely(asBitmap(other));
    case contype::run:
      return iandNotRun16(asRun(other));
  }
  unsupportedContainer();
}

// The count is kept in one of three ways. Flipping the whole chunk turns a count c into
// maxCapacity - c without reading the words again. For a range of up to half the chunk the change
// is measured along with the flip, and after a longer one everything is recounted. The kind is
// chosen last: a full bitmap flipped over its whole range becomes an empty array.
ContainerPtr bitmapContainer::inot(int first, int endx) {
  int span = endx - first;
  if (span == maxCapacity) {
    flipBitmapRange(words(), first, endx);
    cardinality = maxCapacity - cardinality;
  } else if (span <= maxCapacity / 2) {
    cardinality += flipBitmapRangeAndCardinalityChange(words(), first, endx);
  } else {
    flipBitmapRange(words(), first, endx);
    computeCardinality();
  }
  return minimizedForm(*this, self());
}

bool bitmapContainer::intersects(const container& other) const {
  switch (other.containerType()) {
    case contype::array:
      return intersectsArray(asArray(other));
    case contype::bitmap:
      return intersectsBitmap(asBitmap(other));
    case contype::run:
      return other.intersects(*this);
  }
  unsupportedContainer();
}

ContainerPtr bitmapContainer::ior(const container& other) {
  switch (other.containerType()) {
    case contype::array:
      return iorArray(asArray(other));
    case contype::bitmap:
      return iorBitmap(asBitmap(other));
    case contype::run: {
      if (other.isFull()) return other.clone();
      // A run includes its last value while the range excludes its end, hence the + 1. The sum is
      // an int, so a run ending at 65535 gives 65536 and does not wrap to 0.
      for (const interval16& run : asRun(other).iv) {
        cardinality += setBitmapRangeAndCardinalityChange(words(), run.start, run.last() + 1);
      }
      if (cardinality == maxCapacity) return fullRunContainer();
      return self();
    }
  }
  fatalf("unsupported container type {}", typeid(other).name());
}

// Clears the bit without testing it first and compares the word with its old state, so removing an
// absent value returns false and leaves the count alone.
bool bitmapContainer::iremove(uint16_t x) {
  uint64_t& w = bitmap[x / 64];
  uint64_t before = w;
  w &= ~bitOf(x);
  bool removed = w != before;
  cardinality -= removed;
  return removed;
}

ContainerPtr bitmapContainer::iremoveRange(int first, int endx) {
  cardinality += resetBitmapRangeAndCardinalityChange(words(), first, endx);
  return minimizedForm(*this, self());
}

// The kind changes when the count drops from 4097 to 4096. The test is for equality after a real
// removal, so a bitmap that was already smaller stays a bitmap.
ContainerPtr bitmapContainer::iremoveReturnMinimized(uint16_t x) {
  if (iremove(x) && cardinality == arrayDefaultMaxSize) return toArrayContainer();
  return self();
}

// Sets the bits without counting, which saves work when several unions follow one another. The
// words are then right but the cardinality is -1 until it is computed. A full run operand is the
// exception: its clone is returned and the receiver is left as it was.
ContainerPtr bitmapContainer::lazyIOR(const container& other) {
  switch (other.containerType()) {
    case contype::array:
      return lazyIORArray(asArray(other));
    case contype::bitmap:
      return lazyIORBitmap(asBitmap(other));
    case contype::run:
      if (other.isFull()) return other.clone();
      for (const interval16& run : asRun(other).iv) setBitmapRange(words(), run.start, run.last() + 1);
      cardinality = -1;
      return self();
  }
  unsupportedContainer();
}

ContainerPtr bitmapContainer::lazyOR(const container& other) const {
  switch (other.containerType()) {
    case contype::array:
      return lazyORArray(asArray(other));
    case contype::bitmap:
      return lazyORBitmap(asBitmap(other));
    case contype::run:
      return or_(other);
  }
  unsupportedContainer();
}

// Scans from the top word down. clz gives the zeros above the highest set bit, so word 2 with bit
// 5 as its highest gives 128 + 63 - 58 = 133. An empty set answers 0, which is also a legal value.
uint16_t bitmapContainer::maximum() const {
  for (int k = bitmapWords - 1; k >= 0; --k) {
    if (bitmap[k] != 0) return static_cast<uint16_t>(64 * k + 63 - clz(bitmap[k]));
  }
  return 0;
}

uint16_t bitmapContainer::minimum() const {
  for (int k = 0; k < bitmapWords; ++k) {
    if (bitmap[k] != 0) return static_cast<uint16_t>(64 * k + std::countr_zero(bitmap[k]));
  }
  // An empty bitmap answers 65535 where an empty array container answers 0, so test for emptiness
  // before relying on the result.
  return 0xffff;
}

// Runs the in-place method on a fresh copy, so the receiver stays as it was. The result is that
// copy or an array made from it.
ContainerPtr bitmapContainer::not_(int first, int endx) const {
  return cloned(*this)->inot(first, endx);
}

int bitmapContainer::numberOfRuns() const {
  if (cardinality == 0) return 0;
  return static_cast<int>(countRunsOfWords(words().data()));
}

ContainerPtr bitmapContainer::or_(const container& other) const {
  switch (other.containerType()) {
    case contype::array:
      return orArray(asArray(other));
    case contype::bitmap:
      return orBitmap(asBitmap(other));
    case contype::run:
      if (other.isFull()) return other.clone();
      return asRun(other).orBitmapContainer(*this);
  }
  unsupportedContainer();
}

int bitmapContainer::orCardinality(const container& other) const {
  switch (other.containerType()) {
    case contype::array:
      return orArrayCardinality(asArray(other));
    case contype::bitmap:
      return static_cast<int>(popcntOrSlice(words(), asBitmap(other).words()));
    case contype::run:
      // The shared values are in both counts and are taken off once: 5000 and 300 values with 100
      // in common give 5200. Both counts have to be known.
      return cardinality + other.getCardinality() - asRun(other).andBitmapContainerCardinality(*this);
  }
  unsupportedContainer();
}

namespace {

// Counts the set bits at positions 0 to x. With x = 69, y = 70 is one whole word and the low 6
// bits of the next, which the shift by 58 isolates. When y is a multiple of 64 the second step is
// skipped; for x = 65535 it would read past the last word.
KORVAND_POPCNT_CLONES int rankOfWords(const uint64_t* bitmap, uint16_t x) {
  int y = static_cast<int>(x) + 1;
  int answer = 0;
  for (int k = 0; k < y / 64; ++k) answer += std::popcount(bitmap[k]);
  if (y % 64 != 0) answer += std::popcount(bitmap[y / 64] << (64 - y % 64));
  return answer;
}

// x counts from 0. Whole words are passed over while their bits do not reach it: with 3 bits in
// the first word and 10 in the second, x = 5 leaves 2, which is the third set bit of the second
// word. If the set is too small the answer is -1, where an array container gives 0.
KORVAND_POPCNT_CLONES int selectInWords(const uint64_t* bitmap, uint16_t x) {
  int remaining = x;
  for (int k = 0; k < bitmapWords; ++k) {
    int c = std::popcount(bitmap[k]);
    if (remaining < c) return 64 * k + selectBitPosition(bitmap[k], remaining);
    remaining -= c;
  }
  return -1;
}

}  // namespace

int bitmapContainer::rank(uint16_t x) const { return rankOfWords(words().data(), x); }

int bitmapContainer::selectInt(uint16_t x) const { return selectInWords(words().data(), x); }

ContainerPtr bitmapContainer::toEfficientContainer() {
  int runs = numberOfRuns();
  // Compares sizes in bytes: 4 a run plus 2, against 2 a value for an array and a fixed size for a
  // bitmap, with a tie going to the runs. 5000 values in 100 runs take 402 and become runs. An
  // empty set fails the test, as 2 <= 0 is false, and ends as an empty array.
  if (4 * runs + 2 <= std::min(2 * cardinality, bitmapSizeForChoice)) {
#if defined(__x86_64__)
    if (cpu::atLeast(cpu::Level::avx512)) {
      // The runs just counted, written straight beside the new container;
      // its count is left unset.
      auto rc = newRunContainer16Unfilled(static_cast<size_t>(runs), 0);
      listRunsWide(words().data(), rc->iv.ownedData());
      return rc;
    }
#endif
    return newRunContainer16FromBitmapContainer(*this);
  }
  return minimizedForm(*this, self());
}

ContainerPtr bitmapContainer::xor_(const container& other) const {
  switch (other.containerType()) {
    case contype::array:
      return xorArray(asArray(other));
    case contype::bitmap:
      return xorBitmap(asBitmap(other));
    case contype::run:
      return other.xor_(*this);
  }
  unsupportedContainer();
}

// Finds the first set bit at or after i, or -1. The shift drops the bits below i, which is why the
// zeros are added to i and not to the word's base. i must not be negative but may be one past the
// last position, so callers can go on with i + 1 without a check.
int bitmapContainer::NextSetBit(int i) const {
  int x = i / 64;
  if (x >= bitmapWords) return -1;
  uint64_t w = bitmap[x] >> (i % 64);
  if (w != 0) return i + std::countr_zero(w);
  for (int j = x + 1; j < bitmapWords; ++j) {
    if (bitmap[j] != 0) return 64 * j + std::countr_zero(bitmap[j]);
  }
  return -1;
}

// Moves bit i to the top of its word so that the bits above it drop out; the leading zeros are
// then the distance down to the answer. With bits 3 and 20 set and i = 10, the shift by 53 puts
// bit 3 at 56, and 10 - 7 = 3.
int bitmapContainer::PrevSetBit(int i) const {
  if (i < 0) return -1;
  int x = i / 64;
  if (x >= bitmapWords) return -1;
  uint64_t w = bitmap[x] << (63 - i % 64);
  if (w != 0) return i - std::countl_zero(w);
  for (int j = x - 1; j >= 0; --j) {
    if (bitmap[j] != 0) return 64 * j + 63 - std::countl_zero(bitmap[j]);
  }
  return -1;
}

KORVAND_POPCNT_CLONES int bitmapContainer::getCardinalityInRange(int start, int end) const {
  if (start >= end) return 0;
  int firstword = start / 64, endword = (end - 1) / 64;
  uint64_t first = ~uint64_t{0} << (start % 64);
  // Keeps the bits below end in its last word: end = 70 shifts by 58 and keeps positions 64 to 69.
  // The outer % 64 serves an end on a word boundary, where end = 128 would otherwise shift by 64,
  // which is undefined; it shifts by 0 and keeps the whole word.
  uint64_t last = ~uint64_t{0} >> ((64 - end % 64) % 64);
  // Inside a single word both masks have to cut the same word; the sum below would count it twice.
  if (firstword == endword) return std::popcount(bitmap[firstword] & first & last);
  int answer = std::popcount(bitmap[firstword] & first);
  answer += static_cast<int>(popcntSlice(words().subspan(firstword + 1, endword - firstword - 1)));
  answer += std::popcount(bitmap[endword] & last);
  return answer;
}

// Counting only reads: a container viewing a buffer stays a view.
void bitmapContainer::computeCardinality() { cardinality = static_cast<int>(popcntSlice(std::as_const(*this).words())); }

// Takes over the array's count while only adding bits, so the bitmap must be empty beforehand or
// the count will not match the words.
void bitmapContainer::loadData(const arrayContainer& array) {
  cardinality = array.getCardinality();
  for (uint16_t v : array.content) bitmap[v / 64] |= bitOf(v);
}

boost::intrusive_ptr<arrayContainer> bitmapContainer::toArrayContainer() const {
  auto answer = boost::intrusive_ptr<arrayContainer>(new arrayContainer);
  // The array is sized from the cardinality and then filled from the words, so the count must be
  // exact and not -1.
  answer->content.resize(cardinality);
  fillArray(answer->content);
  return answer;
}

void bitmapContainer::fillArray(std::span<uint16_t> out) const { fillArrayOf(out, words()); }

ContainerPtr bitmapContainer::orArray(const arrayContainer& other) const {
  bitmapPtr answer = cloned(*this);
  for (uint16_t v : other.content) answer->iadd(v);
  return answer;
}

int bitmapContainer::orArrayCardinality(const arrayContainer& other) const {
  int answer = cardinality;
  // Adds 1 for a value whose bit is clear and 0 for one already in the set.
  for (uint16_t v : other.content) answer += static_cast<int>(bitValue(v) ^ 1);
  return answer;
}

ContainerPtr bitmapContainer::orBitmap(const bitmapContainer& other) const {
  bitmapPtr answer = newBitmapContainerUnfilled(0);
  combineWordArrays(answer->bitmap.ownedData(), words().data(), other.words().data(), wordOp::orOp);
  // The new container was made with a count of 0 that does not describe its words, so it has to be
  // counted before the test for a full set.
  answer->computeCardinality();
  if (answer->cardinality == maxCapacity) return fullRunContainer();
  return answer;
}

ContainerPtr bitmapContainer::iorArray(const arrayContainer& other) {
  for (uint16_t v : other.content) iadd(v);
  if (cardinality == maxCapacity) return fullRunContainer();
  return self();
}

ContainerPtr bitmapContainer::iorBitmap(const bitmapContainer& other) {
  combineWords(words(), other.words(), wordOp::orOp);
  computeCardinality();
  if (cardinality == maxCapacity) return fullRunContainer();
  return self();
}

ContainerPtr bitmapContainer::lazyIORArray(const arrayContainer& other) {
  const auto& values = other.content;
  uint64_t* bitmap = words().data();
  size_t n = values.size(), k = 0;
  for (; k + 4 <= n; k += 4) {
    bitmap[values[k] / 64] |= bitOf(values[k]);
    bitmap[values[k + 1] / 64] |= bitOf(values[k + 1]);
    bitmap[values[k + 2] / 64] |= bitOf(values[k + 2]);
    bitmap[values[k + 3] / 64] |= bitOf(values[k + 3]);
  }
  for (; k < n; ++k) bitmap[values[k] / 64] |= bitOf(values[k]);
  // The loop does not tell new bits from those already set, so the old count no longer holds.
  cardinality = -1;
  return self();
}

ContainerPtr bitmapContainer::lazyORArray(const arrayContainer& other) const {
  return cloned(*this)->lazyIORArray(other);
}

ContainerPtr bitmapContainer::lazyIORBitmap(const bitmapContainer& other) {
  combineWords(words(), other.words(), wordOp::orOp);
  cardinality = -1;
  return self();
}

ContainerPtr bitmapContainer::lazyORBitmap(const bitmapContainer& other) const {
  return cloned(*this)->lazyIORBitmap(other);
}

ContainerPtr bitmapContainer::xorArray(const arrayContainer& other) const {
  bitmapPtr answer = cloned(*this);
  for (uint16_t v : other.content) {
    uint64_t& w = answer->bitmap[v / 64];
    // A set bit is about to be cleared (1 - 2 = -1) and a clear one to be set (1 - 0 = +1). The
    // bit must be read before the xor below turns it over.
    answer->cardinality += 1 - 2 * static_cast<int>((w >> (v % 64)) & 1);
    w ^= bitOf(v);
  }
  return minimizedForm(*answer, answer);
}

ContainerPtr bitmapContainer::xorBitmap(const bitmapContainer& other) const {
  int newCardinality = static_cast<int>(popcntXorSlice(words(), other.words()));
  return combined(*this, other, newCardinality, true, wordOp::xorOp, fillArrayXOR);
}

ContainerPtr bitmapContainer::andArray(const arrayContainer& other) const {
  auto answer = boost::intrusive_ptr<arrayContainer>(new arrayContainer);
  answer->content.resize(other.content.size());
  size_t pos = 0;
  for (uint16_t v : other.content) {
    // Each value is written, but pos moves on only if its bit is set, so an absent value is
    // overwritten by the next one without a branch. For {2, 5, 9} with 5 absent, 9 replaces 5 and
    // the final resize cuts to two. pos never passes the number of values read, so the write stays
    // in bounds.
    answer->content[pos] = v;
    pos += bitValue(v);
  }
  answer->content.resize(pos);
  return answer;
}

int bitmapContainer::andArrayCardinality(const arrayContainer& other) const {
  int answer = 0;
  for (uint16_t v : other.content) answer += static_cast<int>(bitValue(v));
  return answer;
}

ContainerPtr bitmapContainer::andBitmap(const bitmapContainer& other) const {
  int newCardinality = static_cast<int>(popcntAndSlice(words(), other.words()));
  return combined(*this, other, newCardinality, false, wordOp::andOp, fillArrayAND);
}

bool bitmapContainer::intersectsArray(const arrayContainer& other) const {
  for (uint16_t v : other.content) {
    if (bitValue(v) != 0) return true;
  }
  return false;
}

// The receiver's words and count change even when an array is returned; the two are then separate
// containers with the same values.
ContainerPtr bitmapContainer::iandBitmap(const bitmapContainer& other) {
  int newCardinality = static_cast<int>(popcntAndSlice(words(), other.words()));
  combineWords(words(), other.words(), wordOp::andOp);
  cardinality = newCardinality;
  return minimizedForm(*this, self());
}

ContainerPtr bitmapContainer::iandArray(const arrayContainer& other) {
  ContainerPtr result = iandBitmap(*other.toBitmapContainer());
  // An intersection is no larger than the array operand, so a bitmap comes back only if that
  // operand was grown past 4096 values by iadd. The receiver already holds the intersection by
  // then and is turned into an array all the same.
  if (result->containerType() == contype::bitmap) return toArrayContainer();
  return result;
}

ContainerPtr bitmapContainer::andNotArray(const arrayContainer& other) const {
  bitmapPtr answer = cloned(*this);
  for (uint16_t v : other.content) answer->iremove(v);
  // Each iremove has kept the copy's count right, so the kind is chosen once, after all removals.
  return minimizedForm(*answer, answer);
}

ContainerPtr bitmapContainer::andNotBitmap(const bitmapContainer& other) const {
  int newCardinality = static_cast<int>(popcntMaskSlice(words(), other.words()));
  return combined(*this, other, newCardinality, false, wordOp::andNotOp, fillArrayANDNOT);
}

ContainerPtr bitmapContainer::iandNotArray(const arrayContainer& other) {
  return iandNotBitmapSurely(*other.toBitmapContainer());
}

// Arrays and runs also end up here, turned into bitmaps first by iandNotArray and iandNotRun16.
ContainerPtr bitmapContainer::iandNotBitmapSurely(const bitmapContainer& other) {
  int newCardinality = static_cast<int>(popcntMaskSlice(words(), other.words()));
  combineWords(words(), other.words(), wordOp::andNotOp);
  cardinality = newCardinality;
  return minimizedForm(*this, self());
}

ContainerPtr bitmapContainer::iandRun16(const runContainer16& other) {
  return iandBitmap(*newBitmapContainerFromRun(other));
}

ContainerPtr bitmapContainer::andNotRun16(const runContainer16& other) const {
  return andNotBitmap(*other.toBitmapContainer());
}

ContainerPtr bitmapContainer::iandNotRun16(const runContainer16& other) {
  return iandNotBitmapSurely(*other.toBitmapContainer());
}

boost::intrusive_ptr<arrayContainer> newArrayContainerFromBitmap(const bitmapContainer& bc) {
  return bc.toArrayContainer();
}

// Both ends are inclusive, and firstOfRun must not be greater than lastOfRun: 3 to 5 gives a count
// of 3.
boost::intrusive_ptr<bitmapContainer> newBitmapContainerwithRange(int firstOfRun, int lastOfRun) {
  bitmapPtr bc(new bitmapContainer);
  bc->cardinality = lastOfRun - firstOfRun + 1;
  if (lastOfRun - firstOfRun == maxCapacity - 1) {
    fill(bc->words(), ~uint64_t{0});
    return bc;
  }
  int firstWord = firstOfRun / 64, lastWord = lastOfRun / 64;
  fillRange(bc->words(), firstWord, lastWord + 1, ~uint64_t{0});
  // The words were filled whole, so the excess is flipped off at both ends. For 3 to 5 this line
  // clears bits 0 to 2 and the next clears 6 to 63. The two touch different bits, so they also
  // work within one word.
  bc->bitmap[firstWord] ^= (uint64_t{1} << (firstOfRun % 64)) - 1;
  // A run that ends on bit 63 has nothing to clear, and the shift would be by 64, which is
  // undefined.
  if (lastOfRun % 64 != 63) bc->bitmap[lastWord] ^= ~uint64_t{0} << (lastOfRun % 64 + 1);
  return bc;
}

boost::intrusive_ptr<bitmapContainer> newBitmapContainerFromRun(const runContainer16& rc) {
  // A single run needs no loop over ranges. With no runs at all the loop below does nothing and
  // the bitmap stays empty.
  if (rc.iv.size() == 1) return newBitmapContainerwithRange(rc.iv[0].start, rc.iv[0].last());
  bitmapPtr bc(new bitmapContainer);
  for (const interval16& run : rc.iv) {
    setBitmapRange(bc->words(), run.start, run.last() + 1);
    // Adds the full length of each run, so the count is right only if the runs do not overlap.
    bc->cardinality += run.last() - run.start + 1;
  }
  return bc;
}

}  // namespace korvand::roaring
