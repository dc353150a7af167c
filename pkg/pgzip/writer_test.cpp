/*
 * Checks the gzip writer by its output and its errors. Seeded sample data is compressed with
 * different sizes, levels, thread counts and write slices, then compared byte for byte or restored
 * through the package's reader and the gzip program. The last tests drive a Writer against a sink
 * that runs out of room, after `close`, and when dropped while still open.
 */
#include "pkg/pgzip/writer.h"

#include <zlib.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/pgzip/testing/sample_data.h"
#include "pkg/pgzip/testing/tools.h"

namespace korvand::pgzip {
namespace {

using testing::compress;
using testing::decompress;
using testing::SampleData;

// At least 2 even where the processor count is 1 or reported as 0, so a loop from 2 threads runs
// at least once.
int processors() { return static_cast<int>(std::max(2u, std::thread::hardware_concurrency())); }

// The sizes where block handling goes wrong: nothing, one byte, a block
// less one, one block exactly, a block and a byte, several blocks and a
// partial one.
TEST(Writer, RoundTripsEverySizeWithTheSameBytesForAnyThreadCount) {
  // The last size, 667705 bytes, makes six blocks, the sixth of 12345 bytes. Size 0 still submits
  // one empty block at `close`, and writing that block is what sends the header.
  const std::size_t sizes[] = {0, 1, kDefaultBlockSize - 1, kDefaultBlockSize, kDefaultBlockSize + 1,
                               5 * kDefaultBlockSize + 12345};
  for (std::size_t size : sizes) {
    const std::string data = SampleData(size + 1).take(size);
    // One thread deflates inline, with no queue or workers, which makes it the reference for the
    // threaded path.
    const std::string single = compress(data, {.threads = 1});
    Result<std::string> back = decompress(single);
    ASSERT_TRUE(back) << size << ": " << back.error().str();
    EXPECT_TRUE(*back == data) << size;
    for (int threads = 2; threads <= processors(); ++threads) {
      EXPECT_TRUE(compress(data, {.threads = threads}) == single) << size << " bytes, " << threads << " threads";
    }
  }
}

TEST(Writer, HundredMegabytesGiveTheSameBytesForOneToManyThreads) {
  // This is 763 blocks against a ring of 6 slots for three threads, so slots are reused many times
  // and state left over from an earlier block would change the bytes.
  const std::string data = SampleData(7).take(100'000'000);
  const std::string single = compress(data, {.threads = 1});
  ASSERT_LT(single.size(), data.size() / 2);
  for (int threads : {3, processors()}) {
    EXPECT_TRUE(compress(data, {.threads = threads}) == single) << threads << " threads";
  }
  Result<std::string> back = decompress(single);
  ASSERT_TRUE(back) << back.error().str();
  EXPECT_TRUE(*back == data);
}

// However the caller slices its writes, the blocks are the same.
TEST(Writer, OutputDoesNotDependOnHowTheInputIsSliced) {
  const std::string data = SampleData(3).take(3 * kDefaultBlockSize + 777);
  const std::string whole = compress(data, {.threads = 2});
  // Pieces of 1000 bytes straddle block ends: the 132nd write puts 72 bytes into the first block
  // and 928 into the second.
  for (std::size_t piece : {std::size_t{1}, std::size_t{1000}, kDefaultBlockSize + 1}) {
    stream::StringSink sink;
    auto writer = Writer::create(sink, {.threads = 2});
    ASSERT_TRUE(writer);
    for (std::size_t at = 0; at < data.size(); at += piece) {
      stream::Written w = (*writer)->write(std::string_view(data).substr(at, piece));
      ASSERT_FALSE(w.error);
      ASSERT_EQ(w.accepted, std::min(piece, data.size() - at));
    }
    ASSERT_FALSE((*writer)->close());
    EXPECT_TRUE(sink.data() == whole) << "pieces of " << piece;
  }
}

// Priming each block with the one before keeps the ratio of one stream:
// a repeated text that spans blocks compresses as well as it does whole.
TEST(Writer, PrimingKeepsMatchesAcrossBlocks) {
  // The unit must stay shorter than the 32 KiB window: each repeat then lies 20000 bytes back,
  // within reach of the dictionary. Without priming, each of the nine blocks would have to encode
  // the unit afresh and the size limit below would be passed.
  const std::string unit = SampleData(9).take(20000);
  std::string data;
  while (data.size() < 8 * kDefaultBlockSize) data += unit;
  const std::string ours = compress(data, {.threads = 4});
  std::vector<Bytef> zlibOut(compressBound(static_cast<uLong>(data.size())));
  uLongf zlibSize = zlibOut.size();
  ASSERT_EQ(compress2(zlibOut.data(), &zlibSize, reinterpret_cast<const Bytef*>(data.data()),
                      static_cast<uLong>(data.size()), 6),
            Z_OK);
  EXPECT_LT(ours.size(), zlibSize + zlibSize / 10 + 200);
}

TEST(Writer, EveryLevelRoundTripsAndAnUnknownLevelIsRefused) {
  const std::string data = SampleData(5).take(2 * kDefaultBlockSize + 3);
  std::size_t stored = 0, fastest = 0, best = 0;
  for (int level = -1; level <= 9; ++level) {
    const std::string gz = compress(data, {.level = level, .threads = 3});
    Result<std::string> back = decompress(gz);
    ASSERT_TRUE(back) << level << ": " << back.error().str();
    EXPECT_TRUE(*back == data) << level;
    if (level == 0) stored = gz.size();
    if (level == 1) fastest = gz.size();
    if (level == 9) best = gz.size();
  }
  EXPECT_GT(stored, data.size());
  EXPECT_LT(best, fastest);
  for (int level : {-2, 10}) {
    stream::StringSink sink;
    auto writer = Writer::create(sink, {.level = level});
    ASSERT_FALSE(writer);
    EXPECT_EQ(writer.error().str(), "gzip: invalid compression level: " + std::to_string(level));
  }
}

TEST(Writer, TheRealGzipAcceptsAndRestoresTheOutput) {
  testsupport::ScratchDir dir;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kDefaultBlockSize + 1, std::size_t{3'000'000}}) {
    const std::string data = SampleData(size).take(size);
    testing::writeFile(dir.path("out.gz"), compress(data, {.threads = 4}));
    // `gzip -t` checks the trailer's CRC and length against the restored data, so the combined CRC
    // is tested without this package's reader.
    EXPECT_EQ(testing::shell("gzip -t " + dir.path("out.gz")), 0) << size;
    EXPECT_EQ(testing::shell("gzip -dc " + dir.path("out.gz") + " > " + dir.path("out")), 0) << size;
    EXPECT_TRUE(testing::readFile(dir.path("out")) == data) << size;
  }
}

