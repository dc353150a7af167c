#include "meta/consensus/commit_guard.h"

#include <algorithm>
#include <new>

namespace korvand::meta::consensus {

void EarlierTermCommitGuard::barrierDone(struct raft_barrier* req, int) { delete req; }

void EarlierTermCommitGuard::afterEvent(raft* r) {
  bool leader = raft_state(r) == RAFT_LEADER;
  if (leader && (!leader_ || term_ != r->current_term || barrierIndex_ == UINT64_MAX)) {
    term_ = r->current_term;
    caughtUp_.clear();
    barrierIndex_ = 0;
    auto* req = new (std::nothrow) RaftBarrierRequest{};
    if (req && raft_barrier(r, req, barrierDone) == 0) {
      barrierIndex_ = req->index;
    } else {
      delete req;
      // Without a barrier in the log, nothing may count until one is: keep
      // lowering every result (the index is out of reach).
      barrierIndex_ = UINT64_MAX;
    }
  }
  leader_ = leader;
}

void EarlierTermCommitGuard::beforeReceive(raft* r, raft_message& message) {
  afterEvent(r);  // a leadership won inside the library's last step is seen before its results count
  if (message.type != RAFT_IO_APPEND_ENTRIES_RESULT || !leader_ || raft_state(r) != RAFT_LEADER) return;
  auto& result = message.append_entries_result;
  if (result.rejected != 0 || result.term != r->current_term) return;
  if (caughtUp_.count(message.server_id)) return;
  if (result.last_log_index >= barrierIndex_) {
    caughtUp_.insert(message.server_id);
    return;
  }
  result.last_log_index = std::min<raft_index>(result.last_log_index, r->commit_index);
}

}  // namespace korvand::meta::consensus
