// The index builder: a complete index file from the segment logs, its two
// tables filled by Robin Hood insertion in log order.
//
// Placement is where the time goes: inserted one by one, every entry lands
// in a random slot of a table of megabytes, a cache miss each. So each
// table is cut into blocks of a thousand slots, small enough to stay in
// the processor's nearest caches, and the entries are sorted by the block
// of their home slot (a stable counting sort: each block keeps them in log
// order). A block is then filled on its own, in a small array, and goes
// out in file form through a write buffer that stays in the cache too, so
// the tables never exist whole in memory.
//
// That gives the same bytes as one-by-one insertion: an entry's walk only
// ever moves right, and what happens inside a block depends on nothing
// but its own entries and on the entries that walk in across its left
// edge, at the moment they do. A block's fill therefore replays its own
// entries merged, in log order, with the ones that crossed over from the
// block before it; those that cross its right edge go on to the next
// block. The last block's crossings wrap around into the first, which is
// filled again with them, and so on until nothing changes.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pkg/binaryutil/binaryutil.h"
#include "pkg/mmap/large.h"
#include "tsdb/errors.h"
#include "tsdb/files.h"
#include "tsdb/series_index.h"

namespace korvand::tsdb {

using binaryutil::putUint64;

namespace {

constexpr uint64_t entriesPerCancelCheck = 1000;
// Ends the scan at the first entry logged after the snapshot; not a failure.
const ErrorDef pastSnapshot{"past the snapshot"};

using LiveInsert = SeriesPartitionCompactor::LiveInsert;
constexpr std::size_t pendingDepth = 16;

// Slots per block: a block's slots (24 bytes each while it is filled) and
// its entries fit the processor's first or second cache level.
constexpr int64_t blockSlots = 1024;

// A slot while its block is filled: the pair as the file holds it, and the
// resident's distance from its home slot. Empty while the offset is 0.
struct Resident {
  uint64_t first;
  uint64_t second;
  int64_t distance;
};

// An entry that walks into a block across its left edge: when (its place
// in log order), what, and how far from home it is at the block's first slot.
struct Crossing {
  uint64_t time;
  uint64_t first;
  uint64_t second;
  int64_t distance;
  friend bool operator==(const Crossing&, const Crossing&) = default;
};

// An entry of one block, in the block's run of the sorted entries: its
// place in log order and its home slot within the block share a word.
struct BlockEntry {
  uint64_t timeAndHome;  // time << homeBits | home
  uint64_t first;
  uint64_t second;
};
constexpr int homeBits = 10;
static_assert(blockSlots == int64_t{1} << homeBits);

// Large-table memory, or a loud stop: a build cannot go on without it.
void* allocateOrDie(std::size_t bytes) {
  void* block = mmap::AllocateUninitialized(bytes);
  if (block == nullptr) {
    std::fprintf(stderr, "series index build: out of memory for %zu bytes\n", bytes);
    std::abort();
  }
  return block;
}

// Large-table memory for n values of T whose contents start unspecified.
template <typename T>
class Scratch {
 public:
  explicit Scratch(std::size_t n) : n_(n), data_(static_cast<T*>(allocateOrDie(n * sizeof(T)))) {}
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() { mmap::ReleaseBlock(data_, n_ * sizeof(T)); }
  T* data() const { return data_; }
  T& operator[](std::size_t i) const { return data_[i]; }

 private:
  std::size_t n_;
  T* data_;
};

}  // namespace

// The file's bytes on their way out, through a buffer of a few blocks'
// slots that stays in the cache: a run of consecutive bytes goes out in
// one write when the buffer is full or when the next bytes go elsewhere.
// After a failed write nothing more is written.
class SeriesPartitionCompactor::TableWriter {
 public:
  static constexpr std::size_t bufferBytes = 16 * blockSlots * SeriesIndexElemSize;

  TableWriter(int fd, const std::string& path) : fd_(fd), path_(path), buffer_(bufferBytes) {}

