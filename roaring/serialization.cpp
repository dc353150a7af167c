// The portable format: the writer, the stream reader and the buffer reader.
// Both readers treat their input as untrusted: counts, key order, array
// order, bitmap counts and run bounds are checked before a container is
// built, and nothing is read past the end of the input.
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pkg/binaryutil/binaryutil.h"
#include "pkg/cpu/cpu.h"
#include "roaring/kernels.h"
#include "pkg/jsonio/base64.h"
#include "roaring/byte_streams.h"
#include "roaring/container_checks.h"
#include "roaring/kinds.h"
#include "roaring/large_results.h"
#include "roaring/popcount.h"
#include "roaring/roaring.h"
#include "roaring/streaming_stores.h"

namespace korvand::roaring {

namespace {

constexpr uint32_t serialCookieNoRunContainer = 12346;
constexpr uint32_t serialCookie = 12347;
constexpr uint64_t maxContainers = 1 << 16;

const ErrorDef ErrSerialCookie{"error in roaringArray.readFrom: did not find expected serialCookie in header"};
const ErrorDef ErrTooManyContainers{"It is logically impossible to have more than (1<<16) containers."};
const ErrorDef ErrBitmapAsArray{"refusing to write bitmap container with cardinality of array container"};

inline uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint64_t load64(const uint8_t* p) {
  return static_cast<uint64_t>(binaryutil::getUint32LE(p)) | (uint64_t{binaryutil::getUint32LE(p + 4)} << 32);
}

inline void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

int64_t headerSize(const roaringArray& ra) {
  int64_t n = ra.size();
  if (!ra.hasRunCompression()) return 8 + 8 * n;
  int64_t size = 4 + (n + 7) / 8 + 4 * n;
  if (n >= 4) size += 4 * n;
  return size;
}

constexpr bool littleEndian = std::endian::native == std::endian::little;

// Little-endian decoding of one stored element.
inline void decode(const uint8_t* p, uint16_t& v) { v = load16(p); }
inline void decode(const uint8_t* p, uint64_t& v) { v = load64(p); }
inline void decode(const uint8_t* p, interval16& v) { v = {load16(p), load16(p + 2)}; }

// count stored elements at p, copied.
template <class T>
std::vector<T> copyValues(const uint8_t* p, size_t count) {
  if (littleEndian && reinterpret_cast<uintptr_t>(p) % alignof(T) == 0) {
    // Copied once, without clearing the storage first.
    const T* values = reinterpret_cast<const T*>(p);
    return std::vector<T>(values, values + count);
  }
  std::vector<T> out(count);
  if constexpr (littleEndian) {
    if (count != 0) std::memcpy(out.data(), p, count * sizeof(T));
  } else {
    for (size_t i = 0; i < count; ++i) decode(p + i * sizeof(T), out[i]);
  }
  return out;
}

// count stored elements at p: viewed in place when the host reads them as
// they are stored and p is aligned for T, else copied.
template <class T>
valueStore<T> bodyValues(const uint8_t* p, size_t count, const bufferOwner& owner) {
  if (littleEndian && reinterpret_cast<uintptr_t>(p) % alignof(T) == 0) {
    return valueStore<T>::viewOf({reinterpret_cast<const T*>(p), count}, owner);
  }
  return copyValues<T>(p, count);
}

// Writes a body that the host holds exactly as it is stored, else encodes it.
template <class T>
Error writeValues(byteSink& sink, std::span<const T> values, std::string& scratch) {
  if constexpr (littleEndian) {
    return sink.write({reinterpret_cast<const uint8_t*>(values.data()), values.size_bytes()});
  } else {
    scratch.clear();
    for (const T& v : values) {
      if constexpr (std::is_same_v<T, interval16>) {
        put16(scratch, v.start);
        put16(scratch, v.length);
      } else if constexpr (sizeof(T) == 8) {
        binaryutil::appendUint32LE(scratch, static_cast<uint32_t>(v));
        binaryutil::appendUint32LE(scratch, static_cast<uint32_t>(v >> 32));
      } else {
        put16(scratch, v);
      }
    }
    return sink.write(bytesOf(scratch));
  }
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

// A body read whole must hold the count its header gave (an array body is
// read at that count).
Error checkStoredCount(const container& c, int64_t card) {
  if (c.getCardinality() == card) return {};
  const char* kind = c.containerType() == contype::run ? "run" : "bitmap";
  return errorf("malformed bitmap, {} container holds {} values but its header says {}", kind, c.getCardinality(), card);
}

inline bool isRun(std::span<const uint8_t> flags, uint64_t i) {
  return !flags.empty() && ((flags[i / 8] >> (i % 8)) & 1) != 0;
}

}  // namespace

// Container bodies.

// Reads count stored elements straight into out.
template <class T>
Error readValues(byteSource& source, T* out, size_t count) {
  std::span<uint8_t> bytes(reinterpret_cast<uint8_t*>(out), count * sizeof(T));
  if (Error err = readFull(source, bytes)) return err;
  if constexpr (!littleEndian) {
    std::vector<uint8_t> stored(bytes.begin(), bytes.end());
    for (size_t i = 0; i < count; ++i) decode(stored.data() + i * sizeof(T), out[i]);
  }
  return {};
}

Result<int64_t> arrayContainer::readFrom(byteSource& source) {
  if (Error err = readValues(source, content.data(), content.size())) return fail(err);
  if (Error err = checkArrayValues(content.span())) return fail(err);
  return 2 * static_cast<int64_t>(content.size());
}

Result<int64_t> bitmapContainer::readFrom(byteSource& source) {
  if (Error err = readValues(source, bitmap.data(), bitmapWords)) return fail(err);
  computeCardinality();
  return 8 * bitmapWords;
}

Result<int64_t> runContainer16::readFrom(byteSource& source) {
  uint8_t count[2];
  if (Error err = readFull(source, count)) return fail(err);
  size_t r = load16(count);
  iv.resize(r);
  if (Error err = readValues(source, iv.data(), r)) return fail(err);
  if (Error err = checkRuns(iv.span(), std::nullopt)) return fail(err);
  card.store(0, std::memory_order_relaxed);
  return 2 + 4 * static_cast<int64_t>(r);
}

Result<int64_t> arrayContainer::writeTo(byteSink& sink) const {
  std::string scratch;
  if (Error err = writeValues<uint16_t>(sink, content, scratch)) return fail(err);
  return 2 * static_cast<int64_t>(content.size());
}

Result<int64_t> bitmapContainer::writeTo(byteSink& sink) const {
  // A reader would take a count of at most 4096 for an array body.
  if (cardinality <= arrayDefaultMaxSize) return fail(ErrBitmapAsArray);
  std::string scratch;
  if (Error err = writeValues<uint64_t>(sink, words(), scratch)) return fail(err);
  return 8 * bitmapWords;
}

Result<int64_t> runContainer16::writeTo(byteSink& sink) const {
  // The count and the runs go out as one block.
  std::string block;
  block.reserve(2 + 4 * iv.size());
  put16(block, static_cast<uint16_t>(iv.size()));
  if constexpr (littleEndian) {
    block.append(reinterpret_cast<const char*>(iv.data()), 4 * iv.size());
  } else {
    for (const interval16& r : iv) {
      put16(block, r.start);
      put16(block, r.length);
    }
  }
  if (Error err = sink.write(bytesOf(block))) return fail(err);
  return static_cast<int64_t>(block.size());
}

// The key/container array.

namespace {

// The shape of a bitmap's portable form, from one pass over its containers.
struct portableLayout {
  uint64_t n = 0;
  bool runs = false;
  uint64_t flagBytes = 0;
  bool offsets = false;
  uint64_t headerBytes = 0;
  uint64_t total = 0;
  // A bitmap container of at most 4096 values, which cannot be written.
  bool bitmapAsArray = false;
};

portableLayout layoutOf(const roaringArray& ra) {
  portableLayout l;
  l.n = static_cast<uint64_t>(ra.size());
  uint64_t bodies = 0;
  for (const ContainerPtr& c : ra.containers) {
    contype kind = c->containerType();
    l.runs |= kind == contype::run;
    l.bitmapAsArray |= kind == contype::bitmap && asBitmap(*c).cardinality <= arrayDefaultMaxSize;
    bodies += static_cast<uint64_t>(c->serializedSizeInBytes());
  }
  l.flagBytes = l.runs ? (l.n + 7) / 8 : 0;
  l.offsets = !l.runs || l.n >= 4;
  l.headerBytes = (l.runs ? 4 + l.flagBytes : 8) + 4 * l.n + (l.offsets ? 4 * l.n : 0);
  l.total = l.headerBytes + bodies;
  return l;
}

// Writes the header that layout l describes at p, all l.headerBytes of it.
void writeHeader(const roaringArray& ra, const portableLayout& l, uint8_t* p) {
  auto store16 = [](uint8_t* at, uint16_t v) {
    at[0] = static_cast<uint8_t>(v);
    at[1] = static_cast<uint8_t>(v >> 8);
  };
  uint64_t n = l.n;
  if (l.runs) {
    store16(p, static_cast<uint16_t>(serialCookie));
    store16(p + 2, static_cast<uint16_t>(n - 1));
    std::memset(p + 4, 0, l.flagBytes);
    for (uint64_t i = 0; i < n; ++i) {
      if (ra.containers[i]->containerType() == contype::run) p[4 + i / 8] |= static_cast<uint8_t>(1 << (i % 8));
    }
    p += 4 + l.flagBytes;
  } else {
    binaryutil::putUint32LE(p, serialCookieNoRunContainer);
    binaryutil::putUint32LE(p + 4, static_cast<uint32_t>(n));
    p += 8;
  }
  for (uint64_t i = 0; i < n; ++i, p += 4) {
    const container& c = *ra.containers[i];
    int card = c.containerType() == contype::array ? static_cast<int>(asArray(c).content.size()) : c.getCardinality();
    store16(p, ra.keys[i]);
    store16(p + 2, static_cast<uint16_t>(card - 1));
  }
  if (l.offsets) {
    uint64_t offset = l.headerBytes;
    for (uint64_t i = 0; i < n; ++i, p += 4) {
      binaryutil::putUint32LE(p, static_cast<uint32_t>(offset));
      offset += static_cast<uint64_t>(ra.containers[i]->serializedSizeInBytes());
    }
  }
}

Result<int64_t> writeBodies(const roaringArray& ra, byteSink& sink, int64_t written) {
  for (const ContainerPtr& c : ra.containers) {
    Result<int64_t> n = c->writeTo(sink);
    if (!n) return fail(n.error());
    written += *n;
  }
  return written;
}

}  // namespace

Result<int64_t> Bitmap::WriteTo(byteSink& sink) const {
  portableLayout l = layoutOf(highlowcontainer);
  std::string header(l.headerBytes, '\0');
  writeHeader(highlowcontainer, l, reinterpret_cast<uint8_t*>(header.data()));
  if (Error err = sink.write(bytesOf(header))) return fail(err);
  return writeBodies(highlowcontainer, sink, static_cast<int64_t>(header.size()));
}

namespace {

// The bytes that an array or bitmap container's portable body copies as
// they are; none for a run container, whose body is written field by field.
struct body {
  const void* data = nullptr;
  size_t bytes = 0;
  bool bulk = false;
};

body bulkBody(const container& c) {
  switch (c.containerType()) {
    case contype::array:
      return {asArray(c).content.data(), 2 * asArray(c).content.size(), true};
    case contype::bitmap:
      return {asBitmap(c).words().data(), 8 * bitmapWords, true};
    case contype::run:
      break;
  }
  return {};
}

}  // namespace

Result<std::string> Bitmap::ToBytes() const {
  const roaringArray& ra = highlowcontainer;
  portableLayout l = layoutOf(ra);
  if constexpr (littleEndian) {
    // The header and the bodies as the containers' writeTo writes them,
    // straight into the result, which is not cleared first.
    if (l.bitmapAsArray) return fail(ErrBitmapAsArray);
    bool streaming = l.total >= streamingFrom;
    std::string out;
    out.resize_and_overwrite(l.total, [&](char* at, size_t) {
      adviseHugePages(at, l.total);
      writeHeader(ra, l, reinterpret_cast<uint8_t*>(at));
      char* p = at + l.headerBytes;
      auto put = [&p](const void* from, size_t n) {
        if (n != 0) std::memcpy(p, from, n);
        p += n;
      };
      // Array and bitmap bodies are the bulk of a large result. Streamed,
      // each is copied while the next one is fetched.
      const ContainerPtr* cs = ra.containers.data();
      size_t n = ra.containers.size();
      body next = n != 0 ? bulkBody(*cs[0]) : body{};
      for (size_t i = 0; i < n; ++i) {
        const container& c = *cs[i];
        body here = next;
        next = i + 1 < n ? bulkBody(*cs[i + 1]) : body{};
        if (here.bulk) {
          if (streaming) {
            if (i + 2 < n) prefetchLine(cs[i + 2].get());
            streamCopy(p, here.data, here.bytes, next.data, next.bytes);
            p += here.bytes;
          } else {
            put(here.data, here.bytes);
          }
          continue;
        }
        const auto& runs = asRun(c).iv;
        uint16_t count = static_cast<uint16_t>(runs.size());
        put(&count, 2);
        put(runs.data(), 4 * runs.size());
      }
      return static_cast<size_t>(p - at);
    });
    if (streaming) endStreaming();
    return out;
  }
  stringSink sink;
  sink.out.assign(l.headerBytes, '\0');
  writeHeader(ra, l, reinterpret_cast<uint8_t*>(sink.out.data()));
  sink.out.reserve(l.total);
  adviseHugePages(sink.out.data(), l.total);
  Result<int64_t> n = writeBodies(ra, sink, static_cast<int64_t>(sink.out.size()));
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

namespace {

// The input of the copying reader: a stream, read as readFull reads it.
struct streamInput {
  static constexpr bool contiguous = false;
  byteSource& source;
  Error read(std::span<uint8_t> out) { return readFull(source, out); }
};

// Bytes in memory, read with the same outcomes as a stream over them: EOF
// when nothing is left, unexpected EOF when less than asked (and then
// nothing is left). Bodies are taken in place.
struct spanInput {
  static constexpr bool contiguous = true;
  std::span<const uint8_t> rest;
  // Large input: the containers are written with streaming stores.
  bool streaming = rest.size() >= streamingFrom;

  Result<const uint8_t*> take(size_t n) {
    if (n == 0) return rest.data();
    if (rest.size() < n) {
      bool none = rest.empty();
      rest = {};
      return fail(none ? Error(ErrEOF) : Error(ErrUnexpectedEOF));
    }
    const uint8_t* p = rest.data();
    rest = rest.subspan(n);
    return p;
  }
  Error read(std::span<uint8_t> out) {
    Result<const uint8_t*> p = take(out.size());
    if (!p) return p.error();
    if (!out.empty()) std::memcpy(out.data(), *p, out.size());
    return {};
  }
};

// n bytes of the input: in place when it is in memory, else read into
// storage.
template <class Input>
Result<std::span<const uint8_t>> readBlock(Input& in, std::vector<uint8_t>& storage, size_t n) {
  if constexpr (Input::contiguous) {
    Result<const uint8_t*> p = in.take(n);
    if (!p) return fail(p.error());
    return std::span<const uint8_t>(*p, n);
  } else {
    storage.resize(n);
    if (Error err = in.read(storage)) return fail(err);
    return std::span<const uint8_t>(storage);
  }
}

template <class Input>
Error skipBlock(Input& in, size_t n) {
  if constexpr (Input::contiguous) {
    Result<const uint8_t*> p = in.take(n);
    return p ? Error{} : p.error();
  } else {
    std::vector<uint8_t> skipped(n);
    return in.read(skipped);
  }
}

// Copies the 1024 stored words at p into words and returns their set bits,
// in one pass where the processor counts 512 bits a step; with stream, and
// words on a cache line, the words are written with streaming stores.
uint64_t copyAndCountWords(uint64_t* words, const uint8_t* p, bool stream) {
  if constexpr (littleEndian) {
#if defined(__x86_64__)
    if (cpu::atLeast(cpu::Level::avx512)) {
      return copyAndCountWide(words, p, stream && reinterpret_cast<uintptr_t>(words) % 64 == 0);
    }
#endif
    (void)stream;  // the count reads the words back: they are kept in the caches
    std::memcpy(words, p, 8 * bitmapWords);
  } else {
    for (int i = 0; i < bitmapWords; ++i) decode(p + 8 * i, words[i]);
  }
  return popcntSlice({words, static_cast<size_t>(bitmapWords)});
}

// count stored elements at p into out.
template <class T>
void copyInto(T* out, const uint8_t* p, size_t count) {
  if constexpr (littleEndian) {
    if (count != 0) std::memcpy(out, p, count * sizeof(T));
  } else {
    for (size_t i = 0; i < count; ++i) decode(p + i * sizeof(T), out[i]);
  }
}

// A container of a copying read, built from its body in place and checked
// as the stream reader checks it: the same errors in the same order. Each
// container and its values are one allocation, written once, and dropped
// unseen when a check fails.
Result<ContainerPtr> containerFromBody(spanInput& in, bool run, int card) {
  if (run) {
    Result<const uint8_t*> count = in.take(2);
    if (!count) return fail(count.error());
    size_t r = load16(*count);
    Result<const uint8_t*> body = in.take(4 * r);
    if (!body) return fail(body.error());
    if (Error err = checkStoredRuns(*body, r, card)) return fail(err);
    boost::intrusive_ptr<runContainer16> rc = newRunContainer16Unfilled(r, card);
    copyInto(rc->iv.ownedData(), *body, r);
    return ContainerPtr(std::move(rc));
  }
  if (card > arrayDefaultMaxSize) {
    Result<const uint8_t*> body = in.take(8 * bitmapWords);
    if (!body) return fail(body.error());
    boost::intrusive_ptr<bitmapContainer> bc = newBitmapContainerUnfilled(card);
    int count = static_cast<int>(copyAndCountWords(bc->bitmap.ownedData(), *body, in.streaming));
    if (count != card) {
      return fail(errorf("malformed bitmap, bitmap container holds {} values but its header says {}", count, card));
    }
    return ContainerPtr(std::move(bc));
  }
  Result<const uint8_t*> body = in.take(2 * static_cast<size_t>(card));
  if (!body) return fail(body.error());
  boost::intrusive_ptr<arrayContainer> ac = newArrayContainerUnfilled(static_cast<size_t>(card));
  uint16_t* values = ac->content.ownedData();
#if defined(__x86_64__)
  if (littleEndian && cpu::atLeast(cpu::Level::avx512)) {
    if (copyAscendingWide(values, *body, static_cast<size_t>(card))) return ContainerPtr(std::move(ac));
  } else
#endif
  {
    copyInto(values, *body, static_cast<size_t>(card));
  }
  if (Error err = checkArrayValues(ac->content.span())) return fail(err);
  return ContainerPtr(std::move(ac));
}

// The copying reader, appending to the bitmap's containers.
template <class Input>
Result<int64_t> readPortable(roaringArray& ra, Input& in) {
  // Every way out orders the streaming stores made before it.
  struct fenceAtEnd {
    bool streaming = false;
    ~fenceAtEnd() {
      if (streaming) endStreaming();
    }
  } fence;
  if constexpr (Input::contiguous) fence.streaming = in.streaming;
  uint8_t word[4];
  if (Error err = in.read(word)) {
    return fail(errorf("error in roaringArray.readFrom: could not read initial cookie: {}", err));
  }
  uint32_t cookie = binaryutil::getUint32LE(word);
  uint64_t n = 0;
  int64_t position = 0;
  std::vector<uint8_t> flagStorage, pairStorage;
  std::span<const uint8_t> flags;
  if ((cookie & 0xffff) == serialCookie) {
    n = (cookie >> 16) + 1;
    Result<std::span<const uint8_t>> got = readBlock(in, flagStorage, (n + 7) / 8);
    if (!got) {
      return fail(errorf("error in readFrom: could not read the runContainer bit flags of length {} bytes: {}",
                         (n + 7) / 8, got.error()));
    }
    flags = *got;
    position = 4 + static_cast<int64_t>(flags.size());
  } else if (cookie == serialCookieNoRunContainer) {
    if (Error err = in.read(word)) {
      return fail(errorf("error in roaringArray.readFrom: when reading size, got: {}", err));
    }
    n = binaryutil::getUint32LE(word);
    position = 8;
  } else {
    return fail(ErrSerialCookie);
  }
  if (n > maxContainers) return fail(ErrTooManyContainers);
  Result<std::span<const uint8_t>> gotPairs = readBlock(in, pairStorage, 4 * n);
  if (!gotPairs) return fail(gotPairs.error());
  std::span<const uint8_t> pairs = *gotPairs;
  position += static_cast<int64_t>(pairs.size());
  // Reading into a bitmap that holds values must keep the keys ascending.
  if (Error err = checkKeys(pairs, n, ra.size() == 0 ? -1 : ra.getKeyAtIndex(ra.size() - 1))) return fail(err);
  if (flags.empty() || n >= 4) {
    // The offsets are not needed: read over them.
    (void)skipBlock(in, 4 * n);  // a short stream fails at the next body
    position += static_cast<int64_t>(4 * n);
  }
  ra.keys.reserve(ra.keys.size() + n);
  ra.containers.reserve(ra.containers.size() + n);
  ra.needCopyOnWrite.reserve(ra.needCopyOnWrite.size() + n);
  for (uint64_t i = 0; i < n; ++i) {
    uint16_t key = load16(pairs.data() + 4 * i);
    int card = load16(pairs.data() + 4 * i + 2) + 1;
    ContainerPtr c;
    if constexpr (Input::contiguous) {
      size_t before = in.rest.size();
      Result<ContainerPtr> built = containerFromBody(in, isRun(flags, i), card);
      if (!built) return fail(built.error());
      c = std::move(*built);
      position += static_cast<int64_t>(before - in.rest.size());
    } else {
      // Bodies of known size are read straight into storage that is not
      // cleared first; a container whose read fails is dropped unseen.
      if (isRun(flags, i)) {
        c = newRunContainer16();
      } else if (card > arrayDefaultMaxSize) {
        c = newBitmapContainerUnfilled(0);
      } else {
        c = newArrayContainerUnfilled(static_cast<size_t>(card));
      }
      Result<int64_t> got = c->readFrom(in.source);
      if (!got) return fail(got.error());
      if (Error err = checkStoredCount(*c, card)) return fail(err);
      position += *got;
    }
    ra.appendContainer(key, std::move(c), false);
  }
  return position;
}

}  // namespace

Result<int64_t> Bitmap::ReadFrom(byteSource& source) {
  streamInput in{source};
  return readPortable(highlowcontainer, in);
}

Error Bitmap::UnmarshalBinary(std::span<const uint8_t> bytes) {
  spanInput in{bytes};
  Result<int64_t> n = readPortable(highlowcontainer, in);
  return n ? Error{} : n.error();
}

Result<int64_t> Bitmap::FromBase64(std::string_view text) {
  Result<std::string> bytes = jsonio::decodeBase64(text);
  if (!bytes) return fail(bytes.error());
  spanInput in{bytesOf(*bytes)};
  return readPortable(highlowcontainer, in);
}

Result<int64_t> Bitmap::FromBuffer(std::span<const uint8_t> buffer) {
  // One copy of the whole buffer, which the containers then view.
  auto block = std::make_shared<std::vector<uint64_t>>((buffer.size() + 7) / 8);
  auto* bytes = reinterpret_cast<uint8_t*>(block->data());
  if (!buffer.empty()) std::memcpy(bytes, buffer.data(), buffer.size());
  return FromBuffer({bytes, buffer.size()}, std::move(block));
}

Result<int64_t> Bitmap::FromBuffer(std::span<const uint8_t> buffer, bufferOwner owner) {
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
  uint32_t cookie = binaryutil::getUint32LE(buffer.data());
  uint64_t n = 0, position = 0;
  std::span<const uint8_t> flags;
  if ((cookie & 0xffff) == serialCookie) {
    n = (cookie >> 16) + 1;
    uint64_t flagBytes = (n + 7) / 8;
    if (4 + flagBytes > size) return failed(errorf("malformed bitmap, is-run bitmap overruns buffer at {}", 4 + flagBytes));
    flags = buffer.subspan(4, flagBytes);
    position = 4 + flagBytes;
  } else if (cookie == serialCookieNoRunContainer) {
    n = binaryutil::getUint32LE(buffer.data() + 4);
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
  ra.keys.reserve(n);
  ra.containers.reserve(n);
  ra.needCopyOnWrite.reserve(n);
  const uint8_t* base = buffer.data();
  for (uint64_t i = 0; i < n; ++i) {
    uint16_t key = load16(pairs.data() + 4 * i);
    int card = load16(pairs.data() + 4 * i + 2) + 1;
    ContainerPtr c;
    if (isRun(flags, i)) {
      if (position + 2 > size) return failed(errorf("malformed bitmap, a run container overruns buffer at {}", position));
      uint64_t r = load16(base + position);
      position += 2;
      if (position + 4 * r > size) {
        return failed(errorf("malformed bitmap, a run container overruns buffer at {}:{}", position, position + 4 * r));
      }
      if (Error err = checkStoredRuns(base + position, r, card)) return failed(err);
      c = new runContainer16(bodyValues<interval16>(base + position, r, owner), card);
      position += 4 * r;
    } else {
      uint64_t length = card > arrayDefaultMaxSize ? 8192 : 2 * static_cast<uint64_t>(card);
      if (position + length > size) {
        return failed(errorf("malformed bitmap, a container overruns buffer at {}:{}", position, position + length));
      }
      if (card > arrayDefaultMaxSize) {
        valueStore<uint64_t> words = bodyValues<uint64_t>(base + position, bitmapWords, owner);
        int count = static_cast<int>(popcntSlice(words.span()));
        if (count != card) {
          return failed(errorf("malformed bitmap, bitmap container holds {} values but its header says {}", count, card));
        }
        c = new bitmapContainer(std::move(words), card);
      } else {
        valueStore<uint16_t> values = bodyValues<uint16_t>(base + position, card, owner);
        if (Error err = checkArrayValues(values.span())) return failed(err);
        c = new arrayContainer(std::move(values));
      }
      position += length;
    }
    // Marked: the first change copies the container out of the buffer.
    ra.appendContainer(key, std::move(c), true);
  }
  return static_cast<int64_t>(position);
}

}  // namespace korvand::roaring
