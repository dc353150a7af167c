// Error values. An `Error` is either success (default-constructed) or a
// failure carrying its text. Fixed failures are `ErrorDef` constants made
// once per package and compared by identity with `is`, never by text; other
// failures are formatted where they happen. `wrap` prefixes a context to a
// cause and keeps the cause's identity. Copying an Error is cheap.
#pragma once

#include <algorithm>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace korvand {

// A fixed error. Declare one per failure at namespace scope:
//   inline const ErrorDef ErrStoreOpen{"store already open"};
class ErrorDef {
 public:
  explicit constexpr ErrorDef(const char* text) : text_(text) {}
  ErrorDef(const ErrorDef&) = delete;
  ErrorDef& operator=(const ErrorDef&) = delete;
  const char* text() const { return text_; }

 private:
  const char* text_;
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  // Implicit so that `return ErrStoreOpen;` reads naturally.
  Error(const ErrorDef& def) : def_(&def) {}  // NOLINT(google-explicit-constructor)

  // A failure with its own text and no identity.
  static Error message(std::string text);
  // A failure of kind `kind` whose whole text is `text` (not the kind's), for
  // kinds whose every occurrence says something different.
  static Error tagged(const ErrorDef& kind, std::string text);
  // The same, for a kind that stands around another failure: the result is
  // `kind` and also whatever `cause` is, so that a wrapper such as "this
  // call gave up" does not hide what it gave up on.
  static Error tagged(const ErrorDef& kind, std::string text, const Error& cause);

  bool ok() const { return def_ == nullptr && !detail_; }
  explicit operator bool() const { return !ok(); }  // true when failed

  // The text: the fixed text, or the formatted one with any context prefixes.
  std::string_view text() const;
  std::string str() const { return std::string(text()); }

  // True when this error is `def` or wraps it.
  bool is(const ErrorDef& def) const;
  // The fixed error this one is or wraps, or nullptr; for a tagged error
  // with a cause, its kind.
  const ErrorDef* identity() const;

  friend Error wrap(const Error& cause, std::string_view context);

 private:
  struct Detail {
    std::string text;
    const ErrorDef* identity = nullptr;
    std::shared_ptr<const Error> cause{};  // what a tagged kind stands around
  };
  // At most one is set: `def_` for a bare fixed error (no allocation),
  // `detail_` for formatted or wrapped ones.
  const ErrorDef* def_ = nullptr;
  std::shared_ptr<const Detail> detail_;
};

// "context: cause", keeping the cause's identity. Success stays success.
Error wrap(const Error& cause, std::string_view context);

// A formatted failure with no identity: errorf("open server: {}", err).
template <typename... Args>
Error errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::message(fmt::format(format, std::forward<Args>(args)...));
}

// The failures of reading and waiting that every layer tells apart, from a
// connection up to a decoder: one identity each, whichever layer found it.
// The texts are the ones our peers' runtime prints.
// The stream ended before the first byte of a read.
inline const ErrorDef ErrEOF{"EOF"};
// The stream ended part-way through bytes that had to come whole.
inline const ErrorDef ErrUnexpectedEOF{"unexpected EOF"};
// A time limit passed before the operation ended. A layer whose own text
// differs reports it with `Error::tagged(ErrTimeout, text)`.
inline const ErrorDef ErrTimeout{"i/o timeout"};

template <typename T>
using Result = std::expected<T, Error>;

// `return fail(ErrNotFound);` in a function returning Result<T>.
inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// For a broken invariant that leaves no safe way on: writes `message` and a
// newline to standard error and aborts the process.
[[noreturn]] void fatal(std::string_view message);

}  // namespace korvand

template <>
struct fmt::formatter<korvand::Error> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename Context>
  auto format(const korvand::Error& err, Context& ctx) const {
    std::string_view text = err.text();
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
