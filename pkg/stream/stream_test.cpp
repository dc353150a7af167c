/*
 * Exercises the copy loop and the in-memory and descriptor streams. Two local fakes provide
 * awkward peers: a source that hands out small pieces and may fail once drained, and a sink with
 * limited room. The pipe test puts writer and reader on separate threads.
 */
#include "pkg/stream/stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/stream/fd.h"

namespace korvand::stream {
namespace {

// Gives its bytes a few at a time and then fails, or ends, as told.
class StutteringSource final : public Source {
 public:
  StutteringSource(std::string data, std::size_t step, Error failure = {})
      : data_(std::move(data)), step_(step), failure_(std::move(failure)) {}
  Result<Chunk> read(std::span<char> buffer) override {
    if (data_.empty()) {
      if (failure_) return fail(failure_);
      return Chunk{0, true};
    }
    const std::size_t n = std::min({buffer.size(), step_, data_.size()});
    data_.copy(buffer.data(), n);
    data_.erase(0, n);
    // The end never comes with the last bytes here, unlike in ViewSource, so copy also meets a
    // final chunk that is empty.
    return Chunk{n, false};
  }

 private:
  std::string data_;
  std::size_t step_;
  Error failure_;
};

// Takes at most `room` bytes in all, then refuses.
class FullSink final : public Sink {
 public:
  explicit FullSink(std::size_t room) : room_(room) {}
  Written write(std::string_view bytes) override {
    // With room for 5 and 8 bytes offered, n is 5: those are kept and reported along with the
    // error.
    const std::size_t n = std::min(room_, bytes.size());
    data.append(bytes.substr(0, n));
    room_ -= n;
    if (n < bytes.size()) return {n, Error::message("no space left on device")};
    return {n, {}};
  }
  std::string data;

 private:
  std::size_t room_;
};

TEST(Copy, CopiesUntilTheSourceEnds) {
  std::array<char, 4> buffer{};
  // Steps below, equal to and above the buffer size; with 100 the buffer is the limit and 17 bytes
  // arrive as 4, 4, 4, 4, 1.
  for (std::size_t step : {1u, 3u, 4u, 100u}) {
    StutteringSource from("abcdefghijklmnopq", step);
    StringSink to;
    Result<uint64_t> n = copy(from, to, buffer);
    ASSERT_TRUE(n) << n.error().str();
    EXPECT_EQ(*n, 17u);
    EXPECT_EQ(to.data(), "abcdefghijklmnopq");
  }
}

TEST(Copy, StopsAtTheFirstReadOrWriteError) {
  std::array<char, 8> buffer{};
  StutteringSource failing("abcdef", 2, Error::message("connection reset"));
  StringSink to;
  Result<uint64_t> n = copy(failing, to, buffer);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().str(), "connection reset");
  // What was read before the failure has already been written, in three chunks of two.
  EXPECT_EQ(to.data(), "abcdef");

  ViewSource from("abcdefghij");
  FullSink full(5);
  // The first chunk holds 8 of the 10 bytes, so the first write already fails part way.
  n = copy(from, full, buffer);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().str(), "no space left on device");
  EXPECT_EQ(full.data, "abcde");
}

TEST(ViewSource, EndsWithItsLastBytesAndStaysEnded) {
  ViewSource empty("");
  std::array<char, 4> buffer{};
  Result<Chunk> c = empty.read(buffer);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->count, 0u);
  EXPECT_TRUE(c->end);

  ViewSource five("12345");
  c = five.read(buffer);
  EXPECT_EQ(c->count, 4u);
  EXPECT_FALSE(c->end);
  c = five.read(buffer);
  EXPECT_EQ(c->count, 1u);
  EXPECT_TRUE(c->end);
  c = five.read(buffer);
  EXPECT_EQ(c->count, 0u);
  EXPECT_TRUE(c->end);
}

TEST(FdStreams, CarryBytesThroughAPipeAndNameTheDescriptorInErrors) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string payload(300000, 'p');  // more than a pipe holds at once
  // Needs its own thread, since a blocking write larger than the pipe waits for a reader. Closing
  // the write end there lets the reader see the end.
  std::thread writer([&] {
    FdSink sink(fds[1], "pipe");
    Written w = sink.write(payload);
    EXPECT_FALSE(w.error);
    EXPECT_EQ(w.accepted, payload.size());
    ::close(fds[1]);
  });
  FdSource source(fds[0], "pipe");
  StringSink got;
  std::array<char, 4096> buffer{};
  Result<uint64_t> n = copy(source, got, buffer);
  // Joined before the assertion below, which may leave the test early; destroying a joinable
  // thread would terminate the program.
  writer.join();
  ::close(fds[0]);
  ASSERT_TRUE(n) << n.error().str();
  EXPECT_EQ(got.data(), payload);

  // The descriptor is valid but not open for writing, so the write fails with EBADF.
  const int readOnly = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(readOnly, 0);
  FdSink refused(readOnly, "/dev/null");
  Written w = refused.write("x");
  ::close(readOnly);
  EXPECT_EQ(w.accepted, 0u);
  EXPECT_EQ(w.error.str(), "write /dev/null: Bad file descriptor");
}

}  // namespace
}  // namespace korvand::stream
