/*
 * Keeps one io_context running on a fixed set of threads from construction until stop(). The work
 * guard exists before the threads start, since run() would otherwise return at once for lack of
 * work.
 */
#include "pkg/iopool/iopool.h"

#include <algorithm>
#include <cassert>

namespace korvand::iopool {

IoPool::IoPool(int threads)
    : work_(std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          io_.get_executor())) {
  threads = std::max(threads, 1);
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

IoPool::~IoPool() {
  assert(!inPool() && "an I/O pool cannot be destroyed by one of its own threads");
  stop();
}

void IoPool::stop() {
  if (threads_.empty()) return;
  work_.reset();
  // Makes run() return without finishing the queued handlers; releasing the guard alone would let
  // them run first.
  io_.stop();
  std::vector<std::thread> kept;
  for (auto& t : threads_) {
    if (t.get_id() == std::this_thread::get_id()) {
      kept.push_back(std::move(t));  // stop() from a pool thread: it cannot join itself; the destructor does
    } else {
      t.join();
    }
  }
  threads_ = std::move(kept);
}

bool IoPool::inPool() const {
  auto self = std::this_thread::get_id();
  return std::any_of(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == self; });
}

}  // namespace korvand::iopool
