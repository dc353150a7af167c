// A hand-driven Raft connection for the tests: it dials from a chosen local
// host, names whatever address it likes in the handshake and writes raw
// frames, as a hostile or broken peer would.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <openssl/rand.h>

#include "meta/consensus/transport.h"

namespace korvand::meta::consensus::testing {

class RawPeer {
 public:
  // Connects from `fromHost` to `to` ("host:port") and runs the dialler's
  // side of the handshake naming `claimed`. ok() tells whether it passed.
  RawPeer(boost::asio::io_context& context, const std::string& fromHost, const std::string& to,
          const std::string& secret, const std::string& claimed)
      : socket_(context) {
    namespace asio = boost::asio;
    auto colon = to.rfind(':');
    asio::ip::tcp::endpoint remote(asio::ip::make_address(to.substr(0, colon)),
                                   static_cast<unsigned short>(std::stoi(to.substr(colon + 1))));
    boost::system::error_code ec;
    socket_.open(remote.protocol(), ec);
    if (!ec) socket_.bind({asio::ip::make_address(fromHost), 0}, ec);
    if (!ec) socket_.connect(remote, ec);
    if (ec) return;
    std::string nonce(32, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), 32);
    std::string hello(1, static_cast<char>(kMuxHeader));
    hello += "KRFT";
    hello.push_back(1);
    hello.push_back(static_cast<char>(claimed.size() >> 8));
    hello.push_back(static_cast<char>(claimed.size()));
    hello += claimed + nonce;
    asio::write(socket_, asio::buffer(hello), ec);
    std::string reply(64, '\0');
    if (!ec) asio::read(socket_, asio::buffer(reply), ec);
    if (ec) return;
    std::string serverNonce = reply.substr(0, 32);
    asio::write(socket_, asio::buffer(raftHandshakeMac(secret, "client", serverNonce, nonce, claimed)), ec);
    char ack = 1;
    if (!ec) asio::read(socket_, asio::buffer(&ack, 1), ec);
    ok_ = !ec && ack == 0;
  }

  bool ok() const { return ok_; }

  // Writes a frame's length (big-endian) and then `body`, which may be
  // shorter than the length says.
  bool writeFrame(uint32_t length, const std::string& body) {
    std::string out;
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>(length >> (8 * i)));
    out += body;
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(out), ec);
    return !ec;
  }
  bool writeFrame(const std::string& body) { return writeFrame(static_cast<uint32_t>(body.size()), body); }

  // True once the other side has closed the connection.
  bool closedByPeer() {
    char byte;
    boost::system::error_code ec;
    boost::asio::read(socket_, boost::asio::buffer(&byte, 1), ec);
    return static_cast<bool>(ec);
  }

 private:
  boost::asio::ip::tcp::socket socket_;
  bool ok_ = false;
};

}  // namespace korvand::meta::consensus::testing
