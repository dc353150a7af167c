/*
 * Tests the frame readers and writers against exact bytes and exact error texts, giving the
 * connection form and the buffer form the same input where both apply. Coroutines run to their end
 * on a private io_context, with MemoryConn supplying the input and collecting the output. Record
 * plays the caller's type and counts its decodes, which shows whether a refused frame ever reached
 * it. Two tests limit memory use through largestAllocation, a process-wide maximum that they reset
 * before the reads they measure.
 */
#include "tlv/tlv.h"

#include <algorithm>
#include <limits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tcp/testing/memory_conn.h"
#include "tlv/testing/allocation.h"

namespace korvand::tlv {
namespace {

namespace asio = boost::asio;

using tcp::testing::MemoryConn;

// Drives one coroutine to completion on the calling thread. io.run() returns when no work is left,
// so the future is ready by then; get() also rethrows anything the coroutine threw.
template <typename T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return result.get();
}

// Takes ints so that values such as 0xFF and embedded zeros can be listed directly; a string
// literal would end at its first zero.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// A record that keeps the value it was given, or fails with `failure`.
struct Record final : Marshaler, Unmarshaler {
  Result<std::string> marshalBinary() const override {
    if (failure) return fail(failure);
    return value;
  }
  Error unmarshalBinary(std::string_view v) override {
    // Count and value are recorded even when failure is set, so a test can tell a record that
    // rejected its value from one that was never called.
    ++decoded;
    value = std::string(v);
    return failure;
  }
  std::string value;
  Error failure;
  int decoded = 0;
};

inline const ErrorDef ErrBadRecord{"bad record"};

// ---- Writing ----

TEST(TlvWrite, FrameIsTheTypeTheBigEndianLengthAndTheValue) {
  // 0x11 is 17, the type passed to each writer below; all four ways of writing must give these
  // same 12 bytes.
  const std::string expected = bytes({0x11, 0, 0, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c'});

  std::string buffer;
  WriteTLV(buffer, 17, "abc");
  EXPECT_EQ(buffer, expected);

  MemoryConn conn;
  ASSERT_TRUE(run(WriteTLV(conn, 17, "abc")).ok());
  EXPECT_EQ(conn.written(), expected);
  EXPECT_EQ(conn.writes(), 3);  // type, length, value

  Record record;
  record.value = "abc";
  MemoryConn encoded;
  ASSERT_TRUE(run(EncodeTLV(encoded, 17, record)).ok());
  EXPECT_EQ(encoded.written(), expected);
  std::string encodedBuffer;
  ASSERT_TRUE(EncodeTLV(encodedBuffer, 17, record).ok());
  EXPECT_EQ(encodedBuffer, expected);
}

TEST(TlvWrite, LengthUsesAllEightBytes) {
  std::string buffer;
  // 0x010203 is 66051, a length whose three low bytes all differ, so a swapped or dropped byte
  // would show.
  WriteLV(buffer, std::string(0x010203, 'x'));
  EXPECT_EQ(buffer.substr(0, 8), bytes({0, 0, 0, 0, 0, 0x01, 0x02, 0x03}));
}

TEST(TlvWrite, EachFailedWriteNamesThePartOfTheFrame) {
  // A frame takes three writes, so failing the first, second or third one hits the type, the
  // length or the value.
  for (auto [failing, text] : {std::pair{1, "write message type: broken pipe"},
                               std::pair{2, "write message size: broken pipe"},
                               std::pair{3, "write message value: broken pipe"}}) {
    MemoryConn conn;
    conn.failWrite(failing);
    EXPECT_EQ(run(WriteTLV(conn, 1, "v")).text(), text);
  }
}

TEST(TlvWrite, EncodingFailureComesBackUnchangedAfterTheLoneTypeByte) {
  Record record;
  record.failure = ErrBadRecord;
  MemoryConn conn;
  Error err = run(EncodeTLV(conn, 17, record));
  EXPECT_TRUE(err.is(ErrBadRecord));
  EXPECT_EQ(err.text(), "bad record");
  // Only the type byte went out: the record failed before the length was written.
  EXPECT_EQ(conn.written(), "\x11");

  std::string buffer;
  EXPECT_TRUE(EncodeTLV(buffer, 17, record).is(ErrBadRecord));
  EXPECT_EQ(buffer, "\x11");
}

// ---- Reading ----

TEST(TlvRead, FrameFollowedByMoreDataIsReadExactly) {
  const std::string first = bytes({0x07, 0, 0, 0, 0, 0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o'});
  // The shortest possible frame, nine bytes with no value, placed in the middle to show that
  // reading goes on correctly after it.
  const std::string second = bytes({0x08, 0, 0, 0, 0, 0, 0, 0, 0});
  const std::string stream = first + second + "tail";

  MemoryConn conn(stream);
  auto frame = run(ReadTLV(conn));
  ASSERT_TRUE(frame.has_value()) << frame.error().text();
  EXPECT_EQ(frame->type, 7);
  EXPECT_EQ(frame->value, "hello");
  // Thirteen bytes must remain, the nine of the second frame and the four of "tail"; fewer would
  // mean the reader took more than its frame.
  EXPECT_EQ(conn.unread(), second.size() + 4);

  std::string_view in = stream;
  auto buffered = ReadTLV(in);
  ASSERT_TRUE(buffered.has_value());
  EXPECT_EQ(buffered->value, "hello");
  // The first frame is 14 bytes: one for the type, eight for the length and five for "hello".
  EXPECT_EQ(in.size(), stream.size() - 14);
  auto empty = ReadTLV(in);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->type, 8);
  EXPECT_EQ(empty->value, "");
  EXPECT_EQ(in, "tail");
}

TEST(TlvRead, ZeroLengthDecodesARecordWithNoFields) {
  const std::string frame = bytes({0x2A, 0, 0, 0, 0, 0, 0, 0, 0});
  Record streamed;
  MemoryConn conn(frame);
  auto type = run(DecodeTLV(conn, streamed));
  ASSERT_TRUE(type.has_value()) << type.error().text();
  EXPECT_EQ(*type, 0x2A);
  // An empty value still has to reach the record exactly once, rather than being treated as
  // nothing to decode.
  EXPECT_EQ(streamed.decoded, 1);
  EXPECT_EQ(streamed.value, "");

  Record buffered;
  std::string_view in = frame;
  ASSERT_EQ(DecodeTLV(in, buffered), 0x2A);
  EXPECT_EQ(buffered.decoded, 1);
  EXPECT_TRUE(in.empty());
}

TEST(TlvRead, DecodingFailureComesBackUnchanged) {
  const std::string frame = bytes({0x01, 0, 0, 0, 0, 0, 0, 0, 1, 'x'});
  Record record;
  record.failure = ErrBadRecord;
  MemoryConn conn(frame);
  auto type = run(DecodeTLV(conn, record));
  ASSERT_FALSE(type.has_value());
  EXPECT_TRUE(type.error().is(ErrBadRecord));
  // The value arrived whole and was handed over; the error came from the record itself, and so
  // carries no "read message" prefix.
  EXPECT_EQ(record.value, "x");

  // DecodeLV expects the length first, so the type byte is cut off.
  std::string_view in = std::string_view(frame).substr(1);  // the length and the value
  EXPECT_TRUE(DecodeLV(in, record).is(ErrBadRecord));
}

struct BadFrame {
  const char* name;
  std::string bytes;
  std::string error;
};

// Every way a frame can be cut short or lie about its length, with the text
// both forms must give. The stream form is also fed one byte per read, so
// that "EOF" and "unexpected EOF" cannot depend on how bytes arrive.
const std::vector<BadFrame>& badFrames() {
  static const std::vector<BadFrame> cases = {
      {"empty stream", "", "read message type: EOF"},
      {"type only", bytes({0x11}), "read message size: EOF"},
      {"three length bytes", bytes({0x11, 0, 0, 0}), "read message size: unexpected EOF"},
      {"seven length bytes", bytes({0x11, 0, 0, 0, 0, 0, 0, 0}), "read message size: unexpected EOF"},
      {"no value", bytes({0x11, 0, 0, 0, 0, 0, 0, 0, 5}), "read message value: EOF"},
      {"part of the value", bytes({0x11, 0, 0, 0, 0, 0, 0, 0, 5, 'a', 'b'}), "read message value: unexpected EOF"},
      {"all but the last value byte", bytes({0x11, 0, 0, 0, 0, 0, 0, 0, 5, 'a', 'b', 'c', 'd'}),
       "read message value: unexpected EOF"},
      {"minus one", bytes({0x11, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       "negative message size is invalid: -1"},
      {"most negative", bytes({0x11, 0x80, 0, 0, 0, 0, 0, 0, 0}),
       "negative message size is invalid: -9223372036854775808"},
      {"exactly 1 GiB", bytes({0x11, 0, 0, 0, 0, 0x40, 0, 0, 0, 'x'}),
       "max message size of 1073741824 exceeded: 1073741824"},
      {"largest positive", bytes({0x11, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       "max message size of 1073741824 exceeded: 9223372036854775807"},
      // One byte short of 1 GiB passes the check and fails only for want of
      // the value.
      {"1 GiB minus one, no value", bytes({0x11, 0, 0, 0, 0, 0x3F, 0xFF, 0xFF, 0xFF}), "read message value: EOF"},
      {"1 GiB minus one, some value", bytes({0x11, 0, 0, 0, 0, 0x3F, 0xFF, 0xFF, 0xFF, 'a', 'b', 'c'}),
       "read message value: unexpected EOF"},
  };
  return cases;
}

TEST(TlvRead, BadFramesFailWithTheTextOfTheirPart) {
  for (const auto& c : badFrames()) {
    SCOPED_TRACE(c.name);
    // The first chunk size puts no limit on a read; the second delivers single bytes.
    for (std::size_t chunk : {std::numeric_limits<std::size_t>::max(), std::size_t{1}}) {
      MemoryConn conn(c.bytes);
      conn.setReadChunk(chunk);
      auto frame = run(ReadTLV(conn));
      ASSERT_FALSE(frame.has_value());
      EXPECT_EQ(frame.error().text(), c.error);

      Record record;
      MemoryConn decodeConn(c.bytes);
      decodeConn.setReadChunk(chunk);
      auto type = run(DecodeTLV(decodeConn, record));
      ASSERT_FALSE(type.has_value());
      EXPECT_EQ(type.error().text(), c.error);
      // Each of these frames fails before its value is complete, so the record must not have been
      // called.
      EXPECT_EQ(record.decoded, 0);
    }

    std::string_view in = c.bytes;
    auto frame = ReadTLV(in);
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(frame.error().text(), c.error);
    // The same view is then given to DecodeTLV, which works only because the failed read left it
    // where it was.
    EXPECT_EQ(in.size(), c.bytes.size());  // nothing consumed
    Record record;
    auto type = DecodeTLV(in, record);
    ASSERT_FALSE(type.has_value());
    EXPECT_EQ(type.error().text(), c.error);
  }
}

TEST(TlvRead, StreamFailureOtherThanEndOfStreamIsWrapped) {
  // Two of the eight length bytes arrive before the error, so it must be reported against the size
  // and keep its own text instead of becoming an end of stream.
  MemoryConn conn(bytes({0x11, 0, 0}));
  conn.setEndOfInput(Error::message("connection reset by peer"));
  auto frame = run(ReadTLV(conn));
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().text(), "read message size: connection reset by peer");
}

TEST(TlvRead, LargeClaimWithoutItsBodyKeepsMemorySmall) {
  // Claims 1 GiB minus one byte but carries only 1000, so reserving the claimed length up front
  // would show in the recorded maximum.
  const std::string claim = bytes({0x11, 0, 0, 0, 0, 0x3F, 0xFF, 0xFF, 0xFF}) + std::string(1000, 'v');
  testing::largestAllocation = 0;
  MemoryConn conn(claim);
  conn.setReadChunk(100);
  auto frame = run(ReadTLV(conn));
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().text(), "read message value: unexpected EOF");

  // The buffer form compares the claim with the bytes at hand before it copies anything, so it has
  // to stay under the same 1 MiB ceiling.
  std::string_view in = claim;
  EXPECT_FALSE(ReadTLV(in).has_value());
  EXPECT_LT(testing::largestAllocation.load(), std::size_t{1} << 20);
}

TEST(TlvRead, ALengthOverTheCallersBoundIsRefusedBeforeTheValue) {
  const std::string value(100, 'v');
  MemoryConn writer;
  ASSERT_TRUE(run(WriteTLV(writer, 9, value)).ok());
  // 99 is one less than the value's length and so the closest bound that refuses it; 0 accepts
  // only empty values.
  for (int64_t bound : {int64_t{99}, int64_t{0}}) {
    SCOPED_TRACE(bound);
    MemoryConn conn(writer.written());
    auto frame = run(ReadTLV(conn, bound));
    ASSERT_FALSE(frame.has_value());
    EXPECT_TRUE(frame.error().is(ErrValueTooLarge));
    EXPECT_EQ(frame.error().text(), fmt::format("message size of 100 exceeds the bound of {}", bound));
    // All 100 bytes of the value are still waiting, though the type and length have been taken.
    EXPECT_EQ(conn.unread(), value.size());  // nothing of the value was read

    Record record;
    MemoryConn decodeConn(writer.written());
    EXPECT_TRUE(run(DecodeTLV(decodeConn, record, bound)).error().is(ErrValueTooLarge));
    EXPECT_EQ(record.decoded, 0);
  }
  // The bound is the longest value accepted; the frame limit still holds above it.
  MemoryConn exact(writer.written());
  // A bound equal to the length is accepted, since only a longer value is refused.
  auto frame = run(ReadTLV(exact, 100));
  ASSERT_TRUE(frame.has_value()) << frame.error().text();
  EXPECT_EQ(frame->value, value);
  // 0x40000000 is 1073741824, the first length past the fixed limit; even the largest possible
  // bound does not lift that limit.
  MemoryConn huge(bytes({0x11, 0, 0, 0, 0, 0x40, 0, 0, 0}));
  EXPECT_EQ(run(ReadTLV(huge, std::numeric_limits<int64_t>::max())).error().text(),
            "max message size of 1073741824 exceeded: 1073741824");
}

// A connection in front of `inner` that records the most room the reader
// offered for one read.
class WatchedConn final : public tcp::Conn {
 public:
  explicit WatchedConn(MemoryConn& inner) : inner_(inner) {}
  asio::awaitable<Result<std::size_t>> readSome(asio::mutable_buffer buffer) override {
    // Neither wrapper is a coroutine itself: the size is noted when the call is made, and the
    // inner connection's awaitable is handed on.
    largestOffer = std::max(largestOffer, buffer.size());
    return inner_.readSome(buffer);
  }
  asio::awaitable<Result<std::size_t>> writeSome(asio::const_buffer buffer) override {
    return inner_.writeSome(buffer);
  }
  void close() override { inner_.close(); }
  asio::any_io_executor executor() override { return inner_.executor(); }
  std::string localAddress() const override { return inner_.localAddress(); }
  std::string remoteAddress() const override { return inner_.remoteAddress(); }
  bool isTLS() const override { return false; }

  std::size_t largestOffer = 0;

 private:
  MemoryConn& inner_;
};

TEST(TlvRead, AValueIsTakenInAsItArrivesNeverAheadOfIt) {
  // 3 MiB of a claimed 1 GiB, arriving 10,000 bytes at a time: the reader
  // never lays out (and so never touches) more than a small window past
  // what came, and what it reserves follows what came.
  const std::size_t sent = 3 << 20;
  // The source makes its 3 MiB string before the maximum is reset, so the test's own data does not
  // count against the reader.
  MemoryConn source(bytes({0x11, 0, 0, 0, 0, 0x3F, 0xFF, 0xFF, 0xFF}) + std::string(sent, 'v'));
  source.setReadChunk(10000);
  WatchedConn conn(source);
  testing::largestAllocation = 0;
  auto frame = run(ReadTLV(conn));
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().text(), "read message value: unexpected EOF");
  const std::size_t window = std::size_t{256} << 10;
  EXPECT_LE(conn.largestOffer, window);
  // By doubling from 256 KiB the reader reaches a capacity of 4 MiB for these 3 MiB, well within
  // the 6.25 MiB allowed and far from the 1 GiB claimed.
  EXPECT_LE(testing::largestAllocation.load(), 2 * sent + window);
}

TEST(TlvRead, ValuesOfEverySizeSurviveTheRoundTrip) {
  // Sizes around the reader's first buffer and its doublings.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536},
                           std::size_t{65537}, std::size_t{131073}, std::size_t{1000003}}) {
    SCOPED_TRACE(size);
    std::string value(size, '\0');
    // i * 7 alone repeats every 256 bytes, so a block misplaced by a whole 262144-byte window
    // would go unnoticed. Over that distance i / 251 moves by 1044 or 1045, which changes each
    // byte by 20 or 21.
    for (std::size_t i = 0; i < size; ++i) value[i] = static_cast<char>(i * 7 + i / 251);
    MemoryConn writer;
    ASSERT_TRUE(run(WriteTLV(writer, 9, value)).ok());

    MemoryConn reader(writer.written());
    // 7777 does not divide the window size, so the last read of a full window is a short one and
    // the loop's offsets are tested at uneven positions.
    reader.setReadChunk(7777);
    auto frame = run(ReadTLV(reader));
    ASSERT_TRUE(frame.has_value()) << frame.error().text();
    EXPECT_EQ(frame->type, 9);
    // Compared inside EXPECT_TRUE so that a mismatch does not print up to a million bytes.
    EXPECT_TRUE(frame->value == value);

    std::string wire = writer.written();
    std::string_view in = wire;
    auto buffered = ReadTLV(in);
    ASSERT_TRUE(buffered.has_value());
    EXPECT_TRUE(buffered->value == value);
    EXPECT_TRUE(in.empty());
  }
}

}  // namespace
}  // namespace korvand::tlv
