#include "meta/consensus/reconcile.h"

#include <algorithm>

#include "meta/consensus/log_store.h"
#include "meta/consensus/snapshot_store.h"

namespace korvand::meta::consensus {

Error reconcile(RaftLogStore& store, RaftSnapshotStore& snapshots, const logger::Logger& log,
                const std::function<Error(std::string_view operation)>& fault) {
  // The I/O layer hands libraft the log as left here: a range that stays
  // after a failed delete would come back as live entries.
  auto deleteRange = [&](uint64_t low, uint64_t high) -> Error {
    Error err = fault ? fault("truncate") : Error{};
    if (!err) err = store.deleteRange(low, high);
    if (err) return errorf("delete raft log entries {} to {}: {}", low, high, err);
    return {};
  };
  if (uint64_t dropped = store.droppedAtOpen()) {
    log.error("removing invalid raft log entries",
              {logger::Uint("start", dropped),
               logger::String("error", "damaged or unfinished records behind the end of the log")});
  }
  auto listed = snapshots.list();
  if (!listed) return listed.error();
  for (const RaftSnapshotMeta& snap : *listed) {
    auto opened = snapshots.read(snap.id);
    if (opened) continue;
    // Deleting a snapshot takes the log behind it too: only a snapshot whose
    // content is damaged may go. One that cannot be read for another reason
    // (permissions, an I/O error) stops the start.
    if (!opened.error().is(ErrSnapshotCorrupt)) return opened.error();
    log.error("removing corrupt snapshot", {logger::String("snapshot_id", snap.id), logger::Err(opened.error())});
    // A corrupt snapshot left in place would count as the newest below.
    if (Error err = snapshots.remove(snap.id)) return err;
  }

  listed = snapshots.list();
  if (!listed) return listed.error();
  uint64_t snapshotIndex = 0, snapshotTerm = 0;
  if (!listed->empty()) {
    snapshotIndex = listed->front().index;
    snapshotTerm = listed->front().term;
  }

  auto last = store.lastIndex();
  if (!last) return last.error();

  if (snapshotIndex > 0) {
    if (Error err = deleteRange(0, snapshotIndex - 1)) return err;
  }

  uint64_t term = snapshotTerm;
  for (uint64_t i = snapshotIndex + 1; i <= *last; ++i) {
    auto e = store.entry(i);
    if (!e) {
      if (!e.error().is(ErrLogEntryCorrupt) && !e.error().is(ErrLogEntryNotFound)) return e.error();
      log.error("removing invalid raft log entries",
                  {logger::Uint("start", i), logger::Uint("end", *last), logger::Err(e.error())});
      if (Error err = deleteRange(i, *last)) return err;
      break;
    }
    term = std::max(term, e->term);
  }

  auto stored = store.getUint64(kCurrentTermKey);
  if (!stored) return stored.error();
  // Only ever raise the term; raising it clears the vote, which belonged to
  // the older term.
  if (term > *stored) return store.setUint64s({{std::string(kCurrentTermKey), term}, {std::string(kLastVoteKey), 0}});
  return {};
}

}  // namespace korvand::meta::consensus
