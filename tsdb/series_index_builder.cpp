// The index builder: a complete index file from the segment logs, its two
// tables filled by Robin Hood insertion in log order.
//
// Placement is where the time goes: inserted one by one, every entry lands
// in a random slot of a table of megabytes, a cache miss each. So each
// table is cut into blocks of a thousand slots, small enough to stay in
// the processor's nearest caches, and the entries are sorted by the block
// of their home slot (a stable counting sort: each block keeps them in log
// order). A block is then filled on its own, in file form, right in a
// write buffer that stays in the cache too, so the tables never exist
// whole in memory; the buffers go to the file while the next blocks fill.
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
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "pkg/binaryutil/binaryutil.h"
#include "pkg/file/durable.h"
#include "pkg/mmap/large.h"
#include "tsdb/errors.h"
#include "tsdb/series_index.h"

namespace korvand::tsdb {

using binaryutil::putUint64;

namespace {

constexpr uint64_t entriesPerCancelCheck = 1000;
// Ends the scan at the first entry logged after the snapshot; not a failure.
const ErrorDef pastSnapshot{"past the snapshot"};

using LiveInsert = SeriesPartitionCompactor::LiveInsert;
constexpr std::size_t pendingDepth = 16;

// Slots per block: a block's slots (16 bytes each, and 8 for the distance
// from home while it is filled) and its entries fit the processor's first
// or second cache level.
constexpr int64_t blockSlots = 1024;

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

// Tables of at least this many slots are written by a thread of their
// own: below it, starting one costs more than it saves.
constexpr int64_t threadedSlots = 32 * blockSlots;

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

// The file's bytes on their way out, for one or more streams of them.
// Each stream gathers its bytes in a buffer of some blocks' slots, and a
// run of consecutive bytes is handed on when its buffer is full or when
// the next bytes go elsewhere. The runs are written by a thread of the
// writer's own while the next blocks are filled: taking fresh pages for a
// new file costs the system about as much time as filling them. A stream
// that finds no free buffer, and the final flush, write queued runs
// themselves rather than wait for that thread, so a busy machine that
// leaves it no processor makes the build no slower than writing in place.
//
// One run is written at a time, in the order they were handed on, so
// where a block is written twice the later bytes stay (and writers do not
// queue for the file's lock). After a failed write no further run is
// started.
class SeriesPartitionCompactor::TableWriter {
 public:
  static constexpr std::size_t bufferBytes = 8 * blockSlots * SeriesIndexElemSize;
  // One gathering, one being written and some queued.
  static constexpr std::size_t bufferCount = 4;

  // With `threaded`, a thread of the writer's own writes the runs too.
  TableWriter(int fd, const std::string& path, bool threaded)
      : fd_(fd), path_(path), memory_(bufferBytes * bufferCount) {
    for (std::size_t i = 0; i < bufferCount; ++i) free_.push_back(memory_.data() + i * bufferBytes);
    if (!threaded) return;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to be had: the streams write the runs themselves.
    }
  }
  TableWriter(const TableWriter&) = delete;
  TableWriter& operator=(const TableWriter&) = delete;
  ~TableWriter() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // Writes or waits until every run handed on is written; the first
  // error. Call it once every stream is done.
  Error flush() {
    std::unique_lock lock(mu_);
    while (!queue_.empty() || writing_) {
      if (!writeNext(lock)) changed_.wait(lock);
    }
    return err_;
  }

 private:
  friend class SeriesPartitionCompactor::TableStream;
  struct Run {
    char* data;
    int64_t start;
    std::size_t used;
  };

  // Queues `run` (or just gives its buffer back when it is empty; nothing
  // when it has none) and returns a free buffer, writing queued runs
  // while there is none.
  char* exchange(const Run& run) {
    std::unique_lock lock(mu_);
    if (run.data != nullptr && run.used == 0) {
      free_.push_back(run.data);
    } else if (run.data != nullptr) {
      queue_.push_back(run);
      changed_.notify_all();
    }
    while (free_.empty()) {
      if (!writeNext(lock)) changed_.wait(lock);
    }
    char* buffer = free_.back();
    free_.pop_back();
    return buffer;
  }
  // Queues `run` and takes no buffer in its place.
  void handOn(const Run& run) {
    char* spare = exchange(run);
    std::lock_guard lock(mu_);
    free_.push_back(spare);
  }

