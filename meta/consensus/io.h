// RaftIo: libraft's raft_io backend. The log and the stable values live in
// RaftLogStore ("raft.db" and its segment log), snapshots in "snapshots"
// (RaftSnapshotStore), messages travel over RaftTransport. Every raft_io call
// and every callback into the library happens on the Raft thread, which runs
// `raftContext`; writes go through one FIFO disk thread that merges queued
// appends into one write and one sync, so completions come back in
// submission order.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/steady_timer.hpp>

#include "meta/consensus/libraft.h"
#include "meta/consensus/log_store.h"
#include "meta/consensus/snapshot_store.h"
#include "meta/consensus/transport.h"

namespace korvand::meta::consensus {

// Frames of ours beside libraft's messages: a leader that hands over its
// leadership before leaving asks the new leader to remove it ("remove me",
// no body) and gets the libraft status back ("remove result", 4 bytes LE).
constexpr uint8_t kRemoveMeFrame = 0xE0;
constexpr uint8_t kRemoveResultFrame = 0xE1;

// A peer's libraft id: derived from its Raft address text (never 0).
uint64_t raftIdOf(const std::string& address);

class RaftIo {
 public:
  struct Hooks {
    // After every callback into the library (status mirror, notifications).
    std::function<void()> afterEvent;
    // Whether the library is taking or installing a snapshot. It drops an
    // InstallSnapshot received meanwhile without an answer, and its leader
    // would wait for the install's time limit, so such a message is held
    // here and handed over once the library is free again.
    std::function<bool()> snapshotBusy;
    // Sees every received message before the library does.
    std::function<void(raft_message&)> beforeReceive;
    // Sees a copy of every message the library sends before it is encoded;
    // it may shorten the entries of an AppendEntries.
    std::function<void(raft_message&)> beforeSend;
    // The library's current configuration, to resolve a destination id.
    std::function<const raft_configuration*()> configuration;
    // Raft thread: a message to `to` could not be sent (its connection is
    // gone); called before the library hears of it.
    std::function<void(raft_id to)> sendFailed;
    // Raft thread: a frame of ours (its first byte is one of the k*Frame
    // values above) from the handshake-named sender.
    std::function<void(const RaftSender& sender, std::string_view frame)> control;
    // Raft thread: an append from `first` on failed and is being retried
    // (the library is not told; see diskLoop), then it succeeded again.
    std::function<void(uint64_t first, const Error& err)> appendStalled;
    std::function<void()> appendResumed;
    // Raft thread: the entries [first, first + count) are durable in the
    // log; called just before the library hears of it.
    std::function<void(uint64_t first, uint64_t count)> appended;
  };

  // What the disk thread did, for the write path's figures; read from any
  // thread.
  struct DiskCounters {
    std::atomic<uint64_t> appends{0};     // append requests of the library
    std::atomic<uint64_t> batches{0};     // writes of appended entries, each one transaction
    std::atomic<uint64_t> entries{0};     // entries in those writes
    std::atomic<uint64_t> writeNanos{0};  // time spent writing and syncing them
  };

  RaftIo(boost::asio::io_context& raftContext, RaftLogStore& log, RaftSnapshotStore& snapshots, Hooks hooks);
  ~RaftIo();
  RaftIo(const RaftIo&) = delete;
  RaftIo& operator=(const RaftIo&) = delete;

  raft_io* io() { return &io_; }
  void setTransport(RaftTransport* transport) { transport_ = transport; }
  // Any thread: queues a received frame for the Raft thread; on the Raft
  // thread itself, handles it at once. While the frames already queued hold
  // more than kMaxQueuedDelivery bytes, a new one is dropped, as the network
  // might have: libraft sends again.
  void deliver(const RaftSender& sender, std::string frame);
  static constexpr size_t kMaxQueuedDelivery = 64u << 20;
  // True once the library's close of this backend has completed.
  bool closed() const { return closeDone_; }
  // Raft thread: sends a frame of ours; its fate is not reported.
  void sendControl(const std::string& address, std::string frame);
  // Raft thread, after the library's close completed: makes the backend
  // usable by a new libraft instance over the same storage.
  void reopen();
  // Index of the snapshot the last load handed to the library (0: none).
  uint64_t loadedSnapshotIndex() const { return loadedSnapshotIndex_; }
  const DiskCounters& diskCounters() const { return diskCounters_; }

 private:
  struct AppendOp {
    uint64_t first;
    std::vector<RaftLogEntry> entries;
    raft_io_append* req;
    raft_io_append_cb cb;
  };
  struct DiskOp {
    std::function<void()> run;  // anything but an append
    std::unique_ptr<AppendOp> append;
  };

