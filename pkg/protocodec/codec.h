// Building blocks of the hand-unrolled protocol-buffer codecs of our schema
// records: varint sizing, a writer that fills an exactly sized buffer from
// its end backwards, and a reader that walks the fields of one message.
// Each schema file passes its own three fixed errors (FileErrors), so that a
// failure is reported with the identity of the file that found it.
// Everything here works on one buffer in the calling thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/binaryutil/binaryutil.h"
#include "pkg/errors/errors.h"

namespace korvand::protocodec {

// The input ends inside a field: ErrUnexpectedEOF (pkg/errors).
// A tree nested deeper than a decoder or encoder accepts.
inline const ErrorDef ErrMaxDepth{"proto: exceeded maximum recursion depth"};

// The three fixed errors of one schema file. Their texts are the same for
// every file; their identities tell the files apart.
struct FileErrors {
  const ErrorDef& invalidLength;         // "proto: negative length found during unmarshaling"
  const ErrorDef& intOverflow;           // "proto: integer overflow"
  const ErrorDef& unexpectedEndOfGroup;  // "proto: unexpected end of group"
};

inline constexpr const char* kInvalidLengthText = "proto: negative length found during unmarshaling";
inline constexpr const char* kIntOverflowText = "proto: integer overflow";
inline constexpr const char* kUnexpectedEndOfGroupText = "proto: unexpected end of group";

template <typename T>
inline void storeLittleEndian(uint8_t* at, T v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(at, &v, sizeof v);
  } else {
    for (size_t i = 0; i < sizeof v; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

template <typename T>
inline T loadLittleEndian(const uint8_t* at) {
  T v;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, at, sizeof v);
  } else {
    v = 0;
    for (size_t i = 0; i < sizeof v; ++i) v |= static_cast<T>(at[i]) << (8 * i);
  }
  return v;
}

// Writes the varint of `value` into the bytes that end just before `offset`
// and returns the index where it begins.
inline size_t encodeVarint(uint8_t* buffer, size_t offset, uint64_t value) {
  offset -= binaryutil::UvarintSize(value);
  binaryutil::putUvarint(buffer + offset, value);
  return offset;
}

// Size of a length-delimited field (one-byte key) with a payload of n bytes.
constexpr size_t delimitedSize(size_t n) { return 1 + binaryutil::UvarintSize(n) + n; }

// Enums are signed 32-bit and written widened with their sign.
constexpr uint64_t widenEnum(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }

// A write position that starts at the end of an exactly sized buffer and
// only moves down: each call puts its bytes in front of what is there.
class BackWriter {
 public:
  explicit BackWriter(std::span<uint8_t> buffer) : base_(buffer.data()), pos_(buffer.size()), length_(buffer.size()) {}

  size_t pos() const { return pos_; }
  // Bytes written so far, at the end of the buffer.
  size_t written() const { return length_ - pos_; }
  // The untouched front of the buffer, for a child message to fill.
  std::span<uint8_t> front() const { return {base_, pos_}; }
  // A child wrote `n` bytes at the end of front().
  void advance(size_t n) { pos_ -= n; }

  void byte(uint8_t b) { base_[--pos_] = b; }
  void varint(uint64_t v) { pos_ = encodeVarint(base_, pos_, v); }
  void fixed32(uint32_t v) {
    pos_ -= 4;
    storeLittleEndian(base_ + pos_, v);
  }
  void fixed64(uint64_t v) {
    pos_ -= 8;
    storeLittleEndian(base_ + pos_, v);
  }
  void raw(std::string_view bytes) {
    pos_ -= bytes.size();
    if (!bytes.empty()) std::memcpy(base_ + pos_, bytes.data(), bytes.size());
  }
  // Key, length and payload of a length-delimited field.
  void delimited(uint8_t key, std::string_view payload) {
    raw(payload);
    varint(payload.size());
    byte(key);
  }
  // Length and key in front of a payload of `n` bytes written just before.
  void prefix(uint8_t key, size_t n) {
    varint(n);
    byte(key);
  }
  void varintField(uint8_t key, uint64_t v) {
    varint(v);
    byte(key);
  }

