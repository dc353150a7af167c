// EarlierTermCommitGuard: keeps libraft 0.15 from committing entries of
// earlier terms on replica counts alone. The library counts replicas for
// old-term entries and a new leader appends nothing of its own, so a leader
// could commit an entry that a later leader still overwrites. On becoming
// leader the guard submits a barrier (an entry of the new term); until a
// follower reports a last index at or beyond it, that follower's successful
// AppendEntries results reach the library with their last index lowered to
// the commit index, so nothing new commits before an entry of the current
// term is on a majority. Raft thread only.
#pragma once

#include <cstdint>
#include <set>

#include "meta/consensus/libraft.h"

namespace korvand::meta::consensus {

class EarlierTermCommitGuard {
 public:
  // Call after every event; submits the barrier when `r` has just become leader.
  void afterEvent(raft* r);
  // Call for every received message before the library sees it.
  void beforeReceive(raft* r, raft_message& message);

  uint64_t barrierIndex() const { return barrierIndex_; }

 private:
  static void barrierDone(struct raft_barrier* req, int status);

  bool leader_ = false;
  uint64_t term_ = 0;
  uint64_t barrierIndex_ = 0;       // 0 while no barrier of this term is in the log
  std::set<uint64_t> caughtUp_;     // followers that reported the barrier
};

}  // namespace korvand::meta::consensus
