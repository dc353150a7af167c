#include "pkg/mmap/large.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace korvand::mmap {

namespace {

constexpr std::size_t hugePageSize = 2 << 20;

std::size_t mappedSize(std::size_t bytes) { return (bytes + hugePageSize - 1) & ~(hugePageSize - 1); }

}  // namespace

void* AllocateZeroed(std::size_t bytes) {
  if (bytes < LargeBlockThreshold) return std::calloc(bytes == 0 ? 1 : bytes, 1);
  const std::size_t size = mappedSize(bytes);
  // Mapped one huge page too long, then trimmed to an aligned stretch:
  // huge pages only back aligned ones.
  void* region = ::mmap(nullptr, size + hugePageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(region);
  const uintptr_t aligned = (start + hugePageSize - 1) & ~(hugePageSize - 1);
  if (aligned > start) ::munmap(region, aligned - start);
  if (const uintptr_t tail = start + size + hugePageSize - (aligned + size); tail > 0) {
    ::munmap(reinterpret_cast<void*>(aligned + size), tail);
  }
  (void)::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);  // only a hint
  return reinterpret_cast<void*>(aligned);
}

void ReleaseZeroed(void* block, std::size_t bytes) {
  if (block == nullptr) return;
  if (bytes < LargeBlockThreshold) {
    std::free(block);
    return;
  }
  ::munmap(block, mappedSize(bytes));
}

}  // namespace korvand::mmap
