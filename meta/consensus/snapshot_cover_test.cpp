// What a follower whose snapshot ends at index 100 (term 3) makes of the
// messages of a leader (term 5) that knows less of it, before the library
// sees them. The messages are decoded from the wire, as they arrive.
#include <gtest/gtest.h>

#include "meta/consensus/codec.h"
#include "meta/consensus/snapshot_cover.h"

namespace korvand::meta::consensus {
namespace {

// Must not be 0, which SnapshotCover uses for "no answer to adjust".
constexpr raft_id kLeader = 7;

// A bare raft struct that never goes through raft_init: it is zeroed, and the constructor sets the
// three fields beforeReceive reads. Each scenario builds its own, so no pending answer carries
// over.
struct Follower {
  Follower() {
    r.current_term = 5;
    r.log.snapshot.last_index = 100;
    r.log.snapshot.last_term = 3;
  }
  raft r{};
  SnapshotCover cover;

  // Receives `sent` the way the transport hands it over.
  raft_message receive(const raft_message& sent) {
    raft_message m;
    // The round trip gives `m` memory of its own. beforeReceive may release a message, which must
    // not happen to the static buffers `sent` points to.
    EXPECT_FALSE(decodeRaftMessage(encodeRaftMessage(sent), m));
    // Set after decoding and before beforeReceive, which remembers the sender as the node whose
    // answer it will adjust.
    m.server_id = kLeader;
    cover.beforeReceive(&r, m);
    return m;
  }
  // The last index the answer to the message just received reports.
  raft_index answer(raft_index lastStored, raft_id to = kLeader, raft_index rejected = 0) {
    raft_message result{};
    result.type = RAFT_IO_APPEND_ENTRIES_RESULT;
    result.server_id = to;
    result.append_entries_result = {5, rejected, lastStored};
    // beforeSend edits the result in place: an accepted answer to the remembered sender is lowered
    // to the snapshot's index, so 180 becomes 100.
    cover.beforeSend(result);
    return result.append_entries_result.last_log_index;
  }
};

raft_message appendEntries(raft_term term, raft_index prev, raft_term prevTerm, unsigned n, raft_index commit) {
  // All returned messages share this one array, and each call overwrites it: only the entries of
  // the latest call can be relied on.
  static std::vector<raft_entry> entries;
  static char data[] = "x";
  entries.assign(n, raft_entry{});
  for (unsigned i = 0; i < n; ++i) {
    // Indexes 1 to 59 get term 1, 60 to 119 term 2 and 120 to 179 term 3.
    entries[i].term = 1 + (prev + 1 + i) / 60;  // the term at each index
    entries[i].type = RAFT_COMMAND;
    entries[i].buf = raft_buffer{data, 1};
  }
  raft_message m{};
  m.type = RAFT_IO_APPEND_ENTRIES;
  m.append_entries = {term, prev, prevTerm, commit, entries.data(), n};
  return m;
}

// An AppendEntries without entries that starts at the snapshot.
void expectAtSnapshot(const raft_message& m, raft_index commit) {
  // A failed ASSERT leaves this helper only; the calling test goes on.
  ASSERT_EQ(m.type, RAFT_IO_APPEND_ENTRIES);
  EXPECT_EQ(m.append_entries.term, 5u);
  EXPECT_EQ(m.append_entries.prev_log_index, 100u);
  EXPECT_EQ(m.append_entries.prev_log_term, 3u);
  EXPECT_EQ(m.append_entries.n_entries, 0u);
  // Nothing is left to free, so callers need not release such a message.
  EXPECT_EQ(m.append_entries.entries, nullptr);
  EXPECT_EQ(m.append_entries.leader_commit, commit);
}

TEST(SnapshotCover, EntriesTheSnapshotHoldsAreKnown) {
  {
    SCOPED_TRACE("from index 1, all inside the snapshot: known, answered with the snapshot's index");
    Follower f;
    // 0 + 64 ends at 64, within the snapshot's 100, so all entries go and the message now starts
    // at 100. The commit index is the smaller of 64 and 100.
    expectAtSnapshot(f.receive(appendEntries(5, 0, 0, 64, 64)), 64);
    // Entries held here beyond the snapshot were not compared yet.
    EXPECT_EQ(f.answer(180), 100u);
    EXPECT_EQ(f.answer(180, kLeader, 180), 180u) << "a rejection is left alone";
    EXPECT_EQ(f.answer(180, kLeader + 1), 180u) << "an answer to another node is left alone";
    f.cover.afterEvent();
    EXPECT_EQ(f.answer(180), 180u) << "the answer of a later event is left alone";
  }
  {
    SCOPED_TRACE("a probe inside the snapshot, with a commit index beyond it");
    Follower f;
    // The commit index 300 is cut to 100: entries held past the snapshot have not been matched
    // with the leader's and must not be committed by this message.
    expectAtSnapshot(f.receive(appendEntries(5, 40, 1, 0, 300)), 100);
    EXPECT_EQ(f.answer(180), 100u);
  }
  {
    SCOPED_TRACE("entries on both sides of the snapshot's index: those after it stay");
    Follower f;
    // Entries 91 to 110 arrive and 100 - 90 = 10 of them are covered: positions 0 to 9 are
    // dropped, and 101 to 110 move to the front.
    raft_message sent = appendEntries(5, 90, 2, 20, 110);
    raft_message m = f.receive(sent);
    EXPECT_EQ(m.append_entries.prev_log_index, 100u);
    // Position 9 is index 100, with term 2. The snapshot's own term is 3, so this shows that the
    // term is taken from the leader's entry.
    EXPECT_EQ(m.append_entries.prev_log_term, sent.append_entries.entries[9].term);
    ASSERT_EQ(m.append_entries.n_entries, 10u);
    for (unsigned i = 0; i < 10; ++i) EXPECT_EQ(m.append_entries.entries[i].term, sent.append_entries.entries[10 + i].term);
    EXPECT_EQ(m.append_entries.leader_commit, 110u);
    EXPECT_EQ(f.answer(180), 180u) << "answered once the entries are stored, as any append";
    // The kept entries still use the decoded batch, which the test has to free.
    releaseRaftMessage(m);
  }
}

TEST(SnapshotCover, OtherMessagesPassUnchanged) {
  struct Case {
    const char* name;
    raft_message sent;
  };
  // The three cases share the static array of appendEntries. That works because each asks for 5
  // entries and the checks read counts and indexes, not the entries.
  Case cases[] = {
      {"starting at the snapshot's index", appendEntries(5, 100, 3, 5, 105)},
      {"starting after it", appendEntries(5, 120, 3, 5, 125)},
      {"from an older term, refused by the library as it stands", appendEntries(4, 0, 0, 5, 5)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Follower f;
    raft_message m = f.receive(c.sent);
    EXPECT_EQ(m.append_entries.prev_log_index, c.sent.append_entries.prev_log_index);
    EXPECT_EQ(m.append_entries.n_entries, c.sent.append_entries.n_entries);
    EXPECT_EQ(f.answer(180), 180u);
    releaseRaftMessage(m);
  }
  {
    SCOPED_TRACE("a follower without a snapshot");
    Follower f;
    // Index 0 means that there is no snapshot, and beforeReceive returns at once.
    f.r.log.snapshot.last_index = 0;
    raft_message m = f.receive(appendEntries(5, 0, 0, 5, 5));
    EXPECT_EQ(m.append_entries.n_entries, 5u);
    releaseRaftMessage(m);
  }
}

TEST(SnapshotCover, AnInstallNoNewerThanTheSnapshotIsAnsweredWithIt) {
  auto install = [](raft_index last) {
    static char data[] = "state";
    raft_message m{};
    m.type = RAFT_IO_INSTALL_SNAPSHOT;
    m.install_snapshot.term = 5;
    m.install_snapshot.last_index = last;
    // Differs from the follower's snapshot term 3, so expectAtSnapshot also shows that the
    // replacement carries the follower's own term.
    m.install_snapshot.last_term = 2;
    raft_configuration_init(&m.install_snapshot.conf);
    raft_configuration_add(&m.install_snapshot.conf, kLeader, "127.0.0.1:1", RAFT_VOTER);
    m.install_snapshot.data = raft_buffer{data, sizeof data};
    return m;
  };
  // One index below the snapshot's 100 and one equal to it: both count as no newer.
  for (raft_index last : {60, 100}) {
    Follower f;
    raft_message sent = install(last);
    SCOPED_TRACE(last);
    raft_message m = f.receive(sent);
    // The configuration built by the lambda is separate from the decoded one in `m`, so it is
    // closed here whatever beforeReceive did to `m`.
    raft_configuration_close(&sent.install_snapshot.conf);
    expectAtSnapshot(m, 100);
    EXPECT_EQ(f.answer(180), 100u);
  }
  Follower f;
  // 150 lies beyond 100, so the message passes through whole and still owns its configuration and
  // data, released below.
  raft_message sent = install(150);
  raft_message m = f.receive(sent);
  raft_configuration_close(&sent.install_snapshot.conf);
  EXPECT_EQ(m.type, RAFT_IO_INSTALL_SNAPSHOT) << "a newer snapshot is installed";
  releaseRaftMessage(m);
}

}  // namespace
}  // namespace korvand::meta::consensus
