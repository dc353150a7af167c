// The parts of a running meta node, opened in this order and closed in
// reverse (the list is `assembleNode`, in assembly.cpp): the cluster TCP
// listener with its port multiplexer; the HTTP listener, bound first so that
// the store records the port it was given; the RPC pool towards data nodes;
// the meta store with Raft (on the multiplexer's header byte 8), which
// returns once the node has a leader; the HTTP handler with gossip; HTTP
// serving; and the node's own meta client, which reads from this node.
#pragma once

#include "cmd/korvand-meta/run/server.h"

namespace korvand::cmd::korvand_meta::assembly {

// The header byte of Raft traffic on the cluster TCP port.
inline constexpr uint8_t kRaftHeaderByte = 8;

Result<run::Assembly> assembleNode(run::Server& server);

}  // namespace korvand::cmd::korvand_meta::assembly
