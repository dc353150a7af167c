#include "meta/consensus/state.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "meta/consensus/commit_guard.h"
#include "meta/consensus/io.h"
#include "meta/consensus/log_store.h"
#include "meta/consensus/peers.h"
#include "meta/consensus/reconcile.h"
#include "meta/consensus/settings_env.h"
#include "meta/consensus/snapshot_store.h"

namespace korvand::meta::consensus {
namespace {

namespace asio = boost::asio;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

// The library snapshots inside its apply loop once this many entries follow
// the last snapshot; between checks of the snapshot interval it is kept out
// of reach.
constexpr unsigned kIdleSnapshotThreshold = 1u << 30;
constexpr unsigned kInstallSnapshotTimeoutMs = 10000;

Error raftError(int rv, raft* r = nullptr) {
  switch (rv) {
    case 0: return {};
    case RAFT_NOTLEADER: return ErrNotLeader;
    case RAFT_LEADERSHIPLOST: return ErrLeadershipLost;
    case RAFT_SHUTDOWN:
    case RAFT_CANCELED: return ErrRaftShutdown;
    default:
      if (r && raft_errmsg(r) && *raft_errmsg(r)) return errorf("{}", raft_errmsg(r));
      return errorf("{}", raft_strerror(rv));
  }
}

const char* stateName(int state) {
  switch (state) {
    case RAFT_FOLLOWER: return "Follower";
    case RAFT_CANDIDATE: return "Candidate";
    case RAFT_LEADER: return "Leader";
    default: return "Shutdown";
  }
}

// The term of the entry at `index`, from the library's in-memory log.
uint64_t termOf(raft* r, uint64_t index) {
  const raft_log& l = r->log;
  size_t n = l.back >= l.front ? l.back - l.front : l.size - l.front + l.back;
  if (index > l.offset && index <= l.offset + n) return l.entries[(l.front + (index - l.offset - 1)) % l.size].term;
  if (index == l.snapshot.last_index) return l.snapshot.last_term;
  return r->current_term;
}

bool inConfiguration(const raft* r, uint64_t id) {
  for (unsigned i = 0; i < r->configuration.n; ++i) {
    if (r->configuration.servers[i].id == id) return true;
  }
  return false;
}

std::vector<RaftServerInfo> configurationOf(const raft* r) {
  std::vector<RaftServerInfo> out;
  for (unsigned i = 0; i < r->configuration.n; ++i) {
    const raft_server& s = r->configuration.servers[i];
    out.push_back({s.id, s.address, s.role});
  }
  return out;
}

// "[metastore] 2006/01/02 15:04:05 message" on standard error.
void traceEmit(raft_tracer*, const char*, int, const char* message) {
  char when[32];
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &local);
  std::fprintf(stderr, "[metastore] %s %s\n", when, message);
}
raft_tracer metastoreTracer{nullptr, true, traceEmit};

std::string joinAddresses(const std::vector<std::string>& addresses) {
  std::string out;
  for (const auto& a : addresses) {
    if (!out.empty()) out += ",";
    out += a;
  }
  return out;
}

}  // namespace

struct RaftState::Impl {
  struct ApplyRequest {
    struct raft_apply req{};
    Impl* impl = nullptr;
    std::promise<Error> done;
    Error result;
  };
  struct ChangeRequest {
    raft_change req{};
    Impl* impl = nullptr;
    uint64_t id = 0;
    bool promoteAfter = false;  // added as spare: promote in the callback
    bool removingSelf = false;  // the leader steps down once its removal commits
    std::string replyTo;        // asked for by a former leader: answer it, nobody waits here
    std::promise<Error> done;
  };
  struct BarrierRequest {
    struct raft_barrier req{};
    std::shared_ptr<std::promise<Error>> done;  // shared: a waiter that times out leaves it here
  };
  struct TransferRequest {
    struct raft_transfer req{};
    std::shared_ptr<std::promise<void>> done;  // shared: a waiter that times out leaves it here
  };
  struct CloseRequest {
    std::promise<void> done;
    std::shared_future<void> finished = done.get_future().share();
  };

