/*
 * Brings the log, the snapshots and the stored term into agreement: unreadable snapshots go first,
 * then log entries the snapshot covers or that cannot be read, and last the term is raised to
 * match what remains.
 */
#include "meta/raft_reconcile.h"

#include <algorithm>

#include "meta/raft_log_store.h"
#include "meta/raft_snapshot_store.h"

namespace korvand::meta {

Error reconcile(RaftLogStore& log, RaftSnapshotStore& snapshots, const RaftLogFn& logFn) {
  auto listed = snapshots.list();
  if (!listed) return listed.error();
  for (const RaftSnapshotMeta& snap : *listed) {
    auto opened = snapshots.read(snap.id);
    if (opened) continue;
    if (logFn) logFn("removing corrupt snapshot", {{"snapshot_id", snap.id}, {"error", opened.error().str()}});
    snapshots.remove(snap.id);
  }

  // The loop may have removed some, so the first listing is out of date.
  listed = snapshots.list();
  if (!listed) return listed.error();
  uint64_t snapshotIndex = 0, snapshotTerm = 0;
  if (!listed->empty()) {
    snapshotIndex = listed->front().index;
    snapshotTerm = listed->front().term;
  }

  auto last = log.lastIndex();
  if (!last) return last.error();

  // With a snapshot at 100, entries 0 to 99 go and the scan starts at 101. The guard keeps 0 - 1
  // from wrapping around.
  if (snapshotIndex > 0) log.deleteRange(0, snapshotIndex - 1);

  uint64_t term = snapshotTerm;
  for (uint64_t i = snapshotIndex + 1; i <= *last; ++i) {
    auto e = log.entry(i);
    if (!e) {
      if (logFn)
        logFn("removing invalid raft log entries",
              {{"start", std::to_string(i)}, {"end", std::to_string(*last)}, {"error", e.error().str()}});
      // Later entries go too, even readable ones, so that no gap is left.
      log.deleteRange(i, *last);
      break;
    }
    term = std::max(term, e->term);
  }

  auto stored = log.getUint64(kCurrentTermKey);
  if (!stored) return stored.error();
  // Only ever raise the term; raising it clears the vote, which belonged to
  // the older term.
  if (term > *stored) return log.setUint64s({{std::string(kCurrentTermKey), term}, {std::string(kLastVoteKey), 0}});
  return {};
}

}  // namespace korvand::meta
