// The Raft settings of a meta node, in the order they are read from the
// environment, with the values a node starts from before the overrides.
#pragma once

#include <chrono>
#include <cstdint>

namespace korvand::meta::consensus {

struct RaftSettings {
  using Duration = std::chrono::nanoseconds;
  // How long a follower waits for the leader before it stands for election;
  // the leader sends heartbeats ten times as often.
  Duration heartbeatTimeout = std::chrono::seconds(1);
  // How long a candidate waits for votes.
  Duration electionTimeout = std::chrono::seconds(1);
  // libraft sends new entries at once and has no batching delay: read and
  // validated, no effect.
  Duration commitTimeout = std::chrono::milliseconds(50);
  // Commands waiting together are handed to libraft in proposals of at most
  // this many entries; each goes to a follower in one AppendEntries message.
  int64_t maxAppendEntries = 64;
  // A node removed from the configuration closes its Raft node.
  bool shutdownOnRemove = false;
  // Bootstrapping is only ever done on a pristine node, so there is nothing
  // left to disable after an election: read and validated, no effect.
  bool disableBootstrapAfterElect = true;
  // Entries kept behind a snapshot; libraft needs at least 1.
  uint64_t trailingLogs = 1;
  // How often the node checks whether to take a snapshot.
  Duration snapshotInterval = std::chrono::seconds(120);
  // New entries since the last snapshot that make a check take one.
  uint64_t snapshotThreshold = 1;
  // A pristine node bootstraps itself as the only voter and elects itself.
  bool enableSingleNode = false;
  // libraft's leader steps down after an election timeout without contact
  // with a majority and serves no lease reads: read and validated, no effect.
  Duration leaderLeaseTimeout = std::chrono::milliseconds(500);
  // A test aid of other libraries; libraft elects a single voter at once
  // anyway: read and validated, no effect.
  bool startAsLeader = false;
};

}  // namespace korvand::meta::consensus
