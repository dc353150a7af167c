/*
 * Reads JSON by moving one cursor, `pos_`, forward through text it views rather than copies,
 * turning the values it passes into C++ values. A reader peeks at the next value, then takes a
 * scalar or enters a container and calls `nextMember` or `nextElement` until it returns false; the
 * value at the cursor must be read or skipped before the next such call. Bad text sets a sticky
 * failure and moves the cursor to the end, so readers unwind without checking after every step.
 * `finish` then chooses between that failure and the reader's own error. The `readValue` functions
 * sit on top and add null handling, range checks and the wording of field errors.
 */
#include "pkg/jsonio/decoder.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "pkg/jsonio/base64.h"
#include "pkg/jsonio/reader.h"
#include "pkg/strconv/strconv.h"
#include "pkg/strconv/utf8.h"

namespace korvand::jsonio {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for anything but a hex digit, which `scanHexUnit` takes as a malformed escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes a string's plain run cannot hold: its end, an escape, a control
// character, and (only where the text is decoded) the start of a
// multi-byte sequence.
struct StringStops {
  // Both tables lead to the same verdict on a text, because a byte from 0x80 up never makes a
  // string fail: decoding replaces invalid sequences, skipping passes over them. `finish` relies
  // on this when it rescans by skipping what a reader had decoded.
  std::array<bool, 256> skipping{};
  std::array<bool, 256> decoding{};
  StringStops() {
    for (int c = 0; c < 0x20; ++c) skipping[c] = decoding[c] = true;
    skipping['"'] = decoding['"'] = true;
    skipping['\\'] = decoding['\\'] = true;
    for (int c = 0x80; c < 0x100; ++c) decoding[c] = true;
  }
};
const StringStops kStops;

// The double the document parser would make of a number's text, and
// whether it is finite (the parser refuses the rest).
bool finiteDouble(std::string_view text, double& out) {
  // `strtod` needs a terminating NUL, which a view into the middle of the text does not have.
  std::string copy(text);
  out = std::strtod(copy.c_str(), nullptr);
  return std::isfinite(out);
}

}  // namespace

std::string_view kindName(Kind kind) {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "null";
}

// Differs from `kindName` in one word: a field error says "bool", an error about a whole value
// says "boolean".
std::string_view typeName(Kind kind) { return kind == Kind::Bool ? "boolean" : kindName(kind); }

std::string Number::text() const {
  switch (form) {
    case Form::Unsigned: return std::to_string(u);
    case Form::Signed: return std::to_string(i);
    case Form::Float: return strconv::formatFloat(f);
  }
  return {};
}

Decoder::Decoder(std::string_view text) : text_(text) {
  if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
}

// The first problem stands, since later ones are only its consequences. Moving the cursor to the
// end makes the scanning loops stop. `problem_` is a view, so callers must pass text that outlives
// the decoder, such as a literal.
void Decoder::fail(std::string_view problem) {
  if (failed_) return;
  failed_ = true;
  problem_ = problem;
  pos_ = text_.size();
}

void Decoder::skipSpace() {
  while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
}

// Looks at one byte without consuming the value, so it may be called repeatedly. After a failure
// it reports Null, which leads readers into their null branch, where `null()` does nothing and the
// target keeps its value.
Kind Decoder::peek() {
  if (failed_) return Kind::Null;
  skipSpace();
  if (pos_ == text_.size()) {
    fail("unexpected end of input");
    return Kind::Null;
  }
  switch (text_[pos_]) {
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    case '"': return Kind::String;
    case 't':
    case 'f': return Kind::Bool;
    case 'n': return Kind::Null;
    case '-': return Kind::Number;
    default:
      // A minus sign or digit only promises a number; `scanNumber` checks the rest.
      if (isDigit(text_[pos_])) return Kind::Number;
      fail("a byte that begins no value");
      return Kind::Null;
  }
}

bool Decoder::consumeLiteral(std::string_view literal) {
  // `substr` shortens at the end of the text, so "tru" compares unequal instead of reading past
  // it. What follows the literal is not checked here: in "truex" the "x" is found by whichever
  // call looks for a comma, a closing bracket or the end.
  if (text_.substr(pos_, literal.size()) != literal) {
    fail("an unknown literal");
    return false;
  }
  pos_ += literal.size();
  return true;
}

