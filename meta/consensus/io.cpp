#include "meta/consensus/io.h"

#include <chrono>
#include <cstring>
#include <future>
#include <optional>

#include <boost/asio/post.hpp>

#include "meta/consensus/codec.h"
#include "meta/consensus/reconcile.h"

namespace korvand::meta::consensus {
namespace {

namespace asio = boost::asio;

int ioStatus(const Error& err) {
  if (!err) return 0;
  return err.is(ErrLogStoreFull) ? RAFT_NOSPACE : RAFT_IOERR;
}

void setErrmsg(raft_io* io, const Error& err) {
  std::snprintf(io->errmsg, sizeof io->errmsg, "%s", err.str().c_str());
}

// A snapshot taken here goes to the disk at this rate at most, so that the
// log's syncs, which flush whatever of it the disk holds by then, stay
// short. An installed snapshot is written at full speed: the log waits for
// it anyway; so is one still being written when the backend closes.
constexpr double kTakenSnapshotBytesPerSecond = 32.0 * (1 << 20);

// Copies a snapshot's buffers into one string.
std::string joinBuffers(const raft_buffer* bufs, unsigned n) {
  std::string out;
  for (unsigned i = 0; i < n; ++i) out.append(static_cast<const char*>(bufs[i].base), bufs[i].len);
  return out;
}

}  // namespace

uint64_t raftIdOf(const std::string& address) {
  uint64_t id = raft_digest(address.c_str(), 0);
  return id == 0 ? 1 : id;
}

RaftIo::RaftIo(asio::io_context& raftContext, RaftLogStore& log, RaftSnapshotStore& snapshots, Hooks hooks)
    : raftContext_(raftContext), log_(log), snapshots_(snapshots), hooks_(std::move(hooks)), tick_(raftContext) {
  io_.version = 2;
  io_.impl = this;
  io_.init = ioInit;
  io_.close = ioClose;
  io_.load = ioLoad;
  io_.start = ioStart;
  io_.bootstrap = ioBootstrap;
  io_.recover = ioRecover;
  io_.set_term = ioSetTerm;
  io_.set_vote = ioSetVote;
  io_.send = ioSend;
  io_.append = ioAppend;
  io_.truncate = ioTruncate;
  io_.snapshot_put = ioSnapshotPut;
  io_.snapshot_get = ioSnapshotGet;
  io_.time = ioTime;
  io_.random = ioRandom;
  io_.async_work = ioAsyncWork;
  diskThread_ = std::thread([this] { diskLoop(); });
}

RaftIo::~RaftIo() {
  // First: a job of the work thread may still queue a disk operation.
  workThread_.join();
  {
    std::lock_guard lock(diskMu_);
    diskStop_ = true;
  }
  diskWake_.notify_all();
  diskThread_.join();
}

void RaftIo::onRaft(std::function<void()> fn) {
  asio::post(raftContext_, [this, fn = std::move(fn)] {
    fn();
    eventDone();
  });
}

void RaftIo::enqueue(DiskOp op) {
  {
    std::lock_guard lock(diskMu_);
    diskQueue_.push_back(std::move(op));
  }
  diskWake_.notify_one();
}

// Raft thread. An idle disk thread is woken for an append only once the
// Raft thread has handled what was already waiting for it (the other
// submitted commands, the other received messages): their appends then go
// into the same batch instead of waiting for the sync of this one. A busy
// disk thread takes whatever is queued as soon as it finishes its batch.
void RaftIo::enqueueAppend(std::unique_ptr<AppendOp> op) {
  {
    std::lock_guard lock(diskMu_);
    diskQueue_.push_back(DiskOp{nullptr, std::move(op)});
  }
  if (wakePosted_) return;
  wakePosted_ = true;
  asio::post(raftContext_, [this] {
    wakePosted_ = false;
    diskWake_.notify_one();
  });
}

void RaftIo::diskLoop() {
  for (;;) {
    std::deque<DiskOp> batch;
    {
      std::unique_lock lock(diskMu_);
      diskWake_.wait(lock, [&] { return diskStop_ || !diskQueue_.empty(); });
      if (diskQueue_.empty()) return;
      batch.swap(diskQueue_);
    }
    while (!batch.empty()) {
      if (!batch.front().append) {
        batch.front().run();
        batch.pop_front();
        continue;
      }
      // Group commit: contiguous appends share one transaction and one sync.
      std::vector<std::unique_ptr<AppendOp>> group;
      std::vector<const RaftLogEntry*> entries;
      while (!batch.empty() && batch.front().append &&
             (group.empty() || batch.front().append->first == group.back()->first + group.back()->entries.size())) {
        group.push_back(std::move(batch.front().append));
        batch.pop_front();
        for (const RaftLogEntry& e : group.back()->entries) entries.push_back(&e);
      }
      auto started = std::chrono::steady_clock::now();
      int status = writeAppends(group.front()->first, entries);
      countBatch(group.size(), entries.size(), std::chrono::steady_clock::now() - started);
      std::vector<std::pair<raft_io_append*, raft_io_append_cb>> done;
      for (auto& op : group) done.emplace_back(op->req, op->cb);
      onRaft([this, done = std::move(done), status, first = group.front()->first, count = entries.size()] {
        if (status == 0 && hooks_.appended) hooks_.appended(first, count);
        for (auto& [req, cb] : done) cb(req, status);
      });
    }
  }
}

void RaftIo::countBatch(size_t appends, size_t entries, std::chrono::steady_clock::duration took) {
  diskCounters_.appends.fetch_add(appends, std::memory_order_relaxed);
  diskCounters_.batches.fetch_add(1, std::memory_order_relaxed);
  diskCounters_.entries.fetch_add(entries, std::memory_order_relaxed);
  diskCounters_.writeNanos.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count(),
                                     std::memory_order_relaxed);
}

