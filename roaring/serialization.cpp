// The portable format: the writer, the stream reader and the buffer reader.
// Both readers treat their input as untrusted: counts, key order, array
// order, bitmap counts and run bounds are checked before a container is
// built, and nothing is read past the end of the input.
#include <bit>
#include <cstring>

#include "pkg/jsonio/base64.h"
#include "roaring/byte_streams.h"
#include "roaring/container_checks.h"
#include "roaring/kinds.h"
#include "roaring/popcount.h"
#include "roaring/roaring.h"

namespace korvand::roaring {

namespace {

constexpr uint32_t serialCookieNoRunContainer = 12346;
constexpr uint32_t serialCookie = 12347;
constexpr uint64_t maxContainers = 1 << 16;

const ErrorDef ErrSerialCookie{"error in roaringArray.readFrom: did not find expected serialCookie in header"};
const ErrorDef ErrTooManyContainers{"It is logically impossible to have more than (1<<16) containers."};
const ErrorDef ErrBitmapAsArray{"refusing to write bitmap container with cardinality of array container"};

inline uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t load32(const uint8_t* p) { return static_cast<uint32_t>(load16(p)) | (uint32_t{load16(p + 2)} << 16); }
inline uint64_t load64(const uint8_t* p) { return static_cast<uint64_t>(load32(p)) | (uint64_t{load32(p + 4)} << 32); }

inline void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
inline void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v));
  put16(out, static_cast<uint16_t>(v >> 16));
}

int64_t headerSize(const roaringArray& ra) {
  int64_t n = ra.size();
  if (!ra.hasRunCompression()) return 8 + 8 * n;
  int64_t size = 4 + (n + 7) / 8 + 4 * n;
  if (n >= 4) size += 4 * n;
  return size;
}

// Appends the body of c to out. Values go out as one block on a
// little-endian host.
Error appendBody(std::string& out, const container& c) {
  constexpr bool littleEndian = std::endian::native == std::endian::little;
  switch (c.containerType()) {
    case contype::array: {
      const auto& values = asArray(c).content;
      if constexpr (littleEndian) {
        out.append(reinterpret_cast<const char*>(values.data()), 2 * values.size());
      } else {
        for (uint16_t v : values) put16(out, v);
      }
      break;
    }
    case contype::bitmap: {
      const auto& b = asBitmap(c);
      if (b.cardinality <= arrayDefaultMaxSize) return ErrBitmapAsArray;
      if constexpr (littleEndian) {
        out.append(reinterpret_cast<const char*>(b.bitmap.data()), 8 * b.bitmap.size());
      } else {
        for (uint64_t w : b.bitmap) {
          put32(out, static_cast<uint32_t>(w));
          put32(out, static_cast<uint32_t>(w >> 32));
        }
      }
      break;
    }
    case contype::run: {
      const auto& iv = asRun(c).iv;
      put16(out, static_cast<uint16_t>(iv.size()));
      for (const interval16& r : iv) {
        put16(out, r.start);
        put16(out, r.length);
      }
      break;
    }
  }
  return {};
}

// Body checks shared by both readers. card is the stored count (1..65536).

Result<ContainerPtr> arrayBody(std::span<const uint8_t> bytes, int card) {
  boost::intrusive_ptr<arrayContainer> ac(new arrayContainer);
  auto& values = ac->content;
  values.resize(card);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(values.data(), bytes.data(), 2 * static_cast<size_t>(card));
  } else {
    for (int i = 0; i < card; ++i) values[i] = load16(bytes.data() + 2 * i);
  }
  if (Error err = checkArrayValues(values)) return fail(err);
  return ContainerPtr(ac);
}

Result<ContainerPtr> bitmapBody(std::span<const uint8_t> bytes, int card) {
  boost::intrusive_ptr<bitmapContainer> bc(new bitmapContainer);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(bc->bitmap.data(), bytes.data(), 8 * bitmapWords);
  } else {
    for (int k = 0; k < bitmapWords; ++k) bc->bitmap[k] = load64(bytes.data() + 8 * k);
  }
  if (Error err = countBitmap(*bc, card)) return fail(err);
  return ContainerPtr(bc);
}

