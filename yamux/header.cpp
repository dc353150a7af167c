#include "yamux/header.h"

#include <fmt/core.h>

namespace korvand::yamux {
namespace {

uint32_t load32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

void store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

uint16_t header::Flags() const { return static_cast<uint16_t>(bytes_[2] << 8 | bytes_[3]); }
uint32_t header::StreamID() const { return load32(&bytes_[4]); }
uint32_t header::Length() const { return load32(&bytes_[8]); }

std::string header::String() const {
  return fmt::format("Vsn:{} Type:{} Flags:{} StreamID:{} Length:{}", Version(), MsgType(), Flags(), StreamID(),
                     Length());
}

void header::encode(uint8_t msgType, uint16_t flags, uint32_t streamID, uint32_t length) {
  bytes_[0] = protoVersion;
  bytes_[1] = msgType;
  bytes_[2] = static_cast<uint8_t>(flags >> 8);
  bytes_[3] = static_cast<uint8_t>(flags);
  store32(&bytes_[4], streamID);
  store32(&bytes_[8], length);
}

}  // namespace korvand::yamux
