// The Raft transport between meta nodes: a stream layer over the cluster TCP
// port (connections with header byte 8), a handshake that names the sender
// and, when a shared secret is set, proves that both ends hold it, and
// length-prefixed frames of encoded libraft messages. Each node sends on the
// connections it dialled and only receives on the ones it accepted, so every
// peer's frames stay in order. Handshakes of accepted connections run on the
// network executor; dials, writes and (where the connection can move there,
// i.e. without TLS) the reading of accepted connections after their
// handshake run on the writer executor (the network one unless set). `send`
// and `close` may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "pkg/errors/errors.h"
#include "tcp/conn.h"

namespace boost::asio::ssl {
class context;
}

namespace korvand::tcp {
class Listener;
}

namespace korvand::meta::consensus {

// Header byte of Raft connections on the shared cluster port.
inline constexpr unsigned char kMuxHeader = 8;

// Where accepted Raft connections come from: the multiplexer's listener for
// header byte 8 (whose first byte has already been consumed). The listener
// belongs to its owner; the transport never closes it.
class RaftListener {
 public:
  virtual ~RaftListener() = default;
  virtual boost::asio::awaitable<Result<tcp::ConnPtr>> accept() = 0;
};

// Opens a connection to a peer with the header byte already written.
class RaftDialer {
 public:
  virtual ~RaftDialer() = default;
  virtual boost::asio::awaitable<Result<tcp::ConnPtr>> dial(const std::string& address,
                                                            std::chrono::milliseconds timeout) = 0;
};

// Dials over TCP, with TLS when `tls` is given (it must outlive the dialer),
// and writes the header byte first; a failed write closes the connection.
std::shared_ptr<RaftDialer> makeTcpRaftDialer(boost::asio::ssl::context* tls);

// The multiplexer's listener for header byte 8.
std::shared_ptr<RaftListener> makeMuxRaftListener(std::shared_ptr<tcp::Listener> listener);

// A port of its own, multiplexed for header byte 8 only, for nodes and tests
// that run no shared port. `address` is "host:port" (port 0 picks one).
class TcpRaftListener : public RaftListener {
 public:
  static Result<std::shared_ptr<TcpRaftListener>> listen(boost::asio::any_io_executor executor,
                                                          const std::string& address);
  virtual std::string address() const = 0;
  virtual void close() = 0;
};

// Who sent a received frame. `address` is what the dialler's handshake named
// (and, with a shared secret, proved it may speak for the cluster).
// `fromAddress` tells whether the connection really comes from that
// address's host: without a secret the name alone proves nothing.
struct RaftSender {
  std::string address;
  bool fromAddress = false;
};

// The largest frame a node sends or accepts by default. A snapshot travels
// in one frame, so this bounds the state the cluster can replicate.
inline constexpr size_t kDefaultMaxRaftFrame = 256u << 20;

class RaftTransport {
 public:
  struct Options {
    std::string localAddress;  // advertised to peers byte for byte
    std::string secret;        // internal shared secret; empty: names only
    std::chrono::milliseconds timeout{10000};
    // A longer frame is refused before it is buffered, and never sent.
    size_t maxFrameBytes = kDefaultMaxRaftFrame;
    // Bytes queued for one peer beyond the frame being written; a frame that
    // does not fit fails at once, as if the connection had dropped it.
    size_t maxQueuedBytes = 64u << 20;
    // Runs the dials and the writes to peers; empty: the network executor.
    // The executor of the thread that calls `send` lets a frame go out from
    // that thread, with no hand-over to another one, and lets frames that
    // arrive reach `Deliver` on it as well.
    boost::asio::any_io_executor writer{};
  };
  // Called for every received frame, on the writer executor's thread when
  // the connection moved there, else on a network thread.
  using Deliver = std::function<void(const RaftSender& sender, std::string frame)>;
  // Called on a thread of the transport once per frame: 0 when written,
  // otherwise a libraft error code.
  using Done = std::function<void(int status)>;

  RaftTransport(boost::asio::any_io_executor executor, std::shared_ptr<RaftListener> listener,
                std::shared_ptr<RaftDialer> dialer, Options options, Deliver deliver);
  ~RaftTransport();
  RaftTransport(const RaftTransport&) = delete;
  RaftTransport& operator=(const RaftTransport&) = delete;

  void start();
  void send(const std::string& address, std::string frame, Done done);
  // Fails every queued frame with RAFT_CANCELED and drops the connections;
  // later sends are cancelled too.
  void cancelAll();
  // Accepts sends again after cancelAll, for a Raft node reopened over the
  // same transport.
  void resume();
  // Stops accepting, abandons dials and handshakes in progress, and waits
  // for every connection task to end. Idempotent.
  void close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The handshake's proof: HMAC-SHA256 of `label`, both nonces and the
// dialler's address under the secret. Exposed for tests.
std::string raftHandshakeMac(const std::string& secret, std::string_view label, std::string_view nonceA,
                             std::string_view nonceB, std::string_view address);

}  // namespace korvand::meta::consensus
