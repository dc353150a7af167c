#include "tests/support/child_process.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/scratch_dir.h"

namespace korvand::testsupport {
namespace {

using namespace std::chrono_literals;

// Runs `script` under /bin/sh with its output streams in files of `dir`.
ChildProcess shell(const ScratchDir& dir, const std::string& script, std::optional<std::vector<std::string>> env = {}) {
  ChildSpec spec;
  spec.argv = {"/bin/sh", "-c", script};
  spec.env = std::move(env);
  spec.out = openOutputFile(dir / "out");
  spec.err = openOutputFile(dir / "err");
  ChildProcess child(spec);
  ::close(spec.out);
  ::close(spec.err);
  return child;
}

TEST(ChildProcess, GivesTheStreamsTheEnvironmentAndTheExitStatus) {
  ScratchDir dir;
  ChildProcess child = shell(dir, "echo out; echo err >&2; echo \"[$ONLY]\" >&2; exit 3", std::vector<std::string>{"ONLY=this"});
  EXPECT_EQ(child.wait(), 3);
  EXPECT_FALSE(child.running());
  EXPECT_EQ(child.wait(0ms), 3);  // the last status stays
  EXPECT_EQ(dir.read("out"), "out\n");
  EXPECT_EQ(dir.read("err"), "err\n[this]\n");

  // Without an environment of its own, the child has this process's; its
  // input is empty.
  ::setenv("KORVAND_CHILD_PROCESS_TEST", "inherited", 1);
  EXPECT_EQ(shell(dir, "echo $KORVAND_CHILD_PROCESS_TEST; cat").wait(), 0);
  EXPECT_EQ(dir.read("out"), "inherited\n");
}

TEST(ChildProcess, TellsASignalAndAProgramThatCannotRun) {
  ScratchDir dir;
  ChildProcess sleeper = shell(dir, "exec sleep 30");
  EXPECT_TRUE(sleeper.running());
  EXPECT_EQ(sleeper.wait(20ms), std::nullopt);
  EXPECT_FALSE(sleeper.waitStopped(0ms));
  sleeper.signal(SIGSTOP);
  EXPECT_TRUE(sleeper.waitStopped(10s));
  sleeper.signal(SIGCONT);
  EXPECT_EQ(sleeper.kill(SIGKILL), 128 + SIGKILL);

  ChildSpec missing;
  missing.argv = {(dir / "no-such-program")};
  EXPECT_EQ(ChildProcess(missing).wait(), 127);
}

TEST(ChildProcess, KillsAChildStillRunningWhenItGoes) {
  ScratchDir dir;
  pid_t pid;
  {
    ChildProcess sleeper = shell(dir, "exec sleep 30");
    pid = sleeper.pid();
  }
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped: no such process
}

}  // namespace
}  // namespace korvand::testsupport
