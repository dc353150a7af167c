// Hexadecimal digits of numbers and bytes: the escapes of our text forms
// (\xff, \u00e9, LDAP's \2a, a query's %2F), the UUID text and the hex dumps
// of diagnostics and tests all write their digits here, and read them back
// here. Lower case unless the caller hands the upper-case table. Pure
// functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvand::strconv {

inline constexpr std::string_view kLowerHexDigits = "0123456789abcdef";
inline constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";

// Appends the lowest `digits` hexadecimal digits of `value`, the highest
// first, so a short value is padded with zeros.
inline void appendHex(std::string& out, uint64_t value, int digits, std::string_view table = kLowerHexDigits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(table[(value >> shift) & 0xF]);
}

// Each byte as two digits; `separator`, when not NUL, between two bytes
// ("0a 01 70" for a dump that shows field boundaries).
inline std::string hexEncode(std::string_view bytes, char separator = '\0',
                             std::string_view table = kLowerHexDigits) {
  std::string out;
  out.reserve(bytes.size() * (separator != '\0' ? 3 : 2));
  for (unsigned char byte : bytes) {
    if (separator != '\0' && !out.empty()) out.push_back(separator);
    appendHex(out, byte, 2, table);
  }
  return out;
}

// The value of one hexadecimal digit of either case; -1 for any other
// character.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes that `text` spells two digits a byte, either case; spaces,
// tabs and line ends may stand between two bytes, so that a dump of
// hexEncode with a separator reads back. Nothing when anything else stands
// in the text or a byte has one digit only.
inline std::optional<std::string> hexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r') {
      ++i;
      continue;
    }
    const int high = hexDigitValue(text[i]);
    const int low = i + 1 < text.size() ? hexDigitValue(text[i + 1]) : -1;
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high << 4 | low));
    i += 2;
  }
  return out;
}

}  // namespace korvand::strconv
