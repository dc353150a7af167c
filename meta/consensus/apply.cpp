// The write path of a command through the Raft state, and its counters.
//
// The life of one apply, on the leader:
//  1. RaftState::apply (any thread but the Raft thread) queues an
//     ApplyRequest with a copy of the command in `submitted`; the first
//     request queued posts proposeSubmitted to the Raft thread, which hands
//     every request queued by then to the library in as few raft_apply
//     calls (Proposals) as the entry limit of a message allows.
//     pendingApplies finds each request by its log index.
//  2. libraft asks the backend to append the proposal's entries
//     (RaftIo::ioAppend); the disk thread writes them with every contiguous
//     append queued behind them in one write and one sync of the segment
//     log, and posts the completion back to the Raft thread. Meanwhile the
//     transport carries the entries to the followers in one message each,
//     and they append and sync them the same way.
//  3. Once a majority holds an entry, libraft commits it and calls fsmApply
//     on the Raft thread: the state machine applies the command, and the
//     request leaves pendingApplies with the state machine's answer.
//  4. Once the Raft thread has handled the event, flushWakes wakes the
//     submitters answered in it (fanning out, see WakeGroup). A proposal the
//     library fails (leadership lost, shutdown) answers its entries with
//     the Raft error, and so does a node that stops leading for the entries
//     still pending.
#include "meta/consensus/state.h"

#include <algorithm>
#include <cstring>

#include "meta/consensus/state_impl.h"

namespace korvand::meta::consensus {

void RaftState::Impl::proposalDone(struct raft_apply* req, int status, void*) {
  std::unique_ptr<Proposal> p(static_cast<Proposal*>(req->data));
  if (status == 0) return;  // its entries are answered as they are applied
  Impl* s = p->impl;
  Error err = raftError(status);
  for (uint64_t index = p->first; index < p->first + p->count; ++index) {
    auto it = s->pendingApplies.find(index);
    if (it == s->pendingApplies.end() || it->second->proposal != p->serial) continue;
    std::unique_ptr<ApplyRequest> a(it->second);
    s->pendingApplies.erase(it);
    s->answer(*a, err);
  }
}

void RaftState::Impl::answer(ApplyRequest& a, Error err) {
  if (a.answered) return;
  a.answered = true;
  if (!err) *a.times = a.stages;
  wakes.emplace_back(std::move(a.done), std::move(err));
  if (wakes.size() == 1) asio::post(raftContext, [this] { flushWakes(); });
}

void RaftState::Impl::flushWakes() {
  if (wakes.empty()) return;
  auto group = std::make_shared<WakeGroup>();
  group->waiters.swap(wakes);
  WakeGroup::wake(group);
}

void RaftState::Impl::WakeGroup::wake(const std::shared_ptr<WakeGroup>& group) {
  for (size_t i = 0; i < kFanOut; ++i) {
    size_t k = group->next.fetch_add(1, std::memory_order_relaxed);
    if (k >= group->waiters.size()) return;
    auto& [done, err] = group->waiters[k];
    done.set_value(Answer{std::move(err), group});
  }
}

void RaftState::Impl::failPending(const Error& err) {
  auto pending = std::move(pendingApplies);
  pendingApplies.clear();
  for (auto& [index, raw] : pending) {
    std::unique_ptr<ApplyRequest> a(raw);
    answer(*a, err);
  }
}

// Raft thread: the leader's own entries became durable here.
void RaftState::Impl::markDurable(uint64_t first, uint64_t count) {
  auto now = Clock::now();
  for (auto it = pendingApplies.lower_bound(first); it != pendingApplies.end() && it->first < first + count; ++it) {
    if (it->second->stages.durable == Clock::time_point{}) it->second->stages.durable = now;
  }
}

void RaftState::Impl::StageTotals::add(const StageTimes& t, Clock::time_point woken) {
  if (t.proposed == Clock::time_point{} || t.durable == Clock::time_point{} || t.committed == Clock::time_point{})
    return;
  auto nanos = [](Clock::duration d) {
    return static_cast<uint64_t>(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()));
  };
  requests.fetch_add(1, std::memory_order_relaxed);
  raftQueue.fetch_add(nanos(t.proposed - t.submitted), std::memory_order_relaxed);
  disk.fetch_add(nanos(t.durable - t.proposed), std::memory_order_relaxed);
  network.fetch_add(nanos(t.committed - t.durable), std::memory_order_relaxed);
  apply.fetch_add(nanos(woken - std::max(t.committed, t.durable)), std::memory_order_relaxed);
}

// Raft thread. The disk refuses the log's appends from `first` on; the I/O
// layer retries them. Writers waiting for those entries are answered now
// rather than when the disk has room again, and new writes are refused
// until it has: an operator sees the full disk at once.
void RaftState::Impl::appendStalled(uint64_t first, const Error& err) {
  if (!storageError) config.logger.error("raft log write failed; retrying it, writes are refused meanwhile", {logger::Err(err)});
  storageError = wrap(err, "raft log write failed; writes are refused until it succeeds");
  // Such a write may still be applied: its writer must not take it for
  // failed and write something else on that belief.
  Error kept = Error::tagged(
      ErrWriteOutcomeUnknown,
      fmt::format("the outcome of this write is unknown: the raft log write failed ({}); the entry stays queued and "
                  "is applied if the write succeeds later",
                  err));
  for (auto it = pendingApplies.lower_bound(first); it != pendingApplies.end(); ++it) answer(*it->second, kept);
}

