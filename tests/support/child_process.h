// A program started as a child process for the process-level tests: its
// arguments, its environment and its three standard streams go in; its pid,
// signals and its exit status come out. One test thread owns a
// ChildProcess; going, it kills and reaps a child still running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace korvand::testsupport {

struct ChildSpec {
  std::vector<std::string> argv;  // argv[0] is the program's path
  // The program's whole environment as "NAME=value"; none: this process's.
  std::optional<std::vector<std::string>> env{};
  // The descriptors the child gets as its standard input, output and error;
  // -1 gives it /dev/null as input and this process's output and error.
  // The caller keeps and closes its own copies.
  int in = -1, out = -1, err = -1;
  // The child is killed when the test process dies, however abruptly.
  bool dieWithParent = false;
};

// The exit status of a child that waitpid reported as `waitStatus`, or 128
// plus the signal that ended it.
int exitStatusOf(int waitStatus);

// A descriptor opened for writing (created or emptied) at `path`, for a
// child's output; it aborts the test process when the file cannot be made.
int openOutputFile(const std::string& path, bool append = false);

class ChildProcess {
 public:
  ChildProcess() = default;
  // Starts the program; when it cannot be run, the child exits with 127.
  explicit ChildProcess(const ChildSpec& spec);
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Started and not yet seen to end.
  bool running() const { return pid_ > 0; }
  void signal(int sig) const;
  // Waits up to `limit` until the system shows the child stopped (by
  // SIGSTOP, which takes effect only once the child is next scheduled).
  bool waitStopped(std::chrono::milliseconds limit) const;
  // Waits up to `limit` for the child to end: its exit status (the last one
  // when it had already ended), or none while it still runs.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // Waits however long the child takes; its exit status, or -1 for none
  // ever started.
  int wait();
  // Sends `sig` and waits for the end; its exit status.
  int kill(int sig);
  // The largest resident size the child reached, once it has been reaped.
  long peakKiB() const { return peakKiB_; }

 private:
  void reaped(int waitStatus);

  pid_t pid_ = -1;
  std::optional<int> status_;
  long peakKiB_ = 0;
};

}  // namespace korvand::testsupport
