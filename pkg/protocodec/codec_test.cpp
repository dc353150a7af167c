#include "pkg/protocodec/codec.h"

#include <gtest/gtest.h>

namespace korvand::protocodec {
namespace {
TEST(Placeholder, Builds) { EXPECT_EQ(varintSize(0), 1u); }
}
}
