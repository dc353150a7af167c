// Bytes in the portable bitmap format, read by both readers: each must fail
// cleanly or give a bitmap whose invariants hold, that both readers agree
// on, that keeps its values through RunOptimize, ToArray, String and And,
// and that reads back equal after it is written.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <vector>

#include "fuzz/roaring/bitmap_checks.h"

using namespace korvand::roaring;
using namespace korvand::roaring::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  Bitmap streamed;
  bool streamOk = !streamed.UnmarshalBinary(input);
  Bitmap viewed;
  auto used = viewed.FromBuffer(input);
  if (used) {
    checkBitmap(viewed);
  } else {
    FUZZ_CHECK(viewed.IsEmpty());
  }
  // In place over the input itself, whatever its alignment; the input
  // outlives this call's bitmaps, so the owner keeps nothing.
  Bitmap inPlace;
  auto usedInPlace = inPlace.FromBuffer(input, bufferOwner(input.data(), [](const void*) {}));
  FUZZ_CHECK(usedInPlace.has_value() == used.has_value());
  if (usedInPlace) {
    FUZZ_CHECK(inPlace.Equals(viewed));
    std::vector<uint8_t> before(input.begin(), input.end());
    // A change in every container: each is copied out, the input untouched.
    if (!inPlace.IsEmpty()) inPlace.Flip(inPlace.Minimum(), uint64_t{inPlace.Maximum()} + 1);
    FUZZ_CHECK(std::equal(before.begin(), before.end(), input.begin()));
    checkInvariants(inPlace);
  }
  if (streamOk) {
    checkBitmap(streamed);
    // The stream reader may stop before the end of the buffer; what it read
    // the buffer reader reads the same.
    FUZZ_CHECK(used.has_value());
    FUZZ_CHECK(streamed.Equals(viewed));
  } else {
    checkInvariants(streamed);
  }
  return 0;
}
