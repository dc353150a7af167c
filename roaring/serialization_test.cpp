// The portable format: byte fixtures of the writer, both header forms, round
// trips through both readers, and hostile input, one case per check.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <set>

#include "roaring/container_checks.h"
#include "roaring/testing/containers.h"
#include "roaring/kinds.h"
#include "roaring/roaring.h"
#include "roaring/byte_streams.h"

namespace korvand::roaring {
namespace {

using testing::hex;
using testing::unhex;

std::span<const uint8_t> span(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string bytesOf(const Bitmap& b) { return b.ToBytes().value(); }

// A bitmap container of fewer values than an array holds at most.
ContainerPtr makeSmallBitmap() {
  boost::intrusive_ptr<bitmapContainer> bc(new bitmapContainer);
  bc->iadd(3);
  return bc;
}

// A stream that hands out at most three bytes a read, so that every read
// of the stream reader takes several calls.
class trickleSource final : public byteSource {
 public:
  explicit trickleSource(std::string_view bytes) : rest_(bytes) {}
  Result<size_t> read(std::span<uint8_t> out) override {
    size_t n = std::min({out.size(), rest_.size(), size_t{3}});
    std::memcpy(out.data(), rest_.data(), n);
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view rest_;
};

// Every reader, each into a fresh bitmap.
void expectRoundTrip(const Bitmap& b) {
  std::string bytes = bytesOf(b);
  EXPECT_EQ(bytes.size(), b.GetSerializedSizeInBytes());
  stringSink written;  // the stream writer writes the same bytes
  Result<int64_t> n = b.WriteTo(written);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(hex(written.out), hex(bytes));
  Bitmap copied;
  ASSERT_FALSE(copied.UnmarshalBinary(span(bytes)));
  EXPECT_TRUE(copied.Equals(b));
  EXPECT_EQ(copied.HasRunCompression(), b.HasRunCompression());
  Bitmap streamed;
  trickleSource source(bytes);
  Result<int64_t> read = streamed.ReadFrom(source);
  ASSERT_TRUE(read) << read.error().str();
  EXPECT_EQ(*read, static_cast<int64_t>(bytes.size()));
  EXPECT_TRUE(streamed.Equals(b));
  Bitmap viewed;
  Result<int64_t> used = viewed.FromBuffer(span(bytes));
  ASSERT_TRUE(used) << used.error().str();
  EXPECT_EQ(*used, static_cast<int64_t>(bytes.size()));
  EXPECT_TRUE(viewed.Equals(b));
}

TEST(PortableFormat, ByteFixtures) {
  Bitmap empty;
  EXPECT_EQ(hex(bytesOf(empty)), "3a30000000000000");
  expectRoundTrip(empty);

  Bitmap three;
  for (uint32_t v : {1, 2, 3}) three.Add(v);
  EXPECT_EQ(hex(bytesOf(three)), "3a300000" "01000000" "0000" "0200" "10000000" "010002000300");
  expectRoundTrip(three);

  Bitmap run;
  run.AddRange(0, 100);
  run.RunOptimize();
  EXPECT_EQ(hex(bytesOf(run)), "3b300000" "01" "0000" "6300" "010000006300");
  expectRoundTrip(run);
}

TEST(PortableFormat, OffsetsWithRunContainersOnlyFromFourContainers) {
  for (int n : {3, 4}) {
    Bitmap b;
    for (int k = 0; k < n; ++k) b.AddRange(uint64_t(k) << 16, (uint64_t(k) << 16) + 50);
    b.RunOptimize();
    int flags = 1, pairs = 4 * n, bodies = n * (2 + 4);
    int offsets = n >= 4 ? 4 * n : 0;
    EXPECT_EQ(bytesOf(b).size(), static_cast<size_t>(4 + flags + pairs + offsets + bodies)) << n;
    expectRoundTrip(b);
  }
}

TEST(PortableFormat, StoredCardinalityDecidesArrayOrBitmap) {
  for (int count : {4096, 4097}) {
    Bitmap b;
    for (int i = 0; i < count; ++i) b.Add(static_cast<uint32_t>(2 * i));
    std::string bytes = bytesOf(b);
    Bitmap back;
    ASSERT_FALSE(back.UnmarshalBinary(span(bytes)));
    EXPECT_EQ(back.highlowcontainer.getContainerAtIndex(0)->containerType(),
              count == 4096 ? contype::array : contype::bitmap);
    expectRoundTrip(b);
  }
}

TEST(PortableFormat, AllKeysOneOfThemARun) {
  Bitmap b;
  for (uint32_t key = 0; key < 65536; ++key) b.Add(key << 16 | (key & 7));
  b.AddRange(uint64_t(9) << 16, (uint64_t(9) << 16) + 300);
  b.RunOptimize();
  ASSERT_EQ(b.highlowcontainer.size(), 65536);
  ASSERT_TRUE(b.HasRunCompression());
  std::string bytes = bytesOf(b);
  EXPECT_EQ(static_cast<uint8_t>(bytes[2]), 0xff);
  EXPECT_EQ(static_cast<uint8_t>(bytes[3]), 0xff);
  expectRoundTrip(b);
}

// Sets of several megabytes are written and read through other stores than
// small ones. Arrays of 1 to 32 values between the bitmaps start the bitmap
// bodies at every even place within a cache line of the output; with runs,
// run containers stand alone and in a row between them, as the containers
// before and after the one being copied.
TEST(PortableFormat, SetsOfSeveralMegabytesRoundTrip) {
  std::mt19937 rng(7);
  for (bool withRun : {false, true}) {
    Bitmap b;
    for (uint32_t key = 0; key < 900; ++key) {
      uint64_t base = uint64_t{key} << 16;
      std::vector<uint32_t> values;
      if (withRun && key % 3 != 0 && (key % 7 == 0 || (key >= 700 && key < 704))) {
        for (uint32_t low = key % 50; low < 30000; ++low) values.push_back(static_cast<uint32_t>(base + low));
      } else if (key % 3 == 0) {
        for (uint32_t i = 0; i <= key / 3 % 32; ++i) values.push_back(static_cast<uint32_t>(base + 1000 * i + rng() % 1000));
      } else {
        for (uint32_t low = 0; low < 65536; ++low) {
          if (rng() & 1) values.push_back(static_cast<uint32_t>(base + low));
        }
      }
      b.AddMany(values);
    }
    if (withRun) b.AddRange(uint64_t{950} << 16, (uint64_t{950} << 16) + 40000);
    b.RunOptimize();
    ASSERT_EQ(b.HasRunCompression(), withRun);
    std::string bytes = bytesOf(b);
    ASSERT_GT(bytes.size(), size_t{4} << 20);
    expectRoundTrip(b);

    // A count fault in the last bitmap body is still found.
    ASSERT_EQ(b.highlowcontainer.getContainerAtIndex(b.highlowcontainer.size() - (withRun ? 2 : 1))->containerType(),
              contype::bitmap);
    size_t lastBitmap = bytes.size() - (withRun ? 2 + 4 : 0) - 8192;
    bytes[lastBitmap + 100] = static_cast<char>(bytes[lastBitmap + 100] ^ 0x10);
    Bitmap damaged;
    Error err = damaged.UnmarshalBinary(span(bytes));
    ASSERT_TRUE(err);
    EXPECT_NE(err.str().find("malformed bitmap, bitmap container holds"), std::string::npos) << err.str();
  }
}

TEST(PortableFormat, EntryPointsRoundTrip) {
  Bitmap b;
  b.AddRange(5, 100000);
  b.Add(1u << 31);
  b.RunOptimize();
  Bitmap fromBase64;
  ASSERT_TRUE(fromBase64.FromBase64(b.ToBase64().value()));
  EXPECT_TRUE(fromBase64.Equals(b));
  Bitmap fromMarshal;
  ASSERT_FALSE(fromMarshal.UnmarshalBinary(span(b.MarshalBinary().value())));
  EXPECT_TRUE(fromMarshal.Equals(b));
  EXPECT_FALSE(Bitmap{}.FromBase64("not base64!"));
}

TEST(PortableFormat, ChangesAfterFromBufferLeaveTheBufferAlone) {
  Bitmap b;
  for (uint32_t v : {1, 2, 3, 70000}) b.Add(v);
  std::string bytes = bytesOf(b);
  const std::string copy = bytes;
  Bitmap viewed;
  ASSERT_TRUE(viewed.FromBuffer(span(bytes)));
  viewed.Add(4);
  viewed.Remove(70000);
  EXPECT_EQ(bytes, copy);
  // The bitmap outlives the caller's buffer.
  bytes.assign(bytes.size(), '\xff');
  bytes.clear();
  bytes.shrink_to_fit();
  EXPECT_EQ(viewed.ToArray(), (std::vector<uint32_t>{1, 2, 3, 4}));
}

// In-place views: a bitmap read by FromBuffer with an owner views the bytes;
// the page holding them is read-only, so any write into it would crash.
class ReadOnlyPage {
 public:
  explicit ReadOnlyPage(const std::string& bytes, size_t shift = 0) : length(bytes.size() + shift + 1) {
    void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("mmap");
    base = static_cast<uint8_t*>(p);
    std::memcpy(base + shift, bytes.data(), bytes.size());
    mprotect(base, length, PROT_READ);
    view = {base + shift, bytes.size()};
  }
  // Owner handle whose last release unmaps the page.
  static std::pair<std::span<const uint8_t>, bufferOwner> make(const std::string& bytes, size_t shift = 0) {
    auto page = std::make_shared<ReadOnlyPage>(bytes, shift);
    return {page->view, page};
  }
  ~ReadOnlyPage() { munmap(base, length); }

  std::span<const uint8_t> view;

 private:
  uint8_t* base;
  size_t length;
};

Bitmap allKinds() {
  Bitmap b;
  for (uint32_t v : {1, 2, 3}) b.Add(v);                            // array
  for (uint32_t v = 0; v < 10000; ++v) b.Add((1u << 16) | (3 * v));  // bitmap
  b.AddRange(uint64_t(2) << 16, (uint64_t(2) << 16) + 500);         // run
  b.RunOptimize();
  return b;
}

bool viewsItsBuffer(const container& c) {
  switch (c.containerType()) {
    case contype::array: return asArray(c).content.isView();
    case contype::bitmap: return asBitmap(c).bitmap.isView();
    case contype::run: return asRun(c).iv.isView();
  }
  return false;
}

TEST(PortableViews, ContainersViewTheBufferAndCopyOutOnChange) {
  Bitmap model = allKinds();
  // The bodies start at offset 17; one byte of shift aligns every one.
  auto [bytes, owner] = ReadOnlyPage::make(bytesOf(model), 1);
  Bitmap viewed;
  ASSERT_TRUE(viewed.FromBuffer(bytes, owner));
  owner.reset();  // the bitmap alone keeps the page mapped now
  ASSERT_TRUE(viewed.Equals(model));
  const auto& ra = viewed.highlowcontainer;
  ASSERT_EQ(ra.size(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(viewsItsBuffer(*ra.getContainerAtIndex(i))) << i;
    EXPECT_TRUE(ra.needsCopyOnWrite(i)) << i;
  }

  // A change in each kind copies that container alone; the page is
  // read-only, so a write into it would have crashed.
  viewed.Add(4);
  viewed.Remove(1u << 16);
  viewed.Flip(uint64_t(2) << 16, (uint64_t(2) << 16) + 10);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(viewsItsBuffer(*ra.getContainerAtIndex(i))) << i;
  Bitmap expected = model.Clone();
  expected.Add(4);
  expected.Remove(1u << 16);
  expected.Flip(uint64_t(2) << 16, (uint64_t(2) << 16) + 10);
  EXPECT_TRUE(viewed.Equals(expected));
}

TEST(PortableViews, SharedViewsKeepTheBufferAlive) {
  Bitmap model = allKinds();
  Bitmap clone, intersection, unionAll, other = model.Clone();
  other.SetCopyOnWrite(true);
  {
    auto [bytes, owner] = ReadOnlyPage::make(bytesOf(model), 1);
    Bitmap viewed;
    viewed.SetCopyOnWrite(true);
    ASSERT_TRUE(viewed.FromBuffer(bytes, std::move(owner)));
    clone = viewed.Clone();
    Bitmap onlyFirstKey = BitmapOf(std::vector<uint32_t>{1});
    intersection = And(viewed, other);
    Bitmap empty;
    Bitmap* inputs[] = {&viewed, &empty, &onlyFirstKey};
    unionAll = FastOr(inputs);
  }
  // The viewing bitmap and the caller's handle are gone; ASan would report
  // a read of the unmapped page.
  EXPECT_TRUE(clone.Equals(model));
  EXPECT_TRUE(intersection.Equals(model));
  EXPECT_TRUE(unionAll.Equals(model));
  clone.Add(7);
  EXPECT_TRUE(clone.Contains(7));
}

TEST(PortableViews, UnalignedBodiesAreCopied) {
  Bitmap model = allKinds();
  std::string bytes = bytesOf(model);
  for (size_t shift : {0, 2, 3}) {
    auto [view, owner] = ReadOnlyPage::make(bytes, shift);
    Bitmap viewed;
    ASSERT_TRUE(viewed.FromBuffer(view, owner)) << shift;
    EXPECT_TRUE(viewed.Equals(model)) << shift;
    if (shift == 0) {
      for (int i = 0; i < 3; ++i) EXPECT_FALSE(viewsItsBuffer(*viewed.highlowcontainer.getContainerAtIndex(i)));
    }
    viewed.Add(5);
    EXPECT_TRUE(viewed.Contains(5));
  }
}

TEST(PortableViews, ContainerBodiesThroughTheirOwnReadersAndWriters) {
  Bitmap model = allKinds();
  for (int i = 0; i < model.highlowcontainer.size(); ++i) {
    const container& c = *model.highlowcontainer.getContainerAtIndex(i);
    stringSink sink;
    Result<int64_t> written = c.writeTo(sink);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, c.serializedSizeInBytes());
    ContainerPtr back = c.containerType() == contype::run      ? ContainerPtr(newRunContainer16())
                        : c.containerType() == contype::bitmap ? ContainerPtr(new bitmapContainer)
                                                               : ContainerPtr(new arrayContainer(std::vector<uint16_t>(
                                                                     static_cast<size_t>(c.getCardinality()))));
    spanSource source(roaring::bytesOf(sink.out));
    Result<int64_t> read = back->readFrom(source);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, *written);
    EXPECT_TRUE(back->equals(c));
    EXPECT_EQ(back->getCardinality(), c.getCardinality());
  }
}

TEST(PortableFormat, WriterRefusesASmallBitmapContainer) {
  Bitmap b;
  b.highlowcontainer.appendContainer(0, makeSmallBitmap(), false);
  Result<std::string> bytes = b.ToBytes();
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().str(), "refusing to write bitmap container with cardinality of array container");
}

// Hostile input: each case breaks one check; both readers refuse it, and
// the buffer reader leaves the bitmap empty.
TEST(PortableFormat, HostileInputIsRefused) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string streamError;  // empty: only the buffer reader has a fixed text
    std::string bufferError;
  };
  // Headers: "3a30 0000" + n; run form "3b30" + (n-1) + flags.
  std::vector<Case> cases{
      {"seven bytes", unhex("3a30000000000000").substr(0, 7), "", "buffer too small, expecting at least 8 bytes, was 7"},
      {"cookie 12348", unhex("3c30000000000000"), "error in roaringArray.readFrom: did not find expected serialCookie in header",
       "error in roaringArray.readFrom: did not find expected serialCookie in header"},
      {"too many containers", unhex("3a30000001000100"), "It is logically impossible to have more than (1<<16) containers.",
       "It is logically impossible to have more than (1<<16) containers."},
      {"keys out of order", unhex("3a300000020000000500000004000000" "1800000000000000" "0100" "0200"),
       "malformed bitmap, container keys are not strictly ascending at 1",
       "malformed bitmap, container keys are not strictly ascending at 1"},
      {"repeated key", unhex("3a300000020000000500000005000000" "1800000000000000" "0100" "0200"),
       "malformed bitmap, container keys are not strictly ascending at 1",
       "malformed bitmap, container keys are not strictly ascending at 1"},
      {"array not ascending", unhex("3a30000001000000" "00000200" "10000000" "010003000200"),
       "malformed bitmap, array container values are not strictly ascending at 2",
       "malformed bitmap, array container values are not strictly ascending at 2"},
      {"array repeated value", unhex("3a30000001000000" "00000100" "10000000" "07000700"),
       "malformed bitmap, array container values are not strictly ascending at 1",
       "malformed bitmap, array container values are not strictly ascending at 1"},
      {"bitmap count differs", unhex("3a30000001000000" "00000010" "10000000") + std::string(8192, '\x01'),
       "malformed bitmap, bitmap container holds 8192 values but its header says 4097",
       "malformed bitmap, bitmap container holds 8192 values but its header says 4097"},
      {"run passes 65535", unhex("3b300000" "01" "0000" "0100" "0100" "ffff0100"),
       "malformed bitmap, run 0 passes 65535: start 65535 length 1",
       "malformed bitmap, run 0 passes 65535: start 65535 length 1"},
      {"runs out of order", unhex("3b300000" "01" "0000" "0300" "0200" "0a000100" "05000100"),
       "error: stored runContainer had runs that were not in sorted order!! (b.iv[i-1=0].last = 11 >= encRun[i=1] = 5)",
       "error: stored runContainer had runs that were not in sorted order!! (b.iv[i-1=0].last = 11 >= encRun[i=1] = 5)"},
      {"runs overlap", unhex("3b300000" "01" "0000" "0300" "0200" "0a000100" "0b000000"),
       "error: stored runContainer had runs that were not in sorted order!! (b.iv[i-1=0].last = 11 >= encRun[i=1] = 11)",
       "error: stored runContainer had runs that were not in sorted order!! (b.iv[i-1=0].last = 11 >= encRun[i=1] = 11)"},
      {"no runs", unhex("3b300000" "01" "0000" "0000" "0000"), "malformed bitmap, run container has no runs",
       "malformed bitmap, run container has no runs"},
      {"run count differs", unhex("3b300000" "01" "0000" "0900" "0100" "0a000100"),
       "malformed bitmap, run container holds 2 values but its header says 10",
       "malformed bitmap, run container holds 2 values but its header says 10"},
      {"array body cut", unhex("3a30000001000000" "00000200" "10000000" "01000200"), "unexpected EOF",
       "malformed bitmap, a container overruns buffer at 16:22"},
      {"bitmap body cut", unhex("3a30000001000000" "00000010" "10000000") + std::string(100, '\x01'), "unexpected EOF",
       "malformed bitmap, a container overruns buffer at 16:8208"},
      {"run body cut", unhex("3b300000" "01" "0000" "0300" "0200" "0a000100"), "unexpected EOF",
       "malformed bitmap, a run container overruns buffer at 11:19"},
      {"run count cut", unhex("3b300000" "01" "0000" "0300" "02"), "unexpected EOF",
       "malformed bitmap, a run container overruns buffer at 9"},
      {"key pairs cut", unhex("3a30000002000000" "00000100"), "unexpected EOF",
       "malfomred bitmap, key-cardinality slice overruns buffer at 16"},
      {"offsets cut", unhex("3a30000001000000" "00000000" "1000"), "EOF",
       "malformed bitmap, container offsets overrun buffer at 16"},
      {"flags cut", unhex("3b30ff00000000"), "",
       "buffer too small, expecting at least 8 bytes, was 7"},
      {"flags overrun", unhex("3b30ff0000000000"),
       "error in readFrom: could not read the runContainer bit flags of length 32 bytes: unexpected EOF",
       "malformed bitmap, is-run bitmap overruns buffer at 36"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bitmap copied;
    Error err = copied.UnmarshalBinary(span(c.bytes));
    ASSERT_TRUE(err);
    if (!c.streamError.empty()) {
      EXPECT_EQ(err.str(), c.streamError);
    }
    // The reader of streams and the copying reader of bytes in memory
    // refuse alike, keeping the same containers read before the fault.
    Bitmap streamed;
    trickleSource source(c.bytes);
    Result<int64_t> read = streamed.ReadFrom(source);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().str(), err.str());
    EXPECT_TRUE(streamed.Equals(copied));
    Bitmap viewed;
    viewed.Add(12345);
    Result<int64_t> used = viewed.FromBuffer(span(c.bytes));
    ASSERT_FALSE(used);
    EXPECT_EQ(used.error().str(), c.bufferError);
    EXPECT_TRUE(viewed.IsEmpty());
  }
  Bitmap nothing;
  EXPECT_EQ(nothing.UnmarshalBinary({}).str(), "error in roaringArray.readFrom: could not read initial cookie: EOF");
  EXPECT_EQ(nothing.UnmarshalBinary(span(unhex("3a30"))).str(),
            "error in roaringArray.readFrom: could not read initial cookie: unexpected EOF");
  EXPECT_EQ(nothing.UnmarshalBinary(span(unhex("3a300000"))).str(),
            "error in roaringArray.readFrom: when reading size, got: EOF");
}