// libraft 0.15 must never see a failed append: on one it cuts its in-memory
// log and fails the requests behind it in a way that corrupts its own memory.
// So a write that fails is retried here, with everything queued behind it
// waiting in order, until it succeeds; meanwhile the node refuses new writes
// (appendStalled). Once the library closes this backend it is unavailable
// and sends nothing more, so a write still failing is then handed back as
// done: the library only releases its references to the entries, and what
// the disk holds is what the next start loads.
int RaftIo::writeAppends(uint64_t first, const std::vector<const RaftLogEntry*>& entries) {
  // Behind an append handed back unwritten, none is written: it would
  // follow a hole, and the log must end where the disk left it.
  if (appendsAbandoned_) return 0;
  auto write = [&] { return log_.append(first, entries); };
  Error err = write();
  if (!err) return 0;
  onRaft([this, first, err] {
    if (hooks_.appendStalled) hooks_.appendStalled(first, err);
  });
  auto pause = std::chrono::milliseconds(10);
  for (;;) {
    {
      std::unique_lock lock(diskMu_);
      if (diskWake_.wait_for(lock, pause, [&] { return diskStop_ || diskClosing_; })) {
        appendsAbandoned_ = true;
        return 0;
      }
    }
    pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::milliseconds(500));
    if (!(err = write())) break;
  }
  onRaft([this] {
    if (hooks_.appendResumed) hooks_.appendResumed();
  });
  return 0;
}

int RaftIo::ioInit(raft_io*, raft_id, const char*) { return 0; }

Result<raft_snapshot*> RaftIo::loadNewestSnapshot() {
  auto listed = snapshots_.list();
  if (!listed) return fail(listed.error());
  for (const RaftSnapshotMeta& m : *listed) {
    auto snap = snapshots_.read(m.id);
    if (!snap) continue;
    auto* out = static_cast<raft_snapshot*>(raft_calloc(1, sizeof(raft_snapshot)));
    auto* bufs = static_cast<raft_buffer*>(raft_calloc(1, sizeof(raft_buffer)));
    void* data = raft_malloc(snap->data.size() > 0 ? snap->data.size() : 1);
    if (!out || !bufs || !data) {
      raft_free(out), raft_free(bufs), raft_free(data);
      return fail(Error::message("out of memory"));
    }
    std::memcpy(data, snap->data.data(), snap->data.size());
    bufs[0] = raft_buffer{data, snap->data.size()};
    out->index = snap->meta.index;
    out->term = snap->meta.term;
    out->configuration_index = snap->meta.configurationIndex;
    raft_configuration_init(&out->configuration);
    for (const RaftServerInfo& s : snap->meta.configuration)
      raft_configuration_add(&out->configuration, s.id, s.address.c_str(), s.role);
    out->bufs = bufs;
    out->n_bufs = 1;
    return out;
  }
  return static_cast<raft_snapshot*>(nullptr);
}

