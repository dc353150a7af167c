/*
 * Codes frames in two forms, coroutines that await a connection and functions on strings and
 * views, over shared helpers for the length. Each reader decodes and checks the length before it
 * touches the value, and wraps a read failure with the part it was reading, so both forms report a
 * truncated frame in the same words. The coroutines await each field before starting the next,
 * which keeps the fields in order. Apart from ReadType, the buffer readers go through parse and
 * advance the caller's view only once it has succeeded.
 */
#include "tlv/tlv.h"

#include <algorithm>
#include <array>

#include <boost/asio/buffer.hpp>

namespace korvand::tlv {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kSizeBytes = 8;
// The value is read into at most this many bytes past what has arrived (a
// window large enough that a long value takes few reads); its
// capacity grows geometrically, but pages beyond the filled part stay
// untouched, so resident memory follows what the peer really sent.
constexpr std::size_t kReadWindow = 256 * 1024;

using SizeBytes = std::array<char, kSizeBytes>;

// The most significant byte goes first: for 0x010203, index 5 shifts by 16 and gives 1, then come
// 2 and 3, after five zero bytes.
SizeBytes encodeSize(uint64_t size) {
  SizeBytes bytes;
  for (std::size_t i = 0; i < kSizeBytes; ++i) bytes[i] = static_cast<char>(size >> (8 * (kSizeBytes - 1 - i)));
  return bytes;
}

int64_t decodeSize(const char* bytes) {
  uint64_t size = 0;
  // The cast to uint8_t stops a char of 0x80 or more from being sign-extended over the bytes
  // already gathered. Eight 0xFF bytes give all ones, which reads as -1 once signed.
  for (std::size_t i = 0; i < kSizeBytes; ++i) size = (size << 8) | static_cast<uint8_t>(bytes[i]);
  return static_cast<int64_t>(size);
}

// The order matters: a negative size would pass both later comparisons, and the fixed limit comes
// before the bound so that its error does not depend on the caller. The empty Error returned at
// the end means success.
Error checkSize(int64_t size, int64_t bound = MaxValueSize) {
  if (size < 0) return errorf("negative message size is invalid: {}", size);
  if (size >= MaxMessageSize) return errorf("max message size of {} exceeded: {}", MaxMessageSize, size);
  if (size > bound) {
    return Error::tagged(ErrValueTooLarge, fmt::format("message size of {} exceeds the bound of {}", size, bound));
  }
  return {};
}

// The end of the stream before the first byte of a field, or inside one.
Error endOfStream(std::size_t available) {
  return available == 0 ? Error(tcp::ErrEOF) : Error(tcp::ErrUnexpectedEOF);
}

// Grows the string one window at a time and reads into its unfilled tail. A size of zero skips the
// loop and reads nothing.
asio::awaitable<Result<std::string>> readValue(tcp::Conn& conn, std::size_t size) {
  std::string value;
  std::size_t filled = 0;
  while (filled < size) {
    // A new window is opened only when the last one is full, so a peer that stops sending also
    // stops the growth.
    if (value.size() == filled) {
      std::size_t want = std::min(size, filled + kReadWindow);
      // For a long value the capacity goes 256 KiB, 512 KiB, then 1 MiB, because doubling beats
      // the 768 KiB wanted third. The outer min keeps the request from passing the claimed size.
      if (want > value.capacity()) value.reserve(std::min(size, std::max(want, value.capacity() * 2)));
      value.resize(want);  // touches the new window only
    }
    auto n = co_await conn.readSome(asio::buffer(value.data() + filled, value.size() - filled));
    if (!n) {
      Error err = n.error();
      // The connection reports a plain EOF wherever the stream ends; only filled tells whether the
      // value had begun.
      if (err.is(tcp::ErrEOF)) err = endOfStream(filled);
      co_return fail(wrap(err, "read message value"));
    }
    filled += *n;
  }
  co_return value;
}

// One frame at the front of a buffer, or (without the type byte) one length
// and value; fails as a stream holding just these bytes would.
struct Parsed {
  uint8_t type = 0;
  // Points into the parsed input, so it is valid only as long as those bytes are.
  std::string_view value;
  std::size_t consumed = 0;
};

// Works on its own copy of the view, so a failure leaves the caller's untouched. For type 7 and
// "hello" it reports 14 consumed: 1 + 8 + 5.
Result<Parsed> parse(std::string_view in, bool withType) {
  Parsed parsed;
  if (withType) {
    if (in.empty()) return fail(wrap(endOfStream(0), "read message type"));
    parsed.type = static_cast<uint8_t>(in[0]);
    parsed.consumed = 1;
  }
  // The subtraction cannot wrap: consumed is 0 here, or 1 after the input was found not empty.
  if (in.size() - parsed.consumed < kSizeBytes) {
    return fail(wrap(endOfStream(in.size() - parsed.consumed), "read message size"));
  }
  int64_t size = decodeSize(in.data() + parsed.consumed);
  parsed.consumed += kSizeBytes;
  if (Error err = checkSize(size)) return fail(err);
  // checkSize has ruled out negatives, so the cast keeps the value. Comparing with what remains
  // avoids adding a claimed size to an offset.
  if (in.size() - parsed.consumed < static_cast<uint64_t>(size)) {
    return fail(wrap(endOfStream(in.size() - parsed.consumed), "read message value"));
  }
  parsed.value = in.substr(parsed.consumed, static_cast<std::size_t>(size));
  parsed.consumed += parsed.value.size();
  return parsed;
}

}  // namespace

