#include "tsdb/series_file.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <xxhash.h>

#include "pkg/rhh/rhh.h"
#include "tsdb/errors.h"
#include "tsdb/series_key.h"

namespace korvand::tsdb {

namespace {

int processorsAvailable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(CPU_COUNT(&set), 1);
}

}  // namespace

// Counts a batch's jobs still running; its owner waits for zero.
struct Latch {
  std::mutex mu;  // guards pending
  std::condition_variable done;  // notified when pending reaches zero
  int pending = 0;
};

void SeriesFile::Workers::start(int n) {
  {
    std::lock_guard lock(mu_);
    stopping_ = false;
    running_ = n > 0;
  }
  for (int i = 0; i < n; ++i) {
    threads_.emplace_back([this] {
      for (;;) {
        Job job{};
        {
          std::unique_lock lock(mu_);
          ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
          if (jobs_.empty()) return;
          job = jobs_.back();
          jobs_.pop_back();
        }
        (*job.fn)(job.part);
        std::lock_guard lock(job.latch->mu);
        if (--job.latch->pending == 0) job.latch->done.notify_all();
      }
    });
  }
}

void SeriesFile::Workers::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    running_ = false;
  }
  ready_.notify_all();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

void SeriesFile::Workers::runAll(std::span<const int> parts, const std::function<void(int)>& fn) {
  if (parts.empty()) return;
  Latch latch;
  latch.pending = static_cast<int>(parts.size()) - 1;
  bool queued = false;
  if (latch.pending > 0) {
    std::lock_guard lock(mu_);
    if (running_) {
      for (std::size_t n = 0; n + 1 < parts.size(); ++n) jobs_.push_back({&fn, parts[n], &latch});
      queued = true;
    }
  }
  if (!queued) {
    // No workers (the file is not open): one after the other, here.
    for (int part : parts) fn(part);
    return;
  }
  ready_.notify_all();
  fn(parts.back());
  // Jobs no worker has taken yet are run here rather than waited for.
  for (;;) {
    Job job{};
    {
      std::lock_guard lock(mu_);
      auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& queued) { return queued.latch == &latch; });
      if (it == jobs_.end()) break;
      job = *it;
      jobs_.erase(it);
    }
    fn(job.part);
    std::lock_guard lock(latch.mu);
    --latch.pending;
  }
  std::unique_lock lock(latch.mu);
  latch.done.wait(lock, [&] { return latch.pending == 0; });
}

void SeriesFile::RefLock::lockShared() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return !writer_ && writersWaiting_ == 0; });
  ++readers_;
}

void SeriesFile::RefLock::unlockShared() {
  std::lock_guard lock(mu_);
  --readers_;
  changed_.notify_all();
}

void SeriesFile::RefLock::lock() {
  std::unique_lock lock(mu_);
  ++writersWaiting_;
  changed_.wait(lock, [&] { return !writer_ && readers_ == 0; });
  --writersWaiting_;
  writer_ = true;
}

void SeriesFile::RefLock::unlock() {
  std::lock_guard lock(mu_);
  writer_ = false;
  changed_.notify_all();
}

void SeriesFile::WithMaxCompactionConcurrency(int n) { maxSnapshotConcurrency_ = n <= 0 ? processorsAvailable() : n; }

std::string SeriesFile::SeriesPartitionPath(int i) const { return fmt::format("{}/{:02x}", path_, i); }

Error SeriesFile::Open() {
  std::lock_guard lock(refs_);
  std::error_code ec;
  std::filesystem::create_directories(path_, ec);
  if (ec) return errorf("mkdir {}: {}", path_, ec.message());
  auto compactionLimiter = limiter::NewFixed(maxSnapshotConcurrency_);
  for (int i = 0; i < SeriesFilePartitionN; ++i) {
    auto partition = std::make_unique<SeriesPartition>(i, SeriesPartitionPath(i), compactionLimiter);
    partition->Logger = Logger.with({logger::Int("partition", i)});
    if (Error err = partition->Open()) {
      Logger.error("Unable to open series file",
                   {logger::String("path", path_), logger::Int("partition", i), logger::Err(err)});
      (void)closePartitions();
      return err;
    }
    partitions_.push_back(std::move(partition));
  }
  workers_.start(SeriesFilePartitionN - 1);
  return {};
}

