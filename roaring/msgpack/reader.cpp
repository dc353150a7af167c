// The reader of the stream form: the framed chunks decoded as they come in,
// each envelope's container straight from the stream's bytes.
#include <algorithm>
#include <cstring>
#include <memory>

#include "roaring/byte_streams.h"
#include "roaring/container_checks.h"
#include "roaring/msgpack/msgpack.h"
#include "roaring/msgpack/fields.h"
#include "roaring/msgpack/snappy_framing.h"

namespace korvand::roaring {

using namespace msgfields;

namespace {

// A bitmap container whose words are read: its count checked against
// them, where the word list did not count them to the same number on the
// way.
Error checkBitmapCount(bitmapContainer& bc, std::optional<uint64_t> bits) {
  const int card = bc.cardinality;
  if (card == 0) return Error::message("malformed bitmap, empty bitmap container");
  if (!bits || *bits != static_cast<uint64_t>(card)) return countBitmap(bc, card);
  return {};
}

// A container's map at the reader, of the kind its envelope's code names,
// checked as any stored container is.
Result<ContainerPtr> decodeContainer(uint8_t code, msgp::reader& r) {
  switch (code) {
    case 0: {
      // The words are not cleared first: a container map almost always
      // holds them all, and one without them is cleared below.
      boost::intrusive_ptr<bitmapContainer> bc = newBitmapContainerUnfilled(-1);  // no count: the check fails
      std::optional<uint64_t> bits;  // no words, or not counted
      bool sawWords = false;
      if (Error err = decodeBitmap(r, *bc, false, &bits, &sawWords)) return fail(err);
      if (!sawWords) std::ranges::fill(bc->words(), uint64_t{0});
      if (Error err = checkBitmapCount(*bc, bits)) return fail(err);
      return ContainerPtr(bc);
    }
    case 1: {
      // The values go into storage of exactly their number beside the
      // container, in one allocation and not filled first; a change that
      // alters their number moves them into storage of their own.
      boost::intrusive_ptr<arrayContainer> ac;
      bool rising = false;  // no "content": nothing seen
      Error err = decodeArrayInto(r, false, &rising, [&](uint32_t n) {
        ac = newArrayContainerUnfilled(n);
        return ac->content.ownedData();
      });
      if (err) return fail(err);
      if (!ac || ac->content.size() == 0) return fail(Error::message("malformed bitmap, empty array container"));
      // Values seen rising as they were read need no second look.
      if (!rising) {
        if (Error e = checkArrayValues(ac->content.span())) return fail(e);
      }
      return ContainerPtr(std::move(ac));
    }
    case 2: {
      Result<boost::intrusive_ptr<runContainer16>> rc = decodeNewRun(r);
      if (!rc) return fail(rc.error());
      return ContainerPtr(std::move(*rc));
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

  // n values of a list into out, read by `read` (out, count) from a
  // reader as the chunks come in: each chunk's values where they lie, and
  // the one value that a chunk's end cuts pieced together with the first
  // bytes of the next.
  template <class T, class Read>
  Error list(T* out, size_t n, Read read) {
    size_t got = 0;
    for (;;) {
      msgp::reader r(bytes());
      Result<size_t> part = read(r, out + got, n - got);
      if (!part) return part.error();
      got += *part;
      consume(bytes().size() - r.remaining());
      if (got == n) return {};
      // Past the bytes held over, the window is the chunk's own again,
      // with more values in it; else the value that the window cuts.
      if (bytes().size() == r.remaining()) {
        if (Error err = pull(seamPiece)) return err;
      }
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
  // over makes it this long at least: enough for the whole of most
  // containers (a bitmap container takes 9,262 bytes at most), so that
  // such a value is mostly decoded at the second try, with few bytes
  // copied. Each pull after takes as much again as it has taken, and
  // this much at least.
  static constexpr size_t piece = 10240;
  // Enough for any one value of a list, with its bytes from the chunk
  // before.
  static constexpr size_t seamPiece = 32;

  Error need(size_t n) {
    while (static_cast<size_t>(end_ - at_) < n) {
      if (Error err = pull()) return err;
    }
    return {};
  }

  // More bytes at the end of the window: more of the chunk behind bytes
  // held over, else the next chunk (the end of the stream here is input
  // that ends inside the value); bytes held over are joined by enough of
  // it to make `first` bytes, or by as many as they are.
  Error pull(size_t first = piece) {
    if (pieced_ && taken_ < chunk_.size()) {
      size_t more = std::min(chunk_.size() - taken_, std::max(first, taken_));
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
    taken_ = std::min(chunk_.size(), held < first / 2 ? first - held : held);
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

// The count of a list header at p, of at most 65,535 entries, in the
// forms a writer makes, and the bytes it takes; 0 bytes for any other.
std::pair<uint32_t, size_t> writtenListHeader(const uint8_t* p, size_t avail) {
  if (avail >= 1 && (p[0] & 0xf0) == 0x90) return {p[0] & 0x0fu, 1};
  if (avail >= 3 && p[0] == 0xdc) return {uint32_t{p[1]} << 8 | p[2], 3};
  return {0, 0};
}

// The signed count of a bitmap container at p in the forms a writer makes
// for it, and the bytes it takes; 0 bytes for any other.
std::pair<int64_t, size_t> writtenCount(const uint8_t* p, size_t avail) {
  if (avail >= 1 && p[0] <= 0x7f) return {p[0], 1};
  if (avail >= 2 && p[0] == 0xd0) return {static_cast<int8_t>(p[1]), 2};
  if (avail >= 3 && p[0] == 0xd1) return {static_cast<int16_t>(p[1] << 8 | p[2]), 3};
  if (avail >= 5 && p[0] == 0xd2) {
    return {static_cast<int32_t>(uint32_t{p[1]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 8 | p[4]), 5};
  }
  return {0, 0};
}

// An envelope of an array or bitmap container as a writer makes it, read
// with its list taken from the window across chunks as they come, so that
// a container that runs on into the next chunk is read once, not pieced
// together first. False, with nothing consumed, for any other envelope,
// and for one whose head up to its list is not all in the window or whose
// list count is more than the window's bytes could hold (those take the
// general path, which checks them). The checks and errors are the general
// path's.
Result<bool> decodeWrittenContainer(chunkWindow& w, std::vector<ContainerPtr>& containers) {
  constexpr std::string_view arrayHead("\x82\xa1t\x01\xa1r\x81\xa7" "content", 15);
  constexpr std::string_view bitmapHead("\x82\xa1t\x00\xa1r\x82\xab" "cardinality", 19);
  constexpr std::string_view wordsHead("\xa6" "bitmap\xdc\x04\x00", 10);
  const std::span<const uint8_t> b = w.bytes();
  auto startsWith = [&](size_t at, std::string_view head) {
    return b.size() >= at + head.size() && std::memcmp(b.data() + at, head.data(), head.size()) == 0;
  };
  if (startsWith(0, arrayHead)) {
    const auto [n, length] = writtenListHeader(b.data() + arrayHead.size(), b.size() - arrayHead.size());
    const size_t at = arrayHead.size() + length;
    if (length == 0 || n == 0 || n > static_cast<uint32_t>(arrayDefaultMaxSize) || n > b.size() - at) return false;
    w.consume(at);
    boost::intrusive_ptr<arrayContainer> ac = newArrayContainerUnfilled(n);
    uint16_t* const values = ac->content.ownedData();
    bool rising = true;  // as far as the list reader tells
    Error err = w.list(values, n, [&](msgp::reader& r, uint16_t* out, size_t count) -> Result<size_t> {
      bool part = false;
      Result<size_t> got = r.uint16sWhole(out, count, &part);
      if (got && *got > 0 && (!part || (out != values && out[0] <= out[-1]))) rising = false;
      return got;
    });
    if (err) return fail(err);
    if (!rising) {
      if (Error e = checkArrayValues(ac->content.span())) return fail(e);
    }
    containers.push_back(std::move(ac));
    return true;
  }
  if (startsWith(0, bitmapHead)) {
    const auto [card, length] = writtenCount(b.data() + bitmapHead.size(), b.size() - bitmapHead.size());
    const size_t at = bitmapHead.size() + length;
    if (length == 0 || card < 0 || card > maxCapacity || !startsWith(at, wordsHead) ||
        b.size() - at - wordsHead.size() < static_cast<size_t>(bitmapWords)) {
      return false;
    }
    w.consume(at + wordsHead.size());
    boost::intrusive_ptr<bitmapContainer> bc = newBitmapContainerUnfilled(static_cast<int>(card));
    std::optional<uint64_t> bits = 0;  // none once a part was not all counted
    Error err = w.list(bc->bitmap.ownedData(), bitmapWords, [&](msgp::reader& r, uint64_t* out, size_t count) {
      std::optional<uint64_t> part;
      Result<size_t> got = r.uint64sWhole(out, count, &part);
      if (got && bits) bits = part ? std::optional<uint64_t>(*bits + *part) : std::nullopt;
      return got;
    });
    if (err) return fail(err);
    if (Error e = checkBitmapCount(*bc, bits)) return fail(e);
    containers.push_back(std::move(bc));
    return true;
  }
  return false;
}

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
        Result<bool> written = decodeWrittenContainer(w, containers);
        if (!written) return written.error();
        if (*written) continue;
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