/*
 * Checks that equal seeds repeat a sequence and that the process shares one source.
 */
#include "pkg/tracing/random.h"

#include <gtest/gtest.h>

namespace korvand::tracing {
namespace {

TEST(TracingRandom, SameSeedSameSequence) {
  Random a(42), b(42), c(43);
  uint64_t fromA = a.next();
  EXPECT_EQ(fromA, b.next());
  EXPECT_NE(fromA, c.next());
  // A further draw advances the engine, so the value changes.
  EXPECT_NE(fromA, a.next());
}

TEST(TracingRandom, ProcessSourceIsShared) {
  Random& first = random();
  EXPECT_EQ(&first, &random());
  EXPECT_NE(first.next(), first.next());
}

}  // namespace
}  // namespace korvand::tracing
