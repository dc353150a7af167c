// Internal to the tcp package: runs an operation against a timer. The caller's
// coroutine must run on a strand, so that the two racing completions and the
// cancellation of the loser never run at the same time.
#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvand::tcp::detail {

// The operation's result, or nothing when `timeout` passed first; the
// operation is then cancelled and its result, if it had one, dropped.
template <typename T>
boost::asio::awaitable<std::optional<T>> withTimeout(boost::asio::awaitable<T> operation,
                                                     std::chrono::nanoseconds timeout) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, timeout);
  auto first = co_await (std::move(operation) || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (first.index() == 0) co_return std::optional<T>(std::move(std::get<0>(first)));
  co_return std::nullopt;
}

}  // namespace korvand::tcp::detail