// ---- Over a connection ----

asio::awaitable<Error> WriteType(tcp::Conn& conn, uint8_t type) {
  // wrap passes a success through as a success, so the result can be returned without a test.
  co_return wrap(co_await conn.writeAll(asio::buffer(&type, 1)), "write message type");
}

asio::awaitable<Error> WriteLV(tcp::Conn& conn, std::string_view value) {
  // A local of the coroutine lives in its frame, so the buffer stays valid while the write is
  // suspended.
  SizeBytes size = encodeSize(value.size());
  if (Error err = co_await conn.writeAll(asio::buffer(size))) co_return wrap(err, "write message size");
  co_return wrap(co_await conn.writeAll(asio::buffer(value)), "write message value");
}

asio::awaitable<Error> WriteTLV(tcp::Conn& conn, uint8_t type, std::string_view value) {
  if (Error err = co_await WriteType(conn, type)) co_return err;
  co_return co_await WriteLV(conn, value);
}

asio::awaitable<Error> EncodeLV(tcp::Conn& conn, const Marshaler& record) {
  // The record is encoded before anything is written, so a failure here sends no part of the
  // length or value.
  auto value = record.marshalBinary();
  if (!value) co_return value.error();
  co_return co_await WriteLV(conn, *value);
}

asio::awaitable<Error> EncodeTLV(tcp::Conn& conn, uint8_t type, const Marshaler& record) {
  if (Error err = co_await WriteType(conn, type)) co_return err;
  co_return co_await EncodeLV(conn, record);
}

asio::awaitable<Result<uint8_t>> ReadType(tcp::Conn& conn) {
  uint8_t type = 0;
  if (Error err = co_await conn.readFull(asio::buffer(&type, 1))) co_return fail(wrap(err, "read message type"));
  co_return type;
}

asio::awaitable<Result<std::string>> ReadLV(tcp::Conn& conn, int64_t bound) {
  SizeBytes sizeBytes;
  if (Error err = co_await conn.readFull(asio::buffer(sizeBytes))) co_return fail(wrap(err, "read message size"));
  int64_t size = decodeSize(sizeBytes.data());
  // A refused length has already been taken off the stream while its value has not, so the next
  // read would not start at a frame.
  if (Error err = checkSize(size, bound)) co_return fail(err);
  co_return co_await readValue(conn, static_cast<std::size_t>(size));
}

