/*
 * Exercises the Raft storage on real files in scratch directories: the log store, the snapshot
 * store, the peer store and the reconcile pass that repairs or refuses them at start. Many cases
 * follow one path: write good data through the stores, damage the files or inject a failing file
 * step, then read back or reconcile and check both the result and what is left on disk. The shared
 * fixture holds one log and one snapshot store over the same directory, plus a buffer for the JSON
 * lines that reconcile logs. An Error tests true when it is set, so ASSERT_FALSE on a call means
 * that it succeeded.
 */
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>
#include <lmdb.h>
#include <nlohmann/json.hpp>

#include "meta/consensus/log_store.h"
#include "meta/consensus/peers.h"
#include "meta/consensus/reconcile.h"
#include "meta/consensus/snapshot_store.h"
#include "meta/consensus/testing/key_value_machine.h"
#include "pkg/file/durable.h"
#include "tests/support/scratch_dir.h"

namespace korvand::meta::consensus {
namespace {

using testsupport::ScratchDir;

// Members are destroyed in reverse order, so both stores are closed before the directory object
// they live in goes away. The order of dir, log and snaps therefore matters.
struct Stores {
  ScratchDir dir;
  std::unique_ptr<RaftLogStore> log;
  std::unique_ptr<RaftSnapshotStore> snaps;
  std::shared_ptr<logger::StringWriter> output = std::make_shared<logger::StringWriter>();

  // A small segment size makes the log split into many files, which tests of file deletion need.
  // The snapshot store is opened to retain two snapshots, so a third one pushes out the oldest.
  explicit Stores(size_t segmentBytes = kDefaultLogSegmentBytes) {
    log = std::move(*RaftLogStore::open(dir / "raft.db", segmentBytes));
    snaps = std::move(*RaftSnapshotStore::open(dir.path(), 2));
  }
  // Writes one entry per term at consecutive indexes from first. The data is named after the term
  // and not the index: terms {1, 1, 2, 3} from index 1 give cmd1, cmd1, cmd2, cmd3.
  void appendTerms(uint64_t first, std::vector<uint64_t> terms) {
    std::vector<RaftLogEntry> entries;
    for (uint64_t t : terms) entries.push_back({t, 1, "cmd" + std::to_string(t)});
    std::vector<const RaftLogEntry*> ptrs;
    // Pointers are taken only once entries is complete, because a push_back that grows the vector
    // would move its elements and leave earlier pointers dangling.
    for (auto& e : entries) ptrs.push_back(&e);
    ASSERT_FALSE(log->append(first, ptrs));
  }
  // Returns the meta that create hands back, not the one built here, because callers need its id
  // to find the snapshot's directory.
  RaftSnapshotMeta snapshot(uint64_t index, uint64_t term) {
    RaftSnapshotMeta m;
    m.index = index;
    m.term = term;
    m.configurationIndex = 1;
    m.configuration = {{1, "a:1", 1}, {2, "b:2", 1}};
    return *snaps->create(m, "state-at-" + std::to_string(index));
  }
  // Can be called repeatedly on the same stores; the log lines of successive runs add up in
  // output.
  Error runReconcile() {
    return reconcile(*log, *snaps, logger::Logger::make(logger::Encoding::JSON, logger::Level::Info, output));
  }
  // The JSON lines logged so far.
  std::vector<nlohmann::json> lines() const {
    std::vector<nlohmann::json> out;
    std::string text = output->str();
    size_t start = 0;
    // Takes only text that ends in a newline, so a trailing partial line is left out. A complete
    // line that is not JSON makes parse throw and fails the test.
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(nlohmann::json::parse(text.substr(start, nl - start)));
    return out;
  }
};

// Log store.

TEST(RaftLogStore, AppendReadTruncateAndStableValues) {
  Stores s;
  // An empty log reports last index 0, which is no real entry, since entries start at 1.
  EXPECT_EQ(*s.log->lastIndex(), 0u);
  s.appendTerms(1, {1, 1, 2, 3});
  EXPECT_EQ(*s.log->firstIndex(), 1u);
  EXPECT_EQ(*s.log->lastIndex(), 4u);
  auto e = s.log->entry(3);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->term, 2u);
  EXPECT_EQ(e->data, "cmd2");
  // An append over existing indexes replaces them and drops the rest.
  s.appendTerms(2, {5});
  // The log held 1 to 4; one entry written at 2 replaces that index and removes 3 and 4, as Raft
  // needs when a new leader overwrites a conflicting tail.
  EXPECT_EQ(*s.log->lastIndex(), 2u);
  EXPECT_EQ(s.log->entry(2)->term, 5u);
  EXPECT_TRUE(s.log->entry(3).error().is(ErrLogEntryNotFound));
  // Truncation includes the given index, so cutting from 2 leaves only entry 1.
  ASSERT_FALSE(s.log->truncateFrom(2));
  EXPECT_EQ(*s.log->lastIndex(), 1u);

