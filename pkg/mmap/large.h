// Zeroed memory for large in-memory tables. A first touch of each 4 KiB
// page costs a page fault, which on some hosts costs more than the work
// done on the page; a large block is therefore mapped in whole 2 MiB
// stretches, aligned and advised for huge pages (only a hint: where the
// system has none the block is ordinary memory). Small blocks come from
// the heap.
#pragma once

#include <cstddef>
#include <new>

namespace korvand::mmap {

// Blocks at least this large are mapped for huge pages.
inline constexpr std::size_t LargeBlockThreshold = 64 << 10;

// `bytes` of zeroed memory; null when there is none.
void* AllocateZeroed(std::size_t bytes);
// Frees what AllocateZeroed returned for the same byte count.
void ReleaseZeroed(void* block, std::size_t bytes);

// A standard allocator over AllocateZeroed, for the vectors of a table.
template <typename T>
struct LargeAllocator {
  using value_type = T;
  LargeAllocator() = default;
  template <typename U>
  LargeAllocator(const LargeAllocator<U>&) {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    void* block = AllocateZeroed(n * sizeof(T));
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* block, std::size_t n) { ReleaseZeroed(block, n * sizeof(T)); }
  friend bool operator==(const LargeAllocator&, const LargeAllocator&) { return true; }
};

}  // namespace korvand::mmap
