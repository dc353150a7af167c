#include "tsdb/series_partition.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "pkg/file/durable.h"
#include "pkg/rhh/rhh.h"
#include "pkg/strconv/strconv.h"
#include "tsdb/errors.h"

namespace korvand::tsdb {

namespace {

constexpr std::string_view compactingSuffix = ".compacting";

std::string segmentName(uint16_t id) { return fmt::format("{:04x}", id); }

// The names segment files are created under: four lower-case hexadecimal
// digits. Other names the segment parser accepts ("000A", "1000a") would
// alias one of these.
bool isCanonicalSegmentName(std::string_view name) {
  return name.size() == 4 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<std::vector<std::string>> listDirectory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return fail(file::SystemError("open", path, errno));
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int readErrno = errno;
  ::closedir(dir);
  if (readErrno != 0) {
    errno = readErrno;
    return fail(file::SystemError("read directory", path, errno));
  }
  std::sort(names.begin(), names.end());
  return names;
}

Error makeDirectories(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return errorf("mkdir {}: {}", path, ec.message());
  return {};
}


}  // namespace

SeriesPartition::SeriesPartition(int id, std::string path, limiter::FixedPtr compactionLimiter)
    : id_(id), path_(std::move(path)), compactionLimiter_(std::move(compactionLimiter)),
      seq_(static_cast<uint64_t>(id) + 1) {}

Error SeriesPartition::Open() {
  std::unique_lock lock(mu_);
  if (closed_) return ErrSeriesPartitionReopen;
  if (Error err = makeDirectories(path_)) return err;
  auto open = [&]() -> Error {
    // What a crash left of a build: it was never swapped in.
    (void)file::Remove(IndexPath() + std::string(compactingSuffix));
    if (Error err = openSegments()) return err;
    if (Error err = activeSegment()->InitForWrite()) return err;
    if (Error err = endLogsAtReusedIDs()) return err;
    index_ = std::make_unique<SeriesIndex>(IndexPath());
    if (Error err = index_->Open()) return err;
    index_->Recover(segments_);
    return {};
  };
  if (Error err = open()) {
    lock.unlock();
    (void)Close();
    return err;
  }
  return {};
}

Error SeriesPartition::openSegments() {
  auto names = listDirectory(path_);
  if (!names) return names.error();
  for (const std::string& name : *names) {
    auto id = ParseSeriesSegmentFilename(name);
    if (!id) continue;
    if (!isCanonicalSegmentName(name)) {
      return errorf("series partition {}: unexpected segment file name {}, expected {}", path_, strconv::quote(name),
                    segmentName(*id));
    }
    auto segment = std::make_shared<SeriesSegment>(*id, path_ + "/" + name);
    if (Error err = segment->Open()) return err;
    segments_.push_back(std::move(segment));
  }
  // Continue after the largest ID logged, deleted ones included, so that no
  // ID is handed out twice; the next one is in this partition's class. A
  // damaged log may hold a tombstone for an ID never inserted: it counts too,
  // or a new series could be born deleted.
  uint64_t max = 0;
  for (const auto& segment : segments_) {
    (void)segment->ForEachEntry([&](uint8_t, uint64_t id, int64_t, std::string_view) {
      max = std::max(max, id);
      return Error{};
    });
  }
  if (max >= seq_) {
    const uint64_t step = SeriesFilePartitionN;
    const uint64_t start = static_cast<uint64_t>(id_) + 1;
    seq_ = max + 1 + (start + step - (max + 1) % step) % step;
  }
  if (segments_.empty()) {
    auto segment = CreateSeriesSegment(0, path_ + "/" + segmentName(0));
    if (!segment) return segment.error();
    segments_.push_back(std::move(*segment));
  }
  return {};
}

Error SeriesPartition::endLogsAtReusedIDs() {
  // Before anything reads the log: the key keeps the ID it was given first,
  // and the replay, the index builds and the ID listings all see the same
  // entries. The IDs past such an end still count for seq_ (openSegments),
  // so none is handed out again.
  static const ErrorDef reusedID{"series ID already held by another key"};
  IDOffsetMap holders;
  for (const auto& segment : segments_) {
    uint32_t end = 0;
    Error err = segment->ForEachEntry([&](uint8_t flag, uint64_t id, int64_t offset, std::string_view key) -> Error {
      if (flag != SeriesEntryInsertFlag) return {};
      const int64_t held = holders.find(id);
      if (held == 0) {
        holders.insert_or_assign(id, offset);
      } else if (ReadSeriesKeyFromSegments(segments_, held + SeriesEntryHeaderSize) != key) {
        end = SplitSeriesOffset(offset).second;
        return reusedID;
      }
      return {};
    });
    if (err.is(reusedID)) {
      if (Error endErr = segment->EndLogAt(end)) return endErr;
    }
  }
  return {};
}

Error SeriesPartition::Close() {
  std::call_once(closingOnce_, [&] { closing_->close(); });
  std::thread task;
  {
    std::unique_lock lock(mu_);
    task = std::move(compactionTask_);
  }
  // The task takes mu_ for its swap and its last step.
  if (task.joinable()) task.join();

  std::unique_lock lock(mu_);
  closed_ = true;
  Error first;
  for (const auto& segment : segments_) {
    Error err = segment->Close();
    if (!first) first = err;
  }
  segments_.clear();
  if (index_) {
    Error err = index_->Close();
    if (!first) first = err;
    index_.reset();
  }
  return first;
}

SeriesIndex* SeriesPartition::Index() {
  std::shared_lock lock(mu_);
  return index_.get();
}

SeriesSegmentList SeriesPartition::Segments() {
  std::shared_lock lock(mu_);
  return segments_;
}

Result<int64_t> SeriesPartition::FileSize() {
  std::shared_lock lock(mu_);
  int64_t total = 0;
  for (const auto& segment : segments_) {
    struct stat st {};
    if (::stat(segment->Path().c_str(), &st) != 0) return fail(file::SystemError("stat", segment->Path(), errno));
    total += st.st_size;
  }
  return total;
}

Error SeriesPartition::CreateSeriesListIfNotExists(std::span<const std::string_view> keys,
                                                   std::span<const int> keyPartitionIDs, std::span<uint64_t> ids) {
  std::vector<uint32_t> mine;
  std::vector<int64_t> hashes(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keyPartitionIDs[i] != id_) continue;
    mine.push_back(static_cast<uint32_t>(i));
    hashes[i] = rhh::HashKey(keys[i]);
  }
  std::vector<uint64_t> found(mine.size());
  for (std::size_t n = 0; n < mine.size(); ++n) found[n] = ids[mine[n]];
  Error err = createSeries(keys, hashes, mine, found);
  for (std::size_t n = 0; n < mine.size(); ++n) ids[mine[n]] = found[n];
  return err;
}

