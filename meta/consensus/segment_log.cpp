#include "meta/consensus/segment_log.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "meta/consensus/bytes.h"
#include "meta/consensus/lmdb_check.h"
#include "pkg/file/durable.h"
#include "pkg/crc32c/crc32c.h"

namespace korvand::meta::consensus {
namespace {

namespace fs = std::filesystem;

// Segment header: magic (8), log id (8), first index (8), CRC-32C of those
// 24 bytes (4), the file's size as it was made (4; 0 in files made before
// it was recorded), so that a file cut short shows.
constexpr char kMagic[8] = {'K', 'V', 'R', 'A', 'F', 'T', 'L', 'G'};
// A segment whose header carries this magic ends in a batch block (below).
constexpr char kMagicBatches[8] = {'K', 'V', 'R', 'A', 'F', 'T', 'L', '2'};
constexpr size_t kSegmentHeader = 32;
// The disk's unit of writing: a crash leaves each one written or not, and
// the batch block is one of its own.
constexpr size_t kSector = 512;
// Batch block, the segment's last sector: where a batch written to the
// segment starts and ends (offsets, 8 each), its first and last index (8
// each), CRC-32C of those (4). It lies away from the records, so that
// damage to the end of the records cannot take it along: it tells the
// unfinished last write a crash can leave from damage to the batches
// before it. A batch rewrites it, before its sync, when it starts in
// another page than the batch the block names: one more page to sync for
// every page of records, not for every batch (which would cost a write of
// one entry at a time a sixth of its speed). So the block names the first
// batch that started in the page where the last one starts, or the last
// one; damage from before that batch's start is refused.
constexpr size_t kBatchBlock = 36;
constexpr size_t kPage = 4096;
// Record: CRC-32C of everything after it (4), data size (4), index (8),
// term (8), type (1), then the data. The index makes a record found at
// another place fail.
constexpr size_t kRecordHeader = 25;
constexpr std::string_view kSegmentSuffix = ".seg";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::string_view kSpareName = "spare.tmp";

uint32_t crcOf(std::string_view bytes) {
  return crc32c::Value(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::string segmentName(uint64_t first) { return fmt::format("{:020}{}", first, kSegmentSuffix); }

Error systemError(std::string_view what, const std::string& path, int err) {
  std::string text = fmt::format("{} {}: {}", what, path, std::strerror(err));
  return err == ENOSPC || err == EDQUOT ? wrap(ErrLogStoreFull, text) : Error::message(std::move(text));
}

// A failure of a durable operation, as the log reports it: want of space
// is ErrLogStoreFull, which refuses writes until one succeeds again.
Error logError(Error err) {
  return err.is(file::ErrNoSpace) ? wrap(ErrLogStoreFull, err.text()) : err;
}

Error writeAll(int fd, std::string_view bytes, size_t offset, const std::string& path) {
  return logError(file::WriteAt(fd, bytes, static_cast<int64_t>(offset), path));
}

Result<std::string> readAt(int fd, size_t offset, size_t size, const std::string& path) {
  std::string out(size, '\0');
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(systemError("read", path, errno));
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return out;
}

Error syncData(int fd, const std::string& path) { return logError(file::SyncData(fd, path)); }

Error removeFile(const std::string& path) { return logError(file::Remove(path)); }

void appendRecord(std::string& out, uint64_t index, const RaftLogEntry& e) {
  size_t at = out.size();
  out.append(4, '\0');
  appendLE(out, e.data.size(), 4);
  appendLE(out, index, 8);
  appendLE(out, e.term, 8);
  out.push_back(static_cast<char>(e.type));
  out.append(e.data);
  uint32_t crc = crcOf(std::string_view(out).substr(at + 4));
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(crc >> (8 * i));
}

// The size of the record at the front of `in` when it is whole and verifies
// as entry `index` (decoded into `out` when given); 0 otherwise.
size_t decodeRecord(std::string_view in, uint64_t index, RaftLogEntry* out) {
  if (in.size() < kRecordHeader) return 0;
  uint64_t size = loadLE(in.data() + 4, 4);
  if (size > in.size() - kRecordHeader) return 0;
  if (loadLE(in.data(), 4) != crcOf(in.substr(4, kRecordHeader - 4 + size))) return 0;
  uint64_t term = loadLE(in.data() + 16, 8);
  if (loadLE(in.data() + 8, 8) != index || term == 0) return 0;
  if (out) *out = {term, static_cast<uint8_t>(in[24]), std::string(in.substr(kRecordHeader, size))};
  return kRecordHeader + size;
}

std::string segmentHeader(uint64_t logId, uint64_t first, size_t capacity, bool batches = true) {
  std::string out(batches ? kMagicBatches : kMagic, sizeof kMagic);
  appendLE(out, logId, 8);
  appendLE(out, first, 8);
  appendLE(out, crcOf(out), 4);
  appendLE(out, capacity <= UINT32_MAX ? capacity : 0, 4);
  return out;
}
constexpr size_t kCheckedHeader = 28;  // the part of the header the CRC covers, and the CRC

// The size of a segment file with room for `recordBytes` (header included)
// and its batch block (in a sector of its own when `recordBytes` is a
// multiple of one, as by default).
size_t segmentFileBytes(size_t recordBytes) { return recordBytes + kSector; }

struct BatchMark {
  size_t start = 0, end = 0;
  uint64_t first = 0, last = 0;
};

std::string encodeBatchMark(const BatchMark& m) {
  std::string out;
  appendLE(out, m.start, 8);
  appendLE(out, m.end, 8);
  appendLE(out, m.first, 8);
  appendLE(out, m.last, 8);
  appendLE(out, crcOf(out), 4);
  return out;
}

// Reads the batch block of a segment whose records end by `limit`; false
// when it does not verify.
bool decodeBatchMark(std::string_view file, size_t limit, BatchMark& m) {
  if (file.size() < limit + kBatchBlock) return false;
  std::string_view in = file.substr(limit, kBatchBlock);
  if (loadLE(in.data() + 32, 4) != crcOf(in.substr(0, 32))) return false;
  m = {loadLE(in.data(), 8), loadLE(in.data() + 8, 8), loadLE(in.data() + 16, 8), loadLE(in.data() + 24, 8)};
  return m.start >= kSegmentHeader && m.start <= m.end && m.end <= limit;
}

// What a torn write leaves, as etcd's check reads it: the record at `at`
// runs past the end of the records, or one of the sectors it spans (file
// offsets cut at multiples of kSector) holds nothing but zeros, as a
// sector a crash kept from the disk. A record complete in length without
// such a sector that fails its checksum is damage.
bool looksUnwritten(std::string_view records, size_t at) {
  std::string_view rest = records.substr(at);
  if (rest.size() < kRecordHeader) return true;
  uint64_t size = loadLE(rest.data() + 4, 4);
  if (size > rest.size() - kRecordHeader) return true;
  size_t end = at + kRecordHeader + size;
  for (size_t from = at; from < end;) {
    size_t to = std::min(end, (from / kSector + 1) * kSector);
    if (records.substr(from, to - from).find_first_not_of('\0') == std::string_view::npos) return true;
    from = to;
  }
  return false;
}

// Whether a record that verifies as an entry from `next` on starts anywhere
// in `in` after its first byte: records behind a damaged one mean damage
// in the middle of the log, not a write a crash cut short.
bool recordFollows(std::string_view in, uint64_t next) {
  for (size_t at = 1; at + kRecordHeader <= in.size(); ++at) {
    uint64_t index = loadLE(in.data() + at + 8, 8);
    if (index < next || index - next > (uint64_t{1} << 32)) continue;
    if (decodeRecord(in.substr(at), index, nullptr)) return true;
  }
  return false;
}

// The first index a segment file's name gives, or 0 for other names.
uint64_t firstOfName(std::string_view name) {
  if (name.size() != 20 + kSegmentSuffix.size() || !name.ends_with(kSegmentSuffix)) return 0;
  uint64_t first = 0;
  for (char c : name.substr(0, 20)) {
    if (c < '0' || c > '9') return 0;
    first = first * 10 + static_cast<uint64_t>(c - '0');
  }
  return first;
}

}  // namespace

struct RaftSegmentLog::Segment {
  uint64_t first = 0;
  std::string path;
  int fd = -1;
  size_t capacity = 0;            // the file's size
  bool batches = true;            // it ends in a batch block
  size_t limit = 0;               // where the records must end (the batch block's place)
  std::optional<size_t> blockStart;  // the start of the batch its block names, when it has one
  size_t end = kSegmentHeader;    // behind the last record
  size_t dirty = kSegmentHeader;  // behind the last byte written after the header, a failed write included
  std::vector<uint32_t> offsets;  // offsets[k]: where the record of entry first + k starts

  uint64_t next() const { return first + offsets.size(); }
  // `made`: the file's size as it was made.
  void setCapacity(size_t bytes, bool withBatches, size_t made = 0) {
    capacity = bytes;
    batches = withBatches;
    limit = withBatches ? (made ? made : bytes) - kSector : bytes;
  }
  size_t recordEnd(size_t k) const { return k + 1 < offsets.size() ? offsets[k + 1] : end; }
  ~Segment() {
    if (fd >= 0) ::close(fd);
  }
};

RaftSegmentLog::RaftSegmentLog(std::string dir, uint64_t logId, size_t segmentBytes, Newest newest)
    : dir_(std::move(dir)),
      logId_(logId),
      segmentBytes_(segmentFileBytes(std::max(segmentBytes, kSegmentHeader + kRecordHeader))),
      expectedNewest_(newest.expected),
      recordNewest_(std::move(newest.record)),
      recordedNewest_(newest.expected) {}

RaftSegmentLog::~RaftSegmentLog() {
  if (spareMaker_.joinable()) spareMaker_.join();
}

Result<std::unique_ptr<RaftSegmentLog>> RaftSegmentLog::open(const std::string& dir, uint64_t logId,
                                                             size_t segmentBytes, Newest newest) {
  std::unique_ptr<RaftSegmentLog> log(new RaftSegmentLog(dir, logId, segmentBytes, std::move(newest)));
  std::lock_guard lock(log->mu_);
  if (Error err = log->load()) return fail(err);
  return log;
}

Error RaftSegmentLog::removeAll(const std::string& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return {};
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (!name.ends_with(kSegmentSuffix) && !name.ends_with(kTempSuffix)) continue;
    if (Error err = removeFile(entry.path().string())) return err;
  }
  if (ec) return errorf("list {}: {}", dir, ec.message());
  return file::SyncDir(dir);
}

// Under mu_: reads every segment and decides before it changes anything:
// only what a crash can leave is repaired (the unfinished tail of the last
// write, zeroed; a newest segment that never received a record, removed).
// Anything else is damage, and the log is refused as it stands.
Error RaftSegmentLog::load() {
  if (Error err = file::MakePrivateDir(dir_)) return err;
  std::vector<uint64_t> firsts;
  std::vector<fs::path> temps;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir_, ec)) {
    std::string name = entry.path().filename().string();
    if (name.ends_with(kTempSuffix)) temps.push_back(entry.path());  // a segment never finished
    else if (uint64_t first = firstOfName(name)) firsts.push_back(first);
  }
  if (ec) return errorf("list {}: {}", dir_, ec.message());
  std::sort(firsts.begin(), firsts.end());

