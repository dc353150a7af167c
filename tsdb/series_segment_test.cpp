/*
 * Exercises the append-only segment files that hold series entries, from pure byte rules up to
 * whole files on disk. The first tests check sizes, offsets, names, entries and headers on plain
 * strings. The file tests then create a segment, call InitForWrite before appending, flush or
 * close so that scans see the entries, and reopen the file to check what survived. Damage is
 * simulated by overwriting bytes of a closed file, and compaction runs against a SeriesIndex that
 * decides which series are live. Positions build on a 5-byte header, a 9-byte flag and ID, and a
 * key after inserts.
 */
#include "tsdb/series_segment.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tsdb/errors.h"
#include "tsdb/series_index.h"
#include "tsdb/series_key.h"
#include "tsdb/testing/builders.h"

namespace korvand::tsdb {
namespace {

using namespace testing;

namespace fs = std::filesystem;
using namespace std::string_literals;

// Owns a copy of the key, so a result stays usable after the segment it was read from is closed or
// destroyed, as in scan(*reopen(0)). The defaulted comparison lets whole scans be compared as
// vectors.
struct ScannedEntry {
  uint8_t flag;
  uint64_t id;
  int64_t offset;
  std::string key;
  friend bool operator==(const ScannedEntry&, const ScannedEntry&) = default;
};

// Returning an empty Error from the callback lets the iteration go on to the next entry. A failed
// iteration is reported, but the entries gathered up to then are still returned.
std::vector<ScannedEntry> scan(const SeriesSegment& segment) {
  std::vector<ScannedEntry> entries;
  Error err = segment.ForEachEntry([&](uint8_t flag, uint64_t id, int64_t offset, std::string_view key) {
    entries.push_back({flag, id, offset, std::string(key)});
    return Error{};
  });
  EXPECT_TRUE(err.ok()) << err.text();
  return entries;
}

// Rules of sizes, offsets and names.

TEST(SeriesSegmentRules, NominalSizes) {
  // The size doubles with each ID from 4 MiB and stays at 256 MiB from ID 6 on: 4194304 << 6 =
  // 268435456. The IDs 1000 and 65535 check that the cap also holds where a plain shift would
  // overflow.
  const std::pair<uint16_t, uint32_t> cases[] = {
      {0, 4194304},  {1, 8388608},    {2, 16777216},   {3, 33554432},
      {4, 67108864}, {5, 134217728}, {6, 268435456}, {1000, 268435456}, {65535, 268435456},
  };
  for (auto [id, size] : cases) EXPECT_EQ(SeriesSegmentSize(id), size) << id;
}

TEST(SeriesSegmentRules, OffsetsJoinAndSplit) {
  // The segment ID sits above the low 32 bits, which hold the position within the segment. Even
  // the largest pair needs just 48 bits, so the signed result stays positive.
  EXPECT_EQ(JoinSeriesOffset(3, 100), 3 * (int64_t{1} << 32) + 100);
  EXPECT_EQ(SplitSeriesOffset(JoinSeriesOffset(3, 100)), (std::pair<uint16_t, uint32_t>{3, 100}));
  EXPECT_EQ(SplitSeriesOffset(JoinSeriesOffset(65535, 0xffffffff)), (std::pair<uint16_t, uint32_t>{65535, 0xffffffff}));
  EXPECT_EQ(JoinSeriesOffset(0, 0), 0);
}

TEST(SeriesSegmentRules, FileNames) {
  // Names are read as hexadecimal in either case, and the value is then cut to 16 bits: 1000a is
  // 65546, which leaves 65546 - 65536 = 10.
  const std::pair<std::string_view, int> good[] = {{"00ff", 255}, {"FFFF", 65535}, {"1000a", 10}, {"0000", 0}};
  for (auto [name, id] : good) {
    auto parsed = ParseSeriesSegmentFilename(name);
    ASSERT_TRUE(parsed.has_value()) << name;
    EXPECT_EQ(*parsed, id) << name;
  }
  // Signs, a 0x prefix and suffixes are refused. The last name is 2^32, one more than 32 bits can
  // hold, so it fails instead of being cut to 0.
  for (std::string_view name : {"index", "0000.initializing", "", "+1", "0x1", "100000000"}) {
    EXPECT_FALSE(ParseSeriesSegmentFilename(name).has_value()) << name;
  }
  EXPECT_EQ(ParseSeriesSegmentFilename("index").error().text(), "strconv.ParseUint: parsing \"index\": invalid syntax");
}

TEST(SeriesSegmentRules, EntryReading) {
  const std::string key = keyOf("cpu", {models::newTag("host", "a")});
  // The expected size is the number of bytes the entry takes up. Input that gives no complete
  // entry is expected as flag 0, ID 0, no key and size 1.
  struct Case {
    std::string label;
    std::string bytes;
    uint8_t flag;
    uint64_t id;
    std::string key;
    int64_t size;
  };
  const Case cases[] = {
      {"insert", entryOf(1, 7, key) + "next", 1, 7, key, 9 + 16},
      {"tombstone", entryOf(2, 7) + "next", 2, 7, "", 9},
      {"end of log", std::string(20, '\0'), 0, 0, "", 1},
      {"unknown flag", "\x03" + std::string(20, '\x01'), 0, 0, "", 1},
      {"empty", "", 0, 0, "", 1},
      {"cut inside the id", entryOf(2, 7).substr(0, 5), 0, 0, "", 1},
      {"key past the end", entryOf(1, 7, key).substr(0, 20), 0, 0, "", 1},
  };
  // The trailing "next" in the first two cases must not count towards the size: the insert takes 9
  // + 16 = 25 bytes and the tombstone 9. Cutting that insert to 20 bytes leaves 11 of its 16 key
  // bytes, which must not come back as a shorter key.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SeriesEntry entry = ReadSeriesEntry(c.bytes);
    EXPECT_EQ(entry.flag, c.flag);
    EXPECT_EQ(entry.id, c.id);
    EXPECT_EQ(entry.key, c.key);
    EXPECT_EQ(entry.size, c.size);
    // A null data pointer, not mere emptiness, marks an entry without a key, and comparing with ""
    // above cannot tell the two apart.
    if (c.flag != 1) {
      EXPECT_EQ(entry.key.data(), nullptr);
    }
  }
  EXPECT_TRUE(IsValidSeriesEntryFlag(1));
  EXPECT_TRUE(IsValidSeriesEntryFlag(2));
  EXPECT_FALSE(IsValidSeriesEntryFlag(0));
  EXPECT_FALSE(IsValidSeriesEntryFlag(3));
}

TEST(SeriesSegmentRules, AppendEntryWritesKeysForInsertsOnly) {
  // The ID is written big-endian in eight bytes, so 0x0102 ends in 01 02. The s suffix matters:
  // without it the literal would end at its first zero byte.
  EXPECT_EQ(entryOf(2, 0x0102, "ignored"), "\x02\0\0\0\0\0\0\x01\x02"s);
  EXPECT_EQ(entryOf(1, 1, "\x01z"s), "\x01\0\0\0\0\0\0\0\x01\x01z"s);
  // An invalid flag ends the process, so the check needs a death test, which runs the statement in
  // a child process and matches its error output.
  EXPECT_DEATH(entryOf(3, 1), "unreachable: invalid flag: 3");
}

// Headers that fail the same way whether read from bytes or opened as a file.
struct HeaderFailure {
  std::string bytes;
  // Null where the test checks the text alone, as for the end-of-input errors.
  const ErrorDef* identity;
  std::string_view text;
};
// The text depends on where the input stops: nothing at all gives EOF, part of the four magic
// bytes gives unexpected EOF, and a complete magic without its version byte gives EOF again.
const HeaderFailure headerFailures[] = {
    {"", nullptr, "EOF"},
    {"SSE", nullptr, "unexpected EOF"},
    {"SSEG", nullptr, "EOF"},
    {"SSEX\x01", &ErrInvalidSeriesSegment, "invalid series segment"},
};

// Checks the exact text and, where one is given, the error's identity, which callers can test
// without relying on the wording.
void expectFailure(const Error& err, const HeaderFailure& want) {
  EXPECT_EQ(err.text(), want.text) << want.bytes;
  if (want.identity) {
    EXPECT_TRUE(err.is(*want.identity));
  }
}

TEST(SeriesSegmentRules, HeaderReading) {
  for (const auto& c : headerFailures) {
    auto header = ReadSeriesSegmentHeader(c.bytes);
    ASSERT_FALSE(header.has_value()) << c.bytes;
    expectFailure(header.error(), c);
  }
  // Reading the header accepts version 7 and ignores the bytes after it. Refusing a version is
  // left to Open, which is why the version failure is added in OpenRefusesBadHeaders and is not in
  // the shared table.
  auto header = ReadSeriesSegmentHeader("SSEG\x07rest");
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->Version, 7);
  std::string written;
  EXPECT_EQ(SeriesSegmentHeader{}.WriteTo(written), 5);
  EXPECT_EQ(written, "SSEG\x01");
}

