// The series index against its yardsticks, measured in the same run in
// alternating rounds, reporting medians and ratios:
//
// - FindIDBySeriesKey answered by the index file and by the in-memory
//   overlay, against std::unordered_map<std::string, uint64_t>::find over
//   the same keys; the index must reach at least 30% of the map's rate.
// - Rebuilding the index file of 131072 series, against a pass that only
//   scans the segments and hashes every key; the rebuild may take at most
//   3x as long. The output goes to /dev/shm when there is one, so that the
//   build is timed rather than the disk's sync.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/tsdb/bench_support.h"
#include "pkg/rhh/rhh.h"
#include "tsdb/errors.h"
#include "tsdb/series_index.h"
#include "tsdb/series_key.h"

namespace {

using namespace korvand;
using namespace korvand::tsdb;
namespace fs = std::filesystem;
using bench::die;
using bench::median;
using bench::secondsOf;

constexpr int seriesN = 131072;
constexpr int rounds = 9;

struct Partition {
  fs::path dir;
  SeriesSegmentList segments;
  std::vector<std::string> keys;
  std::unique_ptr<SeriesIndex> overlay;  // everything in memory, no file

  explicit Partition(fs::path directory) : dir(std::move(directory)) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    overlay = std::make_unique<SeriesIndex>((dir / "index").string());
    if (Error err = overlay->Open()) die("open index", err);
    std::string entry;
    for (int i = 0; i < seriesN; ++i) {
      std::string key;
      if (Error err = AppendSeriesKey(key, "cpu",
                                      {models::newTag("host", "server-" + std::to_string(i % 4096)),
                                       models::newTag("region", "region-" + std::to_string(i / 4096))})) {
        die("key", err);
      }
      entry.clear();
      const uint64_t id = 1 + 8 * static_cast<uint64_t>(i);
      AppendSeriesEntry(entry, SeriesEntryInsertFlag, id, key);
      overlay->Insert(key, id, append(entry));
      keys.push_back(std::move(key));
    }
    for (auto& segment : segments) {
      if (Error err = segment->Flush()) die("flush", err);
    }
  }

  int64_t append(const std::string& entry) {
    if (segments.empty() || !segments.back()->CanWrite(entry)) {
      if (!segments.empty()) (void)segments.back()->CloseForWrite();
      const auto id = static_cast<uint16_t>(segments.size());
      char name[8];
      std::snprintf(name, sizeof name, "%04x", id);
      auto segment = CreateSeriesSegment(id, (dir / name).string());
      if (!segment) die("create segment", segment.error());
      if (Error err = (*segment)->InitForWrite()) die("init segment", err);
      segments.push_back(*segment);
    }
    auto offset = segments.back()->WriteLogEntry(entry);
    if (!offset) die("write", offset.error());
    return *offset;
  }
};

}  // namespace

int main() {
  const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  const fs::path dir = base / ("korvand-tsdb-bench." + std::to_string(::getpid()));
  Partition partition(dir);
  SeriesPartitionCompactor compactor;

  // The same keys in a shuffled order for every contender.
  std::vector<std::string> queries = partition.keys;
  std::shuffle(queries.begin(), queries.end(), std::mt19937_64(42));
  std::unordered_map<std::string, uint64_t> peer;
  for (std::size_t i = 0; i < partition.keys.size(); ++i) peer.emplace(partition.keys[i], 1 + 8 * i);

  const std::string indexPath = (dir / "index").string();
  {
    auto snapshot = partition.overlay->Clone();
    if (Error err = compactor.compactIndexTo(*snapshot, snapshot->Count(), partition.segments, indexPath)) {
      die("build", err);
    }
  }
  SeriesIndex file(indexPath);
  if (Error err = file.Open()) die("open built index", err);
  file.Recover(partition.segments);
  if (file.OnDiskCount() != seriesN || file.InMemCount() != 0) {
    std::fprintf(stderr, "the file does not hold every series\n");
    return 1;
  }

  uint64_t checksum = 0;
  auto lookups = [&](auto find) {
    return secondsOf([&] {
      for (const auto& key : queries) {
        const uint64_t id = find(key);
        if (id == 0) {
          std::fprintf(stderr, "lookup missed\n");
          std::exit(1);
        }
        checksum += id;
      }
    }) * 1e9 / static_cast<double>(queries.size());
  };
  std::vector<double> fileNs, overlayNs, peerNs;
  for (int round = 0; round < rounds; ++round) {
    fileNs.push_back(lookups([&](const std::string& key) { return file.FindIDBySeriesKey(partition.segments, key); }));
    overlayNs.push_back(lookups(
        [&](const std::string& key) { return partition.overlay->FindIDBySeriesKey(partition.segments, key); }));
    peerNs.push_back(lookups([&](const std::string& key) { return peer.find(key)->second; }));
  }

  // The snapshot is the partition's to take, under its lock; it is timed
  // apart from the build.
  std::vector<double> rebuildSeconds, scanSeconds, cloneSeconds;
  for (int round = 0; round < rounds; ++round) {
    std::unique_ptr<SeriesIndex> snapshot;
    cloneSeconds.push_back(secondsOf([&] { snapshot = partition.overlay->Clone(); }));
    rebuildSeconds.push_back(secondsOf([&] {
      if (Error err = compactor.compactIndexTo(*snapshot, snapshot->Count(), CloneSeriesSegments(partition.segments),
                                               indexPath + ".compacting")) {
        die("rebuild", err);
      }
    }));
    // A build writes a new file (a partition renames it away); freeing the
    // last round's copy is not part of the next round's time.
    fs::remove(indexPath + ".compacting");
    scanSeconds.push_back(secondsOf([&] {
      for (const auto& segment : partition.segments) {
        (void)segment->ForEachEntry([&](uint8_t flag, uint64_t, int64_t, std::string_view key) {
          if (flag == SeriesEntryInsertFlag) checksum += static_cast<uint64_t>(rhh::HashKey(key));
          return Error{};
        });
      }
    }));
  }

  const double peerMedian = median(peerNs);
  std::printf("series index, %d series, %d rounds (checksum %llu)\n", seriesN, rounds,
              static_cast<unsigned long long>(checksum));
  std::printf("FindIDBySeriesKey from the file     %8.1f ns/op  rate %.2f of unordered_map (target >= 0.30)\n",
              median(fileNs), peerMedian / median(fileNs));
  std::printf("FindIDBySeriesKey from the overlay  %8.1f ns/op  rate %.2f of unordered_map (target >= 0.30)\n",
              median(overlayNs), peerMedian / median(overlayNs));
  std::printf("unordered_map<string,uint64_t>::find %7.1f ns/op\n", peerMedian);
  std::printf("rebuild of %d series (compactIndexTo) %7.2f ms\n", seriesN, median(rebuildSeconds) * 1e3);
  std::printf("scan and hash every key              %8.2f ms\n", median(scanSeconds) * 1e3);
  std::printf("snapshot (Clone) before a rebuild      %8.2f ms\n", median(cloneSeconds) * 1e3);
  std::printf("rebuild / scan                       %8.2f x (target <= 3)\n",
              median(rebuildSeconds) / median(scanSeconds));
  std::printf("index output on %s\n", base.c_str());
  partition.segments.clear();
  fs::remove_all(dir);
  return 0;
}
