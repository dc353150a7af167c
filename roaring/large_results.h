// Results of many megabytes (ToArray's values, ToBytes' bytes) are written
// into fresh memory, one page fault for each 4 KiB page they touch; the
// kernel is asked to back them with huge pages before they are written,
// which takes most of those faults away. Only advice: where the kernel
// declines, or the memory was touched before, the pages stay as they are.
#pragma once

#include <cstddef>

namespace korvand::roaring {

void adviseHugePages(const void* data, size_t bytes);

}  // namespace korvand::roaring