  // A key that was never set reads as 0 rather than as an error.
  EXPECT_EQ(*s.log->getUint64(kCurrentTermKey), 0u);
  ASSERT_FALSE(s.log->setUint64(kCurrentTermKey, 7));
  EXPECT_EQ(*s.log->getUint64(kCurrentTermKey), 7u);
}

TEST(RaftLogStore, SurvivesReopenAndIsPrivate) {
  ScratchDir dir;
  std::string path = dir / "raft.db";
  {
    // This store lives in its own block so that it is closed before the path is opened again; LMDB
    // does not allow one process to hold the same environment open twice.
    auto log = std::move(*RaftLogStore::open(path));
    RaftLogEntry e{3, 1, "x"};
    ASSERT_FALSE(log->append(1, {&e}));
    ASSERT_FALSE(log->setUint64(kCurrentTermKey, 3));
  }
  auto log = std::move(*RaftLogStore::open(path));
  EXPECT_EQ(log->entry(1)->data, "x");
  EXPECT_EQ(*log->getUint64(kCurrentTermKey), 3u);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mode must be exactly owner read and write, with no bits for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(RaftLogStore, ShortValueIsCorrupt) {
  Stores s;
  s.appendTerms(1, {1});
  // Writes the stored bytes directly, past the encoding that append applies. Three bytes are too
  // few to hold even the term.
  ASSERT_FALSE(s.log->putRawForTest(1, "abc"));
  EXPECT_TRUE(s.log->entry(1).error().is(ErrLogEntryCorrupt));
}

// Every stored entry carries a checksum of its index, term, type and data:
// any changed byte, or an entry found under another index, reads as corrupt.
TEST(RaftLogStore, DamagedEntriesFailTheirChecksum) {
  Stores s;
  s.appendTerms(1, {1, 2});
  std::string good = *s.log->rawForTest(1);
  for (size_t at : {size_t{0}, size_t{8}, size_t{9}, good.size() - 1}) {
    SCOPED_TRACE(at);
    // Each round starts again from the good bytes, so exactly one bit differs from a valid record.
    std::string bad = good;
    bad[at] ^= 0x10;
    ASSERT_FALSE(s.log->putRawForTest(1, bad));
    EXPECT_TRUE(s.log->entry(1).error().is(ErrLogEntryCorrupt));
  }
  // These bytes are valid for index 1, so only the index covered by the checksum can expose the
  // move.
  ASSERT_FALSE(s.log->putRawForTest(2, good));
  EXPECT_TRUE(s.log->entry(2).error().is(ErrLogEntryCorrupt)) << "moved to another index";
  // Putting the good bytes back makes the entry readable again, which shows that the failures came
  // from the bytes and not from a state the store keeps.
  ASSERT_FALSE(s.log->putRawForTest(1, good));
  EXPECT_EQ(s.log->entry(1)->data, "cmd1");
}

// A file written before entries had checksums: its entries are rewritten
// with checksums at open (and moved into the segment log) and read back the
// same. A format value this code does not know refuses the file.
TEST(RaftLogStore, EntriesWithoutChecksumsAreUpgradedAtOpen) {
  ScratchDir dir;
  std::string path = dir / "raft.db";
  {
    MDB_env* env = nullptr;
    ASSERT_EQ(mdb_env_create(&env), 0);
    // Named databases need this limit, and LMDB accepts it only before the environment is opened.
    mdb_env_set_maxdbs(env, 2);
    // MDB_NOSUBDIR makes the path the data file itself instead of a directory holding it.
    ASSERT_EQ(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0600), 0);
    MDB_txn* txn = nullptr;
    MDB_dbi logs, stable;
    ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
    ASSERT_EQ(mdb_dbi_open(txn, "logs", MDB_CREATE | MDB_INTEGERKEY, &logs), 0);
    ASSERT_EQ(mdb_dbi_open(txn, "stable", MDB_CREATE, &stable), 0);
    for (uint64_t index = 1; index <= 3; ++index) {
      // The old record is eight bytes of term with the low byte first, one byte of type, then the
      // data. Index 1 gives term 5, type 1 and "old1"; the other seven term bytes stay zero.
      std::string value(8, '\0');
      value[0] = static_cast<char>(index + 4);  // term
      value += static_cast<char>(1);             // type
      value += "old" + std::to_string(index);
      MDB_val k{8, &index}, v{value.size(), value.data()};
      ASSERT_EQ(mdb_put(txn, logs, &k, &v, 0), 0);
    }
    ASSERT_EQ(mdb_txn_commit(txn), 0);
    mdb_env_close(env);
  }
  // The first round opens the old file and upgrades it; the second opens the upgraded file, so the
  // conversion must have been stored and must not be applied twice.
  for (int round = 0; round < 2; ++round) {
    auto log = RaftLogStore::open(path);
    ASSERT_TRUE(log) << log.error().str();
    for (uint64_t index = 1; index <= 3; ++index) {
      auto e = (*log)->entry(index);
      ASSERT_TRUE(e) << e.error().str();
      EXPECT_EQ(e->term, index + 4);
      EXPECT_EQ(e->type, 1);
      EXPECT_EQ(e->data, "old" + std::to_string(index));
    }
    if (round == 1) {
      // Done in the last round only, because the next open has to fail on it.
      ASSERT_FALSE((*log)->setUint64("LogFormat", 99));
    }
  }
  auto refused = RaftLogStore::open(path);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrLogStoreDamaged)) << refused.error().str();
}

