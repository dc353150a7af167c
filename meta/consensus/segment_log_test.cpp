#include "meta/consensus/segment_log.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "meta/consensus/log_store.h"
#include "meta/consensus/reconcile.h"
#include "meta/consensus/snapshot_store.h"
#include "meta/consensus/test_util.h"

namespace korvand::meta::consensus {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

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

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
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
  EXPECT_EQ(log->droppedFrom(), 0u);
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

// What a crash or damage leaves in the files ends the log at the last good
// record; it is zeroed, so that records written there later are never
// followed by it.
TEST(RaftSegmentLog, DamageEndsTheLogAndIsZeroed) {
  struct Case {
    const char* name;
    uint64_t lastKept;
    std::function<void(const std::vector<std::string>& files)> damage;
  };
  auto flipIn = [](uint64_t index) {
    return [index](const std::vector<std::string>& files) {
      for (const auto& f : files) {
        std::string bytes = readFile(f);
        size_t at = bytes.find(dataOf(index, 1, 0));
        if (at == std::string::npos) continue;
        bytes[at + 3] ^= 0x01;
        writeFile(f, bytes);
        return;
      }
      FAIL() << "entry " << index << " not found in the files";
    };
  };
  Case cases[] = {
      {"a flipped byte in the last record", 39, flipIn(40)},
      {"a flipped byte in an earlier segment", 4, flipIn(5)},
      {"bytes of an unfinished write behind the end", 40,
       [](const std::vector<std::string>& files) {
         std::string bytes = readFile(files.back());
         size_t end = bytes.find_last_not_of('\0') + 1;
         bytes.replace(end, 30, std::string(30, '\x7f'));
         writeFile(files.back(), bytes);
       }},
      {"a damaged segment header", 0,
       [](const std::vector<std::string>& files) {
         std::string bytes = readFile(files.front());
         bytes[9] ^= 0x40;  // inside the log id: the header's checksum fails
         writeFile(files.front(), bytes);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    {
      auto log = openLog(dir.path());
      ASSERT_FALSE(appendRange(*log, 1, 40, 1));
    }
    c.damage(segmentFiles(dir.path()));
    {
      auto log = openLog(dir.path());
      EXPECT_EQ(log->lastIndex(), c.lastKept);
      EXPECT_EQ(log->droppedFrom(), c.lastKept + 1);
      // The new leader's entries, the same size as the dropped ones.
      ASSERT_FALSE(appendRange(*log, c.lastKept + 1, 1, 2));
    }
    auto log = openLog(dir.path());
    EXPECT_EQ(log->droppedFrom(), 0u);
    EXPECT_EQ(log->lastIndex(), c.lastKept + 1);
    EXPECT_EQ(log->entry(c.lastKept + 1)->data, dataOf(c.lastKept + 1, 2, 100));
  }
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
  std::string live = dir.path() + "/log", kept = dir.path() + "/kept";
  {
    auto log = openLog(live);
    ASSERT_FALSE(appendRange(*log, 1, 120, 5, 70));
  }
  fs::copy(live, kept);
  std::mt19937_64 random(16122026);
  int shortened = 0;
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
    if (!log) continue;
    uint64_t last = (*log)->lastIndex();
    ASSERT_LE(last, 120u);
    if (last < 120) ++shortened;
    for (uint64_t i = (*log)->firstIndex(); last && i <= last; ++i) {
      auto e = (*log)->entry(i);
      ASSERT_TRUE(e) << "round " << round << " index " << i;
      EXPECT_EQ(e->data, dataOf(i, 5, 70)) << "round " << round << " index " << i;
    }
    ASSERT_FALSE(appendRange(**log, last + 1, 3, 6, 70));
  }
  EXPECT_GT(shortened, 0);
}

// Tests of the segment log inside raft.db's store follow.

TEST(RaftLogStore, SegmentsOfADeletedRaftDbAreDiscardedAndOfAnotherAreRefused) {
  ScratchDir dir;
  std::string path = dir.path() + "/raft.db", other = dir.path() + "/other.db";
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

// A raft.db written before the segment log existed (entries 1 to 12 in the
// file, entry 10 damaged, term 3, vote 7): its readable entries move to the
// segment log, the stable values stay, and the repair at start still cuts
// the log at the damage and behind the snapshot.
TEST(RaftLogStore, RaftDbHoldingEntriesIsMovedIntoSegments) {
  const uint64_t terms[] = {1, 1, 1, 2, 2, 2, 3, 3, 3};
  for (bool leftovers : {false, true}) {
    SCOPED_TRACE(leftovers ? "over the segments of a move cut short" : "first open");
    ScratchDir dir;
    std::string path = dir.path() + "/raft.db";
    fs::copy(std::string(CONSENSUS_TESTDATA) + "/raft-db-holding-entries.db", path);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    if (leftovers) {
      auto stale = openLog(RaftLogStore::segmentDirectory(path), 12345);
      ASSERT_FALSE(appendRange(*stale, 1, 30, 9));
    }
    for (int open = 0; open < 2; ++open) {
      auto store = RaftLogStore::open(path);
      ASSERT_TRUE(store) << store.error().str();
      EXPECT_EQ((*store)->droppedAtOpen(), open == 0 ? 10u : 0u);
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

  ScratchDir dir;
  std::string path = dir.path() + "/raft.db";
  fs::copy(std::string(CONSENSUS_TESTDATA) + "/raft-db-holding-entries.db", path);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  auto store = std::move(*RaftLogStore::open(path));
  auto snapshots = std::move(*RaftSnapshotStore::open(dir.path(), 2));
  RaftSnapshotMeta meta;
  meta.index = 5;
  meta.term = 2;
  meta.configurationIndex = 1;
  meta.configuration = {{1, "a:1", 1}};
  ASSERT_TRUE(snapshots->create(meta, "state"));
  auto output = std::make_shared<logger::StringWriter>();
  ASSERT_FALSE(reconcile(*store, *snapshots, logger::Logger::make(logger::Encoding::JSON, logger::Level::Info, output), {}));
  EXPECT_EQ(*store->firstIndex(), 5u);
  EXPECT_EQ(*store->lastIndex(), 9u);
  auto line = nlohmann::json::parse(output->str().substr(0, output->str().find('\n')));
  EXPECT_EQ(line["msg"], "removing invalid raft log entries");
  EXPECT_EQ(line["start"], 10);
}

}  // namespace
}  // namespace korvand::meta::consensus
