// SnapshotCover: a follower meets a leader that knows less of it than its
// snapshot holds. libraft 0.15 looks for a received AppendEntries' previous
// entry and its entries only in its in-memory log, where the entries inside
// the snapshot are missing: a probe inside the snapshot is rejected (the
// leader walks back to its own snapshot, which the follower ignores as
// older than its own, or to index 0), and entries from before the log's
// start are appended behind its end, which corrupts the library's memory
// (a leader whose log starts at 1 crashed such a follower on every start).
// A snapshot holds committed entries only, and every leader holds those,
// with the same terms: the entries up to the snapshot's index are known
// here. So, before the library sees it, an AppendEntries from before the
// snapshot loses the entries the snapshot holds and starts at the
// snapshot's index, and an InstallSnapshot no newer than this node's one
// becomes such an AppendEntries without entries. The answer to a message
// left without entries reports the snapshot's index as matching, nothing
// beyond it: what follows it here was not compared with the leader's log.
// Raft thread only.
#pragma once

#include <cstdint>

#include "meta/consensus/libraft.h"

namespace korvand::meta::consensus {

class SnapshotCover {
 public:
  // Call for every received message before the library sees it.
  void beforeReceive(raft* r, raft_message& message);
  // Call for every message the library sends, before it is encoded.
  void beforeSend(raft_message& message);
  // Call after every event of the library.
  void afterEvent() { answerTo_ = 0; }

 private:
  // While the library handles a message cut to nothing: its sender, and
  // the highest index its answer may report.
  raft_id answerTo_ = 0;
  raft_index answerAtMost_ = 0;
};

}  // namespace korvand::meta::consensus
