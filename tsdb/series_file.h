// The series file: eight partitions (directories "00" to "07") that give
// every distinct series key a stable 64-bit ID. A key belongs to partition
// XXH64(key) mod 8, an ID to partition (ID - 1) mod 8; ID 0 names no
// series. One compaction limiter, of WithMaxCompactionConcurrency tokens
// (none unless set), is shared by all partitions.
//
// Users that hold the file across calls Retain it and call the returned
// release function when done; Close and Wait wait for every release.
// Open and Close must not run beside other calls.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "logger/logger.h"
#include "models/tags.h"
#include "pkg/errors/errors.h"
#include "tsdb/series_id_set.h"
#include "tsdb/series_partition.h"

namespace korvand::tsdb {

class SeriesFile {
 public:
  SeriesFile(std::string path, logger::Logger log = logger::Logger::nop())
      : path_(std::move(path)), Logger(std::move(log)) {}
  SeriesFile(const SeriesFile&) = delete;
  SeriesFile& operator=(const SeriesFile&) = delete;
  ~SeriesFile() { (void)closePartitions(); }

  // Limiter capacity from the next Open on; n <= 0 means the processors
  // this process may run on.
  void WithMaxCompactionConcurrency(int n);

  Error Open();
  Error Close();

  const std::string& Path() const { return path_; }
  std::string SeriesPartitionPath(int i) const;
  const std::vector<std::unique_ptr<SeriesPartition>>& Partitions() const { return partitions_; }

  // Holds the file open until the returned function is called (once).
  std::function<void()> Retain();
  // Returns once every Retain has been released.
  void Wait();

  void EnableCompactions();
  void DisableCompactions();
  Result<int64_t> FileSize();

  // The ID of each series, in input order, creating those that are new.
  Result<std::vector<uint64_t>> CreateSeriesListIfNotExists(const std::vector<std::string>& names,
                                                            const std::vector<models::Tags>& tagsSlice);
  Error DeleteSeriesID(uint64_t id);
  bool IsDeleted(uint64_t id);
  std::string_view SeriesKey(uint64_t id);
  std::vector<std::string_view> SeriesKeys(std::span<const uint64_t> ids);
  std::pair<std::string_view, std::vector<SeriesTag>> Series(uint64_t id);
  // The key is built in `buffer`, whose contents are replaced.
  uint64_t SeriesID(std::string_view name, const models::Tags& tags, std::string& buffer);
  bool HasSeries(std::string_view name, const models::Tags& tags, std::string& buffer);
  uint64_t SeriesCount();
  // Every ID ever created, deleted ones included, ascending.
  std::unique_ptr<SeriesIDSliceIterator> SeriesIDIterator();

  static int SeriesIDPartitionID(uint64_t id) { return static_cast<int>((id - 1) % SeriesFilePartitionN); }
  SeriesPartition* SeriesIDPartition(uint64_t id) const;
  static int SeriesKeyPartitionID(std::string_view key);
  static std::vector<int> SeriesKeysPartitionIDs(std::span<const std::string_view> keys);
  SeriesPartition* SeriesKeyPartition(std::string_view key) const;

 private:
  // Readers (Retain holders) and writers (Open, Close, Wait) of the file;
  // a waiting writer holds off new readers. A lock that may be released
  // from another thread than the one that took it.
  class RefLock {
   public:
    void lockShared();
    void unlockShared();
    void lock();
    void unlock();

   private:
    std::mutex mu_;  // guards the three counters
    std::condition_variable changed_;  // notified on every release
    int readers_ = 0;
    int writersWaiting_ = 0;
    bool writer_ = false;
  };

  // Threads that run the shares of a batch, so that a batch does not pay
  // for starting threads. Started by Open, stopped by Close.
  class Workers {
   public:
    void start(int n);
    void stop();
    // Runs first(i) for every i < firstN; once all of them have ended, one
    // thread calls `between`, and second(part) runs for every part it
    // returns. This thread takes part, and the call returns when all have
    // ended. The two rounds are one hand-off: a thread that has no first
    // share left waits for the others and goes straight on to the second.
    void runAll(std::size_t firstN, const std::function<void(std::size_t)>& first,
                const std::function<std::span<const int>()>& between, const std::function<void(int)>& second);

   private:
    struct Task;
    static void work(Task& task);

    std::mutex mu_;  // guards jobs_, stopping_, running_ and sleepers_
    std::condition_variable ready_;  // notified when a job is queued for a sleeper, or on stop
    std::vector<Task*> jobs_;  // one entry per helper a task asks for
    bool stopping_ = false;
    bool running_ = false;  // jobs may be queued
    int sleepers_ = 0;  // threads waiting on ready_
    std::vector<std::thread> threads_;  // written by start and stop only
  };

  Error closePartitions();

  std::string path_;
  std::vector<std::unique_ptr<SeriesPartition>> partitions_;
  int maxSnapshotConcurrency_ = 0;
  RefLock refs_;
  Workers workers_;

 public:
  // Set by the owner before Open; each partition logs with "partition" = i.
  logger::Logger Logger;
};

// Retain on a file that may be null: a null file gives a function that
// does nothing.
std::function<void()> RetainSeriesFile(SeriesFile* file);

}  // namespace korvand::tsdb