  // Writes the oldest queued run with the lock let go meanwhile, unless
  // there is none or another is being written; false then.
  bool writeNext(std::unique_lock<std::mutex>& lock) {
    if (queue_.empty() || writing_) return false;
    const Run next = queue_.front();
    queue_.pop_front();
    writing_ = true;
    const bool failed = static_cast<bool>(err_);
    lock.unlock();
    Error err = failed ? Error{} : file::WriteAt(fd_, {next.data, next.used}, next.start, path_);
    lock.lock();
    writing_ = false;
    if (err && !err_) err_ = std::move(err);
    free_.push_back(next.data);
    changed_.notify_all();
    return true;
  }

  // The writer's thread: writes queued runs until closed.
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (writeNext(lock)) continue;
      if (closing_) return;
      changed_.wait(lock);
    }
  }

  int fd_;
  const std::string& path_;
  Scratch<char> memory_;
  std::mutex mu_;  // guards queue_, writing_, free_, closing_ and err_
  // Notified by whoever queues a run, ends a write or closes the writer.
  std::condition_variable changed_;
  std::deque<Run> queue_;
  bool writing_ = false;  // a run is being written
  std::vector<char*> free_;
  bool closing_ = false;
  Error err_;
  std::thread thread_;  // last: started once everything it reads exists
};

// One stream of bytes into a TableWriter, used by one thread at a time.
class SeriesPartitionCompactor::TableStream {
 public:
  explicit TableStream(TableWriter& out) : out_(out) {}
  TableStream(const TableStream&) = delete;
  TableStream& operator=(const TableStream&) = delete;
  ~TableStream() { close(); }

  // Hands on what is gathered; the stream takes no more.
  void close() {
    if (current_ != nullptr) out_.handOn({current_, start_, used_});
    current_ = nullptr;
    used_ = 0;
  }

  // Room for `bytes` (at most TableWriter::bufferBytes) to go at `offset` in the file.
  char* reserve(int64_t offset, std::size_t bytes) {
    if (current_ == nullptr) {
      current_ = out_.exchange({});
    } else if (used_ > 0 && (start_ + static_cast<int64_t>(used_) != offset || used_ + bytes > TableWriter::bufferBytes)) {
      current_ = out_.exchange({current_, start_, used_});
      used_ = 0;
    }
    if (used_ == 0) start_ = offset;
    char* at = current_ + used_;
    used_ += bytes;
    return at;
  }

 private:
  TableWriter& out_;
  char* current_ = nullptr;
  int64_t start_ = 0;
  std::size_t used_ = 0;
};

namespace {

using TableStream = SeriesPartitionCompactor::TableStream;

// One table of the file being built. OffsetFirst: slots are (offset, ID)
// as in the key table, else (ID, offset) as in the ID table.
template <bool OffsetFirst>
class TableBuilder {
 public:
  // The table goes to `out` in file form, capacity × 16 bytes from `tableOffset` on.
  TableBuilder(int64_t capacity, TableStream& out, int64_t tableOffset)
      : capacity_(capacity), out_(out), tableOffset_(tableOffset) {}

  // Robin Hood walk of the pair (first, second), starting `distance` slots
  // from its home at `position` of `slots`: at each slot, a free one (empty,
  // or holding this very entry: an offset names one) takes it; a resident
  // nearer its own home than the walker is to its home changes places with
  // it, and the walk goes on with the resident. With `wrap` the walk goes
  // round `slots` (a power of two of them, one of them free); without, a
  // walk past the last slot returns true with what walks on in the
  // arguments. The slots are in file form, and the pair is too: a walk
  // only tests words for zero and equality, which byte order leaves
  // alone. `distances` holds each resident's distance from its home.
  static bool walk(char* slots, int64_t* distances, int64_t size, bool wrap, int64_t position, int64_t distance,
                   uint64_t& first, uint64_t& second, int64_t& outDistance) {
    for (;;) {
      if (position == size) {
        if (!wrap) {
          outDistance = distance;
          return true;
        }
        position = 0;
      }
      char* slot = slots + position * SeriesIndexElemSize;
      uint64_t residentFirst, residentSecond;
      std::memcpy(&residentFirst, slot, 8);
      std::memcpy(&residentSecond, slot + 8, 8);
      const uint64_t residentOffset = OffsetFirst ? residentFirst : residentSecond;
      if (residentOffset == 0 || residentOffset == (OffsetFirst ? first : second)) {
        std::memcpy(slot, &first, 8);
        std::memcpy(slot + 8, &second, 8);
        distances[position] = distance;
        return false;
      }
      if (distances[position] < distance) {
        std::memcpy(slot, &first, 8);
        std::memcpy(slot + 8, &second, 8);
        const int64_t residentDistance = distances[position];
        distances[position] = distance;
        first = residentFirst;
        second = residentSecond;
        distance = residentDistance;
      }
      ++position;
      ++distance;
    }
  }

