#include "meta/consensus/snapshot_cover.h"

#include <algorithm>
#include <cstring>

#include "meta/consensus/codec.h"

namespace korvand::meta::consensus {

void SnapshotCover::beforeReceive(raft* r, raft_message& message) {
  answerTo_ = 0;
  const raft_index snapshotIndex = r->log.snapshot.last_index;
  if (snapshotIndex == 0) return;
  if (message.type == RAFT_IO_INSTALL_SNAPSHOT) {
    raft_install_snapshot& install = message.install_snapshot;
    if (install.term < r->current_term || install.last_index > snapshotIndex) return;
    // Ignored as it stands, and left unanswered: the leader would wait
    // for the install's time limit, then probe inside the snapshot again.
    raft_term term = install.term;
    releaseRaftMessage(message);
    message.type = RAFT_IO_APPEND_ENTRIES;
    message.append_entries = raft_append_entries{term, snapshotIndex, r->log.snapshot.last_term, snapshotIndex,
                                                 nullptr, 0};
    answerTo_ = message.server_id;
    answerAtMost_ = snapshotIndex;
    return;
  }
  if (message.type != RAFT_IO_APPEND_ENTRIES) return;
  raft_append_entries& append = message.append_entries;
  if (append.term < r->current_term || append.prev_log_index >= snapshotIndex) return;
  const raft_index last = append.prev_log_index + append.n_entries;
  if (last > snapshotIndex) {
    // The entries after the snapshot stay, at the front of the same array
    // and batch, behind the leader's own entry at the snapshot's index.
    size_t covered = snapshotIndex - append.prev_log_index;
    append.prev_log_term = append.entries[covered - 1].term;
    std::memmove(append.entries, append.entries + covered, (append.n_entries - covered) * sizeof(raft_entry));
    append.n_entries -= static_cast<unsigned>(covered);
    append.prev_log_index = snapshotIndex;
    return;
  }
  releaseRaftMessage(message);
  append.prev_log_index = snapshotIndex;
  append.prev_log_term = r->log.snapshot.last_term;
  // The leader's commit index may reach entries held here past the
  // snapshot that it has not matched yet.
  append.leader_commit = std::min(append.leader_commit, snapshotIndex);
  answerTo_ = message.server_id;
  answerAtMost_ = snapshotIndex;
}

void SnapshotCover::beforeSend(raft_message& message) {
  if (answerTo_ == 0 || message.type != RAFT_IO_APPEND_ENTRIES_RESULT || message.server_id != answerTo_) return;
  raft_append_entries_result& result = message.append_entries_result;
  if (result.rejected == 0) result.last_log_index = std::min(result.last_log_index, answerAtMost_);
}

}  // namespace korvand::meta::consensus
