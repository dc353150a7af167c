/*
 * Puts a backslash before the four special bytes and takes it off again, with one predicate
 * deciding both directions.
 */
#include "pkg/escape/escape.h"

namespace korvand::escape {
namespace {

bool isEscaped(char c) { return c == ',' || c == '"' || c == ' ' || c == '='; }

}  // namespace

void appendEscaped(std::string& out, std::string_view text) { appendBackslashed(out, text, isEscaped); }

std::string escapeString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text);
  return out;
}

std::string unescapeString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A trailing backslash, or one before any other byte, is copied as it is; otherwise `++i`
    // skips it.
    if (text[i] == '\\' && i + 1 < text.size() && isEscaped(text[i + 1])) {
      out.push_back(text[++i]);
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace korvand::escape
