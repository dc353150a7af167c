// The status mirror and the leader-change logger. The mirror is refreshed on
// the Raft thread after every event and read under statusMu by any thread, so
// isLeader and leader never wait for the Raft thread; the logger thread
// wakes on every change of leadership and logs the node's description.
#include <algorithm>

#include "meta/consensus/state_impl.h"
#include "pkg/sync/signal.h"

namespace korvand::meta::consensus {
namespace {

const char* stateName(int state) {
  switch (state) {
    case RAFT_FOLLOWER: return "Follower";
    case RAFT_CANDIDATE: return "Candidate";
    case RAFT_LEADER: return "Leader";
    default: return "Shutdown";
  }
}

bool sameConfiguration(const raft* r, const std::vector<RaftServerInfo>& c) {
  if (r->configuration.n != c.size()) return false;
  for (unsigned i = 0; i < r->configuration.n; ++i) {
    const raft_server& s = r->configuration.servers[i];
    if (s.id != c[i].id || s.role != c[i].role || c[i].address != s.address) return false;
  }
  return true;
}

std::vector<RaftServerInfo> configurationOf(const raft* r) {
  std::vector<RaftServerInfo> out;
  for (unsigned i = 0; i < r->configuration.n; ++i) {
    const raft_server& s = r->configuration.servers[i];
    out.push_back({s.id, s.address, s.role});
  }
  return out;
}

std::string joinAddresses(const std::vector<std::string>& addresses) {
  std::string out;
  for (const auto& a : addresses) {
    if (!out.empty()) out += ",";
    out += a;
  }
  return out;
}

}  // namespace

void RaftState::Impl::afterEvent() {
  // Applies wait for entries of this node's own term: a node that no longer
  // leads (or runs) will not see them committed as its own. The library
  // fails the proposals it still holds; this answers the entries of those
  // it already handed back.
  if (!pendingApplies.empty() && !(running && raft_state(node.get()) == RAFT_LEADER))
    failPending(running ? ErrLeadershipLost : ErrRaftShutdown);
  if (running) {
    appendBound.afterEvent(node.get());
    snapshotCover.afterEvent();
    guard.afterEvent(node.get());
    refreshStatus();
  }
  // The submitters answered in this event are woken now, not after the
  // events queued behind it.
  flushWakes();
}

void RaftState::Impl::refreshStatus() {
  raft* r = node.get();
  int state = raft_state(r);
  raft_id leaderId = 0;
  const char* leaderAddress = nullptr;
  raft_leader(r, &leaderId, &leaderAddress);
  bool leaderChanged = state != cachedState && (state == RAFT_LEADER || cachedState == RAFT_LEADER);
  leaderChanged = leaderChanged || leaderId != cachedLeader;
  if (state == RAFT_UNAVAILABLE && !reportedUnavailable) {
    reportedUnavailable = true;
    config.logger.error("raft node unavailable", {logger::String("error", raft_errmsg(r))});
    // libraft never leaves this state: start the node again over the same
    // storage and state machine.
    asio::post(raftContext, [this] { reopenNode(); });
  }
  // Compared in place: this runs after every event of the Raft thread.
  if (!sameConfiguration(r, cachedConfiguration)) {
    std::vector<RaftServerInfo> conf = configurationOf(r);
    auto member = [id = r->id](const std::vector<RaftServerInfo>& c) {
      return std::any_of(c.begin(), c.end(), [id](const RaftServerInfo& s) { return s.id == id; });
    };
    if (settings.shutdownOnRemove && member(cachedConfiguration) && !member(conf)) {
      // Closed from a fresh handler: this runs right after a callback of the library.
      asio::post(raftContext, [this] { shutdownRemoved(); });
    }
    cachedConfiguration = conf;
    std::vector<std::string> voters;
    for (const auto& s : conf) {
      if (s.role == RAFT_VOTER) voters.push_back(s.address);
    }
    if (Error err = peerStore->setPeers(voters)) config.logger.error("failed to write peers", {logger::Err(err)});
  }
  cachedState = state;
  cachedLeader = leaderId;
  std::lock_guard lock(statusMu);
  mirrorState = state;
  mirrorLeader = leaderAddress ? leaderAddress : "";
  if (leaderChanged) {
    ++leaderChanges;
    statusChanged.notify_all();
  }
}

std::string RaftState::Impl::describe() const {
  std::lock_guard lock(statusMu);
  return fmt::format("Node at {} [{}]", config.addr, mirrorRunning ? stateName(mirrorState) : "Shutdown");
}

void RaftState::Impl::logLeaderChanges() {
  config.logger.info(describe());
  uint64_t seen = 0;
  {
    std::lock_guard lock(statusMu);
    seen = leaderChanges;
  }
  for (;;) {
    {
      std::unique_lock lock(statusMu);
      statusChanged.wait(lock, [&] { return closing || leaderChanges != seen; });
      if (closing) return;
      seen = leaderChanges;
    }
    auto list = peerStore->peers();
    if (!list) config.logger.info("Failed to lookup peers", {logger::Err(list.error())});
    std::string peersText = list ? joinAddresses(*list) : "";
    config.logger.info(describe(), {logger::String("peers", peersText)});
  }
}

bool RaftState::isLeader() const {
  std::lock_guard lock(impl_->statusMu);
  return impl_->mirrorRunning && impl_->mirrorState == RAFT_LEADER;
}

std::string RaftState::leader() const {
  std::lock_guard lock(impl_->statusMu);
  return impl_->mirrorRunning ? impl_->mirrorLeader : std::string();
}

bool RaftState::waitForLeader(std::chrono::steady_clock::time_point deadline, sync::Signal& closing,
                              bool self) const {
  Impl& s = *impl_;
  // The signal's closing wakes the wait through the mirror's condition
  // variable. The callback may still be running when the wait has ended, so
  // it reaches the state only through `wake`, which the waiter clears.
  struct Wake {
    std::mutex mu;  // guards state
    Impl* state = nullptr;
  };
  auto wake = std::make_shared<Wake>();
  wake->state = &s;
  uint64_t id = closing.subscribe([wake] {
    std::lock_guard lock(wake->mu);
    if (wake->state == nullptr) return;
    std::lock_guard status(wake->state->statusMu);
    wake->state->statusChanged.notify_all();
  });
  bool found = false;
  if (id != 0) {
    std::unique_lock lock(s.statusMu);
    auto ended = [&] {
      found = s.mirrorRunning && (self ? s.mirrorState == RAFT_LEADER : !s.mirrorLeader.empty());
      return found || s.closing || closing.closed();
    };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      s.statusChanged.wait(lock, ended);
    } else {
      s.statusChanged.wait_until(lock, deadline, ended);
    }
  }
  closing.unsubscribe(id);
  std::lock_guard lock(wake->mu);
  wake->state = nullptr;
  return found && !closing.closed();
}

Result<std::vector<std::string>> RaftState::peers() const {
  if (!impl_->peerStore) return fail(ErrRaftShutdown);
  return impl_->peerStore->peers();
}

std::string RaftState::description() const { return impl_->describe(); }

}  // namespace korvand::meta::consensus