  static RaftIo* self(raft_io* io) { return static_cast<RaftIo*>(io->impl); }
  static int ioInit(raft_io*, raft_id, const char*);
  static void ioClose(raft_io*, raft_io_close_cb);
  static int ioLoad(raft_io*, raft_term*, raft_id*, raft_snapshot**, raft_index*, raft_entry**, size_t*);
  static int ioStart(raft_io*, unsigned, raft_io_tick_cb, raft_io_recv_cb);
  static int ioBootstrap(raft_io*, const raft_configuration*);
  static int ioRecover(raft_io*, const raft_configuration*);
  static int ioSetTerm(raft_io*, raft_term);
  static int ioSetVote(raft_io*, raft_id);
  static int ioSend(raft_io*, raft_io_send*, const raft_message*, raft_io_send_cb);
  static int ioAppend(raft_io*, raft_io_append*, const raft_entry[], unsigned, raft_io_append_cb);
  static int ioTruncate(raft_io*, raft_index);
  static int ioSnapshotPut(raft_io*, unsigned, raft_io_snapshot_put*, const raft_snapshot*, raft_io_snapshot_put_cb);
  static int ioSnapshotGet(raft_io*, raft_io_snapshot_get*, raft_io_snapshot_get_cb);
  static raft_time ioTime(raft_io*);
  static int ioRandom(raft_io*, int, int);
  static int ioAsyncWork(raft_io*, raft_io_async_work*, raft_io_async_work_cb);

  // Runs `fn` on the Raft thread, then the afterEvent hook.
  void onRaft(std::function<void()> fn);
  void enqueue(DiskOp op);
  void enqueueAppend(std::unique_ptr<AppendOp> op);
  void diskLoop();
  // Disk thread: writes a group of appends, retrying a failed write until it
  // succeeds or the backend closes; returns the status for the library.
  int writeAppends(uint64_t first, const std::vector<const RaftLogEntry*>& entries);
  void countBatch(size_t appends, size_t entries, std::chrono::steady_clock::duration took);
  void armTick();
  void maybeFinishClose();
  // The newest snapshot that reads back whole, allocated for the library.
  Result<raft_snapshot*> loadNewestSnapshot();
  void onFrame(const RaftSender& sender, std::string& frame);
  // The afterEvent hook, then the hand-over of a held InstallSnapshot.
  void eventDone();
  // Runs `job` on the work thread, then what it returns on the Raft thread;
  // the backend's close waits for both.
  void onWorkThread(std::function<std::function<void()>()> job);
  // Disk or work thread.
  Error createSnapshot(RaftSnapshotMeta meta, std::string_view data, RaftSnapshotStore::Pace pace);

  boost::asio::io_context& raftContext_;
  RaftLogStore& log_;
  RaftSnapshotStore& snapshots_;
  Hooks hooks_;
  RaftTransport* transport_ = nullptr;
  raft_io io_{};

  // Raft thread only.
  uint64_t nextIndex_ = 1;
  uint64_t loadedSnapshotIndex_ = 0;
  unsigned tickMillis_ = 100;
  raft_io_tick_cb tickCb_ = nullptr;
  raft_io_recv_cb recvCb_ = nullptr;
  raft_io_close_cb closeCb_ = nullptr;
  boost::asio::steady_timer tick_;
  std::mt19937_64 random_{std::random_device{}()};
  std::map<uint64_t, std::string> handshakeSenders_;  // id → address seen in handshakes
  // The newest InstallSnapshot that came while the library was busy with a
  // snapshot (see Hooks::snapshotBusy); an older one is superseded.
  std::optional<std::pair<RaftSender, std::string>> heldInstall_;
  int pendingSends_ = 0;
  bool insideSend_ = false;  // the transport's send is running
  int pendingWork_ = 0;  // jobs of the work thread whose completion has not run
  bool wakePosted_ = false;  // a wake of the disk thread for queued appends is posted
  bool closing_ = false;
  bool diskDrained_ = false;
  bool closeDone_ = false;

  DiskCounters diskCounters_;
  std::atomic<size_t> queuedDelivery_{0};  // bytes posted by deliver, not yet handled
  std::atomic<bool> hurrySnapshot_{false};  // set by close: no more pacing of snapshot writes

  std::mutex diskMu_;  // guards diskQueue_, diskStop_, diskClosing_
  std::condition_variable diskWake_;  // notified on enqueue, close and stop
  std::deque<DiskOp> diskQueue_;
  bool diskStop_ = false;
  bool diskClosing_ = false;  // the library closes this backend: stop retrying
  // Disk thread (and reopen, once the disk thread is idle, under diskMu_):
  // an append was handed back to a closing library unwritten.
  bool appendsAbandoned_ = false;
  std::thread diskThread_;
  // The disk thread installs snapshots, the work thread writes and reads
  // them: one at a time.
  std::mutex snapshotsMu_;
  // Runs async_work (encoding a snapshot, say) beside the disk thread, so
  // that appends and their syncs never queue behind it.
  boost::asio::thread_pool workThread_{1};
};

}  // namespace korvand::meta::consensus
