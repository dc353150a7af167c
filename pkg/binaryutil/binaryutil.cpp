#include "pkg/binaryutil/binaryutil.h"

namespace korvand::binaryutil {

Uvarint readUvarint(std::string_view in) {
  uint64_t value = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    auto byte = static_cast<uint8_t>(in[i]);
    // The tenth byte may carry only the top bit of a 64-bit value.
    if (i == 9 && byte > 1) return {0, -1};
    value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) return {value, static_cast<int>(i + 1)};
    if (i == 9) return {0, -1};
  }
  return {0, 0};
}

}  // namespace korvand::binaryutil
