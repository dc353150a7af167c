// Linked into the tests that run once per processor level: a run asked for
// a level this machine lacks skips every test, since it would only repeat
// the highest level the machine has.
#include <gtest/gtest.h>

#include "pkg/cpu/cpu.h"

namespace korvand::cpu {
namespace {

class LevelEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::optional<Level> requested = requestedLevel();
    if (requested && *requested > detectedLevel()) {
      GTEST_SKIP() << "this processor has no " << levelName(*requested) << " level (it has "
                   << levelName(detectedLevel()) << ")";
    }
  }
};

[[maybe_unused]] ::testing::Environment* const registered = ::testing::AddGlobalTestEnvironment(new LevelEnvironment);

}  // namespace
}  // namespace korvand::cpu
