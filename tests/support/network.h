// Test support for the packages that talk over sockets, from the HTTP core
// up: a self-signed certificate made at test time, a log sink the tests can
// wait on, and loopback sockets.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "logger/line_logger.h"

struct ssl_ctx_st;

namespace korvand::testsupport {

// A key and a self-signed certificate for "localhost" and 127.0.0.1.
struct TestCertificate {
  std::string certificatePem;
  std::string privateKeyPem;
};
const TestCertificate& testCertificate();

std::unique_ptr<boost::asio::ssl::context> serverContext();
// Verifies the server against the test certificate.
std::unique_ptr<boost::asio::ssl::context> verifyingClientContext();
// The same two for a context known only by its OpenSSL handle.
void presentTestCertificate(ssl_ctx_st* ctx);
void trustTestCertificate(ssl_ctx_st* ctx);

// Collects the lines of a logger::LineLogger.
class LogCapture {
 public:
  logger::LineLogger logger(std::string prefix = "[tcp] ");
  // A sink for a logger::LineLogger made elsewhere (a session's LogOutput).
  logger::LineLogger::Sink sink();
  // The first line containing `text`, waiting up to `timeout` for it; empty
  // when none came.
  std::string waitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<std::string> lines() const;
  bool contains(const std::string& text) const;

 private:
  struct Shared {
    mutable std::mutex mu;  // guards lines
    std::condition_variable added;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// An acceptor listening on 127.0.0.1 with a port the system picks.
boost::asio::ip::tcp::acceptor loopbackAcceptor(const boost::asio::any_io_executor& executor);


// A blocking POSIX client socket on 127.0.0.1 with a receive limit, so that a
// test waiting for the server to close it can never hang.
class RawClient {
 public:
  explicit RawClient(const std::string& address, std::chrono::milliseconds receiveLimit = std::chrono::seconds(10));
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void send(const std::string& bytes);
  // The same, unless the server has closed the connection: false once a
  // send meets its end.
  bool sendUnlessClosed(const std::string& bytes);
  // Everything received until the server closes the connection (`closed`) or
  // the receive limit passes.
  struct Received {
    std::string bytes;
    bool closed = false;
  };
  Received readUntilClosed();
  std::string readExactly(std::size_t n);
  // A message's head, up to and with the blank line that ends it; what came
  // before the server closed the connection or the receive limit passed,
  // if either came first.
  std::string readHead();
  std::string localAddress() const;
  void close();

 private:
  int fd_ = -1;
};

}  // namespace korvand::testsupport
