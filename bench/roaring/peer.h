// The peer library behind a small interface of our own, compiled apart so
// that its header never meets ours of the same name.
#pragma once

#include <cstddef>
#include <cstdint>

namespace peer {

// Declared but not defined here, so callers can only hold pointers to it and must release each one
// with destroy.
struct Bitmap;

Bitmap* create();
Bitmap* of(const uint32_t* values, size_t n);
Bitmap* copy(const Bitmap* b);
void destroy(Bitmap* b);
void add(Bitmap* b, uint32_t v);
void addMany(Bitmap* b, const uint32_t* values, size_t n);
bool contains(const Bitmap* b, uint32_t v);
uint64_t cardinality(const Bitmap* b);
// The four New operations leave both operands unchanged and return a bitmap that the caller owns.
Bitmap* andNew(const Bitmap* a, const Bitmap* b);
Bitmap* orNew(const Bitmap* a, const Bitmap* b);
Bitmap* xorNew(const Bitmap* a, const Bitmap* b);
Bitmap* andNotNew(const Bitmap* a, const Bitmap* b);
void andInPlace(Bitmap* a, const Bitmap* b);
void orInPlace(Bitmap* a, const Bitmap* b);
void xorInPlace(Bitmap* a, const Bitmap* b);
void andNotInPlace(Bitmap* a, const Bitmap* b);
uint64_t andCardinality(const Bitmap* a, const Bitmap* b);
uint64_t orCardinality(const Bitmap* a, const Bitmap* b);
bool intersects(const Bitmap* a, const Bitmap* b);
uint64_t sumByIteration(const Bitmap* b);
// The caller provides room for cardinality(b) values; they are written in ascending order.
void toArray(const Bitmap* b, uint32_t* out);
void runOptimize(Bitmap* b);
// Counts the values up to and including v, while select counts from zero: in {5, 9}, rank of 9 is
// 2 and select of 1 is 9.
uint64_t rank(const Bitmap* b, uint32_t v);
uint32_t select(const Bitmap* b, uint32_t position);
size_t portableSize(const Bitmap* b);
// Needs portableSize(b) bytes at out, asked for after the last change, since runOptimize can alter
// the size.
size_t portableWrite(const Bitmap* b, char* out);
Bitmap* portableRead(const char* bytes, size_t n);

}  // namespace peer