bool Decoder::boolean() {
  if (peek() != Kind::Bool) return false;
  if (text_[pos_] == 't') return consumeLiteral("true");
  consumeLiteral("false");
  return false;
}

void Decoder::null() {
  // Called without a preceding `peek` it must do its own check: after a failure the cursor is at
  // the end, and `consumeLiteral` would have nothing to match.
  if (failed_) return;
  skipSpace();
  consumeLiteral("null");
}

std::string_view Decoder::scanNumber() {
  skipSpace();
  const size_t start = pos_;
  const size_t size = text_.size();
  if (pos_ < size && text_[pos_] == '-') ++pos_;
  if (pos_ == size || !isDigit(text_[pos_])) {
    fail("a number without digits");
    return {};
  }
  size_t leading = 0;  // integer digits after any leading zero
  // A leading zero ends the integer part. In "01" the token is "0", and the "1" left behind is
  // refused by the next step as something that cannot follow a value.
  if (text_[pos_] == '0') {
    ++pos_;
  } else {
    while (pos_ < size && isDigit(text_[pos_])) ++pos_, ++leading;
  }
  if (pos_ < size && text_[pos_] == '.') {
    ++pos_;
    if (pos_ == size || !isDigit(text_[pos_])) {
      fail("a fraction without digits");
      return {};
    }
    while (pos_ < size && isDigit(text_[pos_])) ++pos_;
  }
  int64_t exponent = 0;
  if (pos_ < size && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    bool negative = false;
    if (pos_ < size && (text_[pos_] == '+' || text_[pos_] == '-')) negative = text_[pos_++] == '-';
    if (pos_ == size || !isDigit(text_[pos_])) {
      fail("an exponent without digits");
      return {};
    }
    for (; pos_ < size && isDigit(text_[pos_]); ++pos_) {
      // Digits stop counting once the exponent reaches 100000, so it stays below 1000000 and
      // cannot overflow however many digits follow, while remaining far beyond what a double can
      // hold.
      if (exponent < 100000) exponent = exponent * 10 + (text_[pos_] - '0');
    }
    if (negative) exponent = -exponent;
  }
  std::string_view token = text_.substr(start, pos_ - start);
  // The document parser refuses a number too large for a double; only one
  // whose magnitude may come near that limit is worth converting to know.
  double value = 0;
  // A number with `leading` integer digits is below 10^(leading + exponent), so a sum of 300 or
  // less is certainly finite. "1e400" gives 1 + 400, is converted, and fails as infinite;
  // "0.0e500" gives 0 + 500, is converted too, and passes as zero.
  if (static_cast<int64_t>(leading) + exponent > 300 && !finiteDouble(token, value)) {
    fail("a number out of range");
    return {};
  }
  return token;
}

// After a failure, or at a value of another kind, the result is the default unsigned 0.
Number Decoder::number() {
  Number n;
  if (peek() != Kind::Number) return n;
  const std::string_view token = scanNumber();
  if (failed_) return n;
  const char* first = token.data();
  const char* last = first + token.size();
  // Without a dot or exponent the token is tried as a 64-bit integer first, which keeps digits a
  // double would round. `from_chars` reports overflow, and 18446744073709551616, one past the
  // unsigned limit, then falls through to the double.
  if (token.find_first_of(".eE") == std::string_view::npos) {
    if (token.front() == '-') {
      if (auto [end, ec] = std::from_chars(first, last, n.i); ec == std::errc() && end == last) {
        n.form = Number::Form::Signed;
        return n;
      }
    } else if (auto [end, ec] = std::from_chars(first, last, n.u); ec == std::errc() && end == last) {
      n.form = Number::Form::Unsigned;
      return n;
    }
  }
  // A fraction, an exponent, or an integer too large for 64 bits.
  n.form = Number::Form::Float;
  finiteDouble(token, n.f);
  return n;
}