int RaftIo::ioLoad(raft_io* io, raft_term* term, raft_id* votedFor, raft_snapshot** snapshot, raft_index* startIndex,
                   raft_entry** entries, size_t* nEntries) {
  RaftIo* s = self(io);
  auto fault = [&](const Error& err) {
    setErrmsg(io, err);
    return RAFT_IOERR;
  };
  auto storedTerm = s->log_.getUint64(kCurrentTermKey);
  if (!storedTerm) return fault(storedTerm.error());
  auto vote = s->log_.getUint64(kLastVoteKey);
  if (!vote) return fault(vote.error());
  auto snap = s->loadNewestSnapshot();
  if (!snap) return fault(snap.error());
  auto first = s->log_.firstIndex();
  auto last = s->log_.lastIndex();
  if (!first || !last) return fault(first ? last.error() : first.error());

  uint64_t start = 1;
  if (*snap) {
    uint64_t si = (*snap)->index;
    if (*first > si + 1) {
      // Entries between the snapshot and the log are gone: never dropped
      // here (the start-up check refuses such a log with its reasons).
      raft_configuration_close(&(*snap)->configuration);
      raft_free((*snap)->bufs[0].base);
      raft_free((*snap)->bufs);
      raft_free(*snap);
      std::snprintf(io->errmsg, sizeof io->errmsg, "the log starts at %llu, after the snapshot at %llu",
                    static_cast<unsigned long long>(*first), static_cast<unsigned long long>(si));
      return RAFT_CORRUPT;
    }
    bool detached = *first == 0 || *last < si;
    if (!detached && *first <= si) {
      auto at = s->log_.entry(si);
      detached = !at || at->term != (*snap)->term;
    }
    if (detached) {
      // The library is told the log is empty: it must be.
      if (Error err = s->log_.truncateFrom(0)) {
        raft_configuration_close(&(*snap)->configuration);
        raft_free((*snap)->bufs[0].base);
        raft_free((*snap)->bufs);
        raft_free(*snap);
        return fault(errorf("drop the log detached from the snapshot: {}", err));
      }
      *first = *last = 0;
      start = si + 1;
    } else {
      start = *first;
    }
  } else if (*last > 0) {
    auto e1 = s->log_.entry(1);
    if (*first != 1 || !e1 || e1->type != RAFT_CHANGE) {
      std::snprintf(io->errmsg, sizeof io->errmsg, "log does not start with a configuration entry");
      return RAFT_CORRUPT;
    }
  }

  std::vector<RaftLogEntry> loaded;
  size_t total = 0;
  for (uint64_t i = start; *last > 0 && i <= *last; ++i) {
    auto e = s->log_.entry(i);
    if (!e) {
      // The check at start read every entry: this one went bad since.
      if (*snap) {
        raft_configuration_close(&(*snap)->configuration);
        raft_free((*snap)->bufs[0].base);
        raft_free((*snap)->bufs);
        raft_free(*snap);
      }
      return fault(errorf("read raft log entry {}: {}", i, e.error()));
    }
    total += e->data.size();
    loaded.push_back(std::move(*e));
  }
  raft_entry* out = nullptr;
  if (!loaded.empty()) {
    out = static_cast<raft_entry*>(raft_calloc(loaded.size(), sizeof(raft_entry)));
    char* batch = static_cast<char*>(raft_malloc(total > 0 ? total : 1));
    char* cursor = batch;
    for (size_t i = 0; i < loaded.size(); ++i) {
      std::memcpy(cursor, loaded[i].data.data(), loaded[i].data.size());
      out[i].term = loaded[i].term;
      out[i].type = loaded[i].type;
      out[i].buf = raft_buffer{cursor, loaded[i].data.size()};
      out[i].batch = batch;
      cursor += loaded[i].data.size();
    }
  }
  *term = *storedTerm;
  *votedFor = *vote;
  *snapshot = *snap;
  *startIndex = start;
  *entries = out;
  *nEntries = loaded.size();
  s->nextIndex_ = start + loaded.size();
  s->loadedSnapshotIndex_ = *snap ? (*snap)->index : 0;
  return 0;
}

int RaftIo::ioStart(raft_io* io, unsigned msecs, raft_io_tick_cb tick, raft_io_recv_cb recv) {
  RaftIo* s = self(io);
  s->tickMillis_ = msecs;
  s->tickCb_ = tick;
  s->recvCb_ = recv;
  s->armTick();
  return 0;
}

void RaftIo::armTick() {
  tick_.expires_after(std::chrono::milliseconds(tickMillis_));
  tick_.async_wait([this](const boost::system::error_code& ec) {
    if (ec || closing_) return;
    tickCb_(&io_);
    eventDone();
    if (!closing_) armTick();
  });
}

