// Writing the protocol-buffer wire form straight from records, for the few
// encodings so large and so frequent (the state snapshot) that building the
// generated messages first would cost several times the writing. A writer
// emits fields in the order it is called; callers call in field-number order
// and size every embedded message first with the size functions, so that the
// bytes are the ones the runtime writes for the same message. Varints are
// never packed.
//
// The output is sized once and written through a pointer: `writeExactly`
// makes a string of the computed size and has the caller fill it. A writer
// never writes past the end; a caller whose sizes and writes disagree gets
// an error, never damaged bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/binaryutil/binaryutil.h"
#include "pkg/errors/errors.h"
#include "pkg/protowire/wire.h"

namespace korvand::protowire {

// Encoded sizes of whole fields: key and value.
inline size_t uintFieldSize(int field, uint64_t v) { return binaryutil::UvarintSize(uint64_t(field) << 3) + binaryutil::UvarintSize(v); }
// Negative numbers (also of 32-bit fields) take ten bytes, as the runtime
// writes them.
inline size_t intFieldSize(int field, int64_t v) { return uintFieldSize(field, static_cast<uint64_t>(v)); }
inline size_t bytesFieldSize(int field, size_t length) {
  return binaryutil::UvarintSize(uint64_t(field) << 3) + binaryutil::UvarintSize(length) + length;
}

// Sizes an encoder computed ahead, handed back in the same order: an encoder
// sizes each embedded message once, before writing anything, and the writing
// takes the sizes back as it meets the messages. A message whose own fields
// hold further sized messages reserves its place first, so that the sizes
// come back in the order of the messages' keys.
class SizeCache {
 public:
  size_t reserve() {
    sizes_.push_back(0);
    return sizes_.size() - 1;
  }
  void set(size_t slot, size_t size) { sizes_[slot] = size; }
  size_t add(size_t size) {
    sizes_.push_back(size);
    return size;
  }
  // The next size, in the order they were reserved or added.
  size_t take() { return next_ < sizes_.size() ? sizes_[next_++] : 0; }

 private:
  std::vector<size_t> sizes_;
  size_t next_ = 0;
};

class Writer {
 public:
  Writer(char* begin, char* end) : at_(begin), end_(end) {}

  void varint(uint64_t v) {
    // Only near the end is the room worth sizing the varint for.
    if (end_ - at_ < kMaxVarintBytes && end_ - at_ < binaryutil::UvarintSize(v)) return overflow();
    at_ += binaryutil::putUvarint(at_, v);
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
    if (static_cast<size_t>(end_ - at_) < s.size()) return overflow();
    if (!s.empty()) std::memcpy(at_, s.data(), s.size());
    at_ += s.size();
  }
  // The key and length of an embedded message of `length` bytes, whose
  // fields the caller writes next.
  void message(int field, size_t length) {
    key(field, kWireLengthDelimited);
    varint(length);
  }

  // Whether every byte written fitted and the output is full.
  bool filled() const { return !overflowed_ && at_ == end_; }

 private:
  static constexpr std::ptrdiff_t kMaxVarintBytes = 10;

  void overflow() {
    overflowed_ = true;
    at_ = end_;
  }

  char* at_;
  char* end_;
  bool overflowed_ = false;
};

inline const ErrorDef ErrSizeMismatch{"protowire: encoded size differs from the computed size"};

// A string of exactly `size` bytes filled by `fill(Writer&)`; fails when the
// writes do not fill it exactly.
template <typename Fill>
Result<std::string> writeExactly(size_t size, Fill fill) {
  std::string out;
  bool filled = false;
  // The length handed to the callback may be the capacity rather than the
  // size asked for (so in some standard libraries): the size is taken here.
  out.resize_and_overwrite(size, [&](char* data, size_t) {
    Writer w(data, data + size);
    fill(w);
    filled = w.filled();
    return size;
  });
  if (!filled) return fail(ErrSizeMismatch);
  return out;
}

}  // namespace korvand::protowire
