/*
 * Exercises one SeriesPartition at a time against real files in a scratch directory. A typical
 * test creates keys, closes the partition or lets it go out of scope, opens the same directory
 * again and expects the same answers, since the log and the index file are what carries state
 * across a restart. Other tests first write segment and index files by hand, hold the partition's
 * lock, or inject file errors through a scoped hook. Expected IDs follow from the sequence id + 1,
 * id + 9, id + 17, so in partition 0 the n-th new series, counted from zero, gets 8 * n + 1.
 */
#include "tsdb/series_partition.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tsdb/errors.h"
#include "pkg/file/durable.h"
#include "tsdb/series_key.h"
#include "tsdb/testing/builders.h"

namespace korvand::tsdb {

// Reaches the partition's lock, signal and segment creation.
struct SeriesPartitionTesting {
  // Hands out the mutex itself, so that a test can hold it while other threads call the partition.
  static std::shared_mutex& lock(SeriesPartition& p) { return p.mu_; }
  static sync::SignalPtr closing(SeriesPartition& p) { return p.closing_; }
  static Result<int64_t> writeLogEntry(SeriesPartition& p, std::string_view data) {
    // The private writer works on segments_, which mu_ guards, and leaves the locking to its
    // caller, so the exclusive lock is taken here.
    std::unique_lock lock(p.mu_);
    return p.writeLogEntry(data);
  }
  static Result<SeriesSegment*> createSegment(SeriesPartition& p) {
    std::unique_lock lock(p.mu_);
    return p.createSegment();
  }
};

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::keyOf;
using testing::eventually;
using testsupport::ScratchDir;
using Ids = std::vector<uint64_t>;

// The digits come before the padding, so different values of i give different keys at the same
// padding. Padding only makes an entry larger: hostKey(1, 3) has the tag value "h1xxx".
std::string hostKey(int i, std::size_t padding = 0) {
  return keyOf("cpu", {models::newTag("host", "h" + std::to_string(i) + std::string(padding, 'x'))});
}

// The range is half open: hostKeys(0, 3) gives hosts 0, 1 and 2.
std::vector<std::string> hostKeys(int from, int to, std::size_t padding = 0) {
  std::vector<std::string> keys;
  for (int i = from; i < to; ++i) keys.push_back(hostKey(i, padding));
  return keys;
}

// Creates `keys` in partition 0 (every key is handed to it).
Result<Ids> create(SeriesPartition& p, const std::vector<std::string>& keys) {
  // The views point into the strings of `keys`, which stay alive for the whole call.
  std::vector<std::string_view> views(keys.begin(), keys.end());
  std::vector<int> partitionIDs(keys.size(), p.ID());
  Ids ids(keys.size(), 0);
  if (Error err = p.CreateSeriesListIfNotExists(views, partitionIDs, ids)) return fail(err);
  return ids;
}

// A failure is recorded without ending the test, and the empty list returned then fails the
// caller's comparison as well. The streamed error text is evaluated only when the expectation
// fails, so error() is not touched on a result that holds a value.
Ids mustCreate(SeriesPartition& p, const std::vector<std::string>& keys) {
  auto ids = create(p, keys);
  EXPECT_TRUE(ids.has_value()) << ids.error().str();
  return ids.value_or(Ids{});
}

// Opens the partition on construction and closes it through the partition's destructor. Tests rely
// on this by putting the first instance in an inner block, so that its files are closed before the
// same directory is opened again.
struct OpenPartition {
  explicit OpenPartition(const std::string& path, int id = 0)
      : partition(std::make_unique<SeriesPartition>(id, path, limiter::NewFixed(1))) {
    Error err = partition->Open();
    // A gtest ASSERT cannot be used in a constructor, so a failed Open is only recorded and the
    // test body goes on.
    EXPECT_TRUE(err.ok()) << err.str();
  }
  SeriesPartition* operator->() { return partition.get(); }
  SeriesPartition& operator*() { return *partition; }
  std::unique_ptr<SeriesPartition> partition;
};

// ---- opening, the sequence and closing ----

TEST(SeriesPartitionTest, IdsStepByEightFromThePartitionNumber) {
  ScratchDir dir;
  OpenPartition p(dir / "03", 3);
  // Partition 3 starts at 3 + 1 = 4 and steps by 8 to 12. The third key repeats the first within
  // the same batch, so it must get 4 again and not 20.
  EXPECT_EQ(mustCreate(*p, {hostKey(1), hostKey(2), hostKey(1)}), (Ids{4, 12, 4}));
  EXPECT_EQ(p->AppendSeriesIDs({}), (Ids{4, 12}));  // the repeated key was written once
  // Two short entries come nowhere near this size: the segment file has its full 4 MiB length from
  // the start, so file length says nothing about how much is logged.
  EXPECT_EQ(fs::file_size(dir / "03/0000"), 4194304u);
  EXPECT_FALSE(fs::exists(dir / "03/index"));
}

TEST(SeriesPartitionTest, RestartResumesAfterTheLargestLoggedIdEvenIfDeleted) {
  ScratchDir dir;
  {
    OpenPartition p(dir / "p");
    EXPECT_EQ(mustCreate(*p, hostKeys(0, 3)), (Ids{1, 9, 17}));
    // Deletes the series with the largest ID. If the sequence were rebuilt from live series only,
    // 17 would be handed out a second time and the new series would collide with the tombstone in
    // the log.
    ASSERT_TRUE(p->DeleteSeriesID(17).ok());
  }
  OpenPartition p(dir / "p");
  EXPECT_TRUE(p->IsDeleted(17));
  // Host 2 had ID 17 and is deleted, so it counts as a new key and gets 17 + 8 = 25.
  EXPECT_EQ(mustCreate(*p, {hostKey(2)}), Ids{25});
  EXPECT_EQ(p->SeriesKey(9), hostKey(1));
}

TEST(SeriesPartitionTest, AClosedPartitionAnswersNothingAndCannotReopen) {
  ScratchDir dir;
  OpenPartition p(dir / "p");
  mustCreate(*p, {hostKey(1)});
  // Close is called a second time below and must succeed again, because the destructor also calls
  // it after an explicit Close.
  ASSERT_TRUE(p->Close().ok());
  EXPECT_TRUE(p->Close().ok());
  EXPECT_TRUE(p->Open().is(ErrSeriesPartitionReopen));
  EXPECT_EQ(p->Open().str(), "tsdb: cannot reopen series partition");
  EXPECT_TRUE(create(*p, {hostKey(1)}).error().is(ErrSeriesPartitionClosed));
  EXPECT_TRUE(p->DeleteSeriesID(1).is(ErrSeriesPartitionClosed));
  // The lookups have no way to return an error, so a closed partition shows itself as "not found":
  // ID 0, a null key, not deleted, count 0.
  EXPECT_EQ(p->FindIDBySeriesKey(hostKey(1)), 0u);
  EXPECT_EQ(p->SeriesKey(1).data(), nullptr);
  EXPECT_FALSE(p->IsDeleted(1));
  EXPECT_EQ(p->SeriesCount(), 0u);
}

TEST(SeriesPartitionTest, DeletionWritesOneTombstoneAndKeepsTheKeyUntilARebuild) {
  ScratchDir dir;
  OpenPartition p(dir / "p");
  mustCreate(*p, {hostKey(1)});
  const int64_t before = p->Segments().back()->Size();
  ASSERT_TRUE(p->DeleteSeriesID(1).ok());
  ASSERT_TRUE(p->DeleteSeriesID(1).ok());
  ASSERT_TRUE(p->DeleteSeriesID(33).ok());  // never created
  // Three deletions add one entry. A tombstone carries no key, so it is exactly one entry header
  // long; the repeated deletion and the one for the unknown ID 33 must add nothing.
  EXPECT_EQ(p->Segments().back()->Size(), before + SeriesEntryHeaderSize);
  EXPECT_TRUE(p->IsDeleted(1));
  EXPECT_EQ(p->SeriesKey(1), hostKey(1));
  EXPECT_EQ(p->FindIDBySeriesKey(hostKey(1)), 0u);
  // Recreating a deleted key gives it a fresh ID rather than reviving ID 1, and the count becomes
  // 2 because it includes the deleted series.
  EXPECT_EQ(mustCreate(*p, {hostKey(1)}), Ids{9});
  EXPECT_EQ(p->SeriesCount(), 2u);
}

TEST(SeriesPartitionTest, ExistingKeysNeverTakeTheWriteLock) {
  ScratchDir dir;
  OpenPartition p(dir / "p");
  const Ids ids = mustCreate(*p, hostKeys(0, 50));
  std::shared_mutex& mu = SeriesPartitionTesting::lock(*p);
  mu.lock_shared();  // a writer would wait for this
  auto existing = std::async(std::launch::async, [&] { return create(*p, hostKeys(0, 50)); });
  // The batch of known keys is waited for before the new key's thread starts, since a waiting
  // writer may hold up later readers of a shared mutex and would blur the result.
  const bool finished = existing.wait_for(60s) == std::future_status::ready;
  auto fresh = std::async(std::launch::async, [&] { return create(*p, hostKeys(50, 51)); });
  const bool freshWaited = fresh.wait_for(100ms) == std::future_status::timeout;
  // Released before any ASSERT can leave the test. The destructor of a future from std::async
  // waits for its task, so returning with the lock still held would hang on the blocked writer.
  mu.unlock_shared();
  ASSERT_TRUE(finished);
  EXPECT_EQ(existing.get().value_or(Ids{}), ids);
  EXPECT_TRUE(freshWaited);  // the control: a new key does need it
  // Fifty series took the IDs up to 49 * 8 + 1 = 393, so the next one is 401.
  EXPECT_EQ(fresh.get().value_or(Ids{}), Ids{401});
}

// ---- hostile directories ----

void writeFile(const std::string& path, std::string_view bytes) {
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the partition opens it.
  std::ofstream(path, std::ios::binary) << bytes;
}

// A valid segment file holding `entries`.
void writeSegment(const std::string& path, uint16_t id, const std::vector<std::string>& entries) {
  // The fatal assertions below return from this helper only; the calling test carries on and is
  // marked as failed.
  auto segment = CreateSeriesSegment(id, path);
  ASSERT_TRUE(segment.has_value()) << segment.error().str();
  ASSERT_TRUE((*segment)->InitForWrite().ok());
  for (const auto& entry : entries) ASSERT_TRUE((*segment)->WriteLogEntry(entry).has_value());
  ASSERT_TRUE((*segment)->Close().ok());
}

// Each case fills a directory before Open sees it. Where Open succeeds, creating one new key shows
// where the sequence resumed: a log holding ID 9 must continue with 17.
TEST(SeriesPartitionTest, HostileDirectories) {
  const std::string insert9 = testing::entryOf(SeriesEntryInsertFlag, 9, hostKey(9));
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> prepare;
    const char* openError;  // a part of the error's text; null when Open succeeds
    uint64_t firstNewID;    // of a new key, when Open succeeds
    std::vector<const char*> gone;  // files Open removes
  };
  const std::vector<Case> cases = {
      {"stray names are left alone",
       [&](const std::string& d) {
         writeFile(d + "/notes.txt", "hello");
         writeFile(d + "/0000.initializing", "partial");
         writeFile(d + "/index.tmp", "x");
         writeSegment(d + "/0000", 0, {insert9});
       },
       nullptr, 17, {}},
      {"upper-case alias of a segment",
       [&](const std::string& d) {
         // Both names read as the hexadecimal number 10, so accepting them would give two files
         // for one segment ID. The test needs a case-sensitive file system to have both.
         writeSegment(d + "/000a", 10, {});
         writeSegment(d + "/000A", 10, {});
       },
       "\"000A\"", 0, {}},
      {"five digits alias a segment",
       [&](const std::string& d) {
         // Hexadecimal 1000a is 65546, which cut to 16 bits is 10, so a name with too many digits
         // could pass for segment 10. Open has to refuse it and name the file.
         writeSegment(d + "/0000", 0, {});
         writeSegment(d + "/1000a", 10, {});
       },
       "\"1000a\"", 0, {}},
      {"leftover compacting index is removed",
       [&](const std::string& d) {
         writeSegment(d + "/0000", 0, {insert9});
         writeFile(d + "/index.compacting", "half-built");
       },
       nullptr, 17, {"index.compacting"}},
      {"damaged segment header",
       [&](const std::string& d) { writeFile(d + "/0000", std::string("SSEX\x01", 5) + std::string(100, '\0')); },
       "invalid series segment", 0, {}},
      {"damaged index file",
       [&](const std::string& d) {
         writeSegment(d + "/0000", 0, {insert9});
         writeFile(d + "/index", "SIDX\x01 too short");
       },
       "", 0, {}},
      {"an ID of another partition's class in the log",
       [&](const std::string& d) { writeSegment(d + "/0000", 0, {testing::entryOf(SeriesEntryInsertFlag, 12, hostKey(12))}); },
       nullptr, 17, {}},
      {"the last possible segment ID",
       [&](const std::string& d) {
         // A gap between segment IDs is allowed, and the segment with the highest ID, ffff,
         // becomes the active one that takes the new key.
         writeSegment(d + "/0000", 0, {});
         writeSegment(d + "/ffff", 0xffff, {insert9});
       },
       nullptr, 17, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir / "p";
    fs::create_directories(path);
    c.prepare(path);
    // Built directly and not through OpenPartition, because that helper records a failure when
    // Open returns an error, which some cases expect.
    SeriesPartition p(0, path, limiter::NewFixed(1));
    Error err = p.Open();
    if (c.openError != nullptr) {
      ASSERT_FALSE(err.ok());
      EXPECT_NE(err.str().find(c.openError), std::string::npos) << err.str();
      // A failed Open leaves the partition closed for good, so a later call reports the closed
      // error and does not work on half-loaded segments.
      EXPECT_TRUE(create(p, {hostKey(1)}).error().is(ErrSeriesPartitionClosed));
      continue;
    }
    ASSERT_TRUE(err.ok()) << err.str();
    // In the case with ID 12 the answer is still 17. ID 12 is not in this partition's sequence 1,
    // 9, 17, so the next ID is the first sequence member above it and not 12 + 8 = 20.
    EXPECT_EQ(mustCreate(p, {hostKey(100)}), Ids{c.firstNewID});
    for (const char* name : c.gone) EXPECT_FALSE(fs::exists(path + "/" + name)) << name;
    // Checks notes.txt in the first case only; for the others the second operand is true. The name
    // is made a std::string so that the text is compared and not two pointers.
    EXPECT_TRUE(fs::exists(path + "/notes.txt") || std::string(c.name) != "stray names are left alone");
  }
}

// A damaged log that gives an ID to a second key: that insert is invalid,
// so its segment's log ends there and the first key keeps the ID.
TEST(SeriesPartitionTest, AnIDLoggedForASecondKeyEndsThatSegmentsLog) {
  auto insert = [](uint64_t id, int host) { return testing::entryOf(SeriesEntryInsertFlag, id, hostKey(host)); };
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> segments;  // segment i holds segments[i]
    std::map<int, uint64_t> found;  // host -> ID, 0 for none
    uint64_t newID;  // of host 2 created afterwards
  };
  // In the first case host 1 keeps ID 1, while host 2 and everything after it in that segment are
  // dropped, so host 3 is not found. The next new ID is nevertheless 17 and not 9, since the
  // dropped entry had used 9. In the second case the following segment still counts, its ID 17 is
  // found, and the sequence goes on at 25.
  const std::vector<Case> cases = {
      {"in the active segment", {{insert(1, 1), insert(1, 2), insert(9, 3)}}, {{1, 1}, {2, 0}, {3, 0}}, 17},
      {"in an older segment, the next one still counts",
       {{insert(1, 1), insert(1, 2), insert(9, 3)}, {insert(17, 4)}},
       {{1, 1}, {2, 0}, {3, 0}, {4, 17}},
       25},
      {"across segments", {{insert(1, 1)}, {insert(1, 2), insert(9, 3)}}, {{1, 1}, {2, 0}, {3, 0}}, 17},
      {"the same key again keeps the log whole", {{insert(1, 1), insert(1, 1), insert(9, 3)}}, {{1, 1}, {2, 0}, {3, 9}}, 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir / "p";
    fs::create_directories(path);
    for (std::size_t i = 0; i < c.segments.size(); ++i) {
      writeSegment(path + "/000" + std::to_string(i), static_cast<uint16_t>(i), c.segments[i]);
    }
    // A copy, because the case is const and host 2 gains an ID halfway through.
    std::map<int, uint64_t> found = c.found;
    auto check = [&](SeriesPartition& p) {
      for (auto [host, id] : found) {
        EXPECT_EQ(p.FindIDBySeriesKey(hostKey(host)), id) << "host " << host;
        if (id != 0) {
          EXPECT_EQ(p.SeriesKey(id), hostKey(host)) << "host " << host;
        }
      }
      // Goes the other way round: each ID the log still lists must lead to a key that leads back
      // to the same ID, so no dropped entry shows up in the list.
      for (uint64_t id : p.AppendSeriesIDs({})) {
        EXPECT_EQ(p.FindIDBySeriesKey(p.SeriesKey(id)), id) << "id " << id;
      }
    };
    {
      OpenPartition p(path);
      check(*p);
      // Host 2 gets a fresh ID, after every logged one, the hidden ones too.
      EXPECT_EQ(mustCreate(*p, {hostKey(2)}), Ids{c.newID});
      found[2] = c.newID;
      check(*p);
      ASSERT_TRUE(p->Close().ok());
    }
    OpenPartition reopened(path);
    // The reopened log must give the same answers, including host 2's new ID, which was written
    // after the dropped entries had been found.
    check(*reopened);
  }
}

TEST(SeriesPartitionTest, ATombstoneForAnIDNeverInsertedDoesNotDeleteTheNextSeries) {
  // A damaged log: ID 1 and ID 9 are deleted before anything was inserted.
  ScratchDir dir;
  const std::string path = dir / "p";
  fs::create_directories(path);
  writeSegment(path + "/0000", 0,
               {testing::entryOf(SeriesEntryTombstoneFlag, 1, {}), testing::entryOf(SeriesEntryTombstoneFlag, 9, {})});
  uint64_t id = 0;
  {
    OpenPartition p(path);
    const Ids ids = mustCreate(*p, {hostKey(1)});
    ASSERT_EQ(ids.size(), 1u);
    id = ids[0];
    // Tombstones have to move the sequence on too. If only inserts did, the new series would get
    // ID 1 and be taken for deleted by the tombstone already in the log.
    EXPECT_GT(id, 9u);
    EXPECT_FALSE(p->IsDeleted(id));
    EXPECT_EQ(p->FindIDBySeriesKey(hostKey(1)), id);
    ASSERT_TRUE(p->Close().ok());
  }
  OpenPartition reopened(path);
  EXPECT_EQ(reopened->FindIDBySeriesKey(hostKey(1)), id);
  EXPECT_FALSE(reopened->IsDeleted(id));
}

TEST(SeriesPartitionTest, NoSegmentIsCreatedPastTheLastID) {
  ScratchDir dir;
  const std::string path = dir / "p";
  fs::create_directories(path);
  writeSegment(path + "/ffff", 0xffff, {});
  OpenPartition p(path);
  auto created = SeriesPartitionTesting::createSegment(*p);
  ASSERT_FALSE(created.has_value());
  EXPECT_NE(created.error().str().find("no segment ID left"), std::string::npos);
  // The successor of ffff would wrap to 0 in 16 bits, so an unchecked increment would aim at
  // segment 0000.
  EXPECT_FALSE(fs::exists(path + "/0000"));
  // The active segment survives the refusal.
  EXPECT_EQ(mustCreate(*p, {hostKey(1)}), Ids{1});
}

TEST(SeriesPartitionTest, AnEntryNoSegmentCouldHoldIsRefusedBeforeAnySegmentIsMade) {
  ScratchDir dir;
  OpenPartition p(dir / "p");
  // An entry one byte past what the largest segment holds, in reserved
  // memory that is never touched.
  const std::size_t size = SeriesSegmentSize(0xffff) - SeriesSegmentHeaderSize + 1;
  void* bytes = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(bytes, MAP_FAILED);
  auto written = SeriesPartitionTesting::writeLogEntry(*p, std::string_view(static_cast<const char*>(bytes), size));
  ::munmap(bytes, size);
  // The mapping is released before the first fatal assertion, so a failure cannot leak it. The
  // entry's size alone must decide the refusal, ahead of any new segment: otherwise segment 0001
  // would remain as a second, useless one.
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().is(ErrSeriesSegmentNotWritable));
  EXPECT_EQ(p->Segments().size(), 1u);
  EXPECT_FALSE(fs::exists(dir / "p/0001"));
  EXPECT_EQ(mustCreate(*p, {hostKey(1)}), Ids{1});
}

