/*
 * Builds, queries and edits a set of 16-bit values held as runs: iv lists them in ascending order,
 * a run being its start and the distance to its last value, and card caches how many values there
 * are. The builders make that list from arrays, bitmaps or other containers. Key lookups and edits
 * rest on search, whose index of the last run starting at or before a key tells which neighbours a
 * change touches. Edits adjust card or leave it at zero or below, which makes cardinality() count
 * again. The iterators keep a position of their own and compare the number of values passed with
 * cardinality() to know when to stop.
 */
#include "roaring/run_container.h"

#include <algorithm>
#include <bit>
#include <cstddef>

#include "pkg/cpu/cpu.h"
#include "roaring/kernels.h"
#include "roaring/kinds.h"
#include "roaring/popcount.h"

namespace korvand::roaring {

namespace {
using runPtr = boost::intrusive_ptr<runContainer16>;

// A record literal of a run, for the guard messages.
std::string literal(const interval16& r) {
  return fmt::format("interval16{{start:{:#x}, length:{:#x}}}", r.start, r.length);
}

// The parts of run outside del, ascending; del meets run.
std::vector<interval16> subtractInterval(const interval16& run, const interval16& del) {
  // With [10, 20] as run and [12, 15] as del, both sides survive and the result is [10, 11] and
  // [16, 20]. Once full cover is ruled out at least one side remains, so the cases below never
  // build a run whose last value is under its start.
  std::optional<interval16> isect = intersectInterval16s(run, del);
  if (!isect || del.isSuperSetOf(run)) return {};
  if (isect->start > run.start && isect->last() < run.last()) {
    return {runOf(run.start, isect->start - 1), runOf(isect->last() + 1, run.last())};
  }
  if (isect->start == run.start) return {runOf(isect->last() + 1, run.last())};
  return {runOf(run.start, isect->start - 1)};
}
}  // namespace

// Prints the stored length, not the last value: the run 5 to 9 shows as [5, 4]. The container's
// String prints start and last instead.
std::string interval16::String() const { return fmt::format("[{}, {}]", start, length); }

// Takes ints so that callers can pass results of plus or minus one without wrapping. Only the
// order of the ends is checked; both must already lie in 0 to 65535.
interval16 newInterval16Range(int start, int last) {
  if (last < start) fatalf("last ({}) cannot be smaller than start ({})", last, start);
  return runOf(start, last);
}

// True for runs that overlap or merely touch, such as [0, 4] and [5, 9]. The sums are done in int,
// so a run ending at 65535 gives 65536 and does not wrap to zero.
bool canMerge16(const interval16& a, const interval16& b) {
  return a.last() + 1 >= b.start && b.last() + 1 >= a.start;
}

interval16 mergeInterval16s(const interval16& a, const interval16& b) {
  if (!canMerge16(a, b)) fatalf("cannot merge {} and {}", literal(a), literal(b));
  int start = std::min(a.start, b.start);
  return runOf(start, std::max(a.last(), b.last()));
}

// Unlike canMerge16, this needs a shared value: [0, 4] and [5, 9] do not overlap.
bool haveOverlap16(const interval16& a, const interval16& b) { return b.start <= a.last() && a.start <= b.last(); }

std::optional<interval16> intersectInterval16s(const interval16& a, const interval16& b) {
  if (!haveOverlap16(a, b)) return std::nullopt;
  return runOf(std::max(a.start, b.start), std::min(a.last(), b.last()));
}

// Construction.

runPtr newRunContainer16() { return new runContainer16; }

runPtr newRunContainer16Range(uint16_t start, uint16_t last) {
  return new runContainer16({newInterval16Range(start, last)});
}

runPtr newRunContainer16TakeOwnership(std::vector<interval16> runs) { return new runContainer16(std::move(runs)); }

runPtr newRunContainer16CopyIv(std::span<const interval16> runs) {
  // A count of 0 beside a non-empty list means not counted yet, so cardinality() works it out when
  // first asked.
  runPtr copy = newRunContainer16Unfilled(runs.size(), 0);
  std::copy(runs.begin(), runs.end(), copy->iv.ownedData());
  return copy;
}

// The values must be ascending; equal neighbours are passed over and counted once. For 3, 4, 4, 5,
// 9 the runs are [3, 5] and [9, 9] with a count of 4. A descending step is fatal.
runPtr newRunContainer16FromArray(const arrayContainer& a) {
  runPtr rc = newRunContainer16();
  const auto& vals = a.content;
  if (vals.empty()) return rc;
  // runlen follows the stored length, the values after the first, so a lone value has 0.
  int runstart = vals[0], runlen = 0;
  int64_t actuallyAdded = 1;
  for (size_t i = 1; i < vals.size(); ++i) {
    int prev = vals[i - 1], cur = vals[i];
    if (cur == prev + 1) {
      ++runlen;
      ++actuallyAdded;
    } else if (cur < prev) {
      fatalf(
          "newRunContainer16FromVals sees unsorted vals; vals[{}]=cur={} < prev={}. Sort your vals before calling "
          "us with alreadySorted == true.",
          i, cur, prev);
    } else if (cur != prev) {
      ++actuallyAdded;
      rc->iv.push_back(runOf(runstart, runstart + runlen));
      runstart = cur;
      runlen = 0;
    }
  }
  // A run is stored only when a gap follows it, so the one still open at the end is added here.
  rc->iv.push_back(runOf(runstart, runstart + runlen));
  rc->card.store(actuallyAdded, std::memory_order_relaxed);
  return rc;
}

// Here runs must be the exact number of runs in the bitmap, as the storage is sized from it and
// the scalar loop stops on it.
std::vector<interval16> runsOfWords(const uint64_t* words, size_t runs) {
  // The vector code handles a run as one 32-bit lane with the start in the low half and the length
  // in the high half, so the struct must have exactly this layout.
  static_assert(sizeof(interval16) == 4 && offsetof(interval16, length) == 2);
  if (runs == 0) return {};
#if defined(__x86_64__)
  // Many runs are listed faster on the vector unit, whose passes cost the
  // same for every word: the first and last value of every run go to two
  // lists kept for the thread, which are then paired, also in storage kept
  // for the thread. The runs are copied out whole, as storage made from a
  // range is not first filled with zeros. Few runs are found faster by
  // stepping over whole words inside and between them.
  constexpr size_t wideFromRuns = 1024;
  if (runs >= wideFromRuns && cpu::atLeast(cpu::Level::avx512)) {
    thread_local std::vector<uint16_t> bounds(maxCapacity);  // two lists of at most 32768 runs
    thread_local std::vector<interval16> paired(maxCapacity / 2);
    listRunBoundsWide(words, bounds.data(), bounds.data() + runs);
    pairRunBoundsWide(bounds.data(), bounds.data() + runs, runs, paired.data());
    return std::vector<interval16>(paired.begin(), paired.begin() + static_cast<ptrdiff_t>(runs));
  }
#endif
  // Counted first, so the runs are written straight into storage of their
  // exact size.
  std::vector<interval16> out(runs);
  interval16* next = out.data();
  interval16* const end = next + runs;
  int w = 0;
  uint64_t word = words[0];
  while (next != end) {
    while (word == 0 && w < bitmapWords - 1) word = words[++w];
    if (word == 0) break;
    int runStart = 64 * w + std::countr_zero(word);
    // Filling the zeros below the run leaves its end as the lowest zero bit. For 11001100 the
    // start is bit 2, ones becomes 11001111 and its lowest zero is bit 4, so the run is [2, 3].
    uint64_t ones = word | (word - 1);
    while (ones == ~uint64_t{0} && w < bitmapWords - 1) ones = words[++w];
    // Ones up to the last bit of the last word have no zero to end them, so the run is closed at
    // the top of the range.
    if (ones == ~uint64_t{0}) {
      *next++ = runOf(runStart, maxCapacity - 1);
      break;
    }
    // When the run stopped exactly at a word boundary, the lowest zero is bit 0 of the current
    // word, and runEnd - 1 is then the last bit of the word before.
    int runEnd = 64 * w + std::countr_zero(~ones);
    *next++ = runOf(runStart, runEnd - 1);
    // Clears the run just listed together with the filled bits below it: 11001111 becomes
    // 11000000, so the next pass starts at bit 6.
    word = ones & (ones + 1);
  }
  return out;
}

runPtr newRunContainer16FromBitmapContainer(const bitmapContainer& b) {
  int runs = b.numberOfRuns();
  if (runs == 0) return newRunContainer16();
  return newRunContainer16TakeOwnership(runsOfWords(b.words().data(), static_cast<size_t>(runs)));
}

runPtr newRunContainer16FromContainer(const container& c) {
  switch (c.containerType()) {
    case contype::array:
      return newRunContainer16FromArray(asArray(c));
    case contype::run:
      return newRunContainer16CopyIv(asRun(c).iv);
    case contype::bitmap:
      return newRunContainer16FromBitmapContainer(asBitmap(c));
  }
  unsupportedContainer();
}

// Queries.

namespace {
// The number of values of n runs: n plus their lengths. The lengths of the
// runs of one chunk add up to less than 65,536, so 32-bit lanes hold any
// part of the sum.
int64_t sumOfRunLengths(const interval16* runs, size_t n) {
#if defined(__x86_64__)
  if (n >= 16 && cpu::atLeast(cpu::Level::avx2)) return sumOfRunLengthsWide(runs, n);
#endif
  int64_t sum = 0;
  for (size_t r = 0; r < n; ++r) sum += runs[r].runlen();
  return sum;
}
}  // namespace

// Tells whether some run starts right after its predecessor ends, so that the two could be one.
// The list must be in order; overlapping runs are not reported.
bool hasTouchingRuns(std::span<const interval16> runs) {
#if defined(__x86_64__)
  if (runs.size() >= 9 && cpu::atLeast(cpu::Level::avx2)) return touchingRunsWide(runs.data(), runs.size());
#endif
  for (size_t k = 1; k < runs.size(); ++k) {
    if (runs[k - 1].last() + 1 == runs[k].start) return true;
  }
  return false;
}

// Gives the index of the last run that starts at or before key, or -1 when there is none, and
// whether that run holds key. The runs must be in ascending order.
std::pair<int64_t, bool> runContainer16::search(int64_t key, const searchOptions* window) const {
  int64_t n = static_cast<int64_t>(iv.size());
  if (n == 0) return {-1, false};
  int64_t lo = 0, hi = n;
  if (window != nullptr) {
    lo = window->startIndex;
    // An endxIndex of zero leaves the window open to the end of the list.
    if (window->endxIndex > 0) hi = window->endxIndex;
    // Walks ask for keys just past the window's start: gallop from there
    // before halving, so each step of a walk costs about the runs it passes.
    for (int64_t step = 1; lo < hi && step <= hi - lo; step *= 2) {
      // The loop condition keeps probe below hi. From index 10 the probes are 10, 12 and 16; if
      // run 16 starts after key, the halving below has only 13 to 15 left.
      int64_t probe = lo + step - 1;
      if (key < iv[probe].start) {
        hi = probe;
        break;
      }
      lo = probe + 1;
    }
  }
  // Within the window, runs before lo start at or before key and runs from hi on start after it.
  // When the two meet, the run wanted is the one before lo.
  while (lo < hi) {
    int64_t mid = lo + (hi - lo) / 2;
    if (key < iv[mid].start) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  if (lo == n) return {n - 1, key <= iv[n - 1].last()};
  if (lo == 0) return {-1, false};
  // If even the window's first run starts after key, lo has not moved and this is the run just
  // before the window, which may still hold key. Callers must therefore expect startIndex - 1.
  const interval16& r = iv[lo - 1];
  return {lo - 1, r.start <= key && key <= r.last()};
}

// Gives the run holding key, else the first run after it, else the number of runs. The result can
// be startIndex - 1 when the run before the window holds key.
int64_t runContainer16::indexOfIntervalAtOrAfter(int64_t key, int64_t startIndex) const {
  // The answer of a walk is mostly the window's first run: taken without a
  // search when that run starts after the key, as the search would find.
  int64_t n = static_cast<int64_t>(iv.size());
  if (startIndex > 0 && startIndex < n && key < iv[startIndex].start) {
    const interval16& before = iv[startIndex - 1];
    return before.start <= key && key <= before.last() ? startIndex - 1 : startIndex;
  }
  searchOptions window{startIndex, 0};
  auto [w, present] = search(key, &window);
  return present ? w : w + 1;
}

std::pair<int64_t, bool> runContainer16::findNextIntervalThatIntersectsStartingFrom(int64_t startIndex,
                                                                                     int64_t key) const {
  searchOptions window{startIndex, 0};
  int64_t w = search(key, &window).first;
  // The run found starts at or before key but may end before it, so the caller still has to
  // compare. The flag is true only when no run is left from startIndex on.
  if (w >= startIndex) return {w, false};
  if (startIndex == static_cast<int64_t>(iv.size())) return {startIndex, true};
  return {startIndex, false};
}

int64_t runContainer16::cardinality() const {
  if (iv.empty()) {
    card.store(0, std::memory_order_relaxed);
    return 0;
  }
  // Zero or a negative value means unknown for a non-empty list. The sum depends on iv alone, so
  // readers that count at the same time store the same number.
  int64_t cached = card.load(std::memory_order_relaxed);
  if (cached > 0) return cached;
  int64_t sum = sumOfRunLengths(iv.data(), iv.size());
  card.store(sum, std::memory_order_relaxed);
  return sum;
}

int runContainer16::selectInt16(uint16_t j) const {
  int64_t n = cardinality();
  if (j >= n) fatalf("Cannot select {} since Cardinality is {}", j, n);
  // offset is the number of values in the runs already passed. With [5, 7] and [10, 12], j = 4
  // passes the first three values and gives 10 + (4 - 3) = 11.
  int64_t offset = 0;
  for (const interval16& r : iv) {
    if (j < offset + r.runlen()) return static_cast<int>(r.start + (j - offset));
    offset += r.runlen();
  }
  return -1;
}

std::vector<uint16_t> runContainer16::AsSlice() const {
  std::vector<uint16_t> out;
  out.reserve(cardinality());
  for (const interval16& r : iv) {
    // v is an int so that a run ending at 65535 can end the loop; a 16-bit counter would wrap to 0
    // and go on forever.
    for (int v = r.start; v <= r.last(); ++v) out.push_back(static_cast<uint16_t>(v));
  }
  return out;
}

std::string runContainer16::String() const {
  if (iv.empty()) return "runContainer16{}";
  std::string out = "runContainer16{";
  for (size_t k = 0; k < iv.size(); ++k) fmt::format_to(std::back_inserter(out), "{}:[{}, {}], ", k, iv[k].start, iv[k].last());
  out += "}";
  return out;
}

// Single values.

bool runContainer16::Add(uint16_t x) {
  auto [i, present] = search(x);
  if (present) return false;
  int64_t known = card.load(std::memory_order_relaxed);
  // An unknown count stays unknown, since adding one to it could make it look like a real total.
  if (known > 0) card.store(known + 1, std::memory_order_relaxed);
  int64_t n = static_cast<int64_t>(iv.size());
  int value = x;
  if (i == -1) {
    // Moving the start down by one needs one more length, or the run's last value would move too.
    if (n > 0 && iv[0].start == value + 1) {
      iv[0].start = x;
      iv[0].length++;
    } else {
      iv.insert(iv.begin(), interval16{x, 0});
    }
    return true;
  }
  if (i == n - 1) {
    if (iv[i].last() + 1 == value) {
      iv[i].length++;
    } else {
      iv.push_back(interval16{x, 0});
    }
    return true;
  }
  // x lies in the gap between two runs. If it fills the gap, both become one: 6 added to [3, 5]
  // and [7, 9] gives [3, 9]. Without this join the list would keep touching runs.
  interval16& left = iv[i];
  interval16& right = iv[i + 1];
  bool joinsLeft = left.last() + 1 == value;
  bool joinsRight = right.start == value + 1;
  if (joinsLeft && joinsRight) {
    left.length = static_cast<uint16_t>(right.last() - left.start);
    iv.erase(iv.begin() + (i + 1));
  } else if (joinsLeft) {
    left.length++;
  } else if (joinsRight) {
    right.start = x;
    right.length++;
  } else {
    iv.insert(iv.begin() + (i + 1), interval16{x, 0});
  }
  return true;
}

bool runContainer16::removeKey(uint16_t x) {
  auto [i, present] = search(x);
  if (!present) return false;
  deleteAt(static_cast<size_t>(i), x - iv[i].start);
  return true;
}

// pos is the value's offset within the run and must not exceed its length. Taking one from an
// unknown count leaves it below zero, so it still reads as unknown.
void runContainer16::deleteAt(size_t run, int pos) {
  card.store(card.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  interval16& r = iv[run];
  if (pos == 0) {
    if (r.length == 0) {
      iv.erase(iv.begin() + run);
    } else {
      r.start++;
      r.length--;
    }
    return;
  }
  if (pos == r.length) {
    r.length--;
    return;
  }
  int x = r.start + pos;
  int last = r.last();
  if (x + 1 > maxCapacity - 1) fatal("overflow?!?!");
  // Removing 12 from [10, 14] leaves [10, 11] and [13, 14]. Both halves are worked out before the
  // insert, which may move the storage and leave r dangling.
  interval16 after = newInterval16Range(x + 1, last);
  r = newInterval16Range(r.start, x - 1);
  iv.insert(iv.begin() + (run + 1), after);
}

void runContainer16::isubtract(const interval16& del) {
  if (iv.empty()) return;
  if (!haveOverlap16(del, runOf(iv.front().start, iv.back().last()))) return;
  auto [is, sp] = search(del.start);
  auto [il, lp] = search(del.last());
  // How many values go is not worked out here, so the count is marked unknown.
  card.store(-1, std::memory_order_relaxed);
  int64_t n = static_cast<int64_t>(iv.size());
  if (is == -1 && il == n - 1 && !lp) {
    iv.clear();
    return;
  }
  auto replace = [&](int64_t from, int64_t through, const std::vector<interval16>& with) {
    iv.erase(iv.begin() + from, iv.begin() + (through + 1));
    iv.insert(iv.begin() + from, with.begin(), with.end());
  };
  // Both ends of del fall inside runs. For [0, 9], [20, 29], [40, 49] minus [5, 44], the pieces
  // [0, 4] and [45, 49] replace all three. When both ends are in the same run, subtractInterval
  // gives up to two pieces by itself.
  if (sp && lp) {
    std::vector<interval16> remainder = subtractInterval(iv[is], del);
    if (il != is) {
      std::vector<interval16> right = subtractInterval(iv[il], del);
      remainder.insert(remainder.end(), right.begin(), right.end());
    }
    replace(is, il, remainder);
  } else if (!sp && !lp) {
    // Both ends fall in gaps, so run is ends before del and stays, while the runs after it up to
    // il lie wholly inside del. Equal indices mean del sits in a single gap and nothing goes.
    if (il > is) iv.erase(iv.begin() + (is + 1), iv.begin() + (il + 1));
  } else if (sp) {
    std::vector<interval16> remainder;
    if (iv[is].start < del.start) remainder.push_back(newInterval16Range(iv[is].start, del.start - 1));
    replace(is, il, remainder);
  } else {
    std::vector<interval16> remainder;
    if (del.last() < iv[il].last()) remainder.push_back(newInterval16Range(del.last() + 1, iv[il].last()));
    // Run is ends before del starts, so replacement begins one later; only the run at il can leave
    // a piece, the part above del.
    replace(is + 1, il, remainder);
  }
}

runPtr runContainer16::invert() const {
  if (iv.empty()) return newRunContainer16Range(0, 0xffff);
  runPtr answer = newRunContainer16();
  auto& out = answer->iv;
  // origin is the first value not yet accounted for. Runs [0, 9] and [20, 29] give [10, 19] and
  // [30, 65535]; a run starting at origin leaves no gap and adds nothing.
  int origin = 0;
  for (size_t k = 0; k + 1 < iv.size(); ++k) {
    if (iv[k].start > origin) out.push_back(newInterval16Range(origin, iv[k].start - 1));
    origin = iv[k].last() + 1;
  }
  const interval16& last = iv.back();
  if (last.start > origin) out.push_back(newInterval16Range(origin, last.start - 1));
  if (last.last() < maxCapacity - 1) out.push_back(newInterval16Range(last.last() + 1, maxCapacity - 1));
  return answer;
}

// Flips the values from first up to but not including endx. For [0, 9] and the range 5 to 15,
// inside is [10, 14], outside is [0, 4], and the result holds both.
runPtr runContainer16::Not(int first, int endx) const {
  if (endx <= first) fatalf("invalid {} = endx >= firstOfRange == {}", endx, first);
  runContainer16 range({newInterval16Range(first, endx - 1)});
  runPtr inside = invert()->intersect(range);
  runPtr outside = AndNotRunContainer16(range);
  // The union also fuses pieces that meet at the range's edge: flipping 10 to 20 in [0, 9] gives
  // the single run [0, 19].
  return inside->union_(*outside);
}

// Iterators.

std::unique_ptr<shortIterable> runContainer16::getShortIterator() const {
  return std::make_unique<runIterator16>(this, -1);
}
std::unique_ptr<shortIterable> runContainer16::getReverseIterator() const {
  return std::make_unique<runReverseIterator16>(this);
}
std::unique_ptr<manyIterable> runContainer16::getManyIterator() const {
  return std::make_unique<manyRunIterator16>(this);
}

bool runIterator16::hasNext() {
  if (rc == nullptr || rc->iv.empty()) return false;
  // An index of -1 means nothing has been returned yet. From then on curSeq is the zero-based rank
  // of the last value returned.
  if (curIndex == -1) return true;
  return curSeq + 1 < rc->cardinality();
}

uint16_t runIterator16::next() {
  if (!runIterator16::hasNext()) fatal("no Next available");
  if (curIndex >= static_cast<int64_t>(rc->iv.size())) fatal("runIterator.Next() going beyond what is available");
  if (curIndex == -1) {
    curIndex = 0;
    curPosInIndex = 0;
    curSeq = 0;
  } else {
    int pos = curPosInIndex + 1;
    if (rc->iv[curIndex].start + pos == rc->iv[curIndex].last() + 1) {
      curPosInIndex = 0;
      ++curIndex;
      if (curIndex >= static_cast<int64_t>(rc->iv.size())) {
        fatal("runIterator.Next() going beyond what is available");
      }
    } else {
      curPosInIndex = static_cast<uint16_t>(pos);
    }
    ++curSeq;
  }
  return static_cast<uint16_t>(rc->iv[curIndex].start + curPosInIndex);
}

bool runReverseIterator16::hasNext() {
  if (rc->iv.empty()) return false;
  // Here -2 marks the state before the first value, because -1 is what stepping down past run 0
  // would give.
  if (curIndex == -2) return true;
  return rc->cardinality() - curSeq > 1;
}

uint16_t runReverseIterator16::next() {
  if (!hasNext()) fatal("no next available");
  if (curIndex == -1) fatal("runReverseIterator.next() going beyond what is available");
  if (curIndex == -2) {
    curIndex = static_cast<int64_t>(rc->iv.size()) - 1;
    // Positions count from the run's start, so the length is the position of its last value.
    curPosInIndex = rc->iv[curIndex].length;
    curSeq = 0;
  } else {
    if (curPosInIndex > 0) {
      --curPosInIndex;
    } else {
      --curIndex;
      if (curIndex < 0) fatal("runReverseIterator.next() going beyond what is available");
      curPosInIndex = rc->iv[curIndex].length;
    }
    ++curSeq;
  }
  return static_cast<uint16_t>(rc->iv[curIndex].start + curPosInIndex);
}

bool manyRunIterator16::hasNext() const {
  if (rc->iv.empty()) return false;
  if (curIndex == -1) return true;
  return curSeq + 1 < rc->cardinality();
}

// Writes up to out.size() values, each joined with high, and returns how many. The low 16 bits of
// high must be zero for the join to keep the value. The position is kept, so the next call carries
// on mid-run.
int manyRunIterator16::nextMany(uint32_t high, std::span<uint32_t> out) {
  if (!hasNext()) return 0;
  int64_t runs = static_cast<int64_t>(rc->iv.size());
  size_t n = 0;
  while (n < out.size()) {
    if (curIndex == -1 || curPosInIndex == rc->iv[curIndex].length) {
      curPosInIndex = 0;
      if (++curIndex == runs) break;
      out[n] = high | rc->iv[curIndex].start;
      // The very first value has rank 0, which curSeq already stands for, so only later runs
      // advance it here.
      if (curIndex != 0) ++curSeq;
      ++n;
      continue;
    }
    const interval16& r = rc->iv[curIndex];
    // The value at curPosInIndex is already out, so the rest starts one past it. For [100, 109]
    // and room for four, 100 is written above and k is min(9, 3) = 3; the next call resumes at
    // 104.
    size_t k = std::min<size_t>(r.length - curPosInIndex, out.size() - n);
    uint32_t first = high | static_cast<uint32_t>(r.start + curPosInIndex + 1);
    countUp(first, k, out.data() + n);
    curPosInIndex = static_cast<uint16_t>(curPosInIndex + k);
    curSeq += static_cast<int64_t>(k);
    n += k;
  }
  return static_cast<int>(n);
}

}  // namespace korvand::roaring
