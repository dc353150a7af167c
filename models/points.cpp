#include "models/points.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "pkg/escape/escape.h"

namespace korvand::models {
namespace {

// Shortest text that reads back as the same value, never with an exponent.
template <typename Float>
void appendFloat(std::string& out, Float v) {
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  char buf[400];  // the longest fixed form of a double is 309 digits plus sign
  auto result = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, result.ptr);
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
        } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
          appendFloat(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(v ? "true" : "false");
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          fmt::format_to(std::back_inserter(out), "{}u", v);
        } else if constexpr (std::is_integral_v<T>) {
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
  return fmt::format("FieldType({})", static_cast<int64_t>(type));
}

std::string escapeStringField(std::string_view text) {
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
