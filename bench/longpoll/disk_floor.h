// What the disk alone costs a replicated write, measured in the directory
// the cluster's nodes keep their logs in: the floor that neither our write
// path nor any other that syncs its log on a majority can go below, and a
// witness that says, for a slow request, whether a plain sync was slow at
// the same moment. On a disk with a volatile write cache every fdatasync
// ends in a flush of that cache, which waits for whatever else was written
// to the device by then, by any process.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace korvand::bench::longpoll {

// `count` rounds of a small write and fdatasync in each of three files of
// `dir` at once, as the three nodes sync a new entry, one round every
// `period` (a short stall of the disk then meets as many rounds as it meets
// requests sent at that pace); each round's time until two of the three
// are durable (a majority of three), in ms.
std::vector<double> majoritySyncs(const std::filesystem::path& dir, int count,
                                  std::chrono::steady_clock::duration period);

// A small write and fdatasync in a file of `dir` every 10 ms, on a thread
// of its own, for the life of this object.
class SyncWitness {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SyncWitness(const std::filesystem::path& dir);
  ~SyncWitness();
  SyncWitness(const SyncWitness&) = delete;
  SyncWitness& operator=(const SyncWitness&) = delete;

  // The longest of the witness's syncs that overlapped [from, to], in ms
  // (0: none did).
  double longestDuring(Clock::time_point from, Clock::time_point to);

 private:
  void run();
  std::filesystem::path path_;
  int fd_ = -1;
  std::mutex mu_;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> syncs_;  // under mu_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace korvand::bench::longpoll
