// The Raft I/O backend between the network and the library: what it hands
// over, and when.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "meta/consensus/codec.h"
#include "meta/consensus/io.h"
#include "tests/support/scratch_dir.h"

namespace korvand::meta::consensus {
namespace {

using namespace std::chrono_literals;

struct HandedOver {
  int type;
  raft_index index;  // an InstallSnapshot's last index, an AppendEntries' previous one
};
std::vector<HandedOver>* handedOver = nullptr;

void recordHandedOver(raft_io*, raft_message* m) {
  handedOver->push_back({m->type, m->type == RAFT_IO_INSTALL_SNAPSHOT ? m->install_snapshot.last_index
                                                                    : m->append_entries.prev_log_index});
  releaseRaftMessage(*m);
}
void ignoreTick(raft_io*) {}

std::string installSnapshotFrame(raft_index last) {
  raft_message m{};
  m.type = RAFT_IO_INSTALL_SNAPSHOT;
  m.install_snapshot.term = 3;
  m.install_snapshot.last_index = last;
  m.install_snapshot.last_term = 3;
  raft_configuration_init(&m.install_snapshot.conf);
  EXPECT_EQ(raft_configuration_add(&m.install_snapshot.conf, 1, "127.0.0.1:7001", RAFT_VOTER), 0);
  m.install_snapshot.conf_index = 1;
  char data[] = "state";
  m.install_snapshot.data = {data, sizeof data};
  std::string frame = encodeRaftMessage(m);
  raft_configuration_close(&m.install_snapshot.conf);
  return frame;
}

std::string appendEntriesFrame(raft_index prev) {
  raft_message m{};
  m.type = RAFT_IO_APPEND_ENTRIES;
  m.append_entries = {3, prev, 3, prev, nullptr, 0};
  return encodeRaftMessage(m);
}

// libraft drops an InstallSnapshot that comes while it takes or installs a
// snapshot of its own, without an answer: its leader then waits for the
// install's time limit before it tries again, and the follower stays behind
// all that time. The backend holds such a message and hands the newest one
// over as soon as the library is free.
TEST(RaftIo, AnInstallThatComesWhileTheLibraryIsBusyWithASnapshotReachesItOnceFree) {
  testsupport::ScratchDir scratch;
  auto log = RaftLogStore::open(scratch / "raft.db");
  ASSERT_TRUE(log) << log.error().text();
  auto snapshots = RaftSnapshotStore::open(scratch.path().string(), 2);
  ASSERT_TRUE(snapshots) << snapshots.error().text();
  boost::asio::io_context context;
  bool busy = true;
  RaftIo::Hooks hooks;
  hooks.snapshotBusy = [&] { return busy; };
  RaftIo io(context, **log, **snapshots, std::move(hooks));
  std::vector<HandedOver> got;
  handedOver = &got;
  ASSERT_EQ(io.io()->start(io.io(), 100, ignoreTick, recordHandedOver), 0);
  const RaftSender leader{"127.0.0.1:7001"};

  io.deliver(leader, installSnapshotFrame(500));
  io.deliver(leader, appendEntriesFrame(900));
  io.deliver(leader, installSnapshotFrame(800));  // supersedes the first
  context.run_for(50ms);
  EXPECT_EQ(got.size(), 1u) << "only the heartbeat passes while the library is busy";

  busy = false;
  io.deliver(leader, appendEntriesFrame(950));  // any event: the library is free after it
  context.run_for(50ms);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].type, RAFT_IO_APPEND_ENTRIES);
  EXPECT_EQ(got[1].type, RAFT_IO_APPEND_ENTRIES);
  EXPECT_EQ(got[2].type, RAFT_IO_INSTALL_SNAPSHOT);
  EXPECT_EQ(got[2].index, 800u) << "the newest install, once";

  // Not busy: an install goes straight through.
  io.deliver(leader, installSnapshotFrame(1000));
  context.run_for(50ms);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3].index, 1000u);

  bool closed = false;
  io.io()->data = &closed;
  io.io()->close(io.io(), [](raft_io* self) { *static_cast<bool*>(self->data) = true; });
  auto work = boost::asio::make_work_guard(context);  // the disk thread's answer is still to come
  for (int i = 0; i < 100 && !closed; ++i) context.run_for(20ms);
  work.reset();
  EXPECT_TRUE(closed);
  handedOver = nullptr;
}

}  // namespace
}  // namespace korvand::meta::consensus