asio::awaitable<Result<Frame>> ReadTLV(tcp::Conn& conn, int64_t bound) {
  auto type = co_await ReadType(conn);
  if (!type) co_return fail(type.error());
  auto value = co_await ReadLV(conn, bound);
  if (!value) co_return fail(value.error());
  co_return Frame{*type, std::move(*value)};
}

asio::awaitable<Error> DecodeLV(tcp::Conn& conn, Unmarshaler& record, int64_t bound) {
  auto value = co_await ReadLV(conn, bound);
  if (!value) co_return value.error();
  // The record is called only once the whole value is in memory, so a truncated or refused frame
  // leaves it unchanged.
  co_return record.unmarshalBinary(*value);
}

asio::awaitable<Result<uint8_t>> DecodeTLV(tcp::Conn& conn, Unmarshaler& record, int64_t bound) {
  auto type = co_await ReadType(conn);
  if (!type) co_return fail(type.error());
  if (Error err = co_await DecodeLV(conn, record, bound)) co_return fail(err);
  co_return *type;
}

// ---- Over byte buffers ----

void WriteType(std::string& out, uint8_t type) { out.push_back(static_cast<char>(type)); }

void WriteLV(std::string& out, std::string_view value) {
  SizeBytes size = encodeSize(value.size());
  out.append(size.data(), size.size());
  out.append(value);
}

// Puts the type and length together on the stack, so the string is extended twice rather than
// three times.
void WriteTLV(std::string& out, uint8_t type, std::string_view value) {
  std::array<char, 1 + kSizeBytes> header;
  header[0] = static_cast<char>(type);
  SizeBytes size = encodeSize(value.size());
  std::copy(size.begin(), size.end(), header.begin() + 1);
  out.append(header.data(), header.size());
  out.append(value);
}

Error EncodeLV(std::string& out, const Marshaler& record) {
  auto value = record.marshalBinary();
  if (!value) return value.error();
  WriteLV(out, *value);
  return {};
}

// The type byte is appended first and stays in the string if encoding fails, as in the connection
// form.
Error EncodeTLV(std::string& out, uint8_t type, const Marshaler& record) {
  WriteType(out, type);
  return EncodeLV(out, record);
}

Result<uint8_t> ReadType(std::string_view& in) {
  if (in.empty()) return fail(wrap(endOfStream(0), "read message type"));
  uint8_t type = static_cast<uint8_t>(in.front());
  in.remove_prefix(1);
  return type;
}

Result<std::string> ReadLV(std::string_view& in) {
  auto parsed = parse(in, false);
  if (!parsed) return fail(parsed.error());
  in.remove_prefix(parsed->consumed);
  // Copied, so the result does not depend on the caller's buffer.
  return std::string(parsed->value);
}

Result<Frame> ReadTLV(std::string_view& in) {
  auto parsed = parse(in, true);
  if (!parsed) return fail(parsed.error());
  in.remove_prefix(parsed->consumed);
  return Frame{parsed->type, std::string(parsed->value)};
}

Error DecodeLV(std::string_view& in, Unmarshaler& record) {
  auto parsed = parse(in, false);
  if (!parsed) return parsed.error();
  // The frame is consumed before it is decoded, so a record that rejects its value still leaves
  // the view at the next frame. Moving the view does not affect parsed->value, which points at the
  // underlying bytes.
  in.remove_prefix(parsed->consumed);
  return record.unmarshalBinary(parsed->value);
}

Result<uint8_t> DecodeTLV(std::string_view& in, Unmarshaler& record) {
  auto parsed = parse(in, true);
  if (!parsed) return fail(parsed.error());
  in.remove_prefix(parsed->consumed);
  if (Error err = record.unmarshalBinary(parsed->value)) return fail(err);
  return parsed->type;
}

}  // namespace korvand::tlv