Error SeriesPartition::createSeries(std::span<const std::string_view> keys, std::span<const int64_t> hashes,
                                    std::span<const uint32_t> mine, std::span<uint64_t> ids) {
  // ids[n] belongs to keys[mine[n]]: each partition writes a stretch of its
  // own, not every eighth word of a shared array, which would bounce cache
  // lines between the partitions' threads.
  //
  // Each look-up starts with a cache miss on a random slot; loading the
  // slots a few keys ahead overlaps them.
  constexpr std::size_t prefetchDistance = 8;
  bool allFound = true;
  uint64_t generation = 0;
  {
    std::shared_lock lock(mu_);
    if (closed_) return ErrSeriesPartitionClosed;
    generation = indexGeneration_;
    for (std::size_t n = 0; n < mine.size(); ++n) {
      if (n + prefetchDistance < mine.size()) index_->prefetchKey(hashes[mine[n + prefetchDistance]]);
      const uint32_t i = mine[n];
      if (const uint64_t id = index_->FindIDBySeriesKey(segments_, keys[i], hashes[i])) {
        ids[n] = id;
      } else {
        allFound = false;
      }
    }
  }
  if (allFound) return {};

  std::unique_lock lock(mu_);
  if (closed_) return ErrSeriesPartitionClosed;
  // Another writer may have created some of the keys since the first pass;
  // unless the index has learnt something since, they are still missing.
  const bool lookAgain = generation != indexGeneration_;
  createdInBatch_.reset(mine.size());
  // Filled in place, up to `created`: the new series are at most the keys.
  std::vector<keyRange>& ranges = newRanges_;
  ranges.resize(mine.size());
  std::size_t created = 0;
  for (std::size_t n = 0; n < mine.size(); ++n) {
    // The keys' bytes were written by the caller's thread: start moving
    // them here a few keys before they are copied to the log.
    if (n + prefetchDistance < mine.size()) {
      const std::string_view ahead = keys[mine[n + prefetchDistance]];
      __builtin_prefetch(ahead.data());
      __builtin_prefetch(ahead.data() + ahead.size() - 1);
    }
    if (ids[n] != 0) continue;
    const uint32_t i = mine[n];
    if (const uint32_t earlier = createdInBatch_.find(keys, hashes, mine, i); earlier != BatchKeyTable::none) {
      ids[n] = ids[earlier];
      continue;
    }
    if (lookAgain) {
      if (const uint64_t id = index_->FindIDBySeriesKey(segments_, keys[i], hashes[i])) {
        ids[n] = id;
        continue;
      }
    }
    auto inserted = insert(keys[i]);
    if (!inserted) {
      // Whole entries are in the log, where a retry or a restart finds
      // them, so the index must know them now, or a retry would give a key
      // a second ID.
      ranges.resize(created);
      indexNewSeries(salvageAfterFailure(ranges));
      return inserted.error();
    }
    ids[n] = inserted->first;
    createdInBatch_.add(hashes, i, static_cast<uint32_t>(n));
    ranges[created++] = {inserted->first, inserted->second, keys[i], hashes[i]};
  }
  ranges.resize(created);
  if (Error err = activeSegment()->Flush()) {
    indexNewSeries(salvageAfterFailure(ranges));
    return err;
  }
  indexNewSeries(ranges);
  maybeStartCompaction();
  return {};
}