  // Fills the table with the n entries in log order, getting each entry's
  // home hash from `hashAt(i)` and its pair (first, second) from
  // `pairAt(i)`; there are at most as many entries as slots.
  template <typename HashAt, typename PairAt>
  void fill(std::size_t n, const HashAt& hashAt, const PairAt& pairAt) {
    if (capacity_ <= blockSlots) return fillWhole(n, hashAt, pairAt);
    const auto blocks = static_cast<std::size_t>(capacity_ / blockSlots);

    // The stable counting sort by block, the pairs turned to file form.
    Scratch<uint64_t> homes(n == 0 ? 1 : n);
    std::vector<uint64_t> starts(blocks + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
      homes[i] = static_cast<uint64_t>(hashAt(i) & (capacity_ - 1));
      ++starts[1 + (homes[i] >> homeBits)];
    }
    for (std::size_t b = 0; b < blocks; ++b) starts[b + 1] += starts[b];
    Scratch<BlockEntry> sorted(n == 0 ? 1 : n);
    {
      std::vector<uint64_t> next(starts.begin(), starts.end() - 1);
      for (std::size_t i = 0; i < n; ++i) {
        const auto [first, second] = pairAt(i);
        sorted[next[homes[i] >> homeBits]++] = {i << homeBits | (homes[i] & (blockSlots - 1)), toFileForm(first),
                                                toFileForm(second)};
      }
    }

    // crossings[b]: what walks into block b from the one before it.
    std::vector<std::vector<Crossing>> crossings(blocks);
    std::vector<Crossing> leaving;
    std::vector<int64_t> distances(blockSlots);
    auto fillBlock = [&](std::size_t b) {
      leaving.clear();
      char* slots = out_.reserve(tableOffset_ + static_cast<int64_t>(b) * blockSlots * SeriesIndexElemSize,
                                 blockSlots * SeriesIndexElemSize);
      std::memset(slots, 0, blockSlots * SeriesIndexElemSize);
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
        if (walk(slots, distances.data(), blockSlots, false, position, distance, first, second, outDistance)) {
          leaving.push_back({time, first, second, outDistance});
        }
      }
    };

    for (std::size_t b = 0; b < blocks; ++b) {
      fillBlock(b);
      crossings[(b + 1) % blocks].swap(leaving);
    }
    // The first block was filled before the last one's crossings were
    // known: fill again, block after block, until one hands on what its
    // successor was filled with already. Each round settles at least one
    // more crossing, so the rounds are bounded; the bound only guards. A
    // block filled again is written again, over its first bytes.
    std::size_t b = 0;
    bool changed = !crossings[0].empty();
    for (std::size_t round = 0; changed; ++round) {
      if (round > 4 * blocks) return fillWhole(n, hashAt, pairAt);  // rewrites the whole table
      fillBlock(b);
      const std::size_t next = (b + 1) % blocks;
      changed = leaving != crossings[next];
      crossings[next].swap(leaving);
      b = next;
    }
  }

 private:
  static uint64_t toFileForm(uint64_t v) {
    char bytes[8];
    putUint64(bytes, v);
    std::memcpy(&v, bytes, 8);
    return v;
  }

  // One-by-one placement over the whole table, for tables of one block.
  template <typename HashAt, typename PairAt>
  void fillWhole(std::size_t n, const HashAt& hashAt, const PairAt& pairAt) {
    std::vector<char> slots(static_cast<std::size_t>(capacity_ * SeriesIndexElemSize), 0);
    std::vector<int64_t> distances(static_cast<std::size_t>(capacity_));
    for (std::size_t i = 0; i < n; ++i) {
      auto [first, second] = pairAt(i);
      first = toFileForm(first);
      second = toFileForm(second);
      int64_t unused = 0;
      walk(slots.data(), distances.data(), capacity_, true, hashAt(i) & (capacity_ - 1), 0, first, second, unused);
    }
    for (int64_t done = 0; done < capacity_; done += blockSlots) {
      const int64_t chunk = std::min(blockSlots, capacity_ - done);
      std::memcpy(out_.reserve(tableOffset_ + done * SeriesIndexElemSize, static_cast<std::size_t>(chunk * SeriesIndexElemSize)),
                  slots.data() + done * SeriesIndexElemSize, static_cast<std::size_t>(chunk * SeriesIndexElemSize));
    }
  }

  int64_t capacity_;
  TableStream& out_;
  int64_t tableOffset_;
};

}  // namespace

void SeriesPartitionCompactor::insertKeyIDMap(TableStream& out, int64_t tableOffset, int64_t capacity,
                                              std::span<const LiveInsert> live) const {
  TableBuilder<true> builder(capacity, out, tableOffset);
  builder.fill(
      live.size(), [&](std::size_t i) { return live[i].keyHash; },
      [&](std::size_t i) { return std::pair<uint64_t, uint64_t>{static_cast<uint64_t>(live[i].offset), live[i].id}; });
}

