// Answers: what the data nodes asked at once by one fan-out (ConnPool's
// CallEach and DistributeLDAPCacheEach) send back, handed to the asker in
// order of arrival. The calls run on the pool's I/O threads, so a fan-out
// costs no thread of its own; each call fills only its own slot and then
// queues its index. An asker that stops waiting (its deadline passed, or it
// has what it needs) leaves the late answers to be dropped with the object.
//
// `next` and `inOrder` block: call them from a request or task thread, never
// from a thread of the pool's I/O pool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"

namespace korvand::rpc {

template <typename Reply>
class Answers {
 public:
  using Clock = std::chrono::steady_clock;

  // One address's answer: its position among the addresses asked, the
  // call's error (the transport's; a node's own is in the reply), the reply.
  struct Answer {
    size_t index = 0;
    Error err;
    Reply reply;
  };

  explicit Answers(size_t asked) : replies_(asked) {}
  Answers(const Answers&) = delete;
  Answers& operator=(const Answers&) = delete;

  size_t asked() const { return replies_.size(); }

  // The next answer to arrive, waiting for it until `deadline`; none when the
  // deadline passes first or every answer has been taken.
  std::optional<Answer> next(Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (taken_ == replies_.size()) return std::nullopt;
    if (!arrived_.wait_until(lock, deadline, [this] { return !ready_.empty(); })) return std::nullopt;
    auto [index, err] = std::move(ready_.front());
    ready_.pop_front();
    ++taken_;
    return Answer{index, std::move(err), std::move(replies_[index])};
  }

  // Every answer in the order asked, waiting for them until `deadline`; an
  // address that has not answered by then gets `late` as its error.
  std::vector<Answer> inOrder(Clock::time_point deadline, const Error& late) {
    std::vector<Answer> out(replies_.size());
    for (size_t i = 0; i < out.size(); ++i) out[i] = {i, late, Reply{}};
    while (auto answer = next(deadline)) out[answer->index] = std::move(*answer);
    return out;
  }

  // For the calls: the slot a reply is decoded into, before `deliver`.
  Reply& slot(size_t index) { return replies_[index]; }
  void deliver(size_t index, Error err) {
    {
      std::lock_guard lock(mu_);
      ready_.emplace_back(index, std::move(err));
    }
    arrived_.notify_one();
  }

 private:
  std::mutex mu_;                      // guards ready_ and taken_
  std::condition_variable arrived_;    // notified by each delivery
  std::deque<std::pair<size_t, Error>> ready_;
  size_t taken_ = 0;
  // replies_[i] is written by call i before it delivers, and read by the
  // asker only after taking i from ready_.
  std::vector<Reply> replies_;
};

}  // namespace korvand::rpc
