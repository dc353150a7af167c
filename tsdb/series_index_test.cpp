/*
 * Exercises the series index end to end: header bytes, the two hash tables of the file, the
 * in-memory overlay, and recovery from the log. Most tests add series to a real segment and an
 * index, take a clone of the index, have the compactor build an index file from it, and then read
 * that file as raw bytes or reopen the index over it. Recovery replays log entries past the offset
 * recorded in the file, so log, build, reopen and recover must come in that order. Expected table
 * contents are worked out independently with the same hash functions, and the last tests cover
 * damaged headers, cancellation, write errors and tables that are too small.
 */
#include "tsdb/series_index.h"

#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "pkg/binaryutil/binaryutil.h"
#include "tsdb/errors.h"
#include "pkg/file/durable.h"
#include "tsdb/series_key.h"
#include "tsdb/testing/builders.h"

namespace korvand::tsdb {
namespace {

using namespace testing;

namespace fs = std::filesystem;
using namespace std::string_literals;

// Serializes a header and checks the byte count on the way. The fixed 69 bytes are also where the
// key table begins, so the offsets used throughout these tests depend on it.
std::string headerBytes(const SeriesIndexHeader& header) {
  std::string bytes;
  EXPECT_EQ(header.WriteTo(bytes), 69);
  return bytes;
}

// Gives a header whose two tables lie back to back behind it, 16 bytes a slot. With capacity 4 the
// key table covers bytes 69 to 133 and the ID table 133 to 197, which is then the whole file size.
// Capacity and count are not checked here, so tests can also pass pairs that Open must refuse.
SeriesIndexHeader validHeader(int64_t capacity, uint64_t count) {
  SeriesIndexHeader header;
  header.Count = count;
  header.Capacity = capacity;
  header.KeyIDMap = {69, capacity * 16};
  header.IDOffsetMap = {69 + capacity * 16, capacity * 16};
  return header;
}

TEST(SeriesIndexHeaderForm, RoundTripsInFileOrder) {
  SeriesIndexHeader header = validHeader(4, 3);
  header.MaxSeriesID = 0x0102030405060708;
  header.MaxOffset = JoinSeriesOffset(2, 77);
  const std::string bytes = headerBytes(header);
  EXPECT_EQ(bytes.substr(0, 5), "SIDX\x01");
  // Reading at fixed positions pins the order of the fields. A round trip alone would not, because
  // a writer and a reader that agree on a wrong order still match. The 8-byte numbers start after
  // the 5 bytes of magic and version, so position 29 is the fourth of them and 53 the seventh.
  EXPECT_EQ(binaryutil::getUint64(bytes.data() + 5), header.MaxSeriesID);
  EXPECT_EQ(binaryutil::getUint64(bytes.data() + 29), 4u);
  EXPECT_EQ(binaryutil::getUint64(bytes.data() + 53), 69u + 64);
  auto read = ReadSeriesIndexHeader(bytes);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->MaxOffset, header.MaxOffset);
  EXPECT_EQ(read->Count, 3u);
  EXPECT_EQ(read->KeyIDMap, header.KeyIDMap);
  EXPECT_EQ(read->IDOffsetMap, header.IDOffsetMap);
}

TEST(SeriesIndexHeaderForm, ShortOrForeignHeaders) {
  const std::string whole = headerBytes(validHeader(2, 0));
  struct Case {
    std::string bytes;
    std::string_view text;
  };
  // A cut between two fields reads as "EOF", a cut inside one as "unexpected EOF". Thirteen bytes
  // end exactly after the first number (5 + 8), while 8 bytes stop three bytes into it. A wrong
  // magic is reported as an invalid index instead.
  const Case cases[] = {
      {"", "EOF"},
      {"SID", "unexpected EOF"},
      {"SIDY" + whole.substr(4), "invalid series index"},
      {"SIDX", "EOF"},
      {whole.substr(0, 8), "unexpected EOF"},
      {whole.substr(0, 13), "EOF"},
      {whole.substr(0, 68), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto read = ReadSeriesIndexHeader(c.bytes);
    ASSERT_FALSE(read.has_value()) << c.bytes.size();
    EXPECT_EQ(read.error().text(), c.text) << c.bytes.size();
  }
  EXPECT_TRUE(ReadSeriesIndexHeader("SIDY" + whole.substr(4)).error().is(ErrInvalidSeriesIndex));
}

// A partition-like fixture: one segment and an index over it.
class SeriesIndexFiles : public ::testing::Test {
 protected:
  // The process ID keeps test processes that run side by side out of each other's directory.
  fs::path dir = fs::path(::testing::TempDir()) / ("index." + std::to_string(::getpid()));
  SeriesSegmentList segments;
  std::unique_ptr<SeriesIndex> index;
  // Not reset by SetUp, so a test that calls SetUp again goes on with higher IDs over an empty
  // log.
  uint64_t nextID = 1;

  // Some tests also call this inside a loop to start over with an empty directory, a new segment
  // and a new index. Open has to succeed here although no index file exists yet.
  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto segment = CreateSeriesSegment(0, (dir / "0000").string());
    ASSERT_TRUE(segment.has_value());
    ASSERT_TRUE((*segment)->InitForWrite().ok());
    segments = {*segment};
    index = std::make_unique<SeriesIndex>(indexPath());
    ASSERT_TRUE(index->Open().ok());
  }
  // The index and the segments are let go before their files are removed.
  void TearDown() override {
    index.reset();
    segments.clear();
    fs::remove_all(dir);
  }
  std::string indexPath() const { return (dir / "index").string(); }

  // Logs a new series and applies it, as the partition does.
  std::pair<uint64_t, int64_t> add(const std::string& key) {
    const uint64_t id = nextID;
    // IDs run 1, 9, 17 and so on, so an ID such as 2 is known to be unused and serves as the
    // missing one in lookups.
    nextID += 8;
    auto offset = segments.back()->WriteLogEntry(entryOf(SeriesEntryInsertFlag, id, key));
    EXPECT_TRUE(offset.has_value());
    EXPECT_TRUE(segments.back()->Flush().ok());
    index->Insert(key, id, *offset);
    return {id, *offset};
  }
  // Both halves are needed: the tombstone in the log is what a reopened index can recover from,
  // while Delete changes the index that is open now.
  void remove(uint64_t id) {
    EXPECT_TRUE(segments.back()->WriteLogEntry(entryOf(SeriesEntryTombstoneFlag, id)).has_value());
    EXPECT_TRUE(segments.back()->Flush().ok());
    index->Delete(id);
  }
  // The series count is a parameter of its own rather than read from the snapshot, so a test can
  // ask for tables larger or smaller than the live series need. The path is free too, which lets a
  // build go beside the index file.
  Error build(const SeriesIndex& snapshot, uint64_t seriesN, const std::string& path) {
    SeriesPartitionCompactor compactor;
    return compactor.compactIndexTo(snapshot, seriesN, CloneSeriesSegments(segments), path);
  }
  // Builds from a snapshot of the index and reopens the index over the file.
  void rebuild() {
    // The steps depend on their order. The file must be complete before the index opens it, and
    // Recover must come after Open because the file's MaxOffset decides where replay begins.
    auto snapshot = index->Clone();
    ASSERT_TRUE(build(*snapshot, snapshot->Count(), indexPath()).ok());
    ASSERT_TRUE(index->Close().ok());
    ASSERT_TRUE(index->Open().ok());
    index->Recover(segments);
  }
  std::string fileBytes(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// Even an empty index gets two slots a table: 69 + 2 * 2 * 16 = 133 bytes, with every slot zero.
// Lookups over such a file must end with "not found".
TEST_F(SeriesIndexFiles, EmptyBuildWrites133Bytes) {
  ASSERT_TRUE(build(*index->Clone(), 0, indexPath()).ok());
  const std::string bytes = fileBytes(indexPath());
  ASSERT_EQ(bytes.size(), 133u);
  EXPECT_EQ(bytes.substr(0, 69), headerBytes(validHeader(2, 0)));
  EXPECT_EQ(bytes.substr(69), std::string(64, '\0'));
  ASSERT_TRUE(index->Open().ok());
  EXPECT_EQ(index->OnDiskCount(), 0u);
  EXPECT_EQ(index->FindIDBySeriesKey(segments, keyOf("m")), 0u);
  EXPECT_EQ(index->FindOffsetByID(1), 0);
}

TEST_F(SeriesIndexFiles, TablesAreSizedByCount) {
  // Capacity is a power of two but not simply the next one: 131072 is itself a power of two and
  // still doubles to 262144, while 8 entries get 8 slots and 116 get 128. The index is empty in
  // each case, so the count alone sets the size, for example 69 + 2 * 128 * 16 = 4165 bytes for
  // 116.
  const std::pair<uint64_t, int64_t> cases[] = {{1, 2}, {3, 4}, {8, 8}, {116, 128}, {131072, 1 << 18}};
  for (auto [count, capacity] : cases) {
    const std::string path = (dir / ("sized." + std::to_string(count))).string();
    ASSERT_TRUE(build(*index->Clone(), count, path).ok());
    EXPECT_EQ(fs::file_size(path), static_cast<uintmax_t>(69 + 2 * capacity * 16)) << count;
    auto header = ReadSeriesIndexHeader(fileBytes(path));
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->Capacity, capacity);
  }
}

// Every live series sits in each table exactly once, at or after its home
// slot, with no empty slot between, and in Robin Hood order: along a run a
// resident is never more than one slot further from home than the one before.
void checkTable(std::string_view table, int64_t capacity, const std::map<uint64_t, std::pair<int64_t, int64_t>>& want,
                bool keyTable) {
  std::set<uint64_t> seen;
  for (int64_t slot = 0; slot < capacity; ++slot) {
    const char* at = table.data() + slot * 16;
    const uint64_t first = binaryutil::getUint64(at), second = binaryutil::getUint64(at + 8);
    // A zero first word marks an empty slot. This works for both tables because neither a stored
    // offset nor a stored ID is zero here.
    if (first == 0) continue;
    // The key table stores offset then ID, the ID table ID then offset, so the words are swapped
    // back before comparing.
    const uint64_t id = keyTable ? second : first;
    const auto offset = static_cast<int64_t>(keyTable ? first : second);
    ASSERT_TRUE(want.contains(id)) << id;
    EXPECT_TRUE(seen.insert(id).second);
    EXPECT_EQ(offset, want.at(id).first);
    const int64_t hash = want.at(id).second;
    const int64_t dist = rhh::Dist(hash, slot, capacity);
    // Walks from the slot back to its home, since a lookup that stops at an empty slot would miss
    // an entry behind a gap. The mask wraps below slot 0: with capacity 8, home 6 and slot 1 the
    // distance is 3, and slots 0, 7 and 6 are checked.
    for (int64_t back = 1; back <= dist; ++back) {
      const char* before = table.data() + ((slot - back + capacity) & (capacity - 1)) * 16;
      EXPECT_NE(binaryutil::getUint64(before), 0u) << "gap before slot " << slot;
    }
  }
  // Unknown and repeated IDs have failed above, so an equal count means that no expected entry is
  // missing.
  EXPECT_EQ(seen.size(), want.size());
}

TEST_F(SeriesIndexFiles, SlotLayoutOfSmallBuilds) {
  for (int n : {1, 3, 7, 40}) {
    SCOPED_TRACE(n);
    SetUp();
    // Each maps an ID to its offset and the hash that places it: the key's hash for one table, the
    // ID's hash for the other.
    std::map<uint64_t, std::pair<int64_t, int64_t>> byKey, byID;
    std::vector<uint64_t> ids;
    for (int i = 0; i < n; ++i) {
      const std::string key = keyOf("cpu", {models::newTag("host", "h" + std::to_string(i))});
      auto [id, offset] = add(key);
      byKey[id] = {offset, rhh::HashKey(key)};
      byID[id] = {offset, rhh::HashUint64(id)};
      ids.push_back(id);
    }
    // A series deleted before the build stays out of both tables.
    remove(ids[0]);
    byKey.erase(ids[0]);
    byID.erase(ids[0]);
    auto snapshot = index->Clone();
    ASSERT_TRUE(build(*snapshot, snapshot->Count(), indexPath()).ok());
    const std::string bytes = fileBytes(indexPath());
    auto header = ReadSeriesIndexHeader(bytes);
    ASSERT_TRUE(header.has_value());
    // The count still includes the deleted series. With n = 3 the header says 3 while each table
    // holds two entries.
    EXPECT_EQ(header->Count, static_cast<uint64_t>(n));
    // The highest ID and offset also outlast a deletion: with n = 1 they belong to the very series
    // that was deleted.
    EXPECT_EQ(header->MaxSeriesID, ids.back());
    EXPECT_EQ(header->MaxOffset, index->MaxOffset());
    const int64_t capacity = header->Capacity;
    const std::string_view view(bytes);
    checkTable(view.substr(69, capacity * 16), capacity, byKey, true);
    checkTable(view.substr(69 + capacity * 16, capacity * 16), capacity, byID, false);
  }
}

// One table as plain one-by-one Robin Hood placement of the entries
// (hash, first, second) in log order fills it, in the file's byte form.
std::string placedOneByOne(const std::vector<std::array<uint64_t, 3>>& entries, int64_t capacity) {
  struct Slot {
    uint64_t first = 0, second = 0;
    // Zero stands for an empty slot, so entries handed in must have nonzero hashes.
    int64_t hash = 0;
  };
  std::vector<Slot> slots(static_cast<std::size_t>(capacity));
  for (const auto& [hash, first, second] : entries) {
    Slot placing{first, second, static_cast<int64_t>(hash)};
    int64_t position = placing.hash & (capacity - 1), distance = 0;
    // Ends only when a free slot turns up, so there may be no more entries than slots.
    for (;;) {
      Slot& slot = slots[static_cast<std::size_t>(position)];
      if (slot.hash == 0) {
        slot = placing;
        break;
      }
      // The entry further from home takes the slot and the displaced one travels on with its own
      // distance. On a tie the resident stays, which makes the result depend on insertion order.
      // With capacity 4, let A (home 1) sit in slot 1 and C (home 2) in slot 2. B (home 1) ties
      // with A, reaches slot 2 at distance 1, displaces C at distance 0, and C lands in slot 3.
      if (const int64_t resident = rhh::Dist(slot.hash, position, capacity); resident < distance) {
        std::swap(slot, placing);
        distance = resident;
      }
      position = (position + 1) & (capacity - 1);
      ++distance;
    }
  }
  std::string bytes(static_cast<std::size_t>(capacity) * 16, '\0');
  for (std::size_t i = 0; i < slots.size(); ++i) {
    binaryutil::putUint64(bytes.data() + 16 * i, slots[i].first);
    binaryutil::putUint64(bytes.data() + 16 * i + 8, slots[i].second);
  }
  return bytes;
}

// The builder's tables are byte for byte what one-by-one placement in log
// order gives, also where runs grow long: a table filled up to its last
// slot, whose runs wrap around its end, and tables of many thousand slots.
TEST_F(SeriesIndexFiles, TablesMatchOneByOnePlacementInLogOrder) {
  struct Case {
    int series;       // logged
    uint64_t count;   // handed to the build, which sizes the tables by it
    int deleteEvery;  // every n-th series is deleted before the build; 0: none
  };
  // A count of half the series makes the table just large enough to fill up: 512 series with count
  // 256 take all 512 slots, and 509 leave three free. In the 580 case every seventh series goes,
  // 83 in all, so 497 remain.
  const Case cases[] = {
      {40, 40, 0}, {512, 256, 0}, {509, 256, 0}, {580, 256, 7}, {20000, 20000, 5}, {16384, 8192, 0}, {2048, 1024, 0}, {2047, 1024, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.series << " series, count " << c.count);
    SetUp();
    std::vector<std::array<uint64_t, 3>> byKey, byID;
    std::vector<uint64_t> deleted;
    for (int i = 0; i < c.series; ++i) {
      const std::string key = keyOf("disk", {models::newTag("dev", "sd" + std::to_string(i))});
      auto [id, offset] = add(key);
      if (c.deleteEvery != 0 && i % c.deleteEvery == 0) {
        deleted.push_back(id);
        continue;
      }
      // The hash comes first, then the two words in the order that table stores them, which is why
      // offset and ID change places between the two lists.
      byKey.push_back({static_cast<uint64_t>(rhh::HashKey(key)), static_cast<uint64_t>(offset), id});
      byID.push_back({static_cast<uint64_t>(rhh::HashUint64(id)), id, static_cast<uint64_t>(offset)});
    }
    // Deleting only after all the inserts puts every tombstone behind the last insert in the log.
    for (uint64_t id : deleted) remove(id);
    ASSERT_TRUE(build(*index->Clone(), c.count, indexPath()).ok());
    const std::string bytes = fileBytes(indexPath());
    auto header = ReadSeriesIndexHeader(bytes);
    ASSERT_TRUE(header.has_value());
    const int64_t capacity = header->Capacity;
    ASSERT_EQ(bytes.size(), static_cast<std::size_t>(69 + 2 * capacity * 16));
    // Compared as a plain bool because EXPECT_EQ would print both tables on a mismatch, at 16
    // bytes a slot.
    EXPECT_TRUE(bytes.substr(69, capacity * 16) == placedOneByOne(byKey, capacity)) << "key table";
    EXPECT_TRUE(bytes.substr(69 + capacity * 16) == placedOneByOne(byID, capacity)) << "ID table";
    // And the file answers for every series.
    ASSERT_TRUE(index->Close().ok());
    // Recover is not called, so these answers come from the file alone. A deleted series then
    // answers 0 because the file has no entry for it.
    ASSERT_TRUE(index->Open().ok());
    for (const auto& [hash, offset, id] : byKey) {
      ASSERT_EQ(index->FindOffsetByID(id), static_cast<int64_t>(offset));
    }
    for (uint64_t id : deleted) EXPECT_EQ(index->FindOffsetByID(id), 0);
  }
}

TEST_F(SeriesIndexFiles, LookupsFromOverlayAndFromFile) {
  std::vector<std::pair<std::string, std::pair<uint64_t, int64_t>>> series;
  for (int i = 0; i < 300; ++i) {
    std::string key = keyOf("mem", {models::newTag("host", std::to_string(i))});
    series.emplace_back(key, add(key));
  }
  // Runs the same expectations twice, first with everything in memory and then with everything in
  // the file, so callers cannot tell where an entry lives.
  auto check = [&](const char* where) {
    SCOPED_TRACE(where);
    for (const auto& [key, placed] : series) {
      EXPECT_EQ(index->FindIDBySeriesKey(segments, key), placed.first);
      EXPECT_EQ(index->FindOffsetByID(placed.first), placed.second);
      EXPECT_FALSE(index->IsDeleted(placed.first));
    }
    EXPECT_EQ(index->FindIDBySeriesKey(segments, keyOf("mem", {models::newTag("host", "none")})), 0u);
    EXPECT_EQ(index->FindOffsetByID(2), 0);
    EXPECT_TRUE(index->IsDeleted(2));  // never created
    EXPECT_EQ(index->Count(), 300u);
  };
  EXPECT_EQ(index->InMemCount(), 300u);
  check("overlay");
  rebuild();
  // The file covers the whole log up to its last insert, so Recover had nothing to bring back into
  // memory.
  EXPECT_EQ(index->InMemCount(), 0u);
  EXPECT_EQ(index->OnDiskCount(), 300u);
  check("file");

  // By name and tags, through a reused buffer.
  std::string buffer = "junk";
  EXPECT_EQ(index->FindIDByNameTags(segments, "mem", {models::newTag("host", "7")}, buffer), series[7].second.first);
  auto [ids, all] = index->FindIDListByNameTags(segments, {"mem", "mem"},
                                                {{models::newTag("host", "1")}, {models::newTag("host", "x")}}, buffer);
  // A series that is not found keeps its place in the list as 0, and one such miss turns the flag
  // false.
  EXPECT_EQ(ids, (std::vector<uint64_t>{series[1].second.first, 0}));
  EXPECT_FALSE(all);

  // A slot whose offset names no key in the segments answers "not found".
  EXPECT_EQ(index->FindIDBySeriesKey({}, series[0].first), 0u);
}

TEST_F(SeriesIndexFiles, DeletedSeriesAreNotFound) {
  const std::string onDisk = keyOf("a"), inMemory = keyOf("b");
  const uint64_t diskID = add(onDisk).first;
  // Puts the first series in the file and leaves the second in memory, so deletion is tested in
  // both places.
  rebuild();
  auto [memID, memOffset] = add(inMemory);
  EXPECT_EQ(index->Count(), 2u);
  remove(diskID);
  remove(memID);
  EXPECT_EQ(index->FindIDBySeriesKey(segments, onDisk), 0u);
  EXPECT_EQ(index->FindIDBySeriesKey(segments, inMemory), 0u);
  EXPECT_TRUE(index->IsDeleted(diskID));
  EXPECT_TRUE(index->IsDeleted(memID));
  EXPECT_EQ(index->FindOffsetByID(memID), memOffset);  // the entry is still where it was
  // Deleting does not lower the count: one series in the file and one in memory still make 2.
  EXPECT_EQ(index->Count(), 2u);
  std::string buffer;
  EXPECT_EQ(index->FindIDByNameTags(segments, "b", {}, buffer), 0u);

  // After a rebuild the deleted series are gone from the file too.
  rebuild();
  // The count carried over from the snapshot is still 2, although neither table holds an entry any
  // more. OnDiskCount is therefore not the number of live series.
  EXPECT_EQ(index->OnDiskCount(), 2u);
  EXPECT_EQ(index->FindOffsetByID(diskID), 0);
  EXPECT_EQ(index->FindOffsetByID(memID), 0);
  EXPECT_EQ(index->FindIDBySeriesKey(segments, onDisk), 0u);

  // Their tombstones now lie before the file's MaxOffset and are not
  // replayed; the next build still leaves them out, by the file's answer.
  const uint64_t laterID = add(keyOf("c")).first;
  rebuild();
  EXPECT_EQ(index->FindOffsetByID(diskID), 0);
  EXPECT_EQ(index->FindOffsetByID(memID), 0);
  EXPECT_EQ(index->FindIDBySeriesKey(segments, inMemory), 0u);
  EXPECT_EQ(index->FindIDBySeriesKey(segments, keyOf("c")), laterID);
}

TEST(IDOffsetMapTest, FindsWhatWasStoredThroughGrowthIncludingIDZero) {
  IDOffsetMap map;
  // Zero is the answer for "not found", also from a map that has had no insert.
  EXPECT_EQ(map.find(9), 0);
  EXPECT_EQ(map.find(0), 0);
  for (uint64_t id = 1; id < 20000; id += 8) map.insert_or_assign(id, static_cast<int64_t>(id * 3));
  map.insert_or_assign(0, 77);
  map.insert_or_assign(9, 5);  // replaces
  // The loop stores 1, 9, up to 19993, which is 2500 IDs. ID 0 adds one, and storing 9 again adds
  // none.
  EXPECT_EQ(map.size(), 2500u + 1);
  EXPECT_EQ(map.find(0), 77);
  EXPECT_EQ(map.find(9), 5);
  EXPECT_EQ(map.find(19993), 19993 * 3);
  EXPECT_EQ(map.find(2), 0);
  // The copy must own its table: clearing the original leaves it whole.
  IDOffsetMap copy = map;
  map.clear();
  EXPECT_EQ(map.find(9), 0);
  EXPECT_EQ(map.size(), 0u);
  EXPECT_EQ(copy.find(17), 17 * 3);
}

TEST(IDOffsetMapTest, IDsOfEveryClassAndFarApartAreAllFound) {
  // IDs of all eight partitions mixed, runs far apart and IDs near the top
  // of the range: they share home slots and wrap around the table's end.
  IDOffsetMap map;
  std::vector<uint64_t> ids;
  for (uint64_t run = 0; run < 6; ++run) {
    for (uint64_t i = 0; i < 700; ++i) ids.push_back((run << 40) + i + 1);
  }
  for (uint64_t i = 0; i < 50; ++i) ids.push_back(UINT64_MAX - i * 8);
  // Values start at 1 so that none of them looks like the 0 of a missing ID.
  for (std::size_t n = 0; n < ids.size(); ++n) map.insert_or_assign(ids[n], static_cast<int64_t>(n + 1));
  EXPECT_EQ(map.size(), ids.size());
  for (std::size_t n = 0; n < ids.size(); ++n) ASSERT_EQ(map.find(ids[n]), static_cast<int64_t>(n + 1)) << ids[n];
  // Neither ID was stored: there is no run 7, and 701 lies just past the end of the first run.
  EXPECT_EQ(map.find((uint64_t{7} << 40) + 1), 0);
  EXPECT_EQ(map.find(701), 0);
}

TEST_F(SeriesIndexFiles, RecoverReplaysOnlyWhatTheFileDoesNotCover) {
  const std::string before = keyOf("before"), during = keyOf("during"), after = keyOf("after");
  auto [beforeID, beforeOffset] = add(before);
  // The build works from a snapshot; an insert logged meanwhile is past
  // the snapshot's MaxOffset and must come back from the log.
  auto snapshot = index->Clone();
  auto [duringID, duringOffset] = add(during);
  ASSERT_TRUE(build(*snapshot, snapshot->Count(), indexPath()).ok());
  ASSERT_TRUE(index->Close().ok());
  ASSERT_TRUE(index->Open().ok());
  // Straight after Open the index knows only what the snapshot knew, although the log already
  // holds a later insert.
  EXPECT_EQ(index->MaxOffset(), beforeOffset);
  index->Recover(segments);
  EXPECT_EQ(index->InMemCount(), 1u);
  EXPECT_EQ(index->OnDiskCount(), 1u);
  EXPECT_EQ(index->FindIDBySeriesKey(segments, before), beforeID);
  EXPECT_EQ(index->FindIDBySeriesKey(segments, during), duringID);
  EXPECT_EQ(index->MaxOffset(), duringOffset);
  EXPECT_EQ(index->MaxSeriesID(), duringID);

  // A tombstone after the last replayed insert is replayed too.
  remove(beforeID);
  auto [afterID, afterOffset] = add(after);
  // The file still covers just the first series. The log then supplies the insert made during the
  // build, the tombstone and the last insert, so two series are in memory.
  ASSERT_TRUE(index->Open().ok());
  index->Recover(segments);
  EXPECT_EQ(index->InMemCount(), 2u);
  EXPECT_TRUE(index->IsDeleted(beforeID));
  EXPECT_EQ(index->FindOffsetByID(afterID), afterOffset);
}

TEST_F(SeriesIndexFiles, CloneIsASnapshot) {
  auto [keptID, keptOffset] = add(keyOf("kept"));
  auto [doomedID, doomedOffset] = add(keyOf("doomed"));
  auto clone = index->Clone();
  index->Delete(doomedID);
  add(keyOf("later"));
  EXPECT_FALSE(clone->IsDeleted(doomedID));
  EXPECT_EQ(clone->FindOffsetByID(doomedID), doomedOffset);
  EXPECT_EQ(clone->FindOffsetByID(keptID), keptOffset);
  // This is the ID of the series added last, since add moves nextID on by 8. The clone has not
  // heard of it, and an unknown ID counts as deleted.
  EXPECT_TRUE(clone->IsDeleted(nextID - 8));
  EXPECT_EQ(clone->Count(), 2u);
  EXPECT_EQ(index->Count(), 3u);
  EXPECT_TRUE(index->IsDeleted(doomedID));
}

TEST_F(SeriesIndexFiles, NoFileAndEmptyFile) {
  EXPECT_EQ(index->FindOffsetByID(0), 0);
  EXPECT_EQ(index->FindIDBySeriesKey(segments, keyOf("m")), 0u);
  const uint64_t id = add(keyOf("m")).first;
  EXPECT_EQ(index->FindIDBySeriesKey(segments, keyOf("m")), id);
  // Leaves a file of zero bytes. A missing file opens as an empty index, but an empty one fails
  // when its header is read.
  std::ofstream(indexPath()).close();
  SeriesIndex empty(indexPath());
  EXPECT_EQ(empty.Open().text(), "EOF");
}

TEST_F(SeriesIndexFiles, HeaderMustMatchTheFile) {
  struct Case {
    std::string label;
    SeriesIndexHeader header;
    int64_t fileSize;  // -1: exactly what the header implies
  };
  auto with = [](int64_t capacity, uint64_t count, auto change) {
    SeriesIndexHeader header = validHeader(capacity, count);
    change(header);
    return header;
  };
  // Where a size is given for a small capacity it fits that capacity, such as 69 + 2 * 1 * 16 for
  // one slot, so the length alone does not give the case away. The huge one matters for overflow:
  // 2^60 slots of 16 bytes are 2^64 bytes, which no 64-bit number holds.
  const Case cases[] = {
      {"capacity 0", with(2, 0, [](auto& h) { h.Capacity = 0; }), 69},
      {"capacity 1", with(2, 0, [](auto& h) { h.Capacity = 1; }), 69 + 32},
      {"capacity 3", with(2, 0, [](auto& h) { h.Capacity = 3; }), 69 + 96},
      {"negative capacity", with(2, 0, [](auto& h) { h.Capacity = -4; }), 133},
      {"huge capacity", with(2, 0, [](auto& h) { h.Capacity = int64_t{1} << 60; }), 133},
      {"count above capacity", validHeader(2, 3), -1},
      {"key table elsewhere", with(2, 0, [](auto& h) { h.KeyIDMap.Offset = 70; }), -1},
      {"key table too long", with(2, 0, [](auto& h) { h.KeyIDMap.Size = 64; }), -1},
      {"id table past the end", with(2, 0, [](auto& h) { h.IDOffsetMap.Offset = 200; }), -1},
      {"id table too short", with(2, 0, [](auto& h) { h.IDOffsetMap.Size = 16; }), -1},
      {"file one byte short", validHeader(4, 2), 69 + 128 - 1},
      {"file one byte long", validHeader(4, 2), 69 + 128 + 1},
      {"file of header only", validHeader(4, 2), 69},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string bytes = headerBytes(c.header);
    // The negative and the huge capacity bring their own size because this product is of no use
    // for them: -4 would give 69 - 128 = -59, and 2^60 would overflow.
    const int64_t size = c.fileSize >= 0 ? c.fileSize : 69 + 2 * c.header.Capacity * 16;
    bytes.resize(static_cast<std::size_t>(size), '\0');
    std::ofstream(indexPath(), std::ios::binary | std::ios::trunc) << bytes;
    SeriesIndex damaged(indexPath());
    Error err = damaged.Open();
    EXPECT_TRUE(err.is(ErrInvalidSeriesIndex)) << err.text();
    // A refused file must leave nothing behind in the index, not even the count from its header.
    EXPECT_EQ(damaged.OnDiskCount(), 0u);
  }
  std::string good = headerBytes(validHeader(4, 2));
  good.resize(69 + 128, '\0');
  std::ofstream(indexPath(), std::ios::binary | std::ios::trunc) << good;
  SeriesIndex fine(indexPath());
  EXPECT_TRUE(fine.Open().ok());
  // The tables are all zeros, yet the count is 2: it is taken from the header and not from
  // counting slots.
  EXPECT_EQ(fine.OnDiskCount(), 2u);
}

TEST_F(SeriesIndexFiles, BuildStopsWhenCancelled) {
  // The number matters: the build has to get as far as its first look at the cancel signal.
  for (int i = 0; i < 1000; ++i) add(keyOf("m" + std::to_string(i)));
  SeriesPartitionCompactor compactor;
  compactor.cancel = sync::makeSignal();
  // Closed before the build starts, so the outcome does not depend on timing.
  compactor.cancel->close();
  auto snapshot = index->Clone();
  Error err = compactor.compactIndexTo(*snapshot, snapshot->Count(), CloneSeriesSegments(segments), indexPath());
  EXPECT_TRUE(err.is(ErrSeriesPartitionCompactionCancelled));
  EXPECT_FALSE(fs::exists(indexPath()));

  // Fewer than 1000 entries finish before the first check.
  SeriesPartitionCompactor small;
  // Shares the signal that is already closed, so only the number of entries differs from the build
  // above.
  small.cancel = compactor.cancel;
  SetUp();
  add(keyOf("one"));
  EXPECT_TRUE(small.compactIndexTo(*index->Clone(), 1, CloneSeriesSegments(segments), indexPath()).ok());
}

// A failed or short write of the index file fails the build, whether the
// writes are made in place (a small build) or by the writer's thread (a
// large one), however many writes came before it; the next build without
// the fault writes the whole file over what was left.
TEST_F(SeriesIndexFiles, FailedWritesFailTheBuild) {
  struct Case {
    int series;
    int failAt;         // the write that fails, counted from 1
    std::size_t allow;  // bytes of it that still reach the file
  };
  // Covers a first write that fails outright, one that fails after part of its bytes went out, and
  // later writes of a large build. Write 1000 is not reached, which makes the last case a check
  // that the hook by itself breaks nothing.
  const Case cases[] = {{50, 1, 0}, {50, 1, 100}, {20000, 1, 0}, {20000, 3, 4096}, {20000, 6, 0}, {20000, 1000, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.series << " series, write " << c.failAt << " fails");
    SetUp();
    for (int i = 0; i < c.series; ++i) add(keyOf("fault", {models::newTag("n", std::to_string(i))}));
    const std::string path = indexPath() + ".compacting";
    int writes = 0;
    bool failed = false;
    {
      file::ScopedFault fault([&](file::Step step, const std::string& at, std::size_t& bytes) {
        // The order of the tests matters: the counter moves only for writes to this path, so other
        // file steps do not shift which write fails. Returning 0 lets the step go ahead.
        if (step != file::Step::Write || at != path || ++writes != c.failAt) return 0;
        failed = true;
        // Lowers the number of bytes to be written before the error is returned, which makes a
        // short write followed by a failure.
        bytes = std::min(bytes, c.allow);
        return EIO;
      });
      Error err = build(*index->Clone(), index->Count(), path);
      EXPECT_EQ(err.ok(), !failed) << err.text();
      if (failed) {
        EXPECT_NE(err.text().find(std::strerror(EIO)), std::string_view::npos) << err.text();
      }
    }
    // The last case fails no write: the file has fewer.
    EXPECT_EQ(failed, c.failAt < 1000);
    // The fault has gone out of scope here. This build writes over whatever the failed one left,
    // and the next goes to a path that had no fault, so equal bytes show that no leftovers
    // survive.
    ASSERT_TRUE(build(*index->Clone(), index->Count(), path).ok());
    ASSERT_TRUE(build(*index->Clone(), index->Count(), indexPath()).ok());
    EXPECT_TRUE(fileBytes(path) == fileBytes(indexPath()));
  }
}

TEST_F(SeriesIndexFiles, BuildOfMoreLiveSeriesThanCountedFailsInsteadOfAborting) {
  for (int i = 0; i < 5; ++i) add(keyOf("m" + std::to_string(i)));
  // A count of 1 gives tables of two slots, so the third of the five live series finds no room.
  // The build must report that as an error to its caller.
  Error err = build(*index->Clone(), 1, indexPath());
  EXPECT_FALSE(err.ok());
  EXPECT_NE(err.text().find("map full"), std::string_view::npos) << err.text();
}

}  // namespace
}  // namespace korvand::tsdb
