/*
 * Performs set algebra on sorted 16-bit arrays and fills 32-bit output arrays from them. Sizes and
 * processor level decide the route: on x86-64 at level avx512 a vector kernel takes sets that are
 * large enough, and scalar loops do the rest or the whole job. The block kernels for difference
 * and intersection report how far they walked in each set and how much they wrote, and the scalar
 * loop resumes from exactly there. Intersections of very unequal sets skip the block walk and
 * gallop through the larger one. No state survives between calls, and results go to storage the
 * caller owns, except for copyOf.
 */
#include "roaring/setutil.h"

#include <algorithm>
#include <cstring>

#include "pkg/cpu/cpu.h"
#include "roaring/kernels.h"
#include "roaring/popcount.h"

namespace korvand::roaring {

// A hit is zero or more and a miss is below zero, even for insertion at 0, which gives -1. For key
// 5 in {2, 4, 9} the scan stops at 9 with low = 2 and returns -3.
int binarySearch(values16 values, uint16_t key) {
  int low = 0;
  int high = static_cast<int>(values.size()) - 1;
  while (low + 16 <= high) {
    int mid = static_cast<int>((static_cast<uint32_t>(low) + static_cast<uint32_t>(high)) >> 1);
    uint16_t v = values[mid];
    if (v < key) {
      low = mid + 1;
    } else if (v > key) {
      high = mid - 1;
    } else {
      return mid;
    }
  }
  // Every value below low is smaller than key and every value above high is larger, so low ends as
  // the insertion point whether the scan breaks or runs out.
  for (; low <= high; ++low) {
    uint16_t v = values[low];
    if (v == key) return low;
    if (v > key) break;
  }
  return -(low + 1);
}

// With {0, 10, 20, 30, 40, 50, 60, 70}, pos 0 and min 45, lower is 1 and the step doubles to 4,
// where index 5 holds 50. Halving between indexes 3 and 5 then tests 40 and returns 5.
int advanceUntil(values16 values, int pos, int length, uint16_t min) {
  int lower = pos + 1;
  if (lower >= length || values[lower] >= min) return lower;
  int spansize = 1;
  while (lower + spansize < length && values[lower + spansize] < min) spansize *= 2;
  int upper = lower + spansize < length ? lower + spansize : length - 1;
  if (values[upper] == min) return upper;
  // Only a probe cut back to the last index can still be below min, so no value qualifies.
  if (values[upper] < min) return length;
  // The probe at half the final step was below min, so the search restarts there. From here
  // values[lower] < min < values[upper], which keeps lower under upper and lets the loop end when
  // they are neighbours.
  lower += spansize / 2;
  while (lower + 1 != upper) {
    int mid = (lower + upper) / 2;
    if (values[mid] == min) return mid;
    if (values[mid] < min) {
      lower = mid;
    } else {
      upper = mid;
    }
  }
  return upper;
}

namespace {
// Copies a tail; source and destination may overlap in the in-place forms.
inline void moveValues(uint16_t* to, const uint16_t* from, size_t count) {
  // The count test also keeps the null pointer of an empty span away from memmove.
  if (count != 0 && to != from) std::memmove(to, from, count * sizeof(uint16_t));
}
}  // namespace

namespace {
// The merge of union and symmetric difference: equal heads are written once
// or, for the symmetric difference, not at all.
template <bool keepCommon>
int merge(values16 set1, values16 set2, uint16_t* buffer) {
  size_t n1 = set1.size(), n2 = set2.size();
  if (n2 == 0) {
    moveValues(buffer, set1.data(), n1);
    return static_cast<int>(n1);
  }
  if (n1 == 0) {
    moveValues(buffer, set2.data(), n2);
    return static_cast<int>(n2);
  }
  // pos never exceeds k1 + k2, so a set1 stored n2 or more slots above buffer is read before it is
  // overwritten. For {1, 3, 5} and {3, 4} the union is 1, 3, 4, 5 and the symmetric difference 1,
  // 4, 5.
  size_t k1 = 0, k2 = 0, pos = 0;
  while (k1 < n1 && k2 < n2) {
    uint16_t a = set1[k1], b = set2[k2];
    if (a < b) {
      buffer[pos++] = a;
      ++k1;
    } else if (b < a) {
      buffer[pos++] = b;
      ++k2;
    } else {
      if (keepCommon) buffer[pos++] = a;
      ++k1;
      ++k2;
    }
  }
  // At most one set has values left, all larger than those already handled, so they are moved as
  // one piece.
  if (k1 < n1) {
    moveValues(buffer + pos, set1.data() + k1, n1 - k1);
    pos += n1 - k1;
  } else if (k2 < n2) {
    moveValues(buffer + pos, set2.data() + k2, n2 - k2);
    pos += n2 - k2;
  }
  return static_cast<int>(pos);
}
}  // namespace

int union2by2Cardinality(values16 set1, values16 set2) {
  size_t n1 = set1.size(), n2 = set2.size();
  if (n2 == 0) return static_cast<int>(n1);
  if (n1 == 0) return static_cast<int>(n2);
  size_t k1 = 0, k2 = 0, count = 0;
  while (k1 < n1 && k2 < n2) {
    uint16_t a = set1[k1], b = set2[k2];
    // Equal heads pass both tests, so both sets advance but the value is counted once.
    if (a <= b) ++k1;
    if (b <= a) ++k2;
    ++count;
  }
  return static_cast<int>(count + (n1 - k1) + (n2 - k2));
}

namespace {
int scalarDifference(values16 set1, values16 set2, uint16_t* buffer);
}  // namespace

int union2by2(values16 set1, values16 set2, uint16_t* buffer) {
#if defined(__x86_64__)
  // The order matters: sets that both kernels accept go to the sorting network. Sizes 20 and 20
  // take the network, 200 and 300 the wide merge, and 5 and 300 are refused by both and reach the
  // scalar merge.
  if (int count = 0; unionSmall(set1, set2, buffer, count)) return count;
  if (int count = 0; mergeWide(set1, set2, buffer, count, /*keepCommon=*/true)) return count;
#endif
  return merge<true>(set1, set2, buffer);
}

int exclusiveUnion2by2(values16 set1, values16 set2, uint16_t* buffer) {
#if defined(__x86_64__)
  // The sorting network is not tried here because it keeps one copy of a common value, which this
  // operation must drop.
  if (int count = 0; mergeWide(set1, set2, buffer, count, /*keepCommon=*/false)) return count;
#endif
  return merge<false>(set1, set2, buffer);
}

int difference(values16 set1, values16 set2, uint16_t* buffer) {
#if defined(__x86_64__)
  if (set1.size() >= 8 && set2.size() >= 8 && cpu::atLeast(cpu::Level::avx512)) {
    blockWalk w = differenceBlocks(set1, set2, buffer);
    // The block of set1 in which the walk stopped has not been written, so it is redone from its
    // first value. w.j has been moved back far enough to meet that block's matches again.
    return w.written + scalarDifference(set1.subspan(w.i), set2.subspan(w.j), buffer + w.written);
  }
#endif
  return scalarDifference(set1, set2, buffer);
}

namespace {
int scalarDifference(values16 set1, values16 set2, uint16_t* buffer) {
  size_t n1 = set1.size(), n2 = set2.size();
  if (n2 == 0) {
    moveValues(buffer, set1.data(), n1);
    return static_cast<int>(n1);
  }
  if (n1 == 0) return 0;
  // pos never passes k1, so buffer may be set1's own storage.
  size_t k1 = 0, k2 = 0, pos = 0;
  while (k1 < n1 && k2 < n2) {
    uint16_t a = set1[k1], b = set2[k2];
    if (a < b) {
      buffer[pos++] = a;
      ++k1;
    } else if (a == b) {
      ++k1;
      ++k2;
    } else {
      ++k2;
    }
  }
  if (k1 < n1) {
    moveValues(buffer + pos, set1.data() + k1, n1 - k1);
    pos += n1 - k1;
  }
  return static_cast<int>(pos);
}
}  // namespace

intersectionKernel intersectionGallops(size_t count1, size_t count2) {
  // The comparison is strict: 10 against 640 values still merges, while 10 against 641 gallops.
  if (count1 * 64 < count2) return intersectionKernel::gallopFirstSmall;
  if (count2 * 64 < count1) return intersectionKernel::gallopSecondSmall;
  return intersectionKernel::merge;
}

int intersection2by2(values16 set1, values16 set2, uint16_t* buffer) {
  switch (intersectionGallops(set1.size(), set2.size())) {
    case intersectionKernel::gallopFirstSmall:
      return onesidedgallopingintersect2by2(set1, set2, buffer);
    case intersectionKernel::gallopSecondSmall:
      // The arguments are swapped so that the smaller set comes first; the result is the same
      // because intersection is symmetric.
      return onesidedgallopingintersect2by2(set2, set1, buffer);
    case intersectionKernel::merge:
      break;
  }
  return localintersect2by2(set1, set2, buffer);
}

int intersection2by2Cardinality(values16 set1, values16 set2) {
  switch (intersectionGallops(set1.size(), set2.size())) {
    case intersectionKernel::gallopFirstSmall:
      return onesidedgallopingintersect2by2Cardinality(set1, set2);
    case intersectionKernel::gallopSecondSmall:
      return onesidedgallopingintersect2by2Cardinality(set2, set1);
    case intersectionKernel::merge:
      break;
  }
  return localintersect2by2Cardinality(set1, set2);
}

namespace {

// The merge walk shared by the writing and counting forms; emit(value) is
// called for each common value.
template <class Emit>
int mergeIntersect(values16 set1, values16 set2, Emit emit) {
  size_t n1 = set1.size(), n2 = set2.size();
  if (n1 == 0 || n2 == 0) return 0;
  size_t k1 = 0, k2 = 0;
  int count = 0;
  uint16_t a = set1[0], b = set2[0];
  while (true) {
    if (b < a) {
      do {
        if (++k2 == n2) return count;
        b = set2[k2];
      } while (b < a);
    }
    // b is at least a here, so the else branch means the two are equal.
    if (a < b) {
      do {
        if (++k1 == n1) return count;
        a = set1[k1];
      } while (a < b);
    } else {
      // count is the output slot and never exceeds k1 or k2. Since a and b are held in locals,
      // writing over either set's storage loses nothing still needed.
      emit(count++, a);
      if (++k1 == n1 || ++k2 == n2) return count;
      a = set1[k1];
      b = set2[k2];
    }
  }
}

// The small set advances one value at a time and the large one by advanceUntil, so most of the
// large set can go unread. Once that search returns nl, no later small value can match either.
template <class Emit>
int gallopIntersect(values16 smallset, values16 largeset, Emit emit) {
  size_t ns = smallset.size();
  int nl = static_cast<int>(largeset.size());
  if (ns == 0 || nl == 0) return 0;
  int k1 = 0;
  size_t k2 = 0;
  int count = 0;
  uint16_t s = smallset[0];
  uint16_t l = largeset[0];
  while (true) {
    if (l < s) {
      k1 = advanceUntil(largeset, k1, nl, s);
      if (k1 == nl) return count;
      l = largeset[k1];
    }
    if (s < l) {
      if (++k2 == ns) return count;
      s = smallset[k2];
    } else {
      emit(count++, s);
      if (++k2 == ns) return count;
      s = smallset[k2];
      k1 = advanceUntil(largeset, k1, nl, s);
      if (k1 == nl) return count;
      l = largeset[k1];
    }
  }
}

}  // namespace

namespace {
// The block walk's share of an intersection where the processor has it: the
// number of common values it found (written at buffer unless that is null),
// with set1 and set2 cut to what is left for the merge.
int intersectByBlocks(values16& set1, values16& set2, uint16_t* buffer) {
#if defined(__x86_64__)
  if (set1.size() >= 8 && set2.size() >= 8 && cpu::atLeast(cpu::Level::avx512)) {
    blockWalk w = intersectBlocks(set1, set2, buffer);
    set1 = set1.subspan(w.i);
    set2 = set2.subspan(w.j);
    return w.written;
  }
#endif
  // Zero with both sets uncut leaves the whole intersection to the merge.
  return 0;
}
}  // namespace

int localintersect2by2(values16 set1, values16 set2, uint16_t* buffer) {
  // This must run before the merge, since it shortens both sets. The merge numbers its matches
  // from 0, hence the shifted rest pointer.
  int written = intersectByBlocks(set1, set2, buffer);
  uint16_t* rest = buffer + written;
  return written + mergeIntersect(set1, set2, [rest](int at, uint16_t v) { rest[at] = v; });
}

int localintersect2by2Cardinality(values16 set1, values16 set2) {
  int counted = intersectByBlocks(set1, set2, nullptr);
  return counted + mergeIntersect(set1, set2, [](int, uint16_t) {});
}

int onesidedgallopingintersect2by2(values16 smallset, values16 largeset, uint16_t* buffer) {
  return gallopIntersect(smallset, largeset, [buffer](int at, uint16_t v) { buffer[at] = v; });
}

int onesidedgallopingintersect2by2Cardinality(values16 smallset, values16 largeset) {
  return gallopIntersect(smallset, largeset, [](int, uint16_t) {});
}

bool intersects2by2(values16 set1, values16 set2) {
#if defined(__x86_64__)
  // Blocks of eight against eight, without a branch on every value; the
  // merge below takes what is left past the last whole blocks.
  if (set1.size() >= 8 && set2.size() >= 8 && cpu::atLeast(cpu::Level::avx512)) {
    blockWalk w;
    if (blocksMeet(set1, set2, w)) return true;
    // The walk leaves a block only when its last value is no larger than the other block's last,
    // so nothing skipped can match a later value.
    set1 = set1.subspan(w.i);
    set2 = set2.subspan(w.j);
  }
#endif
  size_t n1 = set1.size(), n2 = set2.size();
  if (n1 == 0 || n2 == 0) return false;
  size_t k1 = 0, k2 = 0;
  while (true) {
    uint16_t a = set1[k1], b = set2[k2];
    if (a == b) return true;
    if (a < b) {
      if (++k1 == n1) return false;
    } else {
      if (++k2 == n2) return false;
    }
  }
}

void widenValues(values16 values, uint32_t high, uint32_t* out) {
#if defined(__x86_64__)
  if (values.size() >= 16 && cpu::atLeast(cpu::Level::avx512)) return widenWide(values, high, out);
#endif
  // The OR keeps each value intact only if the low 16 bits of high are zero: 0x30000 with 5 gives
  // 0x30005.
  for (size_t k = 0; k < values.size(); ++k) out[k] = high | values[k];
}

void countUp(uint32_t first, size_t count, uint32_t* out) {
#if defined(__x86_64__)
  if (count >= 16 && cpu::atLeast(cpu::Level::avx512)) return countUpWide(first, count, out);
#endif
  // The sum wraps modulo 2^32, so counting past 0xFFFFFFFF continues at 0.
  for (size_t k = 0; k < count; ++k) out[k] = first + static_cast<uint32_t>(k);
}

std::vector<uint16_t> copyOf(values16 values, size_t size) {
  std::vector<uint16_t> out(size, 0);
  // Taking the smaller length prevents reading past values when growing and writing past out when
  // shrinking.
  std::copy_n(values.begin(), std::min(values.size(), size), out.begin());
  return out;
}

}  // namespace korvand::roaring
