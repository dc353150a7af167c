// The MessagePack primitives one value at a time: the appenders, the strict
// reader of each field type and the walker that finds where a value ends.
#include "roaring/msgpack/wire.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstring>

namespace korvand::roaring::msgp {

namespace {

const ErrorDef ErrShortInput{"msgpack: too few bytes left to read object"};
const ErrorDef ErrTooDeep{"msgpack: values nested too deeply"};
const ErrorDef ErrUnknownType{"msgpack: unknown type byte"};

uint64_t loadBig(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

const char* kindName(uint8_t t) {
  if (t <= 0x7f || (t >= 0xcc && t <= 0xcf)) return "uint";
  if (t >= 0xe0 || (t >= 0xd0 && t <= 0xd3)) return "int";
  if ((t >= 0x80 && t <= 0x8f) || t == 0xde || t == 0xdf) return "map";
  if ((t >= 0x90 && t <= 0x9f) || t == 0xdc || t == 0xdd) return "array";
  if ((t >= 0xa0 && t <= 0xbf) || (t >= 0xd9 && t <= 0xdb)) return "str";
  if (t >= 0xc4 && t <= 0xc6) return "bin";
  if (t == 0xc0) return "nil";
  if (t == 0xc2 || t == 0xc3) return "bool";
  if (t == 0xca || t == 0xcb) return "float";
  if (t == 0xc1) return "invalid";
  return "ext";
}

Error wrongType(uint8_t got, std::string_view want) {
  return errorf("msgpack: attempted to decode type \"{}\" with method for \"{}\"", kindName(got), want);
}

// Sizes of a value's parts, from its type byte and the length bytes after it.
struct shape {
  enum status : uint8_t { ok, needMore, invalid };
  status state = ok;
  uint32_t header = 1;    // type byte plus length bytes
  uint64_t payload = 0;   // bytes that follow the header
  uint64_t children = 0;  // nested values that follow the payload
};

// The shape of the value whose first bytes are p[0..avail), avail >= 1;
// needs at most 5 bytes.
inline shape shapeOf(const uint8_t* p, size_t avail) {
  uint8_t t = p[0];
  shape s;
  if (t <= 0x7f || t >= 0xe0) return s;
  if (t >= 0xcc && t <= 0xd3) {
    s.payload = uint64_t{1} << ((t - 0xcc) & 3);
    return s;
  }
  if (t <= 0x8f) {
    s.children = 2 * uint64_t{t & 0x0fu};
    return s;
  }
  if (t <= 0x9f) {
    s.children = t & 0x0fu;
    return s;
  }
  if (t <= 0xbf) {
    s.payload = t & 0x1fu;
    return s;
  }
  // Forms with a length of 1, 2 or 4 bytes; for the extensions a type byte
  // follows the length.
  int lengthBytes = 0;
  uint64_t extra = 0;
  bool list = false, map = false;
  switch (t) {
    case 0xc0: case 0xc2: case 0xc3: return s;
    case 0xca: s.payload = 4; return s;
    case 0xcb: s.payload = 8; return s;
    case 0xd4: s.payload = 2; return s;
    case 0xd5: s.payload = 3; return s;
    case 0xd6: s.payload = 5; return s;
    case 0xd7: s.payload = 9; return s;
    case 0xd8: s.payload = 17; return s;
    case 0xc4: case 0xd9: lengthBytes = 1; break;
    case 0xc5: case 0xda: lengthBytes = 2; break;
    case 0xc6: case 0xdb: lengthBytes = 4; break;
    case 0xc7: lengthBytes = 1; extra = 1; break;
    case 0xc8: lengthBytes = 2; extra = 1; break;
    case 0xc9: lengthBytes = 4; extra = 1; break;
    case 0xdc: lengthBytes = 2; list = true; break;
    case 0xdd: lengthBytes = 4; list = true; break;
    case 0xde: lengthBytes = 2; list = map = true; break;
    case 0xdf: lengthBytes = 4; list = map = true; break;
    default: s.state = shape::invalid; return s;
  }
  if (avail < static_cast<size_t>(1 + lengthBytes)) {
    s.state = shape::needMore;
    return s;
  }
  uint64_t n = loadBig(p + 1, lengthBytes);
  s.header = static_cast<uint32_t>(1 + lengthBytes);
  if (list) {
    s.children = map ? 2 * n : n;
  } else {
    s.payload = n + extra;
  }
  return s;
}

}  // namespace

Error shortInput() { return ErrShortInput; }

namespace {

// Steps over up to `count` scalars at p, within avail bytes, and lowers
// count by the number passed; returns the bytes stepped over. Short strings
// count as scalars here. Stops at the first value that is no whole scalar.
inline size_t skipScalars(const uint8_t* p, size_t avail, uint64_t& count) {
  const uint8_t* const start = p;
  const uint8_t* const end = p + avail;
  uint64_t left = count;
#if defined(__SSE2__)
  const __m128i form = _mm_set1_epi8(static_cast<char>(0xcd));
#endif
  while (left > 0) {
    // The forms of 16-bit values and of bitmap words come in long runs.
#if defined(__SSE2__)
    // Eight three-byte forms in a row are stepped over at once.
    if (left >= 8 && end - p >= 24 && p[0] == 0xcd) {
      __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i rest = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 16));
      if ((_mm_movemask_epi8(_mm_cmpeq_epi8(first, form)) & 0x9249) == 0x9249 &&
          (_mm_movemask_epi8(_mm_cmpeq_epi8(rest, form)) & 0x24) == 0x24) {
        p += 24;
        left -= 8;
        continue;
      }
    }
#endif
    // Eight nine-byte forms of bitmap words likewise.
    if (left >= 8 && end - p >= 72 && p[0] == 0xcf) {
      unsigned other = 0;
      for (int k = 1; k < 8; ++k) other |= p[9 * k] ^ 0xcfu;
      if (other == 0) {
        p += 72;
        left -= 8;
        continue;
      }
    }
    if (end - p >= 3 && p[0] == 0xcd) {
      p += 3;
    } else if (end - p >= 9 && p[0] == 0xcf) {
      p += 9;
    } else if (p != end && (p[0] & 0xe0) == 0xa0 && static_cast<size_t>(end - p) > (p[0] & 0x1fu)) {
      p += 1 + (p[0] & 0x1f);  // the keys of small maps
    } else {
      size_t n = p == end ? 0 : scalarSize(*p);
      if (n == 0 || n > static_cast<size_t>(end - p)) break;
      p += n;
    }
    --left;
  }
  count = left;
  return static_cast<size_t>(p - start);
}

}  // namespace