// Snapshot store.

TEST(RaftSnapshotStore, RoundTripAndRetainsTwo) {
  Stores s;
  s.snapshot(10, 2);
  s.snapshot(20, 3);
  RaftSnapshotMeta newest = s.snapshot(30, 3);
  auto listed = *s.snaps->list();
  // Index 10 was dropped when 30 arrived, and the list runs from newest to oldest.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].index, 30u);
  EXPECT_EQ(listed[1].index, 20u);
  auto read = s.snaps->read(newest.id);
  ASSERT_TRUE(read) << read.error().str();
  EXPECT_EQ(read->data, "state-at-30");
  EXPECT_EQ(read->meta.term, 3u);
  EXPECT_EQ(read->meta.configuration, newest.configuration);
}

// A state larger than the chunks it is written in, at a bounded rate and
// at full speed, reads back byte for byte.
TEST(RaftSnapshotStore, LargeStatesReadBackWhole) {
  Stores s;
  std::string state;
  // Growing multiples of 7919 keep the text from repeating, so a lost, doubled or swapped chunk
  // would change it. The length goes a little past 3 MiB.
  for (size_t i = 0; state.size() < (size_t{3} << 20) + 12345; ++i) state += std::to_string(i * 7919) + ",";
  // Rate 0 means no pacing; the other value is 256 MiB per second.
  for (double rate : {0.0, 256.0 * (1 << 20)}) {
    RaftSnapshotMeta m;
    m.index = rate > 0 ? 20 : 10;
    m.term = 1;
    auto created = s.snaps->create(m, state, {rate, nullptr});
    ASSERT_TRUE(created) << created.error().str();
    auto read = s.snaps->read(created->id);
    ASSERT_TRUE(read) << read.error().str();
    // Compared inside EXPECT_TRUE so that a mismatch prints the sizes and not megabytes of text.
    EXPECT_TRUE(read->data == state) << "rate " << rate << ": " << read->data.size() << " of " << state.size() << " bytes";
  }
}

