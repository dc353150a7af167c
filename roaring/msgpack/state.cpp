// The MessagePack codecs of the working state around the run and bitmap
// containers: the bitmap container's ascending iterator, the run iterator
// and the helper that builds runs. The stream form never carries them.
#include <limits>

#include "roaring/byte_streams.h"
#include "roaring/msgpack/msgpack.h"
#include "roaring/msgpack/fields.h"

namespace korvand::roaring {

using msgp::Bytes;
using namespace msgfields;

namespace {

// A reference field: nil, or the map of the referenced container.
template <class C, class Append>
void appendReference(Bytes& b, const C* c, Append append) {
  // Nil takes one byte, which is the one-byte difference between the two cases in the size
  // functions below.
  if (c == nullptr) {
    msgp::appendNil(b);
  } else {
    append(b, *c);
  }
}

// Decodes a reference field. Nil drops the reference; a map is decoded into
// a container the holder owns, made empty for a null reference and copied
// from a container it only views, which is never written.
template <class C, class Decode>
Result<bool> decodeReference(msgp::reader& r, const C*& ref, boost::intrusive_ptr<C>& owned, Decode decode) {
  // The nil has to be consumed as well as recognised, or the reader would stand at it when the
  // next key is due.
  if (r.nextIsNil()) {
    if (Error err = r.skip()) return fail(err);
    ref = nullptr;
    owned.reset();
    return true;
  }
  // True when nothing is owned yet or when ref points at some other container. If the holder
  // already owns what ref points to, that container is decoded into directly, without a copy.
  if (owned == nullptr || owned.get() != ref) {
    owned = ref == nullptr ? boost::intrusive_ptr<C>(new C) : boost::intrusive_ptr<C>(new C(*ref));
    // The reference moves to the owned container before decoding, so after a failed decode it
    // points at whatever was decoded so far, not at the earlier container.
    ref = owned.get();
  }
  if (Error err = decode(r, *owned)) return fail(err);
  return true;
}

}  // namespace

// Reaches the iterators' fields for their codecs.
struct iteratorCodec {
  // The header's count must equal the number of key and value pairs that follow; a new field means
  // changing it, decode and size together.
  static void append(Bytes& b, const bitmapContainerShortIterator& it) {
    msgp::appendMapHeader(b, 2);
    msgp::appendKey(b, "ptr");
    appendReference(b, it.ptr, appendBitmap);
    msgp::appendKey(b, "i");
    msgp::appendInt(b, it.i);
  }

  // Keys are matched by name, so their order does not matter. The stream flag is handed on to the
  // nested container's decoder; returning false reports an unknown key whose value has not been
  // read.
  static Error decode(msgp::reader& r, bitmapContainerShortIterator& it, bool stream) {
    return decodeMap(r, stream, [&](std::string_view key) -> Result<bool> {
      if (key == "ptr") {
        return decodeReference(r, it.ptr, it.decoded,
                               [&](msgp::reader& rr, bitmapContainer& c) { return decodeBitmap(rr, c, stream); });
      }
      if (key != "i") return false;
      Result<int64_t> v = r.sint();
      if (!v) return fail(v.error());
      // The value arrives as 64 bits but the position is an int; without this check the cast would
      // alter it. With a 32-bit int, 2147483648 is refused.
      if (*v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) {
        return fail(errorf("msgpack: {} overflows the iterator position", *v));
      }
      it.i = static_cast<int>(*v);
      return true;
    });
  }

  static void append(Bytes& b, const runIterator16& it) {
    msgp::appendMapHeader(b, 4);
    msgp::appendKey(b, "rc");
    appendReference(b, it.rc, appendRun);
    msgp::appendKey(b, "curIndex");
    msgp::appendInt(b, it.curIndex);
    msgp::appendKey(b, "curPosInIndex");
    msgp::appendUint(b, it.curPosInIndex);
    msgp::appendKey(b, "curSeq");
    msgp::appendInt(b, it.curSeq);
  }

  static Error decode(msgp::reader& r, runIterator16& it, bool stream) {
    return decodeMap(r, stream, [&](std::string_view key) -> Result<bool> {
      if (key == "rc") {
        // it.decoded keeps the decoded container alive, while it.rc is only a plain pointer to it.
        return decodeReference(r, it.rc, it.decoded,
                               [&](msgp::reader& rr, runContainer16& c) { return decodeRun(rr, c, stream); });
      }
      if (key == "curIndex") return storeInt64(r, it.curIndex);
      if (key == "curPosInIndex") return storeUint16(r, it.curPosInIndex);
      if (key == "curSeq") return storeInt64(r, it.curSeq);
      return false;
    });
  }