// ---- compaction ----

// Log lines, with a hook that may hold up the writing thread.
class HookWriter final : public logger::Writer {
 public:
  void write(std::string_view line) override {
    std::function<void(std::string_view)> hook;
    {
      std::lock_guard lock(mu_);
      text_.append(line);
      // The hook is copied under the lock and run after it is released. It may therefore block, or
      // call text() or setHook(), without deadlocking on mu_ or stopping other threads from
      // logging.
      hook = hook_;
    }
    if (hook) hook(line);
  }
  void setHook(std::function<void(std::string_view)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;  // guards text_ and hook_
  std::string text_;
  std::function<void(std::string_view)> hook_;
};

TEST(SeriesPartitionCompactionTest, ABuildReplacesTheIndexAndKeepsEveryAnswer) {
  ScratchDir dir;
  Ids ids;
  {
    OpenPartition p(dir / "p");
    p->CompactThreshold = 100;
    ids = mustCreate(*p, hostKeys(0, 150));
    ASSERT_TRUE(p->DeleteSeriesID(ids[3]).ok());
    // Both conditions matter: the index file shows that a build succeeded, and the cleared flag
    // that its task is finished, so the checks below see the new index.
    ASSERT_TRUE(eventually([&] { return !p->Compacting() && fs::exists(dir / "p/index"); }));
    EXPECT_EQ(p->Index()->OnDiskCount(), 150u);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(p->FindIDBySeriesKey(hostKey(static_cast<int>(i))), i == 3 ? 0 : ids[i]);
    }
    EXPECT_FALSE(fs::exists(dir / "p/index.compacting"));
  }
  OpenPartition p(dir / "p");
  EXPECT_EQ(p->FindIDBySeriesKey(hostKey(149)), ids[149]);
  EXPECT_EQ(p->FindIDBySeriesKey(hostKey(3)), 0u);
  // The 150 series end at 149 * 8 + 1 = 1193, and the next ID is 1201. Loading from the index file
  // must not lose the place in the sequence.
  EXPECT_EQ(mustCreate(*p, {hostKey(1000)}), Ids{150 * 8 + 1});
}