int RaftIo::ioBootstrap(raft_io* io, const raft_configuration* conf) {
  RaftIo* s = self(io);
  auto term = s->log_.getUint64(kCurrentTermKey);
  auto last = s->log_.lastIndex();
  auto snaps = s->snapshots_.list();
  if (!term || !last || !snaps) {
    setErrmsg(io, !term ? term.error() : !last ? last.error() : snaps.error());
    return RAFT_IOERR;
  }
  if (*term != 0 || *last != 0 || !snaps->empty()) return RAFT_CANTBOOTSTRAP;
  raft_buffer buf{};
  int rv = raft_configuration_encode(conf, &buf);
  if (rv) return rv;
  RaftLogEntry entry{1, RAFT_CHANGE, std::string(static_cast<char*>(buf.base), buf.len)};
  raft_free(buf.base);
  Error err = s->log_.append(1, {&entry});
  if (!err) err = s->log_.setUint64s({{std::string(kCurrentTermKey), 1}, {std::string(kLastVoteKey), 0}});
  if (err) {
    setErrmsg(io, err);
    return ioStatus(err);
  }
  return 0;
}

int RaftIo::ioRecover(raft_io* io, const raft_configuration*) {
  std::snprintf(io->errmsg, sizeof io->errmsg, "recover is not supported");
  return RAFT_INVALID;
}

int RaftIo::ioSetTerm(raft_io* io, raft_term term) {
  RaftIo* s = self(io);
  Error err = s->log_.setUint64s({{std::string(kCurrentTermKey), term}, {std::string(kLastVoteKey), 0}});
  if (err) setErrmsg(io, err);
  return ioStatus(err);
}

int RaftIo::ioSetVote(raft_io* io, raft_id id) {
  RaftIo* s = self(io);
  Error err = s->log_.setUint64(kLastVoteKey, id);
  if (err) setErrmsg(io, err);
  return ioStatus(err);
}

int RaftIo::ioSend(raft_io* io, raft_io_send* req, const raft_message* message, raft_io_send_cb cb) {
  RaftIo* s = self(io);
  if (s->closing_ || !s->transport_) return RAFT_NOCONNECTION;
  // The message's own address is not trusted (the library can fill it from
  // the wrong union member): resolve the id through the configuration, then
  // through the senders seen in handshakes.
  std::string address;
  if (const raft_configuration* conf = s->hooks_.configuration ? s->hooks_.configuration() : nullptr) {
    for (unsigned i = 0; i < conf->n; ++i) {
      if (conf->servers[i].id == message->server_id) address = conf->servers[i].address;
    }
  }
  if (address.empty()) {
    auto it = s->handshakeSenders_.find(message->server_id);
    if (it == s->handshakeSenders_.end()) return RAFT_NOCONNECTION;
    address = it->second;
  }
  ++s->pendingSends_;
  s->insideSend_ = true;
  raft_message outgoing = *message;
  if (s->hooks_.beforeSend) s->hooks_.beforeSend(outgoing);
  s->transport_->send(address, encodeRaftMessage(outgoing), [s, req, cb, to = message->server_id](int status) {
    auto finish = [s, req, cb, status, to] {
      --s->pendingSends_;
      if (status != 0 && !s->closing_ && s->hooks_.sendFailed) s->hooks_.sendFailed(to);
      if (cb) cb(req, status);
      s->maybeFinishClose();
    };
    // A write done on the Raft thread is reported there at once, without
    // queueing behind the other events; never from inside the send.
    if (s->raftContext_.get_executor().running_in_this_thread() && !s->insideSend_) {
      finish();
      s->eventDone();
    } else {
      s->onRaft(std::move(finish));
    }
  });
  s->insideSend_ = false;
  return 0;
}

int RaftIo::ioAppend(raft_io* io, raft_io_append* req, const raft_entry entries[], unsigned n,
                     raft_io_append_cb cb) {
  RaftIo* s = self(io);
  auto op = std::make_unique<AppendOp>();
  op->first = s->nextIndex_;
  op->req = req;
  op->cb = cb;
  op->entries.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    op->entries.push_back({entries[i].term, static_cast<uint8_t>(entries[i].type),
                           std::string(static_cast<const char*>(entries[i].buf.base), entries[i].buf.len)});
  }
  s->nextIndex_ += n;
  s->enqueueAppend(std::move(op));
  return 0;
}

