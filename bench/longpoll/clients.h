// The client side of the long-poll benchmark: many loopback connections
// to one port, each sent one request and read with epoll by one or more
// threads, and what each connection received; long-polls that ask again
// once answered, and slow-loris connections. Both sides of a comparison
// are read by the same code, so the reading costs them alike.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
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

// Long-polls held on a node the way data nodes hold theirs: each connection
// asks for the metadata past the index it has, and once answered asks again
// past the index its answer carried, on the same connection, until this
// object goes. Read by a thread of its own.
class HeldLongPolls {
 public:
  // `request(index)` is the long-poll's request for a client at `index`.
  HeldLongPolls(int port, int count, uint64_t index, std::function<std::string(uint64_t)> request);
  ~HeldLongPolls();
  HeldLongPolls(const HeldLongPolls&) = delete;
  HeldLongPolls& operator=(const HeldLongPolls&) = delete;
  // Answers received so far, over every connection.
  uint64_t answers() const { return answers_.load(); }

 private:
  void read();
  std::function<std::string(uint64_t)> request_;
  int epoll_ = -1;
  std::vector<int> fds_;
  std::atomic<uint64_t> answers_{0};
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// Connections that begin a request's header and never finish it, sending
// one more byte of it every half second; each is replaced by a new one
// before the server's header limit (10 s) would cut it, so that as many
// are held throughout.
class SlowLoris {
 public:
  SlowLoris(int port, int count);
  ~SlowLoris();
  SlowLoris(const SlowLoris&) = delete;
  SlowLoris& operator=(const SlowLoris&) = delete;

 private:
  struct Held {
    int fd = -1;
    Clock::time_point opened;
  };
  static constexpr const char* kBegun = "GET /ping HTTP/1.1\r\nHost: meta\r\nX-Slow: ";
  int port_;
  std::vector<Held> held_;
  std::atomic<bool> stop_{false};
  std::thread trickle_;
};

}  // namespace korvand::bench::longpoll