// Segment files on disk follow.

class SeriesSegmentFiles : public ::testing::Test {
 protected:
  // The process ID keeps test processes that run at the same time out of each other's directory.
  // Within one process the tests share the path, so SetUp has to clear it.
  fs::path dir = fs::path(::testing::TempDir()) / ("segment." + std::to_string(::getpid()));
  // Removes leftovers before creating the directory, so a test may call it again to start a
  // further case from an empty one.
  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string pathOf(std::string_view name) const { return (dir / name).string(); }

  // Gives null after a failed creation, so a caller can assert on the pointer before using it. The
  // error in the message is evaluated just when the check fails, so a successful result is never
  // asked for its error.
  SeriesSegmentPtr create(uint16_t id, std::string_view name = "0000") {
    auto segment = CreateSeriesSegment(id, pathOf(name));
    EXPECT_TRUE(segment.has_value()) << segment.error().text();
    return segment ? *segment : nullptr;
  }
  // Returns the joined offset, with the segment ID in its upper bits, so it equals the position in
  // the file just for segment 0. A failure gives 0, which cannot be an entry's position because
  // the header lies there.
  static int64_t write(SeriesSegment& segment, std::string_view entry) {
    auto offset = segment.WriteLogEntry(entry);
    EXPECT_TRUE(offset.has_value()) << offset.error().text();
    return offset.value_or(0);
  }
  // Opens for reading; appends need InitForWrite on the result as well. The ID comes from the
  // caller and not from the name, so a file such as 0000.compacting can be opened as segment 0.
  SeriesSegmentPtr reopen(uint16_t id, std::string_view name = "0000") {
    auto segment = std::make_shared<SeriesSegment>(id, pathOf(name));
    Error err = segment->Open();
    EXPECT_TRUE(err.ok()) << err.text();
    return segment;
  }
  // Opening for both input and output keeps the rest of the file, where output alone would
  // truncate it. The bytes reach the file when the stream is destroyed on return, so a reopen
  // afterwards sees them.
  void overwrite(std::string_view name, int64_t at, std::string_view bytes) {
    std::fstream f(pathOf(name), std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(at);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
};

TEST_F(SeriesSegmentFiles, FreshSegment) {
  for (uint16_t id : {0, 3}) {
    SCOPED_TRACE(id);
    auto segment = create(id, id == 0 ? "0000" : "0003");
    ASSERT_TRUE(segment);
    EXPECT_FALSE(fs::exists(pathOf(id == 0 ? "0000.initializing" : "0003.initializing")));
    EXPECT_EQ(fs::file_size(segment->Path()), SeriesSegmentSize(id));
    EXPECT_TRUE(scan(*segment).empty());
    EXPECT_EQ(segment->MaxSeriesID(), 0u);
    // A new segment has room, yet it refuses entries until InitForWrite has set up its writer.
    EXPECT_FALSE(segment->CanWrite(entryOf(2, 1)));
    ASSERT_TRUE(segment->InitForWrite().ok());
    EXPECT_EQ(segment->Size(), 5);
    // The first entry follows the 5-byte header. For segment 3 the expected offset is 3 * 2^32 +
    // 5.
    EXPECT_EQ(write(*segment, entryOf(2, 1)), JoinSeriesOffset(id, 5));
    EXPECT_TRUE(segment->Close().ok());
  }
}

TEST_F(SeriesSegmentFiles, LifecycleAppendScanReopen) {
  auto segment = create(0);
  ASSERT_TRUE(segment->InitForWrite().ok());
  const std::string cpu = keyOf("cpu", {models::newTag("host", "a")});
  const std::string mem = keyOf("mem");
  const int64_t first = write(*segment, entryOf(1, 1, cpu));
  // An insert formed in the write buffer is the same entry.
  auto inserted = segment->WriteInsertEntry(9, mem);
  ASSERT_TRUE(inserted.has_value());
  const int64_t second = *inserted;
  const int64_t third = write(*segment, entryOf(2, 1));
  // The positions add up from the entry lengths: 5 for the header, 5 + 25 = 30 after the cpu
  // insert, and 30 + 9 + 7 = 46 after the mem insert with its 7-byte key.
  EXPECT_EQ(first, 5);
  EXPECT_EQ(second, 5 + 9 + 16);
  EXPECT_EQ(third, second + 9 + static_cast<int64_t>(mem.size()));

  // Unflushed entries are not in the file yet.
  EXPECT_TRUE(scan(*segment).empty());
  ASSERT_TRUE(segment->Flush().ok());
  const std::vector<ScannedEntry> want = {{1, 1, first, cpu}, {1, 9, second, mem}, {2, 1, third, ""}};
  EXPECT_EQ(scan(*segment), want);
  // IDs are appended behind those passed in, in log order and from inserts alone. The tombstone of
  // series 1 does not take its ID out again, so a caller must consult the index to learn what is
  // deleted.
  EXPECT_EQ(segment->AppendSeriesIDs({42}), (std::vector<uint64_t>{42, 1, 9}));
  EXPECT_EQ(segment->MaxSeriesID(), 9u);

  SeriesSegmentList list = {segment};
  // Key lookups take the offset of the key, not of the entry, hence the 9 bytes added for flag and
  // ID. An offset in a segment that the list lacks gives a null view.
  EXPECT_EQ(ReadSeriesKeyFromSegments(list, second + 9), mem);
  EXPECT_EQ(ReadSeriesKeyFromSegments(list, JoinSeriesOffset(1, 14)).data(), nullptr);
  EXPECT_EQ(FindSegment(list, 0), segment.get());
  EXPECT_EQ(FindSegment(list, 1), nullptr);

  // Ends writing while the mapping stays, so both kinds of append are refused but scans go on.
  // Close then drops the mapping too, and Data becomes empty.
  ASSERT_TRUE(segment->CloseForWrite().ok());
  auto refused = segment->WriteLogEntry(entryOf(2, 9));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is(ErrSeriesSegmentNotWritable));
  auto refusedInsert = segment->WriteInsertEntry(17, mem);
  ASSERT_FALSE(refusedInsert.has_value());
  EXPECT_TRUE(refusedInsert.error().is(ErrSeriesSegmentNotWritable));
  EXPECT_EQ(scan(*segment), want);  // still mapped and readable
  ASSERT_TRUE(segment->Close().ok());
  EXPECT_TRUE(segment->Data().empty());

  auto again = reopen(0);
  EXPECT_EQ(scan(*again), want);
  ASSERT_TRUE(again->InitForWrite().ok());
  // InitForWrite finds the append position again from the entries in the file: the tombstone at 46
  // takes 9 bytes, so writing resumes at 55.
  EXPECT_EQ(again->Size(), third + 9);
  EXPECT_EQ(write(*again, entryOf(2, 9)), third + 9);
}

TEST_F(SeriesSegmentFiles, CanWriteAtTheExactBoundary) {
  auto segment = create(0);
  ASSERT_TRUE(segment->InitForWrite().ok());
  const uint32_t nominal = SeriesSegmentSize(0);
  uint64_t id = 1;
  // Large entries bring the segment close to full quickly. The 70000 left as a limit is more than
  // one such entry needs, so no write in this loop can run out of room.
  while (nominal - segment->Size() > 70000) {
    write(*segment, entryOf(1, id, keyOf(std::string(60000, static_cast<char>('a' + id % 26)))));
    ++id;
  }
  const int64_t room = nominal - segment->Size();
  // The one name length whose entry fills the room exactly.
  std::string last, lastKey;
  // The entry is longer than its name by the flag, the ID and the key's own framing, so the search
  // starts 20 bytes below the room and grows one byte at a time. The assertion inside ends it
  // should no length fit.
  for (auto length = static_cast<std::size_t>(room - 20); last.size() != static_cast<std::size_t>(room); ++length) {
    ASSERT_LT(length, static_cast<std::size_t>(room));
    lastKey = keyOf(std::string(length, 'z'));
    last = entryOf(1, id, lastKey);
  }
  // One byte too many must be refused and an exact fit accepted, which pins the comparison in
  // CanWrite to "at most the room left".
  EXPECT_FALSE(segment->CanWrite(last + "x"));
  EXPECT_TRUE(segment->CanWrite(last));
  // Formed in the buffer or handed over whole, the entry that fills the
  // room exactly is taken.
  ASSERT_TRUE(segment->WriteInsertEntry(id, lastKey).has_value());
  EXPECT_EQ(segment->Size(), nominal);
  EXPECT_FALSE(segment->CanWrite(entryOf(2, 1)));
  auto refused = segment->WriteLogEntry(entryOf(2, 1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is(ErrSeriesSegmentNotWritable));
  auto refusedInsert = segment->WriteInsertEntry(id + 1, keyOf("m"));
  ASSERT_FALSE(refusedInsert.has_value());
  EXPECT_TRUE(refusedInsert.error().is(ErrSeriesSegmentNotWritable));
  // Refused appends must leave the position where it was.
  EXPECT_EQ(segment->Size(), nominal);
  ASSERT_TRUE(segment->Close().ok());

  // A full segment has no zero byte after its last entry: the scan ends at the file's end.
  auto full = reopen(0);
  auto entries = scan(*full);
  // IDs run from 1 without gaps and the last insert used the current one, so the count of entries
  // equals id.
  ASSERT_EQ(entries.size(), id);
  EXPECT_EQ(entries.back().id, id);
  ASSERT_TRUE(full->InitForWrite().ok());
  EXPECT_EQ(full->Size(), nominal);
}

TEST_F(SeriesSegmentFiles, OpenRefusesBadHeaders) {
  std::vector<HeaderFailure> cases(std::begin(headerFailures), std::end(headerFailures));
  cases.push_back({"SSEG\x02", &ErrInvalidSeriesSegmentVersion, "invalid series segment version"});
  for (const auto& c : cases) {
    // The temporary stream is destroyed at the end of this statement, which puts the bytes in the
    // file before Open reads it.
    std::ofstream(pathOf("0001"), std::ios::binary | std::ios::trunc) << c.bytes;
    SeriesSegment segment(1, pathOf("0001"));
    expectFailure(segment.Open(), c);
    EXPECT_TRUE(segment.Data().empty());
  }
  // A segment that was never opened cannot find its end: no append may land on its header.
  auto created = create(3, "0003");
  SeriesSegment unopened(3, pathOf("0003"));
  EXPECT_FALSE(unopened.InitForWrite().ok());
  EXPECT_FALSE(unopened.CanWrite(entryOf(2, 1)));
  // Reads the header through the other segment's mapping to show that the refused InitForWrite
  // left it intact.
  EXPECT_EQ(ReadSeriesSegmentHeader(created->Data()).value().Version, 1);
  SeriesSegment missing(2, pathOf("0002"));
  EXPECT_FALSE(missing.Open().ok());
}

TEST_F(SeriesSegmentFiles, CreateRemovesItsTemporaryFileWhenAStepFails) {
  // A directory in the way makes the rename fail.
  fs::create_directories(dir / "0000" / "occupied");
  auto segment = CreateSeriesSegment(0, pathOf("0000"));
  ASSERT_FALSE(segment.has_value());
  EXPECT_NE(segment.error().text().find("rename"), std::string_view::npos);
  EXPECT_FALSE(fs::exists(pathOf("0000.initializing")));
}

// After a crash the last entry may be torn: its flag is on disk and some of
// its bytes are not. Reopening for appends must drop it, not append after it.
TEST_F(SeriesSegmentFiles, TornLastEntryIsDroppedAndOverwritten) {
  const std::string key = keyOf("cpu", {models::newTag("host", "server-01")});
  const std::string torn = entryOf(1, 3, key);
  struct Case {
    std::string label;
    std::string bytes;  // what reached the disk of the last entry
  };
  // What follows these bytes in the file is still zero, so a lost part reads as zeros. With half
  // its ID lost, the entry for series 3 reads as ID 0, since the low byte of a big-endian ID comes
  // last.
  const Case cases[] = {
      {"key lost", torn.substr(0, 9)},
      {"id half lost", torn.substr(0, 5)},
      {"key tail lost", torn.substr(0, 9 + 8)},
      {"flag only", torn.substr(0, 1)},
      {"tombstone without id", "\x02"s},
      {"key runs past the file", "\x01\0\0\0\0\0\0\0\x03\xff\xff\xff\x0f"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Starts each case in an empty directory, as the fixture does this just once per test.
    SetUp();
    auto segment = create(0);
    ASSERT_TRUE(segment->InitForWrite().ok());
    write(*segment, entryOf(1, 1, keyOf("mem")));
    const int64_t tornAt = write(*segment, entryOf(2, 1));
    ASSERT_TRUE(segment->Close().ok());
    // The damage goes directly behind the last whole entry: the mem insert takes 5 to 20, the
    // tombstone 21 to 29, so the torn entry starts at 30.
    const int64_t tornPosition = tornAt + 9;
    overwrite("0000", tornPosition, c.bytes);

    auto reopened = reopen(0);
    ASSERT_TRUE(reopened->InitForWrite().ok());
    EXPECT_EQ(reopened->Size(), tornPosition);
    // A shorter entry than the torn one, so torn bytes would show after it.
    EXPECT_EQ(write(*reopened, entryOf(2, 9)), tornPosition);
    ASSERT_TRUE(reopened->Close().ok());

    auto entries = scan(*reopen(0));
    // The insert, the first tombstone and the new one. A leftover byte of the torn entry after
    // position 39 could show up as a further entry or fail the scan.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[2], (ScannedEntry{2, 9, tornPosition, ""}));
  }
}

TEST_F(SeriesSegmentFiles, StaleBytesBehindTheEndOfTheLogAreZeroed) {
  // The log ends at a zero byte, but a damaged file holds a whole tombstone
  // further on. Appends that close the gap must not bring it to life.
  auto segment = create(0);
  ASSERT_TRUE(segment->InitForWrite().ok());
  const std::string first = entryOf(1, 1, keyOf("mem"));
  const int64_t end = write(*segment, first) + static_cast<int64_t>(first.size());
  ASSERT_TRUE(segment->Close().ok());
  // The filler is as long as the gap: the log ends at 21, the filler takes 21 to 29, and the stale
  // tombstone starts at 30. Once the filler is written, no zero byte would stop a scan from
  // reaching it.
  const std::string filler = entryOf(2, 17);
  overwrite("0000", end + static_cast<int64_t>(filler.size()), entryOf(2, 1));

  auto reopened = reopen(0);
  ASSERT_TRUE(reopened->InitForWrite().ok());
  EXPECT_EQ(reopened->Size(), end);
  EXPECT_EQ(write(*reopened, filler), end);
  ASSERT_TRUE(reopened->Close().ok());

  auto entries = scan(*reopen(0));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1], (ScannedEntry{2, 17, end, ""}));
}

TEST_F(SeriesSegmentFiles, StaleBytesAnywhereBehindTheEndAreZeroed) {
  // A fresh segment is mostly holes; stale bytes may sit in a stretch of
  // data far beyond them, up to the segment's last bytes.
  const std::string stale = entryOf(2, 1);
  const int64_t nominal = SeriesSegmentSize(0);
  // The offsets cover a 4096-byte boundary, a point far into the file, an entry that straddles a
  // boundary with 3 bytes before it and 6 after, and the last 9 bytes of the segment.
  for (const int64_t at : {int64_t{4096}, int64_t{1} << 20, nominal - 2 * 4096 - 3, nominal - 9}) {
    SCOPED_TRACE(at);
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto segment = create(0);
    ASSERT_TRUE(segment->InitForWrite().ok());
    const std::string first = entryOf(1, 1, keyOf("mem"));
    const int64_t end = write(*segment, first) + static_cast<int64_t>(first.size());
    ASSERT_TRUE(segment->Close().ok());
    overwrite("0000", at, stale);

    auto reopened = reopen(0);
    ASSERT_TRUE(reopened->InitForWrite().ok());
    EXPECT_EQ(reopened->Size(), end);
    ASSERT_TRUE(reopened->Close().ok());

    // The file is read directly because a scan stops at the first zero byte and would miss stale
    // bytes beyond it. The buffer starts as x, so a failed read cannot pass for zeros.
    std::ifstream in(pathOf("0000"), std::ios::binary);
    std::string bytes(stale.size(), 'x');
    in.seekg(at);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    EXPECT_EQ(bytes, std::string(stale.size(), '\0'));
    // Clearing the tail must leave the file at its nominal size.
    EXPECT_EQ(fs::file_size(pathOf("0000")), static_cast<std::uintmax_t>(nominal));
  }
}

TEST_F(SeriesSegmentFiles, CloneSharesTheMappingWithoutAWriter) {
  auto segment = create(0);
  ASSERT_TRUE(segment->InitForWrite().ok());
  write(*segment, entryOf(1, 1, keyOf("a")));
  ASSERT_TRUE(segment->Flush().ok());
  auto clones = CloneSeriesSegments({segment});
  ASSERT_EQ(clones.size(), 1u);
  auto& clone = *clones[0];
  // Equal pointers show that the clone uses the same mapping and not a copy, which is why a flush
  // of the original becomes visible to it.
  EXPECT_EQ(clone.Data().data(), segment->Data().data());
  EXPECT_EQ(clone.Size(), segment->Size());
  EXPECT_FALSE(clone.CanWrite(entryOf(2, 1)));
  // Entries appended after the clone was taken are visible to its scans.
  write(*segment, entryOf(1, 2, keyOf("b")));
  ASSERT_TRUE(segment->Flush().ok());
  EXPECT_EQ(scan(clone).size(), 2u);
  // The reference clone must not be used after this line.
  clones.clear();  // dropping a clone leaves the origin's mapping alone
  EXPECT_EQ(scan(*segment).size(), 2u);
}

class SeriesSegmentCompaction : public SeriesSegmentFiles {
 protected:
  // Fills segment 0 with inserts of IDs 1..n, indexed as live.
  void fill(SeriesSegment& segment, SeriesIndex& index, const std::vector<std::size_t>& nameLengths) {
    ASSERT_TRUE(segment.InitForWrite().ok());
    uint64_t id = 0;
    for (std::size_t length : nameLengths) {
      const std::string key = keyOf(std::string(length, static_cast<char>('a' + id % 26)));
      ++id;
      index.Insert(key, id, write(segment, entryOf(1, id, key)));
    }
    ASSERT_TRUE(segment.Flush().ok());
  }
};

TEST_F(SeriesSegmentCompaction, DropsDeletedSeriesAndTruncates) {
  auto segment = create(0);
  SeriesIndex index(pathOf("index"));
  ASSERT_TRUE(index.Open().ok());
  fill(*segment, index, {10, 20, 30});
  write(*segment, entryOf(2, 2));
  ASSERT_TRUE(segment->Flush().ok());
  // The index has to agree with the tombstone in the log, or compaction fails as in the next test.
  index.Delete(2);

  ASSERT_TRUE(segment->CompactToPath(pathOf("0000.compacting"), index).ok());
  auto compacted = reopen(0, "0000.compacting");
  auto entries = scan(*compacted);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, 1u);
  EXPECT_EQ(entries[1].id, 3u);
  EXPECT_EQ(entries[1].key, keyOf(std::string(30, 'c')));
  // The header and the entries of series 1 and 3 remain, 10 + 13 and 30 + 13 bytes long. Both the
  // insert and the tombstone of series 2 are gone, and the file ends at its last entry, not at the
  // nominal size.
  EXPECT_EQ(fs::file_size(pathOf("0000.compacting")), static_cast<uintmax_t>(5 + 23 + 43));
}

