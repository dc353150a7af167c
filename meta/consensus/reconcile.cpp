#include "meta/consensus/reconcile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "meta/consensus/log_store.h"
#include "meta/consensus/snapshot_store.h"
#include "pkg/file/file.h"

namespace korvand::meta::consensus {
namespace {

struct Damaged {
  RaftSnapshotMeta meta;
  Error err;
};

}  // namespace

Error reconcile(RaftLogStore& store, RaftSnapshotStore& snapshots, const logger::Logger& log) {
  // The I/O layer hands libraft the log as left here: a range that stays
  // after a failed delete would come back as live entries.
  auto deleteRange = [&](uint64_t low, uint64_t high) -> Error {
    if (Error err = store.deleteRange(low, high)) return errorf("delete raft log entries {} to {}: {}", low, high, err);
    return {};
  };
  auto first = store.firstIndex();
  auto last = store.lastIndex();
  if (!first || !last) return first ? last.error() : first.error();

  // Every decision comes before the first change: a refusal leaves the
  // meta directory as it found it.
  auto listed = snapshots.list();
  if (!listed) return listed.error();
  std::vector<Damaged> damaged;  // newer than `base`, newest first
  std::optional<RaftSnapshotMeta> base;
  for (const RaftSnapshotMeta& snap : *listed) {
    auto opened = snapshots.read(snap.id);
    if (opened) {
      base = opened->meta;
      break;
    }
    // One that cannot be read for another reason (permissions, an I/O
    // error) stops the start: it may well be whole.
    if (!opened.error().is(ErrSnapshotCorrupt)) return opened.error();
    damaged.push_back({snap, opened.error()});
  }
  uint64_t baseIndex = base ? base->index : 0;
  auto logHolds = [&](uint64_t low, uint64_t high) { return *last != 0 && *first <= low && *last >= high; };
  // A damaged snapshot may go aside only where the state it held can be
  // rebuilt: from the complete snapshot below it, or from the start, and
  // the log.
  for (const Damaged& d : damaged) {
    if (d.meta.index <= baseIndex || logHolds(baseIndex + 1, d.meta.index)) continue;
    return Error::tagged(
        ErrLogDamaged,
        fmt::format("the raft state is damaged: snapshot {}/{} cannot be used ({}), and neither an older snapshot "
                    "nor the raft log holds entries {} to {} that it covers; the node refuses to start: restore the "
                    "snapshot or reset the node",
                    snapshots.dir(), d.meta.id, d.err, baseIndex + 1, d.meta.index));
  }
  // The log must go on from the snapshot, or from entry 1 without one: a
  // log that starts later lost entries no snapshot holds.
  if (*last != 0 && *first > baseIndex + 1) {
    std::string held = base ? fmt::format("the newest snapshot, {}/{}, ends at entry {}", snapshots.dir(), base->id,
                                          baseIndex)
                            : fmt::format("there is no snapshot in {}", snapshots.dir());
    return Error::tagged(
        ErrLogDamaged,
        fmt::format("the raft state is damaged: the raft log starts at entry {} and {}: entries {} to {} are "
                    "missing; the node refuses to start: restore the snapshots and the log or reset the node",
                    *first, held, baseIndex + 1, *first - 1));
  }
  uint64_t term = base ? base->term : 0;
  for (uint64_t i = std::max<uint64_t>(baseIndex + 1, *first); *last != 0 && i <= *last; ++i) {
    auto e = store.entry(i);
    if (!e) {
      if (!e.error().is(ErrLogEntryCorrupt) && !e.error().is(ErrLogEntryNotFound)) return e.error();
      return logDamaged(RaftLogStore::segmentDirectory(store.path()), fmt::format("entry {}: {}", i, e.error()), i,
                        *last);
    }
    term = std::max(term, e->term);
  }

  // Entries of the last write only, which may never have reached the
  // disk whole; still worth an operator's look.
  if (const RaftLogCut& cut = store.droppedAtOpen(); cut.from != 0) {
    log.warn("cut an unfinished write at the end of the raft log",
             {logger::Uint("start", cut.from), logger::Uint("end", cut.through), logger::String("file", cut.file)});
  }
  for (const Damaged& d : damaged) {
    // Set aside, never deleted: it is the operator's to look at.
    std::string from = snapshots.dir() + "/" + d.meta.id;
    std::string to = from + ".damaged";
    log.error("setting a damaged snapshot aside", {logger::String("snapshot_id", d.meta.id),
                                                    logger::String("path", to), logger::Err(d.err)});
    if (Error err = file::Rename(from, to)) return errorf("set the damaged snapshot {} aside: {}", from, err);
    if (Error err = file::SyncDir(snapshots.dir())) return err;
  }

  if (baseIndex > 0) {
    if (Error err = deleteRange(0, baseIndex - 1)) return err;
  }

  auto stored = store.getUint64(kCurrentTermKey);
  if (!stored) return stored.error();
  // Only ever raise the term; raising it clears the vote, which belonged to
  // the older term.
  if (term > *stored) return store.setUint64s({{std::string(kCurrentTermKey), term}, {std::string(kLastVoteKey), 0}});
  return {};
}

}  // namespace korvand::meta::consensus
