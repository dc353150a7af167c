#include "roaring/msgpack.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <typeinfo>

#include "roaring/byte_streams.h"
#include "roaring/container_checks.h"
#include "roaring/kinds.h"
#include "roaring/msgpack_fields.h"
#include "roaring/snappy_framing.h"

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

// The container maps, written at p with room for the container's Msgsize.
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

// An envelope map up to its raw value; the code is a fixint.
uint8_t* putEnvelopeHead(uint8_t* p, uint8_t code) {
  p = msgp::putBytes(p, "\x82\xa1t");
  *p++ = code;
  return msgp::putBytes(p, "\xa1r");
}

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

void appendArray(Bytes& b, const arrayContainer& c) { appendWith(b, c, putArray); }
void appendBitmap(Bytes& b, const bitmapContainer& c) { appendWith(b, c, putBitmap); }
void appendRun(Bytes& b, const runContainer16& c) { appendWith(b, c, putRun); }

Error decodeArray(msgp::reader& r, arrayContainer& c, bool stream, bool* rising) {
  return decodeMap(r, stream, [&](std::string_view key) -> Result<bool> {
    if (key != "content") return false;
    Result<uint32_t> n = r.arrayHeader();
    if (!n) return fail(n.error());
    if (*n > static_cast<uint32_t>(arrayDefaultMaxSize)) {
      return fail(errorf("malformed bitmap, array container of {} values, more than {}", *n, arrayDefaultMaxSize));
    }
    c.content.resize(*n);
    if (Error err = r.uint16s(c.content.data(), *n, rising)) return fail(err);
    return true;
  });
}

