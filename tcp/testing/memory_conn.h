// MemoryConn: an in-memory tcp::Conn for tests. Reads come from a fixed
// input; writes are kept. Knobs named for the fault they stage make a
// connection that ends, breaks on a given write, stalls until closed, or holds
// its writes at a gate. Every member is safe from any thread; the stalled
// operations wait in the awaiting coroutine, on its own executor.
#pragma once

#include <cstddef>
#include <limits>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "pkg/errors/errors.h"
#include "pkg/sync/signal.h"
#include "tcp/conn.h"

namespace korvand::tcp::testing {

class MemoryConn final : public Conn {
 public:
  // `executor` is what executor() reports (a session takes its strand from
  // it); none is needed by code that never asks.
  explicit MemoryConn(std::string input = {}, boost::asio::any_io_executor executor = {});

  // ---- Knobs ----
  // Each read delivers at most `n` bytes.
  void setReadChunk(std::size_t n);
  // What reads return once the input is used up; tcp::ErrEOF by default.
  void setEndOfInput(Error err);
  // Reads the input again from its start.
  void rewind();
  // Write number `n` (counted from 1) fails with `err` and keeps nothing.
  void failWrite(int n, Error err = Error::message("broken pipe"));
  // Reads (once the input is used up) and writes wait until the connection
  // is closed, then fail with tcp::ErrClosed.
  void stallUntilClosed();
  // While shut, writes wait at the gate; opening it lets them through.
  // Closing opens it too, and the waiting writes then fail with ErrClosed.
  void shutWrites();
  void openWrites();
  void setAddresses(std::string local, std::string remote);

  // ---- What happened ----
  std::string written() const;
  int writes() const;  // writes attempted, failed ones included
  std::size_t unread() const;
  bool closed() const;

  // ---- tcp::Conn ----
  boost::asio::awaitable<Result<std::size_t>> readSome(boost::asio::mutable_buffer buffer) override;
  boost::asio::awaitable<Result<std::size_t>> writeSome(boost::asio::const_buffer buffer) override;
  void close() override;
  boost::asio::any_io_executor executor() override { return executor_; }
  std::string localAddress() const override;
  std::string remoteAddress() const override;
  bool isTLS() const override { return false; }

 private:
  const boost::asio::any_io_executor executor_;
  const sync::SignalPtr closed_ = sync::makeSignal();

  mutable std::mutex mu_;  // guards every field below
  std::string input_;
  std::size_t position_ = 0;
  std::size_t chunk_ = std::numeric_limits<std::size_t>::max();
  Error endOfInput_ = ErrEOF;
  bool stallReads_ = false;
  int failingWrite_ = 0;
  Error writeFailure_;
  int writes_ = 0;
  std::string written_;
  sync::SignalPtr gate_;  // closed while writes may pass
  std::string local_, remote_;
};

}  // namespace korvand::tcp::testing
