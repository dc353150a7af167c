// The stream form's layout: the envelopes, the key/container array's map and
// its codecs, and the writer that puts the form into framed chunks.
#include "roaring/msgpack/msgpack.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <typeinfo>

#include "roaring/byte_streams.h"
#include "roaring/kinds.h"
#include "roaring/msgpack/fields.h"
#include "roaring/msgpack/snappy_framing.h"

namespace korvand::roaring {

using msgp::Bytes;
using namespace msgfields;

namespace {

// An envelope map up to its raw value; the code is a fixint.
uint8_t* putEnvelopeHead(uint8_t* p, uint8_t code) {
  p = msgp::putBytes(p, "\x82\xa1t");
  *p++ = code;
  return msgp::putBytes(p, "\xa1r");
}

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

}  // namespace

namespace msgfields {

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

}  // namespace msgfields

namespace {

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

size_t Msgsize(const containerSerz& c) { return 7 + std::max<size_t>(c.r.size(), 1); }
size_t Msgsize(const roaringArray& ra) {
  size_t n = 58 + 3 * ra.keys.size() + ra.needCopyOnWrite.size();
  for (const containerSerz& e : ra.conserz) n += Msgsize(e);
  return n;
}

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

}  // namespace

Result<int64_t> Bitmap::WriteToMsgpack(byteSink& sink) {
  Error err = writeToMsgpack(highlowcontainer, sink);
  highlowcontainer.conserz.clear();
  if (err) return fail(err);
  return int64_t{0};
}

}  // namespace korvand::roaring
