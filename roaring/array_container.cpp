/*
 * Set operations on 16-bit values held as a sorted array without duplicates, an order that the
 * binary searches and merges here rely on. The binary operations switch on the kind of the other
 * container: two arrays go to a merge kernel, while bitmaps and runs mostly do the work themselves
 * or are first turned into bitmaps. Where a union, a range or a negation would outgrow
 * arrayDefaultMaxSize, the result becomes a bitmap. The in-place operations that return a
 * ContainerPtr may therefore hand back another container than this one, and callers must go on
 * with the returned pointer.
 */
#include "roaring/array_container.h"

#include <algorithm>
#include <cstring>

#include "pkg/cpu/cpu.h"
#include "roaring/kernels.h"
#include "roaring/kinds.h"
#include "roaring/popcount.h"

namespace korvand::roaring {

namespace {

// Index of x when present, else its insertion point.
inline int indexAtOrAfter(values16 values, uint16_t x) {
  int i = binarySearch(values, x);
  // A miss comes back as the insertion point negated, less one, so that insertion point 0 (-1)
  // differs from a hit at index 0. A miss at insertion point 3 is -4, and 4 - 1 gives 3 again.
  return i >= 0 ? i : -i - 1;
}

// A new array of the values, in one allocation with them.
boost::intrusive_ptr<arrayContainer> arrayOf(values16 values) {
  auto answer = newArrayContainerUnfilled(values.size());
  std::copy(values.begin(), values.end(), answer->content.ownedData());
  return answer;
}

// A new array of the values that kernel(out) writes at out and counts: at
// most an array's limit, which scratch on the stack holds, so that the
// array is then made at its final size in one allocation with its values.
template <class Kernel>
boost::intrusive_ptr<arrayContainer> arrayOfKernel(Kernel kernel) {
  // The buffer has no bounds check, so a kernel whose output could be longer must not come here;
  // the unions compare the combined size with the limit first.
  uint16_t scratch[arrayDefaultMaxSize];  // written by the kernel before it is read
  size_t n = static_cast<size_t>(kernel(scratch));
  return arrayOf(values16(scratch, n));
}

// The bitmap form of a union or symmetric difference of two arrays whose
// combined size passed the array limit: an array again when the result fits.
ContainerPtr bitmapOrArrayForm(boost::intrusive_ptr<bitmapContainer> bc) {
  // The callers set bits straight in the words, so the cardinality has to be counted before it can
  // be compared.
  bc->computeCardinality();
  if (bc->cardinality > arrayDefaultMaxSize) return bc;
  return bc->toArrayContainer();
}

}  // namespace

// Compares the values pairwise and stops at the first difference. Values left over in b once a has
// run out are not noticed, so both must have the same cardinality, which equals() checks before it
// calls this.
bool sameValues(const container& a, const container& b) {
  auto ia = a.getShortIterator();
  auto ib = b.getShortIterator();
  while (ia->hasNext()) {
    if (!ib->hasNext() || ia->next() != ib->next()) return false;
  }
  return true;
}

// The separator follows each value, the last one too: 1 and 2 print as "{1, 2, }".
std::string arrayContainer::String() const {
  std::string out = "{";
  for (uint16_t v : content) fmt::format_to(std::back_inserter(out), "{}, ", v);
  out += "}";
  return out;
}

// Splits the shifted values over two containers: sums below maxCapacity go to low, the others to
// high, less maxCapacity. As content ascends, plain appends keep both sorted. Either may be left
// empty, but neither is null.
std::array<ContainerPtr, 2> arrayContainer::addOffset(uint16_t offset) const {
  auto low = boost::intrusive_ptr<arrayContainer>(new arrayContainer);
  auto high = boost::intrusive_ptr<arrayContainer>(new arrayContainer);
  for (uint16_t v : content) {
    // Summed in 32 bits because the result may not fit in 16: 65530 + 10 is 65540.
    uint32_t shifted = static_cast<uint32_t>(v) + offset;
    if (shifted < static_cast<uint32_t>(maxCapacity)) {
      low->content.push_back(static_cast<uint16_t>(shifted));
    } else {
      high->content.push_back(static_cast<uint16_t>(shifted - maxCapacity));
    }
  }
  return {low, high};
}

ContainerPtr arrayContainer::and_(const container& other) const {
  switch (other.containerType()) {
    case contype::array:
      return andArray(asArray(other));
    case contype::bitmap:
      return asBitmap(other).andArray(*this);
    case contype::run:
      // A full run holds each possible value, so the intersection is this array; it is cloned
      // because the method is const and hands out a container of its own.
      if (other.isFull()) return clone();
      return asRun(other).andArray(*this);
  }
  unsupportedContainer();
}

int arrayContainer::andCardinality(const container& other) const {
  switch (other.containerType()) {
    case contype::array:
      return intersection2by2Cardinality(content, asArray(other).content);
    case contype::bitmap:
      return asBitmap(other).andArrayCardinality(*this);
    case contype::run:
      return asRun(other).andArrayCardinality(*this);
  }
  unsupportedContainer();
}

ContainerPtr arrayContainer::andNot(const container& other) const {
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

ContainerPtr arrayContainer::clone() const { return arrayOf(content); }

// Two arrays are equal when their contents are. Against another kind the cardinalities are
// compared first, which is cheaper than walking the values and is also what sameValues needs.
bool arrayContainer::equals(const container& other) const {
  if (other.containerType() == contype::array) {
    if (&other == this) return true;
    return content == asArray(other).content;
  }
  if (other.getCardinality() != getCardinality()) return false;
  return sameValues(*this, other);
}

// out needs room for i + content.size() entries; subspan does not check this.
void arrayContainer::fillLeastSignificant16bits(std::span<uint32_t> out, size_t i, uint32_t mask) const {
  widenValues(content.span(), mask, out.subspan(i, content.size()).data());
}

std::unique_ptr<manyIterable> arrayContainer::getManyIterator() const {
  return std::make_unique<manyIterator>(content);
}
std::unique_ptr<shortIterable> arrayContainer::getReverseIterator() const {
  return std::make_unique<reverseIterator>(content);
}
std::unique_ptr<shortIterable> arrayContainer::getShortIterator() const {
  return std::make_unique<shortIterator>(content);
}

// Hands out as many values as buf holds or as are left, and moves loc on so that the next call
// resumes there. With 10 values and a buf of 4, the calls return 4, 4, 2 and then 0, which marks
// the end.
int manyIterator::nextMany(uint32_t high, std::span<uint32_t> buf) {
  size_t n = std::min(buf.size(), slice.size() - static_cast<size_t>(loc));
  widenValues(slice.subspan(static_cast<size_t>(loc), n), high, buf.data());
  loc += static_cast<int64_t>(n);
  return static_cast<int>(n);
}

// Returns false when x was there already. The array limit is not looked at here;
// iaddReturnMinimized is the one that changes to a bitmap.
bool arrayContainer::insert(uint16_t x) {
  int i = binarySearch(content, x);
  if (i >= 0) return false;
  content.insert(content.begin() + (-i - 1), x);
  return true;
}

ContainerPtr arrayContainer::iaddReturnMinimized(uint16_t x) {
  size_t n = content.size();
  // Values that arrive in ascending order are appended without a search. A full array must not
  // take this path, as it may have to become a bitmap below.
  if (n > 0 && n < arrayDefaultMaxSize && content.back() < x) {
    content.push_back(x);
    return self();
  }
  int i = binarySearch(content, x);
  if (i >= 0) return self();
  // Tested only after the search, so that adding a value already present leaves a full array as it
  // is.
  if (n >= arrayDefaultMaxSize) {
    auto bc = toBitmapContainer();
    // x is known to be absent, so the count rises by exactly one. Value 130 sets bit 2 of word 2.
    bc->bitmap[x / 64] |= uint64_t{1} << (x % 64);
    bc->cardinality++;
    return bc;
  }
  content.insert(content.begin() + (-i - 1), x);
  return self();
}

// Adds [first, endx). endx is an int because it can be one past the largest 16-bit value; endx - 1
// fits again. The members from indexstart up to, but not including, indexend lie inside the range
// and are replaced by it.
ContainerPtr arrayContainer::iaddRange(int first, int endx) {
  if (first >= endx) return self();
  int n = getCardinality();
  int indexstart = indexAtOrAfter(content, static_cast<uint16_t>(first));
  int lastIndex = binarySearch(content, static_cast<uint16_t>(endx - 1));
  int indexend = lastIndex >= 0 ? lastIndex + 1 : -lastIndex - 1;
  int rangeLength = endx - first;
  // With content {2, 5, 9} and the range [4, 8), indexstart is 1, indexend 2 and rangeLength 4, so
  // newCount is 3 - 1 + 4 = 6: {2, 4, 5, 6, 7, 9}.
  int newCount = n - (indexend - indexstart) + rangeLength;
  if (newCount > arrayDefaultMaxSize) {
    auto bc = toBitmapContainer();
    bc->cardinality += setBitmapRangeAndCardinalityChange(bc->words(), first, endx);
    return bc;
  }
  int tail = n - indexend;
  // Without enough room, the parts before and after the range go straight to their final places in
  // new storage, leaving a gap for the range.
  if (content.capacity() < static_cast<size_t>(newCount)) {
    std::vector<uint16_t> storage(newCount);
    std::copy_n(content.begin(), indexstart, storage.begin());
    std::copy_n(content.begin() + indexend, tail, storage.begin() + (indexstart + rangeLength));
    content.swap(storage);
  } else {
    // newCount is at least n, since the range replaces no more members than it has values. The
    // resize thus cuts nothing off and must come before the move, which writes up to the new end.
    // The tail may overlap its new place, hence memmove.
    content.resize(newCount);
    if (tail > 0) {
      std::memmove(content.data() + indexstart + rangeLength, content.data() + indexend, tail * sizeof(uint16_t));
    }
  }
  // Filled last in both cases: before the tail has moved, these slots may still hold its values.
  for (int k = 0; k < rangeLength; ++k) content[indexstart + k] = static_cast<uint16_t>(first + k);
  return self();
}

ContainerPtr arrayContainer::iand(const container& other) {
  switch (other.containerType()) {
    case contype::array: {
      // The result is written over content itself, which has room for it because an intersection
      // is no longer than either input.
      int count = intersection2by2(content, asArray(other).content, content.data());
      content.shrinkTo(count);
      return self();
    }
    case contype::bitmap:
      return iandBitmap(asBitmap(other));
    case contype::run:
      if (other.isFull()) return self();
      // The result need not be this container, unlike in the array and bitmap cases.
      return asRun(other).andArray(*this);
  }
  unsupportedContainer();
}

ContainerPtr arrayContainer::iandNot(const container& other) {
  switch (other.containerType()) {
    case contype::array: {
      int count = difference(content, asArray(other).content, content.data());
      content.shrinkTo(count);
      return self();
    }
    case contype::bitmap:
      return iandNotBitmap(asBitmap(other));
    case contype::run:
      return iandNotRun16(asRun(other));
  }
  unsupportedContainer();
}

namespace {
// Members of [first, last] among values: [startIndex, lastIndex].
struct rangeMembers {
  int startIndex;
  int lastIndex;
  int current;    // members inside the range
  int newValues;  // values of the range that are not members
};

rangeMembers membersOf(values16 values, int first, int last) {
  rangeMembers r;
  r.startIndex = indexAtOrAfter(values, static_cast<uint16_t>(first));
  int i = binarySearch(values, static_cast<uint16_t>(last));
  // On a miss, -i - 2 is the insertion point less one, the last value below the end of the range.
  // For {2, 5, 9} and [6, 8], startIndex is 2 and lastIndex 1, so current is 0 and newValues 3; an
  // empty span of members needs no special case.
  r.lastIndex = i >= 0 ? i : -i - 2;
  r.current = r.lastIndex - r.startIndex + 1;
  r.newValues = (last - first + 1) - r.current;
  return r;
}
}  // namespace

// Flips membership inside [first, endx). An empty range changes nothing, but the caller still gets
// a copy; notClose takes the last value inclusively.
ContainerPtr arrayContainer::not_(int first, int endx) const {
  if (first >= endx) return clone();
  return notClose(first, endx - 1);
}

ContainerPtr arrayContainer::notClose(int first, int last) const {
  if (last < first) return clone();
  rangeMembers r = membersOf(content, first, last);
  int n = getCardinality();
  // Members in the range leave and the missing values come in. For {2, 5, 9} and [4, 7] that is 3
  // + 3 - 1 = 5: {2, 4, 6, 7, 9}. The size is known before anything is built, so an oversized
  // result goes to a bitmap at once.
  int newCount = n + r.newValues - r.current;
  if (newCount > arrayDefaultMaxSize) return toBitmapContainer()->inot(first, last + 1);
  auto answer = boost::intrusive_ptr<arrayContainer>(new arrayContainer);
  auto& out = answer->content;
  out.reserve(newCount);
  out.insert(out.end(), content.begin(), content.begin() + r.startIndex);
  int member = r.startIndex;
  // v is an int so that the loop ends even when last is 65535; a 16-bit counter would wrap to 0.
  for (int v = first; v <= last; ++v) {
    if (member <= r.lastIndex && content[member] == v) {
      ++member;
    } else {
      out.push_back(static_cast<uint16_t>(v));
    }
  }
  out.insert(out.end(), content.begin() + (r.lastIndex + 1), content.end());
  return answer;
}

ContainerPtr arrayContainer::inot(int first, int endx) {
  if (first >= endx) return self();
  return inotClose(first, endx - 1);
}

// In-place form of notClose. The values after the range must shift by change, and the sign of
// change decides whether that happens before or after the range is rewritten.
ContainerPtr arrayContainer::inotClose(int first, int last) {
  if (last < first) return self();
  rangeMembers r = membersOf(content, first, last);
  int n = getCardinality();
  std::vector<uint16_t> buffer(r.newValues);
  int change = r.newValues - r.current;
  int newCount = n + change;
  if (change > 0) {
    if (newCount > arrayDefaultMaxSize) return toBitmapContainer()->inot(first, last + 1);
    content = copyOf(content, newCount);
    // When growing, the tail moves up first, or the longer negated range would overwrite it. It
    // goes from the back so that each value is read before its slot is reused; the members in the
    // range stay untouched for negateRange.
    for (int i = n - 1; i > r.lastIndex; --i) content[i + change] = content[i];
    negateRange(content, buffer, r.startIndex, r.lastIndex, first, last + 1);
  } else {
    // When not growing, the negated values fit into the slots of the old members, so they are
    // written first and the tail then closes the gap from the front.
    negateRange(content, buffer, r.startIndex, r.lastIndex, first, last + 1);
    if (change < 0) {
      // change is negative, so i - change reads further on. The first read is at lastIndex + 1,
      // the start of the tail.
      for (int i = r.startIndex + r.newValues; i < newCount; ++i) content[i] = content[i - change];
    }
    content.shrinkTo(newCount);
  }
  return self();
}

// Writes the values of [startRange, lastRange) missing among values[startIndex..lastIndex] from
// startIndex on. lastRange is exclusive while lastIndex is inclusive. The buffer must have exactly
// as many slots as there are missing values, and values must have room for them. They are gathered
// in the buffer first because writing directly could overwrite members still to be compared.
void negateRange(std::span<uint16_t> values, std::span<uint16_t> buffer, int startIndex, int lastIndex,
                 int startRange, int lastRange) {
  size_t written = 0;
  int v = startRange;
  int member = startIndex;
  // Counts on past the end of the buffer without writing, so that a wrong size is caught by the
  // check below and not by an overrun.
  auto put = [&](int value) {
    if (written < buffer.size()) buffer[written] = static_cast<uint16_t>(value);
    ++written;
  };
  for (; v < lastRange && member <= lastIndex; ++v) {
    if (values[member] == v) {
      ++member;
    } else {
      put(v);
    }
  }
  for (; v < lastRange; ++v) put(v);
  if (written != buffer.size()) fatal("negateRange: internal bug");
  std::copy(buffer.begin(), buffer.end(), values.begin() + startIndex);
}

bool arrayContainer::intersects(const container& other) const {
  switch (other.containerType()) {
    case contype::array:
      return intersects2by2(content, asArray(other).content);
    case contype::bitmap:
      return asBitmap(other).intersectsArray(*this);
    case contype::run:
      return other.intersects(*this);
  }
  unsupportedContainer();
}

ContainerPtr arrayContainer::ior(const container& other) {
  switch (other.containerType()) {
    case contype::array:
      return iorArray(asArray(other));
    case contype::bitmap:
      // Builds the union from the bitmap's side and leaves this array as it was; only the returned
      // container holds the result.
      return asBitmap(other).orArray(*this);
    case contype::run:
      if (other.isFull()) return other.clone();
      return iorRun16(asRun(other));
  }
  unsupportedContainer();
}

bool arrayContainer::iremove(uint16_t x) {
  int i = binarySearch(content, x);
  if (i < 0) return false;
  content.erase(content.begin() + i);
  return true;
}

ContainerPtr arrayContainer::iremoveRange(int first, int endx) {
  if (first >= endx) return self();
  int indexstart = indexAtOrAfter(content, static_cast<uint16_t>(first));
  int lastIndex = binarySearch(content, static_cast<uint16_t>(endx - 1));
  // One past the last member to erase. For {2, 5, 9} and [5, 10), indexstart is 1 and indexend 3,
  // so 5 and 9 go. With no members in the range both are equal and erase does nothing.
  int indexend = lastIndex >= 0 ? lastIndex + 1 : -lastIndex - 1;
  content.erase(content.begin() + indexstart, content.begin() + indexend);
  return self();
}

// Whether x was present does not matter here, and an array that shrinks can stay an array.
ContainerPtr arrayContainer::iremoveReturnMinimized(uint16_t x) {
  iremove(x);
  return self();
}

ContainerPtr arrayContainer::lazyIOR(const container& other) {
  switch (other.containerType()) {
    case contype::array:
      return iorArray(asArray(other));
    case contype::bitmap:
      return iorBitmap(asBitmap(other));
    case contype::run:
      return ior(other);
  }
  unsupportedContainer();
}

ContainerPtr arrayContainer::lazyOR(const container& other) const {
  switch (other.containerType()) {
    case contype::array:
      return lazyorArray(asArray(other));
    case contype::bitmap:
      return asBitmap(other).lazyORArray(*this);
    case contype::run:
      return or_(other);
  }
  unsupportedContainer();
}

// A run starts at each value that is not its predecessor plus one: {1, 2, 3, 7, 8} has 2. Values
// that are out of order or repeated end the program through fatal.
int arrayContainer::numberOfRuns() const {
  if (content.empty()) return 0;
  // Counted without branches, many values a step where the processor has
  // the vector unit; a broken order is looked for only once the pass has
  // seen one, and reported at its first place as before.
  const uint16_t* v = content.data();
  size_t n = content.size(), i = 1;
  int runs = 1;
  unsigned broken = 0;
#if defined(__x86_64__)
  if (n > 16 && cpu::atLeast(cpu::Level::avx2)) broken = countRunStartsWide(v, n, i, runs);
#endif
  for (; i < n; ++i) {
    // The sum is computed as an int, so 65535 + 1 does not wrap and match a 0.
    runs += static_cast<int>(v[i]) != v[i - 1] + 1;
    broken |= v[i] <= v[i - 1];
  }
  for (i = 1; broken != 0 && i < n; ++i) {
    if (v[i] < v[i - 1]) fatal("then fundamental arrayContainer assumption of sorted ac.content was broken");
    if (v[i] == v[i - 1]) fatal("then fundamental arrayContainer assumption of deduplicated content was broken");
  }
  return runs;
}

ContainerPtr arrayContainer::or_(const container& other) const {
  switch (other.containerType()) {
    case contype::array:
      return orArray(asArray(other));
    case contype::bitmap:
      return asBitmap(other).orArray(*this);
    case contype::run:
      if (other.isFull()) return other.clone();
      return asRun(other).orArray(*this);
  }
  unsupportedContainer();
}

int arrayContainer::orCardinality(const container& other) const {
  switch (other.containerType()) {
    case contype::array:
      return union2by2Cardinality(content, asArray(other).content);
    case contype::bitmap:
      return asBitmap(other).orArrayCardinality(*this);
    case contype::run:
      // Members of both are counted twice by the sum and so taken off once: 5 + 10 with 3 in
      // common gives 12.
      return getCardinality() + other.getCardinality() - asRun(other).andArrayCardinality(*this);
  }
  unsupportedContainer();
}

// The number of values not above x. In {2, 5, 9}, 5 is found at index 1 and gives 2; 6 is missing
// with insertion point 2 and also gives 2; 1 gives 0.
int arrayContainer::rank(uint16_t x) const {
  int i = binarySearch(content, x);
  return i >= 0 ? i + 1 : -i - 1;
}

// Picks the smallest form by size: 4 per run plus 2, against 2 per value or the bitmap's size,
// with ties going to runs. Ten consecutive values cost 6 as a run and 20 as an array; {1, 3, 5}
// costs 14 against 6 and stays an array.
ContainerPtr arrayContainer::toEfficientContainer() {
  int runSize = 4 * numberOfRuns() + 2;
  int arraySize = 2 * getCardinality();
  if (runSize <= std::min(arraySize, bitmapSizeForChoice)) return newRunContainer16FromArray(*this);
  if (getCardinality() <= arrayDefaultMaxSize) return self();
  return toBitmapContainer();
}

ContainerPtr arrayContainer::xor_(const container& other) const {
  switch (other.containerType()) {
    case contype::array:
      return xorArray(asArray(other));
    case contype::bitmap:
      return asBitmap(other).xorArray(*this);
    case contype::run:
      // Symmetric difference does not depend on the order of operands, so the run can do the work.
      return other.xor_(*this);
  }
  unsupportedContainer();
}

// Makes a new bitmap on each call, which is why callers here can change it in place without
// touching this array.
boost::intrusive_ptr<bitmapContainer> arrayContainer::toBitmapContainer() const {
  auto bc = boost::intrusive_ptr<bitmapContainer>(new bitmapContainer);
  bc->loadData(*this);
  return bc;
}

ContainerPtr arrayContainer::orArray(const arrayContainer& other) const {
  size_t maxCard = content.size() + other.content.size();
  // maxCard counts common values twice, so it is only an upper bound. Passing the limit means the
  // result might not fit, and bitmapOrArrayForm decides once the true count is known.
  if (maxCard > arrayDefaultMaxSize) {
    auto bc = boost::intrusive_ptr<bitmapContainer>(new bitmapContainer);
    for (uint16_t v : other.content) bc->bitmap[v / 64] |= uint64_t{1} << (v % 64);
    for (uint16_t v : content) bc->bitmap[v / 64] |= uint64_t{1} << (v % 64);
    return bitmapOrArrayForm(bc);
  }
  return arrayOfKernel([&](uint16_t* out) { return union2by2(content, other.content, out); });
}

ContainerPtr arrayContainer::iorArray(const arrayContainer& other) {
  // A union with itself changes nothing, and the path below would shift the values of other while
  // it still has to read them.
  if (&other == this) return self();
  size_t n = content.size(), m = other.content.size();
  size_t maxCard = n + m;
  if (maxCard > arrayDefaultMaxSize) return orArray(other);
  if (content.capacity() < maxCard) {
    // New storage with room for maxCard, filled once from a merge on the
    // stack: the old values are neither moved up first nor, when they sit
    // beside the container or in a view, copied out only to be dropped.
    uint16_t scratch[arrayDefaultMaxSize];  // written by the merge before it is read
    size_t count = static_cast<size_t>(union2by2(content.span(), other.content, scratch));
    std::vector<uint16_t> storage;
    storage.reserve(maxCard);
    storage.assign(scratch, scratch + count);
    content = std::move(storage);
    return self();
  }
  content.resize(maxCard);
  // Moves the old values to the end, leaving m free slots in front. After p own values and q of
  // other, at most p + q are written, which is no more than m + p, where the next unread own value
  // sits.
  if (n > 0) std::memmove(content.data() + m, content.data(), n * sizeof(uint16_t));
  // The merge writes only positions it has already read from.
  int count = union2by2(values16(content.data() + m, n), other.content, content.data());
  // Common values were merged into one, so count may be below maxCard.
  content.shrinkTo(count);
  return self();
}

ContainerPtr arrayContainer::lazyorArray(const arrayContainer& other) const {
  size_t maxCard = content.size() + other.content.size();
  if (maxCard > 1024) {
    auto bc = boost::intrusive_ptr<bitmapContainer>(new bitmapContainer);
    for (uint16_t v : other.content) bc->bitmap[v / 64] |= uint64_t{1} << (v % 64);
    for (uint16_t v : content) bc->bitmap[v / 64] |= uint64_t{1} << (v % 64);
    // Marks the cardinality as not counted. Unlike orArray, this neither counts nor goes back to
    // an array, so the count must be computed before anything relies on it.
    bc->cardinality = -1;
    return bc;
  }
  return arrayOfKernel([&](uint16_t* out) { return union2by2(content, other.content, out); });
}

ContainerPtr arrayContainer::andArray(const arrayContainer& other) const {
  return arrayOfKernel([&](uint16_t* out) { return intersection2by2(content, other.content, out); });
}

ContainerPtr arrayContainer::xorArray(const arrayContainer& other) const {
  size_t maxCard = content.size() + other.content.size();
  if (maxCard > arrayDefaultMaxSize) {
    auto bc = boost::intrusive_ptr<bitmapContainer>(new bitmapContainer);
    // Toggling makes a value found in both arrays cancel out, where the union sets its bit twice.
    for (uint16_t v : other.content) bc->bitmap[v / 64] ^= uint64_t{1} << (v % 64);
    for (uint16_t v : content) bc->bitmap[v / 64] ^= uint64_t{1} << (v % 64);
    return bitmapOrArrayForm(bc);
  }
  return arrayOfKernel([&](uint16_t* out) { return exclusiveUnion2by2(content, other.content, out); });
}

ContainerPtr arrayContainer::andNotArray(const arrayContainer& other) const {
  return arrayOfKernel([&](uint16_t* out) { return difference(content, other.content, out); });
}

namespace {
// Keeps, in order and in place, the values whose bit in words equals keep.
void keepByBit(valueStore<uint16_t>& values, const bitmapContainer& bc, uint64_t keep) {
  size_t pos = 0;
  for (uint16_t v : values) {
    // Each value is written, but pos moves on only for a kept one, so the next value overwrites a
    // rejected one, without a branch. With {3, 8, 12}, bits set for 8 and 12 and keep 1, 8
    // replaces 3 in slot 0, 12 goes to slot 1 and pos ends at 2. pos never passes the value being
    // read.
    values[pos] = v;
    pos += bc.bitValue(v) == keep;
  }
  values.shrinkTo(pos);
}
}  // namespace

ContainerPtr arrayContainer::iandBitmap(const bitmapContainer& other) {
  keepByBit(content, other, 1);
  return self();
}

ContainerPtr arrayContainer::iandNotBitmap(const bitmapContainer& other) {
  keepByBit(content, other, 0);
  return self();
}

ContainerPtr arrayContainer::andNotBitmap(const bitmapContainer& other) const {
  // Works on a copy because keepByBit changes its array in place.
  auto answer = boost::intrusive_ptr<arrayContainer>(new arrayContainer(content));
  keepByBit(answer->content, other, 0);
  return answer;
}

ContainerPtr arrayContainer::iorBitmap(const bitmapContainer& other) {
  auto form = toBitmapContainer();
  (void)form->iorBitmap(other);  // the form holds the union whatever comes back
  // Too large for an array: the bitmap is returned and this array keeps its old values. Otherwise
  // the union is copied back and this container stays in use.
  if (form->cardinality > arrayDefaultMaxSize) return form;
  content = form->toArrayContainer()->content;
  return self();
}

// Both sides are turned into bitmaps, and the result goes by the same size rule as in iorBitmap.
ContainerPtr arrayContainer::iorRun16(const runContainer16& other) {
  auto form = toBitmapContainer();
  (void)form->iorBitmap(*other.toBitmapContainer());
  if (form->cardinality > arrayDefaultMaxSize) return form;
  content = form->toArrayContainer()->content;
  return self();
}

ContainerPtr arrayContainer::andNotRun16(const runContainer16& other) const {
  return toBitmapContainer()->andNotBitmap(*other.toBitmapContainer());
}

// No size check is needed, as taking values away cannot make the array longer; the result is
// written back and this container is returned.
ContainerPtr arrayContainer::iandNotRun16(const runContainer16& other) {
  auto form = toBitmapContainer();
  (void)form->iandNotBitmapSurely(*other.toBitmapContainer());
  content = form->toArrayContainer()->content;
  return self();
}

}  // namespace korvand::roaring
