/*
 * Serves a read from the bytes left in buffer_ first and asks the connection only when they are
 * used up, so data keeps its order; discard goes through readFull and shares that position.
 */
#include "yamux/buffered_reader.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/buffer.hpp>

namespace korvand::yamux::detail {

namespace asio = boost::asio;

asio::awaitable<Error> BufferedReader::readFull(char* destination, std::size_t size, std::size_t* filled) {
  std::size_t done = 0;
  Error err;
  while (done < size) {
    if (begin_ < end_) {
      std::size_t n = std::min(size - done, end_ - begin_);
      std::memcpy(destination + done, buffer_.data() + begin_, n);
      begin_ += n;
      done += n;
      continue;
    }
    // Large remainders skip the buffer: one copy fewer for stream data.
    bool direct = size - done >= bufferSize;
    auto target = direct ? asio::buffer(destination + done, size - done) : asio::buffer(buffer_);
    auto n = co_await conn_.readSome(target);
    if (!n) {
      err = n.error();
      // An end before the first byte stays tcp::ErrEOF, so callers can tell a finished connection
      // from a cut-off item.
      if (done > 0 && err.is(tcp::ErrEOF)) err = tcp::ErrUnexpectedEOF;
      break;
    }
    if (direct) {
      done += *n;
    } else {
      begin_ = 0;
      end_ = *n;
    }
  }
  if (filled != nullptr) *filled = done;
  co_return err;
}

asio::awaitable<Error> BufferedReader::discard(std::size_t size) {
  std::array<char, bufferSize> sink;
  while (size > 0) {
    std::size_t n = std::min(size, sink.size());
    if (Error err = co_await readFull(sink.data(), n)) co_return err;
    size -= n;
  }
  co_return Error{};
}

}  // namespace korvand::yamux::detail
