// FakeDataNode: a stand-in for a data node's cluster port in tests. It
// listens on 127.0.0.1 with a port of its own, routes header byte 4
// (multiplexed sessions of pooled calls), 5 (single-use connections) and 3
// (the snapshot service) as a data node does, records every request frame it receives, and answers each
// with the reply scripted for its type: by default an empty value under the
// request's type plus one, which every answer of the protocol reads as
// success. Scripts can also stay silent, close the stream, cut a reply short,
// drop the whole connection, or trickle or never end a download, so that
// tests can watch a client fail.
//
// All members are safe to call from any thread except the I/O pool's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "rpc/records.h"
#include "rpc/types.h"

namespace boost::asio::ssl {
class context;
}
namespace korvand::iopool {
class IoPool;
}

namespace korvand::tests::fakes {

// One request frame as it arrived.
struct Received {
  uint8_t header = 0;           // rpc::MuxHeader or rpc::MuxHeaderRaw
  uint64_t connection = 0;      // 1 for the first TCP connection accepted, and so on
  rpc::MessageType type = 0;
  std::string value;            // the frame's value
  // Single-use only: the raw bytes read after the frame, as many as arrived
  // (fewer than announced when the client stopped sending).
  std::string raw;
};

// What the fake does with one request.
struct Reply {
  enum class Action {
    Answer,           // write the reply frame (after `delay`)
    Silent,           // read on, never answer this request
    CloseStream,      // close the stream (single-use: the connection) without answering
    AnswerThenClose,  // write the reply frame, then close the stream, as a node retiring it
    CloseMidReply,    // write the first half of the reply frame, then close the stream or connection
    CloseConnection,  // drop the whole TCP connection and its session
  };
  Action action = Action::Answer;
  rpc::MessageType type = 0;  // 0: the request's type plus one
  std::string value;
  bool noFrame = false;  // single-use: send only `raw`, then close (a snapshot download)
  std::string raw;       // single-use: raw bytes written after the reply frame
  std::chrono::milliseconds delay{0};
  // Single-use: `raw` goes out `rawPiece` bytes at a time, `rawEvery` apart
  // (0: all at once); with `rawForever` it is sent again and again until
  // the client goes away, as a download that never ends.
  // The length the reply frame announces, when it is not the value's own:
  // a node that lies about a reply's size, or sends an oversized one.
  std::optional<int64_t> claimedLength;
  size_t rawPiece = 0;
  std::chrono::milliseconds rawEvery{0};
  bool rawForever = false;

  // A reply carrying `record`, which must encode (a script that cannot is a
  // broken test: it stops the process).
  template <rpc::Record R>
  static Reply answer(const R& record, rpc::MessageType type = 0) {
    auto value = record.MarshalBinary();
    if (!value) refuse(value.error());
    Reply r;
    r.type = type;
    r.value = std::move(*value);
    return r;
  }
  static Reply of(Action action) {
    Reply r;
    r.action = action;
    return r;
  }

 private:
  [[noreturn]] static void refuse(const Error& err);
};

// One request to the snapshot service as it arrived: the request type, then
// for a shard upload (type 7) the new shard ID and the archive read until the
// client closed, else the JSON line and the "UploadSize" bytes after it.
struct SnapshotRequest {
  uint64_t connection = 0;
  uint8_t type = 0;
  uint64_t shardID = 0;
  std::string json;  // without its line end
  std::string upload;
};

class FakeDataNode {
 public:
  // Starts listening at once; `io` must outlive the fake. With `tls` (which
  // must outlive it too) every connection runs the server handshake first.
  explicit FakeDataNode(iopool::IoPool& io, boost::asio::ssl::context* tls = nullptr);
  ~FakeDataNode();  // stops
  FakeDataNode(const FakeDataNode&) = delete;
  FakeDataNode& operator=(const FakeDataNode&) = delete;

  // "127.0.0.1:port".
  std::string addr() const;

  // The reply to every later request of `type`: fixed, or computed from the request.
  void script(rpc::MessageType type, Reply reply);
  void script(rpc::MessageType type, std::function<Reply(const Received&)> reply);

  // Single-use connections: how many raw bytes follow a request frame of
  // `type` before the node answers (a restore announces them in its request).
  void rawInput(rpc::MessageType type, std::function<uint64_t(const Received&)> length);

  // The raw answer of the snapshot service to each later request (sent, then
  // the connection closed); by default nothing.
  void scriptSnapshot(std::function<std::string(const SnapshotRequest&)> answer);
  std::vector<SnapshotRequest> snapshotRequests() const;
  // True once `n` snapshot requests in all have arrived within `timeout`.
  bool waitForSnapshotRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  std::vector<Received> received() const;
  size_t count(rpc::MessageType type) const;
  // True once `n` requests in all have arrived within `timeout`.
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  uint64_t connectionsAccepted() const;

  // Drops every open connection, as a restarting node would; keeps listening.
  void dropConnections();
  // Stops listening and drops every connection, and returns once every task
  // of the fake has ended. Idempotent. Never call it from a thread of `io`.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace korvand::tests::fakes