  // Room for `bytes` (at most bufferBytes) to go at `offset` in the file.
  char* reserve(int64_t offset, std::size_t bytes) {
    if (used_ > 0 && (start_ + static_cast<int64_t>(used_) != offset || used_ + bytes > bufferBytes)) (void)flush();
    if (used_ == 0) start_ = offset;
    char* at = buffer_.data() + used_;
    used_ += bytes;
    return at;
  }

  Error flush() {
    if (used_ > 0 && !err_) err_ = writeAllAt(fd_, {buffer_.data(), used_}, start_, path_);
    used_ = 0;
    return err_;
  }

 private:
  int fd_;
  const std::string& path_;
  Scratch<char> buffer_;
  int64_t start_ = 0;
  std::size_t used_ = 0;
  Error err_;
};

namespace {

using TableWriter = SeriesPartitionCompactor::TableWriter;

// One table of the file being built. OffsetFirst: slots are (offset, ID)
// as in the key table, else (ID, offset) as in the ID table.
template <bool OffsetFirst>
class TableBuilder {
 public:
  // The table goes to `out` in file form, capacity × 16 bytes from `tableOffset` on.
  TableBuilder(int64_t capacity, TableWriter& out, int64_t tableOffset)
      : capacity_(capacity), out_(out), tableOffset_(tableOffset) {}

  // Robin Hood walk of the pair (first, second), starting `distance` slots
  // from its home at `position` of `slots`: at each slot, a free one (empty,
  // or holding this very entry: an offset names one) takes it; a resident
  // nearer its own home than the walker is to its home changes places with
  // it, and the walk goes on with the resident. With `wrap` the walk goes
  // round `slots` (a power of two of them, one of them free); without, a
  // walk past the last slot returns true with what walks on in the
  // arguments.
  static bool walk(Resident* slots, int64_t size, bool wrap, int64_t position, int64_t distance, uint64_t& first,
                   uint64_t& second, int64_t& outDistance) {
    for (;;) {
      if (position == size) {
        if (!wrap) {
          outDistance = distance;
          return true;
        }
        position = 0;
      }
      Resident& slot = slots[position];
      const uint64_t residentOffset = OffsetFirst ? slot.first : slot.second;
      if (residentOffset == 0 || residentOffset == (OffsetFirst ? first : second)) {
        slot = {first, second, distance};
        return false;
      }
      if (slot.distance < distance) {
        const Resident resident = slot;
        slot = {first, second, distance};
        first = resident.first;
        second = resident.second;
        distance = resident.distance;
      }
      ++position;
      ++distance;
    }
  }

