/*
 * Forwards each call to the CRoaring C library and hands its bitmaps out as opaque handles. A
 * handle goes in through raw, the library does the work on its own object, and a new result comes
 * back through wrap. No state is kept here between calls, so a bitmap lives from the call that
 * made it until destroy.
 */
#include "peer.h"

#include <roaring/roaring.h>

namespace peer {
namespace {
// The handle is the library's own pointer under another type, so raw gives back exactly what wrap
// received, and null stays null.
roaring_bitmap_t* raw(Bitmap* b) { return reinterpret_cast<roaring_bitmap_t*>(b); }
const roaring_bitmap_t* raw(const Bitmap* b) { return reinterpret_cast<const roaring_bitmap_t*>(b); }
Bitmap* wrap(roaring_bitmap_t* b) { return reinterpret_cast<Bitmap*>(b); }
}  // namespace

Bitmap* create() { return wrap(roaring_bitmap_create()); }
// The library takes the count before the pointer, the reverse of this interface; addMany swaps its
// arguments likewise.
Bitmap* of(const uint32_t* values, size_t n) { return wrap(roaring_bitmap_of_ptr(n, values)); }
Bitmap* copy(const Bitmap* b) { return wrap(roaring_bitmap_copy(raw(b))); }
void destroy(Bitmap* b) { roaring_bitmap_free(raw(b)); }
void add(Bitmap* b, uint32_t v) { roaring_bitmap_add(raw(b), v); }
void addMany(Bitmap* b, const uint32_t* values, size_t n) { roaring_bitmap_add_many(raw(b), n, values); }
bool contains(const Bitmap* b, uint32_t v) { return roaring_bitmap_contains(raw(b), v); }
uint64_t cardinality(const Bitmap* b) { return roaring_bitmap_get_cardinality(raw(b)); }
Bitmap* andNew(const Bitmap* a, const Bitmap* b) { return wrap(roaring_bitmap_and(raw(a), raw(b))); }
Bitmap* orNew(const Bitmap* a, const Bitmap* b) { return wrap(roaring_bitmap_or(raw(a), raw(b))); }
Bitmap* xorNew(const Bitmap* a, const Bitmap* b) { return wrap(roaring_bitmap_xor(raw(a), raw(b))); }
Bitmap* andNotNew(const Bitmap* a, const Bitmap* b) { return wrap(roaring_bitmap_andnot(raw(a), raw(b))); }
void andInPlace(Bitmap* a, const Bitmap* b) { roaring_bitmap_and_inplace(raw(a), raw(b)); }
void orInPlace(Bitmap* a, const Bitmap* b) { roaring_bitmap_or_inplace(raw(a), raw(b)); }
void xorInPlace(Bitmap* a, const Bitmap* b) { roaring_bitmap_xor_inplace(raw(a), raw(b)); }
void andNotInPlace(Bitmap* a, const Bitmap* b) { roaring_bitmap_andnot_inplace(raw(a), raw(b)); }
uint64_t andCardinality(const Bitmap* a, const Bitmap* b) { return roaring_bitmap_and_cardinality(raw(a), raw(b)); }
uint64_t orCardinality(const Bitmap* a, const Bitmap* b) { return roaring_bitmap_or_cardinality(raw(a), raw(b)); }
bool intersects(const Bitmap* a, const Bitmap* b) { return roaring_bitmap_intersect(raw(a), raw(b)); }
uint64_t sumByIteration(const Bitmap* b) {
  uint64_t sum = 0;
  // The callback must convert to a plain C function pointer, so the lambda captures nothing and
  // reaches sum through the void pointer. Even all 2^32 values add up to just under 2^63, so the
  // sum cannot overflow.
  roaring_iterate(
      raw(b),
      [](uint32_t v, void* s) {
        *static_cast<uint64_t*>(s) += v;
        // Returning false would end the iteration early and leave a partial sum.
        return true;
      },
      &sum);
  return sum;
}
void toArray(const Bitmap* b, uint32_t* out) { roaring_bitmap_to_uint32_array(raw(b), out); }
void runOptimize(Bitmap* b) { roaring_bitmap_run_optimize(raw(b)); }
uint64_t rank(const Bitmap* b, uint32_t v) { return roaring_bitmap_rank(raw(b), v); }
uint32_t select(const Bitmap* b, uint32_t position) {
  // The library leaves v alone when position is not below the cardinality, so the result is then
  // 0, which a set holding 0 also gives for position 0.
  uint32_t v = 0;
  roaring_bitmap_select(raw(b), position, &v);
  return v;
}
size_t portableSize(const Bitmap* b) { return roaring_bitmap_portable_size_in_bytes(raw(b)); }
size_t portableWrite(const Bitmap* b, char* out) { return roaring_bitmap_portable_serialize(raw(b), out); }
// Reads at most n bytes; input that does not parse gives null, which wrap passes on.
Bitmap* portableRead(const char* bytes, size_t n) { return wrap(roaring_bitmap_portable_deserialize_safe(bytes, n)); }

}  // namespace peer
