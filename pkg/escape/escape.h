// Escaping of names in the line-oriented series text: comma, double quote,
// space and equals sign get a backslash in front. A backslash itself is left
// alone, so unescaping only undoes those four pairs.
#pragma once

#include <array>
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
std::string unescapeString(std::string_view text);

}  // namespace korvand::escape
