/*
 * Builds JSON text piece by piece in one string buffer, compact or indented. Value methods call
 * separate() before they append, while `key` places its own comma and colon; `needComma_` and
 * `afterKey_` carry the position from one call to the next. Callers must nest begin and end calls
 * correctly and write a key before each object member, since the methods here do not check it.
 * `take` hands over the text and resets the position.
 */
#include "pkg/jsonio/writer.h"

#include <array>
#include <charconv>
#include <cmath>

#include "pkg/jsonio/base64.h"
#include "pkg/strconv/hex.h"
#include "pkg/strconv/strconv.h"
#include "pkg/strconv/utf8.h"

namespace korvand::jsonio {

namespace {

// Bytes that leave the fast copy loop: controls, the quote, the backslash,
// the HTML-sensitive < > &, and every non-ASCII byte (checked as UTF-8).
constexpr std::array<bool, 256> makeSpecial() {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  for (int c = 0x80; c < 0x100; ++c) table[c] = true;
  table['"'] = table['\\'] = table['<'] = table['>'] = table['&'] = true;
  return table;
}

// Has 256 entries so that an unsigned byte can index it without a range check.
constexpr auto kSpecial = makeSpecial();

// Four digits hold codes up to 0xFFFF. Callers stay below that: single ASCII bytes, U+2028, U+2029
// and U+FFFD.
void appendUnicodeEscape(std::string& out, uint32_t code) {
  out.append("\\u");
  strconv::appendHex(out, code, 4);
}

}  // namespace

void appendString(std::string& out, std::string_view text) {
  out.push_back('"');
  const char* data = text.data();
  const std::size_t size = text.size();
  // Bytes from here up to `i` need no change and are not yet copied; they are appended in one go
  // when an escape or the end is reached. For a<b, "a" is flushed at i = 1, the escape follows,
  // and "b" goes out after the loop.
  std::size_t copiedUpTo = 0;
  std::size_t i = 0;
  while (i < size) {
    // Plain char may be signed, and a byte such as 0xE2 would then give a negative table index.
    const auto byte = static_cast<unsigned char>(data[i]);
    if (!kSpecial[byte]) {
      ++i;
      continue;
    }
    if (byte >= 0x80) {
      const strconv::DecodedRune d = strconv::decodeRune(text.substr(i));
      const bool invalid = d.rune == strconv::kRuneError && d.width == 1;
      // Valid characters join the pending run unchanged. U+2028 and U+2029 are legal in JSON but
      // were line ends in older JavaScript, so they are escaped.
      if (!invalid && d.rune != 0x2028 && d.rune != 0x2029) {
        i += d.width;
        continue;
      }
      out.append(data + copiedUpTo, i - copiedUpTo);
      appendUnicodeEscape(out, invalid ? 0xFFFD : d.rune);
      i += d.width;
      copiedUpTo = i;
      continue;
    }
    out.append(data + copiedUpTo, i - copiedUpTo);
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: appendUnicodeEscape(out, byte);
    }
    ++i;
    copiedUpTo = i;
  }
  out.append(data + copiedUpTo, size - copiedUpTo);
  out.push_back('"');
}

Writer Writer::indented(std::string_view unit) {
  Writer w;
  w.indentUnit_ = unit;
  return w;
}

// Writes nothing at depth 0, so output does not start with an empty line. `closingLine` has no
// such test, because the outermost bracket closes at depth 0 and still needs its own line.
void Writer::breakLine() {
  if (depth_ > 0) closingLine();
}

void Writer::closingLine() {
  out_.push_back('\n');
  for (int i = 0; i < depth_; ++i) out_ += indentUnit_;
}

Writer& Writer::beginObject() {
  separate();
  out_.push_back('{');
  ++depth_;
  needComma_ = false;
  return *this;
}

Writer& Writer::endObject() {
  // Lowered first, so that the closing brace lines up with the line that opened the object.
  --depth_;
  // A comma would be due only after a member: the object is not empty.
  if (needComma_ && !indentUnit_.empty()) closingLine();
  out_.push_back('}');
  needComma_ = true;
  return *this;
}