TEST(SeriesPartitionCompactionTest, CloseDuringABuildCancelsItAndLeavesTheIndexAlone) {
  ScratchDir dir;
  auto writer = std::make_shared<HookWriter>();
  OpenPartition p(dir / "p");
  p->Logger = logger::Logger::make(logger::Encoding::Logfmt, logger::Level::Info, writer);
  sync::SignalPtr closing = SeriesPartitionTesting::closing(*p);
  // Close's first step, raising the cancel signal, comes as the build is
  // started, so the build is sure to be under way when it sees it.
  writer->setHook([closing](std::string_view line) {
    // The lambda holds its own reference to the signal, so the signal outlives the partition if
    // the writer still does.
    if (line.find("compaction (start)") != std::string_view::npos) closing->close();
  });
  p->CompactThreshold = 3000;
  // One batch brings the in-memory count to exactly 3000, and the test expects reaching the
  // threshold to be enough to start a build.
  mustCreate(*p, hostKeys(0, 3000));
  // The cancelled build may have ended already; the log tells that it ran.
  ASSERT_TRUE(p->Close().ok());
  // Read only after Close, which joins the compaction task, so the lines of the cancelled build
  // are complete.
  const std::string log = writer->text();
  ASSERT_NE(log.find("compaction (start)"), std::string::npos) << log;
  EXPECT_NE(log.find("series partition compaction failed"), std::string::npos) << log;
  EXPECT_NE(log.find("tsdb: series partition compaction cancelled"), std::string::npos) << log;
  EXPECT_NE(log.find("compaction (end)"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(dir / "p/index"));
  EXPECT_FALSE(fs::exists(dir / "p/index.compacting"));
}

TEST(SeriesPartitionCompactionTest, DisabledCompactionsAndAZeroThresholdNeverStartOne) {
  ScratchDir dir;
  OpenPartition p(dir / "p");
  p->CompactThreshold = 10;
  p->DisableCompactions();
  p->DisableCompactions();
  // Disabling is counted: two disables and one enable leave a count of 1, so 20 new keys against a
  // threshold of 10 must still start nothing.
  p->EnableCompactions();
  mustCreate(*p, hostKeys(0, 20));
  EXPECT_FALSE(p->Compacting());
  p->EnableCompactions();
  p->CompactThreshold = 0;
  mustCreate(*p, hostKeys(20, 40));
  EXPECT_FALSE(p->Compacting());
  // All 40 series are still in memory and no index file exists, which also rules out a build that
  // started and finished before Compacting() was asked.
  EXPECT_EQ(p->Index()->InMemCount(), 40u);
  EXPECT_FALSE(fs::exists(dir / "p/index"));
}

// ---- write failures ----

// Fails the first `remaining` matching calls with `errnum`, letting `allow`
// bytes through on a write.
struct Fault {
  file::Step step;
  std::string pathPart;
  int errnum;
  int remaining = 1;
  std::size_t allow = 0;
};

// Returning 0 lets the step go ahead; another value is the error it fails with, after `bytes` has
// been lowered to what may still be written. The fault is captured by reference, so it must
// outlive the returned hook, and its `remaining` tells the test afterwards whether it was hit.
file::ScopedFault inject(Fault& fault) {
  return file::ScopedFault([&fault](file::Step step, const std::string& path, std::size_t& bytes) {
    if (step != fault.step || path.find(fault.pathPart) == std::string::npos || fault.remaining == 0) return 0;
    --fault.remaining;
    bytes = std::min(bytes, fault.allow);
    return fault.errnum;
  });
}

// Every key maps to the same ID from the live partition and from a fresh
// open of its directory; no two keys share an ID.
void expectReopenAgrees(SeriesPartition& live, const std::string& path, const std::vector<std::string>& keys) {
  std::map<uint64_t, std::string> owners;
  std::vector<uint64_t> liveIDs;
  for (const auto& key : keys) liveIDs.push_back(live.FindIDBySeriesKey(key));
  ASSERT_TRUE(live.Close().ok());
  SeriesPartition reopened(0, path, nullptr);
  ASSERT_TRUE(reopened.Open().ok());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(reopened.FindIDBySeriesKey(keys[i]), liveIDs[i]) << i;
    if (liveIDs[i] != 0) {
      EXPECT_TRUE(owners.emplace(liveIDs[i], keys[i]).second) << "ID " << liveIDs[i] << " has two keys";
      EXPECT_EQ(reopened.SeriesKey(liveIDs[i]), keys[i]);
    }
  }
}