  struct Cut {
    Segment* seg;
    size_t from, to;  // the bytes to zero
    uint64_t last;    // the last entry it loses, 0 when not known
  };
  std::optional<Cut> cut;
  std::vector<std::string> unfinished;  // newest segments that never got a record
  bool newestSeen = expectedNewest_ == 0;
  for (uint64_t first : firsts) {
    std::string path = dir_ + "/" + segmentName(first);
    if (first == expectedNewest_) newestSeen = true;
    auto seg = std::make_unique<Segment>();
    seg->first = first;
    seg->path = path;
    auto fd = file::Open(path, O_RDWR);
    if (!fd) return fd.error();
    seg->fd = *fd;
    struct stat st {};
    if (::fstat(seg->fd, &st) != 0) return systemError("stat", path, errno);
    auto bytes = readAt(seg->fd, 0, static_cast<size_t>(st.st_size), path);
    if (!bytes) return bytes.error();
    std::string_view view = *bytes;
    uint64_t expected = segments_.empty() ? first : segments_.back()->next();
    // Segments made before batch blocks existed have the other magic.
    bool batches = view.size() >= kSegmentHeader && std::memcmp(view.data(), kMagicBatches, sizeof kMagic) == 0;
    if (view.size() < kSegmentHeader ||
        view.substr(0, kCheckedHeader) != segmentHeader(logId_, first, 0, batches).substr(0, kCheckedHeader)) {
      bool ours = view.size() >= kSegmentHeader &&
                  (batches || std::memcmp(view.data(), kMagic, sizeof kMagic) == 0) &&
                  loadLE(view.data() + 24, 4) == crcOf(view.substr(0, 24));
      if (ours && loadLE(view.data() + 8, 8) != logId_)
        return wrap(ErrLogStoreDamaged, fmt::format("{} belongs to another raft.db", path));
      // A segment taken from the spare whose header never reached the disk
      // holds nothing but zeros, and no record was synced in it.
      if (!view.empty() && view.find_first_not_of('\0') == std::string_view::npos && first == expected) {
        unfinished.push_back(path);
        continue;
      }
      return logDamaged(path, view.empty() ? "the file is empty" : "its header is damaged", first, 0);
    }
    if (!segments_.empty() && first != expected) {
      return first > expected
                 ? logDamaged(dir_ + "/" + segmentName(expected), "the segment is missing", expected, first - 1)
                 : logDamaged(path, "the segment overlaps the one before it", first, 0);
    }
    size_t made = loadLE(view.data() + kCheckedHeader, 4);
    if (made != 0 && view.size() < made) {
      return logDamaged(path, fmt::format("the file has {} bytes of the {} it was made with", view.size(), made), first, 0);
    }
    if (batches && view.size() < kSegmentHeader + kSector)
      return logDamaged(path, "the file has no room for its batch block", first, 0);
    seg->setCapacity(view.size(), batches, made);
    std::string_view records = view.substr(0, seg->limit);
    size_t at = kSegmentHeader;
    while (size_t n = decodeRecord(records.substr(at), seg->next(), nullptr)) {
      seg->offsets.push_back(static_cast<uint32_t>(at));
      at += n;
    }
    seg->end = seg->dirty = at;
    BatchMark mark;
    bool marked = batches && decodeBatchMark(view, seg->limit, mark);
    if (marked) seg->blockStart = mark.start;
    size_t lastNonZero = records.find_last_not_of('\0');
    bool garbage = lastNonZero != std::string_view::npos && lastNonZero >= at;
    // The last batch written ends behind the records that verify.
    bool cutShort = marked && at < mark.end;
    bool holdsSomething = !seg->offsets.empty() || garbage || cutShort;
    // Only the last write can be unfinished: behind it, nothing was written.
    if (cut && holdsSomething)
      return logDamaged(cut->seg->path, "a record does not verify and records follow it", cut->seg->next(), 0);
    if (!unfinished.empty() && holdsSomething)
      return logDamaged(unfinished.front(), "the segment holds no records, yet records follow it", expected, 0);
    if (garbage || cutShort) {
      // Only the records of the last batch may be unfinished, and only as
      // a crash leaves them: sectors that never reached the disk.
      if (marked && at < mark.start)
        return logDamaged(path, "records written before the last write do not verify", seg->next(),
                          mark.last >= seg->next() ? mark.last : 0);
      if (recordFollows(records.substr(at), seg->next()))
        return logDamaged(path, "a record does not verify and records follow it", seg->next(), 0);
      if (garbage && !looksUnwritten(records, at))
        return logDamaged(path, "a record complete in length fails its checksum", seg->next(), 0);
      cut = Cut{seg.get(), at, garbage ? lastNonZero + 1 : at, cutShort ? mark.last : 0};
    }
    if (!holdsSomething) {
      // No record: the newest segment, made before its first write.
      unfinished.push_back(path);
      continue;
    }
    segments_.push_back(std::move(seg));
  }
  if (!newestSeen) {
    uint64_t from = segments_.empty() ? expectedNewest_ : segments_.back()->next();
    return logDamaged(dir_ + "/" + segmentName(expectedNewest_), "the newest segment is missing", from, 0);
  }