  // An upper bound, with integers at their widest: 1 byte for the map header, 4 and 2 for the keys
  // "ptr" and "i", and 9 for the integer make 16, plus 1 for nil or the size of the container.
  static size_t size(const bitmapContainerShortIterator& it) { return it.ptr == nullptr ? 17 : 16 + Msgsize(*it.ptr); }
  // 1 for the map header, 33 for the four keys, 9 + 3 + 9 for the numbers make 55; nil adds 1.
  static size_t size(const runIterator16& it) { return it.rc == nullptr ? 56 : 55 + Msgsize(*it.rc); }
};

namespace {

void appendHelper(Bytes& b, const addHelper16& ah) {
  msgp::appendMapHeader(b, 5);
  msgp::appendKey(b, "runstart");
  msgp::appendUint(b, ah.runstart);
  msgp::appendKey(b, "runlen");
  msgp::appendUint(b, ah.runlen);
  msgp::appendKey(b, "actuallyAdded");
  msgp::appendUint(b, ah.actuallyAdded);
  msgp::appendKey(b, "m");
  // The count goes ahead of the intervals and must match the number appended by the loop.
  msgp::appendArrayHeader(b, static_cast<uint32_t>(ah.m.size()));
  for (const interval16& iv : ah.m) appendInterval(b, iv);
  msgp::appendKey(b, "rc");
  appendReference(b, ah.rc.get(), appendRun);
}

Error decodeHelper(msgp::reader& r, addHelper16& ah, bool stream) {
  return decodeMap(r, stream, [&](std::string_view key) -> Result<bool> {
    if (key == "runstart") return storeUint16(r, ah.runstart);
    if (key == "runlen") return storeUint16(r, ah.runlen);
    if (key == "actuallyAdded") return storeUint16(r, ah.actuallyAdded);
    if (key == "m") {
      if (Error err = decodeIntervals(r, ah.m, stream)) return fail(err);
      return true;
    }
    if (key != "rc") return false;
    // The helper owns its container outright.
    const runContainer16* ref = ah.rc.get();
    // ref starts equal to ah.rc, so decodeReference allocates only when there is no container and
    // never takes the copying path. Its changes to the local ref are dropped; ah.rc carries the
    // result.
    return decodeReference(r, ref, ah.rc, [&](msgp::reader& rr, runContainer16& c) { return decodeRun(rr, c, stream); });
  });
}

// The whole message is built in memory and handed over in a single write, so encoding uses the
// same layout as MarshalMsg.
template <class T>
Error encodeStream(const T& value, byteSink& sink) {
  return sink.write(MarshalMsg(value, {}));
}

}  // namespace

size_t Msgsize(const bitmapContainerShortIterator& it) { return iteratorCodec::size(it); }
size_t Msgsize(const runIterator16& it) { return iteratorCodec::size(it); }
size_t Msgsize(const addHelper16& ah) {
  // Each interval is counted as 18 bytes. The fixed 50 are 1 for the map header, 35 for the five
  // keys, 9 for three 16-bit values and 5 for the widest array header; two intervals and no
  // container give 51 + 36 = 87.
  size_t m = 18 * ah.m.size();
  return ah.rc == nullptr ? 51 + m : 50 + m + Msgsize(*ah.rc);
}

Bytes MarshalMsg(const bitmapContainerShortIterator& it, Bytes b) {
  return marshal(it, std::move(b), [](Bytes& out, const bitmapContainerShortIterator& v) { iteratorCodec::append(out, v); });
}
Bytes MarshalMsg(const runIterator16& it, Bytes b) {
  return marshal(it, std::move(b), [](Bytes& out, const runIterator16& v) { iteratorCodec::append(out, v); });
}
Bytes MarshalMsg(const addHelper16& ah, Bytes b) { return marshal(ah, std::move(b), appendHelper); }

// Decoding from a span passes false for stream, while the DecodeMsg functions pass true; otherwise
// both use the same field decoders, so a change there affects both.
Rest UnmarshalMsg(bitmapContainerShortIterator& it, std::span<const uint8_t> bytes) {
  return unmarshal(bytes, [&](msgp::reader& r) { return iteratorCodec::decode(r, it, false); });
}
Rest UnmarshalMsg(runIterator16& it, std::span<const uint8_t> bytes) {
  return unmarshal(bytes, [&](msgp::reader& r) { return iteratorCodec::decode(r, it, false); });
}
Rest UnmarshalMsg(addHelper16& ah, std::span<const uint8_t> bytes) {
  return unmarshal(bytes, [&](msgp::reader& r) { return decodeHelper(r, ah, false); });
}

Error EncodeMsg(const bitmapContainerShortIterator& it, byteSink& sink) { return encodeStream(it, sink); }
Error EncodeMsg(const runIterator16& it, byteSink& sink) { return encodeStream(it, sink); }
Error EncodeMsg(const addHelper16& ah, byteSink& sink) { return encodeStream(ah, sink); }

Error DecodeMsg(bitmapContainerShortIterator& it, byteSource& source) {
  return decodeStream(source, [&](msgp::reader& r) { return iteratorCodec::decode(r, it, true); });
}
Error DecodeMsg(runIterator16& it, byteSource& source) {
  return decodeStream(source, [&](msgp::reader& r) { return iteratorCodec::decode(r, it, true); });
}
Error DecodeMsg(addHelper16& ah, byteSource& source) {
  return decodeStream(source, [&](msgp::reader& r) { return decodeHelper(r, ah, true); });
}

}  // namespace korvand::roaring
