#include "roaring/msgpack.h"

#include <algorithm>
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

void appendInterval(Bytes& b, const interval16& iv) {
  msgp::appendMapHeader(b, 2);
  msgp::appendKey(b, "start");
  msgp::appendUint(b, iv.start);
  msgp::appendKey(b, "last");
  msgp::appendUint(b, static_cast<uint16_t>(iv.start + iv.length));
}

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

void appendArray(Bytes& b, const arrayContainer& c) {
  msgp::appendMapHeader(b, 1);
  msgp::appendKey(b, "content");
  msgp::appendArrayHeader(b, static_cast<uint32_t>(c.content.size()));
  msgp::appendUints(b, c.content.span());
}

void appendBitmap(Bytes& b, const bitmapContainer& c) {
  msgp::appendMapHeader(b, 2);
  msgp::appendKey(b, "cardinality");
  msgp::appendInt(b, c.cardinality);
  msgp::appendKey(b, "bitmap");
  msgp::appendArrayHeader(b, static_cast<uint32_t>(c.bitmap.size()));
  msgp::appendUints(b, c.bitmap.span());
}

void appendRun(Bytes& b, const runContainer16& c) {
  msgp::appendMapHeader(b, 2);
  msgp::appendKey(b, "iv");
  msgp::appendArrayHeader(b, static_cast<uint32_t>(c.iv.size()));
  for (const interval16& iv : c.iv) appendInterval(b, iv);
  msgp::appendKey(b, "card");
  msgp::appendInt(b, c.cardinality());
}

Error decodeArray(msgp::reader& r, arrayContainer& c, bool stream) {
  return decodeMap(r, stream, [&](std::string_view key) -> Result<bool> {
    if (key != "content") return false;
    Result<uint32_t> n = r.arrayHeader();
    if (!n) return fail(n.error());
    if (*n > static_cast<uint32_t>(arrayDefaultMaxSize)) {
      return fail(errorf("malformed bitmap, array container of {} values, more than {}", *n, arrayDefaultMaxSize));
    }
    c.content.resize(*n);
    uint16_t* out = c.content.data();
    for (uint32_t i = 0; i < *n; ++i) {
      Result<uint64_t> v = r.uint(0xffff);
      if (!v) return fail(v.error());
      out[i] = static_cast<uint16_t>(*v);
    }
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
    uint64_t* out = c.bitmap.data();
    for (uint32_t i = 0; i < *n; ++i) {
      Result<uint64_t> v = r.uint(UINT64_MAX);
      if (!v) return fail(v.error());
      out[i] = *v;
    }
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

Error decodeEnvelope(msgp::reader& r, containerSerz& e, bool stream) {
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
    e.r.assign(raw->begin(), raw->end());
    return true;
  });
}

// The array's map up to the envelopes, which follow one by one.
void appendArrayHead(Bytes& b, const roaringArray& ra) {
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
  msgp::appendArrayHeader(b, static_cast<uint32_t>(ra.conserz.size()));
}

void appendRoaringArray(Bytes& b, const roaringArray& ra) {
  appendArrayHead(b, ra);
  for (const containerSerz& e : ra.conserz) appendEnvelope(b, e);
}

Error decodeRoaringArray(msgp::reader& r, roaringArray& ra, bool stream) {
  return decodeMap(r, stream, [&](std::string_view key) -> Result<bool> {
    if (key == "keys") {
      Result<uint32_t> n = r.arrayHeader();
      if (!n) return fail(n.error());
      ra.keys.resize(*n);
      for (uint32_t i = 0; i < *n; ++i) {
        if (Result<bool> ok = storeUint16(r, ra.keys[i]); !ok) return ok;
      }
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
    ra.conserz.assign(*n, containerSerz{});
    for (uint32_t i = 0; i < *n; ++i) {
      if (Error err = decodeEnvelope(r, ra.conserz[i], stream)) return fail(err);
    }
    return true;
  });
}

}  // namespace

Error EncodeMsg(const roaringArray& ra, byteSink& sink) {
  // Written through a buffer that goes out in blocks of about 65,536 bytes.
  Bytes b;
  b.reserve(std::min<size_t>(Msgsize(ra), 2 * framedMaxBlock));
  auto flush = [&](bool all) -> Error {
    if (b.size() < framedMaxBlock && !all) return {};
    Error err = b.empty() ? Error{} : sink.write(b);
    b.clear();
    return err;
  };
  appendArrayHead(b, ra);
  for (const containerSerz& e : ra.conserz) {
    if (Error err = flush(false)) return err;
    appendEnvelope(b, e);
  }
  return flush(true);
}

Error DecodeMsg(roaringArray& ra, byteSource& source) {
  return decodeStream(source, [&](msgp::reader& r) { return decodeRoaringArray(r, ra, true); });
}
Bytes MarshalMsg(const roaringArray& ra, Bytes b) { return marshal(ra, std::move(b), appendRoaringArray); }
Rest UnmarshalMsg(roaringArray& ra, std::span<const uint8_t> bytes) {
  return unmarshal(bytes, [&](msgp::reader& r) { return decodeRoaringArray(r, ra, false); });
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

Error writeToMsgpack(roaringArray& ra, byteSink& sink) {
  ra.conserz.assign(ra.containers.size(), containerSerz{});
  for (size_t i = 0; i < ra.containers.size(); ++i) {
    const container& c = *ra.containers[i];
    containerSerz& e = ra.conserz[i];
    switch (c.containerType()) {
      case contype::array:
        e.t = 1;
        e.r = MarshalMsg(asArray(c), {});
        break;
      case contype::run:
        e.t = 2;
        e.r = MarshalMsg(asRun(c), {});
        break;
      case contype::bitmap:
        e.t = 0;
        e.r = MarshalMsg(asBitmap(c), {});
        break;
      default:
        fatalf("Unrecognized container implementation: {}", typeid(c).name());
    }
  }
  framedWriter framed(sink);
  return EncodeMsg(ra, framed);
}

Result<ContainerPtr> decodeContainer(const containerSerz& e) {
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
  framedReader framed(source);
  if (Error err = DecodeMsg(ra, framed)) return err;
  size_t n = ra.keys.size();
  if (ra.needCopyOnWrite.size() != n || ra.conserz.size() != n) {
    return errorf("malformed bitmap, {} keys, {} copy-on-write flags and {} containers", n, ra.needCopyOnWrite.size(),
                  ra.conserz.size());
  }
  for (size_t i = 1; i < n; ++i) {
    if (ra.keys[i] <= ra.keys[i - 1]) {
      return errorf("malformed bitmap, container keys are not strictly ascending at {}", i);
    }
  }
  ra.containers.assign(n, nullptr);
  for (size_t i = 0; i < n; ++i) {
    Result<ContainerPtr> c = decodeContainer(ra.conserz[i]);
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