  // From here on only repairs.
  for (const fs::path& temp : temps) (void)file::Remove(temp.string());
  if (cut) {
    Segment& seg = *cut->seg;
    dropped_ = {seg.next(), cut->last, seg.path};
    if (cut->to > cut->from) {
      if (Error err = writeAll(seg.fd, std::string(cut->to - cut->from, '\0'), cut->from, seg.path)) return err;
    }
    // The last batch is now the cut's end: nothing more to miss there.
    if (Error err = writeBatchMark(seg, seg.end, seg.end, seg.next(), seg.next() - 1)) return err;
    if (Error err = syncData(seg.fd, seg.path)) return err;
  }
  if (!unfinished.empty()) {
    if (Error err = recordNewest(segments_.empty() ? 0 : segments_.back()->first)) return err;
    for (auto it = unfinished.rbegin(); it != unfinished.rend(); ++it) {
      if (Error err = removeFile(*it)) return err;
    }
    if (Error err = file::SyncDir(dir_)) return err;
  }
  for (const auto& seg : segments_) {
    if (seg->offsets.empty()) continue;
    if (first_ == 0) first_ = seg->first;
    last_ = seg->next() - 1;
  }
  return {};
}

Error RaftSegmentLog::writeBatchMark(Segment& seg, size_t start, size_t end, uint64_t first, uint64_t last) {
  if (!seg.batches) return {};
  if (Error err = writeAll(seg.fd, encodeBatchMark({start, end, first, last}), seg.limit, seg.path)) return err;
  seg.blockStart = start;
  return {};
}

