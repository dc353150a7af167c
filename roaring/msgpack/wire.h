// The MessagePack primitives of the bitmap's stream form: appenders that
// write unsigned fields in the smallest unsigned form and signed fields in
// the smallest signed form (128 is d1 00 80), and a reader over bytes in
// memory that is strict per field type and treats its input as hostile:
// list headers are checked against the bytes left before anything is
// allocated, and skipping is bounded in depth.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "roaring/roaring.h"

namespace korvand::roaring::msgp {

using Bytes = std::vector<uint8_t>;

inline constexpr int maxSkipDepth = 100;

// Room for `more` bytes: a short buffer grows to max(2 x capacity, length +
// more), an empty one to exactly `more`.
void require(Bytes& b, size_t more);

// Stores v in the smallest unsigned form at p (room for 9 bytes) and
// returns the end.
inline uint8_t* putUint(uint8_t* p, uint64_t v) {
  if (v <= 0x7f) {
    *p = static_cast<uint8_t>(v);
    return p + 1;
  }
  int bytes = v <= 0xff ? 1 : v <= 0xffff ? 2 : v <= 0xffffffff ? 4 : 8;
  *p = static_cast<uint8_t>(bytes == 1 ? 0xcc : bytes == 2 ? 0xcd : bytes == 4 ? 0xce : 0xcf);
  for (int i = bytes; i >= 1; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
  return p + 1 + bytes;
}

inline uint8_t* putBig(uint8_t* p, uint8_t marker, uint64_t v, int bytes) {
  *p = marker;
  for (int i = bytes; i >= 1; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
  return p + 1 + bytes;
}

// Stores v in the smallest signed form at p (room for 9 bytes) and returns
// the end.
inline uint8_t* putInt(uint8_t* p, int64_t v) {
  uint64_t u = static_cast<uint64_t>(v);
  if (v >= -32 && v <= 0x7f) {  // positive and negative fixint
    *p = static_cast<uint8_t>(v);
    return p + 1;
  }
  if (v >= -128 && v <= 127) return putBig(p, 0xd0, u, 1);
  if (v >= -32768 && v <= 32767) return putBig(p, 0xd1, u, 2);
  if (v >= INT32_MIN && v <= INT32_MAX) return putBig(p, 0xd2, u, 4);
  return putBig(p, 0xd3, u, 8);
}

// An array header at p (room for 5 bytes); returns the end.
inline uint8_t* putArrayHeader(uint8_t* p, uint32_t n) {
  if (n < 16) {
    *p = static_cast<uint8_t>(0x90 | n);
    return p + 1;
  }
  return n <= 0xffff ? putBig(p, 0xdc, n, 2) : putBig(p, 0xdd, n, 4);
}

// Fixed bytes (map headers and keys) at p; returns the end.
inline uint8_t* putBytes(uint8_t* p, std::string_view bytes) {
  std::memcpy(p, bytes.data(), bytes.size());
  return p + bytes.size();
}

// Stores 16-bit values in the smallest unsigned forms at p and returns the
// end. Writes up to one byte past the end: room for 3 x n + 1 bytes.
uint8_t* putUint16s(uint8_t* p, const uint16_t* v, size_t n);

// Stores 64-bit values in the smallest unsigned forms at p (room for 9 x n
// bytes) and returns the end.
uint8_t* putUint64s(uint8_t* p, const uint64_t* v, size_t n);

// Appends the values in the smallest unsigned forms.
template <class T>
void appendUints(Bytes& b, std::span<const T> values) {
  static_assert(sizeof(T) == 2 || sizeof(T) == 8);
  size_t at = b.size();
  b.resize(at + (sizeof(T) == 2 ? 3 : 9) * values.size() + 1);
  uint8_t* p = b.data() + at;
  if constexpr (sizeof(T) == 2) {
    p = putUint16s(p, values.data(), values.size());
  } else {
    p = putUint64s(p, values.data(), values.size());
  }
  b.resize(static_cast<size_t>(p - b.data()));
}

inline void appendByte(Bytes& b, uint8_t v) { b.push_back(v); }
void appendUint(Bytes& b, uint64_t v);
inline void appendInt(Bytes& b, int64_t v) {
  uint8_t form[9];
  b.insert(b.end(), form, putInt(form, v));
}
inline void appendBool(Bytes& b, bool v) { b.push_back(v ? 0xc3 : 0xc2); }
inline void appendNil(Bytes& b) { b.push_back(0xc0); }
inline void appendArrayHeader(Bytes& b, uint32_t n) {
  uint8_t form[5];
  b.insert(b.end(), form, putArrayHeader(form, n));
}
// A fixmap header; every map here has fewer than 16 fields.
inline void appendMapHeader(Bytes& b, uint32_t n) { b.push_back(static_cast<uint8_t>(0x80 | n)); }
// A fixstr key.
void appendKey(Bytes& b, std::string_view key);

// The error of input that ends inside a value.
Error shortInput();

class reader {
 public:
  explicit reader(std::span<const uint8_t> bytes) : rest_(bytes) {}
  // A reader for a value inside `nesting` levels of a larger one: skipping
  // counts the levels around it towards the nesting limit, as a walk of
  // the whole value from its start would.
  reader(std::span<const uint8_t> bytes, int nesting) : rest_(bytes), nesting_(nesting) {}

  std::span<const uint8_t> rest() const { return rest_; }
  // Passes over n bytes the caller has checked.
  void advance(size_t n) { rest_ = rest_.subspan(n); }
  size_t remaining() const { return rest_.size(); }

  Result<uint32_t> mapHeader();
  // An array header whose count is at most the bytes left divided by
  // minElementBytes.
  Result<uint32_t> arrayHeader(size_t minElementBytes = 1);
  // A key in any string or byte-string form.
  Result<std::string_view> key();
  Result<uint64_t> uint(uint64_t max) {
    // The forms of the values in bulk lists, decoded here; the rest and
    // every error take the full path.
    if (!rest_.empty()) {
      const uint8_t* p = rest_.data();
      uint64_t v = max + 1;
      size_t n = 0;
      if (p[0] <= 0x7f) {
        v = p[0];
        n = 1;
      } else if (p[0] == 0xcd && rest_.size() >= 3) {
        v = uint64_t{p[1]} << 8 | p[2];
        n = 3;
      } else if (p[0] == 0xcc && rest_.size() >= 2) {
        v = p[1];
        n = 2;
      }
      if (n != 0 && v <= max) {
        rest_ = rest_.subspan(n);
        return v;
      }
    }
    return uintFullPath(max);
  }
  // n values of an unsigned list into out; on failure the values read
  // before it are in place. With `rising`, also whether the values were
  // seen to rise strictly on the way: true only if they do; false also
  // where they were not all looked at, so the order must then be checked
  // apart.
  Error uint16s(uint16_t* out, size_t n, bool* rising = nullptr);
  // With `bits`, also the number of set bits in the values read where
  // they were all counted on the way, else none.
  Error uint64s(uint64_t* out, size_t n, std::optional<uint64_t>* bits = nullptr);
  // As the two above, up to where the bytes end: how many values were
  // read, fewer than n only where the bytes end inside the list, which is
  // no error here; the reader stands before the value they cut.
  Result<size_t> uint16sWhole(uint16_t* out, size_t n, bool* rising = nullptr);
  Result<size_t> uint64sWhole(uint64_t* out, size_t n, std::optional<uint64_t>* bits = nullptr);
  Result<int64_t> sint();
  Result<bool> boolean();
  bool nextIsNil() const { return !rest_.empty() && rest_[0] == 0xc0; }
  // The bytes of the next whole value, which is skipped.
  Result<std::span<const uint8_t>> raw();
  Error skip() { return nesting_ < 0 ? skip(0) : skipWalked(); }
  // The decoders mark the maps and lists they open and close.
  void enter() { nesting_ += nesting_ >= 0; }
  void leave() { nesting_ -= nesting_ > 0; }
  // Whether a read failed for want of bytes past the end (not for a value
  // that is wrong in itself).
  bool ranOut() const { return ranOut_; }

 private:
  Error outOfBytes() {
    ranOut_ = true;
    return shortInput();
  }
  Error skipWalked();
  Result<uint32_t> header(uint8_t fixBase, uint8_t form16, std::string_view kind, uint64_t minBytes);
  Result<uint64_t> uintFullPath(uint64_t max);
  Error skip(int depth);
  Result<std::span<const uint8_t>> take(size_t n);

  std::span<const uint8_t> rest_;
  int nesting_ = -1;  // below 0: skips count depth from the skipped value
  bool ranOut_ = false;
};

// The size of a value without nested values or payload length (integers,
// nil, booleans, floats) from its type byte, else 0.
inline size_t scalarSize(uint8_t t) {
  if (t <= 0x7f || t >= 0xe0 || t == 0xc0 || t == 0xc2 || t == 0xc3) return 1;
  if (t >= 0xcc && t <= 0xd3) return 1 + (size_t{1} << ((t - 0xcc) & 3));
  if (t == 0xca) return 5;
  if (t == 0xcb) return 9;
  return 0;
}

// Finds where one whole value ends in bytes that arrive in pieces, checking
// its structure (known type bytes, nesting up to the skip depth) on the
// way; each call walks on from where the last one stopped.
class valueWalker {
 public:
  // A value inside `depth` levels of nesting, which count towards the
  // limit.
  explicit valueWalker(size_t depth = 0) : depth_(depth) {}

  // The value's length once buf[0, size) holds all of it, else 0: more
  // bytes are needed, appended to the same ones.
  Result<size_t> walk(const uint8_t* buf, size_t size);

 private:
  size_t depth_;
  size_t pos_ = 0;
  std::vector<uint64_t> pending_{1};  // values still to walk at each open level
};

// Reads one whole value from a stream: the bytes of the value, checked for
// structure (known type bytes, nesting up to the skip depth). Bytes that
// follow the value in the stream may be consumed with it.
Result<Bytes> readValue(byteSource& source);

}  // namespace korvand::roaring::msgp