Error SeriesFile::Close() {
  std::lock_guard lock(refs_);
  return closePartitions();
}

Error SeriesFile::closePartitions() {
  workers_.stop();
  Error first;
  for (auto& partition : partitions_) {
    Error err = partition->Close();
    if (!first) first = err;
  }
  return first;
}

std::function<void()> SeriesFile::Retain() {
  refs_.lockShared();
  auto released = std::make_shared<std::atomic<bool>>(false);
  return [this, released] {
    if (!released->exchange(true)) refs_.unlockShared();
  };
}

std::function<void()> RetainSeriesFile(SeriesFile* file) {
  if (file == nullptr) return [] {};
  return file->Retain();
}

void SeriesFile::Wait() {
  std::lock_guard lock(refs_);
}

void SeriesFile::EnableCompactions() {
  for (auto& partition : partitions_) partition->EnableCompactions();
}

void SeriesFile::DisableCompactions() {
  for (auto& partition : partitions_) partition->DisableCompactions();
}

Result<int64_t> SeriesFile::FileSize() {
  int64_t total = 0;
  for (auto& partition : partitions_) {
    auto size = partition->FileSize();
    if (!size) return fail(errorf("{} (after {} bytes)", size.error(), total));
    total += *size;
  }
  return total;
}

Result<std::vector<uint64_t>> SeriesFile::CreateSeriesListIfNotExists(const std::vector<std::string>& names,
                                                                      const std::vector<models::Tags>& tagsSlice) {
  if (tagsSlice.size() < names.size()) {
    return fail(errorf("series file: {} names but {} tag lists", names.size(), tagsSlice.size()));
  }
  if (names.size() > UINT32_MAX) return fail(errorf("series file: {} series in one batch", names.size()));

  // The keys are made and hashed in stretches, a stretch per worker, each
  // in an allocation of its own, so that a big batch does not wait for one
  // thread to write every key before its partitions start. Each key is
  // hashed once: the digest that picks its partition also gives the hash
  // its partition's index looks it up by.
  constexpr std::size_t keysPerStretch = 512;
  const std::size_t stretchN =
      std::clamp<std::size_t>(names.size() / keysPerStretch, 1, static_cast<std::size_t>(SeriesFilePartitionN));
  std::vector<std::string_view> keys(names.size());
  std::vector<int64_t> hashes(keys.size());
  std::vector<uint8_t> partitionIDs(keys.size());
  std::unique_ptr<char[]> storage[SeriesFilePartitionN];
  Error stretchErrors[SeriesFilePartitionN];
  std::size_t counts[SeriesFilePartitionN][SeriesFilePartitionN] = {};  // [stretch][partition]
  int stretches[SeriesFilePartitionN];
  for (std::size_t s = 0; s < stretchN; ++s) stretches[s] = static_cast<int>(s);
  workers_.runAll(std::span<const int>(stretches, stretchN), [&](int s) {
    const std::size_t begin = keys.size() * s / stretchN, end = keys.size() * (s + 1) / stretchN;
    auto made = GenerateSeriesKeyRange(names, tagsSlice, begin, end, keys);
    if (!made) {
      stretchErrors[s] = made.error();
      return;
    }
    storage[s] = std::move(*made);
    for (std::size_t i = begin; i < end; ++i) {
      const uint64_t digest = XXH64(keys[i].data(), keys[i].size(), 0);
      hashes[i] = rhh::HashOfDigest(digest);
      partitionIDs[i] = static_cast<uint8_t>(digest % SeriesFilePartitionN);
      ++counts[s][partitionIDs[i]];
    }
  });
  // The first bad series in input order is the one reported.
  for (const Error& err : stretchErrors) {
    if (err) return fail(err);
  }
  if (partitions_.size() != SeriesFilePartitionN) return fail(ErrInvalidSeriesPartitionID);
  std::size_t starts[SeriesFilePartitionN + 1] = {};
  for (std::size_t s = 0; s < stretchN; ++s) {
    for (int p = 0; p < SeriesFilePartitionN; ++p) starts[p + 1] += counts[s][p];
  }
  // Each partition's positions, in input order, fill its own stretch of
  // `positions`.
  for (int p = 0; p < SeriesFilePartitionN; ++p) starts[p + 1] += starts[p];
  std::vector<uint32_t> positions(keys.size());
  std::vector<int> busy;
  for (int p = 0; p < SeriesFilePartitionN; ++p) {
    if (starts[p + 1] > starts[p]) busy.push_back(p);
  }
  std::vector<uint64_t> found(keys.size(), 0);  // by position in `positions`
  std::vector<Error> errors(SeriesFilePartitionN);
  workers_.runAll(busy, [&](int p) {
    const std::size_t n = starts[p + 1] - starts[p];
    const std::span<uint32_t> mine(positions.data() + starts[p], n);
    std::size_t at = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (partitionIDs[i] == p) mine[at++] = static_cast<uint32_t>(i);
    }
    errors[p] = partitions_[p]->createSeries(keys, hashes, mine, std::span(found).subspan(starts[p], n));
  });
  for (const Error& err : errors) {
    if (err) return fail(err);
  }
  std::vector<uint64_t> ids(keys.size());
  for (std::size_t k = 0; k < positions.size(); ++k) ids[positions[k]] = found[k];
  return ids;
}