void RaftState::Impl::appendResumed() {
  if (!storageError) return;
  storageError = {};
  config.logger.info("raft log writes succeed again");
}

Error RaftState::apply(std::string_view command) {
  Impl& s = *impl_;
  if (!s.opened) return ErrRaftShutdown;
  Impl::StageTimes times;
  times.submitted = Impl::Clock::now();
  auto a = std::make_unique<Impl::ApplyRequest>();
  a->times = &times;
  a->stages.submitted = times.submitted;
  a->command = raft_buffer{raft_malloc(command.size() > 0 ? command.size() : 1), command.size()};
  std::memcpy(a->command.base, command.data(), command.size());
  auto future = a->done.get_future();
  bool first;
  {
    std::lock_guard lock(s.submitMu);
    first = s.submitted.empty();
    s.submitted.push_back(std::move(a));
  }
  if (std::this_thread::get_id() == s.raftThreadId) {
    s.proposeSubmitted();
    s.flushWakes();  // a refusal is answered here: nothing else runs on this thread meanwhile
  } else if (first) {
    asio::post(s.raftContext, [&s] {
      s.proposeSubmitted();
      s.afterEvent();
    });
  }
  Impl::Answer answer = future.get();
  if (answer.group) Impl::WakeGroup::wake(answer.group);
  if (!answer.err) s.stageTotals.add(times, Impl::Clock::now());
  return std::move(answer.err);
}

// Raft thread: hands every command submitted so far to the library, as
// many in one raft_apply as one message may carry.
void RaftState::Impl::proposeSubmitted() {
  std::vector<std::unique_ptr<ApplyRequest>> batch;
  {
    std::lock_guard lock(submitMu);
    batch.swap(submitted);
  }
  auto now = Clock::now();
  for (auto& a : batch) a->stages.proposed = now;
  size_t limit = static_cast<size_t>(std::clamp<int64_t>(settings.maxAppendEntries, 1, 1 << 20));
  std::vector<raft_buffer> bufs;
  for (size_t from = 0; from < batch.size(); from += limit) {
    size_t n = std::min(limit, batch.size() - from);
    auto p = std::make_unique<Proposal>();
    p->req.data = p.get();
    p->impl = this;
    p->serial = ++proposals;
    p->count = n;
    Error refused;
    if (!running) refused = ErrRaftShutdown;
    else if (storageError && raft_state(node.get()) == RAFT_LEADER) refused = storageError;
    if (!refused) {
      bufs.clear();
      for (size_t k = 0; k < n; ++k) bufs.push_back(batch[from + k]->command);
      if (int rv = raft_apply(node.get(), &p->req, bufs.data(), static_cast<unsigned>(n), proposalDone))
        refused = raftError(rv, node.get());
    }
    if (refused) {
      for (size_t k = 0; k < n; ++k) {
        raft_free(batch[from + k]->command.base);
        answer(*batch[from + k], refused);
      }
      continue;
    }
    p->first = p->req.index;
    for (size_t k = 0; k < n; ++k) {
      ApplyRequest* a = batch[from + k].release();
      a->proposal = p->serial;
      a->term = node->current_term;
      ApplyRequest*& slot = pendingApplies[p->first + k];
      if (slot) {
        // Left from an earlier term at this index: that entry is gone.
        answer(*slot, ErrLeadershipLost);
        delete slot;
      }
      slot = a;
    }
    p.release();  // proposalDone frees it
  }
}

RaftWriteStats RaftState::writeStats() const {
  const Impl& s = *impl_;
  RaftWriteStats out;
  if (s.io) {
    const RaftIo::DiskCounters& d = s.io->diskCounters();
    out.diskAppends = d.appends.load(std::memory_order_relaxed);
    out.diskBatches = d.batches.load(std::memory_order_relaxed);
    out.diskEntries = d.entries.load(std::memory_order_relaxed);
    out.diskWrite = std::chrono::nanoseconds(d.writeNanos.load(std::memory_order_relaxed));
  }
  const Impl::StageTotals& t = s.stageTotals;
  out.timedRequests = t.requests.load(std::memory_order_relaxed);
  out.raftQueue = std::chrono::nanoseconds(t.raftQueue.load(std::memory_order_relaxed));
  out.disk = std::chrono::nanoseconds(t.disk.load(std::memory_order_relaxed));
  out.network = std::chrono::nanoseconds(t.network.load(std::memory_order_relaxed));
  out.apply = std::chrono::nanoseconds(t.apply.load(std::memory_order_relaxed));
  return out;
}

}  // namespace korvand::meta::consensus
