// Escaping of names in the line-oriented series text: comma, double quote,
// space and equals sign get a backslash in front. A backslash itself is left
// alone, so unescaping only undoes those four pairs.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace korvand::escape {

// Each escaped byte with its two-byte escaped form.
inline constexpr std::array<std::pair<char, std::string_view>, 4> Codes = {{
    {',', "\\,"},
    {'"', "\\\""},
    {' ', "\\ "},
    {'=', "\\="},
}};

std::string escapeString(std::string_view text);
void appendEscaped(std::string& out, std::string_view text);

// Appends `text` with a backslash before every byte for which `special`
// holds; the building block of the escapings of series text.
template <typename Special>
void appendBackslashed(std::string& out, std::string_view text, Special special) {
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!special(text[i])) continue;
    out.append(text.substr(run, i - run));
    out.push_back('\\');
    out.push_back(text[i]);
    run = i + 1;
  }
  out.append(text.substr(run));
}
std::string unescapeString(std::string_view text);

}  // namespace korvand::escape
