#include "meta/consensus/segment_log.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>
#include <lmdb.h>
#include <nlohmann/json.hpp>

#include "meta/consensus/bytes.h"
#include "meta/consensus/log_store.h"
#include "meta/consensus/reconcile.h"
#include "meta/consensus/snapshot_store.h"
#include "meta/consensus/testing/key_value_machine.h"
#include "pkg/crc32c/crc32c.h"
#include "tests/support/scratch_dir.h"

namespace korvand::meta::consensus {
namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::ScratchDir;

// Small segments, so that a few hundred entries span many of them.
constexpr size_t kSmallSegments = 4096;

// Entry data that names its index and term, so that a record read back
// from the wrong place or an older write shows.
std::string dataOf(uint64_t index, uint64_t term, size_t size) {
  std::string out = "entry-" + std::to_string(index) + "-term-" + std::to_string(term) + "-";
  out.resize(std::max(size, out.size()), 'x');
  return out;
}

Error appendRange(RaftSegmentLog& log, uint64_t first, uint64_t count, uint64_t term, size_t size = 100) {
  std::vector<RaftLogEntry> entries;
  for (uint64_t i = first; i < first + count; ++i) entries.push_back({term, 1, dataOf(i, term, size)});
  std::vector<const RaftLogEntry*> refs;
  for (const auto& e : entries) refs.push_back(&e);
  return log.append(first, refs);
}

std::unique_ptr<RaftSegmentLog> openLog(const std::string& dir, uint64_t id = 7) {
  auto log = RaftSegmentLog::open(dir, id, kSmallSegments);
  EXPECT_TRUE(log) << log.error().str();
  return log ? std::move(*log) : nullptr;
}

std::vector<std::string> segmentFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".seg") out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every entry in [first, last] reads back as written in `term`, and the
// log holds nothing else.
void expectEntries(RaftSegmentLog& log, uint64_t first, uint64_t last, uint64_t term, size_t size = 100) {
  EXPECT_EQ(log.firstIndex(), first);
  EXPECT_EQ(log.lastIndex(), last);
  for (uint64_t i = first; i <= last; ++i) {
    auto e = log.entry(i);
    ASSERT_TRUE(e) << "index " << i << ": " << e.error().str();
    EXPECT_EQ(e->term, term) << i;
    EXPECT_EQ(e->data, dataOf(i, term, size)) << i;
  }
  EXPECT_TRUE(log.entry(last + 1).error().is(ErrLogEntryNotFound));
}

// Tests of the segment log's own file handling follow.

TEST(RaftSegmentLog, BatchesSpanningSegmentsSurviveReopen) {
  ScratchDir dir;
  {
    auto log = openLog(dir.path());
    uint64_t next = 1;
    for (uint64_t batch : {1, 7, 50, 3, 90, 49}) {
      ASSERT_FALSE(appendRange(*log, next, batch, 2));
      next += batch;
    }
    RaftLogEntry big{2, 1, dataOf(next, 2, 3 * kSmallSegments)};  // bigger than a segment
    ASSERT_FALSE(log->append(next, {&big}));
    ASSERT_FALSE(appendRange(*log, next + 1, 9, 2));
    EXPECT_EQ(log->lastIndex(), 210u);
  }
  EXPECT_GT(segmentFiles(dir.path()).size(), 5u);
  auto log = openLog(dir.path());
  EXPECT_EQ(log->droppedAtOpen().from, 0u);
  EXPECT_EQ(log->firstIndex(), 1u);
  EXPECT_EQ(log->lastIndex(), 210u);
  for (uint64_t i = 1; i <= 210; ++i) {
    auto e = log->entry(i);
    ASSERT_TRUE(e) << i << ": " << e.error().str();
    EXPECT_EQ(e->data, dataOf(i, 2, i == 201 ? 3 * kSmallSegments : 100)) << i;
  }
}

