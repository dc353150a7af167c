/*
 * Finds where one encoded field ends without interpreting its contents. A loop reads a key, moves
 * past the value its wire type announces, and returns as soon as no group is open. Open groups are
 * counted rather than recursed into, so deep nesting uses no extra stack.
 */
#include "pkg/protocodec/codec.h"

namespace korvand::protocodec {

Result<size_t> skipField(std::string_view bytes, const FileErrors& errors) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t length = bytes.size();
  size_t pos = 0;
  int depth = 0;
  // Overflow is tested before the end of input, byte by byte.
  auto varint = [&](uint64_t& value) -> Error {
    value = 0;
    for (unsigned shift = 0;; shift += 7) {
      // Shift 63 belongs to the tenth byte, so an eleventh is refused as overflow even when the
      // input ends there.
      if (shift >= 64) return errors.intOverflow;
      if (pos >= length) return ErrUnexpectedEOF;
      uint8_t b = data[pos++];
      value |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (b < 0x80) return {};
    }
  };
  // Moves the position on by `n`, which may lie beyond the input: the
  // caller compares the count with what it holds.
  auto advance = [&](uint64_t n) -> bool {
    if (n > static_cast<uint64_t>(INT64_MAX) - pos) return false;
    pos += static_cast<size_t>(n);
    return true;
  };
  while (pos < length) {
    uint64_t key;
    if (Error e = varint(key)) return fail(e);
    switch (key & 7) {
      case 0: {
        uint64_t ignored;
        if (Error e = varint(ignored)) return fail(e);
        break;
      }
      case 1:
        if (!advance(8)) return fail(errors.invalidLength);
        break;
      case 2: {
        uint64_t n;
        if (Error e = varint(n)) return fail(e);
        if (static_cast<int64_t>(n) < 0 || !advance(n)) return fail(errors.invalidLength);
        break;
      }
      case 3:
        ++depth;
        break;
      case 4:
        if (depth == 0) return fail(errors.unexpectedEndOfGroup);
        --depth;
        break;
      case 5:
        if (!advance(4)) return fail(errors.invalidLength);
        break;
      default:
        return fail(errorf("proto: illegal wireType {}", key & 7));
    }
    // For 0b 10 05 0c the depth goes 1, 1, 0, and 4 is returned: the group's inner field does not
    // end the loop.
    if (depth == 0) return pos;
  }
  // Reached on empty input, or when a group is still open at the end.
  return fail(ErrUnexpectedEOF);
}

}  // namespace korvand::protocodec