TEST_F(SeriesSegmentCompaction, TombstoneOfALiveSeriesFails) {
  auto segment = create(0);
  SeriesIndex index(pathOf("index"));
  ASSERT_TRUE(index.Open().ok());
  fill(*segment, index, {10});
  // The log deletes series 1 while the index still holds it as live, and compaction must report
  // that contradiction instead of choosing a side.
  write(*segment, entryOf(2, 1));
  ASSERT_TRUE(segment->Flush().ok());
  Error err = segment->CompactToPath(pathOf("0000.compacting"), index);
  EXPECT_EQ(err.text(), "[series id 1]: tombstone entry but exists in index");
}

// A compacted file that ends exactly on a page boundary: the mapping is
// nominal-sized, and touching the byte after the file's end would fault.
TEST_F(SeriesSegmentCompaction, ScanOfAPageMultipleFileStopsAtItsEnd) {
  const auto pageSize = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  auto segment = create(0);
  SeriesIndex index(pathOf("index"));
  ASSERT_TRUE(index.Open().ok());
  // Entries of a name of L < 120 bytes are L + 13 bytes long.
  std::vector<std::size_t> lengths;
  std::size_t used = 5;
  // Each 87-byte name adds 87 + 13 = 100 bytes. The loop leaves 31 to 130 bytes, so the last name
  // is 18 to 117 bytes long and stays under the 120 for which the formula holds. With 4096-byte
  // pages, 81 such entries reach 8105 and the last name gets 8192 - 8105 - 13 = 74.
  while (2 * pageSize - used > 130) {
    lengths.push_back(87);
    used += 100;
  }
  lengths.push_back(2 * pageSize - used - 13);
  fill(*segment, index, lengths);
  ASSERT_EQ(static_cast<std::size_t>(segment->Size()), 2 * pageSize);

  ASSERT_TRUE(segment->CompactToPath(pathOf("0000.compacting"), index).ok());
  EXPECT_EQ(fs::file_size(pathOf("0000.compacting")), 2 * pageSize);
  auto compacted = reopen(0, "0000.compacting");
  // Data must cover the file's real length and not the nominal size, since readers take their
  // limit from it.
  EXPECT_EQ(compacted->Data().size(), 2 * pageSize);
  EXPECT_EQ(scan(*compacted).size(), lengths.size());
  EXPECT_EQ(compacted->MaxSeriesID(), lengths.size());
  EXPECT_TRUE(compacted->Slice(static_cast<uint32_t>(2 * pageSize)).empty());
  EXPECT_TRUE(compacted->Slice(static_cast<uint32_t>(3 * pageSize)).empty());
  SeriesSegmentList list = {compacted};
  // Four bytes before the end lies inside the last key, where no key starts. The lookup must give
  // a null view and not follow a length beyond the file.
  EXPECT_EQ(ReadSeriesKeyFromSegments(list, JoinSeriesOffset(0, static_cast<uint32_t>(2 * pageSize - 4))).data(),
            nullptr);
}

}  // namespace
}  // namespace korvand::tsdb