// The r runs in bytes (4r of them).
Result<ContainerPtr> runBody(std::span<const uint8_t> bytes, int r, int card) {
  auto rc = newRunContainer16();
  rc->iv.resize(r);
  for (int i = 0; i < r; ++i) rc->iv[i] = {load16(bytes.data() + 4 * i), load16(bytes.data() + 4 * i + 2)};
  if (Error err = checkRuns(rc->iv, card)) return fail(err);
  return ContainerPtr(rc);
}

// Keys strictly ascending and above `after` (-1 for none).
Error checkKeys(std::span<const uint8_t> pairs, uint64_t n, int after) {
  int previous = after;
  for (uint64_t i = 0; i < n; ++i) {
    int key = load16(pairs.data() + 4 * i);
    if (key <= previous) return errorf("malformed bitmap, container keys are not strictly ascending at {}", i);
    previous = key;
  }
  return {};
}

inline bool isRun(std::span<const uint8_t> flags, uint64_t i) {
  return !flags.empty() && ((flags[i / 8] >> (i % 8)) & 1) != 0;
}

}  // namespace

Error checkArrayValues(std::span<const uint16_t> values) {
  for (size_t i = 1; i < values.size(); ++i) {
    if (values[i] <= values[i - 1]) {
      return errorf("malformed bitmap, array container values are not strictly ascending at {}", i);
    }
  }
  return {};
}

Error countBitmap(bitmapContainer& bc, int64_t card) {
  bc.computeCardinality();
  if (bc.cardinality != card) {
    return errorf("malformed bitmap, bitmap container holds {} values but its header says {}", bc.cardinality, card);
  }
  return {};
}

Error checkRuns(std::span<const interval16> runs, int64_t card) {
  if (runs.empty()) return Error::message("malformed bitmap, run container has no runs");
  int64_t total = 0;
  for (size_t i = 0; i < runs.size(); ++i) {
    const interval16& run = runs[i];
    if (run.last() > 0xffff) {
      return errorf("malformed bitmap, run {} passes 65535: start {} length {}", i, run.start, run.length);
    }
    if (i > 0 && run.start <= runs[i - 1].last()) {
      return errorf(
          "error: stored runContainer had runs that were not in sorted order!! (b.iv[i-1={}].last = {} >= "
          "encRun[i={}] = {})",
          i - 1, runs[i - 1].last(), i, run.start);
    }
    total += run.runlen();
  }
  if (total != card) return errorf("malformed bitmap, run container holds {} values but its header says {}", total, card);
  return {};
}

Result<int64_t> Bitmap::WriteTo(byteSink& sink) const {
  const auto& ra = highlowcontainer;
  uint64_t n = static_cast<uint64_t>(ra.size());
  bool runs = ra.hasRunCompression();
  std::string header;
  if (runs) {
    put16(header, static_cast<uint16_t>(serialCookie));
    put16(header, static_cast<uint16_t>(n - 1));
    std::string flags((n + 7) / 8, '\0');
    for (uint64_t i = 0; i < n; ++i) {
      if (ra.getContainerAtIndex(static_cast<int>(i))->containerType() == contype::run) {
        flags[i / 8] = static_cast<char>(flags[i / 8] | (1 << (i % 8)));
      }
    }
    header += flags;
  } else {
    put32(header, serialCookieNoRunContainer);
    put32(header, static_cast<uint32_t>(n));
  }
  for (uint64_t i = 0; i < n; ++i) {
    put16(header, ra.getKeyAtIndex(static_cast<int>(i)));
    put16(header, static_cast<uint16_t>(ra.getContainerAtIndex(static_cast<int>(i))->getCardinality() - 1));
  }
  if (!runs || n >= 4) {
    uint64_t offset = static_cast<uint64_t>(headerSize(ra));
    for (uint64_t i = 0; i < n; ++i) {
      put32(header, static_cast<uint32_t>(offset));
      offset += static_cast<uint64_t>(ra.getContainerAtIndex(static_cast<int>(i))->serializedSizeInBytes());
    }
  }
  if (Error err = sink.write(bytesOf(header))) return fail(err);
  int64_t written = static_cast<int64_t>(header.size());
  std::string body;
  for (const ContainerPtr& c : ra.containers) {
    body.clear();
    if (Error err = appendBody(body, *c)) return fail(err);
    if (Error err = sink.write(bytesOf(body))) return fail(err);
    written += static_cast<int64_t>(body.size());
  }
  return written;
}