void SeriesPartition::indexNewSeries(const std::vector<keyRange>& ranges) {
  if (ranges.empty()) return;
  ++indexGeneration_;
  // The overlay keeps the keys' hashes and log offsets, not their bytes:
  // the flush succeeded, or the entry was found whole in the file, so a
  // look-up that meets a hash reads the key in the log.
  index_->insertNewSeries(ranges);
}

std::vector<SeriesPartition::keyRange> SeriesPartition::salvageAfterFailure(const std::vector<keyRange>& ranges) {
  SeriesSegment* active = activeSegment();
  if (active == nullptr) return {};
  // Whatever the first failure left buffered may still go out.
  (void)active->Flush();
  // Entries of earlier segments were flushed before their segment was
  // closed; in the active one the written byte count tells.
  std::vector<keyRange> whole;
  int64_t cutAt = active->Size();
  for (const keyRange& range : ranges) {
    auto [segmentID, position] = SplitSeriesOffset(range.offset);
    if (segmentID == active->ID() && position + entrySize(range) > active->WrittenSize()) {
      cutAt = std::min<int64_t>(cutAt, position);
    } else {
      whole.push_back(range);
    }
  }
  if (cutAt < active->Size() || active->WrittenSize() != active->Size()) {
    if (Error err = active->CutLogAt(static_cast<uint32_t>(cutAt))) {
      Logger.warn("Unable to cut a failed write from the series log",
                  {logger::String("path", active->Path()), logger::Err(err)});
    }
  }
  return whole;
}

