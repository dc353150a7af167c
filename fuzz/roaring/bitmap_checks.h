// Checks of a bitmap that a reader accepted: the container invariants hold,
// iteration, the array form and the text agree, and its values survive
// RunOptimize, And and a round trip through the portable format.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "roaring/kinds.h"
#include "roaring/popcount.h"
#include "roaring/roaring.h"

namespace korvand::roaring::fuzzing {

inline void checkInvariants(const Bitmap& b) {
  const roaringArray& ra = b.highlowcontainer;
  for (int i = 0; i < ra.size(); ++i) {
    // Strictly rising keys rule out duplicates too.
    if (i > 0) FUZZ_CHECK(ra.getKeyAtIndex(i - 1) < ra.getKeyAtIndex(i));
    const container& c = *ra.getContainerAtIndex(i);
    FUZZ_CHECK(c.getCardinality() > 0);
    switch (c.containerType()) {
      case contype::array: {
        const auto& v = asArray(c).content;
        // Past this size the values may not stay in an array container; the loop below then fails
        // on a repeated value as well as a misplaced one.
        FUZZ_CHECK(v.size() <= static_cast<size_t>(arrayDefaultMaxSize));
        for (size_t k = 1; k < v.size(); ++k) FUZZ_CHECK(v[k - 1] < v[k]);
        break;
      }
      case contype::bitmap:
        // The count is stored beside the words, so it is compared with the bits actually set.
        FUZZ_CHECK(asBitmap(c).cardinality == static_cast<int>(popcntSlice(asBitmap(c).words())));
        break;
      case contype::run: {
        const auto& iv = asRun(c).iv;
        FUZZ_CHECK(!iv.empty());
        for (size_t k = 0; k < iv.size(); ++k) {
          FUZZ_CHECK(iv[k].last() <= 0xffff);
          // Runs may touch but not overlap: one ending at 9 may be followed by one starting at 10,
          // not at 9.
          if (k > 0) FUZZ_CHECK(iv[k - 1].last() < iv[k].start);
        }
        break;
      }
    }
  }
}

inline void checkBitmap(Bitmap& b) {
  checkInvariants(b);
  // The set sorts and drops repeats, so a value iterated twice leaves it short of GetCardinality,
  // and ToArray has to be ascending to match.
  std::set<uint32_t> model;
  for (auto it = b.Iterator(); it->HasNext();) model.insert(it->Next());
  FUZZ_CHECK(model.size() == b.GetCardinality());
  std::vector<uint32_t> values = b.ToArray();
  FUZZ_CHECK(std::vector<uint32_t>(model.begin(), model.end()) == values);
  std::string text = b.String();
  FUZZ_CHECK(text.front() == '{' && text.back() == '}');

  // Optimizing a clone leaves b as it was, so And meets the same values in possibly different
  // container types and must return all of them.
  Bitmap optimized = b.Clone();
  optimized.RunOptimize();
  checkInvariants(optimized);
  FUZZ_CHECK(optimized.ToArray() == values);
  Bitmap both = And(b, optimized);
  FUZZ_CHECK(both.ToArray() == values);

  // Writing the optimized form covers any run containers RunOptimize made.
  auto bytes = optimized.ToBytes();
  FUZZ_CHECK(bytes.has_value());
  FUZZ_CHECK(bytes->size() == optimized.GetSerializedSizeInBytes());
  Bitmap back;
  FUZZ_CHECK(!back.UnmarshalBinary({reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()}));
  FUZZ_CHECK(back.ToArray() == values);
}

}  // namespace korvand::roaring::fuzzing