// A paced write that is told to hurry (the node closes) stops pacing: a
// state that would take 30 s at the paced rate is written at once.
TEST(RaftSnapshotStore, HurriedWriteStopsPacing) {
  Stores s;
  std::string state(size_t{3} << 20, 's');
  // The flag is already set when the write begins, so no part of it should be paced.
  std::atomic<bool> hurry{true};
  RaftSnapshotMeta m;
  m.index = 10;
  m.term = 1;
  auto started = std::chrono::steady_clock::now();
  // 3 MiB is 3072 KiB, which at 100 KiB per second would take about 31 s. The 15 s limit below
  // leaves room for a slow disk yet cannot be met by a paced write.
  auto created = s.snaps->create(m, state, {100.0 * 1024, &hurry});
  ASSERT_TRUE(created) << created.error().str();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  EXPECT_TRUE(s.snaps->read(created->id)->data == state);
}

// Snapshot and peer files are written durably: a failed sync leaves what
// was there before and no half-written file.
TEST(RaftSnapshotStore, FailedWriteLeavesTheEarlierSnapshots) {
  Stores s;
  s.snapshot(10, 2);
  {
    // The callback returns the errno to inject, or 0 to let the step run. Only the sync of the
    // meta file fails here, and the fault ends with the block, so the checks after it see normal
    // file operations.
    file::ScopedFault fault([](file::Step step, const std::string& path, std::size_t&) {
      return step == file::Step::Sync && path.ends_with("/meta") ? EIO : 0;
    });
    RaftSnapshotMeta m;
    m.index = 20;
    m.term = 2;
    auto created = s.snaps->create(m, "state-at-20");
    ASSERT_FALSE(created);
    // rfind with position 0 matches only at the start, so this checks that the message begins with
    // the failed step.
    EXPECT_EQ(created.error().str().rfind("sync ", 0), 0u) << created.error().str();
  }
  auto listed = *s.snaps->list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].index, 10u);
  std::vector<std::string> names;
  // Reads the directory itself, so a leftover that list() does not report would show up as well.
  for (const auto& item : std::filesystem::directory_iterator(s.snaps->dir())) names.push_back(item.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{listed[0].id});
}

TEST(RaftPeerStore, FailedWriteKeepsTheOldList) {
  ScratchDir dir;
  RaftPeerStore store(dir.path());
  ASSERT_FALSE(store.setPeers({"a:1", "b:2"}));
  {
    file::ScopedFault fault([](file::Step step, const std::string&, std::size_t&) {
      return step == file::Step::Sync ? ENOSPC : 0;
    });
    EXPECT_TRUE(store.setPeers({"c:3"}));
  }
  EXPECT_EQ(*store.peers(), (std::vector<std::string>{"a:1", "b:2"}));
  // The temporary file must not outlive the failed write either.
  EXPECT_FALSE(std::filesystem::exists(store.path() + ".tmp"));
  // The same list is accepted once the fault is lifted, so the failure leaves nothing behind that
  // blocks later writes.
  ASSERT_FALSE(store.setPeers({"c:3"}));
  EXPECT_EQ(*store.peers(), (std::vector<std::string>{"c:3"}));
}

TEST(RaftSnapshotStore, DamageIsDetected) {
  Stores s;
  struct Case {
    const char* file;
    // Both damaged states keep the 11 bytes of "state-at-10", so a check of the length alone would
    // miss them. The meta cases cover text that does not parse and an empty file.
    std::string bytes;
  } cases[] = {{"state", "state-at-1X"}, {"state", "STATE-at-10"}, {"meta", "junk"}, {"meta", ""}};
  for (const Case& c : cases) {
    RaftSnapshotMeta m = s.snapshot(10, 1);
    std::ofstream(s.snaps->dir() + "/" + m.id + "/" + c.file, std::ios::trunc) << c.bytes;
    auto read = s.snaps->read(m.id);
    EXPECT_TRUE(!read && read.error().is(ErrSnapshotCorrupt)) << c.file << " " << c.bytes;
    // Removal has to work on a damaged snapshot too, and it gives the next case a clean directory.
    ASSERT_FALSE(s.snaps->remove(m.id));
  }
}