  RaftStateConfig config;
  RaftSettings settings;
  RaftStateMachine* fsm = nullptr;
  std::shared_ptr<RaftListener> listener;

  asio::io_context raftContext;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread raftThread;
  std::thread::id raftThreadId;

  std::unique_ptr<RaftLogStore> store;
  std::unique_ptr<RaftSnapshotStore> snapshots;
  std::unique_ptr<RaftPeerStore> peerStore;
  std::unique_ptr<RaftIo> io;
  std::unique_ptr<RaftTransport> transport;
  std::unique_ptr<raft> node;
  raft_fsm fsmHooks{};
  std::unique_ptr<asio::steady_timer> snapshotTimer;

  // Raft thread only.
  bool running = false;  // raft_start succeeded and close has not begun
  EarlierTermCommitGuard guard;
  std::map<uint64_t, ApplyRequest*> pendingApplies;  // by log index, leader only
  int cachedState = RAFT_UNAVAILABLE;
  uint64_t cachedLeader = 0;
  std::vector<RaftServerInfo> cachedConfiguration;
  bool reportedUnavailable = false;
  bool nodeOpen = false;   // raft_init succeeded and raft_close was not called
  bool reopening = false;  // an unavailable node is being closed to start again
  std::shared_ptr<CloseRequest> nodeClosing;        // the last raft_close asked for
  std::shared_ptr<CloseRequest> closeWhenReopened;  // close() arrived mid-reopen
  std::shared_ptr<std::promise<int>> removeAnswer;  // our "remove me" awaiting the leader's answer
  std::string removeAskedOf;
  // The state machine already holds every entry up to here when a node
  // restarts in place: replaying them again would apply commands twice.
  uint64_t appliedBeforeReopen = 0;
  bool reopenStarting = false;

  mutable std::mutex statusMu;  // guards the mirror below and closing
  std::condition_variable statusChanged;  // notified on leadership changes and on closing
  bool mirrorRunning = false;
  int mirrorState = RAFT_UNAVAILABLE;
  std::string mirrorLeader;
  uint64_t leaderChanges = 0;
  bool closing = false;

  std::mutex changeMu;  // one membership change at a time (libraft refuses overlapping ones)
  std::thread leaderLogger;
  std::atomic<bool> opened{false};  // open and close are not called concurrently; others only read it

  // Runs `fn` on the Raft thread and waits for it.
  template <typename F>
  auto call(F fn) -> decltype(fn()) {
    using T = decltype(fn());
    std::packaged_task<T()> task([this, &fn] {
      if constexpr (std::is_void_v<T>) {
        fn();
        afterEvent();
      } else {
        T out = fn();
        afterEvent();
        return out;
      }
    });
    auto future = task.get_future();
    if (std::this_thread::get_id() == raftThreadId) task();
    else asio::post(raftContext, [&task] { task(); });
    return future.get();
  }

  void afterEvent() {
    if (!running) return;
    guard.afterEvent(node.get());
    refreshStatus();
  }

