// Run-list kernels on 512-bit vectors, for the processors that have them:
// one run of a list meets sixteen runs of the other in a step.
#pragma once

#include <cstdint>

#include "roaring/run_container.h"

namespace korvand::roaring {

#if defined(__x86_64__)

// The count of the values common to a and b.
int64_t intersectCardinalityWide(const runContainer16& a, const runContainer16& b);

// Writes the runs common to a and b into out, which has room for their two
// lengths and sixteen more; returns the end of the runs and sets count. The
// runs are every non-empty overlap of a run of a with a run of b, in order.
interval16* intersectRunsWide(const runContainer16& a, const runContainer16& b, interval16* out, int64_t& count);
#endif

}  // namespace korvand::roaring
