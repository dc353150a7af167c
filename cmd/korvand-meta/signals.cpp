#include "cmd/korvand-meta/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace korvand::cmd::korvand_meta {
namespace {

// The handler may only touch these: a pipe it writes one byte into and the
// flag that keeps at most one signal queued.
int wakeRead = -1;
int wakeWrite = -1;
std::atomic<bool> signalPending = false;
std::atomic<bool> catcherExists = false;
struct sigaction previousInt, previousTerm;

constexpr char kSignalByte = 's';
constexpr char kClosedByte = 'c';

void onSignal(int) {
  int saved = errno;
  if (!signalPending.exchange(true)) {
    char byte = kSignalByte;
    [[maybe_unused]] ssize_t n = ::write(wakeWrite, &byte, 1);
  }
  errno = saved;
}

// Guards wakeWrite against closing while a late `closed` callback writes.
std::mutex wakeMu;

void wake(char byte) {
  std::lock_guard lock(wakeMu);
  if (wakeWrite < 0) return;
  while (::write(wakeWrite, &byte, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace

SignalCatcher::SignalCatcher() {
  if (catcherExists.exchange(true)) std::abort();  // one catcher at a time
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
  wakeRead = fds[0];
  wakeWrite = fds[1];
  signalPending = false;
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &previousInt);
  sigaction(SIGTERM, &action, &previousTerm);
}

SignalCatcher::~SignalCatcher() {
  sigaction(SIGINT, &previousInt, nullptr);
  sigaction(SIGTERM, &previousTerm, nullptr);
  std::lock_guard lock(wakeMu);
  ::close(wakeRead);
  ::close(wakeWrite);
  wakeRead = wakeWrite = -1;
  catcherExists = false;
}

SignalCatcher::Wake SignalCatcher::wait(const sync::SignalPtr& closed,
                                        std::optional<std::chrono::nanoseconds> timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::nanoseconds(0));
  uint64_t subscription = 0;
  if (closed) {
    // The callback may run late, after this wait; a stale byte then only
    // repeats what `closed` already says.
    subscription = closed->subscribe([] { wake(kClosedByte); });
    if (subscription == 0) return Wake::Closed;
  }
  Wake result = Wake::Timeout;
  for (;;) {
    int waitMs = -1;
    if (timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      waitMs = static_cast<int>(left.count()) + 1;
    }
    pollfd pfd{wakeRead, POLLIN, 0};
    int ready = ::poll(&pfd, 1, waitMs);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    char byte;
    if (::read(wakeRead, &byte, 1) != 1) continue;
    if (byte == kSignalByte) {
      signalPending = false;
      result = Wake::Signal;
      break;
    }
    if (closed && closed->closed()) {
      result = Wake::Closed;
      break;
    }
  }
  if (subscription != 0) closed->unsubscribe(subscription);
  return result;
}

}  // namespace korvand::cmd::korvand_meta
