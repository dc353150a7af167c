#include "roaring/roaring.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <utility>

#include "roaring/kinds.h"
#include "roaring/large_results.h"

namespace korvand::roaring {

namespace {
constexpr uint64_t maxUint32 = 0xffffffffULL;

inline uint16_t highbits(uint64_t x) { return static_cast<uint16_t>(x >> 16); }
inline uint16_t lowbits(uint64_t x) { return static_cast<uint16_t>(x & 0xffff); }

// A new container of one value, with room for the few that the smallest
// heap block holds anyway, so that the next additions do not move it.
ContainerPtr singleValue(uint16_t low) {
  std::vector<uint16_t> values;
  values.reserve(12);
  values.push_back(low);
  return new arrayContainer(std::move(values));
}

// getCardinality by the container's kind, without a virtual call: walks
// over many containers ask it once for each. An array keeps its count where
// a bitmap does, so that the two kinds take one load and no branch between
// them; only a run container, whose count may have to be summed, is asked.
inline int countOf(const container& c) {
  if (c.containerType() == contype::run) [[unlikely]] return c.getCardinality();
  return c.containerType() == contype::bitmap ? asBitmap(c).cardinality : static_cast<int>(asArray(c).content.size());
}

// Adds low to the writable container i; true if it was absent. Only an array
// at its limit and a bitmap one value short of full can change kind, so the
// other additions keep the container and touch no reference count.
bool addToContainer(roaringArray& ra, int i, uint16_t low) {
  container* c = ra.getContainerAtIndex(i).get();
  switch (c->containerType()) {
    case contype::array: {
      auto& a = static_cast<arrayContainer&>(*c);
      if (a.content.size() < arrayDefaultMaxSize) return a.iadd(low);
      break;
    }
    case contype::bitmap: {
      auto& b = static_cast<bitmapContainer&>(*c);
      if (b.cardinality != maxCapacity - 1) return b.iadd(low);
      break;
    }
    case contype::run:
      return static_cast<runContainer16&>(*c).Add(low);
  }
  int before = c->getCardinality();
  ContainerPtr result = c->iaddReturnMinimized(low);
  bool added = result->getCardinality() > before;
  if (result.get() != c) ra.setContainerAtIndex(i, std::move(result));
  return added;
}

// The container range [first, last] of key hb within [start, last value].
struct chunkRange {
  int first;
  int last;
};
chunkRange rangeInKey(uint32_t hb, uint64_t start, uint64_t lastValue) {
  return {hb == highbits(start) ? lowbits(start) : 0, hb == highbits(lastValue) ? lowbits(lastValue) : 0xffff};
}
}  // namespace

Bitmap NewBitmap() { return Bitmap{}; }

Bitmap BitmapOf(std::span<const uint32_t> values) {
  Bitmap b;
  b.AddMany(values);
  return b;
}

namespace {
// Every addition but the one that Bitmap::Add takes itself. Kept apart so
// that the short path saves no registers for this one.
[[gnu::noinline]] void addAnywhere(roaringArray& ra, uint32_t x) {
  // Additions in ascending order land in the last container: no search.
  int n = ra.size();
  int i = n > 0 && ra.keys[n - 1] == highbits(x) ? n - 1 : ra.getIndex(highbits(x));
  if (i >= 0) {
    ra.getWritableContainerAtIndex(i);
    addToContainer(ra, i, lowbits(x));
  } else {
    ra.insertNewKeyValueAt(-i - 1, highbits(x), singleValue(lowbits(x)));
  }
}
}  // namespace

void Bitmap::Add(uint32_t x) {
  auto& ra = highlowcontainer;
  size_t n = ra.keys.size();
  if (n > 0 && ra.keys[n - 1] == highbits(x) && !ra.needCopyOnWrite[n - 1]) [[likely]] {
    // Into the last container, when it is a bitmap that stays one (not one
    // value short of full): the bit is set here, without a call; when it is
    // an array with room that x goes at the end of, x is appended.
    container* c = ra.containers[n - 1].get();
    if (c->containerType() == contype::bitmap) {
      auto& b = static_cast<bitmapContainer&>(*c);
      if (b.cardinality != maxCapacity - 1 && !b.bitmap.isView()) {
        b.addOwned(lowbits(x));
        return;
      }
    } else if (c->containerType() == contype::array) {
      auto& values = static_cast<arrayContainer&>(*c).content;
      size_t m = values.size();
      if (m > 0 && m < arrayDefaultMaxSize && std::as_const(values).back() < lowbits(x) && values.hasRoom()) {
        return values.appendInRoom(lowbits(x));
      }
    }
  }
  addAnywhere(ra, x);
}

bool Bitmap::CheckedAdd(uint32_t x) {
  auto& ra = highlowcontainer;
  int i = ra.getIndex(highbits(x));
  if (i < 0) {
    ra.insertNewKeyValueAt(-i - 1, highbits(x), singleValue(lowbits(x)));
    return true;
  }
  ra.getWritableContainerAtIndex(i);
  return addToContainer(ra, i, lowbits(x));
}

namespace {

// The low halves of values[0..n), which share one key, when they strictly
// ascend; false at the first step that does not.
bool strictlyAscendingLows(std::span<const uint32_t> values, std::vector<uint16_t>& lows) {
  lows.resize(values.size());
  unsigned faults = 0;
  lows[0] = lowbits(values[0]);
  for (size_t k = 1; k < values.size(); ++k) {
    lows[k] = lowbits(values[k]);
    faults |= values[k] <= values[k - 1];
  }
  return faults == 0;
}

// A new container of strictly ascending low halves, of the kind that adding
// them one by one to an empty array container ends with: an array up to the
// array limit, a bitmap beyond it, the full run when all are there.
ContainerPtr containerOfAscending(std::vector<uint16_t> lows) {
  if (lows.size() <= arrayDefaultMaxSize) return new arrayContainer(std::move(lows));
  if (lows.size() == maxCapacity) return fullRunContainer();
  auto* bc = new bitmapContainer;
  std::span<uint64_t> words = bc->words();
  for (uint16_t v : lows) words[v / 64] |= uint64_t{1} << (v % 64);
  bc->cardinality = static_cast<int>(lows.size());
  return bc;
}

}  // namespace

void Bitmap::AddMany(std::span<const uint32_t> values) {
  auto& ra = highlowcontainer;
  std::vector<uint16_t> lows;
  size_t k = 0;
  while (k < values.size()) {
    // The values from k that share k's key.
    uint32_t high = values[k] >> 16;
    size_t end = k + 1;
    while (end < values.size() && values[end] >> 16 == high) ++end;
    std::span<const uint32_t> group = values.subspan(k, end - k);
    k = end;
    int n = ra.size();
    int i = n > 0 && ra.keys[n - 1] == high ? n - 1 : ra.getIndex(static_cast<uint16_t>(high));
    if (i < 0 && strictlyAscendingLows(group, lows)) {
      ra.insertNewKeyValueAt(-i - 1, static_cast<uint16_t>(high), containerOfAscending(std::move(lows)));
      lows = {};
      continue;
    }
    size_t from = 0;
    if (i < 0) {
      Add(group[0]);
      i = ra.getIndex(static_cast<uint16_t>(high));
      from = 1;
    } else {
      ra.getWritableContainerAtIndex(i);
    }
    // Each value as the one-by-one addition takes it; only an array at its
    // limit and a bitmap one short of full change kind on the way.
    for (size_t j = from; j < group.size(); ++j) addToContainer(ra, i, lowbits(group[j]));
  }
}

void Bitmap::AddRange(uint64_t start, uint64_t end) {
  if (start >= end) return;
  if (end - 1 > maxUint32) fatal("rangeEnd-1 > MaxUint32");
  uint64_t lastValue = end - 1;
  auto& ra = highlowcontainer;
  for (uint32_t hb = highbits(start); hb <= highbits(lastValue); ++hb) {
    chunkRange r = rangeInKey(hb, start, lastValue);
    int i = ra.getIndex(static_cast<uint16_t>(hb));
    if (i >= 0) {
      ContainerPtr c = ra.getWritableContainerAtIndex(i);
      ra.setContainerAtIndex(i, c->iaddRange(r.first, r.last + 1));
    } else {
      ra.insertNewKeyValueAt(-i - 1, static_cast<uint16_t>(hb), roaringArray::rangeOfOnes(r.first, r.last));
    }
  }
}

void Bitmap::Flip(uint64_t start, uint64_t end) {
  if (end > maxUint32 + 1) fatal("rangeEnd > MaxUint32+1");
  if (start > maxUint32 + 1) fatal("rangeStart > MaxUint32+1");
  if (start >= end) return;
  uint64_t lastValue = end - 1;
  auto& ra = highlowcontainer;
  for (uint32_t hb = highbits(start); hb <= highbits(lastValue); ++hb) {
    chunkRange r = rangeInKey(hb, start, lastValue);
    int i = ra.getIndex(static_cast<uint16_t>(hb));
    if (i >= 0) {
      ContainerPtr c = ra.getWritableContainerAtIndex(i);
      ContainerPtr flipped = c->inot(r.first, r.last + 1);
      if (flipped->getCardinality() > 0) {
        ra.setContainerAtIndex(i, flipped);
      } else {
        ra.removeAtIndex(i);
      }
    } else {
      ra.insertNewKeyValueAt(-i - 1, static_cast<uint16_t>(hb), roaringArray::rangeOfOnes(r.first, r.last));
    }
  }
}

void Bitmap::Remove(uint32_t x) { (void)CheckedRemove(x); }

bool Bitmap::CheckedRemove(uint32_t x) {
  auto& ra = highlowcontainer;
  int i = ra.getIndex(highbits(x));
  if (i < 0) return false;
  ContainerPtr c = ra.getWritableContainerAtIndex(i);
  int before = c->getCardinality();
  ContainerPtr after = c->iremoveReturnMinimized(lowbits(x));
  ra.setContainerAtIndex(i, after);
  if (after->getCardinality() == 0) {
    ra.removeAtIndex(i);
    return true;
  }
  return after->getCardinality() < before;
}

void Bitmap::RemoveRange(uint64_t start, uint64_t end) {
  if (start >= end) return;
  if (end > maxUint32 + 1) end = maxUint32 + 1;
  if (start > maxUint32) return;
  auto& ra = highlowcontainer;
  uint64_t last = end - 1;
  uint16_t hbStart = highbits(start), hbLast = highbits(last);
  int lbStart = lowbits(start), lbLast = lowbits(last);
  if (hbStart == hbLast) {
    int i = ra.getIndex(hbStart);
    if (i < 0) return;
    ContainerPtr c = ra.getWritableContainerAtIndex(i);
    ContainerPtr cut = c->iremoveRange(lbStart, lbLast + 1);
    if (cut->getCardinality() > 0) {
      ra.setContainerAtIndex(i, cut);
    } else {
      ra.removeAtIndex(i);
    }
    return;
  }
  int ifirst = ra.getIndex(hbStart);
  int ilast = ra.getIndex(hbLast);
  if (ifirst >= 0) {
    if (lbStart != 0) {
      ContainerPtr c = ra.getWritableContainerAtIndex(ifirst);
      ContainerPtr cut = c->iremoveRange(lbStart, maxCapacity);
      if (cut->getCardinality() > 0) {
        ra.setContainerAtIndex(ifirst, cut);
        ++ifirst;
      }
    }
  } else {
    ifirst = -ifirst - 1;
  }
  if (ilast >= 0) {
    if (lbLast != 0xffff) {
      ContainerPtr c = ra.getWritableContainerAtIndex(ilast);
      ContainerPtr cut = c->iremoveRange(0, lbLast + 1);
      if (cut->getCardinality() > 0) {
        ra.setContainerAtIndex(ilast, cut);
      } else {
        ++ilast;
      }
    } else {
      ++ilast;
    }
  } else {
    ilast = -ilast - 1;
  }
  ra.removeIndexRange(ifirst, ilast);
}

bool Bitmap::Contains(uint32_t x) const {
  const auto& ra = highlowcontainer;
  int i = ra.findKey(highbits(x));
  if (i < 0) return false;
  // Asked by the container's kind, without a virtual call.
  const container& c = *ra.containers[i];
  switch (c.containerType()) {
    case contype::array:
      return binarySearch(asArray(c).content, lowbits(x)) >= 0;
    case contype::bitmap:
      return asBitmap(c).contains(lowbits(x));
    case contype::run:
      break;
  }
  return c.contains(lowbits(x));
}

uint64_t Bitmap::GetCardinality() const {
  // Four sums, so that the additions of neighbouring containers do not wait
  // on each other; the containers are never null, so no check on the way.
  // The list is read through a local pointer: a run container's count is a
  // virtual call, after which the vector's own pointer would be read again.
  const ContainerPtr* cs = highlowcontainer.containers.data();
  uint64_t sums[4] = {};
  size_t n = highlowcontainer.containers.size(), i = 0;
  for (; i + 4 <= n; i += 4) {
#pragma GCC unroll 4
    for (size_t j = 0; j < 4; ++j) sums[j] += static_cast<uint64_t>(countOf(*cs[i + j].get()));
  }
  for (; i < n; ++i) sums[0] += static_cast<uint64_t>(countOf(*cs[i].get()));
  return sums[0] + sums[1] + sums[2] + sums[3];
}

uint64_t Bitmap::Rank(uint32_t x) const {
  uint64_t answer = 0;
  const auto& ra = highlowcontainer;
  for (int i = 0; i < ra.size(); ++i) {
    uint16_t key = ra.getKeyAtIndex(i);
    if (key > highbits(x)) break;
    if (key < highbits(x)) {
      answer += static_cast<uint64_t>(countOf(*ra.getContainerAtIndex(i)));
    } else {
      answer += static_cast<uint64_t>(ra.getContainerAtIndex(i)->rank(lowbits(x)));
      break;
    }
  }
  return answer;
}

Result<uint32_t> Bitmap::Select(uint32_t position) const {
  uint64_t remaining = position;
  const auto& ra = highlowcontainer;
  for (int i = 0; i < ra.size(); ++i) {
    const ContainerPtr& c = ra.getContainerAtIndex(i);
    uint64_t count = static_cast<uint64_t>(countOf(*c));
    if (count > remaining) {
      return (static_cast<uint32_t>(ra.getKeyAtIndex(i)) << 16) +
             static_cast<uint32_t>(c->selectInt(static_cast<uint16_t>(remaining)));
    }
    remaining -= count;
  }
  // Past the end: the walk has counted every value.
  return fail(errorf("can't find {}th integer in a bitmap with only {} items", position, position - remaining));
}

uint32_t Bitmap::Minimum() const {
  const auto& ra = highlowcontainer;
  if (ra.size() == 0) return 0;
  return (static_cast<uint32_t>(ra.getKeyAtIndex(0)) << 16) | ra.getContainerAtIndex(0)->minimum();
}

uint32_t Bitmap::Maximum() const {
  const auto& ra = highlowcontainer;
  if (ra.size() == 0) return 0;
  int last = ra.size() - 1;
  return (static_cast<uint32_t>(ra.getKeyAtIndex(last)) << 16) | ra.getContainerAtIndex(last)->maximum();
}

Bitmap Bitmap::Clone() {
  Bitmap copy;
  copy.highlowcontainer = highlowcontainer.clone();
  return copy;
}

void adviseHugePages(const void* data, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t hugePage = uintptr_t{2} << 20;
  constexpr size_t worthFrom = 8 * hugePage;
  if (bytes < worthFrom) return;
  uintptr_t first = (reinterpret_cast<uintptr_t>(data) + hugePage - 1) & ~(hugePage - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(hugePage - 1);
  if (end > first) (void)madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

std::vector<uint32_t> Bitmap::ToArray() const {
  std::vector<uint32_t> out;
  size_t count = GetCardinality();
  out.reserve(count);
  adviseHugePages(out.data(), count * sizeof(uint32_t));
  out.resize(count);
  size_t pos = 0;
  const auto& ra = highlowcontainer;
  for (int i = 0; i < ra.size(); ++i) {
    const ContainerPtr& c = ra.getContainerAtIndex(i);
    c->fillLeastSignificant16bits(out, pos, static_cast<uint32_t>(ra.getKeyAtIndex(i)) << 16);
    pos += static_cast<size_t>(c->getCardinality());
  }
  return out;
}

std::string Bitmap::String() const {
  // The text is cut after this many values, to bound its size.
  constexpr uint64_t maxValuesShown = 262144;
  std::string out = "{";
  auto it = Iterator();
  uint64_t shown = 0;
  while (it->HasNext()) {
    uint32_t v = it->Next();
    if (shown == maxValuesShown) {
      out += ",...";
      break;
    }
    if (shown > 0) out += ',';
    fmt::format_to(std::back_inserter(out), "{}", v);
    ++shown;
  }
  out += '}';
  return out;
}

uint64_t Bitmap::GetSizeInBytes() const {
  uint64_t size = 8;
  for (const ContainerPtr& c : highlowcontainer.containers) size += static_cast<uint64_t>(c->getSizeInBytes()) + 2;
  return size;
}

Statistics Bitmap::Stats() const {
  Statistics s;
  for (const ContainerPtr& c : highlowcontainer.containers) {
    uint64_t values = static_cast<uint64_t>(c->getCardinality());
    uint64_t bytes = static_cast<uint64_t>(c->getSizeInBytes());
    s.Cardinality += values;
    ++s.Containers;
    switch (c->containerType()) {
      case contype::array:
        ++s.ArrayContainers;
        s.ArrayContainerBytes += bytes;
        s.ArrayContainerValues += values;
        break;
      case contype::bitmap:
        ++s.BitmapContainers;
        s.BitmapContainerBytes += bytes;
        s.BitmapContainerValues += values;
        break;
      case contype::run:
        ++s.RunContainers;
        s.RunContainerBytes += bytes;
        s.RunContainerValues += values;
        break;
    }
  }
  return s;
}

// Iterators read the bitmap live: they hold its array, not a copy.

namespace {

class intIterator final : public IntIterable {
 public:
  explicit intIterator(const roaringArray& ra) : ra(ra) { load(); }
  bool HasNext() override { return pos < ra.size(); }
  uint32_t Next() override {
    uint32_t x = hs | iter->next();
    if (!iter->hasNext()) {
      ++pos;
      load();
    }
    return x;
  }

 private:
  void load() {
    if (pos < ra.size()) {
      iter = ra.getContainerAtIndex(pos)->getShortIterator();
      hs = static_cast<uint32_t>(ra.getKeyAtIndex(pos)) << 16;
    }
  }
  const roaringArray& ra;
  int pos = 0;
  uint32_t hs = 0;
  std::unique_ptr<shortIterable> iter;
};

class intReverseIterator final : public IntIterable {
 public:
  explicit intReverseIterator(const roaringArray& ra) : ra(ra), pos(ra.size() - 1) { load(); }
  bool HasNext() override { return pos >= 0; }
  uint32_t Next() override {
    uint32_t x = hs | iter->next();
    if (!iter->hasNext()) {
      --pos;
      load();
    }
    return x;
  }

 private:
  void load() {
    if (pos >= 0) {
      iter = ra.getContainerAtIndex(pos)->getReverseIterator();
      hs = static_cast<uint32_t>(ra.getKeyAtIndex(pos)) << 16;
    }
  }
  const roaringArray& ra;
  int pos;
  uint32_t hs = 0;
  std::unique_ptr<shortIterable> iter;
};

class manyIntIterator final : public ManyIntIterable {
 public:
  explicit manyIntIterator(const roaringArray& ra) : ra(ra) { load(); }
  int NextMany(std::span<uint32_t> out) override {
    size_t n = 0;
    while (n < out.size() && pos < ra.size()) {
      int got = iter->nextMany(hs, out.subspan(n));
      if (got == 0) {
        ++pos;
        load();
      }
      n += static_cast<size_t>(got);
    }
    return static_cast<int>(n);
  }

 private:
  void load() {
    if (pos < ra.size()) {
      iter = ra.getContainerAtIndex(pos)->getManyIterator();
      hs = static_cast<uint32_t>(ra.getKeyAtIndex(pos)) << 16;
    }
  }
  const roaringArray& ra;
  int pos = 0;
  uint32_t hs = 0;
  std::unique_ptr<manyIterable> iter;
};

}  // namespace

std::unique_ptr<IntIterable> Bitmap::Iterator() const { return std::make_unique<intIterator>(highlowcontainer); }
std::unique_ptr<IntIterable> Bitmap::ReverseIterator() const {
  return std::make_unique<intReverseIterator>(highlowcontainer);
}
std::unique_ptr<ManyIntIterable> Bitmap::ManyIterator() const {
  return std::make_unique<manyIntIterator>(highlowcontainer);
}

// A run container with whole bitmaps.

Bitmap And(const runContainer16& rc, const Bitmap& b) {
  Bitmap answer;
  for (const interval16& r : rc.iv) {
    for (int v = r.start; v <= r.last(); ++v) {
      if (b.Contains(static_cast<uint32_t>(v))) answer.Add(static_cast<uint32_t>(v));
    }
  }
  return answer;
}

Bitmap Or(const runContainer16& rc, Bitmap& b) {
  Bitmap answer;
  answer.highlowcontainer = b.highlowcontainer.clone();
  for (const interval16& r : rc.iv) {
    for (int v = r.start; v <= r.last(); ++v) answer.Add(static_cast<uint32_t>(v));
  }
  return answer;
}

Bitmap Xor(const runContainer16& rc, Bitmap& b) {
  Bitmap answer;
  answer.highlowcontainer = b.highlowcontainer.clone();
  for (const interval16& r : rc.iv) {
    for (int v = r.start; v <= r.last(); ++v) {
      uint32_t x = static_cast<uint32_t>(v);
      if (answer.Contains(x)) {
        answer.RemoveRange(x, uint64_t{x} + 1);
      } else {
        answer.Add(x);
      }
    }
  }
  return answer;
}

}  // namespace korvand::roaring
