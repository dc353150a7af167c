// The Raft state: open and close, the requests other threads post to the Raft
// thread, the state machine as libraft calls it, and the node's restarts.
// The write path of a command is in apply.cpp.
#include "meta/consensus/state.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "logger/line_logger.h"
#include "meta/consensus/lost_install.h"
#include "meta/consensus/reconcile.h"
#include "meta/consensus/settings_env.h"
#include "meta/consensus/state_impl.h"
#include "pkg/file/file.h"

namespace korvand::meta::consensus {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

Error raftError(int rv, raft* r) {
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

bool inConfiguration(const raft* r, uint64_t id) {
  for (unsigned i = 0; i < r->configuration.n; ++i) {
    if (r->configuration.servers[i].id == id) return true;
  }
  return false;
}

namespace {

// The library snapshots inside its apply loop once this many entries follow
// the last snapshot; between checks of the snapshot interval it is kept out
// of reach.
constexpr unsigned kIdleSnapshotThreshold = 1u << 30;
constexpr unsigned kInstallSnapshotTimeoutMs = 10000;
constexpr size_t kMaxAppendBytes = 1u << 20;

// The term of the entry at `index`, from the library's in-memory log.
uint64_t termOf(raft* r, uint64_t index) {
  const raft_log& l = r->log;
  size_t n = l.back >= l.front ? l.back - l.front : l.size - l.front + l.back;
  if (index > l.offset && index <= l.offset + n) return l.entries[(l.front + (index - l.offset - 1)) % l.size].term;
  if (index == l.snapshot.last_index) return l.snapshot.last_term;
  return r->current_term;
}

// A raft.db with no term and no entries is what a new node starts from. When
// the snapshots or peers.json show that this node ran before, the file was
// lost or replaced: starting from it would forget the term and the vote
// (and allow a second vote in a term) and the entries this node
// acknowledged. A reset deletes the snapshots and peers.json first.
Error checkEarlierLife(RaftLogStore& store, RaftSnapshotStore& snapshots, const std::vector<std::string>& peers) {
  auto term = store.getUint64(kCurrentTermKey);
  if (!term) return term.error();
  auto last = store.lastIndex();
  if (!last) return last.error();
  if (*term != 0 || *last != 0) return {};
  auto listed = snapshots.list();
  if (!listed) return listed.error();
  if (!peers.empty()) return wrap(ErrRaftStateLost, "peers.json lists peers");
  if (!listed->empty()) return wrap(ErrRaftStateLost, "snapshots exist");
  return {};
}

// "[metastore] 2006/01/02 15:04:05 message" on standard error. The newline is
// added here, not by the logger, so a message that ends in one keeps both.
void traceEmit(raft_tracer*, const char*, int, const char* message) {
  static const logger::LineLogger lines("[metastore] ");
  lines.print(std::string(message) + '\n');
}
raft_tracer metastoreTracer{nullptr, true, traceEmit};

int64_t wallMillis() {
  return duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// When this node last took a snapshot, in wall-clock milliseconds: when the
// newest one was written, or, with none, when this log first started
// (recorded then).
Result<int64_t> lastSnapshotMillis(RaftLogStore& store, RaftSnapshotStore& snapshots) {
  auto listed = snapshots.list();
  if (!listed) return fail(listed.error());
  if (!listed->empty()) return static_cast<int64_t>(listed->front().takenAtMillis);
  auto started = store.getUint64(kLogStartedKey);
  if (!started) return fail(started.error());
  if (*started) return static_cast<int64_t>(*started);
  int64_t now = wallMillis();
  if (Error err = store.setUint64(kLogStartedKey, static_cast<uint64_t>(now))) return fail(err);
  return now;
}

}  // namespace

int RaftState::Impl::fsmApply(raft_fsm* f, const raft_buffer* buf, void** result) {
  Impl* s = static_cast<Impl*>(f->data);
  raft* r = s->node.get();
  uint64_t index = raft_last_applied(r) + 1;
  if (index <= s->appliedBeforeReopen) {
    *result = nullptr;
    return 0;
  }
  uint64_t term = termOf(r, index);
  Error err = s->fsm->apply(term, index, std::string_view(static_cast<const char*>(buf->base), buf->len));
  if (auto it = s->pendingApplies.find(index); it != s->pendingApplies.end()) {
    std::unique_ptr<ApplyRequest> a(it->second);
    s->pendingApplies.erase(it);
    a->stages.committed = Clock::now();
    // Only the leader of a term writes entries of that term: an entry of
    // another term at this index replaced the one proposed here.
    s->answer(*a, term == a->term ? std::move(err) : Error(ErrLeadershipLost));
  }
  *result = nullptr;
  return 0;  // a non-zero return would make the library retry the entry forever
}

namespace {

// One snapshot on its way: the state machine's view, taken on the Raft
// thread, and the bytes the encoder makes of it on the work thread. The
// library holds a pointer to `buffer` (the first member) from `snapshot`
// until `snapshot_finalize`, and writes what it points at once the
// encoder has run.
struct SnapshotWork {
  RaftStateMachine::SnapshotEncoder encode;
  std::string bytes;
};
struct SnapshotJob {
  raft_buffer buffer;
  SnapshotWork* work;  // owned
};
static_assert(std::is_standard_layout_v<SnapshotJob>);

SnapshotJob* snapshotJob(raft_buffer* bufs[]) { return reinterpret_cast<SnapshotJob*>(*bufs); }

}  // namespace

// Raft thread: only the view is taken here, so applying stalls no longer
// than that takes.
int RaftState::Impl::fsmSnapshot(raft_fsm* f, raft_buffer* bufs[], unsigned* n) {
  Impl* s = static_cast<Impl*>(f->data);
  raft_set_snapshot_threshold(s->node.get(), kIdleSnapshotThreshold);
  auto encoder = s->fsm->snapshot();
  if (!encoder) {
    s->config.logger.error("failed to take a snapshot of the state", {logger::Err(encoder.error())});
    return RAFT_IOERR;
  }
  auto* job = new SnapshotJob{{}, new SnapshotWork{std::move(*encoder), {}}};
  *bufs = &job->buffer;
  *n = 1;
  return 0;
}

// The I/O layer's work thread.
int RaftState::Impl::fsmSnapshotAsync(raft_fsm* f, raft_buffer* bufs[], unsigned*) {
  Impl* s = static_cast<Impl*>(f->data);
  SnapshotJob* job = snapshotJob(bufs);
  SnapshotWork& work = *job->work;
  auto bytes = work.encode();
  work.encode = nullptr;  // the view goes as soon as it is encoded
  if (!bytes) {
    s->config.logger.error("failed to encode a snapshot of the state", {logger::Err(bytes.error())});
    return RAFT_IOERR;
  }
  work.bytes = std::move(*bytes);
  job->buffer = raft_buffer{work.bytes.data(), work.bytes.size()};
  return 0;
}

// Raft thread, after the snapshot was written or given up.
int RaftState::Impl::fsmSnapshotFinalize(raft_fsm*, raft_buffer* bufs[], unsigned* n) {
  if (*bufs) {
    SnapshotJob* job = snapshotJob(bufs);
    delete job->work;
    delete job;
  }
  *bufs = nullptr;
  *n = 0;
  return 0;
}

int RaftState::Impl::fsmRestore(raft_fsm* f, raft_buffer* buf) {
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

void RaftState::Impl::changeDone(raft_change* req, int status) {
  std::unique_ptr<ChangeRequest> c(static_cast<ChangeRequest*>(req->data));
  if (status == 0 && c->promoteAfter) {
    // Joined as a spare; now catch it up and make it a voter.
    auto next = std::make_unique<ChangeRequest>();
    next->impl = c->impl;
    next->id = c->id;
    next->done = std::move(c->done);
    next->req.data = next.get();
    c.reset();
    raft* r = next->impl->node.get();
    if (int rv = raft_assign(r, &next->req, next->id, RAFT_VOTER, changeDone)) {
      next->done.set_value(raftError(rv, r));
      return;
    }
    next.release();  // changeDone frees it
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
}

void RaftState::Impl::barrierDone(struct raft_barrier* req, int status) {
  std::unique_ptr<BarrierRequest> b(static_cast<BarrierRequest*>(req->data));
  if (b->done) b->done->set_value(raftError(status));
}

// The first check after a start is due one interval after the last
// snapshot (at once when that is past), not one interval after the start:
// a node restarted more often than the interval would never snapshot.
milliseconds RaftState::Impl::firstSnapshotCheck() const {
  auto interval = duration_cast<milliseconds>(settings.snapshotInterval);
  int64_t age = wallMillis() - lastSnapshotAt;
  if (age < 0) return interval;  // the clock went back
  return age >= interval.count() ? milliseconds(0) : interval - milliseconds(age);
}

// A due check lets the library snapshot as soon as `snapshotThreshold`
// entries follow the last snapshot (fsmSnapshot takes the threshold out of
// reach again): a node that has not applied them yet, having just started,
// snapshots once it has. At most one snapshot per interval, then.
void RaftState::Impl::armSnapshotTimer(milliseconds delay) {
  snapshotTimer->expires_after(delay);
  snapshotTimer->async_wait([this](const boost::system::error_code& ec) {
    if (ec || !running) return;
    raft* r = node.get();
    uint64_t threshold = std::max<uint64_t>(settings.snapshotThreshold, 1);
    raft_set_snapshot_threshold(r, static_cast<unsigned>(std::min<uint64_t>(threshold, kIdleSnapshotThreshold)));
    // The library checks the threshold when it applies: give it an entry.
    if (raft_last_applied(r) >= r->log.snapshot.last_index + threshold && raft_state(r) == RAFT_LEADER) {
      auto b = std::make_unique<BarrierRequest>();
      b->req.data = b.get();
      if (raft_barrier(r, &b->req, barrierDone) == 0) b.release();  // barrierDone frees it
    }
    afterEvent();
    armSnapshotTimer(duration_cast<milliseconds>(settings.snapshotInterval));
  });
}

Error RaftState::Impl::startNode() {
  node = std::make_unique<raft>();
  fsmHooks.version = 3;
  fsmHooks.data = this;
  fsmHooks.apply = fsmApply;
  fsmHooks.snapshot = fsmSnapshot;
  fsmHooks.restore = fsmRestore;
  fsmHooks.snapshot_finalize = fsmSnapshotFinalize;
  fsmHooks.snapshot_async = fsmSnapshotAsync;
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
    // An AppendEntries carries at most `maxAppendEntries` entries and 1 MiB
    // of them (one entry whatever its size): a lagging follower is sent its
    // backlog in pieces it writes and answers well within a heartbeat, each
    // right after the one before, instead of one message holding all of it,
    // sent again and larger each time the follower is slow to answer.
    appendBound.setLimits(static_cast<size_t>(std::max<int64_t>(settings.maxAppendEntries, 1)), kMaxAppendBytes);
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
    armSnapshotTimer(firstSnapshotCheck());
    return {};
  });
}

// Closes the libraft node; its callback runs once every pending callback ran.
auto RaftState::Impl::closeNodeOnRaftThread() -> std::shared_ptr<CloseRequest> {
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
  node->data = new std::shared_ptr<CloseRequest>(req);  // the close callback frees it
  raft_close(node.get(), [](raft* r) {
    std::unique_ptr<std::shared_ptr<CloseRequest>> holder(static_cast<std::shared_ptr<CloseRequest>*>(r->data));
    (*holder)->done.set_value();
  });
  return req;
}

// Raft thread. The node left the configuration and ShutdownOnRemove is on.
void RaftState::Impl::shutdownRemoved() {
  if (!running || !nodeOpen) return;
  config.logger.info("removed from the configuration, shutting raft down");
  closeNodeOnRaftThread();
  std::lock_guard lock(statusMu);
  mirrorRunning = false;
  statusChanged.notify_all();
}

// Raft thread. Closes an unavailable node; finishReopen starts it again.
void RaftState::Impl::reopenNode() {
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

void RaftState::Impl::finishReopen() {
  reopening = false;
  failPending(ErrLeadershipLost);
  if (closeWhenReopened) {
    closeWhenReopened->done.set_value();
    closeWhenReopened.reset();
    return;
  }
  io->reopen();
  guard = EarlierTermCommitGuard{};
  reportedUnavailable = false;
  storageError = {};  // a write that still fails stalls the new node again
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

void RaftState::Impl::stopThread() {
  if (!raftThread.joinable()) return;
  work.reset();
  // What may still wait here is the transport's dial or handshake of a peer
  // that does not answer, which would hold the thread until its time limit:
  // everything else ended with close. Abandoned, it is freed with the
  // context.
  raftContext.stop();
  raftThread.join();
}

// Frees what open built. The Raft thread keeps running until the state is
// destroyed, so a call racing with close still gets "raft is already
// shutdown" instead of waiting forever.
void RaftState::Impl::release() {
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

  if (Error err = file::MakePrivateDir(s.config.dir)) return err;

  s.peerStore = std::make_unique<RaftPeerStore>(s.config.dir);
  auto peers = s.peerStore->peers();
  if (!peers) return errorf("peers: {}", peers.error());
  if (std::find(peers->begin(), peers->end(), s.config.addr) != peers->end()) s.settings.enableSingleNode = true;

  auto store = RaftLogStore::open(s.config.dir + "/raft.db",
                                  s.config.logSegmentBytes ? s.config.logSegmentBytes : kDefaultLogSegmentBytes);
  if (!store) return errorf("new log store: {}", store.error());
  s.store = std::move(*store);
  auto snapshots = RaftSnapshotStore::open(s.config.dir, 2);
  if (!snapshots) {
    s.release();
    return errorf("file snapshot store: {}", snapshots.error());
  }
  s.snapshots = std::move(*snapshots);
  if (Error err = checkEarlierLife(*s.store, *s.snapshots, *peers)) {
    s.release();
    return err;
  }
  if (Error err = reconcile(*s.store, *s.snapshots, s.config.logger)) {
    s.release();
    return err;
  }
  auto lastSnapshot = lastSnapshotMillis(*s.store, *s.snapshots);
  if (!lastSnapshot) {
    s.release();
    return lastSnapshot.error();
  }
  s.lastSnapshotAt = *lastSnapshot;

  s.work = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(s.raftContext.get_executor());
  std::promise<std::thread::id> started;
  s.raftThread = std::thread([&s, &started] {
    started.set_value(std::this_thread::get_id());
    s.raftContext.run();
  });
  s.raftThreadId = started.get_future().get();

  RaftIo::Hooks hooks;
  hooks.afterEvent = [&s] { s.afterEvent(); };
  // As libraft 0.15 decides to ignore an InstallSnapshot ("already taking or
  // installing snapshot").
  hooks.snapshotBusy = [&s] {
    return s.node && (s.node->snapshot.pending.term != 0 || s.node->snapshot.put.data != nullptr);
  };
  hooks.beforeSend = [&s](raft_message& m) {
    if (!s.running) return;
    s.appendBound.beforeSend(m);
    s.snapshotCover.beforeSend(m);
    s.matchReport.beforeSend(m);
  };
  hooks.beforeReceive = [&s](raft_message& m) {
    if (!s.running) return;
    s.snapshotCover.beforeReceive(s.node.get(), m);
    s.matchReport.beforeReceive(s.node->current_term, m);
    s.guard.beforeReceive(s.node.get(), m);
  };
  hooks.configuration = [&s]() -> const raft_configuration* { return s.node ? &s.node->configuration : nullptr; };
  hooks.sendFailed = [&s](raft_id to) {
    if (s.running && s.node) abandonInstallAfterFailedSend(s.node.get(), to);
  };
  hooks.control = [&s](const RaftSender& sender, std::string_view frame) { s.onControl(sender, frame); };
  hooks.appendStalled = [&s](uint64_t first, const Error& err) { s.appendStalled(first, err); };
  hooks.appendResumed = [&s] { s.appendResumed(); };
  hooks.appended = [&s](uint64_t first, uint64_t count) { s.markDurable(first, count); };
  s.io = std::make_unique<RaftIo>(s.raftContext, *s.store, *s.snapshots, std::move(hooks));
  auto dialer = s.config.dialer ? s.config.dialer : makeTcpRaftDialer(s.config.tls);
  RaftTransport::Options options{s.config.addr, s.config.internalSharedSecret, milliseconds(10000),
                                 s.config.maxFrameBytes};
  // The Raft thread writes its messages itself: a message reaches the
  // socket as soon as the library hands it over, without waking a network
  // thread, and so does a follower's answer to the entries it stored.
  options.writer = s.raftContext.get_executor();
  RaftIo* io = s.io.get();
  s.transport = std::make_unique<RaftTransport>(
      s.config.network, s.listener, dialer, options,
      [io](const RaftSender& sender, std::string frame) { io->deliver(sender, std::move(frame)); });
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

void RaftState::close() {
  Impl& s = *impl_;
  if (!s.opened) return;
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
    auto b = std::make_unique<Impl::BarrierRequest>();
    b->req.data = b.get();
    b->done = done;
    if (int rv = raft_barrier(s.node.get(), &b->req, Impl::barrierDone)) {
      done->set_value(raftError(rv, s.node.get()));
      return;
    }
    b.release();  // barrierDone frees it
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
  auto c = std::make_unique<Impl::ChangeRequest>();
  c->impl = &s;
  c->id = raftIdOf(address);
  c->req.data = c.get();
  auto future = c->done.get_future();
  s.call([&] {
    if (!s.running) {
      c->done.set_value(ErrRaftShutdown);
      return;
    }
    raft* r = s.node.get();
    if (raft_state(r) != RAFT_LEADER) {
      c->done.set_value(ErrNotLeader);
      return;
    }
    const raft_server* existing = nullptr;
    for (unsigned i = 0; i < r->configuration.n; ++i) {
      if (r->configuration.servers[i].id == c->id) existing = &r->configuration.servers[i];
    }
    int rv;
    if (existing && existing->role == RAFT_VOTER) {
      c->done.set_value(ErrPeerKnown);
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
      return;
    }
    c.release();  // changeDone frees it
  });
  Error err = future.get();
  if (err.is(ErrPeerKnown)) return {};
  return err;
}

Error RaftState::checkRemovable(const std::string& address) {
  Impl& s = *impl_;
  if (!s.opened) return ErrRaftShutdown;
  return s.call([&]() -> Error {
    if (!s.running) return ErrRaftShutdown;
    const raft_configuration& conf = s.node->configuration;
    uint64_t id = raftIdOf(address);
    bool voter = false;
    unsigned voters = 0;
    for (unsigned i = 0; i < conf.n; ++i) {
      if (conf.servers[i].role != RAFT_VOTER) continue;
      ++voters;
      if (conf.servers[i].id == id) voter = true;
    }
    // Without a voter no leader can ever be elected again: the node would
    // never start, and its metadata would be lost with it.
    if (voter && voters == 1)
      return Error::tagged(ErrLastVoter, fmt::format("cannot remove {}: it is the last voter of the cluster; add "
                                                     "another meta node first",
                                                     address));
    return {};
  });
}

Error RaftState::removePeer(const std::string& address) {
  Impl& s = *impl_;
  if (!s.opened || !isLeader()) return ErrNotLeader;
  std::lock_guard change(s.changeMu);
  auto list = peers();
  if (!list) return list.error();
  if (std::find(list->begin(), list->end(), address) == list->end()) return {};
  if (Error err = checkRemovable(address)) return err;
  if (address == s.config.addr) {
    bool handled = false;
    Error err = s.removeSelf(handled);
    if (handled) return err;
  }
  auto c = std::make_unique<Impl::ChangeRequest>();
  c->impl = &s;
  c->id = raftIdOf(address);
  c->removingSelf = address == s.config.addr;
  c->req.data = c.get();
  auto future = c->done.get_future();
  s.call([&] {
    raft* r = s.running ? s.node.get() : nullptr;
    int rv = !r ? RAFT_SHUTDOWN : raft_remove(r, &c->req, c->id, Impl::changeDone);
    if (rv) {
      c->done.set_value(raftError(rv, r));
      return;
    }
    c.release();  // changeDone frees it
  });
  return future.get();
}

const RaftSettings& RaftState::settings() const { return impl_->settings; }

}  // namespace korvand::meta::consensus