void require(Bytes& b, size_t more) {
  if (b.capacity() - b.size() >= more) return;
  if (b.empty()) {
    b.reserve(more);
  } else {
    b.reserve(std::max(2 * b.capacity(), b.size() + more));
  }
}

void appendUint(Bytes& b, uint64_t v) {
  uint8_t form[9];
  b.insert(b.end(), form, putUint(form, v));
}

void appendKey(Bytes& b, std::string_view key) {
  b.push_back(static_cast<uint8_t>(0xa0 | key.size()));
  b.insert(b.end(), key.begin(), key.end());
}

Result<std::span<const uint8_t>> reader::take(size_t n) {
  if (rest_.size() < n) return fail(outOfBytes());
  auto out = rest_.first(n);
  rest_ = rest_.subspan(n);
  return out;
}

// The count of a map or array header: fixBase is the fix form's type byte
// (0x80 or 0x90), form16 the 16-bit form's (0xde or 0xdc, the 32-bit form
// follows it). Each counted entry takes minBytes at least.
Result<uint32_t> reader::header(uint8_t fixBase, uint8_t form16, std::string_view kind, uint64_t minBytes) {
  if (rest_.empty()) return fail(outOfBytes());
  uint8_t t = rest_[0];
  uint64_t n = 0;
  if (t >= fixBase && t <= fixBase + 0x0f) {
    n = t & 0x0f;
    rest_ = rest_.subspan(1);
  } else if (t == form16 || t == form16 + 1) {
    int bytes = t == form16 ? 2 : 4;
    Result<std::span<const uint8_t>> h = take(1 + bytes);
    if (!h) return fail(h.error());
    n = loadBig(h->data() + 1, bytes);
  } else {
    return fail(wrongType(t, kind));
  }
  if (n * minBytes > rest_.size()) return fail(outOfBytes());
  return static_cast<uint32_t>(n);
}

Result<uint32_t> reader::mapHeader() { return header(0x80, 0xde, "map", 2); }

Result<uint32_t> reader::arrayHeader(size_t minElementBytes) {
  return header(0x90, 0xdc, "array", minElementBytes);
}

Result<std::string_view> reader::key() {
  if (rest_.empty()) return fail(outOfBytes());
  uint8_t t = rest_[0];
  size_t header = 0, n = 0;
  if (t >= 0xa0 && t <= 0xbf) {
    header = 1;
    n = t & 0x1f;
  } else if (t == 0xd9 || t == 0xc4 || t == 0xda || t == 0xc5 || t == 0xdb || t == 0xc6) {
    int bytes = (t == 0xd9 || t == 0xc4) ? 1 : (t == 0xda || t == 0xc5) ? 2 : 4;
    if (rest_.size() < static_cast<size_t>(1 + bytes)) return fail(outOfBytes());
    header = 1 + bytes;
    n = loadBig(rest_.data() + 1, bytes);
  } else {
    return fail(wrongType(t, "str"));
  }
  Result<std::span<const uint8_t>> all = take(header + n);
  if (!all) return fail(all.error());
  return std::string_view(reinterpret_cast<const char*>(all->data()) + header, n);
}