// Stable values enough to spread raft.db over many pages.
void fillStableValues(RaftLogStore& store, int count) {
  std::vector<std::pair<std::string, uint64_t>> values;
  // The 100 bytes of padding make each key about 110 bytes, so 1000 values take well over 64 KiB
  // while each key stays under LMDB's default limit of 511 bytes.
  for (int i = 0; i < count; ++i) values.emplace_back("filler-" + std::to_string(i) + std::string(100, 'f'), i);
  ASSERT_FALSE(store.setUint64s(values));
}

// A damaged raft.db is refused before LMDB maps it.
TEST(RaftLogStore, DamagedFileIsRefusedBeforeUse) {
  ScratchDir dir;
  std::string path = dir / "raft.db";
  {
    auto store = std::move(*RaftLogStore::open(path));
    fillStableValues(*store, 1000);
  }
  std::string whole;
  {
    std::ifstream in(path, std::ios::binary);
    whole.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Guards the cases below: the file must be large enough for the cuts to remove pages in use.
  ASSERT_GT(whole.size(), 64u * 1024);
  ASSERT_TRUE(RaftLogStore::open(path));  // the intact file opens
  // An LMDB file starts with two meta pages, and the offsets assume pages of 4096 bytes. A page
  // header takes 16 bytes, so the magic of the second meta page begins at 4096 + 16.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"cut in half", whole.substr(0, whole.size() / 2)},
      {"only the first page", whole.substr(0, 4096)},
      {"first meta page overwritten", std::string(4096, '\x5a') + whole.substr(4096)},
      {"second meta page's magic flipped", whole.substr(0, 4096 + 16) + "\xff" + whole.substr(4096 + 17)},
  };
  for (const Case& c : cases) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    auto opened = RaftLogStore::open(path);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_TRUE(opened.error().is(ErrLogStoreDamaged)) << c.name << ": " << opened.error().str();
  }
}

