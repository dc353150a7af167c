/*
 * Builds Error values and answers questions about them. A formatted failure lives in one
 * immutable, shared Detail, while a bare fixed error is only a pointer to its ErrorDef, so the
 * accessors look at `def_` first and then at `detail_`.
 */
#include "pkg/errors/errors.h"

#include <cstdio>
#include <cstdlib>

namespace korvand {

Error Error::message(std::string text) {
  Error err;
  err.detail_ = std::make_shared<const Detail>(Detail{std::move(text), nullptr});
  return err;
}

Error Error::tagged(const ErrorDef& kind, std::string text) {
  Error err;
  err.detail_ = std::make_shared<const Detail>(Detail{std::move(text), &kind});
  return err;
}

Error Error::tagged(const ErrorDef& kind, std::string text, const Error& cause) {
  Error err;
  err.detail_ = std::make_shared<const Detail>(
      Detail{std::move(text), &kind, cause.ok() ? nullptr : std::make_shared<const Error>(cause)});
  return err;
}

// Compares addresses, then recurses into the cause, which may itself be tagged around another
// failure. `identity` stops at the outermost kind, so only this finds the inner ones.
bool Error::is(const ErrorDef& def) const {
  if (identity() == &def) return true;
  return detail_ && detail_->cause && detail_->cause->is(def);
}

std::string_view Error::text() const {
  if (def_ != nullptr) return def_->text();
  if (detail_) return detail_->text;
  return {};
}

const ErrorDef* Error::identity() const {
  if (def_ != nullptr) return def_;
  if (detail_) return detail_->identity;
  return nullptr;
}

Error wrap(const Error& cause, std::string_view context) {
  if (cause.ok()) return cause;
  Error err;
  std::string text;
  text.reserve(context.size() + 2 + cause.text().size());
  text.append(context).append(": ").append(cause.text());
  // The cause's own cause moves into the new Detail; without it `is` would lose what a tagged
  // error stands around.
  err.detail_ = std::make_shared<const Error::Detail>(
      Error::Detail{std::move(text), cause.identity(), cause.detail_ ? cause.detail_->cause : nullptr});
  return err;
}

void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace korvand
