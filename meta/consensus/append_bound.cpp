#include "meta/consensus/append_bound.h"

namespace korvand::meta::consensus {

void AppendBound::beforeSend(raft_message& message) {
  if (message.type != RAFT_IO_APPEND_ENTRIES) return;
  raft_append_entries& append = message.append_entries;
  size_t keep = 0, bytes = 0;
  while (keep < append.n_entries && keep < maxEntries_) {
    bytes += append.entries[keep].buf.len;
    if (keep > 0 && bytes > maxBytes_) break;
    ++keep;
  }
  if (keep == append.n_entries) return;
  append.n_entries = static_cast<unsigned>(keep);
  raft_index last = append.prev_log_index + keep;
  // The follower takes its commit index from the leader's, up to the end of
  // its own log; entries it holds past what it was sent have not been
  // matched against the leader's and must not be committed from this one.
  if (append.leader_commit > last) append.leader_commit = last;
  lastSent_[message.server_id] = last;
}

void AppendBound::afterEvent(raft* r) {
  if (lastSent_.empty()) return;
  if (raft_state(r) == RAFT_LEADER) {
    for (unsigned i = 0; i < r->configuration.n; ++i) {
      auto sent = lastSent_.find(r->configuration.servers[i].id);
      if (sent == lastSent_.end()) continue;
      raft_progress& progress = r->leader_state.progress[i];
      // Only ever lowered, and never to or below what the follower holds.
      if (progress.next_index > sent->second + 1 && sent->second >= progress.match_index) {
        progress.next_index = sent->second + 1;
      }
    }
  }
  lastSent_.clear();
}

}  // namespace korvand::meta::consensus
