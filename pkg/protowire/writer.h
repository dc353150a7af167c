// Writing the protocol-buffer wire form straight from records, for the few
// encodings so large and so frequent (the state snapshot) that building the
// generated messages first would cost several times the writing. A writer
// emits fields in the order it is called; callers call in field-number order
// and size every embedded message first with the size functions, so that the
// bytes are the ones the runtime writes for the same message. Varints are
// never packed. Plain functions and a writer over a caller's string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/protowire/wire.h"

namespace korvand::protowire {

inline size_t varintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Encoded sizes of whole fields: key and value.
inline size_t uintFieldSize(int field, uint64_t v) { return varintSize(uint64_t(field) << 3) + varintSize(v); }
// Negative numbers (also of 32-bit fields) take ten bytes, as the runtime
// writes them.
inline size_t intFieldSize(int field, int64_t v) { return uintFieldSize(field, static_cast<uint64_t>(v)); }
inline size_t bytesFieldSize(int field, size_t length) {
  return varintSize(uint64_t(field) << 3) + varintSize(length) + length;
}

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void varint(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  void key(int field, int wireType) { varint(uint64_t(field) << 3 | uint64_t(wireType)); }
  void uintField(int field, uint64_t v) {
    key(field, kWireVarint);
    varint(v);
  }
  void intField(int field, int64_t v) { uintField(field, static_cast<uint64_t>(v)); }
  void boolField(int field, bool v) { uintField(field, v ? 1 : 0); }
  void bytesField(int field, std::string_view s) {
    key(field, kWireLengthDelimited);
    varint(s.size());
    out_.append(s);
  }
  // The key and length of an embedded message of `length` bytes, whose
  // fields the caller writes next.
  void message(int field, size_t length) {
    key(field, kWireLengthDelimited);
    varint(length);
  }

 private:
  std::string& out_;
};

}  // namespace korvand::protowire