// Bytes flipped anywhere in a copy of raft.db: the store either refuses the
// file or opens it and reads, appends and deletes without crashing, and an
// entry it returns is one that was written.
TEST(RaftLogStore, FlippedBytesNeverCrashTheStore) {
  ScratchDir dir;
  std::string path = dir / "raft.db";
  constexpr size_t kSegmentBytes = 64 << 10;  // several segments, cheap to copy
  // The payload follows from the index alone, so an entry can be checked without keeping a copy.
  // Index 7 gives 9000 bytes of 'h', larger than a page; index 8 gives 48 bytes of 'i'.
  auto payload = [](uint64_t i) { return std::string(i % 7 == 0 ? 9000 : 40 + i % 300, static_cast<char>('a' + i % 26)); };
  std::string segments = RaftLogStore::segmentDirectory(path), kept = dir / "kept-log";
  {
    auto store = std::move(*RaftLogStore::open(path, kSegmentBytes));
    for (uint64_t i = 1; i <= 300; ++i) {
      RaftLogEntry e{1 + i / 100, 1, payload(i)};
      ASSERT_FALSE(store->append(i, {&e}));
    }
    // Both ends are included, so the log now starts at 121 and some of its early segments may be
    // gone.
    ASSERT_FALSE(store->deleteRange(1, 120));
    fillStableValues(*store, 600);
    fillStableValues(*store, 300);  // rewritten pages leave free ones behind
    ASSERT_FALSE(store->setUint64s({{std::string(kCurrentTermKey), 4}, {std::string(kLastVoteKey), 9}}));
  }
  // Copied after the store is closed, so raft.db and the segments kept here belong to the same
  // state.
  std::filesystem::copy(segments, kept);
  std::string whole;
  {
    std::ifstream in(path, std::ios::binary);
    whole.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The fixed seed makes each run flip the same bytes of the same file, so a failing round can be
  // repeated.
  std::mt19937_64 random(20261216);
  int refused = 0, opened = 0;
  for (int round = 0; round < 400; ++round) {
    std::string bytes = whole;
    int flips = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < flips; ++i) {
      // Half of them where page headers and node offsets sit.
      size_t at = random() % bytes.size();
      // Moves the position into the first 64 bytes of its page: 10000 becomes 8192 plus 0 to 63.
      if (random() % 2) at = (at / 4096) * 4096 + random() % 64;
      // The mask is 1 to 255 and never 0, so each flip changes its byte.
      bytes[at] ^= static_cast<char>(1 + random() % 255);
    }
    std::filesystem::remove(path + "-lock");
    // The segments are restored as well, because the append and delete at the end of an earlier
    // round changed them.
    std::filesystem::remove_all(segments);
    std::filesystem::copy(kept, segments);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    auto store = RaftLogStore::open(path, kSegmentBytes);
    if (!store) {
      ++refused;
      continue;
    }
    ++opened;
    auto first = (*store)->firstIndex(), last = (*store)->lastIndex();
    if (first && last && *last >= *first) {
      // Only indexes up to 300 were written; the cap keeps a damaged last index from turning this
      // into a near endless loop.
      for (uint64_t i = *first; i <= *last && i <= 400; ++i) {
        auto e = (*store)->entry(i);
        // A failed read is a valid outcome for a damaged file; only an entry with wrong data fails
        // the test.
        if (e) {
          EXPECT_EQ(e->data, payload(i)) << "round " << round << " index " << i;
        }
      }
    }
    (void)(*store)->getUint64(kCurrentTermKey);
    // The writes below may fail, so their results are dropped; what counts is that they return.
    RaftLogEntry e{9, 1, "after"};
    (void)(*store)->append(290, {&e});
    (void)(*store)->deleteRange(0, 200);
  }
  // If the rounds were all refused or all opened, one of the two paths would have gone untested.
  EXPECT_GT(refused, 0);
  EXPECT_GT(opened, 0);
}

// Repair at start.

TEST(RaftReconcile, DropsLogCoveredBySnapshotAndRaisesTerm) {
  Stores s;
  std::vector<uint64_t> terms;
  // Entries 1 to 20 have term 2 and the rest term 4, except 23 with term 6. The highest term is
  // thus not in the last entry, so looking at the tail alone would find 4.
  for (int i = 1; i <= 25; ++i) terms.push_back(i <= 20 ? 2 : (i == 23 ? 6 : 4));
  s.appendTerms(1, terms);
  s.snapshot(10, 2);
  s.snapshot(20, 2);
  ASSERT_FALSE(s.log->setUint64(kCurrentTermKey, 3));
  ASSERT_FALSE(s.runReconcile());
  // The entry at the snapshot's own index stays, so the log starts at 20 and not 21.
  EXPECT_EQ(*s.log->firstIndex(), 20u);
  EXPECT_EQ(*s.log->lastIndex(), 25u);
  EXPECT_EQ(*s.log->getUint64(kCurrentTermKey), 6u);
  // Compacting and raising the term are ordinary work and log nothing at info level or above.
  EXPECT_TRUE(s.lines().empty());
}

TEST(RaftReconcile, NeverLowersTermAndKeepsVote) {
  Stores s;
  s.appendTerms(1, {1, 2});
  // The stored term 9 is above the highest term in the log, 2, as when a node voted in later
  // elections without receiving entries.
  ASSERT_FALSE(s.log->setUint64s({{std::string(kCurrentTermKey), 9}, {std::string(kLastVoteKey), 42}}));
  ASSERT_FALSE(s.runReconcile());
  EXPECT_EQ(*s.log->getUint64(kCurrentTermKey), 9u);
  EXPECT_EQ(*s.log->getUint64(kLastVoteKey), 42u);
}

