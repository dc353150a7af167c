// AppendBound: keeps every AppendEntries message a leader sends to at most
// a number of entries and of bytes. libraft 0.15 puts every entry from a
// follower's next index to the end of the log into one message, so a
// follower behind by thousands of entries is sent them all at once, and
// sent them again, with the newer ones added, each time it is slow to
// answer. The bound cuts the message's entries to a prefix (a follower
// appends what it is given and reports its last index, which the library
// takes as it comes); and since the library has by then moved the
// follower's next index optimistically past every entry it meant to send,
// the next index is set back to just after the last entry really sent, so
// the next message goes on from there. A shortened message also carries a
// commit index no higher than its last entry. Raft thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "meta/consensus/libraft.h"

namespace korvand::meta::consensus {

class AppendBound {
 public:
  // At least one entry goes in every message that has one, however large.
  void setLimits(size_t maxEntries, size_t maxBytes) {
    maxEntries_ = maxEntries ? maxEntries : 1;
    maxBytes_ = maxBytes;
  }

  // Shortens an outgoing AppendEntries to the bound (the entries stay the
  // library's); other messages are left alone.
  void beforeSend(raft_message& message);
  // Call after every event of the library: moves a follower's next index
  // back to just after what it was really sent.
  void afterEvent(raft* r);

 private:
  size_t maxEntries_ = 64;
  size_t maxBytes_ = 1u << 20;
  std::map<raft_id, raft_index> lastSent_;  // by follower: the last index of a shortened message
};

}  // namespace korvand::meta::consensus
