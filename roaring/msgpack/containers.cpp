// The byte and stream codecs of the three container kinds and their runs.
#include "roaring/msgpack/msgpack.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "roaring/container_checks.h"
#include "roaring/msgpack/fields.h"

namespace korvand::roaring {

using msgp::Bytes;
using Rest = Result<std::span<const uint8_t>>;

namespace msgfields {

Result<bool> storeUint16(msgp::reader& r, uint16_t& out) {
  Result<uint64_t> v = r.uint(0xffff);
  if (!v) return fail(v.error());
  out = static_cast<uint16_t>(*v);
  return true;
}

Result<bool> storeInt64(msgp::reader& r, int64_t& out) { return store(r.sint(), out); }

namespace {

uint8_t* putInterval(uint8_t* p, const interval16& iv) {
  p = msgp::putBytes(p, "\x82\xa5start");
  p = msgp::putUint(p, iv.start);
  p = msgp::putBytes(p, "\xa4last");
  return msgp::putUint(p, static_cast<uint16_t>(iv.start + iv.length));
}

}  // namespace

uint8_t* putArray(uint8_t* p, const arrayContainer& c) {
  p = msgp::putBytes(p, "\x81\xa7" "content");
  p = msgp::putArrayHeader(p, static_cast<uint32_t>(c.content.size()));
  return msgp::putUint16s(p, c.content.data(), c.content.size());
}

uint8_t* putBitmap(uint8_t* p, const bitmapContainer& c) {
  p = msgp::putBytes(p, "\x82\xab" "cardinality");
  p = msgp::putInt(p, c.cardinality);
  p = msgp::putBytes(p, "\xa6" "bitmap");
  p = msgp::putArrayHeader(p, static_cast<uint32_t>(c.bitmap.size()));
  return msgp::putUint64s(p, c.bitmap.data(), c.bitmap.size());
}

uint8_t* putRun(uint8_t* p, const runContainer16& c) {
  p = msgp::putBytes(p, "\x82\xa2iv");
  p = msgp::putArrayHeader(p, static_cast<uint32_t>(c.iv.size()));
  for (const interval16& iv : c.iv) p = putInterval(p, iv);
  p = msgp::putBytes(p, "\xa4" "card");
  return msgp::putInt(p, c.cardinality());
}

namespace {

// Appends through a writer at a pointer, with room for Msgsize(c) bytes.
template <class T>
void appendWith(Bytes& b, const T& c, uint8_t* (*put)(uint8_t*, const T&)) {
  size_t at = b.size();
  b.resize(at + Msgsize(c));
  b.resize(static_cast<size_t>(put(b.data() + at, c) - b.data()));
}

}  // namespace

void appendInterval(Bytes& b, const interval16& iv) { appendWith(b, iv, putInterval); }

Error decodeInterval(msgp::reader& r, interval16& iv, bool stream) {
  return decodeMap(r, stream, [&](std::string_view key) -> Result<bool> {
    if (key == "start") return storeUint16(r, iv.start);
    if (key == "last") {
      Result<uint64_t> v = r.uint(0xffff);
      if (!v) return fail(v.error());
      // Against the start held now: a map giving "last" first measures
      // from the entry's earlier start.
      iv.length = static_cast<uint16_t>(*v - iv.start);
      return true;
    }
    return false;
  });
}

namespace {

// A 16-bit value in a form the encoders write, at p within avail bytes:
// the bytes it takes, or 0.
size_t writtenUint16(const uint8_t* p, size_t avail, uint16_t& v) {
  if (avail >= 1 && p[0] <= 0x7f) {
    v = p[0];
    return 1;
  }
  if (avail >= 3 && p[0] == 0xcd) {
    v = static_cast<uint16_t>(p[1] << 8 | p[2]);
    return 3;
  }
  if (avail >= 2 && p[0] == 0xcc) {
    v = p[1];
    return 2;
  }
  return 0;
}

}  // namespace

bool takeWrittenInterval(msgp::reader& r, interval16& iv) {
  std::span<const uint8_t> b = r.rest();
  constexpr std::string_view startKey = "\x82\xa5start", lastKey = "\xa4last";
  if (b.size() < startKey.size() || std::memcmp(b.data(), startKey.data(), startKey.size()) != 0) return false;
  size_t at = startKey.size();
  uint16_t start = 0, last = 0;
  size_t n = writtenUint16(b.data() + at, b.size() - at, start);
  if (n == 0) return false;
  at += n;
  if (b.size() - at < lastKey.size() || std::memcmp(b.data() + at, lastKey.data(), lastKey.size()) != 0) return false;
  at += lastKey.size();
  if ((n = writtenUint16(b.data() + at, b.size() - at, last)) == 0) return false;
  iv.start = start;
  iv.length = static_cast<uint16_t>(last - start);
  r.advance(at + n);
  return true;
}

size_t takeWrittenIntervals(msgp::reader& r, interval16* out, size_t n) {
  std::span<const uint8_t> b = r.rest();
  const uint8_t* p = b.data();
  const uint8_t* const end = p + b.size();
  size_t i = 0;
#if defined(__SSE2__)
  // The form of runs whose start and last are both at least 256, the bulk
  // of long containers: eighteen bytes, sixteen of them checked at once
  // against the form with its start's two bytes left out.
  const __m128i form = _mm_setr_epi8(static_cast<char>(0x82), static_cast<char>(0xa5), 's', 't', 'a', 'r', 't',
                                     static_cast<char>(0xcd), 0, 0, static_cast<char>(0xa4), 'l', 'a', 's', 't',
                                     static_cast<char>(0xcd));
  while (i < n && end - p >= 18) {
    __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if ((_mm_movemask_epi8(_mm_cmpeq_epi8(in, form)) | 0x0300) != 0xffff) break;
    const uint16_t start = static_cast<uint16_t>(p[8] << 8 | p[9]);
    const uint16_t last = static_cast<uint16_t>(p[16] << 8 | p[17]);
    out[i++] = interval16{start, static_cast<uint16_t>(last - start)};
    p += 18;
  }
#endif
  r.advance(static_cast<size_t>(p - b.data()));
  // Runs in the writer's other forms, one at a time.
  while (i < n && takeWrittenInterval(r, out[i])) ++i;
  return i;
}

void appendArray(Bytes& b, const arrayContainer& c) { appendWith(b, c, putArray); }
void appendBitmap(Bytes& b, const bitmapContainer& c) { appendWith(b, c, putBitmap); }
void appendRun(Bytes& b, const runContainer16& c) { appendWith(b, c, putRun); }

Error decodeArray(msgp::reader& r, arrayContainer& c, bool stream, bool* rising) {
  return decodeArrayInto(r, stream, rising, [&](uint32_t n) {
    c.content.resize(n);
    return c.content.data();
  });
}

namespace {

// The length of a signed value in a form the encoders write for a
// cardinality, from its type byte, else 0.
size_t writtenCardinalityLength(uint8_t t) {
  if (t <= 0x7f) return 1;
  if (t == 0xd0) return 2;
  if (t == 0xd1) return 3;
  if (t == 0xd2) return 5;
  return 0;
}

}  // namespace

Error decodeBitmap(msgp::reader& r, bitmapContainer& c, bool stream, std::optional<uint64_t>* bits, bool* sawWords) {
  auto cardinality = [&]() -> Result<bool> {
    Result<int64_t> v = r.sint();
    if (!v) return fail(v.error());
    if (*v < 0 || *v > maxCapacity) return fail(errorf("malformed bitmap, bitmap container cardinality {}", *v));
    c.cardinality = static_cast<int>(*v);
    return true;
  };
  // The map exactly as the encoders write it, its keys matched in one
  // step each; any other form takes the general path.
  constexpr std::string_view cardinalityKey = "\x82\xab" "cardinality";
  constexpr std::string_view wordsKey("\xa6" "bitmap\xdc\x04\x00", 10);  // its header of 1,024 words included
  std::span<const uint8_t> b = r.rest();
  if (b.size() > cardinalityKey.size() && std::memcmp(b.data(), cardinalityKey.data(), cardinalityKey.size()) == 0) {
    const size_t length = writtenCardinalityLength(b[cardinalityKey.size()]);
    const size_t words = cardinalityKey.size() + length;
    if (length != 0 && b.size() >= words + wordsKey.size() &&
        std::memcmp(b.data() + words, wordsKey.data(), wordsKey.size()) == 0) {
      r.advance(cardinalityKey.size());
      if (Result<bool> got = cardinality(); !got) return got.error();
      r.advance(wordsKey.size());
      if (Error err = r.uint64s(c.bitmap.data(), bitmapWords, bits)) return err;
      if (sawWords != nullptr) *sawWords = true;
      return {};
    }
  }
  return decodeMap(r, stream, [&](std::string_view key) -> Result<bool> {
    if (key == "cardinality") return cardinality();
    if (key != "bitmap") return false;
    Result<uint32_t> n = r.arrayHeader();
    if (!n) return fail(n.error());
    if (*n != static_cast<uint32_t>(bitmapWords)) {
      return fail(errorf("malformed bitmap, bitmap container of {} words, not {}", *n, bitmapWords));
    }
    if (Error err = r.uint64s(c.bitmap.data(), *n, bits)) return fail(err);
    if (sawWords != nullptr) *sawWords = true;
    return true;
  });
}

Result<boost::intrusive_ptr<runContainer16>> decodeNewRun(msgp::reader& r) {
  boost::intrusive_ptr<runContainer16> rc;
  int64_t card = 0;
  bool haveCard = false;
  Error err = decodeMap(r, false, [&](std::string_view key) -> Result<bool> {
    if (key == "card") {
      haveCard = true;
      return storeInt64(r, card);
    }
    if (key != "iv") return false;
    if (rc) {
      // A second list reuses the storage of the first, as the codec rules
      // say, entries it does not replace keeping their start.
      if (Error e = decodeIntervals(r, rc->iv, false)) return fail(e);
      return true;
    }
    // The first goes into storage beside the container, of exactly its
    // length and not cleared first: an entry in the writer's form is
    // written whole, any other starts from a cleared entry as in new
    // storage.
    Result<uint32_t> n = r.arrayHeader();
    if (!n) return fail(n.error());
    rc = newRunContainer16Unfilled(*n, 0);
    interval16* runs = rc->iv.ownedData();
    r.enter();
    for (uint32_t i = 0; i < *n;) {
      i += static_cast<uint32_t>(takeWrittenIntervals(r, runs + i, *n - i));
      if (i == *n) break;
      runs[i] = interval16{};
      if (Error e = decodeInterval(r, runs[i], false)) return fail(e);  // the container is dropped
      ++i;
    }
    r.leave();
    return true;
  });
  if (err) return fail(err);
  if (!rc) rc = newRunContainer16();
  if (Error e = checkRuns(rc->iv.span(), haveCard ? card : -1)) return fail(e);  // no count given: none matches
  return rc;
}

// Runs are checked as every stored run container is: sorted, not passing
// 65535, and as many values as "card" says.
Error decodeRun(msgp::reader& r, runContainer16& c, bool stream) {
  int64_t card = 0;
  bool haveCard = false;
  Error err = decodeMap(r, stream, [&](std::string_view key) -> Result<bool> {
    if (key == "card") {
      haveCard = true;
      return storeInt64(r, card);
    }
    if (key != "iv") return false;
    if (Error e = decodeIntervals(r, c.iv, stream)) return fail(e);
    return true;
  });
  if (err) return err;
  return checkRuns(c.iv.span(), haveCard ? card : -1);  // no count given: none matches
}

}  // namespace msgfields

using namespace msgfields;

size_t Msgsize(const arrayContainer& c) { return 14 + 3 * c.content.size(); }
size_t Msgsize(const bitmapContainer& c) { return 34 + 9 * c.bitmap.size(); }
size_t Msgsize(const runContainer16& c) { return 23 + 18 * c.iv.size(); }
size_t Msgsize(const interval16&) { return 18; }

Bytes MarshalMsg(const arrayContainer& c, Bytes b) { return marshal(c, std::move(b), appendArray); }
Bytes MarshalMsg(const bitmapContainer& c, Bytes b) { return marshal(c, std::move(b), appendBitmap); }
Bytes MarshalMsg(const runContainer16& c, Bytes b) { return marshal(c, std::move(b), appendRun); }
Bytes MarshalMsg(interval16 c, Bytes b) { return marshal(c, std::move(b), appendInterval); }

Rest UnmarshalMsg(arrayContainer& c, std::span<const uint8_t> bytes) {
  return unmarshal(bytes, [&](msgp::reader& r) { return decodeArray(r, c, false); });
}
Rest UnmarshalMsg(bitmapContainer& c, std::span<const uint8_t> bytes) {
  return unmarshal(bytes, [&](msgp::reader& r) { return decodeBitmap(r, c, false); });
}
Rest UnmarshalMsg(runContainer16& c, std::span<const uint8_t> bytes) {
  return unmarshal(bytes, [&](msgp::reader& r) { return decodeRun(r, c, false); });
}
Rest UnmarshalMsg(interval16& c, std::span<const uint8_t> bytes) {
  return unmarshal(bytes, [&](msgp::reader& r) { return decodeInterval(r, c, false); });
}

Error EncodeMsg(const arrayContainer& c, byteSink& sink) { return sink.write(MarshalMsg(c, {})); }
Error EncodeMsg(const bitmapContainer& c, byteSink& sink) { return sink.write(MarshalMsg(c, {})); }
Error EncodeMsg(const runContainer16& c, byteSink& sink) { return sink.write(MarshalMsg(c, {})); }
Error EncodeMsg(interval16 c, byteSink& sink) { return sink.write(MarshalMsg(c, {})); }

Error DecodeMsg(arrayContainer& c, byteSource& source) {
  return decodeStream(source, [&](msgp::reader& r) { return decodeArray(r, c, true); });
}
Error DecodeMsg(bitmapContainer& c, byteSource& source) {
  return decodeStream(source, [&](msgp::reader& r) { return decodeBitmap(r, c, true); });
}
Error DecodeMsg(runContainer16& c, byteSource& source) {
  return decodeStream(source, [&](msgp::reader& r) { return decodeRun(r, c, true); });
}
Error DecodeMsg(interval16& c, byteSource& source) {
  return decodeStream(source, [&](msgp::reader& r) { return decodeInterval(r, c, true); });
}

}  // namespace korvand::roaring
