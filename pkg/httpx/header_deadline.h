// The time limit on each request header of one connection. A timer armed
// for every read costs two changes to the timer queue and a handler per
// request; this one stays armed from one request to the next. Each wait
// for a header only records when it is due, and the timer, when it fires
// before that, waits again for the time then in force. A header still not
// whole when its time is up has its socket shut down, so that the pending
// read ends and the connection closes, as with an eviction. Internal to
// pkg/httpx: it carries Asio.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace korvand::httpx::detail {

class HeaderDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // For the connection on socket `fd`, whose executor runs the timer.
  HeaderDeadline(const boost::asio::any_io_executor& executor, int fd);
  // Before the socket closes: no later firing touches it.
  ~HeaderDeadline();
  HeaderDeadline(const HeaderDeadline&) = delete;
  HeaderDeadline& operator=(const HeaderDeadline&) = delete;

  // A header is now awaited, due by `due`.
  void start(Clock::time_point due);
  // It came whole (or the wait ended otherwise).
  void stop();

 private:
  struct State;
  // Arms the timer for `due` when it is not armed for that time or sooner.
  void arm(Clock::time_point due);
  // With the state's lock held: the timer's next wait, until `at`.
  static void wait(const std::shared_ptr<State>& state, Clock::time_point at);
  // The handler of the wait `generation`: waits again for a header due
  // later, or ends the one whose time is up.
  static void fired(const std::shared_ptr<State>& state, uint64_t generation);

  std::shared_ptr<State> state_;
};

}  // namespace korvand::httpx::detail