TEST(RaftReconcile, RaisingTermClearsVote) {
  Stores s;
  s.appendTerms(1, {1, 5});
  ASSERT_FALSE(s.log->setUint64s({{std::string(kCurrentTermKey), 4}, {std::string(kLastVoteKey), 42}}));
  ASSERT_FALSE(s.runReconcile());
  EXPECT_EQ(*s.log->getUint64(kCurrentTermKey), 5u);
  // A vote counts only for the term it was cast in. Keeping 42 while moving from term 4 to 5 would
  // record a vote that was never given.
  EXPECT_EQ(*s.log->getUint64(kLastVoteKey), 0u);
}

// What a crash cannot leave refuses the start, naming the file and the
// entries, and changes nothing; a damaged snapshot goes aside (renamed,
// never deleted) only where an older one and the log still hold its
// entries.
TEST(RaftReconcile, DamageThatLosesEntriesRefusesAndChangesNothing) {
  struct Case {
    const char* name;
    std::function<void(Stores&)> damage;
    std::vector<std::string> texts;  // in the refusal
  };
  // The list is newest first, so front() is the snapshot at index 20.
  auto corruptNewest = [](Stores& s) {
    auto listed = *s.snaps->list();
    std::ofstream(s.snaps->dir() + "/" + listed.front().id + "/state", std::ios::trunc) << "garbage";
  };
  // Each case starts with entries 1 to 25 and snapshots at 10 and 20. Deleting 0 to 17 leaves the
  // log at 18 to 25, so falling back to snapshot 10 lacks 11 to 17, and having no snapshot lacks 1
  // to 17. With the damaged snapshot still present, the refusal names its whole span past the
  // older one, 11 to 20.
  Case cases[] = {
      {"an entry that does not read back", [](Stores& s) { ASSERT_FALSE(s.log->putRawForTest(23, "bad")); },
       {"raft.db-log", "entry 23", "entries 23 to 25"}},
      {"the newest snapshot damaged after the log was compacted behind it",
       [&](Stores& s) {
         ASSERT_FALSE(s.log->deleteRange(0, 17));
         corruptNewest(s);
       },
       {"snapshots/1-20-", "snapshot is corrupt", "entries 11 to 20"}},
      {"every snapshot removed after compaction",
       [](Stores& s) {
         ASSERT_FALSE(s.log->deleteRange(0, 17));
         auto listed = *s.snaps->list();
         for (const auto& m : listed) std::filesystem::remove_all(s.snaps->dir() + "/" + m.id);
       },
       {"starts at entry 18", "no snapshot", "entries 1 to 17"}},
      {"the newest snapshot removed after compaction",
       [](Stores& s) {
         ASSERT_FALSE(s.log->deleteRange(0, 17));
         std::filesystem::remove_all(s.snaps->dir() + "/" + s.snaps->list()->front().id);
       },
       {"starts at entry 18", "ends at entry 10", "entries 11 to 17"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stores s;
    s.appendTerms(1, std::vector<uint64_t>(25, 1));
    s.snapshot(10, 1);
    s.snapshot(20, 1);
    c.damage(s);
    // Taken after the damage, so the comparisons below see only what reconcile itself changed.
    uint64_t first = *s.log->firstIndex(), last = *s.log->lastIndex();
    auto before = testing::filesUnder(s.dir.path());
    Error err = s.runReconcile();
    ASSERT_TRUE(err.is(ErrLogDamaged)) << err.str();
    for (const std::string& text : c.texts) EXPECT_NE(err.str().find(text), std::string::npos) << err.str();
    EXPECT_NE(err.str().find("restore"), std::string::npos) << err.str();
    EXPECT_EQ(testing::changedFiles(before, testing::filesUnder(s.dir.path())), std::vector<std::string>{});
    EXPECT_EQ(*s.log->firstIndex(), first);
    EXPECT_EQ(*s.log->lastIndex(), last);
  }
}

// Snapshot 10 and log entries 11 to 25 rebuild everything that the damaged snapshot at 20 held, so
// nothing is lost by setting it aside.
TEST(RaftReconcile, DamagedSnapshotGoesAsideWhenTheLogStillHoldsItsEntries) {
  Stores s;
  s.appendTerms(1, std::vector<uint64_t>(25, 1));
  s.snapshot(10, 1);
  RaftSnapshotMeta newest = s.snapshot(20, 1);
  std::ofstream(s.snaps->dir() + "/" + newest.id + "/state", std::ios::trunc) << "garbage";
  ASSERT_FALSE(s.runReconcile());
  auto lines = s.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["msg"], "setting a damaged snapshot aside");
  EXPECT_EQ(lines[0]["snapshot_id"], newest.id);
  EXPECT_EQ(lines[0]["lvl"], "error");
  auto listed = *s.snaps->list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].index, 10u);
  EXPECT_TRUE(std::filesystem::exists(s.snaps->dir() + "/" + newest.id + ".damaged/state"));
  // Compaction follows the newest snapshot that still reads, so it stops at 10. Cutting to 20
  // would drop the entries that replace the damaged snapshot.
  EXPECT_EQ(*s.log->firstIndex(), 10u);
  EXPECT_EQ(*s.log->lastIndex(), 25u);
}

