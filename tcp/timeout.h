// withTimeout: runs an operation against a timer. The one way every layer on
// the cluster port bounds a wait: the loser is cancelled, and a timer that
// fires first yields ErrTimeout. The caller's coroutine must run on a strand
// (or a single-threaded context), so that the two racing completions and the
// cancellation of the loser never run at the same time. Include it from .cpp
// files only: it pulls in Asio's awaitable operators.
#pragma once

#include <chrono>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/errors/errors.h"
#include "tcp/conn.h"

namespace korvand::tcp {

namespace detail {

template <typename T>
boost::asio::awaitable<std::variant<T, std::tuple<boost::system::error_code>>> raceTimer(
    boost::asio::awaitable<T> operation, std::chrono::nanoseconds timeout) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, timeout);
  co_return co_await (std::move(operation) || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
}

}  // namespace detail

// The operation's result, or ErrTimeout when `timeout` passed first; the
// operation is then cancelled and whatever it had produced is dropped.
template <typename T>
boost::asio::awaitable<Result<T>> withTimeout(boost::asio::awaitable<Result<T>> operation,
                                              std::chrono::nanoseconds timeout) {
  auto first = co_await detail::raceTimer(std::move(operation), timeout);
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return fail(ErrTimeout);
}

inline boost::asio::awaitable<Error> withTimeout(boost::asio::awaitable<Error> operation,
                                                 std::chrono::nanoseconds timeout) {
  auto first = co_await detail::raceTimer(std::move(operation), timeout);
  if (first.index() == 0) co_return std::get<0>(first);
  co_return ErrTimeout;
}

// For a wait that yields nothing: success when it ended first.
inline boost::asio::awaitable<Error> withTimeout(boost::asio::awaitable<void> operation,
                                                 std::chrono::nanoseconds timeout) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, timeout);
  auto first = co_await (std::move(operation) || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (first.index() == 0) co_return Error{};
  co_return ErrTimeout;
}

}  // namespace korvand::tcp
