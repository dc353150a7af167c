// UTF-8 decoding as the text forms need it: a byte that does not start a
// valid, shortest-form sequence (surrogates and values above U+10FFFF are
// invalid too) decodes as U+FFFD with width 1, so callers can tell an
// encoded U+FFFD (width 3) from a bad byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvand::strconv {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;
  std::size_t width;  // bytes consumed; 0 only for empty input
};

// Decodes the first rune of `s`.
DecodedRune decodeRune(std::string_view s);

// Appends the UTF-8 encoding of `r`; invalid code points append U+FFFD.
void appendRune(std::string& out, char32_t r);

// True when every byte of `s` belongs to a valid sequence.
bool validUTF8(std::string_view s);

}  // namespace korvand::strconv
