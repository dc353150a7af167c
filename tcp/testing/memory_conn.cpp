/*
 * Plays the far end of a connection from two strings: reads copy out of one behind a moving
 * position, writes append to the other. Two signals steer the waiting. One is closed by close()
 * and ends stalled reads; the other is the write gate, which is replaced by a fresh signal to shut
 * it and closed to open it. The mutex guards the rest and is released before a coroutine waits.
 */
#include "tcp/testing/memory_conn.h"

#include <algorithm>
#include <cstring>

#include "pkg/sync/async_signal.h"

namespace korvand::tcp::testing {

namespace asio = boost::asio;

namespace {
sync::SignalPtr openGate() {
  auto gate = sync::makeSignal();
  gate->close();
  return gate;
}
}  // namespace

MemoryConn::MemoryConn(std::string input, asio::any_io_executor executor)
    : executor_(std::move(executor)), input_(std::move(input)), gate_(openGate()) {}

void MemoryConn::setReadChunk(std::size_t n) {
  std::lock_guard lock(mu_);
  chunk_ = n;
}

void MemoryConn::setEndOfInput(Error err) {
  std::lock_guard lock(mu_);
  endOfInput_ = std::move(err);
}

void MemoryConn::rewind() {
  std::lock_guard lock(mu_);
  position_ = 0;
}

void MemoryConn::failWrite(int n, Error err) {
  std::lock_guard lock(mu_);
  failingWrite_ = n;
  writeFailure_ = std::move(err);
}

void MemoryConn::stallUntilClosed() {
  std::lock_guard lock(mu_);
  stallReads_ = true;
  // After close nothing need open a gate again, so a fresh one made then could hold writes for
  // good.
  if (!closed_->closed()) gate_ = sync::makeSignal();
}

void MemoryConn::shutWrites() {
  std::lock_guard lock(mu_);
  if (!closed_->closed()) gate_ = sync::makeSignal();
}

void MemoryConn::openWrites() {
  sync::SignalPtr gate;
  {
    std::lock_guard lock(mu_);
    gate = gate_;
  }
  // Closed outside the lock, since writes woken here take the same mutex.
  gate->close();
}

void MemoryConn::setAddresses(std::string local, std::string remote) {
  std::lock_guard lock(mu_);
  local_ = std::move(local);
  remote_ = std::move(remote);
}

std::string MemoryConn::written() const {
  std::lock_guard lock(mu_);
  return written_;
}

int MemoryConn::writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

std::size_t MemoryConn::unread() const {
  std::lock_guard lock(mu_);
  return input_.size() - position_;
}

bool MemoryConn::closed() const { return closed_->closed(); }

std::string MemoryConn::localAddress() const {
  std::lock_guard lock(mu_);
  return local_;
}

std::string MemoryConn::remoteAddress() const {
  std::lock_guard lock(mu_);
  return remote_;
}

asio::awaitable<Result<std::size_t>> MemoryConn::readSome(asio::mutable_buffer buffer) {
  bool stall = false;
  {
    std::lock_guard lock(mu_);
    if (closed_->closed()) co_return fail(ErrClosed);
    if (position_ < input_.size()) {
      // With "abcde", a chunk of 2 and an 8-byte buffer, successive reads give 2, 2 and 1 bytes.
      std::size_t n = std::min({buffer.size(), chunk_, input_.size() - position_});
      std::memcpy(buffer.data(), input_.data() + position_, n);
      position_ += n;
      co_return n;
    }
    if (!stallReads_) co_return fail(endOfInput_);
    stall = true;
  }
  if (stall) co_await sync::untilClosed(closed_);
  co_return fail(ErrClosed);
}

asio::awaitable<Result<std::size_t>> MemoryConn::writeSome(asio::const_buffer buffer) {
  sync::SignalPtr gate;
  {
    std::lock_guard lock(mu_);
    gate = gate_;
  }
  if (!gate->closed()) co_await sync::untilClosed(gate);
  std::lock_guard lock(mu_);
  if (closed_->closed()) co_return fail(ErrClosed);
  // Writes count from 1, so the default failingWrite_ of 0 matches none.
  if (++writes_ == failingWrite_) co_return fail(writeFailure_);
  written_.append(static_cast<const char*>(buffer.data()), buffer.size());
  co_return buffer.size();
}

void MemoryConn::close() {
  // Must come before the gate opens: a woken write looks at closed_ to tell closing from opening.
  closed_->close();
  openWrites();
}

}  // namespace korvand::tcp::testing