bool Decoder::scanHexUnit(uint32_t& unit) {
  // `pos_` is never past the end, so the unsigned subtraction cannot wrap.
  if (text_.size() - pos_ < 4) {
    fail("a short \\u escape");
    return false;
  }
  unit = 0;
  for (int k = 0; k < 4; ++k) {
    const int v = hexValue(text_[pos_ + k]);
    if (v < 0) {
      fail("a \\u escape without four hex digits");
      return false;
    }
    // Each digit shifts the earlier ones up four bits: "00e9" goes 0, 0, 0xe, 0xe9.
    unit = unit << 4 | static_cast<uint32_t>(v);
  }
  pos_ += 4;
  return true;
}

// The cursor must be on the opening quote, which callers establish by `peek` or by testing the
// byte. Plain bytes are passed in runs, and the loop stops only at bytes that need a decision.
bool Decoder::scanString(std::string* out) {
  ++pos_;  // the opening quote
  const std::array<bool, 256>& stops = out == nullptr ? kStops.skipping : kStops.decoding;
  const size_t size = text_.size();
  for (;;) {
    const size_t run = pos_;
    while (pos_ < size && !stops[static_cast<unsigned char>(text_[pos_])]) ++pos_;
    if (out != nullptr) out->append(text_.data() + run, pos_ - run);
    if (pos_ == size) {
      fail("a string that does not end");
      return false;
    }
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c < 0x20) {
      fail("a control character in a string");
      return false;
    }
    // Bytes from 0x80 up stop a run in the decoding table alone, so `out` is not null here.
    if (c >= 0x80) {  // only where decoding
      const strconv::DecodedRune r = strconv::decodeRune(text_.substr(pos_));
      // The width tells an invalid byte from a U+FFFD properly written in the text, which takes
      // three bytes. One bad byte is replaced at a time, so three in a row yield three
      // replacements.
      if (r.rune == strconv::kRuneError && r.width == 1) {
        strconv::appendRune(*out, strconv::kRuneError);
      } else {
        out->append(text_.data() + pos_, r.width);
      }
      pos_ += r.width;
      continue;
    }
    // An escape.
    if (++pos_ == size) {
      fail("a string that does not end");
      return false;
    }
    const char e = text_[pos_++];
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        uint32_t unit = 0;
        if (!scanHexUnit(unit)) return false;
        char32_t rune = unit;
        // A low surrogate is consumed together with its high one below, so meeting one here means
        // it has no partner.
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
          fail("a low surrogate alone");
          return false;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          uint32_t low = 0;
          if (text_.substr(pos_, 2) != "\\u") {
            fail("a high surrogate alone");
            return false;
          }
          pos_ += 2;
          if (!scanHexUnit(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) {
            fail("a high surrogate alone");
            return false;
          }
          rune = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out != nullptr) strconv::appendRune(*out, rune);
        // Continues the outer loop, passing over the `push_back` that serves the one-character
        // escapes.
        continue;
      }
      default:
        fail("an unknown escape");
        return false;
    }
    if (out != nullptr) out->push_back(plain);
  }
}

std::string Decoder::string() {
  std::string out;
  if (peek() != Kind::String) return out;
  // If the string is malformed, the part decoded so far is returned; the caller learns of the
  // failure from `failed()` or `finish`.
  scanString(&out);
  return out;
}

void Decoder::enter() {
  ++pos_;
  // The limit is inclusive: kMaxDepth open containers are accepted, one more fails. `leave` takes
  // the count back down as `nextMember` or `nextElement` consumes the closing bracket.
  if (++depth_ > kMaxDepth) fail("nesting too deep");
  justEntered_ = true;
}

void Decoder::enterObject() {
  if (peek() == Kind::Object) enter();
}

void Decoder::enterArray() {
  if (peek() == Kind::Array) enter();
}