Result<std::string> Bitmap::ToBytes() const {
  stringSink sink;
  sink.out.reserve(GetSerializedSizeInBytes());
  Result<int64_t> n = WriteTo(sink);
  if (!n) return fail(n.error());
  return std::move(sink.out);
}

Result<std::string> Bitmap::MarshalBinary() const { return ToBytes(); }

Result<std::string> Bitmap::ToBase64() const {
  Result<std::string> bytes = ToBytes();
  if (!bytes) return fail(bytes.error());
  return jsonio::encodeBase64(*bytes);
}

uint64_t Bitmap::GetSerializedSizeInBytes() const {
  uint64_t size = static_cast<uint64_t>(headerSize(highlowcontainer));
  for (const ContainerPtr& c : highlowcontainer.containers) size += static_cast<uint64_t>(c->serializedSizeInBytes());
  return size;
}

Result<int64_t> Bitmap::ReadFrom(byteSource& source) {
  auto& ra = highlowcontainer;
  uint8_t word[4];
  if (Error err = readFull(source, word)) {
    return fail(errorf("error in roaringArray.readFrom: could not read initial cookie: {}", err));
  }
  uint32_t cookie = load32(word);
  uint64_t n = 0;
  int64_t position = 0;
  std::vector<uint8_t> flags;
  if ((cookie & 0xffff) == serialCookie) {
    n = (cookie >> 16) + 1;
    flags.resize((n + 7) / 8);
    if (Error err = readFull(source, flags)) {
      return fail(errorf("error in readFrom: could not read the runContainer bit flags of length {} bytes: {}",
                         flags.size(), err));
    }
    position = 4 + static_cast<int64_t>(flags.size());
  } else if (cookie == serialCookieNoRunContainer) {
    if (Error err = readFull(source, word)) {
      return fail(errorf("error in roaringArray.readFrom: when reading size, got: {}", err));
    }
    n = load32(word);
    position = 8;
  } else {
    return fail(ErrSerialCookie);
  }
  if (n > maxContainers) return fail(ErrTooManyContainers);
  std::vector<uint8_t> pairs(4 * n);
  if (Error err = readFull(source, pairs)) return fail(err);
  position += static_cast<int64_t>(pairs.size());
  // Reading into a bitmap that holds values must keep the keys ascending.
  if (Error err = checkKeys(pairs, n, ra.size() == 0 ? -1 : ra.getKeyAtIndex(ra.size() - 1))) return fail(err);
  if (flags.empty() || n >= 4) {
    std::vector<uint8_t> offsets(4 * n);
    (void)readFull(source, offsets);  // a short stream fails at the next body
    position += static_cast<int64_t>(offsets.size());
  }
  std::vector<uint8_t> bytes;
  for (uint64_t i = 0; i < n; ++i) {
    uint16_t key = load16(pairs.data() + 4 * i);
    int card = load16(pairs.data() + 4 * i + 2) + 1;
    Result<ContainerPtr> c;
    if (isRun(flags, i)) {
      uint8_t count[2];
      if (Error err = readFull(source, count)) return fail(err);
      int r = load16(count);
      bytes.resize(4 * static_cast<size_t>(r));
      if (Error err = readFull(source, bytes)) return fail(err);
      c = runBody(bytes, r, card);
      position += 2 + 4 * static_cast<int64_t>(r);
    } else {
      bytes.resize(card > arrayDefaultMaxSize ? 8192 : 2 * static_cast<size_t>(card));
      if (Error err = readFull(source, bytes)) return fail(err);
      c = card > arrayDefaultMaxSize ? bitmapBody(bytes, card) : arrayBody(bytes, card);
      position += static_cast<int64_t>(bytes.size());
    }
    if (!c) return fail(c.error());
    ra.appendContainer(key, *c, false);
  }
  return position;
}

