/*
 * Puts arbitrary bytes, decoded as a Trace, through the record round-trip check.
 */
#include "fuzz/record_roundtrip.h"
#include "pkg/tracing/wire/binary.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  checkRoundTrip<korvand::tracing::wire::Trace>(data, size);
  return 0;
}
