// RaftState: the store's handle on Raft. It owns the Raft thread (the only
// thread that touches libraft), the files "raft.db", "snapshots" and
// "peers.json" of the meta directory, the transport over the cluster port,
// and the leader-change logger. Every operation may be called from any
// thread except the Raft thread itself (the state machine's callbacks run
// there): they post to it and wait. isLeader, leader and the description
// read a mirror kept under a mutex and never wait for the Raft thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "logger/logger.h"
#include "meta/consensus/settings.h"
#include "meta/errors.h"
#include "meta/consensus/transport.h"
#include "pkg/errors/errors.h"

namespace boost::asio::ssl {
class context;
}

namespace korvand::sync {
class Signal;
}

namespace korvand::meta::consensus {

// The refusals that travel up through the store to the HTTP API keep their
// identity there; they are declared with the model's errors, which the API
// sees without seeing Raft.
using meta::ErrBarrierTimeout;
using meta::ErrLastVoter;
using meta::ErrLeadershipLost;
using meta::ErrNotLeader;

inline const ErrorDef ErrRaftShutdown{"raft is already shutdown"};
inline const ErrorDef ErrPeerKnown{"peer already known"};
// A write proposed before the log's disk refused it: it may yet be applied.
inline const ErrorDef ErrWriteOutcomeUnknown{"the outcome of this write is unknown"};
inline const ErrorDef ErrRaftStateLost{
    "raft.db is missing or empty although this node ran before; refusing to start as a new node "
    "(restore raft.db, or reset the node to join anew)"};

// What Raft drives: the store's state machine. Called on the Raft thread, one
// call at a time.
class RaftStateMachine {
 public:
  virtual ~RaftStateMachine() = default;
  // A committed entry, in log order. The error is the command's own result,
  // handed back to the submitter on this node; it never stops replication.
  virtual Error apply(uint64_t term, uint64_t index, std::string_view data) = 0;
  // A snapshot, in two steps. `snapshot` runs on the Raft thread between
  // applies and must be cheap: it captures an immutable view of the state.
  // The encoder it returns turns that view into bytes on another thread,
  // while commands go on being applied; it is called at most once.
  using SnapshotEncoder = std::function<Result<std::string>()>;
  virtual Result<SnapshotEncoder> snapshot() = 0;
  // Replaces the state from a snapshot's bytes.
  virtual Error restore(std::string_view data) = 0;
};

// What the write path did since open, for measuring it: the disk thread's
// batches of appended entries, and where the time of the commands submitted
// on this node went while it led (summed over `timedRequests`).
struct RaftWriteStats {
  uint64_t diskAppends = 0;  // append requests of the library
  uint64_t diskBatches = 0;  // writes of appended entries
  uint64_t diskEntries = 0;
  std::chrono::nanoseconds diskWrite{0};  // writing and syncing those batches
  uint64_t timedRequests = 0;
  std::chrono::nanoseconds raftQueue{0};  // submitted → handed to the library on the Raft thread
  std::chrono::nanoseconds disk{0};       // handed to the library → durable in the local log
  std::chrono::nanoseconds network{0};    // durable here → committed by a majority
  std::chrono::nanoseconds apply{0};      // committed → applied and the submitter woken
};

struct RaftStateConfig {
  std::string dir;   // the meta directory (created 0700)
  std::string addr;  // this node's Raft address as peers reach it
  bool singleServer = false;
  RaftSettings settings;  // before the environment overrides
  bool applyEnvironment = true;
  bool clusterTracing = false;
  std::string internalSharedSecret;
  // The largest Raft message sent or accepted; a snapshot is one message.
  size_t maxFrameBytes = kDefaultMaxRaftFrame;
  boost::asio::ssl::context* tls = nullptr;  // dial with TLS when set (HTTPS on)
  boost::asio::any_io_executor network;      // serves the connections peers open to this node
  std::shared_ptr<RaftDialer> dialer;        // defaults to TCP (TLS when `tls`)
  logger::Logger logger;
  // The size of the log's segment files (0: the default); tests make it
  // small.
  size_t logSegmentBytes = 0;
};

class RaftState {
 public:
  explicit RaftState(RaftStateConfig config);
  ~RaftState();  // closes
  RaftState(const RaftState&) = delete;
  RaftState& operator=(const RaftState&) = delete;

  Error open(RaftStateMachine& fsm, std::shared_ptr<RaftListener> listener);
  // Safe on a state never opened or already closed; it cannot fail.
  void close();

  // Submits a command and waits until it is applied here; returns the
  // state machine's answer, or the Raft error.
  Error apply(std::string_view command);
  // Waits until every entry before it is applied, at most `timeout`.
  Error barrier(std::chrono::milliseconds timeout);
  Error addPeer(const std::string& address);
  Error removePeer(const std::string& address);
  // ErrLastVoter when `address` is the only voter of the configuration
  // (removing it is refused, by removePeer too); success otherwise.
  Error checkRemovable(const std::string& address);

  bool isLeader() const;
  // The leader's Raft address, empty when unknown.
  std::string leader() const;
  // Waits on the status mirror until it names a leader (with `self`: until
  // this node leads): true then; false once `deadline` passes, `closing`
  // closes or the state closes.
  bool waitForLeader(std::chrono::steady_clock::time_point deadline, sync::Signal& closing, bool self = false) const;
  Result<std::vector<std::string>> peers() const;
  // "Node at <addr> [<state>]".
  std::string description() const;
  // The settings after the overrides and the single-node decision.
  const RaftSettings& settings() const;
  RaftWriteStats writeStats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvand::meta::consensus
