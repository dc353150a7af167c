// Memory for large in-memory tables. A first touch of each 4 KiB page
// costs a page fault, which on some hosts costs more than the work done on
// the page; a large block is therefore mapped in whole 2 MiB stretches,
// aligned and advised for huge pages (only a hint: where the system has
// none the block is ordinary memory). Small blocks come from the heap.
//
// Released large blocks are kept, up to RetainedLargeBytes in all, and
// handed out again: a table that doubles frees its old block just before
// the next one is wanted, and unmapping one costs every thread of the
// process a flush of its address cache. All functions are thread-safe.
#pragma once

#include <cstddef>
#include <new>

namespace korvand::mmap {

// Blocks at least this large are mapped for huge pages.
inline constexpr std::size_t LargeBlockThreshold = 64 << 10;
// At most this many bytes of released large blocks are kept for reuse.
inline constexpr std::size_t RetainedLargeBytes = 64 << 20;

// `bytes` of zeroed memory; null when there is none.
void* AllocateZeroed(std::size_t bytes);
// `bytes` of memory whose contents are unspecified (a reused block holds
// what its last user left), for callers that write every byte before they
// read it; null when there is none.
void* AllocateUninitialized(std::size_t bytes);
// How many bytes a block of `bytes` really spans (whole huge pages for a
// large one), all writable, and zeroed when it came from AllocateZeroed: a
// caller that fills blocks may as well ask for that much, since it is paid
// for anyway.
std::size_t AllocatedSize(std::size_t bytes);
// Frees what either allocation returned for the same byte count.
void ReleaseBlock(void* block, std::size_t bytes);

// A standard allocator for the vectors of a table; a vector constructs
// every element it holds, so the memory need not be zeroed.
template <typename T>
struct LargeAllocator {
  using value_type = T;
  LargeAllocator() = default;
  template <typename U>
  LargeAllocator(const LargeAllocator<U>&) {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    void* block = AllocateUninitialized(n * sizeof(T));
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* block, std::size_t n) { ReleaseBlock(block, n * sizeof(T)); }
  friend bool operator==(const LargeAllocator&, const LargeAllocator&) { return true; }
};

}  // namespace korvand::mmap
