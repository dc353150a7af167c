#include "pkg/rhh/rhh.h"

#include <cstdio>
#include <cstdlib>

// The hash's own code compiled in here: keys are short, and a call into
// the shared library costs as much as hashing one.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "pkg/binaryutil/binaryutil.h"

namespace korvand::rhh {

int64_t HashKey(std::string_view key) { return HashOfDigest(XXH64(key.data(), key.size(), 0)); }

int64_t HashUint64(uint64_t v) {
  char bytes[8];
  binaryutil::putUint64(bytes, v);
  // The length known here lets the compiler drop the hash's general loop.
  return HashOfDigest(XXH64(bytes, sizeof bytes, 0));
}

int64_t pow2(int64_t v) {
  for (int64_t i = 2; i < (int64_t{1} << 62); i *= 2) {
    if (i >= v) return i;
  }
  std::fputs("unreachable\n", stderr);
  std::abort();
}

}  // namespace korvand::rhh
