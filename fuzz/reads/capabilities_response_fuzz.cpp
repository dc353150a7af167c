/*
 * Runs the shared record round-trip check on arbitrary bytes decoded as a CapabilitiesResponse.
 */
#include "fuzz/record_roundtrip.h"
#include "storage/reads/datatypes/storage_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  checkRoundTrip<korvand::storage::reads::datatypes::CapabilitiesResponse>(data, size);
  return 0;
}