// ---- failures of the sink ----

// Takes `room` bytes, then fails every write.
class FailingSink final : public stream::Sink {
 public:
  explicit FailingSink(std::size_t room) : room_(room) {}
  stream::Written write(std::string_view bytes) override {
    ++calls;
    // A write that does not fit is refused whole and leaves `room_` as it was, so a smaller one
    // could still succeed later. Counting calls, refused ones included, is what exposes a write
    // after the failure.
    if (bytes.size() > room_) return {0, Error::message("write archive.tmp: no space left on device")};
    room_ -= bytes.size();
    return {bytes.size(), {}};
  }
  int calls = 0;

 private:
  std::size_t room_;
};

TEST(Writer, TheSinksErrorEndsTheWriterAndIsRepeated) {
  const std::string data = SampleData(11).take(40 * kDefaultBlockSize);
  // Rooms of 0 and 5 bytes refuse the 10-byte header; 200000 lets the header and some blocks
  // through, so the error comes in mid-stream.
  for (std::size_t room : {std::size_t{0}, std::size_t{5}, std::size_t{200000}}) {
    FailingSink sink(room);
    auto writer = Writer::create(sink, {.threads = 4});
    ASSERT_TRUE(writer);
    Error failed;
    for (std::size_t at = 0; at < data.size() && !failed; at += 100000) {
      failed = (*writer)->write(std::string_view(data).substr(at, 100000)).error;
    }
    if (!failed) failed = (*writer)->close();
    ASSERT_TRUE(failed) << room;
    EXPECT_EQ(failed.str(), "write archive.tmp: no space left on device");
    const int calls = sink.calls;
    // `write` returns the stored error before touching a block, and `close` skips the last block
    // and the trailer but still joins the workers.
    EXPECT_EQ((*writer)->write("more").error.str(), failed.str());
    EXPECT_EQ((*writer)->close().str(), failed.str());
    EXPECT_EQ(sink.calls, calls) << "no write after the failure";
  }
}

TEST(Writer, WritingAfterCloseIsRefusedAndDroppingAnOpenWriterStopsItsWorkers) {
  stream::StringSink sink;
  auto writer = Writer::create(sink, {.threads = 4});
  ASSERT_TRUE(writer);
  ASSERT_FALSE((*writer)->close());
  const std::size_t size = sink.data().size();
  EXPECT_TRUE((*writer)->write("x").error.is(ErrWriterClosed));
  EXPECT_FALSE((*writer)->close());
  EXPECT_EQ(sink.data().size(), size);

  stream::StringSink unused;
  auto open = Writer::create(unused, {.threads = 4});
  ASSERT_TRUE(open);
  ASSERT_FALSE(stream::writeAll(**open, SampleData(2).take(20 * kDefaultBlockSize)));
  // The destructor clears the queue and joins the workers, so each finishes at most the block it
  // already holds.
  open->reset();  // must return, with blocks still queued
}

}  // namespace
}  // namespace korvand::pgzip
