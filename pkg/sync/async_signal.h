// Waiting for a Signal from an Asio coroutine or any completion token:
//   co_await async_wait(signal, asio::use_awaitable);
// Completes with success once the signal is closed (at once when it already
// is), or with operation_aborted when the wait is cancelled through its
// cancellation slot (for example the losing side of `||`). The handler runs on
// its associated executor, never on the closing thread.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/system/error_code.hpp>

#include "pkg/sync/signal.h"

namespace korvand::sync {

using SignalHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
void startSignalWait(SignalPtr signal, SignalHandler handler);

template <typename Token>
auto async_wait(SignalPtr signal, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [](auto handler, SignalPtr s) { startSignalWait(std::move(s), SignalHandler(std::move(handler))); },
      token, std::move(signal));
}

}  // namespace korvand::sync