TEST(SeriesPartitionFaultTest, AFailedWriteIsReturnedAndARetryKeepsTheLoggedIDs) {
  // Keys of about 8 KiB: four fill the write buffer, and about 500 fill
  // segment 0, so a batch of 600 creates segment 0001.
  const std::vector<std::string> keys = hostKeys(0, 600, 8000);
  // Counted from the start of an entry, 5000 bytes end inside the first entry and 8000 * 3 + 17 =
  // 24017 inside the third, as each key is a little over 8000 bytes. The faults on 0001 strike the
  // steps of creating the second segment, by which time hundreds of entries are already logged.
  const std::vector<Fault> faults = {
      {file::Step::Write, "/0000", ENOSPC},
      {file::Step::Write, "/0000", EIO, 1, 5000},  // a short write inside an entry
      {file::Step::Write, "/0000", EIO, 1, 8000 * 3 + 17},
      {file::Step::Truncate, "0001.initializing", ENOSPC},
      {file::Step::Sync, "0001.initializing", EIO},
      {file::Step::Rename, "0001.initializing", EIO},
      {file::Step::SyncDir, "/p", EIO},
      {file::Step::Write, "/0001", ENOSPC},
  };
  // Taken by value, since the hook counts `remaining` down and the list is const.
  for (Fault fault : faults) {
    SCOPED_TRACE(::testing::Message() << "step " << static_cast<int>(fault.step) << " at " << fault.pathPart
                                    << " allowing " << fault.allow);
    ScratchDir dir;
    const std::string path = dir / "p";
    // Opened before the fault is armed, so creating segment 0000 is not affected.
    OpenPartition p(path);
    Result<Ids> failed;
    {
      auto seam = inject(fault);
      failed = create(*p, keys);
    }
    ASSERT_EQ(fault.remaining, 0) << "the fault was never hit";
    ASSERT_FALSE(failed.has_value());
    EXPECT_FALSE(fs::exists(path + "/0001.initializing"));
    // The IDs logged before the failure are found again; the others are new.
    std::set<uint64_t> logged;
    // A key without an answer must not be retried under an ID the log already holds: after a
    // restart two keys would then claim it.
    for (uint64_t id : p->AppendSeriesIDs({})) logged.insert(id);
    std::map<std::string, uint64_t> before;
    for (const auto& key : keys) before[key] = p->FindIDBySeriesKey(key);
    const Ids retried = mustCreate(*p, keys);
    ASSERT_EQ(retried.size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (before[keys[i]] != 0) {
        EXPECT_EQ(retried[i], before[keys[i]]) << i;
      } else {
        EXPECT_FALSE(logged.contains(retried[i])) << i;
      }
    }
    expectReopenAgrees(*p, path, keys);
  }
}