bool Decoder::nextMember(std::string_view& key) {
  // The flag decides whether a comma is due, and is cleared at once so that it serves one call. A
  // nested container sets and clears it again before the outer one resumes, so the outer one
  // rightly expects its comma.
  const bool first = justEntered_;
  justEntered_ = false;
  if (failed_) return false;
  skipSpace();
  if (pos_ < text_.size() && text_[pos_] == '}') {
    ++pos_;
    leave();
    return false;
  }
  if (!first) {
    if (pos_ == text_.size() || text_[pos_] != ',') {
      fail("a member not followed by \",\" or \"}\"");
      return false;
    }
    ++pos_;
    skipSpace();
  }
  // The closing brace is not accepted after a comma, so {"a":1,} fails here.
  if (pos_ == text_.size() || text_[pos_] != '"') {
    fail("an object member without a key");
    return false;
  }
  // A key without escapes or multi-byte characters is read in place.
  const size_t start = pos_ + 1;
  size_t end = start;
  while (end < text_.size() && !kStops.decoding[static_cast<unsigned char>(text_[end])]) ++end;
  // If the scan stopped at anything but the closing quote, `scanString` starts over from the
  // opening quote, which `pos_` still marks, and either decodes the key or names the problem.
  // `key_` is reused by later members, nested ones included, which is why the view lasts only
  // until the next call.
  if (end < text_.size() && text_[end] == '"') {
    key = text_.substr(start, end - start);
    pos_ = end + 1;
  } else {
    key_.clear();
    if (!scanString(&key_)) return false;
    key = key_;
  }
  skipSpace();
  if (pos_ == text_.size() || text_[pos_] != ':') {
    fail("a key not followed by \":\"");
    return false;
  }
  ++pos_;
  return true;
}

bool Decoder::nextElement() {
  const bool first = justEntered_;
  justEntered_ = false;
  if (failed_) return false;
  skipSpace();
  if (pos_ < text_.size() && text_[pos_] == ']') {
    ++pos_;
    leave();
    return false;
  }
  // Returning true promises a value without checking for it. In "[1,]" the comma is consumed, and
  // the `peek` that follows fails on the bracket.
  if (first) return true;
  if (pos_ == text_.size() || text_[pos_] != ',') {
    fail("an element not followed by \",\" or \"]\"");
    return false;
  }
  ++pos_;
  return true;
}

// Keeps the open containers on a stack of its own instead of recursing, so deep nesting does not
// consume the call stack. For [1,{}] it pushes "[", reads 1, passes the comma, pushes and pops "{"
// for the empty object, then pops "[" at the bracket. Skipped text is checked as strictly as text
// that is read, including the range of numbers.
void Decoder::skip() {
  // Entries above this height belong to this call; the value is complete when the stack is back
  // down to it.
  const size_t base = skipping_.size();
  std::string_view key;
  for (;;) {
    // At a value: read it, or open it.
    switch (peek()) {
      case Kind::Object:
        enterObject();
        skipping_.push_back('{');
        if (nextMember(key)) continue;
        skipping_.pop_back();  // "{}"
        break;
      case Kind::Array:
        enterArray();
        skipping_.push_back('[');
        if (nextElement()) continue;
        skipping_.pop_back();  // "[]"
        break;
      case Kind::String:
        scanString(nullptr);
        break;
      case Kind::Number:
        scanNumber();
        break;
      case Kind::Bool:
        boolean();
        break;
      case Kind::Null:
        null();
        break;
    }
    // A value ended (a container counts once closed): on to the next value
    // of the innermost container still open, closing those that end.
    for (;;) {
      // Must come before the height test and the pops: `nextMember` and `nextElement` also return
      // false on failure, which would otherwise look like a closed container.
      if (failed_) {
        skipping_.resize(base);
        return;
      }
      if (skipping_.size() == base) return;
      if (skipping_.back() == '{' ? nextMember(key) : nextElement()) break;
      skipping_.pop_back();
    }
  }
}

// A text failure met while reading outranks `readError`, which is then dropped. An error from a
// reader alone says nothing about the rest of the text, so that is scanned again from the start.
Error Decoder::finish(Error readError) {
  if (!failed_ && readError) {
    // A reader stops at its first error; that error is the one reported only
    // when the whole text is JSON.
    Decoder whole(text_);
    whole.skip();
    // Passing no error keeps this inner call out of the branch, so the recursion is one level
    // deep.
    Error malformed = whole.finish({});
    return malformed ? malformed : readError;
  }
  if (!failed_) {
    skipSpace();
    // The document parser takes a NUL byte after the value as the end of
    // its input, and so does this decoder.
    if (pos_ != text_.size() && text_[pos_] != '\0') fail("text after the value");
  }
  if (!failed_) return {};
  // The document parser's wording is preferred; `problem_` is used if `parseFailure` returns no
  // error.
  if (Error described = parseFailure(text_)) return described;
  return errorf("invalid JSON: {}", problem_);
}