Error RaftSegmentLog::recordNewest(uint64_t first) {
  if (!recordNewest_ || first == recordedNewest_) return {};
  if (Error err = recordNewest_(first)) return err;
  recordedNewest_ = first;
  return {};
}

// Under mu_: a new, zero-filled, synced segment whose first entry is
// `first`, big enough for a record of `minBytes`, becomes the last one.
Error RaftSegmentLog::createSegment(uint64_t first, size_t minBytes) {
  size_t capacity = std::max(segmentBytes_, segmentFileBytes(kSegmentHeader + minBytes));
  auto seg = std::make_unique<Segment>();
  seg->first = first;
  seg->path = dir_ + "/" + segmentName(first);
  seg->setCapacity(capacity, true);
  bool fromSpare = spareReady_ && capacity == segmentBytes_ && !takeSpare(*seg);
  if (fromSpare) {
    if (Error err = recordNewest(first)) {
      (void)file::Remove(seg->path);
      return err;
    }
    segments_.push_back(std::move(seg));
    prepareSpare();
    return {};
  }
  std::string bytes = segmentHeader(logId_, first, capacity);
  bytes.resize(capacity, '\0');
  std::string temp = seg->path + std::string(kTempSuffix);
  if (Error err = file::WriteFileSynced(temp, bytes)) {
    (void)file::Remove(temp);
    return logError(err);
  }
  if (Error err = file::Rename(temp, seg->path)) return logError(err);
  if (Error err = file::SyncDir(dir_)) return logError(err);
  auto fd = file::Open(seg->path, O_RDWR);
  if (!fd) return logError(fd.error());
  seg->fd = *fd;
  // raft.db learns of the segment only once it is durable: from then on a
  // start that does not find it refuses the log.
  if (Error err = recordNewest(first)) {
    (void)file::Remove(seg->path);
    return err;
  }
  segments_.push_back(std::move(seg));
  // Only now: the segment the log needs must never compete for space with
  // the spare, which is only ever a head start for the next one.
  prepareSpare();
  return {};
}

