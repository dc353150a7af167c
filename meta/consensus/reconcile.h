// The repair of the stored Raft state at start-up, before libraft loads it:
// corrupt snapshots are removed, log entries the newest snapshot covers are
// deleted, unreadable entries and everything after them are truncated, and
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

// A failed deletion of log entries or of a corrupt snapshot fails the
// repair. `fault` (a test seam) is consulted before every deletion of log
// entries, as the operation "truncate"; an error fails that deletion.
Error reconcile(RaftLogStore& store, RaftSnapshotStore& snapshots, const logger::Logger& log,
                const std::function<Error(std::string_view operation)>& fault = {});

}  // namespace korvand::meta::consensus