// The order check steps over values in blocks: a fault is found, and
// reported at its own position, wherever it falls in or between blocks;
// the copying reader, which checks while it copies, reports it alike, also
// from bytes that do not start at an even address.
TEST(PortableFormat, ArrayOrderFaultsAreFoundAtEveryPosition) {
  auto stored = [](const std::vector<uint16_t>& values, size_t shift) {
    std::string bytes(shift, '\0');
    bytes += unhex("3a30000001000000" "0000");
    uint16_t last = static_cast<uint16_t>(values.size() - 1);
    bytes += std::string{static_cast<char>(last & 0xff), static_cast<char>(last >> 8)};
    bytes += unhex("10000000");
    for (uint16_t v : values) bytes += std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
    return bytes;
  };
  auto unmarshal = [](const std::string& bytes, size_t shift) {
    Bitmap b;
    return b.UnmarshalBinary(std::span(reinterpret_cast<const uint8_t*>(bytes.data()) + shift, bytes.size() - shift));
  };
  for (size_t n : {1, 2, 8, 9, 16, 17, 31, 32, 33, 40, 64, 65, 97}) {
    std::vector<uint16_t> good(n);
    for (size_t i = 0; i < n; ++i) good[i] = static_cast<uint16_t>(300 + 7 * i);
    EXPECT_FALSE(checkArrayValues(good)) << n;
    for (size_t shift : {0, 1}) EXPECT_FALSE(unmarshal(stored(good, shift), shift)) << n;
    for (size_t at = 1; at < n; ++at) {
      for (int fault : {0, 1}) {  // a repeat, then a step down
        std::vector<uint16_t> bad = good;
        bad[at] = static_cast<uint16_t>(bad[at - 1] - fault);
        std::string expected = fmt::format("malformed bitmap, array container values are not strictly ascending at {}", at);
        Error err = checkArrayValues(bad);
        ASSERT_TRUE(err) << n << " " << at;
        EXPECT_EQ(err.str(), expected);
        for (size_t shift : {0, 1}) {
          Error read = unmarshal(stored(bad, shift), shift);
          ASSERT_TRUE(read) << n << " " << at << " shift " << shift;
          EXPECT_EQ(read.str(), expected);
        }
      }
    }
  }
  // Values near both ends of the range, where a wrapping step would hide.
  EXPECT_FALSE(checkArrayValues(std::vector<uint16_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 65534, 65535}));
  EXPECT_TRUE(checkArrayValues(std::vector<uint16_t>{0, 1, 2, 3, 4, 5, 6, 7, 65535, 0}));
}