  // Fills the table with the n entries in log order, getting each entry's
  // home hash, first and second from `entry(i)`; there are at most as many
  // entries as slots.
  template <typename EntryAt>
  void fill(std::size_t n, const EntryAt& entry, const std::vector<uint64_t>& blockCounts) {
    if (capacity_ <= blockSlots) return fillWhole(n, entry);
    const auto blocks = static_cast<std::size_t>(capacity_ / blockSlots);
    std::vector<uint64_t> starts(blocks + 1, 0);
    for (std::size_t b = 0; b < blocks; ++b) starts[b + 1] = starts[b] + blockCounts[b];
    if (starts[blocks] != n) return fillWhole(n, entry);  // counts that do not add up: do it the plain way

    // The stable counting sort by block.
    Scratch<BlockEntry> sorted(n == 0 ? 1 : n);
    {
      std::vector<uint64_t> next(starts.begin(), starts.end() - 1);
      for (std::size_t i = 0; i < n; ++i) {
        const auto [hash, first, second] = entry(i);
        const int64_t home = hash & (capacity_ - 1);
        sorted[next[static_cast<std::size_t>(home >> homeBits)]++] = {i << homeBits | (home & (blockSlots - 1)), first,
                                                                       second};
      }
    }

    // crossings[b]: what walks into block b from the one before it.
    std::vector<std::vector<Crossing>> crossings(blocks);
    std::vector<Crossing> leaving;
    // Empty between fills: emitting a block empties its slots.
    std::vector<Resident> slots(blockSlots, Resident{0, 0, 0});
    auto fillBlock = [&](std::size_t b) {
      leaving.clear();
      const BlockEntry* own = sorted.data() + starts[b];
      const BlockEntry* ownEnd = sorted.data() + starts[b + 1];
      const std::vector<Crossing>& entering = crossings[b];
      std::size_t e = 0;
      // In log order; an entry of the block's own goes before one that
      // walks in at the same moment (its own walk wrapped round the table).
      while (own != ownEnd || e < entering.size()) {
        uint64_t time, first, second;
        int64_t position, distance;
        if (own != ownEnd && (e == entering.size() || own->timeAndHome >> homeBits <= entering[e].time)) {
          time = own->timeAndHome >> homeBits, first = own->first, second = own->second;
          position = static_cast<int64_t>(own->timeAndHome & (blockSlots - 1)), distance = 0;
          ++own;
        } else {
          const Crossing& in = entering[e++];
          time = in.time, first = in.first, second = in.second, position = 0, distance = in.distance;
        }
        int64_t outDistance = 0;
        if (walk(slots.data(), blockSlots, false, position, distance, first, second, outDistance)) {
          leaving.push_back({time, first, second, outDistance});
        }
      }
      emit(slots.data(), static_cast<int64_t>(b) * blockSlots, blockSlots);
      for (Resident& slot : slots) slot.first = slot.second = 0;
    };

    for (std::size_t b = 0; b < blocks; ++b) {
      fillBlock(b);
      crossings[(b + 1) % blocks].swap(leaving);
    }
    // The first block was filled before the last one's crossings were
    // known: fill again, block after block, until one hands on what its
    // successor was filled with already. Each round settles at least one
    // more crossing, so the rounds are bounded; the bound only guards.
    std::size_t b = 0;
    bool changed = !crossings[0].empty();
    for (std::size_t round = 0; changed; ++round) {
      if (round > 4 * blocks) return fillWhole(n, entry);  // rewrites the whole table
      fillBlock(b);
      const std::size_t next = (b + 1) % blocks;
      changed = leaving != crossings[next];
      crossings[next].swap(leaving);
      b = next;
    }
  }

 private:
  // One-by-one placement over the whole table, for tables of one block.
  template <typename EntryAt>
  void fillWhole(std::size_t n, const EntryAt& entry) {
    std::vector<Resident> slots(static_cast<std::size_t>(capacity_), Resident{0, 0, 0});
    for (std::size_t i = 0; i < n; ++i) {
      auto [hash, first, second] = entry(i);
      int64_t unused = 0;
      walk(slots.data(), capacity_, true, hash & (capacity_ - 1), 0, first, second, unused);
    }
    emit(slots.data(), 0, capacity_);
  }

  // Writes slots [0, count) as the file's slots from `position` on.
  void emit(const Resident* slots, int64_t position, int64_t count) const {
    for (int64_t done = 0; done < count; done += blockSlots) {
      const int64_t chunk = std::min(blockSlots, count - done);
      char* out = out_.reserve(tableOffset_ + (position + done) * SeriesIndexElemSize,
                               static_cast<std::size_t>(chunk * SeriesIndexElemSize));
      for (int64_t i = done; i < done + chunk; ++i, out += SeriesIndexElemSize) {
        putUint64(out, slots[i].first);
        putUint64(out + 8, slots[i].second);
      }
    }
  }