TEST(SeriesPartitionFaultTest, ATombstoneThatDidNotReachTheFileDeletesNothing) {
  // Zero bytes stand for a write that fails outright, four for one that leaves the beginning of a
  // tombstone in the file.
  for (std::size_t allow : {std::size_t{0}, std::size_t{4}}) {
    SCOPED_TRACE(allow);
    ScratchDir dir;
    const std::string path = dir / "p";
    OpenPartition p(path);
    const Ids ids = mustCreate(*p, hostKeys(0, 2));
    Fault fault{file::Step::Write, "/0000", EIO, 1, allow};
    {
      auto seam = inject(fault);
      EXPECT_FALSE(p->DeleteSeriesID(ids[0]).ok());
    }
    EXPECT_FALSE(p->IsDeleted(ids[0]));
    // The cut-off bytes are gone: a new entry follows the last whole one.
    EXPECT_EQ(mustCreate(*p, {hostKey(5)}), Ids{17});
    ASSERT_TRUE(p->DeleteSeriesID(ids[1]).ok());
    // Covers all outcomes at once: hosts 0 and 5 have IDs 1 and 17, host 1 is deleted, and hosts 2
    // to 4 were never created.
    expectReopenAgrees(*p, path, hostKeys(0, 6));
    SeriesPartition reopened(0, path, nullptr);
    ASSERT_TRUE(reopened.Open().ok());
    EXPECT_FALSE(reopened.IsDeleted(ids[0]));
    EXPECT_TRUE(reopened.IsDeleted(ids[1]));
    EXPECT_EQ(reopened.AppendSeriesIDs({}), (Ids{1, 9, 17}));
  }
}

