// Robin Hood hashing: the hash and distance rules shared by the in-memory
// HashMap (hashmap.h) and the on-disk series index tables. A hash is never
// 0, so 0 can mark an empty slot. All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvand::rhh {

// XXH64 of the bytes (seed 0) read as signed; 0 becomes 1 and a negative
// value is negated, except -2^63, which has no positive counterpart.
int64_t HashKey(std::string_view key);
// HashKey of a key whose XXH64 digest (seed 0) is known already, for a
// caller that needs the digest for something else too.
inline int64_t HashOfDigest(uint64_t digest) {
  if (digest == 0) return 1;
  // Negation on unsigned bits: -2^63 maps to itself instead of overflowing.
  if (static_cast<int64_t>(digest) < 0) digest = ~digest + 1;
  return static_cast<int64_t>(digest);
}
// HashKey of the 8-byte big-endian form of v.
int64_t HashUint64(uint64_t v);

// How many slots past its home slot an entry with hash `hash` sits when it is
// in slot `position` of a table of `capacity` slots (a power of two).
inline int64_t Dist(int64_t hash, int64_t position, int64_t capacity) {
  const uint64_t mask = static_cast<uint64_t>(capacity) - 1;
  return static_cast<int64_t>(
      (static_cast<uint64_t>(position) + static_cast<uint64_t>(capacity) - (static_cast<uint64_t>(hash) & mask)) & mask);
}

// The smallest power of two that is at least v and at least 2. A v above
// 2^61 is a programming error and aborts.
int64_t pow2(int64_t v);

}  // namespace korvand::rhh
