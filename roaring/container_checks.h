// Checks of container contents read from outside: what every reader of a
// stored form applies before it hands a container to the bitmap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "pkg/errors/errors.h"
#include "roaring/bitmap_container.h"
#include "roaring/run_container.h"

namespace korvand::roaring {

// Values strictly ascending.
Error checkArrayValues(std::span<const uint16_t> values);
// Counts the container's bits into its cardinality; fails unless they equal card.
Error countBitmap(bitmapContainer& bc, int64_t card);
// At least one run, none passing 65535, each starting after the one before
// ends, and card values in all.
// Without card, any count is accepted.
Error checkRuns(std::span<const interval16> runs, std::optional<int64_t> card);
// checkRuns, with card, of the r runs stored little-endian at p (start and
// length, 16 bits each).
Error checkStoredRuns(const uint8_t* p, size_t r, int64_t card);

}  // namespace korvand::roaring