TEST(PortableFormat, StreamReadersOnlyAppendAboveTheLastKey) {
  Bitmap low, high;
  low.Add(5);
  high.Add(3u << 16);
  Bitmap target;
  target.Add(1u << 16);
  Error err = target.UnmarshalBinary(span(bytesOf(low)));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.str(), "malformed bitmap, container keys are not strictly ascending at 0");
  std::string lowBytes = bytesOf(low);
  trickleSource source(lowBytes);
  Result<int64_t> read = target.ReadFrom(source);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().str(), err.str());
  EXPECT_FALSE(target.UnmarshalBinary(span(bytesOf(high))));
  EXPECT_EQ(target.ToArray(), (std::vector<uint32_t>{1u << 16, 3u << 16}));
}

// Containers of the copying readers hold their values in their own
// allocation, right after themselves. Every later change must work on them
// as on any other container, grow them out of that room when their number
// changes, and keep the bytes read from untouched.
TEST(PortableFormat, ReadContainersTakeEveryChange) {
  std::set<uint32_t> model;
  Bitmap source;
  auto add = [&](uint32_t v) {
    source.Add(v);
    model.insert(v);
  };
  for (uint32_t v = 0; v < 3000; v += 3) add(v);                     // array
  for (uint32_t v = 1u << 16; v < (1u << 16) + 20000; v += 2) add(v);  // bitmap
  for (uint32_t v = 5u << 16; v < (5u << 16) + 9000; ++v) add(v);      // a run, once optimized
  add((7u << 16) + 4);                                                 // array of one value
  source.RunOptimize();
  const std::string bytes = bytesOf(source);
  const std::string before = bytes;
  struct Change {
    const char* name;
    std::function<void(Bitmap&, std::set<uint32_t>&)> apply;
  };
  const std::vector<Change> changes = {
      {"add above and between", [](Bitmap& b, std::set<uint32_t>& m) {
         for (uint32_t v : {3001u, 1u, 4u, (1u << 16) + 1, (5u << 16) + 9500, (7u << 16) + 1}) {
           b.Add(v);
           m.insert(v);
         }
       }},
      {"remove", [](Bitmap& b, std::set<uint32_t>& m) {
         for (uint32_t v : {0u, 2997u, (1u << 16) + 2, (5u << 16) + 4000, (7u << 16) + 4}) {
           b.Remove(v);
           m.erase(v);
         }
       }},
      {"add ranges", [](Bitmap& b, std::set<uint32_t>& m) {
         b.AddRange(100, 200);
         b.AddRange((1u << 16) + 30000, (1u << 16) + 30100);
         for (uint32_t v = 100; v < 200; ++v) m.insert(v);
         for (uint32_t v = (1u << 16) + 30000; v < (1u << 16) + 30100; ++v) m.insert(v);
       }},
      {"remove ranges", [](Bitmap& b, std::set<uint32_t>& m) {
         b.RemoveRange(10, 2000);
         b.RemoveRange((5u << 16) + 100, (5u << 16) + 200);
         std::erase_if(m, [](uint32_t v) {
           return (v >= 10 && v < 2000) || (v >= (5u << 16) + 100 && v < (5u << 16) + 200);
         });
       }},
      {"flip", [](Bitmap& b, std::set<uint32_t>& m) {
         b.Flip(0, 3000);
         for (uint32_t v = 0; v < 3000; ++v) {
           if (!m.erase(v)) m.insert(v);
         }
       }},
      {"union in place", [](Bitmap& b, std::set<uint32_t>& m) {
         Bitmap other;
         for (uint32_t v = 1; v < 6000; v += 5) {
           other.Add(v);
           m.insert(v);
         }
         b.Or(other);
       }},
  };
  for (const Change& change : changes) {
    for (bool streamed : {false, true}) {
      Bitmap b;
      if (streamed) {
        trickleSource in(bytes);
        ASSERT_TRUE(b.ReadFrom(in)) << change.name;
      } else {
        ASSERT_FALSE(b.UnmarshalBinary(span(bytes))) << change.name;
      }
      std::set<uint32_t> expected = model;
      Bitmap copy = b.Clone();  // the copy's containers take the change apart from the original's
      change.apply(copy, expected);
      EXPECT_EQ(copy.ToArray(), std::vector<uint32_t>(expected.begin(), expected.end())) << change.name;
      EXPECT_EQ(b.ToArray(), std::vector<uint32_t>(model.begin(), model.end())) << change.name;
      change.apply(b, expected = model);
      EXPECT_EQ(b.ToArray(), std::vector<uint32_t>(expected.begin(), expected.end())) << change.name;
      EXPECT_EQ(b.GetCardinality(), expected.size()) << change.name;
    }
  }
  EXPECT_EQ(bytes, before);
}

