// A streaming JSON writer. Objects carry their keys in the order the caller
// writes them; the writer places the commas and colons. Strings are escaped
// for safe embedding in HTML: < > & U+2028 U+2029 become \u003c \u003e
// \u0026 \u2028 \u2029, and invalid UTF-8 becomes \ufffd. A Writer belongs
// to one thread at a time.
//
//   Writer w;
//   w.beginObject().key("id").unsignedInteger(7).key("addr").string(a).endObject();
//   send(w.take());
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/timeutil/time.h"

namespace korvand::jsonio {

inline const ErrorDef ErrUnsupportedNumber{"json: unsupported value: non-finite number"};

class Writer {
 public:
  Writer() = default;
  explicit Writer(std::size_t reserve) { out_.reserve(reserve); }
  // The indented form, for files people read: every member and element on
  // a line of its own, indented by `unit` once per level of nesting, a
  // space after each colon; an empty object or array stays "{}" or "[]".
  // No prefix and no newline at the end. A `raw` value is copied as it is.
  static Writer indented(std::string_view unit = "  ");

  Writer& beginObject();
  Writer& endObject();
  Writer& key(std::string_view name);
  Writer& beginArray();
  Writer& endArray();
  // An empty list is written as null, as the wire forms expect of a list
  // that holds nothing; returns whether an array was begun.
  bool beginArrayOrNull(bool empty);

  Writer& string(std::string_view text);
  Writer& integer(int64_t v);
  Writer& unsignedInteger(uint64_t v);
  // Shortest round-trip text: plain decimal, exponent below 1e-6 or from
  // 1e21 ("1e-7", "1e+21"). NaN and infinities have no JSON form: they are
  // written as null and `error()` reports ErrUnsupportedNumber.
  Writer& number(double v);
  Writer& boolean(bool v);
  Writer& null();
  // A byte string as a base64 (standard alphabet, padded) JSON string.
  Writer& bytes(std::string_view data);
  // A point in time as RFC 3339 text with up to nine fraction digits, seen
  // `offsetSeconds` east of UTC ("Z" when zero).
  Writer& time(timeutil::Time t, int offsetSeconds = 0);
  // An already encoded JSON value, copied as it is.
  Writer& raw(std::string_view json);
  // Ends a top-level value with a line feed, as a streaming encoder does;
  // the next value starts afresh.
  Writer& endLine();

  // Success unless a value could not be represented.
  const Error& error() const { return error_; }
  const std::string& str() const { return out_; }
  std::string take();

 private:
  // Before every value: the comma and, when indented, the line break that
  // it needs, except right after its key.
  void separate() {
    if (afterKey_) {
      afterKey_ = false;
      needComma_ = true;
      return;
    }
    if (needComma_) out_.push_back(',');
    if (!indentUnit_.empty()) breakLine();
    needComma_ = true;
  }
  // A line break and the indentation of the current depth: before a value
  // or key (none at the top level), and before a closing bracket.
  void breakLine();
  void closingLine();
  template <typename Integer>
  void appendInteger(Integer v);

  std::string out_;
  // True after a complete value or member: the next one needs a comma.
  // A key clears it so that its value follows the colon directly.
  bool needComma_ = false;
  // True between a key and its value.
  bool afterKey_ = false;
  // Open objects and arrays, and the indentation unit (none: compact).
  int depth_ = 0;
  std::string indentUnit_;
  Error error_;
};

// Appends `text` as a JSON string with the escaping described above.
void appendString(std::string& out, std::string_view text);

}  // namespace korvand::jsonio