// Under mu_: deletes the segments from `position` on, the last first, each
// removal durable before the next, so that a crash in between leaves a log
// without a hole. raft.db forgets them first: a start after a crash here
// finds only segments it may do without.
Error RaftSegmentLog::removeSegmentsFrom(size_t position) {
  if (position >= segments_.size()) return {};
  if (Error err = recordNewest(position == 0 ? 0 : segments_[position - 1]->first)) return err;
  while (segments_.size() > position) {
    if (Error err = removeFile(segments_.back()->path)) return err;
    segments_.pop_back();
    if (Error err = file::SyncDir(dir_)) return logError(err);
  }
  return {};
}

// Under mu_. The header is written without a sync of its own: the sync of
// the batch that writes the segment's first records covers it, and a
// segment whose header did not reach the disk is dropped at open with the
// records that did not either.
Error RaftSegmentLog::takeSpare(Segment& seg) {
  spareReady_ = false;
  std::string spare = dir_ + "/" + std::string(kSpareName);
  auto failed = [&](Error err) {
    if (seg.fd >= 0) ::close(seg.fd);
    seg.fd = -1;
    (void)file::Remove(spare);
    return err;
  };
  auto fd = file::Open(spare, O_RDWR);
  if (!fd) return failed(logError(fd.error()));
  seg.fd = *fd;
  if (Error err = writeAll(seg.fd, segmentHeader(logId_, seg.first, seg.capacity), 0, spare)) return failed(err);
  if (Error err = file::Rename(spare, seg.path)) return failed(logError(err));
  if (Error err = file::SyncDir(dir_)) {
    // The name may or may not last: the file is a segment now either way.
    ::close(seg.fd);
    seg.fd = -1;
    (void)file::Remove(seg.path);
    return logError(err);
  }
  return {};
}

