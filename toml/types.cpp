#include "toml/types.h"

#include <limits>

#include "pkg/strconv/strconv.h"
#include "pkg/timeutil/duration.h"

namespace korvand::toml {
namespace {

// A byte shown as the character with that code point (U+0000 to U+00FF),
// in UTF-8, the way an unknown suffix is reported.
std::string byteAsCharacter(unsigned char b) {
  std::string out;
  if (b < 0x80) {
    out.push_back(static_cast<char>(b));
  } else {
    out.push_back(static_cast<char>(0xC0 | (b >> 6)));
    out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
  }
  return out;
}

}  // namespace

Error Duration::UnmarshalText(std::string_view text) {
  if (text.empty()) return Error();
  auto parsed = timeutil::parseDuration(text);
  if (!parsed) return parsed.error();
  nanoseconds = *parsed;
  return Error();
}

std::string Duration::MarshalText() const { return timeutil::formatDuration(nanoseconds); }

Error Size::UnmarshalText(std::string_view text) {
  if (text.empty()) return Error::message("size was empty");
  unsigned char last = static_cast<unsigned char>(text.back());
  uint64_t multiplier = 1;
  std::string_view number = text;
  if (last < '0' || last > '9') {
    switch (last) {
      case 'k': case 'K': multiplier = uint64_t{1} << 10; break;
      case 'm': case 'M': multiplier = uint64_t{1} << 20; break;
      case 'g': case 'G': multiplier = uint64_t{1} << 30; break;
      default: return errorf("unknown size suffix: {} (expected k, m, or g)", byteAsCharacter(last));
    }
    number.remove_suffix(1);
  }
  // Digits only: the number parser would also take a sign or separators.
  for (char c : number) {
    if (c < '0' || c > '9') return errorf("invalid size: {}", text);
  }
  auto value = strconv::parseUint(number, 10, 64);
  if (!value) return errorf("invalid size: {}", text);
  constexpr uint64_t maxSize = std::numeric_limits<uint64_t>::max();
  if (*value > maxSize / multiplier) {
    return errorf("size would overflow the max size ({}) of a uint: {}", maxSize, text);
  }
  bytes = *value * multiplier;
  return Error();
}

}  // namespace korvand::toml
