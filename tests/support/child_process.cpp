/*
 * Forks and execs a program with chosen streams and environment, then signals, polls and reaps it
 * through wait4. A positive pid_ stands for a child not yet reaped, and it gates signalling,
 * waiting and the kill on destruction. Both waits end in reaped(), which stores the status and
 * clears pid_, so later waits return the stored status without a system call.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <utility>

namespace korvand::testsupport {
namespace {

// In the child: `fd` becomes `target`, open across the exec.
void giveAs(int fd, int target) {
  // dup2 onto the same number does nothing and would leave close-on-exec set, so the flag is
  // cleared directly.
  if (fd == target) {
    ::fcntl(fd, F_SETFD, 0);
  } else {
    ::dup2(fd, target);  // the copy is open across the exec whatever the original's flags
  }
}

}  // namespace

int exitStatusOf(int waitStatus) {
  // A normal exit with 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
  return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

int openOutputFile(const std::string& path, bool append) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0600);
  if (fd < 0) {
    std::perror(path.c_str());
    std::abort();  // no process test can go on without its output
  }
  return fd;
}

ChildProcess::ChildProcess(const ChildSpec& spec) {
  // Everything the child needs is made before the fork: after it, a child
  // of a threaded test may only make async-signal-safe calls.
  std::vector<std::string> args = spec.argv;
  std::vector<std::string> env = spec.env.value_or(std::vector<std::string>{});
  std::vector<char*> argv, envp;
  // These pointers refer into args and env, so neither vector may change before the exec.
  for (auto& a : args) argv.push_back(a.data());
  for (auto& e : env) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) {
    std::perror("fork");
    std::abort();
  }
  if (pid_ != 0) return;
  if (spec.dieWithParent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);  // the parent died before the line above
  }
  int in = spec.in >= 0 ? spec.in : ::open("/dev/null", O_RDONLY);
  giveAs(in, 0);
  if (spec.out >= 0) giveAs(spec.out, 1);
  if (spec.err >= 0) giveAs(spec.err, 2);
  if (spec.env) {
    ::execve(argv[0], argv.data(), envp.data());
  } else {
    ::execv(argv[0], argv.data());
  }
  ::_exit(127);
}

ChildProcess::~ChildProcess() {
  if (running()) kill(SIGKILL);
}

// The source is left with pid_ -1, so its destructor does not kill the child that moved.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far is ended first; once pid_ is overwritten nothing could reap it.
    if (running()) kill(SIGKILL);
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

void ChildProcess::signal(int sig) const {
  // Without the check, a pid_ of -1 would make ::kill signal every process this one may signal.
  if (running()) ::kill(pid_, sig);
}

bool ChildProcess::waitStopped(std::chrono::milliseconds limit) const {
  const std::string stat = "/proc/" + std::to_string(pid_) + "/stat";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Nothing here reaps, so a child that has ended still counts as running and the loop lasts until
  // the deadline.
  while (running()) {
    // "<pid> (<name>) <state> ...": the state follows the last parenthesis.
    std::ifstream in(stat);
    std::string line;
    std::getline(in, line);
    const std::size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T') return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

void ChildProcess::reaped(int waitStatus) {
  status_ = exitStatusOf(waitStatus);
  pid_ = -1;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (running()) {
    int status = 0;
    struct rusage usage {};
    // With WNOHANG the call returns 0 while the child runs. It comes before the deadline check, so
    // a limit of 0 ms still polls once.
    if (::wait4(pid_, &status, WNOHANG, &usage) == pid_) {
      peakKiB_ = usage.ru_maxrss;
      reaped(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

int ChildProcess::wait() {
  if (running()) {
    int status = 0;
    struct rusage usage {};
    while (::wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    peakKiB_ = usage.ru_maxrss;
    reaped(status);
  }
  return status_.value_or(-1);
}

int ChildProcess::kill(int sig) {
  // A child that survives `sig` makes this block until it ends; one already reaped gets no signal
  // and yields its stored status.
  signal(sig);
  return wait();
}

}  // namespace korvand::testsupport
