// Internal to the yamux package: the receive task's 4096-byte read buffer
// over the session's connection. Frame headers come through the buffer; a
// body larger than the buffer goes straight from the connection into its
// destination once the buffered bytes are used up.
#pragma once

#include <array>
#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "pkg/errors/errors.h"
#include "tcp/conn.h"

namespace korvand::yamux::detail {

class BufferedReader {
 public:
  static constexpr std::size_t bufferSize = 4096;

  explicit BufferedReader(tcp::Conn& conn) : conn_(conn) {}

  // Fills `size` bytes at `destination`, or fails: tcp::ErrEOF when the
  // connection ended before the first byte, tcp::ErrUnexpectedEOF when it
  // ended part-way, else
  // the connection's error. `*filled` receives the bytes delivered either way.
  boost::asio::awaitable<Error> readFull(char* destination, std::size_t size, std::size_t* filled = nullptr);
  // Reads and drops `size` bytes.
  boost::asio::awaitable<Error> discard(std::size_t size);

 private:
  tcp::Conn& conn_;
  std::array<char, bufferSize> buffer_{};
  std::size_t begin_ = 0, end_ = 0;  // unread bytes are buffer_[begin_, end_)
};

}  // namespace korvand::yamux::detail
