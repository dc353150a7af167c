/*
 * Compiles the paging pattern on first use and shares it.
 */
#include "meta/errors.h"

#include <re2/re2.h>

namespace korvand::meta {

const re2::RE2& reADGroupPaging() {
  static const re2::RE2 pattern(R"(^(.*);range=(\d+)-(\d+|\*)$)");
  return pattern;
}

}  // namespace korvand::meta
