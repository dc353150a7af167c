// Kernels over strictly increasing arrays of 16-bit values: the searches and
// merges on which the array container (and the run container's array
// pairings) rest. Output buffers must have room for the largest possible
// result; each kernel returns the number of values it produced. Where an
// in-place caller passes its own storage as the buffer, the kernel writes
// each result at or below the position it was read from.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace korvand::roaring {

using values16 = std::span<const uint16_t>;

// Index of key, or -(insertion point + 1). Windows of 16 values or fewer are
// scanned rather than halved.
int binarySearch(values16 values, uint16_t key);
// Smallest index above pos, below length, whose value is >= min; length when
// there is none. Gallops: doubles its step, then halves back.
int advanceUntil(values16 values, int pos, int length, uint16_t min);

int union2by2(values16 set1, values16 set2, uint16_t* buffer);
int union2by2Cardinality(values16 set1, values16 set2);
int exclusiveUnion2by2(values16 set1, values16 set2, uint16_t* buffer);
int difference(values16 set1, values16 set2, uint16_t* buffer);

// The intersection chooses galloping when one side holds more than 64 times
// as many values as the other; `intersectionGallops` states that choice.
enum class intersectionKernel { merge, gallopFirstSmall, gallopSecondSmall };
intersectionKernel intersectionGallops(size_t count1, size_t count2);
int intersection2by2(values16 set1, values16 set2, uint16_t* buffer);
int intersection2by2Cardinality(values16 set1, values16 set2);
int localintersect2by2(values16 set1, values16 set2, uint16_t* buffer);
int localintersect2by2Cardinality(values16 set1, values16 set2);
int onesidedgallopingintersect2by2(values16 smallset, values16 largeset, uint16_t* buffer);
int onesidedgallopingintersect2by2Cardinality(values16 smallset, values16 largeset);
bool intersects2by2(values16 set1, values16 set2);

// Writes high | v for each value v to out, which has room for them all.
void widenValues(values16 values, uint32_t high, uint32_t* out);
// Writes first, first + 1, ... (count values) to out.
void countUp(uint32_t first, size_t count, uint32_t* out);

// New storage of exactly size values: the first min(count, size) copied, the
// rest zero.
std::vector<uint16_t> copyOf(values16 values, size_t size);

}  // namespace korvand::roaring