TEST(SeriesPartitionFaultTest, AFailedSwapKeepsTheOldIndexLive) {
  for (file::Step step : {file::Step::Write, file::Step::Sync, file::Step::Rename}) {
    SCOPED_TRACE(static_cast<int>(step));
    ScratchDir dir;
    const std::string path = dir / "p";
    auto writer = std::make_shared<HookWriter>();
    OpenPartition p(path);
    p->Logger = logger::Logger::make(logger::Encoding::Logfmt, logger::Level::Info, writer);
    p->CompactThreshold = 50;
    Fault fault{step, "index.compacting", EIO};
    {
      auto seam = inject(fault);
      mustCreate(*p, hostKeys(0, 60));
      // The build runs on its own thread, so the wait belongs inside this block; leaving it
      // earlier would remove the fault before the build reached it.
      ASSERT_TRUE(eventually([&] { return !p->Compacting(); }));
    }
    EXPECT_EQ(fault.remaining, 0);
    EXPECT_NE(writer->text().find("series partition compaction failed"), std::string::npos);
    EXPECT_FALSE(fs::exists(path + "/index"));
    EXPECT_FALSE(fs::exists(path + "/index.compacting"));
    // Host 59 is 59 * 8 + 1 = 473. With no index file written, the in-memory entries must still
    // answer, and the reopen below has only the log to rebuild them from.
    EXPECT_EQ(p->FindIDBySeriesKey(hostKey(59)), 59u * 8 + 1);
    expectReopenAgrees(*p, path, hostKeys(0, 60));
  }
}

}  // namespace
}  // namespace korvand::tsdb
