// Value types of settings in TOML files: a Duration written as duration text
// ("1h30m", "500ms") and a Size in bytes with an optional k, m or g suffix
// (powers of 1024). A failed read leaves the value as it was.
//
// Note that inside namespace korvand the name `toml` means this package;
// code that also uses the TOML parsing library writes `::toml::` for it.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace korvand::toml {

struct Duration {
  int64_t nanoseconds = 0;

  constexpr Duration() = default;
  constexpr explicit Duration(int64_t ns) : nanoseconds(ns) {}

  // Empty text keeps the value; otherwise duration text, or its error.
  Error UnmarshalText(std::string_view text);
  std::string MarshalText() const;
  std::string String() const { return MarshalText(); }
  friend auto operator<=>(const Duration&, const Duration&) = default;
};

struct Size {
  uint64_t bytes = 0;

  constexpr Size() = default;
  constexpr explicit Size(uint64_t n) : bytes(n) {}

  // Digits with an optional k/K, m/M or g/G suffix. Fails with "size was
  // empty", "unknown size suffix: %c (expected k, m, or g)", "invalid size:
  // %s" or "size would overflow the max size (18446744073709551615) of a
  // uint: %s". There is no text writer: a Size is written as its byte count.
  Error UnmarshalText(std::string_view text);
  friend auto operator<=>(const Size&, const Size&) = default;
};

}  // namespace korvand::toml
