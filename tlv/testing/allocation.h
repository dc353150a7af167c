// Test helper: the test binary replaces the global operator new to record the
// largest single allocation, which shows whether a reader reserved memory
// for a length it was merely told.
#pragma once

#include <atomic>
#include <cstddef>

namespace korvand::tlv::testing {

extern std::atomic<std::size_t> largestAllocation;

}  // namespace korvand::tlv::testing