Error decodeBitmap(msgp::reader& r, bitmapContainer& c, bool stream, std::optional<uint64_t>* bits) {
  return decodeMap(r, stream, [&](std::string_view key) -> Result<bool> {
    if (key == "cardinality") {
      Result<int64_t> v = r.sint();
      if (!v) return fail(v.error());
      if (*v < 0 || *v > maxCapacity) return fail(errorf("malformed bitmap, bitmap container cardinality {}", *v));
      c.cardinality = static_cast<int>(*v);
      return true;
    }
    if (key != "bitmap") return false;
    Result<uint32_t> n = r.arrayHeader();
    if (!n) return fail(n.error());
    if (*n != static_cast<uint32_t>(bitmapWords)) {
      return fail(errorf("malformed bitmap, bitmap container of {} words, not {}", *n, bitmapWords));
    }
    if (Error err = r.uint64s(c.bitmap.data(), *n, bits)) return fail(err);
    return true;
  });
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
size_t Msgsize(const containerSerz& c) { return 7 + std::max<size_t>(c.r.size(), 1); }
size_t Msgsize(const roaringArray& ra) {
  size_t n = 58 + 3 * ra.keys.size() + ra.needCopyOnWrite.size();
  for (const containerSerz& e : ra.conserz) n += Msgsize(e);
  return n;
}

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

namespace {

void appendEnvelope(Bytes& b, const containerSerz& e) {
  msgp::appendMapHeader(b, 2);
  msgp::appendKey(b, "t");
  msgp::appendUint(b, e.t);
  msgp::appendKey(b, "r");
  if (e.r.empty()) {
    msgp::appendNil(b);
  } else {
    b.insert(b.end(), e.r.begin(), e.r.end());
  }
}

// An envelope whose raw value stays in the decoded stream's bytes.
struct envelopeView {
  uint8_t t = 0;
  std::span<const uint8_t> r;
};

void setRaw(containerSerz& e, std::span<const uint8_t> raw) { e.r.assign(raw.begin(), raw.end()); }
void setRaw(envelopeView& e, std::span<const uint8_t> raw) { e.r = raw; }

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

// The array's map up to the envelopes, which follow one by one.
void appendArrayHead(Bytes& b, const roaringArray& ra, size_t envelopes) {
  msgp::appendMapHeader(b, 4);
  msgp::appendKey(b, "keys");
  msgp::appendArrayHeader(b, static_cast<uint32_t>(ra.keys.size()));
  msgp::appendUints(b, std::span<const uint16_t>(ra.keys));
  msgp::appendKey(b, "needCopyOnWrite");
  msgp::appendArrayHeader(b, static_cast<uint32_t>(ra.needCopyOnWrite.size()));
  for (uint8_t f : ra.needCopyOnWrite) msgp::appendBool(b, f != 0);
  msgp::appendKey(b, "copyOnWrite");
  msgp::appendBool(b, ra.copyOnWrite);
  msgp::appendKey(b, "conserz");
  msgp::appendArrayHeader(b, static_cast<uint32_t>(envelopes));
}

void appendRoaringArray(Bytes& b, const roaringArray& ra) {
  appendArrayHead(b, ra, ra.conserz.size());
  for (const containerSerz& e : ra.conserz) appendEnvelope(b, e);
}

// The stream form on its way down: collected in one buffer and handed down
// in whole blocks of 65,536 bytes, so that every chunk but the last is a
// full one. Towards a framed writer each block is framed where it stands,
// in the room kept in front of it for the chunk header.
class blockBuffer {
 public:
  explicit blockBuffer(byteSink& sink) : sink_(sink) {}
  explicit blockBuffer(framedWriter& framed) : sink_(framed), framed_(&framed) {}

  // Room for n bytes at the end, handing full blocks down first.
  Result<uint8_t*> room(size_t n) {
    if (used_ + n > capacity_) {
      size_t whole = used_ / framedMaxBlock * framedMaxBlock;
      for (size_t at = 0; at < whole; at += framedMaxBlock) {
        if (Error err = handDown(data() + at, framedMaxBlock)) return fail(err);
      }
      if (whole > 0) {
        std::memmove(data(), data() + whole, used_ - whole);
        used_ -= whole;
      }
    }
    if (used_ + n > capacity_) {
      size_t grown = std::max(2 * capacity_, used_ + n);
      std::unique_ptr<uint8_t[]> next(new uint8_t[front + grown]);
      if (used_ > 0) std::memcpy(next.get() + front, data(), used_);
      buf_ = std::move(next);
      capacity_ = grown;
    }
    return data() + used_;
  }
  void commit(const uint8_t* end) { used_ = static_cast<size_t>(end - data()); }
  Error append(std::span<const uint8_t> bytes) {
    Result<uint8_t*> p = room(bytes.size());
    if (!p) return p.error();
    if (!bytes.empty()) std::memcpy(*p, bytes.data(), bytes.size());
    used_ += bytes.size();
    return {};
  }
  Error finish() {
    for (size_t at = 0; at < used_; at += framedMaxBlock) {
      if (Error err = handDown(data() + at, std::min(framedMaxBlock, used_ - at))) return err;
    }
    return {};
  }

 private:
  static constexpr size_t front = framedWriter::headerRoom;

  uint8_t* data() { return buf_.get() + front; }
  // A block's header room is the room in front of the buffer or the end of
  // the block before, which has gone down already.
  Error handDown(uint8_t* block, size_t n) {
    return framed_ != nullptr ? framed_->writeInPlace(block, n) : sink_.write({block, n});
  }

  byteSink& sink_;
  framedWriter* framed_ = nullptr;
  // A block and room for a container that does not fit in what is left of
  // it; larger containers grow the buffer.
  size_t capacity_ = framedMaxBlock + 16384;
  std::unique_ptr<uint8_t[]> buf_{new uint8_t[front + capacity_]};  // left uninitialised: every byte sent is written first
  size_t used_ = 0;
};

// The stream form built in a memory sink's own memory, chunk by chunk: each
// block of 65,536 bytes is collected behind room for its chunk header and
// framed where it stands, so that a block stored as it is never moves and
// a compressed one is overwritten by its compressed bytes; the part of a
// container past the block moves up behind the chunk.
class sinkBlocks {
 public:
  sinkBlocks(memorySink& sink, framedWriter& framed) : sink_(sink), framed_(framed) {}
  sinkBlocks(const sinkBlocks&) = delete;
  sinkBlocks& operator=(const sinkBlocks&) = delete;
  ~sinkBlocks() { (void)sink_.room(0); }

  // The room is asked of the sink as it is needed, never ahead: room past
  // the stream's end could make the sink move all it holds to grow. A
  // container whose size bound does not fit in what the sink has to spare
  // is written aside and copied in at its real size.
  Result<uint8_t*> room(size_t n) {
    aside_ = false;
    if (front + used_ + n > size_) {
      while (used_ >= framedMaxBlock) handDown(framedMaxBlock);
      if (front + used_ + n > size_) {
        if (front + used_ + n > sink_.spare()) {
          aside_ = true;
          if (scratch_.size() < n) scratch_.resize(n);
          return scratch_.data();
        }
        grow(front + used_ + n);
      }
    }
    return at_ + front + used_;
  }
  void commit(const uint8_t* end) {
    if (!aside_) {
      used_ = static_cast<size_t>(end - (at_ + front));
      return;
    }
    aside_ = false;
    size_t n = static_cast<size_t>(end - scratch_.data());
    if (front + used_ + n > size_) grow(front + used_ + n);
    std::memcpy(at_ + front + used_, scratch_.data(), n);
    used_ += n;
  }
  Error append(std::span<const uint8_t> bytes) {
    Result<uint8_t*> p = room(bytes.size());
    if (!bytes.empty()) std::memcpy(*p, bytes.data(), bytes.size());
    commit(*p + bytes.size());
    return {};
  }
  Error finish() {
    while (used_ > 0) handDown(std::min(framedMaxBlock, used_));
    (void)sink_.room(0);
    return {};
  }

 private:
  static constexpr size_t front = framedWriter::headerRoom;

  // The first n bytes of the block framed, and what follows them moved up
  // behind the chunk.
  void handDown(size_t n) {
    size_t length = framed_.frameInPlace(at_ + front, n);
    size_t rest = used_ - n;
    if (rest > 0) {
      // A block stored as it is leaves the rest a header's room short.
      if (size_ < length + front + rest) grow(length + front + rest);
      std::memmove(at_ + length + front, at_ + front + n, rest);
    }
    sink_.commit(length);
    at_ += length;
    size_ -= length;
    used_ = rest;
  }

  void grow(size_t size) {
    size_ = size;
    at_ = sink_.room(size_);
  }

  memorySink& sink_;
  framedWriter& framed_;
  bool aside_ = false;  // the room handed out is scratch_
  Bytes scratch_;
  size_t size_ = front;              // of the room
  uint8_t* at_ = sink_.room(size_);  // the room: header room, then the block
  size_t used_ = 0;                  // bytes of the block
};

// One of the array's own fields, keys, flags or copy-on-write switch, by
// its key; false for any other key, whose value is left unread.
Result<bool> decodeArrayField(msgp::reader& r, std::string_view key, roaringArray& ra) {
  if (key == "keys") {
    Result<uint32_t> n = r.arrayHeader();
    if (!n) return fail(n.error());
    ra.keys.resize(*n);
    if (Error err = r.uint16s(ra.keys.data(), *n)) return fail(err);
    return true;
  }
  if (key == "needCopyOnWrite") {
    Result<uint32_t> n = r.arrayHeader();
    if (!n) return fail(n.error());
    ra.needCopyOnWrite.resize(*n);
    for (uint32_t i = 0; i < *n; ++i) {
      Result<bool> v = r.boolean();
      if (!v) return fail(v.error());
      ra.needCopyOnWrite[i] = *v;
    }
    return true;
  }
  if (key == "copyOnWrite") return store(r.boolean(), ra.copyOnWrite);
  return false;
}

// The array's keys and flags, and its envelopes into `envelopes`.
template <class Envelope>
Error decodeRoaringArray(msgp::reader& r, roaringArray& ra, bool stream, std::vector<Envelope>& envelopes) {
  return decodeMap(r, stream, [&](std::string_view key) -> Result<bool> {
    if (key != "conserz") return decodeArrayField(r, key, ra);
    Result<uint32_t> n = r.arrayHeader();
    if (!n) return fail(n.error());
    envelopes.assign(*n, Envelope{});
    for (uint32_t i = 0; i < *n; ++i) {
      if (Error err = decodeEnvelope(r, envelopes[i], stream)) return fail(err);
    }
    return true;
  });
}

}  // namespace

Error EncodeMsg(const roaringArray& ra, byteSink& sink) {
  blockBuffer out(sink);
  Bytes b;
  appendArrayHead(b, ra, ra.conserz.size());
  if (Error err = out.append(b)) return err;
  for (const containerSerz& e : ra.conserz) {
    b.clear();
    appendEnvelope(b, e);
    if (Error err = out.append(b)) return err;
  }
  return out.finish();
}

Error DecodeMsg(roaringArray& ra, byteSource& source) {
  return decodeStream(source, [&](msgp::reader& r) { return decodeRoaringArray(r, ra, true, ra.conserz); });
}
Bytes MarshalMsg(const roaringArray& ra, Bytes b) { return marshal(ra, std::move(b), appendRoaringArray); }
Rest UnmarshalMsg(roaringArray& ra, std::span<const uint8_t> bytes) {
  return unmarshal(bytes, [&](msgp::reader& r) { return decodeRoaringArray(r, ra, false, ra.conserz); });
}

Bytes MarshalMsg(const containerSerz& e, Bytes b) { return marshal(e, std::move(b), appendEnvelope); }
Rest UnmarshalMsg(containerSerz& e, std::span<const uint8_t> bytes) {
  return unmarshal(bytes, [&](msgp::reader& r) { return decodeEnvelope(r, e, false); });
}
Error EncodeMsg(const containerSerz& e, byteSink& sink) { return sink.write(MarshalMsg(e, {})); }
Error DecodeMsg(containerSerz& e, byteSource& source) {
  return decodeStream(source, [&](msgp::reader& r) { return decodeEnvelope(r, e, true); });
}

size_t Msgsize(contype) { return 2; }
Bytes MarshalMsg(contype t, Bytes b) {
  msgp::require(b, Msgsize(t));
  msgp::appendUint(b, static_cast<uint8_t>(t));
  return b;
}
Rest UnmarshalMsg(contype& t, std::span<const uint8_t> bytes) {
  return unmarshal(bytes, [&](msgp::reader& r) -> Error {
    Result<uint64_t> v = r.uint(0xff);
    if (!v) return v.error();
    t = static_cast<contype>(*v);
    return {};
  });
}
Error EncodeMsg(contype t, byteSink& sink) { return sink.write(MarshalMsg(t, {})); }
Error DecodeMsg(contype& t, byteSource& source) {
  Result<Bytes> value = msgp::readValue(source);
  if (!value) return value.error();
  Rest rest = UnmarshalMsg(t, *value);
  return rest ? Error{} : rest.error();
}

namespace {

// Writes the stream form with each container's map going straight into the
// stream, byte for byte the envelope EncodeMsg writes for it, so that no
// container is held a second time in the bitmap's `conserz`.
template <class Blocks>
Error writeContainers(roaringArray& ra, Blocks& out) {
  Bytes head;
  appendArrayHead(head, ra, ra.containers.size());
  if (Error err = out.append(head)) return err;
  Result<uint8_t*> p = nullptr;
  for (const ContainerPtr& c : ra.containers) {
    switch (c->containerType()) {
      case contype::array: {
        const arrayContainer& a = asArray(*c);
        if (!(p = out.room(7 + Msgsize(a)))) return p.error();
        out.commit(putArray(putEnvelopeHead(*p, 0x01), a));
        break;
      }
      case contype::run: {
        const runContainer16& r = asRun(*c);
        if (!(p = out.room(7 + Msgsize(r)))) return p.error();
        out.commit(putRun(putEnvelopeHead(*p, 0x02), r));
        break;
      }
      case contype::bitmap: {
        const bitmapContainer& b = asBitmap(*c);
        if (!(p = out.room(7 + Msgsize(b)))) return p.error();
        out.commit(putBitmap(putEnvelopeHead(*p, 0x00), b));
        break;
      }
      default:
        fatalf("Unrecognized container implementation: {}", typeid(*c).name());
    }
  }
  return out.finish();
}

Error writeToMsgpack(roaringArray& ra, byteSink& sink) {
  framedWriter framed(sink);
  if (auto* memory = dynamic_cast<memorySink*>(&sink)) {
    if (Error err = framed.start()) return err;
    sinkBlocks out(*memory, framed);
    return writeContainers(ra, out);
  }
  blockBuffer out(framed);
  return writeContainers(ra, out);
}

// A container's map at the reader, of the kind its envelope's code names,
// checked as any stored container is.
Result<ContainerPtr> decodeContainer(uint8_t code, msgp::reader& r) {
  switch (code) {
    case 0: {
      boost::intrusive_ptr<bitmapContainer> bc(new bitmapContainer);
      int card = -1;  // absent: the count check fails
      bc->cardinality = card;
      std::optional<uint64_t> bits;  // no words, or not counted
      if (Error err = decodeBitmap(r, *bc, false, &bits)) return fail(err);
      card = bc->cardinality;
      if (card == 0) return fail(Error::message("malformed bitmap, empty bitmap container"));
      // Words counted as they were read need no second count unless the
      // count disagrees, which the full check then reports.
      if (!bits || *bits != static_cast<uint64_t>(card)) {
        if (Error err = countBitmap(*bc, card)) return fail(err);
      }
      return ContainerPtr(bc);
    }
    case 1: {
      boost::intrusive_ptr<arrayContainer> ac(new arrayContainer);
      bool rising = false;  // no "content": nothing seen
      if (Error err = decodeArray(r, *ac, false, &rising)) return fail(err);
      if (ac->content.empty()) return fail(Error::message("malformed bitmap, empty array container"));
      // Values seen rising as they were read need no second look.
      if (!rising) {
        if (Error err = checkArrayValues(ac->content)) return fail(err);
      }
      return ContainerPtr(ac);
    }
    case 2: {
      auto rc = newRunContainer16();
      if (Error err = decodeRun(r, *rc, false)) return fail(err);
      return ContainerPtr(rc);
    }
    default:
      return fail(errorf("unrecognized contype serialization code: '{}'", code));
  }
}

// One envelope, inside `nesting` levels, into a container. The envelope a
// writer makes, its code first, is decoded in one pass; any other form is
// read whole first, since its code may follow the container.
Result<ContainerPtr> decodeEnvelopeContainer(msgp::reader& r, int nesting) {
  std::span<const uint8_t> at = r.rest();
  if (at.size() >= 6 && at[0] == 0x82 && at[1] == 0xa1 && at[2] == 't' && at[3] <= 0x7f && at[4] == 0xa1 &&
      at[5] == 'r') {
    r.advance(6);
    r.enter();
    Result<ContainerPtr> c = decodeContainer(at[3], r);
    r.leave();
    return c;
  }
  envelopeView e;
  if (Error err = decodeEnvelope(r, e, true)) return fail(err);
  msgp::reader raw(e.r, nesting + 1);
  return decodeContainer(e.t, raw);
}

// The stream's bytes as the decoder consumes them: a window holding what is
// not yet consumed, a chunk at a time. The decoder asks for one whole value
// at a time (a key, a field, an envelope), so each chunk is checked, walked
// and decoded while it is hot. The window is the chunk's own bytes where
// they are, so that a chunk lent by an input in memory is never copied; only
// a value that runs on into the next chunk is pieced together in a buffer:
// its bytes from the chunk before, then the next chunk's, a part at a time
// as the value needs them, until the value is consumed and the window is the
// chunk's own bytes again. A chunk is pulled only when the value in hand
// needs its bytes, so the input is consumed no further than the stream's
// value reaches.
class chunkWindow {
 public:
  explicit chunkWindow(framedReader& in) : in_(in) {}

  std::span<const uint8_t> bytes() const { return {at_, static_cast<size_t>(end_ - at_)}; }
  void consume(size_t n) {
    at_ += n;
    if (pieced_ && at_ >= chunkInBuffer_) {
      // Past the bytes held over: on in the chunk itself.
      at_ = chunk_.data() + (at_ - chunkInBuffer_);
      end_ = chunk_.data() + chunk_.size();
      pieced_ = false;
    }
  }

  // Decodes the value at the front of the window, inside `nesting` levels
  // of the stream's value, and consumes it. It is decoded where it stands;
  // a value that runs past the window is tried again with more bytes in,
  // and one that runs past those is first walked to its end, pulling in
  // just the bytes it needs, and then decoded again (so a long value costs
  // a walk and a decode, never a decode per pull).
  template <class Decode>
  Error decode(int nesting, Decode decode) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      msgp::reader r(bytes(), nesting);
      Error err = decode(r);
      if (!err) {
        consume(bytes().size() - r.remaining());
        return {};
      }
      if (!r.ranOut()) return err;
      if (attempt == 0) {
        if (Error pulled = pull()) return pulled;
      }
    }
    msgp::valueWalker walker(static_cast<size_t>(nesting));
    for (;;) {
      Result<size_t> whole = walker.walk(at_, static_cast<size_t>(end_ - at_));
      if (!whole) return whole.error();
      if (*whole != 0) {
        msgp::reader r(bytes().first(*whole), nesting);
        if (Error err = decode(r)) return err;
        consume(*whole);
        return {};
      }
      if (Error err = pull()) return err;
    }
  }

  // The count of the map or array header at the front, consumed. Its
  // entries are left to the caller, so the count is not weighed against
  // the bytes in the window.
  Result<uint32_t> header(bool map) {
    if (Error err = need(1)) return fail(err);
    uint8_t t = at_[0];
    const uint8_t fix = map ? 0x80 : 0x90, form16 = map ? 0xde : 0xdc;
    if ((t & 0xf0) == fix) {
      consume(1);
      return uint32_t{t & 0x0fu};
    }
    if (t != form16 && t != form16 + 1) {
      msgp::reader r(bytes().first(1));  // no header form: the reader's wrong-type error
      return map ? r.mapHeader() : r.arrayHeader();
    }
    size_t length = t == form16 ? 2 : 4;
    if (Error err = need(1 + length)) return fail(err);
    uint32_t n = 0;
    for (size_t i = 1; i <= length; ++i) n = n << 8 | at_[i];
    consume(1 + length);
    return n;
  }

 private:
  // The first part of a chunk taken into the buffer behind a value held
  // over, and the least taken at each pull after: enough for the rest of
  // most containers, so that such a value is mostly decoded at the second
  // try.
  static constexpr size_t piece = 16384;

  Error need(size_t n) {
    while (static_cast<size_t>(end_ - at_) < n) {
      if (Error err = pull()) return err;
    }
    return {};
  }

  // More bytes at the end of the window: more of the chunk behind bytes
  // held over, else the next chunk (the end of the stream here is input
  // that ends inside the value).
  Error pull() {
    if (pieced_ && taken_ < chunk_.size()) {
      size_t more = std::min(chunk_.size() - taken_, std::max(piece, taken_));
      append(chunk_.data() + taken_, more);
      taken_ += more;
      return {};
    }
    // The bytes held over go to the front of the buffer before the next
    // chunk is read, which may overwrite the one they came from.
    const size_t held = static_cast<size_t>(end_ - at_);
    if (held > 0) {
      if (pieced_) {
        std::memmove(buf_.get(), at_, held);
      } else {
        reserve(held);
        std::memcpy(buf_.get(), at_, held);
      }
    }
    Result<std::span<const uint8_t>> next = in_.nextChunk();
    if (!next) return next.error();
    if (next->empty()) return msgp::shortInput();
    chunk_ = *next;
    if (held == 0) {
      pieced_ = false;
      at_ = chunk_.data();
      end_ = at_ + chunk_.size();
      return {};
    }
    pieced_ = true;
    at_ = buf_.get();
    end_ = at_ + held;
    chunkInBuffer_ = end_;
    taken_ = std::min(chunk_.size(), std::max(piece, held));
    append(chunk_.data(), taken_);
    return {};
  }

  // Room in the buffer for n bytes from its front.
  void reserve(size_t n) {
    if (capacity_ >= n) return;
    capacity_ = std::max(2 * capacity_, n);
    buf_.reset(new uint8_t[capacity_]);
  }

  // Bytes after the window, which is in the buffer.
  void append(const uint8_t* bytes, size_t n) {
    size_t held = static_cast<size_t>(end_ - at_);
    if (static_cast<size_t>(buf_.get() + capacity_ - end_) < n) {
      // To the front of a buffer large enough.
      size_t chunkAt = static_cast<size_t>(chunkInBuffer_ - at_);
      size_t grown = std::max(capacity_, held + n);
      std::unique_ptr<uint8_t[]> next(grown > capacity_ ? new uint8_t[grown] : nullptr);
      uint8_t* to = next ? next.get() : buf_.get();
      std::memmove(to, at_, held);
      if (next) {
        buf_ = std::move(next);
        capacity_ = grown;
      }
      at_ = buf_.get();
      end_ = at_ + held;
      chunkInBuffer_ = at_ + chunkAt;
    }
    std::memcpy(const_cast<uint8_t*>(end_), bytes, n);
    end_ += n;
  }

  framedReader& in_;
  // The window: in the current chunk, or pieced together in the buffer,
  // where the chunk's first taken_ bytes start at chunkInBuffer_.
  const uint8_t* at_ = nullptr;
  const uint8_t* end_ = nullptr;
  std::span<const uint8_t> chunk_;
  bool pieced_ = false;
  const uint8_t* chunkInBuffer_ = nullptr;
  size_t taken_ = 0;
  size_t capacity_ = 0;
  std::unique_ptr<uint8_t[]> buf_;  // uninitialised: bytes are written before use
};

