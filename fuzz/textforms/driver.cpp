// The shared replay driver for compilers without libFuzzer: the fuzz helper
// looks for it beside each target's CMakeLists.txt.
#include "fuzz/driver.cpp"  // NOLINT(bugprone-suspicious-include)
