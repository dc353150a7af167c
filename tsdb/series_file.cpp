#include "tsdb/series_file.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

// One runAll: its shares are claimed one at a time by whichever thread
// comes first, the caller's included, so that a worker that wakes late
// finds less to do rather than holding the batch up.
struct SeriesFile::Workers::Task {
  std::size_t firstN = 0;
  const std::function<void(std::size_t)>* first = nullptr;
  const std::function<std::span<const int>()>* between = nullptr;
  const std::function<void(int)>* second = nullptr;
  std::atomic<std::size_t> nextFirst = 0, firstDone = 0;
  std::span<const int> parts;  // written by the thread that ends the first round, before round is raised
  std::atomic<std::size_t> nextSecond = 0, secondDone = 0;
  std::atomic<int> round = 0;  // 1 once `parts` is set, 2 once every share has ended
  std::atomic<int> helpers = 0;  // workers that took a job of this task and have not left it
  std::mutex mu;  // round is raised and helpers lowered under it
  std::condition_variable changed;  // notified when either changes
};

namespace {

// The first round's shares take tens of microseconds and end close
// together: a thread that is done waits for the others by watching memory
// for a little while before it sleeps, which spares a wake-up (a system
// call for the waker, a delay for the woken) in the common case.
constexpr auto spinFor = std::chrono::microseconds(50);

template <typename Ready>
bool spinUntil(Ready&& ready) {
  const auto until = std::chrono::steady_clock::now() + spinFor;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (ready()) return true;
      __builtin_ia32_pause();
    }
    if (std::chrono::steady_clock::now() >= until) return ready();
  }
}

void raiseRound(std::atomic<int>& round, int to, std::mutex& mu, std::condition_variable& changed) {
  {
    std::lock_guard lock(mu);
    round.store(to, std::memory_order_release);
  }
  changed.notify_all();
}

}  // namespace

void SeriesFile::Workers::work(Task& task) {
  auto endFirstRound = [&] {
    task.parts = (*task.between)();
    raiseRound(task.round, task.parts.empty() ? 2 : 1, task.mu, task.changed);
  };
  for (;;) {
    const std::size_t i = task.nextFirst.fetch_add(1, std::memory_order_relaxed);
    if (i >= task.firstN) break;
    (*task.first)(i);
    if (task.firstDone.fetch_add(1, std::memory_order_acq_rel) + 1 == task.firstN) endFirstRound();
  }
  auto secondReady = [&] { return task.round.load(std::memory_order_acquire) != 0; };
  if (!spinUntil(secondReady)) {
    std::unique_lock lock(task.mu);
    task.changed.wait(lock, secondReady);
  }
  for (;;) {
    const std::size_t k = task.nextSecond.fetch_add(1, std::memory_order_relaxed);
    if (k >= task.parts.size()) break;
    (*task.second)(task.parts[k]);
    if (task.secondDone.fetch_add(1, std::memory_order_acq_rel) + 1 == task.parts.size()) {
      raiseRound(task.round, 2, task.mu, task.changed);
    }
  }
}

void SeriesFile::Workers::start(int n) {
  {
    std::lock_guard lock(mu_);
    stopping_ = false;
    running_ = n > 0;
  }
  for (int i = 0; i < n; ++i) {
    threads_.emplace_back([this] {
      for (;;) {
        Task* task = nullptr;
        bool passOn = false;
        {
          std::unique_lock lock(mu_);
          ++sleepers_;
          ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
          --sleepers_;
          if (jobs_.empty()) return;
          task = jobs_.back();
          jobs_.pop_back();
          // Counted while mu_ is held, so that an owner that has taken its
          // remaining jobs back knows of every helper still inside.
          const int before = task->helpers.fetch_add(1, std::memory_order_relaxed);
          passOn = before == 0 && !jobs_.empty() && sleepers_ > 0;
        }
        // The first helper of a task wakes the others at once: the thread
        // that queued the work pays for one wake-up, not one per helper,
        // and the helpers do not wait for each other in a chain.
        if (passOn) ready_.notify_all();
        work(*task);
        std::lock_guard lock(task->mu);
        task->helpers.fetch_sub(1, std::memory_order_release);
        task->changed.notify_all();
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

void SeriesFile::Workers::runAll(std::size_t firstN, const std::function<void(std::size_t)>& first,
                                 const std::function<std::span<const int>()>& between,
                                 const std::function<void(int)>& second) {
  Task task;
  task.firstN = firstN;
  task.first = &first;
  task.between = &between;
  task.second = &second;
  if (firstN == 0) {
    task.parts = between();
    task.round.store(task.parts.empty() ? 2 : 1, std::memory_order_relaxed);
  }
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (running_) {
      // As many helpers as there can be shares in a round besides this
      // thread's.
      const std::size_t wanted = std::min(threads_.size(), static_cast<std::size_t>(SeriesFilePartitionN - 1));
      jobs_.insert(jobs_.end(), wanted, &task);
      wake = wanted > 0 && sleepers_ > 0;
    }
  }
  if (wake) ready_.notify_one();
  work(task);
  // Helpers that never came are not waited for.
  {
    std::lock_guard lock(mu_);
    std::erase(jobs_, &task);
  }
  auto ended = [&] {
    return task.round.load(std::memory_order_acquire) == 2 && task.helpers.load(std::memory_order_acquire) == 0;
  };
  spinUntil(ended);
  // Taken even when the spin saw the end: the last helper may still hold it.
  std::unique_lock lock(task.mu);
  task.changed.wait(lock, ended);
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
  std::size_t starts[SeriesFilePartitionN + 1] = {};
  std::vector<uint32_t> positions(keys.size());
  std::vector<uint64_t> found(keys.size(), 0);  // by position in `positions`
  int busy[SeriesFilePartitionN];
  Error errors[SeriesFilePartitionN];
  auto makeKeys = [&](std::size_t s) {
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
  };
  // Each partition's positions, in input order, fill its own stretch of
  // `positions`. With a bad series, or without the partitions, there is
  // nothing to look up.
  auto splitByPartition = [&]() -> std::span<const int> {
    for (const Error& err : stretchErrors) {
      if (err) return {};
    }
    if (partitions_.size() != SeriesFilePartitionN) return {};
    for (std::size_t s = 0; s < stretchN; ++s) {
      for (int p = 0; p < SeriesFilePartitionN; ++p) starts[p + 1] += counts[s][p];
    }
    for (int p = 0; p < SeriesFilePartitionN; ++p) starts[p + 1] += starts[p];
    std::size_t busyN = 0;
    for (int p = 0; p < SeriesFilePartitionN; ++p) {
      if (starts[p + 1] > starts[p]) busy[busyN++] = p;
    }
    return std::span<const int>(busy, busyN);
  };
  auto createInPartition = [&](int p) {
    const std::size_t n = starts[p + 1] - starts[p];
    const std::span<uint32_t> mine(positions.data() + starts[p], n);
    std::size_t at = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (partitionIDs[i] == p) mine[at++] = static_cast<uint32_t>(i);
    }
    errors[p] = partitions_[p]->createSeries(keys, hashes, mine, std::span(found).subspan(starts[p], n));
  };
  workers_.runAll(stretchN, makeKeys, splitByPartition, createInPartition);
  // The first bad series in input order is the one reported.
  for (const Error& err : stretchErrors) {
    if (err) return fail(err);
  }
  if (partitions_.size() != SeriesFilePartitionN) return fail(ErrInvalidSeriesPartitionID);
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
