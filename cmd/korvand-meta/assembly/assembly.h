// The parts of a running meta node, in the order they open: the cluster
// TCP listener with its port multiplexer, the meta service (its Raft
// traffic on the multiplexer's header byte 8), and the forwarder of the
// service's errors to the server. Closing runs in reverse.
#pragma once

#include "cmd/korvand-meta/run/server.h"

namespace korvand::cmd::korvand_meta::assembly {

// The header byte of Raft traffic on the cluster TCP port.
inline constexpr uint8_t kRaftHeaderByte = 8;

Result<run::Assembly> assembleNode(run::Server& server);

}  // namespace korvand::cmd::korvand_meta::assembly
