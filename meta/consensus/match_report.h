// MatchReport: keeps a follower from reporting more of its log as matching
// than its leader has compared. libraft 0.15 answers a successful
// AppendEntries with the follower's last stored index, and the leader takes
// that as the follower's match index. A follower whose log ends in entries
// of an older term that the leader does not have (written before a crash,
// never committed) then reports them as matching: the leader's next entry at
// that index is refused for its term, and the leader ignores the refusal as
// older than the match it believes in. The follower stays behind for as long
// as that leader leads. So an answer to a leader reports no more than the
// end of the entries that leader has sent in its term (its previous index
// plus its entries, or the index of an installed snapshot); reporting less
// only makes the leader send again what the follower already holds. Raft
// thread only.
#pragma once

#include "meta/consensus/libraft.h"

namespace korvand::meta::consensus {

class MatchReport {
 public:
  // Call for every received message before the library sees it (after any
  // rewriting of it), with the term the node is in at that moment.
  void beforeReceive(raft_term currentTerm, const raft_message& message);
  // Call for every message the library sends, before it is encoded.
  void beforeSend(raft_message& message) const;

 private:
  // The leader of `term_` and the end of what it has sent in that term.
  raft_id leader_ = 0;
  raft_term term_ = 0;
  raft_index sentEnd_ = 0;
};

}  // namespace korvand::meta::consensus
