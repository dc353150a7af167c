// The user cache arrives from another node as bytes: decoding must either
// fail cleanly or give a cache whose encoding decodes back to itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "ldapcache/cache.h"

using namespace korvand;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  ldapcache::Cache cache;
  Error err = cache.Decode(in);
  // Even a failed decode leaves a consistent cache that encodes.
  std::string encoded = cache.Encode();
  ldapcache::Cache again;
  FUZZ_CHECK(again.Decode(encoded).ok());
  FUZZ_CHECK(again.Encode() == encoded);
  FUZZ_CHECK(again.userCount() == cache.userCount());
  FUZZ_CHECK(again.dnCount() == cache.dnCount());
  (void)err;
  return 0;
}
