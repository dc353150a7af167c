// Internal to the MessagePack codecs: the map of each type written into
// bytes and decoded from a reader, shared by the byte codecs (`MarshalMsg`,
// `UnmarshalMsg`) and the stream codecs (`EncodeMsg`, `DecodeMsg`), so the
// two forms are the same bytes. `stream` selects the stream decoders' rule
// for a key of length zero: they fail on it, the byte decoders skip it.
#pragma once

#include <cstring>

#include "roaring/msgpack/msgpack.h"

namespace korvand::roaring::msgfields {

using msgp::Bytes;

// Decodes n map entries: known keys through `field`, which answers false
// for a key it does not know, whose value is then skipped.
template <class Field>
Error decodeMap(msgp::reader& r, bool stream, Field field) {
  Result<uint32_t> n = r.mapHeader();
  if (!n) return n.error();
  r.enter();
  for (uint32_t i = 0; i < *n; ++i) {
    Result<std::string_view> key = r.key();
    if (!key) return key.error();
    if (key->empty() && stream) return msgp::shortInput();
    Result<bool> known = key->empty() ? Result<bool>(false) : field(*key);
    if (!known) return known.error();
    if (!*known) {
      if (Error err = r.skip()) return err;
    }
  }
  r.leave();
  return {};
}

// Reads a field value into out, answering true for decodeMap.
template <class T>
Result<bool> store(Result<T> v, T& out) {
  if (!v) return fail(v.error());
  out = *v;
  return true;
}
Result<bool> storeUint16(msgp::reader& r, uint16_t& out);
Result<bool> storeInt64(msgp::reader& r, int64_t& out);

void appendInterval(Bytes& b, const interval16& iv);
Error decodeInterval(msgp::reader& r, interval16& iv, bool stream);
// An interval map exactly as the encoders write it, read in one step;
// false, with nothing read, for any other form.
bool takeWrittenInterval(msgp::reader& r, interval16& iv);
// Up to n interval maps in the forms the encoders write, read into out
// until one in another form: how many were read.
size_t takeWrittenIntervals(msgp::reader& r, interval16* out, size_t n);
// An array of interval maps into runs (a vector or a value store),
// reusing their storage; the runs read before a failure stay.
template <class Runs>
Error decodeIntervals(msgp::reader& r, Runs& runs, bool stream) {
  Result<uint32_t> n = r.arrayHeader();
  if (!n) return n.error();
  runs.resize(*n);
  r.enter();
  interval16* entries = runs.data();
  for (uint32_t i = 0; i < *n; ++i) {
    i += static_cast<uint32_t>(takeWrittenIntervals(r, entries + i, *n - i));
    if (i == *n) break;
    if (Error err = decodeInterval(r, entries[i], stream)) return err;
  }
  r.leave();
  return {};
}

void appendArray(Bytes& b, const arrayContainer& c);
void appendBitmap(Bytes& b, const bitmapContainer& c);
void appendRun(Bytes& b, const runContainer16& c);
// An array container's map, its values read into the storage that
// `storage(n)` hands out for n values, after the count is checked. With
// `rising`, also whether the values were seen to rise strictly, as the
// reader's list of 16-bit values tells it.
template <class Storage>
Error decodeArrayInto(msgp::reader& r, bool stream, bool* rising, Storage storage) {
  auto content = [&]() -> Result<bool> {
    Result<uint32_t> n = r.arrayHeader();
    if (!n) return fail(n.error());
    if (*n > static_cast<uint32_t>(arrayDefaultMaxSize)) {
      return fail(errorf("malformed bitmap, array container of {} values, more than {}", *n, arrayDefaultMaxSize));
    }
    if (Error err = r.uint16s(storage(*n), *n, rising)) return fail(err);
    return true;
  };
  // The map exactly as the encoders write it, its one key matched in one
  // step; any other form takes the general path.
  constexpr std::string_view contentKey = "\x81\xa7" "content";
  std::span<const uint8_t> b = r.rest();
  if (b.size() > contentKey.size() && std::memcmp(b.data(), contentKey.data(), contentKey.size()) == 0) {
    r.advance(contentKey.size());
    Result<bool> got = content();
    return got ? Error{} : got.error();
  }
  return decodeMap(r, stream, [&](std::string_view key) -> Result<bool> {
    if (key != "content") return false;
    return content();
  });
}
// Into the container's own storage, reused as the codec rules say.
Error decodeArray(msgp::reader& r, arrayContainer& c, bool stream, bool* rising = nullptr);
// With `bits`, also the set bits of the words read, where the word list
// counted them, else none. With `sawWords`, whether the map held the words
// at all, for a caller whose container's words were not set before.
Error decodeBitmap(msgp::reader& r, bitmapContainer& c, bool stream, std::optional<uint64_t>* bits = nullptr,
                   bool* sawWords = nullptr);
Error decodeRun(msgp::reader& r, runContainer16& c, bool stream);
// A run container's map at the stream reader into a new container, its
// runs in one allocation with it, checked as decodeRun checks them.
Result<boost::intrusive_ptr<runContainer16>> decodeNewRun(msgp::reader& r);

// The container maps written at p, which has room for the container's
// Msgsize; each returns the end.
uint8_t* putArray(uint8_t* p, const arrayContainer& c);
uint8_t* putBitmap(uint8_t* p, const bitmapContainer& c);
uint8_t* putRun(uint8_t* p, const runContainer16& c);

// An envelope whose raw value stays in the decoded stream's bytes.
struct envelopeView {
  uint8_t t = 0;
  std::span<const uint8_t> r;
};

inline void setRaw(containerSerz& e, std::span<const uint8_t> raw) { e.r.assign(raw.begin(), raw.end()); }
inline void setRaw(envelopeView& e, std::span<const uint8_t> raw) { e.r = raw; }

template <class Envelope>
Error decodeEnvelope(msgp::reader& r, Envelope& e, bool stream) {
  return decodeMap(r, stream, [&](std::string_view key) -> Result<bool> {
    if (key == "t") {
      Result<uint64_t> v = r.uint(0xff);
      if (!v) return fail(v.error());
      e.t = static_cast<uint8_t>(*v);
      return true;
    }
    if (key != "r") return false;
    Rest raw = r.raw();
    if (!raw) return fail(raw.error());
    setRaw(e, *raw);
    return true;
  });
}


// One of the array's own fields, keys, flags or copy-on-write switch, by
// its key; false for any other key, whose value is left unread.
Result<bool> decodeArrayField(msgp::reader& r, std::string_view key, roaringArray& ra);

// The byte and stream forms of a type from its append and decode.
template <class T, class Append>
Bytes marshal(const T& c, Bytes b, Append append) {
  msgp::require(b, Msgsize(c));
  append(b, c);
  return b;
}

template <class Decode>
Result<std::span<const uint8_t>> unmarshal(std::span<const uint8_t> bytes, Decode decode) {
  msgp::reader r(bytes);
  if (Error err = decode(r)) return fail(err);
  return r.rest();
}

template <class Decode>
Error decodeStream(byteSource& source, Decode decode) {
  Result<Bytes> value = msgp::readValue(source);
  if (!value) return value.error();
  msgp::reader r(*value);
  return decode(r);
}

}  // namespace korvand::roaring::msgfields