// The fields of the stream's map as its keys are met: keys, flags and the
// envelopes, each envelope's container decoded as soon as its bytes are in.
Error decodeStreamArray(chunkWindow& w, roaringArray& ra, std::vector<ContainerPtr>& containers) {
  Result<uint32_t> entries = w.header(true);
  if (!entries) return entries.error();
  std::string key;
  for (uint32_t i = 0; i < *entries; ++i) {
    Error err = w.decode(1, [&](msgp::reader& r) -> Error {
      Result<std::string_view> k = r.key();
      if (!k) return k.error();
      if (k->empty()) return msgp::shortInput();
      key = *k;  // the window moves on with the next pull
      return {};
    });
    if (err) return err;
    if (key == "conserz") {
      Result<uint32_t> n = w.header(false);
      if (!n) return n.error();
      containers.clear();
      // Room for one container per key when the keys came first, which
      // needs no trust in the envelope count.
      containers.reserve(std::min<size_t>(*n, ra.keys.size()));
      for (uint32_t j = 0; j < *n; ++j) {
        err = w.decode(2, [&](msgp::reader& r) -> Error {
          Result<ContainerPtr> c = decodeEnvelopeContainer(r, 2);
          if (!c) return c.error();
          containers.push_back(std::move(*c));
          return {};
        });
        if (err) return err;
      }
      continue;
    }
    // An unknown field's value is skipped whole.
    err = w.decode(1, [&](msgp::reader& r) -> Error {
      Result<bool> known = decodeArrayField(r, key, ra);
      if (!known) return known.error();
      return *known ? Error{} : r.skip();
    });
    if (err) return err;
  }
  return {};
}

