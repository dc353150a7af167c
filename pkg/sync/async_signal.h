// Waiting for a Signal from an Asio coroutine or any completion token:
//   co_await async_wait(signal, asio::use_awaitable);
// Completes with success once the signal is closed (at once when it already
// is), or with operation_aborted when the wait is cancelled through its
// cancellation slot (for example the losing side of `||`). The handler runs on
// its associated executor, never on the closing thread.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "pkg/sync/signal.h"

namespace korvand::sync {

using SignalHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
// `executor` is the handler's own: the completion is posted to it.
void startSignalWait(SignalPtr signal, boost::asio::any_io_executor executor, SignalHandler handler);

template <typename Token>
auto async_wait(SignalPtr signal, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [](auto handler, SignalPtr s) {
        // Taken here, from the concrete handler: the type-erased handler's
        // executor cannot promise a non-blocking execute, and closing must
        // never resume the waiter on the closing thread.
        boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
        startSignalWait(std::move(s), std::move(executor), SignalHandler(std::move(handler)));
      },
      token, std::move(signal));
}

// Waits in a coroutine until `signal` closes; a cancelled wait just ends (as
// the losing side of withTimeout, for example).
boost::asio::awaitable<void> untilClosed(SignalPtr signal);

}  // namespace korvand::sync
