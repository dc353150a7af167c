// The client side of the long-poll benchmark: many loopback connections
// to one port, each sent one request and read with epoll by one or more
// threads, and what each connection received. Both sides of a comparison
// are read by the same code, so the reading costs them alike.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvand::bench::longpoll {

using Clock = std::chrono::steady_clock;

// Prints why the benchmark cannot go on and ends it.
[[noreturn]] void die(const std::string& why);

// A blocking connection to 127.0.0.1:port, with Nagle off; dies on failure.
int connectTo(int port);
// Sends all of `bytes` at once; dies on failure.
void sendAll(int fd, const std::string& bytes);

// What one connection has received: the first bytes (the reply's head),
// how many in all, and whether the other side closed.
struct Received {
  std::string head;
  uint64_t bytes = 0;
  bool ended = false;
};
constexpr size_t kHeadKept = 4096;

// Whether a whole HTTP/1.1 200 reply with a Content-Length arrived.
bool wholeReply(const Received& r);

// Many client connections to one loopback port, read with epoll by this
// thread, or by `readers` threads (this one among them) that each read
// their share of the connections.
class Waiters {
 public:
  Waiters(int port, int count, const std::string& request, int readers = 1);
  ~Waiters();
  Waiters(const Waiters&) = delete;
  Waiters& operator=(const Waiters&) = delete;

  // Reads until `done` holds for every connection; the moment the last one
  // got there, or nullopt after `limit`.
  std::optional<Clock::time_point> readUntil(const std::function<bool(const Received&)>& done,
                                             std::chrono::seconds limit);

  // When the last `readUntil` saw its first connection done.
  std::optional<Clock::time_point> firstDone() const { return firstDone_; }
  // How long the last `readUntil`'s readers waited with nothing to read
  // (their mean): near zero when the reading, not the other side, is the
  // bound.
  Clock::duration idle() const { return idle_; }
  void clearReceived() {
    for (Received& r : received_) r = Received{};
  }

 private:
  // What one reader saw: when its last and first connections were done
  // (no last: the deadline passed first), and how long it waited idle.
  struct Share {
    std::optional<Clock::time_point> last, first;
    Clock::duration idle{};
  };
  Share readShare(size_t k, const std::function<bool(const Received&)>& done, Clock::time_point deadline);

  std::vector<int> epolls_;  // one per reader; connection i is read by reader i % readers
  std::vector<int> fds_;
  std::vector<Received> received_;
  std::optional<Clock::time_point> firstDone_;
  Clock::duration idle_{};
};

}  // namespace korvand::bench::longpoll