// A store whose values sit beside their holder: writes go in place, a change
// of their number moves them into a vector, and copies and moves take the
// values along without pointing into the holder's room.
TEST(ValueStore, ValuesBesideTheirHolderBehaveAsOwnedOnes) {
  struct Case {
    const char* name;
    std::function<void(valueStore<uint16_t>&)> change;
    bool staysInRoom;  // the values are still where the holder put them
  };
  const std::vector<Case> cases = {
      {"write in place", [](valueStore<uint16_t>& s) { s[1] = 99; }, true},
      {"made writable", [](valueStore<uint16_t>& s) { s.makeOwned(); }, true},
      {"append", [](valueStore<uint16_t>& s) { s.push_back(50); }, false},
      {"insert", [](valueStore<uint16_t>& s) { s.insert(s.begin() + 2, 7); }, false},
      {"erase", [](valueStore<uint16_t>& s) { s.erase(s.begin() + 1, s.begin() + 3); }, false},
      {"resize", [](valueStore<uint16_t>& s) { s.resize(6); }, false},
      {"swap", [](valueStore<uint16_t>& s) {
         std::vector<uint16_t> other{1, 2};
         s.swap(other);
         EXPECT_EQ(other, (std::vector<uint16_t>{10, 20, 30, 40}));
       }, false},
      {"move out", [](valueStore<uint16_t>& s) {
         valueStore<uint16_t> moved(std::move(s));
         s = std::move(moved);
       }, false},
      {"copy over", [](valueStore<uint16_t>& s) { s = valueStore<uint16_t>(s); }, false},
  };
  for (const Case& c : cases) {
    std::vector<uint16_t> room{10, 20, 30, 40};
    std::vector<uint16_t> expectedStore = room;
    valueStore<uint16_t> beside(valueStore<uint16_t>::besideTag{}, room.data(), room.size());
    valueStore<uint16_t> owned(expectedStore);
    EXPECT_FALSE(beside.isView());
    c.change(beside);
    c.change(owned);
    EXPECT_EQ(std::vector<uint16_t>(beside.begin(), beside.end()), std::vector<uint16_t>(owned.begin(), owned.end())) << c.name;
    bool inRoom = beside.data() == room.data();
    // The room is left behind by every change of the count and by every
    // move or copy; writes in place stay in it.
    EXPECT_EQ(inRoom, c.staysInRoom) << c.name;
    if (!inRoom) {
      room.assign(room.size(), 0xdead & 0xffff);  // the holder's room may be freed now
      EXPECT_EQ(std::vector<uint16_t>(beside.begin(), beside.end()), std::vector<uint16_t>(owned.begin(), owned.end())) << c.name;
    }
  }
}

