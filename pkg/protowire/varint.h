// Reading the base-128 varints of the protocol-buffer wire form, with the
// error texts the protocol-buffer runtime of our peers gives, for the few
// places that interpret wire bytes by hand.
#pragma once

#include <cstdint>
#include <string_view>

#include "pkg/errors/errors.h"

namespace korvand::protowire {

// Takes one varint off the front of `in`. A varint longer than ten bytes
// fails with "proto: integer overflow"; one cut off with "unexpected EOF".
inline Result<uint64_t> readVarint(std::string_view& in) {
  uint64_t value = 0;
  for (int shift = 0; shift < 70; shift += 7) {
    if (in.empty()) return fail(Error::message("unexpected EOF"));
    auto byte = static_cast<uint8_t>(in.front());
    in.remove_prefix(1);
    if (shift < 64) value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return value;
  }
  return fail(Error::message("proto: integer overflow"));
}

}  // namespace korvand::protowire