  // Packed lists, written whole with their prefix.
  void packedFixed64(uint8_t key, const std::vector<int64_t>& list) { packedFixed(key, list); }
  void packedDouble(uint8_t key, const std::vector<double>& list) { packedFixed(key, list); }
  void packedBool(uint8_t key, const std::vector<bool>& list) {
    for (size_t i = list.size(); i-- > 0;) byte(list[i] ? 1 : 0);
    prefix(key, list.size());
  }
  // Varint elements are encoded forwards into a scratch area of ten bytes
  // per element, then copied in front of the position.
  template <typename T>
  void packedVarint(uint8_t key, const std::vector<T>& list) {
    std::unique_ptr<char[]> scratch(new char[10 * list.size()]);
    size_t n = 0;
    for (T element : list) n += binaryutil::putUvarint(scratch.get() + n, static_cast<uint64_t>(element));
    raw({scratch.get(), n});
    prefix(key, n);
  }

 private:
  // Eight-byte elements in list order; on a little-endian machine the
  // list's memory is already the wire form.
  template <typename T>
  void packedFixed(uint8_t key, const std::vector<T>& list) {
    static_assert(sizeof(T) == 8);
    if constexpr (std::endian::native == std::endian::little) {
      raw({reinterpret_cast<const char*>(list.data()), 8 * list.size()});
    } else {
      for (size_t i = list.size(); i-- > 0;) fixed64(std::bit_cast<uint64_t>(list[i]));
    }
    prefix(key, 8 * list.size());
  }

  uint8_t* base_;
  size_t pos_;
  size_t length_;
};

template <typename T>
size_t packedVarintPayload(const std::vector<T>& list) {
  size_t n = 0;
  for (T element : list) n += binaryutil::UvarintSize(static_cast<uint64_t>(element));
  return n;
}

// Skips the one field that begins at the start of `bytes`, its key
// included, groups and all; returns its byte count.
Result<size_t> skipField(std::string_view bytes, const FileErrors& errors);

// Walks the fields of one message. Every read either succeeds or leaves its
// failure in `error` and returns false; the caller then returns that error.
class Reader {
 public:
  Reader(std::string_view input, const FileErrors& errors)
      : data_(reinterpret_cast<const uint8_t*>(input.data())), end_(input.size()), errors_(errors) {}

  bool more() const { return pos_ < end_; }
  size_t pos() const { return pos_; }
  void seek(size_t pos) { pos_ = pos; }

  bool varint(uint64_t& value) {
    // The common one-byte case first; the loop holds the exact order of the
    // overflow and end-of-input checks.
    if (pos_ < end_ && data_[pos_] < 0x80) {
      value = data_[pos_++];
      return true;
    }
    value = 0;
    for (unsigned shift = 0;; shift += 7) {
      if (shift >= 64) return failWith(errors_.intOverflow);
      if (pos_ >= end_) return failWith(ErrUnexpectedEOF);
      uint8_t b = data_[pos_++];
      value |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (b < 0x80) return true;
    }
  }

  // The key of the next field of message `name`: refuses end-group keys and
  // field numbers of 0 or below.
  bool key(const char* name, int32_t& field, uint32_t& wireType) {
    fieldStart_ = pos_;
    uint64_t key;
    if (!varint(key)) return false;
    wireType = static_cast<uint32_t>(key & 7);
    if (wireType == 4) return failWith(errorf("proto: {}: wiretype end group for non-group", name));
    field = static_cast<int32_t>(static_cast<uint32_t>(key >> 3));
    if (field <= 0) return failWith(errorf("proto: {}: illegal tag {} (wire type {})", name, field, wireType));
    return true;
  }

  // A length varint and the payload it announces.
  bool payload(std::string_view& out) {
    uint64_t raw;
    if (!varint(raw)) return false;
    auto length = static_cast<int64_t>(raw);
    if (length < 0) return failWith(errors_.invalidLength);
    if (static_cast<uint64_t>(length) > static_cast<uint64_t>(INT64_MAX) - pos_) return failWith(errors_.invalidLength);
    size_t end = pos_ + static_cast<size_t>(length);
    if (end > end_) return failWith(ErrUnexpectedEOF);
    out = {reinterpret_cast<const char*>(data_ + pos_), static_cast<size_t>(length)};
    pos_ = end;
    return true;
  }