int RaftIo::ioTruncate(raft_io* io, raft_index index) {
  RaftIo* s = self(io);
  s->nextIndex_ = index;
  // Ordered behind the appends already queued. A failure is left to the next
  // append, which starts at this index and drops every entry after it; until
  // then the stale entries are uncommitted ones that the leader cuts again
  // should they come back after a crash.
  s->enqueue(DiskOp{[s, index] {
                      if (!s->appendsAbandoned_) (void)s->log_.truncateFrom(index);
                    },
                    nullptr});
  return 0;
}

int RaftIo::ioSnapshotPut(raft_io* io, unsigned trailing, raft_io_snapshot_put* req, const raft_snapshot* snapshot,
                          raft_io_snapshot_put_cb cb) {
  RaftIo* s = self(io);
  RaftSnapshotMeta meta;
  meta.index = snapshot->index;
  meta.term = snapshot->term;
  meta.configurationIndex = snapshot->configuration_index;
  for (unsigned i = 0; i < snapshot->configuration.n; ++i) {
    const raft_server& srv = snapshot->configuration.servers[i];
    meta.configuration.push_back({srv.id, srv.address, srv.role});
  }
  if (trailing == 0) {
    std::string data = joinBuffers(snapshot->bufs, snapshot->n_bufs);
    s->nextIndex_ = snapshot->index + 1;
    s->enqueue(DiskOp{[s, req, cb, meta = std::move(meta), data = std::move(data)]() mutable {
                        // An installed snapshot replaces the log; delete the log first
                        // so that a crash in between leaves an older consistent state.
                        Error err = s->log_.truncateFrom(0);
                        if (!err) err = s->createSnapshot(std::move(meta), data, {});
                        int status = ioStatus(err);
                        s->onRaft([req, cb, status] { cb(req, status); });
                      },
                      nullptr});
    return 0;
  }
  // A snapshot taken here is written beside the disk thread, so appends go
  // on meanwhile; only the compaction of the log behind it queues with them.
  // Its bytes are the state machine's, which stay put until the library
  // finalizes the snapshot after this put: they are written from where they
  // are, not copied on the Raft thread.
  std::shared_ptr<const std::string> joined;
  std::string_view data;
  if (snapshot->n_bufs == 1) {
    data = std::string_view(static_cast<const char*>(snapshot->bufs[0].base), snapshot->bufs[0].len);
  } else {
    joined = std::make_shared<const std::string>(joinBuffers(snapshot->bufs, snapshot->n_bufs));
    data = *joined;
  }
  s->onWorkThread([s, req, cb, trailing, meta = std::move(meta), joined, data]() mutable {
    uint64_t index = meta.index;
    Error err = s->createSnapshot(std::move(meta), data, {kTakenSnapshotBytesPerSecond, &s->hurrySnapshot_});
    if (err || index <= trailing) {
      int status = ioStatus(err);
      return std::function<void()>([req, cb, status] { cb(req, status); });
    }
    std::promise<void> compacted;
    s->enqueue(DiskOp{[s, index, trailing, &compacted] {
                        // Compaction only: entries the snapshot covers that stay
                        // behind take space and are deleted at the next start.
                        (void)s->log_.deleteRange(0, index - trailing);
                        compacted.set_value();
                      },
                      nullptr});
    compacted.get_future().wait();
    return std::function<void()>([req, cb] { cb(req, 0); });
  });
  return 0;
}

Error RaftIo::createSnapshot(RaftSnapshotMeta meta, std::string_view data, RaftSnapshotStore::Pace pace) {
  std::lock_guard lock(snapshotsMu_);
  auto created = snapshots_.create(std::move(meta), data, pace);
  return created ? Error{} : created.error();
}

void RaftIo::onWorkThread(std::function<std::function<void()>()> job) {
  ++pendingWork_;
  asio::post(workThread_, [this, job = std::move(job)] {
    std::function<void()> done = job();
    onRaft([this, done = std::move(done)] {
      --pendingWork_;
      done();
      maybeFinishClose();
    });
  });
}

int RaftIo::ioSnapshotGet(raft_io* io, raft_io_snapshot_get* req, raft_io_snapshot_get_cb cb) {
  RaftIo* s = self(io);
  s->onWorkThread([s, req, cb] {
    Result<raft_snapshot*> snap = [&] {
      std::lock_guard lock(s->snapshotsMu_);
      return s->loadNewestSnapshot();
    }();
    raft_snapshot* out = snap ? *snap : nullptr;
    int status = out ? 0 : RAFT_NOTFOUND;
    return std::function<void()>([req, cb, out, status] { cb(req, out, status); });
  });
  return 0;
}