void SeriesPartitionCompactor::insertIDOffsetMap(TableStream& out, int64_t tableOffset, int64_t capacity,
                                                 std::span<const LiveInsert> live) const {
  TableBuilder<false> builder(capacity, out, tableOffset);
  builder.fill(
      live.size(), [&](std::size_t i) { return rhh::HashUint64(live[i].id); },
      [&](std::size_t i) { return std::pair<uint64_t, uint64_t>{live[i].id, static_cast<uint64_t>(live[i].offset)}; });
}

Error SeriesPartitionCompactor::compactIndexTo(const SeriesIndex& index, uint64_t seriesN,
                                               const SeriesSegmentList& segments, const std::string& path) const {
  SeriesIndexHeader header;
  header.Count = seriesN;
  header.Capacity = rhh::pow2(static_cast<int64_t>(seriesN * 100 / SeriesIndexLoadFactor));
  const int64_t tableSize = header.Capacity * SeriesIndexElemSize;

  // The scan collects the live inserts in log order with their keys'
  // hashes; where a deletion check is needed, it waits in a short queue,
  // its look-up prefetched as the entry goes in. Each live series needs a
  // slot of its own in each table: there is room for as many as there are
  // slots, and a count of those beyond, which only a damaged log can hold.
  const auto liveRoom = static_cast<std::size_t>(header.Capacity);
  Scratch<LiveInsert> live(liveRoom);
  std::size_t liveCount = 0, liveBeyond = 0;
  std::array<LiveInsert, pendingDepth> pending{};
  std::size_t pendingStart = 0, pendingCount = 0;
  auto keep = [&](const LiveInsert& next) {
    if (liveCount < liveRoom) {
      live[liveCount++] = next;
    } else {
      ++liveBeyond;
    }
  };
  auto checkOldest = [&] {
    const LiveInsert& next = pending[pendingStart];
    pendingStart = (pendingStart + 1) % pendingDepth;
    --pendingCount;
    if (!index.IsDeletedLogEntry(next.id, next.offset)) keep(next);
  };

  // Entries logged after the snapshot belong to the next build.
  uint64_t entries = 0;
  const int64_t maxOffset = index.MaxOffset();
  for (const auto& segment : segments) {
    Error err = segment->ForEachEntry([&](uint8_t flag, uint64_t id, int64_t offset, std::string_view key) -> Error {
      if (offset > maxOffset) return pastSnapshot;
      if (++entries % entriesPerCancelCheck == 0 && cancel && cancel->closed()) {
        return ErrSeriesPartitionCompactionCancelled;
      }
      switch (flag) {
        case SeriesEntryInsertFlag: {
          header.MaxSeriesID = id;
          header.MaxOffset = offset;
          const LiveInsert entry{rhh::HashKey(key), id, offset};
          // One sure to be live needs no check: it goes straight in, after
          // those still waiting, so that the log order stays.
          if (!index.MayBeDeletedLogEntry(offset)) {
            while (pendingCount > 0) checkOldest();
            keep(entry);
            return {};
          }
          if (pendingCount == pendingDepth) checkOldest();
          pending[(pendingStart + pendingCount++) % pendingDepth] = entry;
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

  if (liveBeyond > 0) return Error::message("series index build: key/id map full");
  const std::span<const LiveInsert> liveInserts(live.data(), liveCount);

  auto opened = file::Open(path, O_RDWR | O_CREAT | O_TRUNC, 0666, "open");
  if (!opened) return opened.error();
  const int fd = *opened;
  header.KeyIDMap = {SeriesIndexHeaderSize, tableSize};
  header.IDOffsetMap = {SeriesIndexHeaderSize + tableSize, tableSize};
  std::string head;
  header.WriteTo(head);
  Error err;
  {
    // A large build hands its writes to the writer's thread while it fills
    // the tables; a small one writes them in place.
    TableWriter out(fd, path, header.Capacity >= threadedSlots);
    TableStream stream(out);
    std::memcpy(stream.reserve(0, head.size()), head.data(), head.size());
    insertKeyIDMap(stream, header.KeyIDMap.Offset, header.Capacity, liveInserts);
    insertIDOffsetMap(stream, header.IDOffsetMap.Offset, header.Capacity, liveInserts);
    stream.close();
    err = out.flush();
  }
  if (!err) err = file::Sync(fd, path);
  if (Error closeErr = file::Close(fd, path); closeErr && !err) err = closeErr;
  return err;
}

}  // namespace korvand::tsdb