// Entries cut off by a truncation must not come back behind the new ones:
// the records written after the cut are the same size as the old ones, so
// an old record would sit exactly where the next one is looked for.
TEST(RaftSegmentLog, TruncatedEntriesNeverComeBack) {
  struct Case {
    const char* name;
    uint64_t at;
  } cases[] = {{"inside the last segment", 58}, {"inside an earlier segment", 12}, {"at the first entry", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    {
      auto log = openLog(dir.path());
      ASSERT_FALSE(appendRange(*log, 1, 60, 1));
      ASSERT_FALSE(log->truncateFrom(c.at));
      EXPECT_EQ(log->lastIndex(), c.at - 1);
      ASSERT_FALSE(appendRange(*log, c.at, 2, 2));
    }
    auto log = openLog(dir.path());
    EXPECT_EQ(log->lastIndex(), c.at + 1);
    EXPECT_TRUE(log->entry(c.at + 2).error().is(ErrLogEntryNotFound));
    EXPECT_EQ(log->entry(c.at)->data, dataOf(c.at, 2, 100));
    if (c.at > 1) {
      EXPECT_EQ(log->entry(c.at - 1)->data, dataOf(c.at - 1, 1, 100));
    }
  }
}

// What a crash can leave (the unfinished last write) is cut and zeroed, so
// that records written there later are never followed by it. Anything
// else is damage: the log is refused, naming the file, and its files stay
// as they were. (The last batch itself: the next test.)
TEST(RaftSegmentLog, OnlyAnUnfinishedLastWriteIsCutAndDamageIsRefused) {
  struct Case {
    const char* name;
    uint64_t lastKept;  // 0: refused
    std::function<void(const std::vector<std::string>& files)> damage;
  };
  auto flipIn = [](uint64_t index) {
    return [index](const std::vector<std::string>& files) {
      for (const auto& f : files) {
        std::string bytes = readFile(f);
        size_t at = bytes.find(dataOf(index, 1, 0));
        if (at == std::string::npos) continue;
        bytes[at + 3] ^= 0x01;
        bytes[at + 9] ^= 0x10;
        writeFile(f, bytes);
        return;
      }
      FAIL() << "entry " << index << " not found in the files";
    };
  };
  Case cases[] = {
      {"bytes of an unfinished write behind the end", 120,
       [](const std::vector<std::string>& files) {
         std::string bytes = readFile(files.back());
         size_t end = bytes.find_last_not_of('\0', bytes.size() - 513) + 1;  // before the batch block
         bytes.replace(end, 30, std::string(30, '\x7f'));
         writeFile(files.back(), bytes);
       }},
      {"flipped bytes in an earlier segment", 0, flipIn(5)},
      {"flipped bytes in the last segment with records after them", 0, flipIn(118)},
      {"a damaged segment header", 0,
       [](const std::vector<std::string>& files) {
         std::string bytes = readFile(files.front());
         bytes[9] ^= 0x40;  // inside the log id: the header's checksum fails
         writeFile(files.front(), bytes);
       }},
      {"a segment cut to nothing", 0, [](const std::vector<std::string>& files) { fs::resize_file(files[1], 0); }},
      {"the last segment cut to 60%", 0,
       [](const std::vector<std::string>& files) {
         fs::resize_file(files.back(), fs::file_size(files.back()) * 6 / 10);
       }},
      {"a segment in the middle removed", 0, [](const std::vector<std::string>& files) { fs::remove(files[2]); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    {
      auto log = openLog(dir.path());
      ASSERT_FALSE(appendRange(*log, 1, 120, 1));
    }
    ASSERT_GE(segmentFiles(dir.path()).size(), 4u);
    c.damage(segmentFiles(dir.path()));
    if (c.lastKept == 0) {
      auto before = testing::filesUnder(dir.path());
      auto refused = RaftSegmentLog::open(dir.path(), 7, kSmallSegments);
      ASSERT_FALSE(refused);
      EXPECT_TRUE(refused.error().is(ErrLogDamaged)) << refused.error().str();
      EXPECT_NE(refused.error().str().find(dir / "000"), std::string::npos) << refused.error().str();
      EXPECT_NE(refused.error().str().find("restore the file or reset the node"), std::string::npos);
      EXPECT_EQ(testing::changedFiles(before, testing::filesUnder(dir.path())), std::vector<std::string>{});
      continue;
    }
    {
      auto log = openLog(dir.path());
      EXPECT_EQ(log->lastIndex(), c.lastKept);
      EXPECT_EQ(log->droppedAtOpen().from, c.lastKept + 1);
      // The new leader's entries, the same size as the dropped ones.
      ASSERT_FALSE(appendRange(*log, c.lastKept + 1, 1, 2));
    }
    auto log = openLog(dir.path());
    EXPECT_EQ(log->droppedAtOpen().from, 0u);
    EXPECT_EQ(log->lastIndex(), c.lastKept + 1);
    EXPECT_EQ(log->entry(c.lastKept + 1)->data, dataOf(c.lastKept + 1, 2, 100));
  }
}

// Batches 1-100 and 101-131 of small entries, then 132-135 of 700 bytes
// each, in one segment; the last batch starts a page of its own, so the
// batch block names it. A crash leaves at most the last batch unfinished,
// its unwritten sectors zero: that is cut (with a warning of what it
// held), and nothing before it; a record complete in length that fails its
// checksum, or damage reaching an earlier batch, is refused.
TEST(RaftSegmentLog, OnlyTheLastBatchIsCutAndOnlyWhereItLooksUnwritten) {
  constexpr size_t kBig = 700;
  auto recordAt = [](const std::string& bytes, uint64_t index) {
    size_t at = bytes.find(dataOf(index, 1, 0));
    EXPECT_NE(at, std::string::npos) << index;
    return at - 25;  // the record's header
  };
  auto zeroFrom = [](std::string& bytes, size_t at) {
    size_t end = bytes.size() - 512;  // the batch block stays
    bytes.replace(at, end - at, std::string(end - at, '\0'));
  };
  struct Case {
    const char* name;
    uint64_t lastKept;  // 0: refused
    std::function<void(std::string& segment)> damage;
    const char* refusal = "";
  };
  Case cases[] = {
      {"the last batch zeroed from its second record", 132,
       [&](std::string& b) { zeroFrom(b, recordAt(b, 133)); }},
      {"the whole last batch zeroed", 131, [&](std::string& b) { zeroFrom(b, recordAt(b, 132)); }},
      {"the last record truncated: its sectors after the first zero", 134,
       [&](std::string& b) { zeroFrom(b, (recordAt(b, 135) / 512 + 1) * 512); }},
      {"zeroed from a record of an earlier batch", 0, [&](std::string& b) { zeroFrom(b, recordAt(b, 125)); },
       "entries 125 to 135"},
      {"zeroed from inside an earlier batch's last record", 0,
       [&](std::string& b) { zeroFrom(b, recordAt(b, 131) + 30); }, "entries 131 to 135"},
      {"a flipped byte in the last record, complete in length", 0,
       [&](std::string& b) { b[recordAt(b, 135) + 300] ^= 0x08; }, "entries from 135 on"},
      {"a flipped byte in a record of the last batch with records after it", 0,
       [&](std::string& b) { b[recordAt(b, 133) + 300] ^= 0x08; }, "records follow it"},
      {"the batch block damaged, the records whole", 135, [](std::string& b) { b[b.size() - 512 + 3] ^= 0x01; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    {
      auto log = RaftSegmentLog::open(dir.path(), 7, 1 << 16);
      ASSERT_TRUE(log);
      ASSERT_FALSE(appendRange(**log, 1, 100, 1));
      ASSERT_FALSE(appendRange(**log, 101, 31, 1));
      ASSERT_FALSE(appendRange(**log, 132, 4, 1, kBig));
    }
    auto files = segmentFiles(dir.path());
    ASSERT_EQ(files.size(), 1u);
    std::string bytes = readFile(files[0]);
    ASSERT_NE(recordAt(bytes, 132) / 4096, recordAt(bytes, 101) / 4096) << "the last batch starts a page";
    c.damage(bytes);
    writeFile(files[0], bytes);
    auto before = testing::filesUnder(dir.path());
    auto log = RaftSegmentLog::open(dir.path(), 7, 1 << 16);
    if (c.lastKept == 0) {
      ASSERT_FALSE(log);
      EXPECT_TRUE(log.error().is(ErrLogDamaged)) << log.error().str();
      EXPECT_NE(log.error().str().find(files[0]), std::string::npos) << log.error().str();
      EXPECT_NE(log.error().str().find(c.refusal), std::string::npos) << log.error().str();
      EXPECT_EQ(testing::changedFiles(before, testing::filesUnder(dir.path())), std::vector<std::string>{});
      continue;
    }
    ASSERT_TRUE(log) << log.error().str();
    EXPECT_EQ((*log)->lastIndex(), c.lastKept);
    for (uint64_t i = 1; i <= c.lastKept; ++i) {
      auto e = (*log)->entry(i);
      ASSERT_TRUE(e) << i;
      EXPECT_EQ(e->data, dataOf(i, 1, i > 131 ? kBig : 100)) << i;
    }
    const RaftLogCut& cut = (*log)->droppedAtOpen();
    EXPECT_EQ(cut.from, c.lastKept < 135 ? c.lastKept + 1 : 0);
    if (cut.from) {
      EXPECT_EQ(cut.through, 135u);
    }
    // Written over and opened again: no trace of the cut, nothing cut again.
    ASSERT_FALSE(appendRange(**log, c.lastKept + 1, 2, 2));
    log->reset();
    auto again = RaftSegmentLog::open(dir.path(), 7, 1 << 16);
    ASSERT_TRUE(again) << again.error().str();
    EXPECT_EQ((*again)->droppedAtOpen().from, 0u);
    EXPECT_EQ((*again)->lastIndex(), c.lastKept + 2);
    EXPECT_EQ((*again)->entry(c.lastKept + 2)->data, dataOf(c.lastKept + 2, 2, 100));
  }
}

// A segment written before segments ended in a batch block (its header's
// magic "KVRAFTLG"): it opens and takes appends; where batches cannot be
// told apart, a torn tail is still cut and a record complete in length
// that fails its checksum still refused.
TEST(RaftSegmentLog, SegmentsWithoutABatchBlockStillOpen) {
  auto oldSegment = [](uint64_t records, size_t size) {
    auto le = [](std::string& out, uint64_t v, int n) { appendLE(out, v, n); };
    auto crc = [](std::string_view b) {
      return crc32c::Value(std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
    };
    std::string out = "KVRAFTLG";
    le(out, 7, 8), le(out, 1, 8);
    le(out, crc(out), 4), le(out, size, 4);
    for (uint64_t i = 1; i <= records; ++i) {
      std::string body;
      std::string data = dataOf(i, 1, 100);
      le(body, data.size(), 4), le(body, i, 8), le(body, 1, 8);
      body.push_back(1);
      body += data;
      le(out, crc(body), 4);
      out += body;
    }
    out.resize(size, '\0');
    return out;
  };
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant == 0 ? "whole" : variant == 1 ? "its last record torn" : "its last record flipped");
    ScratchDir dir;
    std::string bytes = oldSegment(40, kSmallSegments * 2);
    size_t last = bytes.find(dataOf(40, 1, 0));
    if (variant == 1) bytes.replace(last - 25, 125, std::string(125, '\0'));
    if (variant == 2) bytes[last + 50] ^= 0x04;
    std::ofstream(dir / (std::string(19, '0') + "1.seg"), std::ios::binary) << bytes;
    auto log = RaftSegmentLog::open(dir.path(), 7, kSmallSegments);
    if (variant == 2) {
      ASSERT_FALSE(log);
      EXPECT_TRUE(log.error().is(ErrLogDamaged)) << log.error().str();
      continue;
    }
    ASSERT_TRUE(log) << log.error().str();
    uint64_t kept = variant == 0 ? 40 : 39;
    EXPECT_EQ((*log)->lastIndex(), kept);
    ASSERT_FALSE(appendRange(**log, kept + 1, 100, 2));  // into the old segment, then new ones
    log->reset();
    auto again = openLog(dir.path());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->lastIndex(), kept + 100);
    for (uint64_t i = 1; i <= kept + 100; ++i) {
      auto e = again->entry(i);
      ASSERT_TRUE(e) << i;
      EXPECT_EQ(e->data, dataOf(i, i <= kept ? 1 : 2, 100)) << i;
    }
  }
}

// An append that does not follow the log is refused and the log kept: a
// writer that lost track of it must never start it anew over its entries.
TEST(RaftSegmentLog, AnAppendPastTheEndIsRefusedAndTheLogKept) {
  ScratchDir dir;
  auto log = openLog(dir.path());
  ASSERT_FALSE(appendRange(*log, 1, 30, 1));
  size_t files = segmentFiles(dir.path()).size();
  EXPECT_TRUE(appendRange(*log, 35, 3, 1));
  expectEntries(*log, 1, 30, 1);
  EXPECT_EQ(segmentFiles(dir.path()).size(), files);
  log.reset();
  expectEntries(*openLog(dir.path()), 1, 30, 1);
}

TEST(RaftSegmentLog, CompactionDeletesWholeSegmentsBehindTheFront) {
  ScratchDir dir;
  {
    auto log = openLog(dir.path());
    ASSERT_FALSE(appendRange(*log, 1, 200, 3));
    size_t before = segmentFiles(dir.path()).size();
    ASSERT_FALSE(log->dropThrough(150));
    EXPECT_LT(segmentFiles(dir.path()).size(), before);
    expectEntries(*log, 151, 200, 3);
    EXPECT_TRUE(log->entry(150).error().is(ErrLogEntryNotFound));
    ASSERT_FALSE(log->dropThrough(200));
    EXPECT_EQ(log->lastIndex(), 0u);
    EXPECT_TRUE(segmentFiles(dir.path()).empty());
    // After a snapshot install the log starts again further on.
    ASSERT_FALSE(appendRange(*log, 500, 5, 4));
  }
  auto log = openLog(dir.path());
  expectEntries(*log, 500, 504, 4);
}

// Bytes flipped anywhere in the segments: the log opens to a prefix of
// what was written or is refused, and never hands back a wrong entry.
TEST(RaftSegmentLog, FlippedBytesNeverYieldAWrongEntry) {
  ScratchDir dir;
  std::string live = dir / "log", kept = dir / "kept";
  {
    auto log = openLog(live);
    ASSERT_FALSE(appendRange(*log, 1, 120, 5, 70));
  }
  fs::copy(live, kept);
  std::mt19937_64 random(16122026);
  int refused = 0;
  for (int round = 0; round < 150; ++round) {
    fs::remove_all(live);
    fs::copy(kept, live);
    auto files = segmentFiles(live);
    for (int flips = 1 + static_cast<int>(random() % 4); flips > 0; --flips) {
      const std::string& f = files[random() % files.size()];
      std::string bytes = readFile(f);
      bytes[random() % bytes.size()] ^= static_cast<char>(1 + random() % 255);
      writeFile(f, bytes);
    }
    auto log = RaftSegmentLog::open(live, 7, kSmallSegments);
    if (!log) {
      EXPECT_TRUE(log.error().is(ErrLogDamaged) || log.error().is(ErrLogStoreDamaged)) << log.error().str();
      ++refused;
      continue;
    }
    uint64_t last = (*log)->lastIndex();
    ASSERT_LE(last, 120u);
    for (uint64_t i = (*log)->firstIndex(); last && i <= last; ++i) {
      auto e = (*log)->entry(i);
      ASSERT_TRUE(e) << "round " << round << " index " << i;
      EXPECT_EQ(e->data, dataOf(i, 5, 70)) << "round " << round << " index " << i;
    }
    ASSERT_FALSE(appendRange(**log, last + 1, 3, 6, 70));
  }
  EXPECT_GT(refused, 0);
}

// Tests of the segment log inside raft.db's store follow.

TEST(RaftLogStore, SegmentsOfADeletedRaftDbAreDiscardedAndOfAnotherAreRefused) {
  ScratchDir dir;
  std::string path = dir / "raft.db", other = dir / "other.db";
  RaftLogEntry e{1, 1, "x"};
  for (const std::string& p : {path, other}) {
    auto store = std::move(*RaftLogStore::open(p));
    ASSERT_FALSE(store->append(1, {&e, &e, &e}));
  }
  // A reset deletes raft.db; the segments left behind are not the new file's.
  fs::remove(path);
  {
    auto store = RaftLogStore::open(path);
    ASSERT_TRUE(store) << store.error().str();
    EXPECT_EQ(*(*store)->lastIndex(), 0u);
    EXPECT_TRUE(segmentFiles(RaftLogStore::segmentDirectory(path)).empty());
    ASSERT_FALSE((*store)->append(1, {&e}));
  }
  // Segments copied in from another node's directory.
  for (const auto& f : segmentFiles(RaftLogStore::segmentDirectory(other)))
    fs::copy(f, RaftLogStore::segmentDirectory(path) + "/" + fs::path(f).filename().string(),
             fs::copy_options::overwrite_existing);
  auto refused = RaftLogStore::open(path);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrLogStoreDamaged)) << refused.error().str();
}

// Deletes the entries from `from` on from a raft.db that still holds its
// entries (the "logs" database of LMDB).
void deleteStoredEntries(const std::string& path, uint64_t from) {
  MDB_env* env = nullptr;
  ASSERT_EQ(mdb_env_create(&env), 0);
  mdb_env_set_maxdbs(env, 2);
  ASSERT_EQ(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0600), 0);
  MDB_txn* txn = nullptr;
  ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
  MDB_dbi logs;
  ASSERT_EQ(mdb_dbi_open(txn, "logs", MDB_INTEGERKEY, &logs), 0);
  for (uint64_t i = from; i < from + 100; ++i) {
    MDB_val key{sizeof i, &i};
    int rc = mdb_del(txn, logs, &key, nullptr);
    ASSERT_TRUE(rc == 0 || rc == MDB_NOTFOUND) << mdb_strerror(rc);
  }
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  mdb_env_close(env);
}

