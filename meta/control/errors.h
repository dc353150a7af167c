// The failures of the control client beside the fixed error values of
// control.h: an error answer of the meta API, the wrapper that ends a
// retried call at once, and the one that reports its deadline. Each turns
// into an `Error` whose identity tells which it is, so callers tell them
// apart with `FatalError::is` and `TimeoutError::is`; the wrapper's error is
// also what it wraps (`is` finds the wrapped identities), so a caller tells
// a given failure apart however the retries ended. Plain values, safe to
// share between threads.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace korvand::meta::control {

// An error answer of the meta API: the message under the JSON key "error"
// (the status line when the answer gave none, see `answerError`) and the
// HTTP status code. Its text is the message alone.
struct APIError {
  std::string Message;
  int Code = 0;

  inline static const ErrorDef Kind{"meta API error"};
  Error error() const { return Error::tagged(Kind, Message); }
  operator Error() const { return error(); }  // NOLINT(google-explicit-constructor)
  bool operator==(const APIError&) const = default;
};

// The status line of an answer as it came: the code, and the reason phrase
// the server sent ("404 Not Found"); the usual phrase of the code when it
// sent none, and the code alone when there is no usual one either.
std::string statusLine(int status, std::string_view reason);

// Ends the retries of a call at once; the caller receives this error, not
// its context.
struct FatalError {
  Error Context;

  inline static const ErrorDef Kind{"operation exited with error"};
  operator Error() const;  // NOLINT(google-explicit-constructor)
  static bool is(const Error& err) { return err.is(Kind); }
};

// The overall deadline of a retried call passed; the context is the error of
// the last attempt, or none when no attempt ran.
struct TimeoutError {
  Error Context;

  inline static const ErrorDef Kind{"operation timed out with error"};
  operator Error() const;  // NOLINT(google-explicit-constructor)
  static bool is(const Error& err) { return err.is(Kind); }
};

}  // namespace korvand::meta::control
