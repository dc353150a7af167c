// Test helpers of the yamux package: a session on one end of a loopback
// connection and, on the other end, a scripted peer that reads and writes raw
// frames with blocking calls bounded by a time limit, so no test can hang.
#pragma once

#include "tests/support/network.h"
#include "tcp/testing/memory_conn.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logger/line_logger.h"
#include "pkg/iopool/iopool.h"
#include "yamux/header.h"
#include "yamux/session.h"

namespace korvand::yamux {

// Reaches into a session and its streams where the wire cannot show a rule.
struct SessionTestPeer {
  static void setNextStreamID(Session& session, uint32_t id) { session.nextStreamID_.store(id); }
  static Error shutdownErr(Session& session) { return session.shutdownErr(); }
  // Run on the session's strand.
  static streamState state(Stream& stream);
  static void setState(Stream& stream, streamState state);
  static std::size_t bufferCapacity(Stream& stream);
  static uint32_t sendWindow(Stream& stream);
};

namespace testing {

using namespace std::chrono_literals;

// Log lines of a session, collected for assertions.
using testsupport::LogCapture;
using tcp::testing::MemoryConn;

// The defaults without the keep-alive task, whose pings would interleave with
// a scripted exchange.
Config quietConfig();
std::string hex(const std::string& bytes);

std::string frame(uint8_t type, uint16_t flags, uint32_t streamID, uint32_t length, const std::string& body = "");

// The raw end of the connection.
class FakePeer {
 public:
  FakePeer(int fd, std::chrono::milliseconds limit) : fd_(fd), limit_(limit) {}
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  void send(const std::string& bytes);
  void sendFrame(uint8_t type, uint16_t flags, uint32_t streamID, uint32_t length, const std::string& body = "") {
    send(frame(type, flags, streamID, length, body));
  }
  // Exactly `n` bytes, or fewer when the connection ends or the limit passes.
  std::string read(std::size_t n);
  // The next frame's header (and body for data frames); none at the end.
  struct Frame {
    header hdr;
    std::string body;
  };
  std::optional<Frame> readFrame();
  // True when the connection ends within the limit with no more bytes.
  bool readsEOF();
  void close();

 private:
  int fd_;
  std::chrono::milliseconds limit_;
};

// A session on a two-thread pool, talking to a FakePeer over loopback.
struct PeerSetup {
  explicit PeerSetup(Config config = DefaultConfig(), bool client = true);
  ~PeerSetup();

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return pool.runSync(std::move(task));
  }
  // The reason the session ended, waiting for the end.
  Error waitForEnd();

  iopool::IoPool pool{2};
  LogCapture logs;
  SessionPtr session;
  std::unique_ptr<FakePeer> peer;
};

// Two sessions, client and server, over one loopback connection.
struct PairSetup {
  explicit PairSetup(Config config = DefaultConfig(), int threads = 2);
  ~PairSetup();
  iopool::IoPool pool;
  LogCapture logs;
  SessionPtr client, server;
};

}  // namespace testing
}  // namespace korvand::yamux