raft_time RaftIo::ioTime(raft_io*) {
  return static_cast<raft_time>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count());
}

int RaftIo::ioRandom(raft_io* io, int min, int max) {
  if (max <= min) return min;
  return std::uniform_int_distribution<int>(min, max - 1)(self(io)->random_);
}

int RaftIo::ioAsyncWork(raft_io* io, raft_io_async_work* req, raft_io_async_work_cb cb) {
  self(io)->onWorkThread([req, cb] {
    int status = req->work(req);
    return std::function<void()>([req, cb, status] { cb(req, status); });
  });
  return 0;
}

void RaftIo::ioClose(raft_io* io, raft_io_close_cb cb) {
  RaftIo* s = self(io);
  s->closing_ = true;
  s->hurrySnapshot_ = true;
  s->closeCb_ = cb;
  {
    std::lock_guard lock(s->diskMu_);
    s->diskClosing_ = true;
  }
  s->tick_.cancel();
  if (s->transport_) s->transport_->cancelAll();
  s->enqueue(DiskOp{[s] {
                      s->onRaft([s] {
                        s->diskDrained_ = true;
                        s->maybeFinishClose();
                      });
                    },
                    nullptr});
}

void RaftIo::sendControl(const std::string& address, std::string frame) {
  if (closing_ || !transport_) return;
  transport_->send(address, std::move(frame), [](int) {});
}

void RaftIo::reopen() {
  closing_ = false;
  hurrySnapshot_ = false;
  {
    std::lock_guard lock(diskMu_);
    diskClosing_ = false;
    // The new instance loads the log as the disk holds it.
    appendsAbandoned_ = false;
  }
  diskDrained_ = false;
  closeDone_ = false;
  closeCb_ = nullptr;
  tickCb_ = nullptr;
  recvCb_ = nullptr;
  if (transport_) transport_->resume();
}

void RaftIo::maybeFinishClose() {
  if (!closing_ || !diskDrained_ || pendingSends_ > 0 || pendingWork_ > 0 || closeDone_) return;
  closeDone_ = true;
  if (closeCb_) closeCb_(&io_);
}

void RaftIo::deliver(const RaftSender& sender, std::string frame) {
  if (raftContext_.get_executor().running_in_this_thread()) {
    // Read on the Raft thread itself: nothing to hand over.
    onFrame(sender, frame);
    eventDone();
    return;
  }
  size_t size = frame.size();
  size_t queued = queuedDelivery_.fetch_add(size);
  if (queued > 0 && queued + size > kMaxQueuedDelivery) {
    queuedDelivery_.fetch_sub(size);
    return;
  }
  asio::post(raftContext_, [this, sender, size, frame = std::move(frame)]() mutable {
    queuedDelivery_.fetch_sub(size);
    onFrame(sender, frame);
    eventDone();
  });
}

void RaftIo::onFrame(const RaftSender& from, std::string& frame) {
  if (closing_ || !recvCb_) return;
  if (!frame.empty() && static_cast<uint8_t>(frame[0]) >= kRemoveMeFrame) {
    if (hooks_.control) hooks_.control(from, frame);
    return;
  }
  const std::string& sender = from.address;
  raft_message message;
  if (decodeRaftMessage(frame, message)) return;
  message.server_id = raftIdOf(sender);
  message.server_address = sender.c_str();
  handshakeSenders_[message.server_id] = sender;
  if (message.type == RAFT_IO_INSTALL_SNAPSHOT && hooks_.snapshotBusy && hooks_.snapshotBusy()) {
    releaseRaftMessage(message);
    heldInstall_.emplace(from, std::move(frame));
    return;
  }
  if (hooks_.beforeReceive) hooks_.beforeReceive(message);
  recvCb_(&io_, &message);
}

void RaftIo::eventDone() {
  if (hooks_.afterEvent) hooks_.afterEvent();
  if (!heldInstall_ || closing_ || hooks_.snapshotBusy()) return;
  // A new event of its own, as a frame read from the network would be.
  asio::post(raftContext_, [this, held = std::move(*heldInstall_)]() mutable {
    onFrame(held.first, held.second);
    eventDone();
  });
  heldInstall_.reset();
}

}  // namespace korvand::meta::consensus