Writer& Writer::key(std::string_view name) {
  if (needComma_) out_.push_back(',');
  if (!indentUnit_.empty()) breakLine();
  appendString(out_, name);
  out_.push_back(':');
  if (!indentUnit_.empty()) out_.push_back(' ');
  // The comma for this member is already out; left set, the flag would still claim that one is due
  // between the colon and the value.
  needComma_ = false;
  afterKey_ = true;
  return *this;
}

Writer& Writer::beginArray() {
  separate();
  out_.push_back('[');
  ++depth_;
  needComma_ = false;
  return *this;
}

Writer& Writer::endArray() {
  --depth_;
  if (needComma_ && !indentUnit_.empty()) closingLine();
  out_.push_back(']');
  needComma_ = true;
  return *this;
}

// On true the caller must write the items and call `endArray`; on false null is already written
// and `endArray` must not be called.
bool Writer::beginArrayOrNull(bool empty) {
  if (empty) {
    null();
    return false;
  }
  beginArray();
  return true;
}

Writer& Writer::string(std::string_view text) {
  separate();
  appendString(out_, text);
  return *this;
}

template <typename Integer>
void Writer::appendInteger(Integer v) {
  separate();
  // The longest values, -9223372036854775808 and 18446744073709551615, take 20 characters, so
  // to_chars cannot run out of room and its error code needs no check.
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, result.ptr);
}

Writer& Writer::integer(int64_t v) {
  appendInteger(v);
  return *this;
}

Writer& Writer::unsignedInteger(uint64_t v) {
  appendInteger(v);
  return *this;
}

Writer& Writer::number(double v) {
  if (!std::isfinite(v)) {
    // Keeps the first error only. The null written next fills the value's place, so the text stays
    // well formed.
    if (!error_) error_ = ErrUnsupportedNumber;
    return null();
  }
  separate();
  const double magnitude = std::fabs(v);
  // Zero is named separately because it lies below 1e-6 and would otherwise take the exponent
  // form.
  if (magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21)) {
    out_ += strconv::formatFloatPlain(v);
    return *this;
  }
  // Exponent form with the shortest digits; the exponent has no leading
  // zero: 1e-7, 1.5e+21.
  const strconv::ShortestDigits d = strconv::shortestDigits(v);
  if (d.negative) out_.push_back('-');
  out_.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out_.push_back('.');
    out_.append(d.digits, 1);
  }
  // The point belongs after the first digit: 1.5e21 has digits "15" and point position 22, giving
  // exponent 21 and the text 1.5e+21.
  const int exponent = d.pointPosition - 1;
  out_.push_back('e');
  out_.push_back(exponent < 0 ? '-' : '+');
  const int absolute = exponent < 0 ? -exponent : exponent;
  out_ += std::to_string(absolute);
  return *this;
}

Writer& Writer::boolean(bool v) {
  separate();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}

// Base64 output has no characters that need escaping, so it skips `appendString`.
Writer& Writer::bytes(std::string_view data) {
  separate();
  out_.push_back('"');
  appendBase64(out_, data);
  out_.push_back('"');
  return *this;
}

Writer& Writer::time(timeutil::Time t, int offsetSeconds) {
  separate();
  out_.push_back('"');
  timeutil::appendRFC3339(out_, t, offsetSeconds, true);
  out_.push_back('"');
  return *this;
}

// The text is neither checked nor indented again; pass exactly one complete JSON value.
Writer& Writer::raw(std::string_view json) {
  separate();
  out_.append(json);
  return *this;
}

// Clearing the flags lets another top-level value follow on the next line without a comma.
// `depth_` stays as it is, so call this after the outermost value is closed.
Writer& Writer::endLine() {
  out_.push_back('\n');
  needComma_ = false;
  afterKey_ = false;
  return *this;
}

std::string Writer::take() {
  std::string result = std::move(out_);
  // A moved-from string has unspecified content, so it is emptied explicitly before the writer is
  // used again.
  out_.clear();
  needComma_ = false;
  afterKey_ = false;
  depth_ = 0;
  return result;
}

}  // namespace korvand::jsonio
