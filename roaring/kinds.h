// Internal to the containers: the three kinds seen from one another, and the
// casts their pairings use once the operand's kind is known.
#pragma once

#include "roaring/array_container.h"
#include "roaring/bitmap_container.h"
#include "roaring/fatal.h"
#include "roaring/run_container.h"

namespace korvand::roaring {

inline const arrayContainer& asArray(const container& c) { return static_cast<const arrayContainer&>(c); }
inline const bitmapContainer& asBitmap(const container& c) { return static_cast<const bitmapContainer&>(c); }
inline const runContainer16& asRun(const container& c) { return static_cast<const runContainer16&>(c); }

[[noreturn]] inline void unsupportedContainer() { fatal("unsupported container type"); }

// The run [start, last], its bounds given as 32-bit numbers so that
// last + 1 = 65536 is ordinary; start <= last.
inline interval16 runOf(int start, int last) {
  return interval16{static_cast<uint16_t>(start), static_cast<uint16_t>(last - start)};
}

// The full run container [0, 65535].
inline ContainerPtr fullRunContainer() { return newRunContainer16Range(0, 0xffff); }

// Whether iterating a and b in ascending order gives the same values; the
// caller has checked that their counts match.
bool sameValues(const container& a, const container& b);

}  // namespace korvand::roaring
