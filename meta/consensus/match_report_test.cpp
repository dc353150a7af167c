// What a follower reports to its leader (term 5) as matching, against what
// that leader has sent it. The follower's own log always ends at 4990 here:
// entries 4969-4990 are of an older term that the leader never had.
#include <gtest/gtest.h>

#include "meta/consensus/match_report.h"

namespace korvand::meta::consensus {
namespace {

constexpr raft_id kLeader = 7;
constexpr raft_index kLastStored = 4990;

raft_message appendEntries(raft_id from, raft_term term, raft_index prev, unsigned n) {
  static raft_entry entries[64];
  raft_message m{};
  m.type = RAFT_IO_APPEND_ENTRIES;
  m.server_id = from;
  m.append_entries = {term, prev, term, prev, entries, n};
  return m;
}

raft_message installSnapshot(raft_id from, raft_term term, raft_index last) {
  raft_message m{};
  m.type = RAFT_IO_INSTALL_SNAPSHOT;
  m.server_id = from;
  m.install_snapshot.term = term;
  m.install_snapshot.last_index = last;
  return m;
}

struct Follower {
  MatchReport report;
  raft_term currentTerm = 5;

  void receive(const raft_message& m) { report.beforeReceive(currentTerm, m); }
  // The last index a successful answer reports.
  raft_index answer(raft_id to = kLeader, raft_term term = 5) {
    raft_message result{};
    result.type = RAFT_IO_APPEND_ENTRIES_RESULT;
    result.server_id = to;
    result.append_entries_result = {term, 0, kLastStored};
    report.beforeSend(result);
    return result.append_entries_result.last_log_index;
  }
};

TEST(MatchReport, AnswersReportNoMoreThanTheLeaderSent) {
  struct Case {
    const char* name;
    std::vector<raft_message> received;
    raft_index reported;  // in an answer to kLeader
    raft_term term = 5;   // the answer's term
  };
  const std::vector<Case> cases = {
      {"a heartbeat: its previous index", {appendEntries(kLeader, 5, 4968, 0)}, 4968},
      {"entries: the last of them", {appendEntries(kLeader, 5, 4968, 1)}, 4969},
      {"pipelined messages: the furthest", {appendEntries(kLeader, 5, 4900, 64), appendEntries(kLeader, 5, 4930, 0)}, 4964},
      {"an installed snapshot: its index", {installSnapshot(kLeader, 5, 4980)}, 4980},
      {"a stale leader's message counts for nothing",
       {appendEntries(kLeader, 5, 4968, 0), appendEntries(9, 4, 4989, 1)},
       4968},
      {"a new leader starts over", {appendEntries(9, 5, 4989, 1), appendEntries(kLeader, 6, 4960, 0)}, 4960, 6},
      {"a leader sending past the log: the log's end", {appendEntries(kLeader, 5, 4990, 20)}, kLastStored},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Follower f;
    for (const raft_message& m : c.received) {
      f.receive(m);
      raft_term term = m.type == RAFT_IO_APPEND_ENTRIES ? m.append_entries.term : m.install_snapshot.term;
      f.currentTerm = std::max(f.currentTerm, term);
    }
    EXPECT_EQ(f.answer(kLeader, c.term), c.reported);
  }
}

TEST(MatchReport, OtherMessagesAndOtherServersAreLeftAlone) {
  Follower f;
  f.receive(appendEntries(kLeader, 5, 4968, 0));
  EXPECT_EQ(f.answer(9), kLastStored);      // not the leader
  EXPECT_EQ(f.answer(kLeader, 6), kLastStored);  // an answer in another term
  raft_message vote{};
  vote.type = RAFT_IO_REQUEST_VOTE_RESULT;
  vote.server_id = kLeader;
  f.report.beforeSend(vote);
  EXPECT_EQ(vote.type, RAFT_IO_REQUEST_VOTE_RESULT);
}

}  // namespace
}  // namespace korvand::meta::consensus