  bool fixed32(uint32_t& value) {
    if (end_ - pos_ < 4) return failWith(ErrUnexpectedEOF);
    value = loadLittleEndian<uint32_t>(data_ + pos_);
    pos_ += 4;
    return true;
  }
  bool fixed64(uint64_t& value) {
    if (end_ - pos_ < 8) return failWith(ErrUnexpectedEOF);
    value = loadLittleEndian<uint64_t>(data_ + pos_);
    pos_ += 8;
    return true;
  }

  // Skips the field whose key was read last, key included.
  bool skip() {
    auto count = skipField({reinterpret_cast<const char*>(data_ + fieldStart_), end_ - fieldStart_}, errors_);
    if (!count) return failWith(count.error());
    if (*count > end_ - fieldStart_) return failWith(ErrUnexpectedEOF);
    pos_ = fieldStart_ + *count;
    return true;
  }

  bool wrongWireType(uint32_t wireType, const char* field) {
    return failWith(errorf("proto: wrong wireType = {} for field {}", wireType, field));
  }
  bool failWith(Error e) {
    error = std::move(e);
    return false;
  }

  // Packed or unpacked elements of a repeated numeric field.
  bool repeatedFixed64(uint32_t wireType, const char* field, std::vector<int64_t>& list) {
    return repeatedFixed(wireType, field, list, [](uint64_t v) { return static_cast<int64_t>(v); });
  }
  bool repeatedDouble(uint32_t wireType, const char* field, std::vector<double>& list) {
    return repeatedFixed(wireType, field, list, [](uint64_t v) { return std::bit_cast<double>(v); });
  }
  template <typename T>
  bool repeatedVarint(uint32_t wireType, const char* field, std::vector<T>& list) {
    if (wireType == 0) {
      uint64_t v;
      if (!varint(v)) return false;
      list.push_back(static_cast<T>(v));
      return true;
    }
    if (wireType != 2) return wrongWireType(wireType, field);
    std::string_view payload;
    if (!this->payload(payload)) return false;
    if (list.empty()) {
      size_t estimate;
      if constexpr (std::is_same_v<T, bool>) {
        estimate = payload.size();
      } else {
        estimate = 0;
        for (char c : payload) estimate += static_cast<uint8_t>(c) < 0x80;
      }
      if (estimate != 0) list.reserve(estimate);
    }
    Reader inner(payload, errors_);
    while (inner.more()) {
      uint64_t v;
      if (!inner.varint(v)) return failWith(inner.error);
      if constexpr (std::is_same_v<T, bool>) {
        list.push_back(v != 0);
      } else {
        list.push_back(static_cast<T>(v));
      }
    }
    return true;
  }

  Error error;

 private:
  template <typename T, typename Convert>
  bool repeatedFixed(uint32_t wireType, const char* field, std::vector<T>& list, Convert convert) {
    if (wireType == 1) {
      uint64_t v;
      if (!fixed64(v)) return false;
      list.push_back(convert(v));
      return true;
    }
    if (wireType != 2) return wrongWireType(wireType, field);
    std::string_view payload;
    if (!this->payload(payload)) return false;
    size_t count = payload.size() / 8;
    if (count != 0 && list.empty()) list.reserve(count);
    const auto* p = reinterpret_cast<const uint8_t*>(payload.data());
    for (size_t i = 0; i < count; ++i, p += 8) list.push_back(convert(loadLittleEndian<uint64_t>(p)));
    // A last element cut off by the payload's end.
    if (payload.size() % 8 != 0) return failWith(ErrUnexpectedEOF);
    return true;
  }