Error readFromMsgpack(roaringArray& ra, byteSource& source) {
  // As DecodeMsg, with no copy of the containers in `conserz`.
  framedReader framed(source);
  chunkWindow window(framed);
  std::vector<ContainerPtr> containers;
  if (Error err = decodeStreamArray(window, ra, containers)) return err;
  size_t n = ra.keys.size();
  if (ra.needCopyOnWrite.size() != n || containers.size() != n) {
    return errorf("malformed bitmap, {} keys, {} copy-on-write flags and {} containers", n, ra.needCopyOnWrite.size(),
                  containers.size());
  }
  for (size_t i = 1; i < n; ++i) {
    if (ra.keys[i] <= ra.keys[i - 1]) {
      return errorf("malformed bitmap, container keys are not strictly ascending at {}", i);
    }
  }
  ra.containers = std::move(containers);
  return {};
}

}  // namespace

Result<int64_t> Bitmap::WriteToMsgpack(byteSink& sink) {
  Error err = writeToMsgpack(highlowcontainer, sink);
  highlowcontainer.conserz.clear();
  if (err) return fail(err);
  return int64_t{0};
}

Result<int64_t> Bitmap::ReadFromMsgpack(byteSource& source) {
  roaringArray& ra = highlowcontainer;
  Error err = readFromMsgpack(ra, source);
  ra.conserz.clear();
  if (err) {
    // A half-read array would break the next operation on the bitmap.
    ra.keys.clear();
    ra.containers.clear();
    ra.needCopyOnWrite.clear();
    return fail(err);
  }
  return int64_t{0};
}

}  // namespace korvand::roaring
