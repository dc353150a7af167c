/*
 * Tracks, from incoming append and snapshot messages, how far the current leader has sent, and
 * lowers the last index in outgoing append results to that mark.
 */
#include "meta/consensus/match_report.h"

#include <algorithm>

namespace korvand::meta::consensus {

void MatchReport::beforeReceive(raft_term currentTerm, const raft_message& message) {
  raft_term term = 0;
  raft_index end = 0;
  if (message.type == RAFT_IO_APPEND_ENTRIES) {
    term = message.append_entries.term;
    end = message.append_entries.prev_log_index + message.append_entries.n_entries;
  } else if (message.type == RAFT_IO_INSTALL_SNAPSHOT) {
    term = message.install_snapshot.term;
    end = message.install_snapshot.last_index;
  } else {
    return;
  }
  // A stale leader's message is refused by the library and moves nothing.
  if (term < currentTerm) return;
  if (message.server_id != leader_ || term != term_) {
    leader_ = message.server_id;
    term_ = term;
    sentEnd_ = 0;
  }
  // Pipelined messages need the maximum: 64 entries after 4900 give 4964, and a following
  // heartbeat at 4930 must not lower it.
  sentEnd_ = std::max(sentEnd_, end);
}

void MatchReport::beforeSend(raft_message& message) const {
  if (message.type != RAFT_IO_APPEND_ENTRIES_RESULT || message.server_id != leader_) return;
  raft_append_entries_result& result = message.append_entries_result;
  // Rejections pass unchanged, as do answers in another term, about which sentEnd_ says nothing.
  if (result.rejected != 0 || result.term != term_) return;
  result.last_log_index = std::min(result.last_log_index, sentEnd_);
}

}  // namespace korvand::meta::consensus