void RaftSegmentLog::prepareSpare() {
  if (spareReady_ || spareMaking_) return;
  if (spareMaker_.joinable()) spareMaker_.join();  // it has finished: spareMaking_ is false
  spareMaking_ = true;
  spareMaker_ = std::thread([this] { makeSpare(); });
}

void RaftSegmentLog::makeSpare() {
  std::string spare = dir_ + "/" + std::string(kSpareName);
  // The spare is made only where it leaves room for the log's own writes
  // (another segment's worth): on a nearly full disk it would take the last
  // space from the appends, which must fail as late as possible.
  struct statvfs space;
  Error err;
  if (::statvfs(dir_.c_str(), &space) != 0) {
    err = systemError("statvfs", dir_, errno);
  } else if (uint64_t{space.f_bavail} * space.f_frsize < 3 * uint64_t{segmentBytes_}) {
    err = Error::message("no room for a spare segment");
  } else {
    err = file::WriteFileSynced(spare, std::string(segmentBytes_, '\0'));
  }
  if (err) (void)file::Remove(spare);  // the next segment is made in place
  std::lock_guard lock(mu_);
  spareMaking_ = false;
  spareReady_ = !err;
}

RaftSegmentLog::Segment* RaftSegmentLog::segmentOf(uint64_t index) {
  auto it = std::upper_bound(segments_.begin(), segments_.end(), index,
                             [](uint64_t i, const std::unique_ptr<Segment>& s) { return i < s->first; });
  if (it == segments_.begin()) return nullptr;
  Segment* seg = std::prev(it)->get();
  return index < seg->next() ? seg : nullptr;
}

uint64_t RaftSegmentLog::firstIndex() {
  std::lock_guard lock(mu_);
  return first_;
}

uint64_t RaftSegmentLog::lastIndex() {
  std::lock_guard lock(mu_);
  return last_;
}

