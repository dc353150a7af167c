#include "meta/consensus/lost_install.h"

namespace korvand::meta::consensus {

namespace {
// libraft 0.15's replication states of a follower, as its leader keeps them.
constexpr unsigned short kProgressProbe = 0;
constexpr unsigned short kProgressSnapshot = 2;
}  // namespace

void abandonInstallAfterFailedSend(raft* r, raft_id to) {
  if (raft_state(r) != RAFT_LEADER) return;
  for (unsigned i = 0; i < r->configuration.n; ++i) {
    if (r->configuration.servers[i].id != to) continue;
    raft_progress& p = r->leader_state.progress[i];
    // As the library gives up a snapshot whose send failed.
    if (p.state == kProgressSnapshot) {
      p.snapshot_index = 0;
      p.state = kProgressProbe;
    }
    return;
  }
}

}  // namespace korvand::meta::consensus