Error SeriesFile::DeleteSeriesID(uint64_t id) {
  SeriesPartition* partition = SeriesIDPartition(id);
  if (partition == nullptr) return ErrInvalidSeriesPartitionID;
  return partition->DeleteSeriesID(id);
}

bool SeriesFile::IsDeleted(uint64_t id) {
  SeriesPartition* partition = SeriesIDPartition(id);
  return partition != nullptr && partition->IsDeleted(id);
}

std::string_view SeriesFile::SeriesKey(uint64_t id) {
  if (id == 0) return {};
  SeriesPartition* partition = SeriesIDPartition(id);
  return partition == nullptr ? std::string_view() : partition->SeriesKey(id);
}

std::vector<std::string_view> SeriesFile::SeriesKeys(std::span<const uint64_t> ids) {
  std::vector<std::string_view> keys;
  keys.reserve(ids.size());
  for (uint64_t id : ids) keys.push_back(SeriesKey(id));
  return keys;
}

std::pair<std::string_view, std::vector<SeriesTag>> SeriesFile::Series(uint64_t id) {
  const std::string_view key = SeriesKey(id);
  if (key.data() == nullptr) return {};
  return ParseSeriesKey(key);
}

uint64_t SeriesFile::SeriesID(std::string_view name, const models::Tags& tags, std::string& buffer) {
  buffer.clear();
  // A name or tag too long to encode can have no series.
  if (AppendSeriesKey(buffer, name, tags)) return 0;
  SeriesPartition* partition = SeriesKeyPartition(buffer);
  return partition == nullptr ? 0 : partition->FindIDBySeriesKey(buffer);
}

bool SeriesFile::HasSeries(std::string_view name, const models::Tags& tags, std::string& buffer) {
  return SeriesID(name, tags, buffer) != 0;
}

uint64_t SeriesFile::SeriesCount() {
  uint64_t total = 0;
  for (auto& partition : partitions_) total += partition->SeriesCount();
  return total;
}

std::unique_ptr<SeriesIDSliceIterator> SeriesFile::SeriesIDIterator() {
  std::vector<uint64_t> ids;
  for (auto& partition : partitions_) ids = partition->AppendSeriesIDs(std::move(ids));
  std::sort(ids.begin(), ids.end());
  return std::make_unique<SeriesIDSliceIterator>(std::move(ids));
}

SeriesPartition* SeriesFile::SeriesIDPartition(uint64_t id) const {
  const auto i = static_cast<std::size_t>(SeriesIDPartitionID(id));
  return i < partitions_.size() ? partitions_[i].get() : nullptr;
}

int SeriesFile::SeriesKeyPartitionID(std::string_view key) {
  return static_cast<int>(XXH64(key.data(), key.size(), 0) % SeriesFilePartitionN);
}

std::vector<int> SeriesFile::SeriesKeysPartitionIDs(std::span<const std::string_view> keys) {
  std::vector<int> ids;
  ids.reserve(keys.size());
  for (std::string_view key : keys) ids.push_back(SeriesKeyPartitionID(key));
  return ids;
}

SeriesPartition* SeriesFile::SeriesKeyPartition(std::string_view key) const {
  const auto i = static_cast<std::size_t>(SeriesKeyPartitionID(key));
  return i < partitions_.size() ? partitions_[i].get() : nullptr;
}

}  // namespace korvand::tsdb
