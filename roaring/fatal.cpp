/*
 * Prints the message to stderr, bounded by its length because a string_view may lack a terminator,
 * then aborts.
 */
#include "roaring/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace korvand::roaring {

void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace korvand::roaring
