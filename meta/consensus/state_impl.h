// RaftState::Impl, shared by the files of the Raft state: state.cpp (open,
// close, the requests and the state machine hooks), handover.cpp (a leader
// leaving the cluster) and status.cpp (the status mirror and the
// leader-change logger). Everything here but `call` and the mirror runs on
// the Raft thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "meta/consensus/append_bound.h"
#include "meta/consensus/commit_guard.h"
#include "meta/consensus/snapshot_cover.h"
#include "meta/consensus/io.h"
#include "meta/consensus/log_store.h"
#include "meta/consensus/match_report.h"
#include "meta/consensus/peers.h"
#include "meta/consensus/snapshot_store.h"
#include "meta/consensus/state.h"

namespace korvand::meta::consensus {

namespace asio = boost::asio;

// A libraft status as our error; the node's message when it has one.
Error raftError(int rv, raft* r = nullptr);
bool inConfiguration(const raft* r, uint64_t id);

struct RaftState::Impl {
  using Clock = std::chrono::steady_clock;
  // When a submitted command passed each stage of the write path.
  struct StageTimes {
    Clock::time_point submitted, proposed, durable, committed;
  };
  // What a waiting submitter is handed: its answer, and the group it was
  // woken in, whose remaining waiters it helps to wake.
  struct WakeGroup;
  struct Answer {
    Error err;
    std::shared_ptr<WakeGroup> group;
  };
  // Submitters answered by one event of the Raft thread. The Raft thread
  // wakes up to a full proposal's worth itself; a larger group fans out,
  // every woken submitter waking that many more. Waking in a chain of
  // submitters instead (two each) delays the last of a 25-entry batch by
  // four wake-up latencies in a row, which at three nodes cost more commit
  // rate than the Raft thread's own system calls.
  struct WakeGroup {
    static constexpr size_t kFanOut = 64;
    std::vector<std::pair<std::promise<Answer>, Error>> waiters;
    std::atomic<size_t> next{0};
    static void wake(const std::shared_ptr<WakeGroup>& group);
  };
  struct ApplyRequest {
    std::promise<Answer> done;
    bool answered = false;  // `done` was handed out, possibly before the entry was applied
    uint64_t proposal = 0;  // the proposal that took it to the library
    uint64_t term = 0;      // the leader's term when proposed: the entry's term in the log
    // The submitter's, filled in before a success is handed out.
    StageTimes* times = nullptr;
    StageTimes stages;
    raft_buffer command{};  // from raft_malloc; the library's once raft_apply took it
  };
  // Commands handed to the library in one raft_apply: consecutive entries
  // [first, first + count), written in one append and sent to each
  // follower in one message. The library hands the request back once,
  // when the first entry is applied or when the proposal failed; each
  // entry is answered as it is applied.
  struct Proposal {
    struct raft_apply req{};
    Impl* impl = nullptr;
    uint64_t serial = 0;
    uint64_t first = 0;
    size_t count = 0;
  };
  // Sums of the stage times of the requests answered with every stage seen.
  struct StageTotals {
    std::atomic<uint64_t> requests{0}, raftQueue{0}, disk{0}, network{0}, apply{0};
    void add(const StageTimes& t, Clock::time_point woken);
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
  int64_t lastSnapshotAt = 0;  // wall-clock milliseconds, as open found it

  // Raft thread only.
  bool running = false;  // raft_start succeeded and close has not begun
  EarlierTermCommitGuard guard;
  // Limits set from the settings when the node starts.
  AppendBound appendBound;
  SnapshotCover snapshotCover;
  MatchReport matchReport;
  std::map<uint64_t, ApplyRequest*> pendingApplies;  // by log index, leader only; owned
  uint64_t proposals = 0;  // serial of the last Proposal
  // Answers to hand out once the current event is handled (flushWakes).
  std::vector<std::pair<std::promise<Answer>, Error>> wakes;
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
  // Set while the disk refuses the log's appends: the leader refuses writes.
  Error storageError;
  StageTotals stageTotals;

  // Commands submitted and not yet handed to the library. The first one
  // posts a proposal of them all to the Raft thread, so that every command
  // waiting then goes to the library in one go and to the disk in one batch.
  std::mutex submitMu;  // guards submitted
  std::vector<std::unique_ptr<ApplyRequest>> submitted;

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

  // status.cpp
  void afterEvent();
  void refreshStatus();
  std::string describe() const;
  void logLeaderChanges();

  // handover.cpp
  static void transferDone(struct raft_transfer* req);
  void replyRemove(const std::string& to, int status);
  void onControl(const RaftSender& sender, std::string_view frame);
  Error removeSelf(bool& handled);

  // state.cpp
  static int fsmApply(raft_fsm* f, const raft_buffer* buf, void** result);
  static int fsmSnapshot(raft_fsm* f, raft_buffer* bufs[], unsigned* n);
  static int fsmSnapshotAsync(raft_fsm* f, raft_buffer* bufs[], unsigned* n);
  static int fsmSnapshotFinalize(raft_fsm* f, raft_buffer* bufs[], unsigned* n);
  static int fsmRestore(raft_fsm* f, raft_buffer* buf);
  static void proposalDone(struct raft_apply* req, int status, void*);
  // Answers the submitter of `a` (once), after the current event.
  void answer(ApplyRequest& a, Error err);
  void flushWakes();
  // Answers and forgets every pending apply.
  void failPending(const Error& err);
  void appendStalled(uint64_t first, const Error& err);
  void appendResumed();
  void markDurable(uint64_t first, uint64_t count);
  void proposeSubmitted();
  static void changeDone(raft_change* req, int status);
  static void barrierDone(struct raft_barrier* req, int status);
  std::chrono::milliseconds firstSnapshotCheck() const;
  void armSnapshotTimer(std::chrono::milliseconds delay);
  Error startNode();
  std::shared_ptr<CloseRequest> closeNodeOnRaftThread();
  void shutdownRemoved();
  void reopenNode();
  void finishReopen();
  void stopThread();
  void release();
};

}  // namespace korvand::meta::consensus