Result<std::pair<uint64_t, int64_t>> SeriesPartition::insert(std::string_view key) {
  const uint64_t id = seq_;
  auto segment = segmentFor(SeriesEntryHeaderSize + key.size());
  if (!segment) return fail(segment.error());
  auto offset = (*segment)->WriteInsertEntry(id, key);
  if (!offset) return fail(offset.error());
  seq_ += SeriesFilePartitionN;
  return std::pair{id, *offset};
}

Result<int64_t> SeriesPartition::writeLogEntry(std::string_view data) {
  auto segment = segmentFor(data.size());
  if (!segment) return fail(segment.error());
  return (*segment)->WriteLogEntry(data);
}

Result<SeriesSegment*> SeriesPartition::segmentFor(std::size_t entrySize) {
  SeriesSegment* segment = activeSegment();
  if (segment != nullptr && segment->CanWrite(entrySize)) return segment;
  // No segment could ever take it: refuse before making one.
  if (static_cast<uint64_t>(SeriesSegmentHeaderSize) + entrySize > SeriesSegmentSize(0xffff)) {
    return fail(ErrSeriesSegmentNotWritable);
  }
  return createSegment();
}

Result<SeriesSegment*> SeriesPartition::createSegment() {
  uint16_t id = 0;
  if (SeriesSegment* active = activeSegment()) {
    if (active->ID() == 0xffff) return fail(errorf("series partition {}: no segment ID left after ffff", path_));
    // Flushed first, so that a failure leaves the segment active and the
    // entries it holds can still be salvaged.
    if (Error err = active->Flush()) return fail(err);
    if (Error err = active->CloseForWrite()) return fail(err);
    id = static_cast<uint16_t>(segments_.back()->ID() + 1);
  }
  auto segment = CreateSeriesSegment(id, path_ + "/" + segmentName(id));
  if (!segment) return fail(segment.error());
  segments_.push_back(*segment);
  if (Error err = (*segment)->InitForWrite()) return fail(err);
  return segments_.back().get();
}

Error SeriesPartition::DeleteSeriesID(uint64_t id) {
  std::unique_lock lock(mu_);
  if (closed_) return ErrSeriesPartitionClosed;
  if (index_->IsDeleted(id)) return {};
  std::string entry;
  AppendSeriesEntry(entry, SeriesEntryTombstoneFlag, id, {});
  auto offset = writeLogEntry(entry);
  Error err = offset ? activeSegment()->Flush() : offset.error();
  if (err) {
    std::vector<keyRange> written;
    if (offset) written.push_back({id, *offset, {}, 0});
    // A tombstone that reached the file counts at the next open, so it
    // must count now too.
    if (!salvageAfterFailure(written).empty()) index_->Delete(id);
    return err;
  }
  index_->Delete(id);
  return {};
}

bool SeriesPartition::IsDeleted(uint64_t id) {
  std::shared_lock lock(mu_);
  if (closed_) return false;
  return index_->IsDeleted(id);
}

std::string_view SeriesPartition::SeriesKey(uint64_t id) {
  if (id == 0) return {};
  std::shared_lock lock(mu_);
  if (closed_) return {};
  return seriesKeyByOffset(index_->FindOffsetByID(id));
}

std::pair<std::string_view, std::vector<SeriesTag>> SeriesPartition::Series(uint64_t id) {
  const std::string_view key = SeriesKey(id);
  if (key.data() == nullptr) return {};
  return ParseSeriesKey(key);
}

uint64_t SeriesPartition::FindIDBySeriesKey(std::string_view key) {
  std::shared_lock lock(mu_);
  if (closed_) return 0;
  return index_->FindIDBySeriesKey(segments_, key);
}

uint64_t SeriesPartition::SeriesCount() {
  std::shared_lock lock(mu_);
  if (closed_) return 0;
  return index_->Count();
}

bool SeriesPartition::Compacting() {
  std::shared_lock lock(mu_);
  return compacting_;
}

