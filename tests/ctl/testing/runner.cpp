/*
 * Starts a child with three redirected streams, then feeds its input and drains both outputs from
 * a single poll loop, so that neither side can block the other on a full buffer. The loop ends
 * when both outputs reach their end or the time limit kills the child; only then is the child
 * waited for and its status and peak memory taken. A descriptor of -1 means closed throughout, and
 * the loop decides by it what to watch.
 */
#include "tests/ctl/testing/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/support/child_process.h"

namespace korvand::ctl_test {
namespace {

// Standard input is a socket rather than a pipe, so that writing to a
// program that has stopped reading fails with EPIPE instead of raising
// SIGPIPE in the test.
struct Pipe {
  int read = -1, write = -1;
  explicit Pipe(bool socket = false) {
    int fds[2];
    if ((socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) : ::pipe2(fds, O_CLOEXEC)) != 0) {
      std::perror("pipe");
      std::abort();
    }
    read = fds[0];
    write = fds[1];
  }
};

// Resetting to -1 makes a second call harmless.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Outcome runProgram(const std::string& program, const Invocation& invocation) {
  testsupport::ChildSpec spec;
  spec.argv = {program};
  spec.argv.insert(spec.argv.end(), invocation.args.begin(), invocation.args.end());
  spec.env.emplace();
  for (const auto& [name, value] : invocation.env) spec.env->push_back(name + "=" + value);

  Pipe in(true), out, err;
  spec.in = in.read;
  spec.out = out.write;
  spec.err = err.write;
  testsupport::ChildProcess child(spec);
  // The child has its own copies. If the parent kept the write ends open, the outputs would never
  // reach their end and every run would last until the limit.
  closeFd(in.read);
  closeFd(out.write);
  closeFd(err.write);
  ::fcntl(in.write, F_SETFL, O_NONBLOCK);
  if (invocation.input.empty()) closeFd(in.write);

  Outcome outcome;
  size_t written = 0;
  const auto deadline = std::chrono::steady_clock::now() + invocation.limit;
  while (out.read >= 0 || err.read >= 0) {
    pollfd fds[3];
    int n = 0;
    auto watch = [&](int fd, short events) {
      if (fd >= 0) fds[n++] = pollfd{fd, events, 0};
    };
    watch(out.read, POLLIN);
    watch(err.read, POLLIN);
    watch(in.write, POLLOUT);
    // Worked out anew each round, so the limit covers the whole run and not each wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome.timedOut = true;
      child.signal(SIGKILL);
      break;
    }
    // After EINTR every revents is still 0, so the loop below skips them all and polling starts
    // again.
    if (::poll(fds, n, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in.write) {
        const ssize_t put = ::send(in.write, invocation.input.data() + written, invocation.input.size() - written,
                                   MSG_NOSIGNAL);
        if (put > 0) written += static_cast<size_t>(put);
        // EAGAIN waits for the next POLLOUT. Other errors, such as EPIPE from a program that has
        // stopped reading, drop the rest of the input.
        if ((put < 0 && errno != EAGAIN) || written == invocation.input.size()) closeFd(in.write);
        continue;
      }
      std::string& into = fds[i].fd == out.read ? outcome.out : outcome.err;
      int& fd = fds[i].fd == out.read ? out.read : err.read;
      char buf[65536];
      const ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        into.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        closeFd(fd);
      }
    }
  }
  // Input may still be open here; closing it before the wait lets a child that reads to the end
  // finish.
  closeFd(in.write);
  closeFd(out.read);
  closeFd(err.read);
  outcome.status = child.wait();
  outcome.peakKiB = child.peakKiB();
  return outcome;
}

const std::string& ctlBinary() {
  static const std::string path = KORVAND_CTL_BINARY;
  return path;
}

Outcome runCtl(const Invocation& invocation) { return runProgram(ctlBinary(), invocation); }

}  // namespace korvand::ctl_test
