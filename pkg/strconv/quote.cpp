/*
 * Writes text as a double-quoted form with escapes and decides which code points may stand in it
 * as they are. quote hands an empty string to appendQuoted, which walks the input rune by rune,
 * asks isPrint about each one that is not a quote, a backslash or an invalid byte, and escapes
 * what it refuses.
 */
#include <algorithm>

#include "pkg/strconv/hex.h"
#include "pkg/strconv/print_table.h"
#include "pkg/strconv/strconv.h"
#include "pkg/strconv/utf8.h"

namespace korvand::strconv {

bool isPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // The binary search needs the ranges in ascending order without overlap.
  const detail::PrintRange* begin = detail::kPrintRanges;
  const detail::PrintRange* end = begin + detail::kPrintRangeCount;
  // First range whose last code point is not below r.
  const auto* it = std::lower_bound(begin, end, r, [](const detail::PrintRange& range, char32_t value) {
    return range.last < value;
  });
  // The range found may still begin above r, when r lies in a gap between two ranges.
  return it != end && it->first <= r;
}

void appendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto byte = static_cast<unsigned char>(s[i]);
    DecodedRune d{byte, 1};
    if (byte >= 0x80) d = decodeRune(s.substr(i));
    // The width tells an invalid byte from a real U+FFFD, which is three bytes long.
    if (d.width == 1 && d.rune == kRuneError) {
      out += "\\x";
      appendHex(out, byte, 2);
      ++i;
      continue;
    }
    const char32_t r = d.rune;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (isPrint(r)) {
      out.append(s.substr(i, d.width));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
    i += d.width;
  }
  out.push_back('"');
}

std::string quote(std::string_view s) {
  std::string out;
  appendQuoted(out, s);
  return out;
}

}  // namespace korvand::strconv
