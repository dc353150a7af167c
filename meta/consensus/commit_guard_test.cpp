// The "figure 8" case of the Raft paper on libraft's deterministic fixture:
// five servers, S0 and S1 hold an entry of term 2 at index 2, S4 one of term
// 3. S0 is elected in a later term and replicates its old entry to a
// majority. Without the guard it commits that entry although S4 can still be
// elected and overwrite it; with the guard nothing commits before an entry
// of S0's own term is on a majority.
#include <cstring>
#include <map>

#include <gtest/gtest.h>

extern "C" {
#include <raft/fixture.h>
}

#include "meta/consensus/commit_guard.h"

namespace korvand::meta::consensus {
namespace {

int fsmApply(raft_fsm*, const raft_buffer*, void** result) {
  *result = nullptr;
  return 0;
}
int fsmSnapshot(raft_fsm*, raft_buffer*[], unsigned*) { return RAFT_INVALID; }
int fsmRestore(raft_fsm*, raft_buffer* buf) {
  raft_free(buf->base);
  return 0;
}

// Routes every message a fixture server receives through its guard.
struct Interceptor {
  int (*start)(raft_io*, unsigned, raft_io_tick_cb, raft_io_recv_cb) = nullptr;
  raft_io_recv_cb recv = nullptr;
  raft* r = nullptr;
  EarlierTermCommitGuard* guard = nullptr;
};
std::map<raft_io*, Interceptor>& interceptors() {
  static std::map<raft_io*, Interceptor> map;
  return map;
}
void guardedRecv(raft_io* io, raft_message* message) {
  Interceptor& in = interceptors()[io];
  in.guard->beforeReceive(in.r, *message);
  in.recv(io, message);
}
int guardedStart(raft_io* io, unsigned msecs, raft_io_tick_cb tick, raft_io_recv_cb recv) {
  Interceptor& in = interceptors()[io];
  in.recv = recv;
  return in.start(io, msecs, tick, guardedRecv);
}

raft_term termAt(raft* r, raft_index index) {
  const raft_log& l = r->log;
  size_t n = l.back >= l.front ? l.back - l.front : l.size - l.front + l.back;
  if (index <= l.offset || index > l.offset + n) return 0;
  return l.entries[(l.front + (index - l.offset - 1)) % l.size].term;
}

class Figure8 {
 public:
  explicit Figure8(bool guarded) : guarded_(guarded) {
    std::memset(&f_, 0, sizeof f_);
    for (auto& fsm : fsms_) fsm = raft_fsm{1, nullptr, fsmApply, fsmSnapshot, fsmRestore, nullptr, nullptr};
    EXPECT_EQ(raft_fixture_initialize(&f_), 0);
    for (auto& fsm : fsms_) EXPECT_EQ(raft_fixture_grow(&f_, &fsm), 0);
    raft_configuration conf;
    EXPECT_EQ(raft_fixture_configuration(&f_, 5, &conf), 0);
    EXPECT_EQ(raft_fixture_bootstrap(&f_, &conf), 0);
    raft_configuration_close(&conf);
    addEntry(0, 2);
    addEntry(1, 2);
    addEntry(4, 3);
    for (unsigned i = 0; i < 5; ++i) raft_fixture_set_term(&f_, i, 3);
    if (guarded_) {
      for (unsigned i = 0; i < 5; ++i) {
        raft_io* io = &f_.servers[i].io;
        interceptors()[io] = Interceptor{io->start, nullptr, raft_fixture_get(&f_, i), &guards_[i]};
        io->start = guardedStart;
      }
    }
    EXPECT_EQ(raft_fixture_start(&f_), 0);
  }
  ~Figure8() {
    raft_fixture_close(&f_);
    for (unsigned i = 0; i < 5; ++i) interceptors().erase(&f_.servers[i].io);
  }

  raft* server(unsigned i) { return raft_fixture_get(&f_, i); }

  // Elects S0 and runs the cluster for `msecs`. Returns true when S0 ever
  // committed an entry of an earlier term before one of its own term.
  bool electS0AndWatch(unsigned msecs) {
    raft_fixture_elect(&f_, 0);
    bool unsafe = false;
    raft_time end = raft_fixture_time(&f_) + msecs;
    while (raft_fixture_time(&f_) < end) {
      raft_fixture_step(&f_);
      if (guarded_) guards_[0].afterEvent(server(0));
      raft* r = server(0);
      if (r->commit_index >= 2 && termAt(r, r->commit_index) != r->current_term) unsafe = true;
    }
    return unsafe;
  }

 private:
  void addEntry(unsigned i, raft_term term) {
    raft_entry entry{};
    entry.term = term;
    entry.type = RAFT_COMMAND;
    entry.buf.base = raft_malloc(8);
    entry.buf.len = 8;
    std::memset(entry.buf.base, 0, 8);
    raft_fixture_add_entry(&f_, i, &entry);
  }

  bool guarded_;
  raft_fixture f_;
  raft_fsm fsms_[5];
  EarlierTermCommitGuard guards_[5];
};

TEST(EarlierTermCommitGuard, LibraryAloneCommitsAnEarlierTermEntry) {
  Figure8 cluster(false);
  EXPECT_TRUE(cluster.electS0AndWatch(2000));
  // The entry of term 2 counts as committed with no entry of term 4 anywhere.
  EXPECT_GE(cluster.server(0)->commit_index, 2u);
  EXPECT_EQ(raft_last_index(cluster.server(0)), 2u);
}

TEST(EarlierTermCommitGuard, GuardCommitsOnlyBehindAnEntryOfTheCurrentTerm) {
  Figure8 cluster(true);
  EXPECT_FALSE(cluster.electS0AndWatch(2000));
  // Progress is not lost: the barrier of the new term commits and carries
  // the old entry with it.
  raft* r = cluster.server(0);
  EXPECT_EQ(raft_state(r), RAFT_LEADER);
  EXPECT_GE(r->commit_index, 3u);
  EXPECT_EQ(termAt(r, 3), r->current_term);
  EXPECT_EQ(termAt(r, 2), 2u);
}

}  // namespace
}  // namespace korvand::meta::consensus
