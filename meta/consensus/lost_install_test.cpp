// When a leader stops waiting for a snapshot's answer after a failed send:
// only for the follower whose send failed, only while it waits for that
// answer, and only on a leader.
#include <gtest/gtest.h>

#include "meta/consensus/lost_install.h"

namespace korvand::meta::consensus {
namespace {

// libraft's replication states of a follower.
constexpr unsigned short kProbe = 0, kPipeline = 1, kSnapshot = 2;

TEST(LostInstall, AFailedSendEndsTheWaitForThatFollowersSnapshotOnly) {
  struct Case {
    const char* name;
    unsigned short role;   // of the node that saw the failed send
    unsigned short state;  // of follower 2
    raft_id failedTo;
    unsigned short wantState;
    raft_index wantSnapshotIndex;
  };
  const Case cases[] = {
      {"waiting for the snapshot's answer", RAFT_LEADER, kSnapshot, 2, kProbe, 0},
      {"streaming entries", RAFT_LEADER, kPipeline, 2, kPipeline, 0},
      {"probing", RAFT_LEADER, kProbe, 2, kProbe, 0},
      {"another follower's send", RAFT_LEADER, kSnapshot, 3, kSnapshot, 900},
      {"an unknown peer", RAFT_LEADER, kSnapshot, 9, kSnapshot, 900},
      {"no longer leader", RAFT_FOLLOWER, kSnapshot, 2, kSnapshot, 900},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    raft_server servers[3] = {{1, const_cast<char*>("a:1"), RAFT_VOTER},
                              {2, const_cast<char*>("b:1"), RAFT_VOTER},
                              {3, const_cast<char*>("c:1"), RAFT_VOTER}};
    raft_progress progress[3] = {};
    progress[1] = {c.state, 901, 400, c.state == kSnapshot ? raft_index{900} : 0, 0, 0, true};
    progress[2] = {kPipeline, 901, 900, 0, 0, 0, true};
    raft r{};
    r.state = c.role;
    r.configuration.servers = servers;
    r.configuration.n = 3;
    r.leader_state.progress = progress;

    abandonInstallAfterFailedSend(&r, c.failedTo);

    const raft_progress& reached = progress[1];  // server 2's
    EXPECT_EQ(reached.state, c.wantState);
    EXPECT_EQ(reached.snapshot_index, c.wantSnapshotIndex);
    EXPECT_EQ(reached.next_index, 901u) << "the next index stays: the probe starts where the snapshot was to end";
    EXPECT_EQ(reached.match_index, 400u);
  }
}

}  // namespace
}  // namespace korvand::meta::consensus
