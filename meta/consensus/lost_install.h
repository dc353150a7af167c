// A leader that sent a follower its snapshot takes no notice of that
// follower's rejections until the install's answer comes or its time limit
// (10 s) passes. A write into a connection whose peer has died can still
// succeed, so a snapshot sent just after a follower was killed can vanish,
// and the follower, restarted, is left waiting that whole time. When a later
// message to the follower fails to go out, its connection broke, and the
// snapshot sent on it may never have arrived: the leader stops waiting and
// probes the follower again, which sends the snapshot anew if the follower
// is still behind the leader's log. (libraft itself does the same when the
// snapshot's own send fails.) Raft thread only.
#pragma once

#include "meta/consensus/libraft.h"

namespace korvand::meta::consensus {

// Call when a message to `to` could not be sent.
void abandonInstallAfterFailedSend(raft* r, raft_id to);

}  // namespace korvand::meta::consensus