Result<RaftLogEntry> RaftSegmentLog::entry(uint64_t index) {
  std::lock_guard lock(mu_);
  Segment* seg = last_ && index >= first_ && index <= last_ ? segmentOf(index) : nullptr;
  if (!seg) return fail(ErrLogEntryNotFound);
  size_t k = index - seg->first;
  auto bytes = readAt(seg->fd, seg->offsets[k], seg->recordEnd(k) - seg->offsets[k], seg->path);
  if (!bytes) return fail(bytes.error());
  RaftLogEntry out;
  if (decodeRecord(*bytes, index, &out) != bytes->size()) return fail(ErrLogEntryCorrupt);
  return out;
}

Error RaftSegmentLog::append(uint64_t first, const std::vector<const RaftLogEntry*>& entries) {
  std::lock_guard lock(mu_);
  if (last_ && first <= last_) {
    if (Error err = truncateLocked(first)) return err;
  }
  if (entries.empty()) return {};
  // Entries after a hole would make a log that loses the hole at the next
  // start: the writer lost track of the log, and nothing it holds may go.
  if (last_ && first > last_ + 1)
    return errorf("append entries from {} to the raft log ending at {}: refused, it would leave a hole", first,
                  last_);
  bool reuseEmpty = !last_ && segments_.size() == 1 && segments_.back()->first == first;
  if (!last_ && !reuseEmpty) {
    // The log is empty and starts anew at `first`.
    if (Error err = removeSegmentsFrom(0)) return err;
    first_ = last_ = 0;
  }

  // The records, each in the segment it fits in; a batch that does not fit
  // spills into new segments.
  struct Write {
    Segment* seg;
    size_t at;
    uint64_t first;  // the index of its first record
    std::string bytes;
    std::vector<uint32_t> offsets;
    size_t end = 0;  // behind its last record
    bool done = false;  // written and synced
  };
  std::vector<Write> writes;
  size_t created = 0;
  auto undo = [&](Error err) {
    // The segments made for this batch hold none of its entries yet.
    Error removed = removeSegmentsFrom(segments_.size() - created);
    (void)removed;
    return err;
  };
  auto put = [&](Write& w) -> Error {
    // Bytes a failed write left behind the new end are zeroed with it.
    w.end = w.at + w.bytes.size();
    if (w.seg->dirty > w.end) w.bytes.resize(w.seg->dirty - w.at, '\0');
    w.seg->dirty = std::max(w.seg->dirty, w.at + w.bytes.size());
    if (Error err = writeAll(w.seg->fd, w.bytes, w.at, w.seg->path)) return err;
    if (!w.seg->blockStart || *w.seg->blockStart / kPage != w.at / kPage) {
      if (Error err = writeBatchMark(*w.seg, w.at, w.end, w.first, w.first + w.offsets.size() - 1)) return err;
    }
    if (Error err = syncData(w.seg->fd, w.seg->path)) return err;
    w.done = true;
    return {};
  };
  uint64_t index = first;
  for (const RaftLogEntry* e : entries) {
    size_t need = kRecordHeader + e->data.size();
    Segment* seg = segments_.empty() ? nullptr : segments_.back().get();
    size_t at = writes.empty() ? (seg ? seg->end : 0) : writes.back().at + writes.back().bytes.size();
    if (!seg || at + need > seg->limit) {
      // The batch's records in the segment it fills are durable before the
      // next segment exists: after a crash, a newest segment then always
      // follows a whole one, and a segment behind a gap is damage.
      if (!writes.empty()) {
        if (Error err = put(writes.back())) return undo(err);
      }
      if (Error err = createSegment(index, need)) return undo(err);
      ++created;
      seg = segments_.back().get();
      at = seg->end;
    }
    if (writes.empty() || writes.back().seg != seg) writes.push_back({seg, at, index, {}, {}, 0});
    writes.back().offsets.push_back(static_cast<uint32_t>(at));
    appendRecord(writes.back().bytes, index, *e);
    ++index;
  }
  for (Write& w : writes) {
    if (w.done) continue;
    if (Error err = put(w)) return undo(err);
  }
  for (Write& w : writes) {
    w.seg->offsets.insert(w.seg->offsets.end(), w.offsets.begin(), w.offsets.end());
    w.seg->end = w.end;
  }
  if (!first_) first_ = first;
  last_ = index - 1;
  return {};
}

