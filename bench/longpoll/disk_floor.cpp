/*
 * Times small synced writes in two ways. majoritySyncs runs one thread per file and meets them at
 * a barrier twice a round, so the caller stamps the start before releasing them and reads their
 * end times once they have finished. SyncWitness records the span of each sync on its own thread,
 * and longestDuring searches those spans under the same mutex.
 */
#include "bench/longpoll/disk_floor.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <barrier>
#include <string>

#include "bench/longpoll/clients.h"

namespace korvand::bench::longpoll {
namespace {

using Clock = SyncWitness::Clock;

constexpr size_t kPage = 4096;
constexpr size_t kPages = 256;
// About the size of one record of the log.
const std::string kRecord(128, 'r');

// A file of zeros, synced, so that the writes into it later change no
// metadata: their syncs flush data only, as the log's into its segments.
int openFilled(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) die("open " + path.string());
  std::string zeros(kPage * kPages, '\0');
  if (::pwrite(fd, zeros.data(), zeros.size(), 0) != static_cast<ssize_t>(zeros.size()) || ::fsync(fd) != 0)
    die("fill " + path.string());
  return fd;
}

void writeAndSync(int fd, uint64_t round) {
  // Wraps after kPages rounds, so a write stays inside the filled part: round 257 goes to 257 %
  // 256 * 4096 = 4096, the second page.
  off_t at = static_cast<off_t>((round % kPages) * kPage);
  if (::pwrite(fd, kRecord.data(), kRecord.size(), at) != static_cast<ssize_t>(kRecord.size()) ||
      ::fdatasync(fd) != 0)
    die("write and sync");
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

std::vector<double> majoritySyncs(const std::filesystem::path& dir, int count, Clock::duration period) {
  std::array<int, 3> fds;
  for (size_t k = 0; k < fds.size(); ++k) fds[k] = openFilled(dir / ("disk-floor-" + std::to_string(k)));
  // Each writer sets only its own element, and the barrier orders that before the caller's read,
  // so no lock is needed.
  std::array<Clock::time_point, 3> done;
  Clock::time_point start;
  std::vector<double> out;
  // The writers and this thread meet before each round and after it.
  std::barrier meet(fds.size() + 1);
  std::vector<std::thread> writers;
  for (size_t k = 0; k < fds.size(); ++k) {
    writers.emplace_back([&, k] {
      for (int round = 0; round < count; ++round) {
        meet.arrive_and_wait();
        writeAndSync(fds[k], static_cast<uint64_t>(round));
        done[k] = Clock::now();
        meet.arrive_and_wait();
      }
    });
  }
  auto first = Clock::now();
  for (int round = 0; round < count; ++round) {
    // Due times count from `first`, so a late round does not shift the later ones; after an
    // overrun the next starts at once.
    std::this_thread::sleep_until(first + round * period);
    start = Clock::now();
    meet.arrive_and_wait();
    meet.arrive_and_wait();
    std::array<Clock::time_point, 3> sorted = done;
    std::sort(sorted.begin(), sorted.end());
    // The second earliest end completes the majority: ends at 2, 3 and 9 ms give 3.
    out.push_back(millis(sorted[1] - start));
  }
  for (std::thread& t : writers) t.join();
  for (size_t k = 0; k < fds.size(); ++k) {
    ::close(fds[k]);
    std::filesystem::remove(dir / ("disk-floor-" + std::to_string(k)));
  }
  return out;
}

SyncWitness::SyncWitness(const std::filesystem::path& dir) : path_(dir / "sync-witness") {
  fd_ = openFilled(path_);
  thread_ = std::thread([this] { run(); });
}

SyncWitness::~SyncWitness() {
  stop_ = true;
  // Joined before the close, so the thread cannot write to a closed descriptor.
  thread_.join();
  ::close(fd_);
  std::filesystem::remove(path_);
}

void SyncWitness::run() {
  for (uint64_t round = 0; !stop_; ++round) {
    auto from = Clock::now();
    writeAndSync(fd_, round);
    auto to = Clock::now();
    {
      std::lock_guard lock(mu_);
      syncs_.emplace_back(from, to);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

double SyncWitness::longestDuring(Clock::time_point from, Clock::time_point to) {
  std::lock_guard lock(mu_);
  double longest = 0;
  for (const auto& [began, ended] : syncs_) {
    // An overlapping sync counts in full: one from 5 to 12 ms gives 7 for a request from 10 to 20.
    // One still running is not in the list yet.
    if (began <= to && ended >= from) longest = std::max(longest, millis(ended - began));
  }
  return longest;
}

}  // namespace korvand::bench::longpoll