// A raft.db written before the segment log existed (entries 1 to 12 in the
// file, entry 10 damaged, term 3, vote 7). Its entries move to the segment
// log and the stable values stay; damage among them refuses the move, as
// anywhere in the log, and leaves raft.db as it was.
TEST(RaftLogStore, RaftDbHoldingEntriesIsMovedIntoSegments) {
  {
    ScratchDir dir;
    std::string path = dir / "raft.db";
    fs::copy(std::string(CONSENSUS_TESTDATA) + "/raft-db-holding-entries.db", path);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    std::string before = readFile(path);
    auto refused = RaftLogStore::open(path);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(ErrLogDamaged)) << refused.error().str();
    EXPECT_NE(refused.error().str().find(path + ": entry 10"), std::string::npos) << refused.error().str();
    EXPECT_NE(refused.error().str().find("entries 10 to 12"), std::string::npos) << refused.error().str();
  }

  const uint64_t terms[] = {1, 1, 1, 2, 2, 2, 3, 3, 3};
  for (bool leftovers : {false, true}) {
    SCOPED_TRACE(leftovers ? "over the segments of a move cut short" : "first open");
    ScratchDir dir;
    std::string path = dir / "raft.db";
    fs::copy(std::string(CONSENSUS_TESTDATA) + "/raft-db-holding-entries.db", path);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    deleteStoredEntries(path, 10);
    if (leftovers) {
      auto stale = openLog(RaftLogStore::segmentDirectory(path), 12345);
      ASSERT_FALSE(appendRange(*stale, 1, 30, 9));
    }
    for (int open = 0; open < 2; ++open) {
      auto store = RaftLogStore::open(path);
      ASSERT_TRUE(store) << store.error().str();
      EXPECT_EQ((*store)->droppedAtOpen().from, 0u);
      EXPECT_EQ(*(*store)->firstIndex(), 1u);
      EXPECT_EQ(*(*store)->lastIndex(), 9u);
      for (uint64_t i = 1; i <= 9; ++i) {
        auto entry = (*store)->entry(i);
        ASSERT_TRUE(entry) << i << ": " << entry.error().str();
        EXPECT_EQ(entry->term, terms[i - 1]);
        EXPECT_EQ(entry->type, i == 1 ? 3 : 1);
        EXPECT_EQ(entry->data, "command " + std::to_string(i));
      }
      EXPECT_EQ(*(*store)->getUint64(kCurrentTermKey), 3u);
      EXPECT_EQ(*(*store)->getUint64(kLastVoteKey), 7u);
    }
  }
}