  void refreshStatus() {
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
    std::vector<RaftServerInfo> conf = configurationOf(r);
    if (conf != cachedConfiguration) {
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

  std::string describe() const {
    std::lock_guard lock(statusMu);
    return fmt::format("Node at {} [{}]", config.addr, mirrorRunning ? stateName(mirrorState) : "Shutdown");
  }

  // The state machine, as libraft calls it.
  static int fsmApply(raft_fsm* f, const raft_buffer* buf, void** result) {
    Impl* s = static_cast<Impl*>(f->data);
    raft* r = s->node.get();
    uint64_t index = raft_last_applied(r) + 1;
    if (index <= s->appliedBeforeReopen) {
      *result = nullptr;
      return 0;
    }
    Error err = s->fsm->apply(termOf(r, index), index,
                              std::string_view(static_cast<const char*>(buf->base), buf->len));
    if (auto it = s->pendingApplies.find(index); it != s->pendingApplies.end()) it->second->result = err;
    *result = nullptr;
    return 0;  // a non-zero return would make the library retry the entry forever
  }
  static int fsmSnapshot(raft_fsm* f, raft_buffer* bufs[], unsigned* n) {
    Impl* s = static_cast<Impl*>(f->data);
    raft_set_snapshot_threshold(s->node.get(), kIdleSnapshotThreshold);
    auto data = s->fsm->snapshot();
    if (!data) return RAFT_IOERR;
    auto* out = static_cast<raft_buffer*>(raft_malloc(sizeof(raft_buffer)));
    void* bytes = raft_malloc(data->size() > 0 ? data->size() : 1);
    if (!out || !bytes) {
      raft_free(out), raft_free(bytes);
      return RAFT_NOMEM;
    }
    std::memcpy(bytes, data->data(), data->size());
    out[0] = raft_buffer{bytes, data->size()};
    *bufs = out;
    *n = 1;
    return 0;
  }
  static int fsmRestore(raft_fsm* f, raft_buffer* buf) {
    Impl* s = static_cast<Impl*>(f->data);
    if (s->reopenStarting && s->io->loadedSnapshotIndex() <= s->appliedBeforeReopen) {
      // The state machine is already past this snapshot.
      raft_free(buf->base);
      return 0;
    }
    s->appliedBeforeReopen = 0;  // from here the state machine is at the snapshot
    Error err = s->fsm->restore(std::string_view(static_cast<const char*>(buf->base), buf->len));
    if (err) {
      s->config.logger.error("failed to restore snapshot", {logger::Err(err)});
      return RAFT_MALFORMED;
    }
    raft_free(buf->base);
    return 0;
  }

  static void applyDone(struct raft_apply* req, int status, void*) {
    auto* a = static_cast<ApplyRequest*>(req->data);
    a->impl->pendingApplies.erase(req->index);
    a->done.set_value(status ? raftError(status) : a->result);
    delete a;
  }

  static void changeDone(raft_change* req, int status) {
    auto* c = static_cast<ChangeRequest*>(req->data);
    if (status == 0 && c->promoteAfter) {
      // Joined as a spare; now catch it up and make it a voter.
      auto* next = new ChangeRequest;
      next->impl = c->impl;
      next->id = c->id;
      next->done = std::move(c->done);
      next->req.data = next;
      delete c;
      int rv = raft_assign(next->impl->node.get(), &next->req, next->id, RAFT_VOTER, changeDone);
      if (rv) {
        next->done.set_value(raftError(rv, next->impl->node.get()));
        delete next;
      }
      return;
    }
    raft* r = c->impl->node.get();
    if (status == RAFT_LEADERSHIPLOST && c->removingSelf && r->configuration_uncommitted_index == 0 &&
        !inConfiguration(r, r->id)) {
      // The library fails the change of a leader that committed its own
      // removal and stepped down: the removal itself took effect.
      status = 0;
    }
    if (!c->replyTo.empty()) c->impl->replyRemove(c->replyTo, status);
    else c->done.set_value(raftError(status, r));
    delete c;
  }

  static void transferDone(struct raft_transfer* req) {
    auto* t = static_cast<TransferRequest*>(req->data);
    t->done->set_value();
    delete t;
  }

  void replyRemove(const std::string& to, int status) {
    std::string frame(1, static_cast<char>(kRemoveResultFrame));
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((static_cast<uint32_t>(status) >> (8 * i)) & 0xff));
    io->sendControl(to, std::move(frame));
  }

  // Raft thread: a frame of ours from a peer.
  void onControl(const std::string& sender, std::string_view frame) {
    uint8_t kind = static_cast<uint8_t>(frame[0]);
    if (kind == kRemoveResultFrame && frame.size() == 5) {
      if (!removeAnswer || sender != removeAskedOf) return;
      uint32_t status = 0;
      for (int i = 0; i < 4; ++i) status |= static_cast<uint32_t>(static_cast<uint8_t>(frame[1 + i])) << (8 * i);
      removeAnswer->set_value(static_cast<int>(status));
      removeAnswer.reset();
      return;
    }
    if (kind != kRemoveMeFrame) return;
    // A peer may only ask for its own removal: the sender is the address its
    // handshake named (and proved, with a shared secret).
    raft* r = running ? node.get() : nullptr;
    if (!r || raft_state(r) != RAFT_LEADER) return replyRemove(sender, RAFT_NOTLEADER);
    uint64_t id = raftIdOf(sender);
    if (!inConfiguration(r, id)) return replyRemove(sender, 0);
    auto* c = new ChangeRequest;
    c->impl = this;
    c->id = id;
    c->replyTo = sender;
    c->req.data = c;
    if (int rv = raft_remove(r, &c->req, id, changeDone)) {
      delete c;
      replyRemove(sender, rv);
    }
  }

  // Caller thread, holding changeMu. A leader leaving the cluster hands its
  // leadership to a caught-up voter and has the new leader remove it: a
  // leader that removes itself steps down before the change commits, which
  // leaves the outcome unknown and writes stalled for an election timeout.
  Error removeSelf(bool& handled) {
    handled = true;
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + std::chrono::seconds(10);
    std::shared_ptr<std::promise<void>> transferred;
    for (;;) {
      int rv = call([&]() -> int {
        raft* r = running ? node.get() : nullptr;
        if (!r) return RAFT_SHUTDOWN;
        if (raft_state(r) != RAFT_LEADER) return RAFT_NOTLEADER;
        uint64_t last = raft_last_index(r);
        bool others = false;
        raft_id target = 0;
        for (unsigned i = 0; i < r->configuration.n; ++i) {
          const raft_server& srv = r->configuration.servers[i];
          if (srv.id == r->id || srv.role != RAFT_VOTER) continue;
          others = true;
          if (r->leader_state.progress[i].match_index == last) target = srv.id;
        }
        if (!others) return -1;
        if (!target) return -2;
        auto* t = new TransferRequest;
        t->req.data = t;
        t->done = std::make_shared<std::promise<void>>();
        int trv = raft_transfer(r, &t->req, target, transferDone);
        if (trv) {
          delete t;
          return trv;
        }
        transferred = t->done;
        return 0;
      });
      if (rv == 0) break;
      if (rv == -1) {
        handled = false;  // the only voter: nobody to hand over to
        return {};
      }
      if (rv != -2) return raftError(rv);
      if (clock::now() > deadline) return Error::message("no voter is caught up to take over leadership");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (transferred->get_future().wait_until(deadline) != std::future_status::ready)
      return Error::message("timed out transferring leadership");
    // Ask whoever leads now; leadership may move again while we ask.
    for (;;) {
      std::string leaderAddress;
      {
        std::unique_lock lock(statusMu);
        statusChanged.wait_until(lock, deadline, [&] {
          return closing || (!mirrorLeader.empty() && mirrorLeader != config.addr);
        });
        if (closing) return ErrRaftShutdown;
        leaderAddress = mirrorLeader;
      }
      if (leaderAddress.empty() || leaderAddress == config.addr) return Error::message("no new leader took over");
      auto answer = call([&] {
        removeAnswer = std::make_shared<std::promise<int>>();
        removeAskedOf = leaderAddress;
        io->sendControl(leaderAddress, std::string(1, static_cast<char>(kRemoveMeFrame)));
        return removeAnswer;
      });
      auto future = answer->get_future();
      bool answered = future.wait_until(std::min(deadline, clock::now() + std::chrono::seconds(2))) == std::future_status::ready;
      int status = answered ? future.get() : RAFT_NOTLEADER;
      if (status == 0) break;
      if (status != RAFT_NOTLEADER && status != RAFT_CANTCHANGE) return raftError(status);
      if (clock::now() > deadline) return Error::message("timed out waiting for the new leader to remove this node");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (settings.shutdownOnRemove) call([this] { shutdownRemoved(); });
    return {};
  }

  static void barrierDone(struct raft_barrier* req, int status) {
    auto* b = static_cast<BarrierRequest*>(req->data);
    if (b->done) b->done->set_value(raftError(status));
    delete b;
  }

  void armSnapshotTimer() {
    snapshotTimer->expires_after(settings.snapshotInterval);
    snapshotTimer->async_wait([this](const boost::system::error_code& ec) {
      if (ec || !running) return;
      raft* r = node.get();
      uint64_t threshold = std::max<uint64_t>(settings.snapshotThreshold, 1);
      if (raft_last_applied(r) >= r->log.snapshot.last_index + threshold) {
        raft_set_snapshot_threshold(r, static_cast<unsigned>(std::min<uint64_t>(threshold, kIdleSnapshotThreshold)));
        // The library checks the threshold when it applies: give it an entry.
        if (raft_state(r) == RAFT_LEADER) {
          auto* b = new BarrierRequest;
          b->req.data = b;
          if (raft_barrier(r, &b->req, barrierDone) != 0) delete b;
        }
      }
      afterEvent();
      armSnapshotTimer();
    });
  }

  void logLeaderChanges() {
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

  Error startNode() {
    node = std::make_unique<raft>();
    fsmHooks.version = 1;
    fsmHooks.data = this;
    fsmHooks.apply = fsmApply;
    fsmHooks.snapshot = fsmSnapshot;
    fsmHooks.restore = fsmRestore;
    return call([this]() -> Error {
      raft* r = node.get();
      int rv = raft_init(r, io->io(), &fsmHooks, raftIdOf(config.addr), config.addr.c_str());
      if (rv) {
        node.reset();
        return errorf("new raft: {}", raft_strerror(rv));
      }
      nodeOpen = true;
      if (config.clusterTracing) r->tracer = &metastoreTracer;
      auto ms = [](RaftSettings::Duration d) { return static_cast<unsigned>(std::max<int64_t>(1, duration_cast<milliseconds>(d).count())); };
      // Followers wait at least the heartbeat timeout for their leader before
      // standing; the leader beats ten times within it.
      unsigned election = std::max(ms(settings.heartbeatTimeout), ms(settings.electionTimeout));
      raft_set_election_timeout(r, election);
      raft_set_heartbeat_timeout(r, std::max(1u, ms(settings.heartbeatTimeout) / 10));
      raft_set_install_snapshot_timeout(r, kInstallSnapshotTimeoutMs);
      raft_set_snapshot_threshold(r, kIdleSnapshotThreshold);
      raft_set_snapshot_trailing(r, static_cast<unsigned>(std::clamp<uint64_t>(settings.trailingLogs, 1, 1u << 30)));
      raft_set_pre_vote(r, true);
      if (settings.enableSingleNode) {
        // Only a pristine node bootstraps: two bootstrapped logs would both
        // hold a term-1 entry at index 1 that log matching cannot tell apart.
        raft_configuration conf;
        raft_configuration_init(&conf);
        raft_configuration_add(&conf, raftIdOf(config.addr), config.addr.c_str(), RAFT_VOTER);
        rv = raft_bootstrap(r, &conf);
        raft_configuration_close(&conf);
        if (rv && rv != RAFT_CANTBOOTSTRAP) {
          Error err = errorf("new raft: {}", raft_errmsg(r));
          nodeOpen = false;
          raft_close(r, nullptr);
          return err;
        }
      }
      rv = raft_start(r);
      if (rv) {
        Error err = errorf("new raft: {}", raft_errmsg(r));
        closeNodeOnRaftThread();
        return err;
      }
      running = true;
      {
        std::lock_guard lock(statusMu);
        mirrorRunning = true;
      }
      snapshotTimer = std::make_unique<asio::steady_timer>(raftContext);
      armSnapshotTimer();
      return {};
    });
  }

  // Closes the libraft node; its callback runs once every pending callback ran.
  std::shared_ptr<CloseRequest> closeNodeOnRaftThread() {
    auto req = std::make_shared<CloseRequest>();
    running = false;
    if (snapshotTimer) snapshotTimer->cancel();
    if (reopening) {
      closeWhenReopened = req;
      return req;
    }
    if (!nodeOpen) {
      if (nodeClosing) return nodeClosing;
      req->done.set_value();
      return req;
    }
    nodeOpen = false;
    nodeClosing = req;
    node->data = new std::shared_ptr<CloseRequest>(req);
    raft_close(node.get(), [](raft* r) {
      auto* holder = static_cast<std::shared_ptr<CloseRequest>*>(r->data);
      (*holder)->done.set_value();
      delete holder;
    });
    return req;
  }

  // Raft thread. The node left the configuration and ShutdownOnRemove is on.
  void shutdownRemoved() {
    if (!running || !nodeOpen) return;
    config.logger.info("removed from the configuration, shutting raft down");
    closeNodeOnRaftThread();
    std::lock_guard lock(statusMu);
    mirrorRunning = false;
    statusChanged.notify_all();
  }

  // Raft thread. Closes an unavailable node; finishReopen starts it again.
  void reopenNode() {
    if (!running || !nodeOpen || reopening) return;
    reopening = true;
    running = false;
    if (snapshotTimer) snapshotTimer->cancel();
    appliedBeforeReopen = std::max<uint64_t>(appliedBeforeReopen, raft_last_applied(node.get()));
    config.logger.info("reopening raft node");
    nodeOpen = false;
    node->data = this;
    raft_close(node.get(), [](raft* r) {
      Impl* s = static_cast<Impl*>(r->data);
      // The library is still inside its close path: start over afterwards.
      asio::post(s->raftContext, [s] { s->finishReopen(); });
    });
  }

  void finishReopen() {
    reopening = false;
    if (closeWhenReopened) {
      closeWhenReopened->done.set_value();
      closeWhenReopened.reset();
      return;
    }
    pendingApplies.clear();  // the library failed each of them while closing
    io->reopen();
    guard = EarlierTermCommitGuard{};
    reportedUnavailable = false;
    cachedState = RAFT_UNAVAILABLE;
    cachedLeader = 0;
    reopenStarting = true;
    Error err = startNode();
    reopenStarting = false;
    if (err) {
      config.logger.error("failed to reopen raft node", {logger::Err(err)});
      return;
    }
    config.logger.info("raft node reopened");
  }

  void stopThread() {
    if (!raftThread.joinable()) return;
    work.reset();
    raftThread.join();
  }

  // Frees what open built. The Raft thread keeps running until the state is
  // destroyed, so a call racing with close still gets "raft is already
  // shutdown" instead of waiting forever.
  void release() {
    if (transport) transport->close();
    // Runs whatever the transport queued for the Raft thread before the
    // backend it points to goes away.
    if (raftThread.joinable()) call([] {});
    io.reset();
    transport.reset();
    node.reset();
    snapshotTimer.reset();
    if (store) store->close();
    store.reset();
    snapshots.reset();
  }
};

RaftState::RaftState(RaftStateConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
  impl_->settings = impl_->config.settings;
}

RaftState::~RaftState() {
  close();
  impl_->stopThread();
}

Error RaftState::open(RaftStateMachine& fsm, std::shared_ptr<RaftListener> listener) {
  Impl& s = *impl_;
  // A state is opened once: reopening Raft builds a new RaftState.
  if (s.opened || s.raftThread.joinable()) return Error::message("raft already open");
  s.fsm = &fsm;
  s.listener = std::move(listener);
  if (s.config.applyEnvironment) {
    if (Error err = loadConfigEnvOverrides(s.settings, [](const char* name) { return std::getenv(name); })) return err;
  }
  if (s.config.singleServer) s.settings.enableSingleNode = true;
  if (!s.config.network) return Error::message("raft: no network executor");

  std::error_code ec;
  std::filesystem::path dir(s.config.dir);
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(s.config.dir.c_str(), 0700) != 0 && errno != EEXIST)
    return errorf("mkdir {}: {}", s.config.dir, std::strerror(errno));

  s.peerStore = std::make_unique<RaftPeerStore>(s.config.dir);
  auto peers = s.peerStore->peers();
  if (!peers) return errorf("peers: {}", peers.error());
  if (std::find(peers->begin(), peers->end(), s.config.addr) != peers->end()) s.settings.enableSingleNode = true;

  auto store = RaftLogStore::open(s.config.dir + "/raft.db");
  if (!store) return errorf("new log store: {}", store.error());
  s.store = std::move(*store);
  auto snapshots = RaftSnapshotStore::open(s.config.dir, 2);
  if (!snapshots) {
    s.release();
    return errorf("file snapshot store: {}", snapshots.error());
  }
  s.snapshots = std::move(*snapshots);
  if (Error err = reconcile(*s.store, *s.snapshots, s.config.logger)) {
    s.release();
    return err;
  }

  s.work = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(s.raftContext.get_executor());
  std::promise<std::thread::id> started;
  s.raftThread = std::thread([&s, &started] {
    started.set_value(std::this_thread::get_id());
    s.raftContext.run();
  });
  s.raftThreadId = started.get_future().get();

  RaftIo::Hooks hooks;
  hooks.afterEvent = [&s] { s.afterEvent(); };
  hooks.beforeReceive = [&s](raft_message& m) {
    if (s.running) s.guard.beforeReceive(s.node.get(), m);
  };
  hooks.configuration = [&s]() -> const raft_configuration* { return s.node ? &s.node->configuration : nullptr; };
  hooks.fault = s.config.storageFault;
  hooks.control = [&s](const std::string& sender, std::string_view frame) { s.onControl(sender, frame); };
  s.io = std::make_unique<RaftIo>(s.raftContext, *s.store, *s.snapshots, std::move(hooks));
  auto dialer = s.config.dialer ? s.config.dialer : makeTcpRaftDialer(s.config.tls);
  RaftTransport::Options options{s.config.addr, s.config.internalSharedSecret, milliseconds(10000)};
  RaftIo* io = s.io.get();
  s.transport = std::make_unique<RaftTransport>(
      s.config.network, s.listener, dialer, options,
      [io](const std::string& sender, std::string frame) { io->deliver(sender, std::move(frame)); });
  s.io->setTransport(s.transport.get());
  s.transport->start();

  if (Error err = s.startNode()) {
    s.release();
    return err;
  }
  s.opened = true;
  s.leaderLogger = std::thread([&s] { s.logLeaderChanges(); });
  return {};
}

Error RaftState::close() {
  Impl& s = *impl_;
  if (!s.opened) return {};
  {
    std::lock_guard lock(s.statusMu);
    s.closing = true;
    s.statusChanged.notify_all();
  }
  if (s.leaderLogger.joinable()) s.leaderLogger.join();
  auto req = s.call([&s] { return s.closeNodeOnRaftThread(); });
  req->finished.wait();
  {
    std::lock_guard lock(s.statusMu);
    s.mirrorRunning = false;
  }
  s.release();
  s.opened = false;
  return {};
}

Error RaftState::apply(std::string_view command) {
  Impl& s = *impl_;
  if (!s.opened) return ErrRaftShutdown;
  auto* a = new Impl::ApplyRequest;
  a->impl = &s;
  auto future = a->done.get_future();
  s.call([&] {
    if (!s.running) {
      a->done.set_value(ErrRaftShutdown);
      delete a;
      return;
    }
    raft_buffer buf{raft_malloc(command.size() > 0 ? command.size() : 1), command.size()};
    std::memcpy(buf.base, command.data(), command.size());
    a->req.data = a;
    int rv = raft_apply(s.node.get(), &a->req, &buf, 1, Impl::applyDone);
    if (rv) {
      raft_free(buf.base);
      a->done.set_value(raftError(rv, s.node.get()));
      delete a;
      return;
    }
    s.pendingApplies[a->req.index] = a;
  });
  return future.get();
}

Error RaftState::barrier(std::chrono::milliseconds timeout) {
  Impl& s = *impl_;
  if (!s.opened) return ErrRaftShutdown;
  auto done = std::make_shared<std::promise<Error>>();
  auto future = done->get_future();
  s.call([&] {
    if (!s.running) {
      done->set_value(ErrRaftShutdown);
      return;
    }
    auto* b = new Impl::BarrierRequest;
    b->req.data = b;
    b->done = done;
    int rv = raft_barrier(s.node.get(), &b->req, Impl::barrierDone);
    if (rv) {
      delete b;
      done->set_value(raftError(rv, s.node.get()));
    }
  });
  if (future.wait_for(timeout) != std::future_status::ready) return ErrBarrierTimeout;
  return future.get();
}

Error RaftState::addPeer(const std::string& address) {
  Impl& s = *impl_;
  if (!s.opened) return ErrRaftShutdown;
  std::lock_guard change(s.changeMu);
  auto list = peers();
  if (!list) return list.error();
  if (std::find(list->begin(), list->end(), address) != list->end()) return {};
  auto* c = new Impl::ChangeRequest;
  c->impl = &s;
  c->id = raftIdOf(address);
  c->req.data = c;
  auto future = c->done.get_future();
  s.call([&] {
    if (!s.running) {
      c->done.set_value(ErrRaftShutdown);
      delete c;
      return;
    }
    raft* r = s.node.get();
    if (raft_state(r) != RAFT_LEADER) {
      c->done.set_value(ErrNotLeader);
      delete c;
      return;
    }
    const raft_server* existing = nullptr;
    for (unsigned i = 0; i < r->configuration.n; ++i) {
      if (r->configuration.servers[i].id == c->id) existing = &r->configuration.servers[i];
    }
    int rv;
    if (existing && existing->role == RAFT_VOTER) {
      c->done.set_value(ErrPeerKnown);
      delete c;
      return;
    }
    if (existing) {
      // A spare left over from an earlier attempt: just promote it.
      rv = raft_assign(r, &c->req, c->id, RAFT_VOTER, Impl::changeDone);
    } else {
      c->promoteAfter = true;
      rv = raft_add(r, &c->req, c->id, address.c_str(), Impl::changeDone);
    }
    if (rv) {
      c->done.set_value(raftError(rv, r));
      delete c;
    }
  });
  Error err = future.get();
  if (err.is(ErrPeerKnown)) return {};
  return err;
}

Error RaftState::removePeer(const std::string& address) {
  Impl& s = *impl_;
  if (!s.opened || !isLeader()) return ErrNotLeader;
  std::lock_guard change(s.changeMu);
  auto list = peers();
  if (!list) return list.error();
  if (std::find(list->begin(), list->end(), address) == list->end()) return {};
  if (address == s.config.addr) {
    bool handled = false;
    Error err = s.removeSelf(handled);
    if (handled) return err;
  }
  auto* c = new Impl::ChangeRequest;
  c->impl = &s;
  c->id = raftIdOf(address);
  c->removingSelf = address == s.config.addr;
  c->req.data = c;
  auto future = c->done.get_future();
  s.call([&] {
    raft* r = s.running ? s.node.get() : nullptr;
    int rv = !r ? RAFT_SHUTDOWN : raft_remove(r, &c->req, c->id, Impl::changeDone);
    if (rv) {
      c->done.set_value(raftError(rv, r));
      delete c;
    }
  });
  return future.get();
}

bool RaftState::isLeader() const {
  std::lock_guard lock(impl_->statusMu);
  return impl_->mirrorRunning && impl_->mirrorState == RAFT_LEADER;
}

std::string RaftState::leader() const {
  std::lock_guard lock(impl_->statusMu);
  return impl_->mirrorRunning ? impl_->mirrorLeader : std::string();
}

Result<std::vector<std::string>> RaftState::peers() const {
  if (!impl_->peerStore) return fail(ErrRaftShutdown);
  return impl_->peerStore->peers();
}

std::string RaftState::description() const { return impl_->describe(); }

const RaftSettings& RaftState::settings() const { return impl_->settings; }

}  // namespace korvand::meta::consensus
