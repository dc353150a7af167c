// The wire form of libraft's messages between meta nodes. Encoding copies
// everything it needs, so the library's buffers may be released as soon as
// `send` returns. Decoding allocates with raft_malloc the way the library
// expects to take ownership: AppendEntries entries share one batch,
// InstallSnapshot data and configuration are handed over whole. Runs on the
// Raft thread.
#pragma once

#include <string>
#include <string_view>

#include "meta/consensus/libraft.h"
#include "pkg/errors/errors.h"

namespace korvand::meta::consensus {

std::string encodeRaftMessage(const raft_message& message);
// Fills everything but server_id and server_address. On failure nothing is
// left allocated.
Error decodeRaftMessage(std::string_view frame, raft_message& out);
// Frees what decodeRaftMessage allocated, for a message the library never saw.
void releaseRaftMessage(raft_message& message);

}  // namespace korvand::meta::consensus
