// A follower cut off while the leader takes a thousand entries, then joined
// again, on libraft's deterministic fixture. Alone, the library sends it the
// whole backlog in one AppendEntries (and again, larger, each time it is
// slow to answer); with the bound every message holds at most the bound's
// entries, the pieces follow one another, and the follower catches up.
#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <raft/fixture.h>
}

#include "meta/consensus/append_bound.h"

namespace korvand::meta::consensus {
namespace {

constexpr unsigned kBacklog = 1000;
constexpr size_t kBound = 64;

int fsmApply(raft_fsm*, const raft_buffer*, void** result) {
  *result = nullptr;
  return 0;
}
int fsmSnapshot(raft_fsm*, raft_buffer*[], unsigned*) { return RAFT_INVALID; }
int fsmRestore(raft_fsm*, raft_buffer* buf) {
  raft_free(buf->base);
  return 0;
}

// What the leader sent to the lagging follower, and the bound it went
// through (none when `bound` is null).
struct Sender {
  int (*send)(raft_io*, raft_io_send*, const raft_message*, raft_io_send_cb) = nullptr;
  AppendBound* bound = nullptr;
  raft_id follower = 0;
  unsigned largest = 0;   // most entries in one AppendEntries to the follower
  unsigned messages = 0;  // AppendEntries with entries sent to it
};
std::map<raft_io*, Sender>& senders() {
  static std::map<raft_io*, Sender> map;
  return map;
}
int boundedSend(raft_io* io, raft_io_send* req, const raft_message* message, raft_io_send_cb cb) {
  Sender& s = senders()[io];
  raft_message out = *message;
  if (s.bound != nullptr) s.bound->beforeSend(out);
  if (out.type == RAFT_IO_APPEND_ENTRIES && out.server_id == s.follower && out.append_entries.n_entries > 0) {
    s.largest = std::max(s.largest, out.append_entries.n_entries);
    ++s.messages;
  }
  return s.send(io, req, &out, cb);
}

class LaggingFollower {
 public:
  explicit LaggingFollower(bool bounded) : bounded_(bounded) {
    std::memset(&f_, 0, sizeof f_);
    for (auto& fsm : fsms_) fsm = raft_fsm{1, nullptr, fsmApply, fsmSnapshot, fsmRestore, nullptr, nullptr};
    EXPECT_EQ(raft_fixture_initialize(&f_), 0);
    for (auto& fsm : fsms_) EXPECT_EQ(raft_fixture_grow(&f_, &fsm), 0);
    raft_configuration conf;
    EXPECT_EQ(raft_fixture_configuration(&f_, 3, &conf), 0);
    EXPECT_EQ(raft_fixture_bootstrap(&f_, &conf), 0);
    raft_configuration_close(&conf);
    bound_.setLimits(kBound, 1u << 20);
    raft_io* io = &f_.servers[0].io;
    senders()[io] = Sender{io->send, bounded_ ? &bound_ : nullptr, f_.servers[2].id, 0, 0};
    io->send = boundedSend;
    EXPECT_EQ(raft_fixture_start(&f_), 0);
    raft_fixture_elect(&f_, 0);
  }
  ~LaggingFollower() {
    raft_fixture_close(&f_);
    senders().erase(&f_.servers[0].io);
  }

  raft* server(unsigned i) { return raft_fixture_get(&f_, i); }
  const Sender& sent() { return senders()[&f_.servers[0].io]; }

  // The leader takes the backlog while server 2 hears nothing.
  void buildBacklog() {
    raft_fixture_disconnect(&f_, 0, 2);
    raft_fixture_disconnect(&f_, 1, 2);
    applies_.resize(kBacklog);
    for (unsigned i = 0; i < kBacklog; ++i) {
      raft_buffer buf;
      buf.len = 16;
      buf.base = raft_malloc(buf.len);
      std::memset(buf.base, 'e', buf.len);
      ASSERT_EQ(raft_apply(server(0), &applies_[i], &buf, 1, nullptr), 0);
      step();
    }
    ASSERT_TRUE(raft_fixture_step_until_applied(&f_, 0, raft_last_index(server(0)), 10000));
  }

  // Joins server 2 again; the fixture's milliseconds until its log and
  // commit index reached the leader's, or none within `msecs`.
  std::optional<raft_time> catchUp(unsigned msecs) {
    raft_fixture_reconnect(&f_, 0, 2);
    raft_fixture_reconnect(&f_, 1, 2);
    raft_time start = raft_fixture_time(&f_);
    while (raft_fixture_time(&f_) < start + msecs) {
      step();
      raft* follower = server(2);
      if (raft_last_index(follower) == raft_last_index(server(0)) &&
          follower->commit_index == server(0)->commit_index) {
        return raft_fixture_time(&f_) - start;
      }
    }
    return std::nullopt;
  }

 private:
  void step() {
    raft_fixture_step(&f_);
    if (bounded_) bound_.afterEvent(server(0));
  }

  bool bounded_;
  raft_fixture f_;
  raft_fsm fsms_[3];
  AppendBound bound_;
  std::vector<struct raft_apply> applies_;
};

TEST(AppendBound, LibraryAloneSendsTheWholeBacklogInOneMessage) {
  LaggingFollower cluster(false);
  cluster.buildBacklog();
  EXPECT_TRUE(cluster.catchUp(5000).has_value());
  EXPECT_GE(cluster.sent().largest, kBacklog);
}

TEST(AppendBound, BoundedPiecesFollowOneAnotherUntilTheFollowerCaughtUp) {
  LaggingFollower cluster(true);
  cluster.buildBacklog();
  auto took = cluster.catchUp(5000);
  ASSERT_TRUE(took.has_value());
  EXPECT_LE(cluster.sent().largest, kBound);
  EXPECT_GE(cluster.sent().messages, kBacklog / kBound);
  // Each piece went out as the one before was answered, not one per
  // heartbeat: a thousand entries at 64 a beat would take 16 beats.
  EXPECT_LT(*took, (kBacklog / kBound) * cluster.server(0)->heartbeat_timeout);
}

}  // namespace
}  // namespace korvand::meta::consensus
