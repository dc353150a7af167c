// libraft's C header, which has no extern "C" guard of its own.
#pragma once

extern "C" {
#include <raft.h>
}

// raft_apply, raft_barrier and raft_transfer name both a struct and a function.
using RaftApplyRequest = struct ::raft_apply;
using RaftBarrierRequest = struct ::raft_barrier;
