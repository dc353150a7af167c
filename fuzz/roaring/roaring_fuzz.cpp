// Bytes in the portable bitmap format, read by both readers: each must fail
// cleanly or give a bitmap whose invariants hold, that both readers agree
// on, that keeps its values through RunOptimize, ToArray, String and And,
// and that reads back equal after it is written.
#include <cstddef>
#include <cstdint>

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
