// The frame header of the stream multiplexer's protocol (version 0): every
// frame starts with these 12 bytes, multi-byte fields big-endian. What the
// length field means depends on the type: body size of a data frame, window
// increment of a window update, ping ID, go-away code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace korvand::yamux {

inline constexpr uint8_t protoVersion = 0;

inline constexpr std::size_t sizeOfVersion = 1;
inline constexpr std::size_t sizeOfType = 1;
inline constexpr std::size_t sizeOfFlags = 2;
inline constexpr std::size_t sizeOfStreamID = 4;
inline constexpr std::size_t sizeOfLength = 4;
inline constexpr std::size_t headerSize = sizeOfVersion + sizeOfType + sizeOfFlags + sizeOfStreamID + sizeOfLength;

// Message types, in the order of the receive loop's handler table.
inline constexpr uint8_t typeData = 0;
inline constexpr uint8_t typeWindowUpdate = 1;
inline constexpr uint8_t typePing = 2;
inline constexpr uint8_t typeGoAway = 3;
inline constexpr uint8_t typeMax = 4;  // first value that is not a type

inline constexpr uint16_t flagSYN = 1;  // opens a stream; a ping request
inline constexpr uint16_t flagACK = 2;  // accepts a stream; a ping reply
inline constexpr uint16_t flagFIN = 4;  // the sender has finished writing
inline constexpr uint16_t flagRST = 8;  // the stream is refused or reset

inline constexpr uint32_t goAwayNormal = 0;
inline constexpr uint32_t goAwayProtoErr = 1;
inline constexpr uint32_t goAwayInternalErr = 2;

// Both windows of every new stream start here, whatever the configuration.
inline constexpr uint32_t initialStreamWindow = 262144;

class header {
 public:
  header() = default;
  explicit header(const std::array<uint8_t, headerSize>& bytes) : bytes_(bytes) {}

  uint8_t Version() const { return bytes_[0]; }
  uint8_t MsgType() const { return bytes_[1]; }
  uint16_t Flags() const;
  uint32_t StreamID() const;
  uint32_t Length() const;
  // "Vsn:%d Type:%d Flags:%d StreamID:%d Length:%d", for log lines.
  std::string String() const;

  // Version 0 and the four fields.
  void encode(uint8_t msgType, uint16_t flags, uint32_t streamID, uint32_t length);

  const std::array<uint8_t, headerSize>& bytes() const { return bytes_; }
  std::array<uint8_t, headerSize>& bytes() { return bytes_; }

 private:
  std::array<uint8_t, headerSize> bytes_{};
};

// An address for connections that have none of their own.
struct yamuxAddr {
  std::string Addr;
  std::string Network() const { return "yamux"; }
  std::string String() const { return "yamux:" + Addr; }
};

}  // namespace korvand::yamux
