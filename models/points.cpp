/*
 * Turns a field map into text. marshalBinary walks the map in name order, escapes each name and
 * passes each value to appendValue, which picks the written form from the type the variant holds.
 * The helpers append to the caller's string and keep no state, and EscapeStringField shares its
 * escaping with quoted string values.
 */
#include "models/points.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "pkg/escape/escape.h"
#include "pkg/strconv/strconv.h"

namespace korvand::models {
namespace {

// Shortest text that reads back as the same 32-bit value, never with an
// exponent (64-bit values go through strconv): the shortest digits of the
// float itself, laid out in plain notation.
void appendFloat32(std::string& out, float v) {
  // NaN and the infinities leave early, as they have no digits or exponent for the layout below to
  // work on.
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  char buf[32];
  // Without a precision, to_chars gives the fewest digits that restore the float. That is at most
  // nine, so sign, point and exponent fit the buffer easily.
  auto result = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));  // "-d.ddde+XX"
  // The sign is split off as text, so negative zero keeps it and gives "-0".
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  // stoi accepts the leading plus of an exponent such as "+38".
  int exponent = std::stoi(std::string(sci.substr(e + 1)));
  int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    // 1e-10f has the digit 1 and point -9, which gives "0.", nine zeros and the 1.
    out.append("0.").append(static_cast<std::size_t>(-point), '0').append(digits);
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // 3.4028235e38f has eight digits and point 39, so 31 zeros follow. With as many digits as
    // point, none do.
    out.append(digits).append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    // 1.5f has digits "15" and point 1, so the text splits into "1." and "5".
    out.append(digits, 0, static_cast<std::size_t>(point)).push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
}

void appendStringField(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
}

void appendValue(std::string& out, const FieldValue& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
        } else if constexpr (std::is_same_v<T, double>) {
          out.append(strconv::formatFloatPlain(v));
        } else if constexpr (std::is_same_v<T, float>) {
          appendFloat32(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          // bool and uint64_t must be tested before the general integer branch, which would also
          // match them and write true as "1i".
          out.append(v ? "true" : "false");
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          fmt::format_to(std::back_inserter(out), "{}u", v);
        } else if constexpr (std::is_integral_v<T>) {
          // Each type left here fits into int64_t, uint32_t included, so the cast keeps the value:
          // 4000000000 gives "4000000000i".
          fmt::format_to(std::back_inserter(out), "{}i", static_cast<int64_t>(v));
        } else if constexpr (std::is_same_v<T, std::string>) {
          out.push_back('"');
          appendStringField(out, v);
          out.push_back('"');
        } else if constexpr (std::is_same_v<T, Bytes>) {
          out.append(v.data);
        }
      },
      value);
}

}  // namespace

std::string toString(FieldType type) {
  switch (type) {
    case FieldType::Integer: return "Integer";
    case FieldType::Float: return "Float";
    case FieldType::Boolean: return "Boolean";
    case FieldType::String: return "String";
    case FieldType::Empty: return "Empty";
    case FieldType::Unsigned: return "Unsigned";
  }
  // Reached by values outside the enumerators, such as a cast 6. Having no default case above lets
  // compilers warn about a new enumerator without a name.
  return fmt::format("FieldType({})", static_cast<int64_t>(type));
}

std::string EscapeStringField(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendStringField(out, text);
  return out;
}

std::string Fields::marshalBinary() const {
  std::string out;
  bool first = true;
  for (const auto& [name, value] : *this) {
    if (!first) out.push_back(',');
    first = false;
    escape::appendEscaped(out, name);
    out.push_back('=');
    appendValue(out, value);
  }
  return out;
}

}  // namespace korvand::models