// Segment files lost whole: raft.db knows its newest segment, so a log
// that lost it (or every segment, or the directory) is refused instead of
// taken for a shorter one; the files left stay as they were.
TEST(RaftLogStore, LostSegmentsAreRefused) {
  struct Case {
    const char* name;
    std::function<void(const std::string& segments)> lose;
  };
  Case cases[] = {
      {"the newest segment", [](const std::string& d) { fs::remove(segmentFiles(d).back()); }},
      {"every segment", [](const std::string& d) {
         for (const auto& f : segmentFiles(d)) fs::remove(f);
       }},
      {"the segment directory", [](const std::string& d) { fs::remove_all(d); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    std::string path = dir / "raft.db";
    {
      auto store = RaftLogStore::open(path, kSmallSegments);
      ASSERT_TRUE(store) << store.error().str();
      std::vector<RaftLogEntry> entries;
      for (uint64_t i = 1; i <= 60; ++i) entries.push_back({1, 1, dataOf(i, 1, 100)});
      std::vector<const RaftLogEntry*> refs;
      for (const auto& e : entries) refs.push_back(&e);
      ASSERT_FALSE((*store)->append(1, refs));
    }
    c.lose(RaftLogStore::segmentDirectory(path));
    auto before = testing::filesUnder(dir.path());
    auto refused = RaftLogStore::open(path, kSmallSegments);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(ErrLogDamaged)) << refused.error().str();
    EXPECT_NE(refused.error().str().find("the newest segment is missing"), std::string::npos) << refused.error().str();
    EXPECT_EQ(testing::changedFiles(before, testing::filesUnder(dir.path())), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace korvand::meta::consensus
