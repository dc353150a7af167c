#include "pkg/mmap/large.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace korvand::mmap {

namespace {

constexpr std::size_t hugePageSize = 2 << 20;

std::size_t mappedSize(std::size_t bytes) { return (bytes + hugePageSize - 1) & ~(hugePageSize - 1); }

// Released large blocks waiting for a user of the same mapped size.
class RetainedBlocks {
 public:
  void* take(std::size_t size) {
    std::lock_guard lock(mu_);
    for (std::size_t i = blocks_.size(); i-- > 0;) {
      if (blocks_[i].second != size) continue;
      void* block = blocks_[i].first;
      blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(i));
      bytes_ -= size;
      return block;
    }
    return nullptr;
  }
  // False when the block would take the retained bytes past their limit.
  bool keep(void* block, std::size_t size) {
    std::lock_guard lock(mu_);
    if (bytes_ + size > RetainedLargeBytes) return false;
    blocks_.emplace_back(block, size);
    bytes_ += size;
    return true;
  }

 private:
  std::mutex mu_;  // guards blocks_ and bytes_
  std::vector<std::pair<void*, std::size_t>> blocks_;  // (block, mapped size), most recent last
  std::size_t bytes_ = 0;
};

// Never destroyed: blocks may be released by static destructors.
RetainedBlocks& retained() {
  static auto* blocks = new RetainedBlocks;
  return *blocks;
}

// A fresh mapping of `size` bytes (a multiple of the huge page), zeroed.
void* mapLarge(std::size_t size) {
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

}  // namespace

void* AllocateZeroed(std::size_t bytes) {
  if (bytes < LargeBlockThreshold) return std::calloc(bytes == 0 ? 1 : bytes, 1);
  const std::size_t size = mappedSize(bytes);
  if (void* block = retained().take(size)) return std::memset(block, 0, size);
  return mapLarge(size);
}

void* AllocateUninitialized(std::size_t bytes) {
  if (bytes < LargeBlockThreshold) return std::malloc(bytes == 0 ? 1 : bytes);
  const std::size_t size = mappedSize(bytes);
  if (void* block = retained().take(size)) return block;
  return mapLarge(size);
}

std::size_t AllocatedSize(std::size_t bytes) { return bytes < LargeBlockThreshold ? bytes : mappedSize(bytes); }

void ReleaseBlock(void* block, std::size_t bytes) {
  if (block == nullptr) return;
  if (bytes < LargeBlockThreshold) {
    std::free(block);
    return;
  }
  if (!retained().keep(block, mappedSize(bytes))) ::munmap(block, mappedSize(bytes));
}

}  // namespace korvand::mmap
