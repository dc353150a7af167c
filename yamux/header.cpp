/*
 * Packs and unpacks the header fields in place, with the 32-bit ones at offsets 4 and 8.
 */
#include "yamux/header.h"

#include <fmt/core.h>

#include "pkg/binaryutil/binaryutil.h"

namespace korvand::yamux {

// Byte 2 is the high half: 0x01 followed by 0x02 reads as 0x0102, or 258.
uint16_t header::Flags() const { return static_cast<uint16_t>(bytes_[2] << 8 | bytes_[3]); }
uint32_t header::StreamID() const { return binaryutil::getUint32(&bytes_[4]); }
uint32_t header::Length() const { return binaryutil::getUint32(&bytes_[8]); }

std::string header::String() const {
  return fmt::format("Vsn:{} Type:{} Flags:{} StreamID:{} Length:{}", Version(), MsgType(), Flags(), StreamID(),
                     Length());
}

void header::encode(uint8_t msgType, uint16_t flags, uint32_t streamID, uint32_t length) {
  bytes_[0] = protoVersion;
  bytes_[1] = msgType;
  // The cast keeps the low eight bits, so 0x0102 is stored as 0x01, then 0x02.
  bytes_[2] = static_cast<uint8_t>(flags >> 8);
  bytes_[3] = static_cast<uint8_t>(flags);
  binaryutil::putUint32(&bytes_[4], streamID);
  binaryutil::putUint32(&bytes_[8], length);
}

}  // namespace korvand::yamux
