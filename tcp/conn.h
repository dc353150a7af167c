// Conn: one byte-stream connection of the cluster TCP port, plain or TLS,
// used from coroutines. Every protocol on the port (the multiplexer's
// hand-off, RPC framing, the stream multiplexer, the Raft transport) reads and
// writes through this interface, so none of them cares whether TLS is on.
// Failures are returned, never thrown. Deadlines are the caller's: bound the
// operation with withTimeout (timeout.h) and it ends with ErrTimeout.
// Making a connection from a socket is in socket_conn.h, so that the many
// users of the interface do not compile Asio's sockets.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "pkg/errors/errors.h"

namespace boost::asio::ssl {
class context;
}

namespace korvand::tcp {

// The failures every layer above a connection tells apart, compared by
// identity. End of stream, a short stream and a timeout are the shared ones
// of pkg/errors, named here too because most of their readers are here.
using korvand::ErrEOF;
using korvand::ErrTimeout;
using korvand::ErrUnexpectedEOF;
// An operation on (or still pending at) a connection this side closed.
inline const ErrorDef ErrClosed{"use of closed network connection"};
// The peer reset the connection.
inline const ErrorDef ErrConnectionReset{"connection reset by peer"};

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads at least one byte; an error at end of stream or on failure.
  virtual boost::asio::awaitable<Result<std::size_t>> readSome(boost::asio::mutable_buffer buffer) = 0;
  // Writes at least one byte.
  virtual boost::asio::awaitable<Result<std::size_t>> writeSome(boost::asio::const_buffer buffer) = 0;
  // Closes the connection; pending and later operations fail. Idempotent.
  virtual void close() = 0;

  virtual boost::asio::any_io_executor executor() = 0;
  virtual std::string localAddress() const = 0;
  virtual std::string remoteAddress() const = 0;
  virtual bool isTLS() const = 0;

  // Moves the connection onto `executor`, whose I/O context then waits for
  // its reads and writes itself: their completions run on that context's
  // thread with no hand-over from another one. Nothing may be pending on the
  // connection; this one is left empty. Null when the connection cannot
  // move (TLS keeps its stream where it is): go on using this one.
  virtual std::shared_ptr<Conn> moveTo(boost::asio::any_io_executor executor);

  // Fills the whole buffer, or fails (ErrEOF when the stream ends first,
  // ErrUnexpectedEOF when it ends part-way).
  boost::asio::awaitable<Error> readFull(boost::asio::mutable_buffer buffer);
  // Writes the whole buffer, or fails.
  boost::asio::awaitable<Error> writeAll(boost::asio::const_buffer buffer);
};

using ConnPtr = std::shared_ptr<Conn>;

}  // namespace korvand::tcp
