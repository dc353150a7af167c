/*
 * Runs the gzip Reader over good, damaged and abandoned streams. Members come from compress, from
 * the gzip and pigz commands, which must be installed, and from one built by hand; in-memory
 * sources decide how the bytes arrive. Several tests repeat their cases with inflateAhead off and
 * on, because the paths differ: off, read inflates on the caller's thread; on, bytes pass through
 * slots that a second thread fills. Each source is declared before its reader and so outlives it,
 * which that thread relies on.
 */
#include "pkg/pgzip/reader.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include "pkg/pgzip/testing/sample_data.h"
#include "pkg/pgzip/testing/tools.h"

namespace korvand::pgzip {
namespace {

using testing::compress;
using testing::decompress;
using testing::drain;
using testing::SampleData;

// Hands out its bytes `step` at a time, so that headers, deflate data and
// trailers straddle the reader's refills.
class DribblingSource final : public stream::Source {
 public:
  DribblingSource(std::string_view data, std::size_t step) : data_(data), step_(step) {}
  Result<stream::Chunk> read(std::span<char> buffer) override {
    const std::size_t n = std::min({buffer.size(), step_, data_.size()});
    data_.copy(buffer.data(), n);
    data_.remove_prefix(n);
    // The end is reported together with the last bytes, not by a further empty read, so the reader
    // must still use up its buffer after the source has ended.
    return stream::Chunk{n, data_.empty()};
  }

 private:
  std::string_view data_;
  std::size_t step_;
};

// A member with every optional header field, the header checksum included,
// built by hand around zlib's raw deflate.
std::string memberWithAllHeaderFields(const std::string& data) {
  // The fourth byte sets the flags for header checksum, extra field, name and comment, so the
  // reader walks through every optional branch of readHeader.
  std::string header = {'\x1f', '\x8b', 8, 0x02 | 0x04 | 0x08 | 0x10, 0, 0, 0, 0, 0, 3};
  // The braces make a string of two chars, 4 and 0, the little-endian length; the reader skips
  // that many bytes but still counts them into the header checksum.
  header += std::string{4, 0} + "ab\x01\x02";  // FEXTRA: length 4, one subfield
  // The terminator is appended by itself because building a string from a literal drops it, and
  // the reader stops the field at that zero.
  header += std::string("name.txt") + '\0';
  header += std::string("a comment") + '\0';
  // Covers the 35 bytes so far: 10 fixed, 6 extra, 9 name, 10 comment. Only the low 16 bits are
  // stored, at offsets 35 and 36.
  const uint32_t headerCRC = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(header.data()), header.size()));
  header += static_cast<char>(headerCRC & 0xff);
  header += static_cast<char>((headerCRC >> 8) & 0xff);