// Finds where the value ends without validating it. `  [1] [2]` yields `  [1]`, and `12 34` yields
// `12`.
std::string_view firstValue(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  if (i == text.size()) return text;
  const char first = text[i];
  if (first != '{' && first != '[' && first != '"') {
    // A literal or a number ends at the first byte that cannot continue it.
    while (i < text.size() && !isSpace(text[i]) && std::string_view(",:]}[{\"").find(text[i]) == std::string_view::npos) {
      ++i;
    }
    return text.substr(0, i);
  }
  // One counter serves both bracket kinds, so "[}" is returned as a value and left to the parser
  // to refuse.
  std::size_t depth = 0;
  bool inString = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Steps over the escaped byte, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
        if (depth == 0) return text.substr(0, i + 1);
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0 || --depth == 0) return text.substr(0, i + 1);
    }
  }
  return text;
}

// ---- Values ----

Error mismatch(Decoder& d, std::string_view what, std::string_view type) {
  // A number is consumed to quote its text, while other values stay at the cursor. Callers should
  // return the error at once rather than read on.
  const Kind kind = d.peek();
  if (kind == Kind::Number) {
    return errorf("json: cannot unmarshal number {} into field {} of type {}", d.number().text(),
                  strconv::quote(what), type);
  }
  return errorf("json: cannot unmarshal {} into field {} of type {}", kindName(kind), strconv::quote(what), type);
}

namespace {

// Reads a value of `kind` with `read` (callable as Error()): null leaves
// `out` alone, any other kind is a mismatch with `type`.
template <typename Read>
Error readKind(Decoder& d, Kind kind, std::string_view what, std::string_view type, Read read) {
  const Kind at = d.peek();
  if (at == Kind::Null) {
    d.null();
    return {};
  }
  if (at != kind) return mismatch(d, what, type);
  return read();
}

// An integer that must lie in [low, high].
Error readBounded(Decoder& d, std::string_view what, int64_t low, int64_t high, std::string_view type,
                  int64_t& out) {
  const Kind at = d.peek();
  if (at == Kind::Null) {
    d.null();
    return {};
  }
  if (at != Kind::Number) return mismatch(d, what, type);
  const Number n = d.number();
  const auto wrong = [&] {
    return errorf("json: cannot unmarshal number {} into field {} of type {}", n.text(), strconv::quote(what), type);
  };
  if (n.form == Number::Form::Unsigned) {
    // `low` needs no test here because the callers pass bounds of zero or less. Comparing as
    // unsigned keeps values above the int64 limit from turning negative before they are checked.
    if (n.u > static_cast<uint64_t>(high)) return wrong();
    out = static_cast<int64_t>(n.u);
    return {};
  }
  if (n.form == Number::Form::Signed) {
    if (n.i < low || n.i > high) return wrong();
    out = n.i;
    return {};
  }
  // A double is refused even when it is whole, so 1.0 and 1e2 do not fit an integer field.
  return wrong();
}

template <typename T>
Error readNarrow(Decoder& d, std::string_view what, std::string_view type, T& out) {
  // Starts from the current value, so a null, which leaves `wide` alone, writes the same value
  // back. The bounds make the final cast lossless.
  int64_t wide = out;
  if (Error err = readBounded(d, what, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), type, wide)) {
    return err;
  }
  out = static_cast<T>(wide);
  return {};
}

}  // namespace

Error readValue(Decoder& d, std::string_view what, std::string& out) {
  return readKind(d, Kind::String, what, "string", [&] {
    out = d.string();
    return Error();
  });
}

Error readValue(Decoder& d, std::string_view what, bool& out) {
  return readKind(d, Kind::Bool, what, "bool", [&] {
    out = d.boolean();
    return Error();
  });
}

Error readValue(Decoder& d, std::string_view what, int64_t& out) {
  return readBounded(d, what, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), "int64",
                     out);
}

Error readValue(Decoder& d, std::string_view what, int32_t& out) { return readNarrow(d, what, "int32", out); }
Error readValue(Decoder& d, std::string_view what, uint32_t& out) { return readNarrow(d, what, "uint32", out); }

