// The check and repair of the stored Raft state at start-up, before libraft
// loads it. Damage that loses entries is refused (ErrLogDamaged, naming the
// file and the entries) before anything is changed: an unreadable entry, a
// log that does not go on from the newest complete snapshot (or from entry
// 1), a damaged snapshot whose entries neither an older snapshot nor the
// log still hold. A damaged snapshot that can be done without is renamed
// "<id>.damaged", log entries the newest snapshot covers are deleted, and
// "CurrentTerm" is raised to the highest term left. The term is never
// lowered and the vote is kept when the term stays: a lower term would let
// this node vote a second time in a term it already voted in.
#pragma once

#include <functional>
#include <string_view>

#include "logger/logger.h"
#include "pkg/errors/errors.h"

namespace korvand::meta::consensus {

class RaftLogStore;
class RaftSnapshotStore;

inline constexpr std::string_view kCurrentTermKey = "CurrentTerm";
inline constexpr std::string_view kLastVoteKey = "LastVoteFor";
// Wall-clock milliseconds of this log's first start, for the snapshot
// schedule of a node that has no snapshot yet.
inline constexpr std::string_view kLogStartedKey = "LogStartedAt";

// A failed deletion of log entries or of a corrupt snapshot fails the
// repair.
Error reconcile(RaftLogStore& store, RaftSnapshotStore& snapshots, const logger::Logger& log);

}  // namespace korvand::meta::consensus
