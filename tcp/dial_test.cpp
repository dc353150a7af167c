/*
 * Runs Dial against a real acceptor on the loopback interface and checks the bytes, error texts
 * and timing a caller sees. The fixture's `dial` blocks the test thread while the coroutine runs
 * on the pool. The kernel completes connections into the listen backlog, so a plain dial succeeds
 * before `accept` is called. Tests that need the peer to answer a handshake run
 * `serveOneTlsConnection` on a second thread beside the dial.
 */
#include "tcp/dial.h"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "pkg/iopool/iopool.h"
#include "tcp/socket_conn.h"
#include "tests/support/network.h"

namespace korvand::tcp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class DialTest : public ::testing::Test {
 protected:
  // Declared before the acceptor, which uses its executor, and therefore destroyed after it.
  iopool::IoPool pool{2};
  asio::ip::tcp::acceptor acceptor = testsupport::loopbackAcceptor(pool.executor());
  std::string address = formatEndpoint(acceptor.local_endpoint());
  uint16_t port = acceptor.local_endpoint().port();

  Result<ConnPtr> dial(const std::string& to, uint8_t headerByte, asio::ssl::context* tls = nullptr,
                       std::chrono::nanoseconds timeout = 10s) {
    return pool.runSync(Dial(pool.executor(), to, headerByte, tls, timeout));
  }
};

TEST_F(DialTest, HeaderByteIsTheOnlyByteBeforeTheCallersData) {
  auto dialled = dial(address, 5);
  ASSERT_TRUE(dialled.has_value()) << dialled.error().text();
  ASSERT_TRUE(pool.runSync((*dialled)->writeAll(asio::buffer(std::string("xy")))).ok());
  (*dialled)->close();

  // The dial and the write are already done; their bytes wait in the socket buffers. The close
  // above produces the eof that ends the read below.
  auto server = acceptor.accept();
  std::string received;
  boost::system::error_code ec;
  asio::read(server, asio::dynamic_buffer(received), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(received, std::string("\x05xy", 3));
}

TEST_F(DialTest, FailuresNameTheAddress) {
  auto closedPort = address;
  acceptor.close();
  struct Case {
    std::string address;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{
           {closedPort, "dial tcp " + closedPort + ": Connection refused"},
           {"127.0.0.1", "dial tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
           {"::1:80", "dial tcp ::1:80: address ::1:80: too many colons in address"},
       }) {
    auto dialled = dial(c.address, 4);
    ASSERT_FALSE(dialled.has_value()) << c.address;
    EXPECT_EQ(dialled.error().text(), c.expected);
  }
}

TEST_F(DialTest, TimeoutCoversTheTlsHandshake) {
  auto client = testsupport::verifyingClientContext();
  // Taken before the dial, so the time measured below contains the whole 200ms limit.
  auto started = std::chrono::steady_clock::now();
  // The peer accepts (in the backlog) but never answers the handshake.
  auto dialled = dial(address, 8, client.get(), 200ms);
  ASSERT_FALSE(dialled.has_value());
  EXPECT_EQ(dialled.error().text(), "dial tcp " + address + ": i/o timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
}

// A TLS server on the test acceptor that answers one handshake and echoes
// the first byte back.
std::future<void> serveOneTlsConnection(asio::ip::tcp::acceptor& acceptor, asio::ssl::context& context) {
  // The calls inside block, hence the separate thread. The lambda holds references: acceptor and
  // context must outlive the returned future.
  return std::async(std::launch::async, [&] {
    asio::ssl::stream<asio::ip::tcp::socket> stream(acceptor.accept(), context);
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    char byte = 0;
    asio::read(stream, asio::buffer(&byte, 1), ec);
    if (!ec) asio::write(stream, asio::buffer(&byte, 1), ec);
  });
}

TEST_F(DialTest, TlsServerIsVerifiedByNameOrAddress) {
  auto server = testsupport::serverContext();
  auto client = testsupport::verifyingClientContext();
  for (std::string host : {"localhost", "127.0.0.1"}) {
    auto served = serveOneTlsConnection(acceptor, *server);
    auto dialled = dial(host + ":" + std::to_string(port), 8, client.get());
    ASSERT_TRUE(dialled.has_value()) << host << ": " << dialled.error().text();
    EXPECT_TRUE((*dialled)->isTLS());
    char echoed = 0;
    EXPECT_TRUE(pool.runSync((*dialled)->readFull(asio::buffer(&echoed, 1))).ok());
    // This is the header byte itself: Dial wrote it inside the TLS stream, and the server echoed
    // the first byte it decrypted.
    EXPECT_EQ(echoed, '\x08');
    (*dialled)->close();
    // The next round accepts on the same acceptor, so this thread has to finish first.
    served.wait();
  }
}

TEST_F(DialTest, TlsServerWithAnUntrustedCertificateIsRefused) {
  auto server = testsupport::serverContext();
  // No certificate authority is loaded, so with verify_peer set the server's chain cannot reach a
  // trusted root.
  asio::ssl::context trustsNobody(asio::ssl::context::tls_client);
  trustsNobody.set_verify_mode(asio::ssl::verify_peer);
  auto served = serveOneTlsConnection(acceptor, *server);
  auto dialled = dial(address, 8, &trustsNobody);
  ASSERT_FALSE(dialled.has_value());
  // Only the prefix is compared; the rest is the wording of the underlying TLS failure.
  EXPECT_TRUE(dialled.error().text().starts_with("dial tcp " + address + ": tls handshake: ")) << dialled.error().text();
  served.wait();
}

}  // namespace
}  // namespace korvand::tcp