Error Bitmap::UnmarshalBinary(std::span<const uint8_t> bytes) {
  spanSource source(bytes);
  Result<int64_t> n = ReadFrom(source);
  return n ? Error{} : n.error();
}

Result<int64_t> Bitmap::FromBase64(std::string_view text) {
  Result<std::string> bytes = jsonio::decodeBase64(text);
  if (!bytes) return fail(bytes.error());
  spanSource source(bytesOf(*bytes));
  return ReadFrom(source);
}

Result<int64_t> Bitmap::FromBuffer(std::span<const uint8_t> buffer) {
  auto& ra = highlowcontainer;
  bool copyOnWrite = ra.copyOnWrite;
  ra.clear();
  ra.copyOnWrite = copyOnWrite;
  auto failed = [&](Error err) -> Result<int64_t> {
    ra.resize(0);
    return fail(std::move(err));
  };
  uint64_t size = buffer.size();
  if (size < 8) return failed(errorf("buffer too small, expecting at least 8 bytes, was {}", size));
  uint32_t cookie = load32(buffer.data());
  uint64_t n = 0, position = 0;
  std::span<const uint8_t> flags;
  if ((cookie & 0xffff) == serialCookie) {
    n = (cookie >> 16) + 1;
    uint64_t flagBytes = (n + 7) / 8;
    if (4 + flagBytes > size) return failed(errorf("malformed bitmap, is-run bitmap overruns buffer at {}", 4 + flagBytes));
    flags = buffer.subspan(4, flagBytes);
    position = 4 + flagBytes;
  } else if (cookie == serialCookieNoRunContainer) {
    n = load32(buffer.data() + 4);
    position = 8;
  } else {
    return failed(ErrSerialCookie);
  }
  if (n > maxContainers) return failed(ErrTooManyContainers);
  if (position + 4 * n > size) {
    return failed(errorf("malfomred bitmap, key-cardinality slice overruns buffer at {}", position + 4 * n));
  }
  std::span<const uint8_t> pairs = buffer.subspan(position, 4 * n);
  position += 4 * n;
  if (flags.empty() || n >= 4) {
    if (position + 4 * n > size) {
      return failed(errorf("malformed bitmap, container offsets overrun buffer at {}", position + 4 * n));
    }
    position += 4 * n;
  }
  if (Error err = checkKeys(pairs, n, -1)) return failed(err);
  for (uint64_t i = 0; i < n; ++i) {
    uint16_t key = load16(pairs.data() + 4 * i);
    int card = load16(pairs.data() + 4 * i + 2) + 1;
    Result<ContainerPtr> c;
    if (isRun(flags, i)) {
      if (position + 2 > size) return failed(errorf("malformed bitmap, a run container overruns buffer at {}", position));
      uint64_t r = load16(buffer.data() + position);
      position += 2;
      if (position + 4 * r > size) {
        return failed(errorf("malformed bitmap, a run container overruns buffer at {}:{}", position, position + 4 * r));
      }
      c = runBody(buffer.subspan(position, 4 * r), static_cast<int>(r), card);
      position += 4 * r;
    } else {
      uint64_t length = card > arrayDefaultMaxSize ? 8192 : 2 * static_cast<uint64_t>(card);
      if (position + length > size) {
        return failed(errorf("malformed bitmap, a container overruns buffer at {}:{}", position, position + length));
      }
      std::span<const uint8_t> bytes = buffer.subspan(position, length);
      c = card > arrayDefaultMaxSize ? bitmapBody(bytes, card) : arrayBody(bytes, card);
      position += length;
    }
    if (!c) return failed(c.error());
    ra.appendContainer(key, *c, true);
  }
  return static_cast<int64_t>(position);
}

}  // namespace korvand::roaring