// Has its own reader because the upper half of the range does not fit the int64_t that
// `readBounded` works with.
Error readValue(Decoder& d, std::string_view what, uint64_t& out) {
  return readKind(d, Kind::Number, what, "uint64", [&]() -> Error {
    const Number n = d.number();
    if (n.form != Number::Form::Unsigned) {
      return errorf("json: cannot unmarshal number {} into field {} of type uint64", n.text(), strconv::quote(what));
    }
    out = n.u;
    return {};
  });
}

Error readValue(Decoder& d, std::string_view what, double& out) {
  return readKind(d, Kind::Number, what, "float64", [&] {
    const Number n = d.number();
    // Integers are accepted too, but those beyond 2^53 may round: 9007199254740993 becomes
    // 9007199254740992.
    out = n.form == Number::Form::Float ? n.f
          : n.form == Number::Form::Signed ? static_cast<double>(n.i)
                                           : static_cast<double>(n.u);
    return Error();
  });
}

namespace {

// RFC 3339 text, read by the time type's own parser.
template <typename T>
Error readTime(Decoder& d, std::string_view what, T& out) {
  return readKind(d, Kind::String, what, "time", [&]() -> Error {
    auto t = T::parseRFC3339(d.string());
    // The time parser's error is passed on as it is, without the field's name. `out` is assigned
    // only after a successful parse.
    if (!t) return t.error();
    out = *t;
    return {};
  });
}

}  // namespace

Error readValue(Decoder& d, std::string_view what, timeutil::Time& out) { return readTime(d, what, out); }
Error readValue(Decoder& d, std::string_view what, timeutil::OffsetTime& out) { return readTime(d, what, out); }

Error readValue(Decoder& d, std::string_view what, std::vector<std::string>& out) {
  const Kind at = d.peek();
  if (at == Kind::Null) {
    d.null();
    out.clear();
    return {};
  }
  if (at != Kind::Array) return mismatch(d, what, "[]string");
  // Collected aside so that a bad element or broken text leaves `out` unchanged. Elements are
  // stricter than the list itself: a null among them is a mismatch.
  std::vector<std::string> values;
  d.enterArray();
  while (d.nextElement()) {
    if (d.peek() != Kind::String) return mismatch(d, what, "string");
    values.push_back(d.string());
  }
  if (!d.failed()) out = std::move(values);
  return {};
}

Error readQuotedUint64(Decoder& d, std::string_view what, uint64_t& out) {
  return readKind(d, Kind::String, what, "uint64", [&]() -> Error {
    const std::string text = d.string();
    auto parsed = strconv::parseUint(text, 10, 64);
    if (!parsed) {
      return errorf("json: invalid use of ,string struct tag, trying to unmarshal {} into uint64",
                    strconv::quote(text));
    }
    out = *parsed;
    return {};
  });
}

Error readQuotedInt64(Decoder& d, std::string_view what, int64_t& out) {
  return readKind(d, Kind::String, what, "string", [&]() -> Error {
    const std::string text = d.string();
    int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // `from_chars` stops at the first byte it cannot use, so the end must be compared as well:
    // "7x" would otherwise read as 7. A leading plus sign or space is refused.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
      return errorf("json: invalid use of ,string struct tag, trying to unmarshal \"{}\" into int64", text);
    }
    out = v;
    return {};
  });
}

Error readBytes(Decoder& d, std::string_view what, std::string& out) {
  return readKind(d, Kind::String, what, "[]byte", [&]() -> Error {
    auto bytes = decodeBase64(d.string());
    if (!bytes) return bytes.error();
    out = std::move(*bytes);
    return {};
  });
}

// Two passes, so that an exact match further along the list beats a folded one before it. `exact`
// tells `readMembers` whether this value may replace one already read under the exact name.
size_t detail::matchKey(const std::string_view* keys, size_t count, std::string_view key, bool& exact) {
  for (size_t i = 0; i < count; ++i) {
    if (keys[i] == key) {
      exact = true;
      return i;
    }
  }
  exact = false;
  for (size_t i = 0; i < count; ++i) {
    if (strconv::equalFold(keys[i], key)) return i;
  }
  return count;
}

}  // namespace korvand::jsonio