  const uint8_t* data_;
  size_t pos_ = 0;
  size_t end_;
  size_t fieldStart_ = 0;
  const FileErrors& errors_;
};

// ---- Field helpers shared by the record codecs ----

// The field loop of one message named `name`: keys are read and checked,
// then `onField(reader, field, wireType)` reads the field (or skips it) and
// returns false on a failure left in the reader.
template <typename OnField>
Error decodeFields(std::string_view bytes, const FileErrors& errors, const char* name, OnField onField) {
  Reader r(bytes, errors);
  while (r.more()) {
    int32_t field;
    uint32_t wireType;
    if (!r.key(name, field, wireType)) return r.error;
    if (!onField(r, field, wireType)) return r.error;
  }
  return {};
}

// A string or byte string field: replaced by a copy of the payload, into
// the field's storage when it has room.
inline bool readString(Reader& r, uint32_t wireType, const char* field, std::string& into) {
  if (wireType != 2) return r.wrongWireType(wireType, field);
  std::string_view payload;
  if (!r.payload(payload)) return false;
  into.assign(payload);
  return true;
}

// An element of a list of strings or byte strings: a new string of exactly
// the payload's length is appended.
inline bool readStringElement(Reader& r, uint32_t wireType, const char* field, std::vector<std::string>& list) {
  if (wireType != 2) return r.wrongWireType(wireType, field);
  std::string_view payload;
  if (!r.payload(payload)) return false;
  list.emplace_back(payload);
  return true;
}

// A 32-bit enum: set to 0, then the low 32 bits of the varint.
template <typename E>
bool readEnum(Reader& r, uint32_t wireType, const char* field, E& into) {
  if (wireType != 0) return r.wrongWireType(wireType, field);
  into = static_cast<E>(0);
  uint64_t v;
  if (!r.varint(v)) return false;
  into = static_cast<E>(static_cast<int32_t>(static_cast<uint32_t>(v)));
  return true;
}

// A 64-bit integer: set to 0, then the varint's 64-bit pattern.
template <typename T>
bool readVarintScalar(Reader& r, uint32_t wireType, const char* field, T& into) {
  if (wireType != 0) return r.wrongWireType(wireType, field);
  into = 0;
  uint64_t v;
  if (!r.varint(v)) return false;
  into = static_cast<T>(v);
  return true;
}

// An embedded message, decoded into `into` by its own Unmarshal on exactly
// the payload, so that two occurrences merge.
template <typename M>
bool readMessage(Reader& r, uint32_t wireType, const char* field, M& into) {
  if (wireType != 2) return r.wrongWireType(wireType, field);
  std::string_view payload;
  if (!r.payload(payload)) return false;
  if (Error e = into.Unmarshal(payload)) return r.failWith(std::move(e));
  return true;
}

// An embedded message written by its own writer in front of the position,
// then its length and key.
template <typename M>
Error writeMessage(BackWriter& w, uint8_t key, const M& message) {
  auto n = message.MarshalToSizedBuffer(w.front());
  if (!n) return n.error();
  w.advance(*n);
  w.prefix(key, *n);
  return {};
}

inline size_t stringListSize(const std::vector<std::string>& list) {
  size_t n = 0;
  for (const std::string& s : list) n += delimitedSize(s.size());
  return n;
}

// One field per element, empty ones included.
inline void writeStringList(BackWriter& w, uint8_t key, const std::vector<std::string>& list) {
  for (size_t i = list.size(); i-- > 0;) w.delimited(key, list[i]);
}

// Runs MarshalToSizedBuffer of `message` into a new string of exactly
// Size() bytes.
template <typename M>
Result<std::string> marshal(const M& message) {
  size_t size = message.Size();
  std::string out;
  Error failure;
  // The buffer handed over may be longer than asked for; the message's
  // bytes go at the end of exactly `size` of it.
  out.resize_and_overwrite(size, [&](char* data, size_t) -> size_t {
    auto written = message.MarshalToSizedBuffer({reinterpret_cast<uint8_t*>(data), size});
    if (!written) {
      failure = written.error();
      return 0;
    }
    return *written;
  });
  if (failure) return fail(failure);
  return out;
}

// MarshalTo: writes at the start of a buffer with room for Size() bytes; a
// smaller buffer is a programming error.
template <typename M>
Result<size_t> marshalTo(const M& message, std::span<uint8_t> buffer) {
  size_t size = message.Size();
  if (buffer.size() < size) {
    std::fprintf(stderr, "MarshalTo: buffer of %zu bytes for a message of %zu\n", buffer.size(), size);
    std::abort();
  }
  return message.MarshalToSizedBuffer(buffer.first(size));
}

}  // namespace korvand::protocodec
