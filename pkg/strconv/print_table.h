// The table behind `isPrint`: inclusive ranges of printable code points.
#pragma once

#include <cstddef>

namespace korvand::strconv::detail {

struct PrintRange {
  char32_t first;
  char32_t last;
};

extern const PrintRange kPrintRanges[];
extern const std::size_t kPrintRangeCount;

}  // namespace korvand::strconv::detail
