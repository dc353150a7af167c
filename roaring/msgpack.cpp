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

void appendArray(Bytes& b, const arrayContainer& c) { appendWith(b, c, putArray); }
void appendBitmap(Bytes& b, const bitmapContainer& c) { appendWith(b, c, putBitmap); }
void appendRun(Bytes& b, const runContainer16& c) { appendWith(b, c, putRun); }

Error decodeArray(msgp::reader& r, arrayContainer& c, bool stream) {
  return decodeMap(r, stream, [&](std::string_view key) -> Result<bool> {
    if (key != "content") return false;
    Result<uint32_t> n = r.arrayHeader();
    if (!n) return fail(n.error());
    if (*n > static_cast<uint32_t>(arrayDefaultMaxSize)) {
      return fail(errorf("malformed bitmap, array container of {} values, more than {}", *n, arrayDefaultMaxSize));
    }
    c.content.resize(*n);
    if (Error err = r.uint16s(c.content.data(), *n)) return fail(err);
    return true;
  });
}

Error decodeBitmap(msgp::reader& r, bitmapContainer& c, bool stream) {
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
    if (Error err = r.uint64s(c.bitmap.data(), *n)) return fail(err);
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

// The stream form on its way to the framed writer: collected in one buffer
// and handed down in whole blocks of 65,536 bytes, so that every chunk but
// the last is a full one.
class blockBuffer {
 public:
  explicit blockBuffer(byteSink& sink) : sink_(sink) {}

  // Room for n bytes at the end, handing full blocks down first.
  Result<uint8_t*> room(size_t n) {
    if (used_ + n > capacity_) {
      size_t whole = used_ / framedMaxBlock * framedMaxBlock;
      if (whole > 0) {
        if (Error err = sink_.write({buf_.get(), whole})) return fail(err);
        std::memmove(buf_.get(), buf_.get() + whole, used_ - whole);
        used_ -= whole;
      }
    }
    if (used_ + n > capacity_) {
      size_t grown = std::max(2 * capacity_, used_ + n);
      std::unique_ptr<uint8_t[]> next(new uint8_t[grown]);
      if (used_ > 0) std::memcpy(next.get(), buf_.get(), used_);
      buf_ = std::move(next);
      capacity_ = grown;
    }
    return buf_.get() + used_;
  }
  void commit(const uint8_t* end) { used_ = static_cast<size_t>(end - buf_.get()); }
  Error append(std::span<const uint8_t> bytes) {
    Result<uint8_t*> p = room(bytes.size());
    if (!p) return p.error();
    if (!bytes.empty()) std::memcpy(*p, bytes.data(), bytes.size());
    used_ += bytes.size();
    return {};
  }
  Error finish() { return used_ == 0 ? Error{} : sink_.write({buf_.get(), used_}); }

 private:
  byteSink& sink_;
  size_t capacity_ = 2 * framedMaxBlock + 16384;
  std::unique_ptr<uint8_t[]> buf_{new uint8_t[capacity_]};  // left uninitialised: every byte sent is written first
  size_t used_ = 0;
};

// The array's keys and flags, and its envelopes into `envelopes`.
template <class Envelope>
Error decodeRoaringArray(msgp::reader& r, roaringArray& ra, bool stream, std::vector<Envelope>& envelopes) {
  return decodeMap(r, stream, [&](std::string_view key) -> Result<bool> {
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
    if (key != "conserz") return false;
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
Error writeToMsgpack(roaringArray& ra, byteSink& sink) {
  framedWriter framed(sink);
  blockBuffer out(framed);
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

Result<ContainerPtr> decodeContainer(const envelopeView& e) {
  std::span<const uint8_t> raw = e.r;
  switch (e.t) {
    case 0: {
      boost::intrusive_ptr<bitmapContainer> bc(new bitmapContainer);
      int card = -1;  // absent: the count check fails
      bc->cardinality = card;
      Rest rest = UnmarshalMsg(*bc, raw);
      if (!rest) return fail(rest.error());
      card = bc->cardinality;
      if (card == 0) return fail(Error::message("malformed bitmap, empty bitmap container"));
      if (Error err = countBitmap(*bc, card)) return fail(err);
      return ContainerPtr(bc);
    }
    case 1: {
      boost::intrusive_ptr<arrayContainer> ac(new arrayContainer);
      Rest rest = UnmarshalMsg(*ac, raw);
      if (!rest) return fail(rest.error());
      if (ac->content.empty()) return fail(Error::message("malformed bitmap, empty array container"));
      if (Error err = checkArrayValues(ac->content)) return fail(err);
      return ContainerPtr(ac);
    }
    case 2: {
      auto rc = newRunContainer16();
      Rest rest = UnmarshalMsg(*rc, raw);
      if (!rest) return fail(rest.error());
      return ContainerPtr(rc);
    }
    default:
      return fail(errorf("unrecognized contype serialization code: '{}'", e.t));
  }
}

Error readFromMsgpack(roaringArray& ra, byteSource& source) {
  // As DecodeMsg, with the envelopes viewing the value's bytes instead of
  // copies of them in `conserz`.
  framedReader framed(source);
  Result<Bytes> value = msgp::readValue(framed);
  if (!value) return value.error();
  msgp::reader r(*value);
  std::vector<envelopeView> envelopes;
  if (Error err = decodeRoaringArray(r, ra, true, envelopes)) return err;
  size_t n = ra.keys.size();
  if (ra.needCopyOnWrite.size() != n || envelopes.size() != n) {
    return errorf("malformed bitmap, {} keys, {} copy-on-write flags and {} containers", n, ra.needCopyOnWrite.size(),
                  envelopes.size());
  }
  for (size_t i = 1; i < n; ++i) {
    if (ra.keys[i] <= ra.keys[i - 1]) {
      return errorf("malformed bitmap, container keys are not strictly ascending at {}", i);
    }
  }
  ra.containers.assign(n, nullptr);
  for (size_t i = 0; i < n; ++i) {
    Result<ContainerPtr> c = decodeContainer(envelopes[i]);
    if (!c) return c.error();
    ra.containers[i] = std::move(*c);
  }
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
