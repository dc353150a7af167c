// Hexadecimal digits of numbers and bytes: the escapes of our text forms
// (\xff, \u00e9, LDAP's \2a, a query's %2F), the UUID text and the hex dumps
// of diagnostics and tests all write their digits here. Lower case unless the
// caller hands the upper-case table. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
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

}  // namespace korvand::strconv