Error RaftSegmentLog::truncateFrom(uint64_t index) {
  std::lock_guard lock(mu_);
  return truncateLocked(index);
}

// Under mu_.
Error RaftSegmentLog::truncateLocked(uint64_t index) {
  if (!last_ || index > last_) return {};
  if (index <= first_) {
    if (Error err = removeSegmentsFrom(0)) return err;
    first_ = last_ = 0;
    return {};
  }
  Segment* seg = segmentOf(index);
  size_t position = 0;
  while (segments_[position].get() != seg) ++position;
  if (Error err = removeSegmentsFrom(position + 1)) return err;
  size_t at = seg->offsets[index - seg->first];
  if (seg->dirty > at) {
    if (Error err = writeAll(seg->fd, std::string(seg->dirty - at, '\0'), at, seg->path)) return err;
    // The entries cut here are no unfinished write at the next start.
    if (Error err = writeBatchMark(*seg, at, at, index, index - 1)) return err;
    if (Error err = syncData(seg->fd, seg->path)) return err;
  }
  seg->offsets.resize(index - seg->first);
  seg->end = seg->dirty = at;
  last_ = index - 1;
  return {};
}

Error RaftSegmentLog::dropThrough(uint64_t index) {
  std::lock_guard lock(mu_);
  if (!last_ || index < first_) return {};
  if (index >= last_) return truncateLocked(first_);
  first_ = index + 1;
  // The oldest first, each removal durable before the next: a segment that
  // comes back after a crash is then only older entries in front of the
  // log, never one behind a hole.
  while (segments_.size() > 1 && segments_[1]->first <= first_) {
    if (Error err = removeFile(segments_.front()->path)) return err;
    segments_.erase(segments_.begin());
    if (Error err = file::SyncDir(dir_)) return logError(err);
  }
  return {};
}

Result<std::string> RaftSegmentLog::rawForTest(uint64_t index) {
  std::lock_guard lock(mu_);
  Segment* seg = last_ && index >= first_ ? segmentOf(index) : nullptr;
  if (!seg) return fail(ErrLogEntryNotFound);
  size_t k = index - seg->first;
  return readAt(seg->fd, seg->offsets[k], seg->recordEnd(k) - seg->offsets[k], seg->path);
}

Error RaftSegmentLog::putRawForTest(uint64_t index, std::string_view bytes) {
  std::lock_guard lock(mu_);
  Segment* seg = last_ && index >= first_ ? segmentOf(index) : nullptr;
  if (!seg) return ErrLogEntryNotFound;
  size_t k = index - seg->first, at = seg->offsets[k], old = seg->recordEnd(k);
  auto rest = readAt(seg->fd, old, seg->end - old, seg->path);
  if (!rest) return rest.error();
  std::string out = std::string(bytes) + *rest;
  if (at + out.size() > seg->limit) return Error::message("no room for the raw record");
  if (seg->dirty > at + out.size()) out.resize(seg->dirty - at, '\0');
  if (Error err = writeAll(seg->fd, out, at, seg->path)) return err;
  if (Error err = syncData(seg->fd, seg->path)) return err;
  int64_t shift = static_cast<int64_t>(bytes.size()) - static_cast<int64_t>(old - at);
  for (size_t i = k + 1; i < seg->offsets.size(); ++i) seg->offsets[i] = static_cast<uint32_t>(seg->offsets[i] + shift);
  seg->end = static_cast<size_t>(static_cast<int64_t>(seg->end) + shift);
  seg->dirty = std::max(seg->dirty, seg->end);
  return {};
}

}  // namespace korvand::meta::consensus