Result<uint64_t> reader::uintFullPath(uint64_t max) {
  if (rest_.empty()) return fail(outOfBytes());
  uint8_t t = rest_[0];
  uint64_t v = 0;
  if (t <= 0x7f) {
    v = t;
    rest_ = rest_.subspan(1);
  } else if (t >= 0xcc && t <= 0xcf) {
    int bytes = 1 << (t - 0xcc);
    Result<std::span<const uint8_t>> h = take(1 + bytes);
    if (!h) return fail(h.error());
    v = loadBig(h->data() + 1, bytes);
  } else {
    return fail(wrongType(t, "uint"));
  }
  if (v > max) return fail(errorf("msgpack: {} overflows an unsigned field of at most {}", v, max));
  return v;
}


Result<int64_t> reader::sint() {
  if (rest_.empty()) return fail(outOfBytes());
  uint8_t t = rest_[0];
  if (t <= 0x7f || t >= 0xe0) {
    rest_ = rest_.subspan(1);
    return static_cast<int64_t>(static_cast<int8_t>(t));
  }
  if (t < 0xd0 || t > 0xd3) return fail(wrongType(t, "int"));
  int bytes = 1 << (t - 0xd0);
  Result<std::span<const uint8_t>> h = take(1 + bytes);
  if (!h) return fail(h.error());
  uint64_t u = loadBig(h->data() + 1, bytes);
  int shift = 64 - 8 * bytes;
  return static_cast<int64_t>(u << shift) >> shift;
}

Result<bool> reader::boolean() {
  if (rest_.empty()) return fail(outOfBytes());
  uint8_t t = rest_[0];
  if (t != 0xc2 && t != 0xc3) return fail(wrongType(t, "bool"));
  rest_ = rest_.subspan(1);
  return t == 0xc3;
}

Error reader::skipWalked() {
  valueWalker walker(static_cast<size_t>(nesting_));
  Result<size_t> length = walker.walk(rest_.data(), rest_.size());
  if (!length) return length.error();
  if (*length == 0) return outOfBytes();
  rest_ = rest_.subspan(*length);
  return {};
}

Error reader::skip(int depth) {
  if (depth > maxSkipDepth) return ErrTooDeep;
  if (rest_.empty()) return outOfBytes();
  shape s = shapeOf(rest_.data(), rest_.size());
  if (s.state == shape::invalid) return ErrUnknownType;
  if (s.state == shape::needMore || s.header + s.payload > rest_.size()) return outOfBytes();
  if (s.children > rest_.size()) return outOfBytes();  // each takes a byte at least
  rest_ = rest_.subspan(s.header + s.payload);
  // Scalars, the bulk of lists, are stepped over here.
  uint64_t left = s.children;
  while (left > 0) {
    rest_ = rest_.subspan(skipScalars(rest_.data(), rest_.size(), left));
    if (left == 0) break;
    --left;
    if (Error err = skip(depth + 1)) return err;
  }
  return {};
}

Result<std::span<const uint8_t>> reader::raw() {
  std::span<const uint8_t> start = rest_;
  if (Error err = skip()) return fail(err);
  return start.first(start.size() - rest_.size());
}

Result<size_t> valueWalker::walk(const uint8_t* buf, size_t size) {
  while (!pending_.empty()) {
    // A run of scalars at this level, stepped over in one loop.
    pos_ += skipScalars(buf + pos_, size - pos_, pending_.back());
    if (pending_.back() == 0) {
      pending_.pop_back();
      continue;
    }
    if (pos_ == size) return size_t{0};
    if (size_t n = scalarSize(buf[pos_]); n != 0) {
      if (n > size - pos_) return size_t{0};
      --pending_.back();
      pos_ += n;
      continue;
    }
    shape s = shapeOf(buf + pos_, size - pos_);
    if (s.state == shape::needMore) return size_t{0};
    if (s.state == shape::invalid) return fail(Error(ErrUnknownType));
    if (size - pos_ < s.header + s.payload) return size_t{0};
    --pending_.back();
    pos_ += s.header + s.payload;
    if (s.children > 0) {
      if (depth_ + pending_.size() > static_cast<size_t>(maxSkipDepth)) return fail(Error(ErrTooDeep));
      pending_.push_back(s.children);
    }
  }
  return pos_;
}

Result<Bytes> readValue(byteSource& source) {
  Bytes buf;
  valueWalker walker;
  for (;;) {
    Result<size_t> whole = walker.walk(buf.data(), buf.size());
    if (!whole) return fail(whole.error());
    if (*whole != 0) {
      buf.resize(*whole);
      return buf;
    }
    // The buffer grows only with the bytes that actually arrived.
    size_t old = buf.size();
    if (buf.capacity() < old + 65536) buf.reserve(2 * buf.capacity() + 65536);
    buf.resize(old + 65536);
    Result<size_t> got = source.read(std::span<uint8_t>(buf).subspan(old));
    if (!got) return fail(got.error());
    buf.resize(old + *got);
    if (*got == 0) return fail(shortInput());
  }
}

}  // namespace korvand::roaring::msgp
