// Internal to the yamux package: records shared by the session and its
// streams, and the strand hop.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/errors/errors.h"
#include "yamux/header.h"
#include "yamux/waiters.h"

namespace korvand::yamux::detail {

// An entry of the send queue. It owns its header. Its body is the sender's
// memory while the sender waits; a sender that stops waiting while the entry
// is still queued leaves it intact and moves the body into `ownedBody`, and
// one whose entry is being written waits until the send task is done with it.
struct SendEntry {
  enum class State { queued, writing, done };
  header hdr;
  boost::asio::const_buffer body;
  std::string ownedBody;
  State state = State::queued;
  Error result;
  Waiters done;  // the sender, waiting for the write
};

struct PendingPing {
  bool answered = false;
  Waiters reply;
};

// Runs `operation` to its end inside a coroutine of its own, with cancellation
// reported as an error code rather than thrown.
template <typename T>
boost::asio::awaitable<T> quietly(boost::asio::awaitable<T> operation) {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  co_return co_await std::move(operation);
}

}  // namespace korvand::yamux::detail
