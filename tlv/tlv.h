// Type-length-value frames, the unit of every RPC message: a type byte, the
// value's length as an 8-byte big-endian signed integer, and the value.
// Readers refuse negative lengths and lengths of MaxMessageSize or more, and
// the stream readers also any length over the caller's bound, before reading
// the value. The value buffer grows only as bytes arrive, so a large claim
// costs nothing until its bytes come. Writers check no limit. The type byte is returned, never
// checked: callers that expect a particular reply compare it themselves.
//
// Two forms: coroutines over a connection (the stream's position after a
// failure is undefined; give the stream up) and functions over byte buffers
// (a writer appends to a string; a reader consumes a frame from the front of
// a view, and leaves the view unchanged when no whole frame is there). No operation closes, flushes or sets
// deadlines. Arguments passed by reference to the coroutines must outlive
// the returned awaitable: co_await it at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "pkg/errors/errors.h"
#include "tcp/conn.h"

namespace korvand::tlv {

inline constexpr int64_t MaxMessageSize = 1073741824;  // 1 GiB; the largest value is one byte less
inline constexpr int64_t MaxValueSize = MaxMessageSize - 1;

// A frame whose length is over the reader's bound, refused before its value
// is read; the text gives both sizes.
inline const ErrorDef ErrValueTooLarge{"message value too large"};

// A record that encodes itself as a frame's value.
class Marshaler {
 public:
  virtual ~Marshaler() = default;
  virtual Result<std::string> marshalBinary() const = 0;
};

// A record that decodes itself from a frame's whole value.
class Unmarshaler {
 public:
  virtual ~Unmarshaler() = default;
  virtual Error unmarshalBinary(std::string_view value) = 0;
};

struct Frame {
  uint8_t type = 0;
  std::string value;
};

// ---- Over a connection ----

// Three writes per frame (type, length, value); a caller that wants the frame
// to leave in one piece builds it with the buffer form and writes that.
boost::asio::awaitable<Error> WriteType(tcp::Conn& conn, uint8_t type);
boost::asio::awaitable<Error> WriteLV(tcp::Conn& conn, std::string_view value);
boost::asio::awaitable<Error> WriteTLV(tcp::Conn& conn, uint8_t type, std::string_view value);
// The type byte goes out before the record is encoded: when encoding fails,
// the stream has received the lone type byte and must be given up. Encoding
// errors come back unchanged.
boost::asio::awaitable<Error> EncodeLV(tcp::Conn& conn, const Marshaler& record);
boost::asio::awaitable<Error> EncodeTLV(tcp::Conn& conn, uint8_t type, const Marshaler& record);

// `bound` is the longest value the caller accepts: a longer length fails
// with ErrValueTooLarge ("message size of N exceeds the bound of M") before
// anything of the value is read. Bounds of MaxValueSize or more change nothing.
boost::asio::awaitable<Result<uint8_t>> ReadType(tcp::Conn& conn);
boost::asio::awaitable<Result<std::string>> ReadLV(tcp::Conn& conn, int64_t bound = MaxValueSize);
boost::asio::awaitable<Result<Frame>> ReadTLV(tcp::Conn& conn, int64_t bound = MaxValueSize);
// Decoding errors come back unchanged.
boost::asio::awaitable<Error> DecodeLV(tcp::Conn& conn, Unmarshaler& record, int64_t bound = MaxValueSize);
// The type byte read.
boost::asio::awaitable<Result<uint8_t>> DecodeTLV(tcp::Conn& conn, Unmarshaler& record, int64_t bound = MaxValueSize);

// ---- Over byte buffers ----

void WriteType(std::string& out, uint8_t type);
void WriteLV(std::string& out, std::string_view value);
void WriteTLV(std::string& out, uint8_t type, std::string_view value);
Error EncodeLV(std::string& out, const Marshaler& record);
Error EncodeTLV(std::string& out, uint8_t type, const Marshaler& record);

Result<uint8_t> ReadType(std::string_view& in);
Result<std::string> ReadLV(std::string_view& in);
Result<Frame> ReadTLV(std::string_view& in);
// The record sees the value in place, uncopied.
Error DecodeLV(std::string_view& in, Unmarshaler& record);
Result<uint8_t> DecodeTLV(std::string_view& in, Unmarshaler& record);

}  // namespace korvand::tlv