// An append that grows an owned store leaves room that the next appends
// fill in place; no other change, copy or move may see that room.
TEST(ValueStore, RoomLeftByAGrowingAppendIsNeverSeen) {
  struct Case {
    const char* name;
    std::function<void(valueStore<uint16_t>&, std::vector<uint16_t>&)> change;
  };
  const std::vector<Case> cases = {
      {"append", [](auto& s, auto& m) { s.push_back(77), m.push_back(77); }},
      {"insert", [](auto& s, auto& m) { s.insert(s.begin() + 1, 5), m.insert(m.begin() + 1, 5); }},
      {"erase", [](auto& s, auto& m) { s.erase(s.begin()), m.erase(m.begin()); }},
      {"grow by resize", [](auto& s, auto& m) { s.resize(6), m.resize(6); }},
      {"reserve", [](auto& s, auto&) { s.reserve(100); }},
      {"swap out", [](auto& s, auto& m) {
         std::vector<uint16_t> out;
         s.swap(out);
         EXPECT_EQ(out, m);
         m.clear();
       }},
      {"move out", [](auto& s, auto&) {
         valueStore<uint16_t> moved(std::move(s));
         s = std::move(moved);
       }},
      {"copy", [](auto& s, auto&) { s = valueStore<uint16_t>(s); }},
  };
  for (const Case& c : cases) {
    valueStore<uint16_t> s(std::vector<uint16_t>{1});
    for (uint16_t v = 2; v <= 5; ++v) s.push_back(v);  // the last growth leaves room for 8
    std::vector<uint16_t> model{1, 2, 3, 4, 5};
    c.change(s, model);
    EXPECT_EQ(std::vector<uint16_t>(s.begin(), s.end()), model) << c.name;
    s.push_back(200);
    s.resize(s.size() + 2);
    model.push_back(200);
    model.resize(model.size() + 2);
    EXPECT_EQ(std::vector<uint16_t>(s.begin(), s.end()), model) << c.name;
    EXPECT_GE(s.capacity(), s.size()) << c.name;
  }
}

}  // namespace
}  // namespace korvand::roaring
