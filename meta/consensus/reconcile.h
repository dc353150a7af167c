// The repair of the stored Raft state at start-up, before libraft loads it:
// corrupt snapshots are removed, log entries the newest snapshot covers are
// deleted, unreadable entries and everything after them are truncated, and
// "CurrentTerm" is raised to the highest term left. The term is never
// lowered and the vote is kept when the term stays: a lower term would let
// this node vote a second time in a term it already voted in.
#pragma once

#include <string_view>

#include "logger/logger.h"
#include "pkg/errors/errors.h"

namespace korvand::meta::consensus {

class RaftLogStore;
class RaftSnapshotStore;

inline constexpr std::string_view kCurrentTermKey = "CurrentTerm";
inline constexpr std::string_view kLastVoteKey = "LastVoteFor";

Error reconcile(RaftLogStore& store, RaftSnapshotStore& snapshots, const logger::Logger& log);

}  // namespace korvand::meta::consensus
