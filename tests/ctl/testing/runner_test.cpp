/*
 * Runs small system programs through runProgram to pin down what it promises about streams,
 * environment, time limit and exit status.
 */
#include "tests/ctl/testing/runner.h"

#include <gtest/gtest.h>

namespace korvand::ctl_test {
namespace {

using namespace std::chrono_literals;

TEST(Runner, InputGoesInAndBothStreamsComeOut) {
  Outcome o = runProgram("/bin/sh", {{"-c", "cat; echo to-err >&2; exit 3"}, "line one\nline two", {}});
  EXPECT_EQ(o.status, 3);
  EXPECT_FALSE(o.timedOut);
  EXPECT_EQ(o.out, "line one\nline two");
  EXPECT_EQ(o.err, "to-err\n");
}

TEST(Runner, TheEnvironmentIsExactlyTheGivenOne) {
  Outcome o = runProgram("/usr/bin/env", {{}, "", {{"A", "1"}, {"TZ", "UTC0"}}});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "A=1\nTZ=UTC0\n");
}

TEST(Runner, AProgramThatIgnoresItsInputStillEnds) {
  // 4 MiB is more than the socket buffers, so input is still unsent when the program exits.
  Outcome o = runProgram("/bin/true", {{}, std::string(1 << 22, 'x'), {}});
  EXPECT_EQ(o.status, 0);
  EXPECT_FALSE(o.timedOut);
}

TEST(Runner, InputEndsAfterTheBytes) {
  // The second read succeeds only if more input comes; its failure at the end of input triggers
  // the echo.
  Outcome o = runProgram("/bin/sh", {{"-c", "read a; read b || echo \"end after [$a]\""}, "first\n", {}});
  EXPECT_EQ(o.out, "end after [first]\n");
}

TEST(Runner, TheTimeLimitKillsTheProgram) {
  auto start = std::chrono::steady_clock::now();
  Outcome o = runProgram("/bin/sleep", {{"30"}, "", {}, 200ms});
  EXPECT_TRUE(o.timedOut);
  // SIGKILL is signal 9, so the status is 137.
  EXPECT_EQ(o.status, 128 + 9);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Runner, AMissingProgramExits127) { EXPECT_EQ(runProgram("/nonexistent/program", {}).status, 127); }

}  // namespace
}  // namespace korvand::ctl_test
