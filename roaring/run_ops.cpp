// The container operations of a run receiver, and the conversions between a
// run container and the other kinds.
#include "roaring/kinds.h"
#include "roaring/popcount.h"

namespace korvand::roaring {

namespace {
using runPtr = boost::intrusive_ptr<runContainer16>;
}  // namespace

// Takes over the interval list and copies the stored count, leaving the source with its old count
// beside moved-from runs. Callers therefore pass an answer they drop straight afterwards, and
// build it completely first, since the receiver's own runs are lost here.
void runContainer16::takeRecord(runContainer16& from) {
  iv = std::move(from.iv);
  card.store(from.card.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

// Shifts each run and divides the result at the 16-bit boundary: low gets what still fits, high
// gets the rest, rebased to start at 0. Both are returned even if one stays empty. Since runs are
// visited in order, each half receives its runs in order too.
std::array<ContainerPtr, 2> runContainer16::addOffset(uint16_t offset) const {
  runPtr low = newRunContainer16(), high = newRunContainer16();
  for (const interval16& r : iv) {
    int v = r.start + offset;
    if (v > maxCapacity - 1) {
      high->iv.push_back(interval16{static_cast<uint16_t>(v - maxCapacity), r.length});
    } else if (v + r.length > maxCapacity - 1) {
      // A run that crosses the boundary is cut in two. A length is the number of values minus one,
      // so with maxCapacity 65536, v = 65530 and length 10 (11 values), low gets {65530, 5} with 6
      // values and high gets {0, 4} with 5.
      low->iv.push_back(interval16{static_cast<uint16_t>(v), static_cast<uint16_t>(maxCapacity - 1 - v)});
      high->iv.push_back(interval16{0, static_cast<uint16_t>(v + r.length - maxCapacity)});
    } else {
      low->iv.push_back(interval16{static_cast<uint16_t>(v), r.length});
    }
  }
  return {low, high};
}

ContainerPtr runContainer16::and_(const container& other) const {
  if (isFull()) return other.clone();
  switch (other.containerType()) {
    case contype::array:
      return andArray(asArray(other));
    case contype::run:
      return intersect(asRun(other));
    case contype::bitmap:
      return andBitmapContainer(asBitmap(other));
  }
  unsupportedContainer();
}

// Callers must go on with the returned pointer. With a full receiver or an array operand, the
// answer is a separate container and the receiver keeps its old values; the run and bitmap cases
// rewrite the receiver and return it.
ContainerPtr runContainer16::iand(const container& other) {
  if (isFull()) return other.clone();
  switch (other.containerType()) {
    case contype::array:
      return andArray(asArray(other));
    case contype::run:
      inplaceIntersect(asRun(other));
      return self();
    case contype::bitmap: {
      runPtr answer = newRunContainer16FromContainer(*andBitmapContainer(asBitmap(other)));
      takeRecord(*answer);
      return self();
    }
  }
  unsupportedContainer();
}

int runContainer16::andCardinality(const container& other) const {
  switch (other.containerType()) {
    case contype::array:
      return andArrayCardinality(asArray(other));
    case contype::run:
      return static_cast<int>(intersectCardinality(asRun(other)));
    case contype::bitmap:
      return andBitmapContainerCardinality(asBitmap(other));
  }
  unsupportedContainer();
}

// Whether the intersection has a value, answered at the first common value.
bool runContainer16::intersects(const container& other) const {
  size_t n = iv.size();
  switch (other.containerType()) {
    case contype::array: {
      const auto& vals = asArray(other).content;
      size_t m = vals.size(), p = 0, r = 0;
      while (p < m && r < n) {
        int v = vals[p];
        if (v < iv[r].start) {
          // The value at p is already known to lie below the run, so the search can jump ahead to
          // the first value that reaches the run's start instead of stepping through the gap.
          p = static_cast<size_t>(advanceUntil(vals, static_cast<int>(p), static_cast<int>(m), iv[r].start));
        } else if (v > iv[r].last()) {
          ++r;
        } else {
          return true;
        }
      }
      return false;
    }
    case contype::run: {
      const auto& bv = asRun(other).iv;
      size_t m = bv.size(), ia = 0, ib = 0;
      while (ia < n && ib < m) {
        // Whichever run ends before the other begins can meet nothing later in the other list, so
        // it is dropped. Ends are inclusive, so the test is strict: 0-5 and 5-9 share 5, while 0-4
        // and 5-9 share nothing.
        if (iv[ia].last() < bv[ib].start) {
          ++ia;
        } else if (bv[ib].last() < iv[ia].start) {
          ++ib;
        } else {
          return true;
        }
      }
      return false;
    }
    case contype::bitmap: {
      const bitmapContainer& b = asBitmap(other);
      for (const interval16& r : iv) {
        // The range end is exclusive, hence last() + 1. The sum is an int, so a run ending at
        // 65535 gives 65536 and doesn't wrap to 0.
        if (b.getCardinalityInRange(r.start, r.last() + 1) > 0) return true;
      }
      return false;
    }
  }
  unsupportedContainer();
}

ContainerPtr runContainer16::or_(const container& other) const {
  if (isFull()) return clone();
  switch (other.containerType()) {
    case contype::array:
      return orArray(asArray(other));
    case contype::run:
      return union_(asRun(other));
    case contype::bitmap:
      return orBitmapContainer(asBitmap(other));
  }
  unsupportedContainer();
}

// For arrays and bitmaps the union is counted without being built: both counts are added and the
// shared values, counted twice, are taken off once. The run 10-19 with the array {5, 15} gives 2 +
// 10 - 1 = 11.
int runContainer16::orCardinality(const container& other) const {
  switch (other.containerType()) {
    case contype::array:
      return other.getCardinality() + getCardinality() - andArrayCardinality(asArray(other));
    case contype::run:
      return static_cast<int>(unionCardinality(asRun(other)));
    case contype::bitmap:
      return getCardinality() + other.getCardinality() - andBitmapContainerCardinality(asBitmap(other));
  }
  unsupportedContainer();
}

ContainerPtr runContainer16::ior(const container& other) {
  if (isFull()) return self();
  switch (other.containerType()) {
    // The receiver stays a run container and ends as if each of the
    // operand's values had been added in ascending order, but is built in
    // one pass over runs or words, never value by value (that costs values
    // times runs).
    case contype::array:
      // The temporary run container lives until the whole return expression is done, so the
      // reference passed on stays valid throughout the union.
      return inplaceUnion(*newRunContainer16FromArray(asArray(other)));
    case contype::run:
      return inplaceUnion(asRun(other));
    case contype::bitmap:
      return addBitsOf(asBitmap(other));
  }
  unsupportedContainer();
}

ContainerPtr runContainer16::xor_(const container& other) const {
  switch (other.containerType()) {
    case contype::array:
      return toBitmapContainer()->xorBitmap(*asArray(other).toBitmapContainer());
    case contype::run:
      return toBitmapContainer()->xorBitmap(*asRun(other).toBitmapContainer());
    case contype::bitmap:
      return toBitmapContainer()->xorBitmap(asBitmap(other));
  }
  unsupportedContainer();
}

// A run operand is subtracted run by run through its own routine; the other kinds go through a
// temporary bitmap of the receiver, which itself stays unchanged.
ContainerPtr runContainer16::andNot(const container& other) const {
  switch (other.containerType()) {
    case contype::array:
      return toBitmapContainer()->andNotBitmap(*asArray(other).toBitmapContainer());
    case contype::run:
      return andNotRunContainer16(asRun(other));
    case contype::bitmap:
      return toBitmapContainer()->andNotBitmap(asBitmap(other));
  }
  unsupportedContainer();
}

ContainerPtr runContainer16::iandNot(const container& other) {
  // Owns the bitmap made from an array or run operand. The raw operand pointer merely borrows it,
  // so this must outlive the subtraction below; a bitmap operand is used directly and leaves it
  // null.
  boost::intrusive_ptr<bitmapContainer> converted;
  const bitmapContainer* operand = nullptr;
  switch (other.containerType()) {
    case contype::array:
      converted = asArray(other).toBitmapContainer();
      operand = converted.get();
      break;
    case contype::run:
      converted = asRun(other).toBitmapContainer();
      operand = converted.get();
      break;
    case contype::bitmap:
      operand = &asBitmap(other);
      break;
    default:
      unsupportedContainer();
  }
  // The difference is worked out in a separate bitmap and turned back into runs before the
  // receiver changes. The receiver thus stays a run container, and passing it as its own operand
  // is harmless because both sides are converted first.
  auto form = toBitmapContainer();
  (void)form->iandNotBitmapSurely(*operand);  // the form holds the difference whatever comes back
  runPtr answer = newRunContainer16FromBitmapContainer(*form);
  takeRecord(*answer);
  return self();
}

ContainerPtr runContainer16::clone() const { return newRunContainer16CopyIv(iv); }

// Equal interval lists settle the matter early, but unequal ones don't: 0-4 with 5-9 holds the
// same ten values as 0-9, so that pair passes the count check and is decided value by value.
bool runContainer16::equals(const container& other) const {
  if (other.containerType() == contype::run) {
    const auto& o = asRun(other);
    if (&o == this || o.iv == iv) return true;
  }
  // Differently split runs (touching ones) may still hold the same values.
  if (other.getCardinality() != getCardinality()) return false;
  return sameValues(*this, other);
}

// Writes from out[i] onwards, so out needs room for i plus the cardinality. The mask supplies the
// high half and must have its low 16 bits clear: mask 0x20000 with a run at 5 of length 2 writes
// 0x20005, 0x20006 and 0x20007.
void runContainer16::fillLeastSignificant16bits(std::span<uint32_t> out, size_t i, uint32_t mask) const {
  for (const interval16& r : iv) {
    size_t n = static_cast<size_t>(r.runlen());
    countUp(mask | r.start, n, out.subspan(i, n).data());
    i += n;
  }
}

ContainerPtr runContainer16::iaddRange(int first, int endx) {
  // An empty range must be stopped here because an interval can't express it: length 0 already
  // means one value. For [10, 15) the interval below is {10, 4}.
  if (endx <= first) fatalf("invalid {} = endx >= firstOfRange", endx);
  runContainer16 range({interval16{static_cast<uint16_t>(first), static_cast<uint16_t>(endx - 1 - first)}});
  runPtr answer = union_(range);
  takeRecord(*answer);
  return self();
}

ContainerPtr runContainer16::iaddReturnMinimized(uint16_t x) {
  Add(x);
  return self();
}

// Delegates to the const not_, so the receiver is not changed; the flipped values are in the
// returned container.
ContainerPtr runContainer16::inot(int first, int endx) { return not_(first, endx); }

ContainerPtr runContainer16::iremoveRange(int first, int endx) {
  if (endx <= first) fatalf("request to iremove empty set [{}, {}), nothing to do.", first, endx);
  // The end is exclusive here but inclusive in the interval, hence endx - 1.
  isubtract(newInterval16Range(first, endx - 1));
  return self();
}

ContainerPtr runContainer16::iremoveReturnMinimized(uint16_t x) {
  removeKey(x);
  return self();
}

ContainerPtr runContainer16::not_(int first, int endx) const {
  if (endx <= first) fatalf("invalid {} = endx >= firstOfRange = {}", endx, first);
  return Not(first, endx);
}

// Counts the values up to and including x. The search yields the run holding x, or else the last
// run before it, with a negative index if there is none. For runs 10-14 and 20-24, rank(22) is 5 +
// 2 + 1 = 8, rank(17) is 5 and rank(30) is 10.
int runContainer16::rank(uint16_t x) const {
  auto [i, present] = search(x);
  if (i < 0) return 0;
  // Past the last run every value counts, so the total replaces the summing loop. The negative
  // index must be ruled out first, since an empty list would also match this test.
  if (!present && i == static_cast<int64_t>(iv.size()) - 1) return static_cast<int>(cardinality());
  int64_t answer = 0;
  for (int64_t k = 0; k < i; ++k) answer += iv[k].runlen();
  if (present) return static_cast<int>(answer + (x - iv[i].start) + 1);
  return static_cast<int>(answer + iv[i].runlen());
}

// Keeps the run form when its size estimate is no larger than both alternatives, so a tie stays as
// runs. Ten runs holding 20 values estimate at 88 against at most 40, so they are converted, and
// the count then decides between array and bitmap.
ContainerPtr runContainer16::toEfficientContainer() {
  int runSize = 4 * numberOfRuns() + 48;
  int64_t card = cardinality();
  if (runSize <= std::min<int64_t>(2 * card, bitmapSizeForChoice)) return self();
  if (card <= arrayDefaultMaxSize) return toArrayContainer();
  return newBitmapContainerFromRun(*this);
}

boost::intrusive_ptr<arrayContainer> runContainer16::toArrayContainer() const {
  return boost::intrusive_ptr<arrayContainer>(new arrayContainer(AsSlice()));
}

boost::intrusive_ptr<bitmapContainer> runContainer16::toBitmapContainer() const {
  auto bc = boost::intrusive_ptr<bitmapContainer>(new bitmapContainer);
  for (const interval16& r : iv) setBitmapRangeAndCardinalityChange(bc->words(), r.start, r.last() + 1);
  // The count is taken from the words once all runs are set, so the ranges above need not keep it
  // up to date.
  bc->computeCardinality();
  return bc;
}

// The in-place unions end as if each of the operand's values had been added
// in ascending order. Additions fuse the values into the maximal runs of the
// union, except that two runs of the receiver that touch (as stored files
// may deliver them) stay apart: a value is only ever added in a gap, and
// two touching runs leave none between them. The union is therefore built
// in one pass, over runs or words, and only where the receiver holds
// touching runs split again where they meet.
void runContainer16::takeUnionInPlace(std::vector<interval16> runs, int64_t count) {
  // Splitting needs the receiver's old runs, so it comes before iv is replaced. With 0-4 and 5-9
  // in the receiver and 10 added, the union arrives as 0-10 and leaves as 0-4 and 5-10.
  if (hasTouchingRuns(iv.span())) {
    std::vector<interval16> split;
    split.reserve(runs.size() + iv.size());
    // Each step looks at the meeting point of runs k - 1 and k, so it starts at 1. It isn't reset
    // for the next union run: both lists ascend, and earlier meeting points are already dealt
    // with.
    size_t k = 1;
    for (interval16 run : runs) {
      for (; k < iv.size() && iv[k].start <= run.last(); ++k) {
        if (iv[k - 1].last() + 1 != iv[k].start || iv[k].start <= run.start) continue;
        split.push_back(runOf(run.start, iv[k].start - 1));
        run = runOf(iv[k].start, run.last());
      }
      split.push_back(run);
    }
    runs = std::move(split);
  }
  iv = std::move(runs);
  // A known count stays exact; an unset one stays unset.
  if (card.load(std::memory_order_relaxed) > 0) card.store(count, std::memory_order_relaxed);
}

ContainerPtr runContainer16::inplaceUnion(const runContainer16& b) {
  if (&b == this || b.iv.empty()) return self();
  int64_t count = 0;
  // This fills count as well as returning the runs, so it must finish before count is passed on;
  // it stands as its own statement for that reason.
  std::vector<interval16> runs = maximalUnionRuns(b, count);
  takeUnionInPlace(std::move(runs), count);
  return self();
}

// Through the words: the receiver's runs set into a copy of the operand's,
// whose maximal runs are then listed at once.
ContainerPtr runContainer16::addBitsOf(const bitmapContainer& b) {
  // One scratch buffer per thread, holding the previous call's bits until the copy overwrites
  // them. The runs are listed into their own vector, so nothing refers to the buffer after the
  // call.
  alignas(64) thread_local uint64_t merged[bitmapWords];
  std::copy(b.words().begin(), b.words().end(), merged);
  std::span<uint64_t> words(merged, bitmapWords);
  for (const interval16& r : iv) setBitmapRange(words, r.start, r.last() + 1);
  bool counted = card.load(std::memory_order_relaxed) > 0;
  // Bits are counted only if the receiver had a known count; otherwise 0 is passed, which
  // takeUnionInPlace ignores.
  takeUnionInPlace(runsOfWords(merged, countRunsOfWords(merged)), counted ? static_cast<int64_t>(popcntSlice(words)) : 0);
  return self();
}

ContainerPtr runContainer16::andNotRunContainer16(const runContainer16& b) const { return AndNotRunContainer16(b); }

ContainerPtr runContainer16::andArray(const arrayContainer& a) const {
  auto answer = boost::intrusive_ptr<arrayContainer>(new arrayContainer);
  // The loop below reads iv[r] before any bounds check, so an empty receiver has to leave here.
  if (iv.empty()) return answer;
  const auto& vals = a.content;
  int m = static_cast<int>(vals.size());
  answer->content.reserve(m);
  size_t r = 0;
  int p = 0;
  while (p < m) {
    uint16_t v = vals[p];
    // Skips runs that end before v. Once none is left, the remaining array values are larger still
    // and can't match, so the answer is complete.
    while (iv[r].last() < v) {
      if (++r == iv.size()) return answer;
    }
    if (v < iv[r].start) {
      p = advanceUntil(vals, p, m, iv[r].start);
    } else {
      answer->content.push_back(v);
      ++p;
    }
  }
  return answer;
}

// Walks both lists once, with v carried from one run to the next. For runs 10-14 and 20-24 with
// {12, 17, 22}, 12 is counted, 17 ends the first run's turn and is skipped by the second, and 22
// makes 2.
int runContainer16::andArrayCardinality(const arrayContainer& a) const {
  const auto& vals = a.content;
  size_t m = vals.size();
  // Must precede the read of vals[0].
  if (m == 0) return 0;
  size_t p = 0;
  int count = 0;
  int v = vals[0];
  for (const interval16& r : iv) {
    while (v < r.start) {
      if (++p == m) return count;
      v = vals[p];
    }
    while (v <= r.last()) {
      ++count;
      if (++p == m) return count;
      v = vals[p];
    }
  }
  return count;
}

ContainerPtr runContainer16::andBitmapContainer(const bitmapContainer& b) const {
  return newBitmapContainerFromRun(*this)->andBitmap(b);
}

int runContainer16::andBitmapContainerCardinality(const bitmapContainer& b) const {
  int answer = 0;
  for (const interval16& r : iv) answer += b.getCardinalityInRange(r.start, r.last() + 1);
  return answer;
}

ContainerPtr runContainer16::orArray(const arrayContainer& a) const {
  return newBitmapContainerFromRun(*this)->orBitmap(*a.toBitmapContainer());
}

ContainerPtr runContainer16::orBitmapContainer(const bitmapContainer& b) const {
  // The in-place union writes into the bitmap just made from the runs, so neither the receiver nor
  // b changes.
  return newBitmapContainerFromRun(*this)->iorBitmap(b);
}

}  // namespace korvand::roaring