  z_stream z{};
  // Negative window bits select raw deflate, without zlib's own header and trailer, which do not
  // belong in a gzip member.
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // Room for the whole output, so a single deflate call with Z_FINISH completes the stream;
  // avail_out then tells how much unused tail to cut off.
  std::string body(compressBound(static_cast<uLong>(data.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(body.data());
  z.avail_out = static_cast<uInt>(body.size());
  deflate(&z, Z_FINISH);
  body.resize(body.size() - z.avail_out);
  deflateEnd(&z);

  std::string trailer(8, '\0');
  const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
  const uint32_t size = static_cast<uint32_t>(data.size());
  for (int i = 0; i < 4; ++i) {
    // Lowest byte first: a size of 1000, 0x3e8, is stored as e8 03 00 00.
    trailer[i] = static_cast<char>(crc >> (8 * i));
    trailer[4 + i] = static_cast<char>(size >> (8 * i));
  }
  return header + body + trailer;
}

TEST(Reader, ReadsConcatenatedMembersOfGzipPigzAndOurWriter) {
  testsupport::ScratchDir dir;
  const std::string a = SampleData(1).take(300000), b = SampleData(2).take(2'000'000), c = SampleData(3).take(1000);
  testing::writeFile(dir.path("a"), a);
  testing::writeFile(dir.path("b"), b);
  ASSERT_EQ(testing::shell("gzip -c " + dir.path("a") + " > " + dir.path("a.gz")), 0);  // names the file
  // -n leaves out the file name, so this member lacks the optional field that the one above has.
  ASSERT_EQ(testing::shell("gzip -nc " + dir.path("b") + " > " + dir.path("b.gz")), 0);
  ASSERT_EQ(testing::shell("pigz -p 4 -c " + dir.path("b") + " > " + dir.path("b.pigz.gz")), 0);
  ASSERT_EQ(testing::shell("pigz -p 2 -c -C 'for the test' " + dir.path("a") + " > " + dir.path("a.pigz.gz")), 0);
  ASSERT_EQ(testing::shell("cat " + dir.path("a.gz") + " " + dir.path("b.gz") + " > " + dir.path("gzip.gz")), 0);
  ASSERT_EQ(testing::shell("cat " + dir.path("b.pigz.gz") + " " + dir.path("a.pigz.gz") + " > " + dir.path("pigz.gz")), 0);

  struct Case {
    std::string name, gz, want;
  };
  const Case cases[] = {
      {"gzip", testing::readFile(dir.path("gzip.gz")), a + b},
      {"pigz", testing::readFile(dir.path("pigz.gz")), b + a},
      {"mixed", testing::readFile(dir.path("a.gz")) + compress(c) + testing::readFile(dir.path("b.pigz.gz")) +
                    memberWithAllHeaderFields(c),
       a + c + b + c},
      {"empty members", compress("") + compress(c) + compress(""), c},
  };
  for (const Case& k : cases) {
    // One byte at a time forces a refill at every byte; 4093 does not divide the 8192-byte buffer;
    // the largest step is cut to the buffer's size.
    for (std::size_t sourceStep : {std::size_t{1}, std::size_t{4093}, std::size_t{1} << 20}) {
      for (std::size_t readStep : {std::size_t{1}, std::size_t{65536}}) {
        for (bool ahead : {false, true}) {
          // Of the four cases only "empty members", with 1000 bytes of output, still runs with
          // both steps at 1.
          if (sourceStep == 1 && readStep == 1 && k.want.size() > 10000) continue;  // slow and adds nothing
          DribblingSource source(k.gz, sourceStep);
          auto reader = Reader::open(source, {.bufferSize = 8192, .inflateAhead = ahead});
          ASSERT_TRUE(reader) << k.name << ": " << reader.error().str();
          Result<std::string> got = drain(**reader, readStep);
          ASSERT_TRUE(got) << k.name << ": " << got.error().str();
          // Comparing inside EXPECT_TRUE keeps megabytes of sample data out of a failure message.
          EXPECT_TRUE(*got == k.want) << k.name << " source " << sourceStep << " read " << readStep << " ahead " << ahead;
        }
      }
    }
  }
}

TEST(Reader, EndsOnlyAfterTheLastTrailerAndStaysEnded) {
  const std::string gz = compress("hello") + compress(" world");
  stream::ViewSource source(gz);
  auto reader = Reader::open(source);
  ASSERT_TRUE(reader);
  char buffer[64];
  Result<stream::Chunk> c = (*reader)->read(buffer);
  ASSERT_TRUE(c);
  std::string got(buffer, c->count);
  while (!c->end) {
    c = (*reader)->read(buffer);
    ASSERT_TRUE(c) << c.error().str();
    got.append(buffer, c->count);
  }
  EXPECT_EQ(got, "hello world");
  // With inflateAhead on, the slot marked as the end stays current, so this read answers at once
  // and does not wait for a thread that has already returned.
  c = (*reader)->read(buffer);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->count, 0u);
  EXPECT_TRUE(c->end);
}

// ---- damaged input ----

std::string flipped(std::string s, std::size_t at) {
  // The mask is not zero, so the byte is sure to change; `at` must lie inside the string.
  s[at] = static_cast<char>(s[at] ^ 0x5a);
  return s;
}

TEST(Reader, RefusesDamagedInputWithAClearError) {
  const std::string data = SampleData(4).take(3 * kDefaultBlockSize);
  const std::string gz = compress(data, {.threads = 2});
  const std::size_t end = gz.size();
  struct Case {
    const char* name;
    std::string input;
    const ErrorDef* kind;
    const char* text;  // start of the message
  };
  // Offsets count from the end: the CRC fills end - 8 to end - 5 and the length the last four
  // bytes. The CRC is compared first, so the length case leaves it intact. Trailing garbage and
  // zeros are refused at their second byte, whereas five good bytes of a second header read as a
  // cut. In "corrupt data", 0xff as the first deflate byte announces a reserved block type.
  const Case cases[] = {
      {"crc", flipped(gz, end - 8), &ErrChecksum, "gzip: invalid checksum: trailer has "},
      {"length", flipped(gz, end - 2), &ErrLength, "gzip: invalid length: trailer has "},
      {"cut in the header", gz.substr(0, 6), &ErrTruncated, "gzip: unexpected end of input"},
      {"cut in the data", gz.substr(0, end / 2), &ErrTruncated, "gzip: unexpected end of input"},
      {"cut in the trailer", gz.substr(0, end - 3), &ErrTruncated, "gzip: unexpected end of input"},
      {"cut before the trailer", gz.substr(0, end - 8), &ErrTruncated, "gzip: unexpected end of input"},
      {"second member cut", gz + gz.substr(0, 5), &ErrTruncated, "gzip: unexpected end of input"},
      {"trailing garbage", gz + "garbage", &ErrHeader, "gzip: invalid header"},
      {"trailing zeros", gz + std::string(512, '\0'), &ErrHeader, "gzip: invalid header"},
      {"unknown method", flipped(gz, 2), &ErrHeader, "gzip: invalid header: unknown compression method"},
      {"reserved flags", gz.substr(0, 3) + '\x20' + gz.substr(4), &ErrHeader, "gzip: invalid header: reserved flags set"},
      {"corrupt data", gz.substr(0, 10) + "\xff\xff\xff" + gz.substr(13), &ErrData, "gzip: invalid compressed data: "},
  };
  for (const Case& c : cases) {
    for (bool ahead : {false, true}) {
      Result<std::string> got = decompress(c.input, 64 * 1024, {.inflateAhead = ahead});
      ASSERT_FALSE(got) << c.name;
      // Kind and text are checked apart, since a tagged error keeps its kind while carrying a more
      // detailed message; rfind from position 0 tests for a prefix.
      EXPECT_TRUE(got.error().is(*c.kind)) << c.name << ": " << got.error().str();
      EXPECT_EQ(got.error().str().rfind(c.text, 0), 0u) << c.name << ": " << got.error().str();
    }
  }
}

TEST(Reader, RefusesWhatIsNotGzipAtOpen) {
  struct Case {
    const char* name;
    std::string input;
    const ErrorDef* kind;
  };
  // A lone 0x1f could still begin a member, so it counts as truncated, while plain text fails at
  // its second byte. Offset 35 is the low byte of the hand-built header's checksum.
  const Case cases[] = {
      {"empty", "", &ErrTruncated},
      {"plain text", "name,host=a value=1 1\n", &ErrHeader},
      {"one byte", "\x1f", &ErrTruncated},
      {"bad header checksum", flipped(memberWithAllHeaderFields("x"), 35), &ErrHeader},
  };
  for (const Case& c : cases) {
    stream::ViewSource source(c.input);
    auto reader = Reader::open(source);
    ASSERT_FALSE(reader) << c.name;
    EXPECT_TRUE(reader.error().is(*c.kind)) << c.name << ": " << reader.error().str();
  }
}

// A caller that stops at the length it expects (a restore sends exactly the
// recorded size) must still see a damaged trailer: the read that hands out
// the last byte fails instead.
TEST(Reader, TheReadOfTheLastByteHasCheckedTheTrailer) {
  const std::string data = SampleData(6).take(kDefaultBlockSize + 5000);
  // The third of the four CRC bytes, so the data inflates without error and only the trailer check
  // can fail.
  const std::string bad = flipped(compress(data), compress(data).size() - 6);
  for (std::size_t sourceStep : {std::size_t{1}, std::size_t{777}, bad.size()}) {
    for (std::size_t readStep : {std::size_t{1000}, data.size()}) {
      for (bool ahead : {false, true}) {
        DribblingSource source(bad, sourceStep);
        auto reader = Reader::open(source, {.bufferSize = 4096, .inflateAhead = ahead});
        ASSERT_TRUE(reader);
        std::string buffer(readStep, '\0');
        std::size_t total = 0;
        Error failed;
        while (total < data.size()) {
          // The span is cut to what is still expected, so the output is exactly full at the last
          // byte. There Inflater::read must run on without room until it has reached the trailer.
          Result<stream::Chunk> c = (*reader)->read(std::span(buffer).first(std::min(readStep, data.size() - total)));
          if (!c) {
            failed = c.error();
            break;
          }
          total += c->count;
        }
        // If every byte came out without an error, failed is still empty and this check fails.
        EXPECT_TRUE(failed.is(ErrChecksum)) << "source " << sourceStep << " read " << readStep << " ahead " << ahead
                                            << ": got " << total;
      }
    }
  }
}

TEST(Reader, AFailureIsFinalAndTheSourcesErrorPassesUnchanged) {
  class FailingSource final : public stream::Source {
   public:
    explicit FailingSource(std::string prefix) : prefix_(std::move(prefix)) {}
    Result<stream::Chunk> read(std::span<char> buffer) override {
      // The error comes only once the prefix is used up, and no chunk reports an end, so the
      // reader must pass on this error instead of ErrTruncated.
      if (prefix_.empty()) return fail(Error::message("read archive: input/output error"));
      const std::size_t n = prefix_.copy(buffer.data(), buffer.size());
      prefix_.erase(0, n);
      return stream::Chunk{n, false};
    }

   private:
    std::string prefix_;
  };
  const std::string gz = compress(SampleData(8).take(100000));
  for (bool ahead : {false, true}) {
    FailingSource source(gz.substr(0, gz.size() / 2));
    auto reader = Reader::open(source, {.inflateAhead = ahead});
    ASSERT_TRUE(reader);
    Result<std::string> got = drain(**reader, 4096);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().str(), "read archive: input/output error");
    char buffer[16];
    // The inflating thread has returned by now; the failed slot stays current, or without the
    // thread the Inflater keeps its error, so the read repeats it without touching the source.
    Result<stream::Chunk> again = (*reader)->read(buffer);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().str(), "read archive: input/output error");
  }
}

// A reader dropped halfway, its inflating thread waiting for room, ends.
TEST(Reader, DroppingAReaderHalfwayStopsItsInflatingThread) {
  const std::string gz = compress(SampleData(10).take(4 * kDefaultBlockSize));
  stream::ViewSource source(gz);
  auto reader = Reader::open(source, {.bufferSize = 4096, .inflateAhead = true});
  ASSERT_TRUE(reader);
  // Takes only part of the first slot, which therefore stays with the caller; the thread can fill
  // the other two 4096-byte slots and then has to wait.
  char buffer[100];
  ASSERT_TRUE((*reader)->read(buffer));
  // Resets the unique_ptr inside the Result. The destructor sets stopping_, wakes the thread and
  // joins it, so a missed wake-up would hang the test here.
  reader->reset();
}

}  // namespace
}  // namespace korvand::pgzip