void SeriesPartition::DisableCompactions() {
  std::unique_lock lock(mu_);
  ++compactionsDisabled_;
}

void SeriesPartition::EnableCompactions() {
  std::unique_lock lock(mu_);
  if (compactionsEnabled()) return;
  // Without a limiter compactions stay off whatever the counter says.
  if (compactionsDisabled_ > 0) --compactionsDisabled_;
}

std::vector<uint64_t> SeriesPartition::AppendSeriesIDs(std::vector<uint64_t> ids) {
  std::shared_lock lock(mu_);
  for (const auto& segment : segments_) ids = segment->AppendSeriesIDs(std::move(ids));
  return ids;
}

std::string_view SeriesPartition::seriesKeyByOffset(int64_t offset) const {
  if (offset == 0) return {};
  return ReadSeriesKeyFromSegments(segments_, offset + SeriesEntryHeaderSize);
}

void SeriesPartition::maybeStartCompaction() {
  // A raised `closing` means Close is waiting for the task, or about to.
  if (!compactionsEnabled() || compacting_ || closing_->closed() || CompactThreshold == 0) return;
  if (index_->InMemCount() < static_cast<uint64_t>(CompactThreshold)) return;
  if (!compactionLimiter_->TryTake()) return;
  compacting_ = true;
  // The previous task has cleared compacting_, its last use of mu_.
  if (compactionTask_.joinable()) compactionTask_.join();
  auto operation = logger::NewOperation(Logger, "Series partition compaction", "series_partition_compaction",
                                        {logger::String("path", path_)});
  compactionTask_ = std::thread([this, log = std::move(operation.logger), end = std::move(operation.end)]() mutable {
    runCompaction(std::move(log), std::move(end));
  });
}

void SeriesPartition::runCompaction(logger::Logger log, std::function<void()> end) {
  SeriesPartitionCompactor compactor;
  compactor.cancel = closing_;
  if (Error err = compactor.Compact(*this)) log.error("series partition compaction failed", {logger::Err(err)});
  end();
  {
    std::unique_lock lock(mu_);
    compacting_ = false;
  }
  compactionLimiter_->Release();
}

Error SeriesPartitionCompactor::Compact(SeriesPartition& partition) const {
  std::unique_ptr<SeriesIndex> snapshot;
  SeriesSegmentList segments;
  uint64_t seriesN = 0;
  {
    std::shared_lock lock(partition.mu_);
    if (partition.closed_) return ErrSeriesPartitionClosed;
    segments = CloneSeriesSegments(partition.segments_);
    snapshot = partition.index_->Clone();
    seriesN = partition.index_->Count();
  }
  const std::string indexPath = partition.IndexPath();
  const std::string compactingPath = indexPath + std::string(compactingSuffix);
  auto build = [&]() -> Result<std::unique_ptr<SeriesIndex>> {
    if (Error err = compactIndexTo(*snapshot, seriesN, segments, compactingPath)) return fail(err);
    auto rebuilt = std::make_unique<SeriesIndex>(compactingPath);
    if (Error err = rebuilt->Open()) return fail(err);
    return rebuilt;
  };
  auto rebuilt = build();
  if (!rebuilt) {
    (void)file::Remove(compactingPath);
    return rebuilt.error();
  }

  std::unique_lock lock(partition.mu_);
  if (partition.closed_) {
    (void)file::Remove(compactingPath);
    return ErrSeriesPartitionClosed;
  }
  // Everything logged since the snapshot, the build's time included.
  (*rebuilt)->Recover(partition.segments_);
  if (Error err = file::Rename(compactingPath, indexPath)) {
    (void)file::Remove(compactingPath);
    return err;
  }
  if (Error err = file::SyncDirOf(indexPath)) return err;
  std::swap(partition.index_, *rebuilt);
  ++partition.indexGeneration_;
  return (*rebuilt)->Close();
}

}  // namespace korvand::tsdb
