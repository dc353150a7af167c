// Reading the protocol-buffer wire form by hand, with the error texts the
// protocol-buffer runtime of our peers gives: the one reader for the places
// that interpret wire bytes themselves (the command envelope, which keeps its
// payload undecoded) and for explaining why the runtime refused a message.
// Pure functions over byte views: safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "pkg/errors/errors.h"

namespace korvand::protowire {

inline constexpr int kWireVarint = 0;
inline constexpr int kWireFixed64 = 1;
inline constexpr int kWireLengthDelimited = 2;
inline constexpr int kWireStartGroup = 3;
inline constexpr int kWireEndGroup = 4;
inline constexpr int kWireFixed32 = 5;

inline constexpr uint64_t kMaxFieldNumber = (uint64_t{1} << 29) - 1;
// The runtime's own nesting limit, so that hostile bytes cannot exhaust the
// stack through nested groups or messages.
inline constexpr int kMaxDepth = 100;

// Bytes that end inside a key, a varint or a length-delimited value are
// ErrUnexpectedEOF (pkg/errors).
// A varint longer than ten bytes.
inline const ErrorDef ErrIntegerOverflow{"proto: integer overflow"};

// Takes one varint off the front of `in`.
Result<uint64_t> readVarint(std::string_view& in);

// A field key: its number and wire type.
struct Key {
  uint64_t number = 0;
  int wireType = 0;
};

// Reads fields off the front of a byte view.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}

  bool atEnd() const { return rest_.empty(); }

  Result<uint64_t> varint() { return readVarint(rest_); }
  // Refuses field number 0 and numbers above kMaxFieldNumber.
  Result<Key> key();
  Result<std::string_view> lengthDelimited();
  // Skips the value of the field whose key was just read. A group is skipped
  // up to the end key of its number.
  Error skip(const Key& key) { return skip(key, 0); }

 private:
  Result<std::string_view> take(uint64_t n);
  Error skip(const Key& key, int depth);
  Error skipGroup(uint64_t number, int depth);

  std::string_view rest_;
};

}  // namespace korvand::protowire