TEST(RaftReconcile, OnlyCorruptSnapshotLeavesLogWhole) {
  Stores s;
  s.appendTerms(1, std::vector<uint64_t>(5, 1));
  RaftSnapshotMeta m = s.snapshot(4, 1);
  std::ofstream(s.snaps->dir() + "/" + m.id + "/meta", std::ios::trunc) << "x";
  // No older snapshot exists, but the log starts at entry 1 and can be replayed from the
  // beginning, so the start is allowed and nothing is compacted.
  ASSERT_FALSE(s.runReconcile());
  EXPECT_TRUE(s.snaps->list()->empty());
  EXPECT_EQ(*s.log->firstIndex(), 1u);
  EXPECT_EQ(*s.log->lastIndex(), 5u);
}

// A snapshot that cannot be read for a reason other than damage (here its
// state is a directory: the read fails as on an I/O error; permissions
// would too, but the tests may run as root) stops the start and is kept,
// with the log behind it.
TEST(RaftReconcile, UnreadableSnapshotStopsTheStartAndIsKept) {
  Stores s;
  s.appendTerms(1, std::vector<uint64_t>(25, 1));
  s.snapshot(10, 1);
  RaftSnapshotMeta newest = s.snapshot(20, 1);
  std::string state = s.snaps->dir() + "/" + newest.id + "/state";
  std::filesystem::remove(state);
  std::filesystem::create_directory(state);
  Error err = s.runReconcile();
  ASSERT_TRUE(err);
  // The error must not count as corruption, since corruption is what lets a snapshot be set aside.
  EXPECT_FALSE(err.is(ErrSnapshotCorrupt)) << err.str();
  EXPECT_EQ(s.snaps->list()->size(), 2u);
  EXPECT_EQ(*s.log->firstIndex(), 1u);
  EXPECT_EQ(*s.log->lastIndex(), 25u);
  EXPECT_TRUE(s.lines().empty());

  // A missing file is damage: the log still holds its entries, so the
  // snapshot goes aside.
  std::filesystem::remove(state);
  ASSERT_FALSE(s.runReconcile());
  EXPECT_EQ(s.snaps->list()->size(), 1u);
}

// The repair must not report success when a deletion it relies on failed.
TEST(RaftReconcile, FailedDeletionsFailTheRepair) {
  // Segments of one record each, so that the compaction deletes files.
  Stores s(64);
  s.appendTerms(1, std::vector<uint64_t>(12, 1));
  s.snapshot(10, 1);
  // A segment file is named after its first index, padded to 20 digits.
  std::string firstSegment = RaftLogStore::segmentDirectory(s.log->path()) + "/00000000000000000001.seg";
  {
    file::ScopedFault fault([](file::Step step, const std::string&, std::size_t&) {
      return step == file::Step::Remove ? EIO : 0;
    });
    // Snapshot 10 lets the log drop 0 to 9. The message must carry the range, the failing step,
    // the path and the system's error text.
    EXPECT_EQ(s.runReconcile().str(),
              "delete raft log entries 0 to 9: remove " + firstSegment + ": Input/output error");
  }
  EXPECT_TRUE(std::filesystem::exists(firstSegment));
}

}  // namespace
}  // namespace korvand::meta::consensus