  int64_t capacity_;
  TableWriter& out_;
  int64_t tableOffset_;
};

}  // namespace

void SeriesPartitionCompactor::insertKeyIDMap(TableWriter& out, int64_t tableOffset, int64_t capacity,
                                              std::span<const LiveInsert> live,
                                              const std::vector<uint64_t>& blockCounts) const {
  TableBuilder<true> builder(capacity, out, tableOffset);
  builder.fill(live.size(), [&](std::size_t i) {
    const LiveInsert& e = live[i];
    return std::array<uint64_t, 3>{static_cast<uint64_t>(e.keyHash), static_cast<uint64_t>(e.offset), e.id};
  }, blockCounts);
}

void SeriesPartitionCompactor::insertIDOffsetMap(TableWriter& out, int64_t tableOffset, int64_t capacity,
                                                 std::span<const LiveInsert> live,
                                                 const std::vector<uint64_t>& blockCounts) const {
  TableBuilder<false> builder(capacity, out, tableOffset);
  builder.fill(live.size(), [&](std::size_t i) {
    const LiveInsert& e = live[i];
    return std::array<uint64_t, 3>{static_cast<uint64_t>(e.idHash), e.id, static_cast<uint64_t>(e.offset)};
  }, blockCounts);
}

Error SeriesPartitionCompactor::compactIndexTo(const SeriesIndex& index, uint64_t seriesN,
                                               const SeriesSegmentList& segments, const std::string& path) const {
  SeriesIndexHeader header;
  header.Count = seriesN;
  header.Capacity = rhh::pow2(static_cast<int64_t>(seriesN * 100 / SeriesIndexLoadFactor));
  const int64_t tableSize = header.Capacity * SeriesIndexElemSize;
  const int64_t mask = header.Capacity - 1;
  const std::size_t blocks = header.Capacity > blockSlots ? static_cast<std::size_t>(header.Capacity / blockSlots) : 1;

  // The scan collects the live inserts in log order, and counts them by
  // the block of their home slot in each table; the deletion check waits
  // in a short queue, its look-up prefetched as the entry goes in.
  std::vector<LiveInsert, mmap::LargeAllocator<LiveInsert>> live;
  live.reserve(static_cast<std::size_t>(seriesN));
  std::vector<uint64_t> keyBlockCounts(blocks, 0), idBlockCounts(blocks, 0);
  std::array<LiveInsert, pendingDepth> pending{};
  std::size_t pendingStart = 0, pendingCount = 0;
  auto checkOldest = [&] {
    const LiveInsert& next = pending[pendingStart];
    pendingStart = (pendingStart + 1) % pendingDepth;
    --pendingCount;
    if (index.IsDeletedLogEntry(next.id, next.offset)) return;
    live.push_back(next);
    ++keyBlockCounts[static_cast<std::size_t>((next.keyHash & mask) / blockSlots)];
    ++idBlockCounts[static_cast<std::size_t>((next.idHash & mask) / blockSlots)];
  };

  // Entries logged after the snapshot belong to the next build.
  uint64_t entries = 0;
  for (const auto& segment : segments) {
    Error err = segment->ForEachEntry([&](uint8_t flag, uint64_t id, int64_t offset, std::string_view key) -> Error {
      if (offset > index.MaxOffset()) return pastSnapshot;
      if (++entries % entriesPerCancelCheck == 0 && cancel && cancel->closed()) {
        return ErrSeriesPartitionCompactionCancelled;
      }
      switch (flag) {
        case SeriesEntryInsertFlag: {
          header.MaxSeriesID = id;
          header.MaxOffset = offset;
          if (pendingCount == pendingDepth) checkOldest();
          pending[(pendingStart + pendingCount++) % pendingDepth] = {rhh::HashKey(key), rhh::HashUint64(id), id, offset};
          index.prefetchLogEntry(id, offset);
          return {};
        }
        case SeriesEntryTombstoneFlag:
          return {};
        default:
          return errorf("unexpected series partition log entry flag: {}", flag);
      }
    });
    if (err.is(pastSnapshot)) break;
    if (err) return err;
  }
  while (pendingCount > 0) checkOldest();

  // Every live series needs a slot of its own in each table; more of them
  // than counted means a damaged log.
  if (live.size() > static_cast<std::size_t>(header.Capacity)) {
    return Error::message("series index build: key/id map full");
  }

  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fileError("open", path);
  header.KeyIDMap = {SeriesIndexHeaderSize, tableSize};
  header.IDOffsetMap = {SeriesIndexHeaderSize + tableSize, tableSize};
  std::string head;
  header.WriteTo(head);
  Error err;
  {
    TableWriter out(fd, path);
    std::memcpy(out.reserve(0, head.size()), head.data(), head.size());
    insertKeyIDMap(out, header.KeyIDMap.Offset, header.Capacity, live, keyBlockCounts);
    insertIDOffsetMap(out, header.IDOffsetMap.Offset, header.Capacity, live, idBlockCounts);
    err = out.flush();
  }
  if (!err) err = syncFile(fd, path);
  if (::close(fd) != 0 && !err) err = fileError("close", path);
  return err;
}

}  // namespace korvand::tsdb
