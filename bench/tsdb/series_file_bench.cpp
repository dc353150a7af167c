// The series file against its yardsticks, measured in the same run in
// alternating rounds, reporting medians and ratios:
//
// - Batch look-ups of existing series (CreateSeriesListIfNotExists of keys
//   that all exist), with every key in one partition and with the keys
//   spread over all eight.
// - Creating 131072 new series in batches, against appending the same
//   entry bytes to a file through a 32 KiB buffer alone; creation must
//   reach at least 25% of that rate.
//
// Files go to /dev/shm when there is one, so that the work is timed
// rather than the disk.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/tsdb/bench_support.h"
#include "tsdb/series_file.h"
#include "tsdb/series_key.h"
#include "tsdb/series_segment.h"

namespace {

using namespace korvand;
using namespace korvand::tsdb;
namespace fs = std::filesystem;
using bench::die;
using bench::median;
using bench::processorSecondsOf;
using bench::secondsOf;

constexpr int seriesN = 131072;
constexpr int batchSize = 5000;
constexpr int rounds = 7;

struct Batch {
  std::vector<std::string> names;
  std::vector<models::Tags> tags;
};

models::Tags tagsOf(int round, int i) {
  return {models::newTag("host", "server-" + std::to_string(i % 4096)),
          models::newTag("region", "region-" + std::to_string(i / 4096) + "-" + std::to_string(round))};
}

std::vector<Batch> batchesOf(int round) {
  std::vector<Batch> batches;
  for (int i = 0; i < seriesN; ++i) {
    if (i % batchSize == 0) batches.emplace_back();
    batches.back().names.emplace_back("cpu");
    batches.back().tags.push_back(tagsOf(round, i));
  }
  return batches;
}

// `n` existing series whose keys fall in the given partition, or in any
// partition when it is negative.
Batch existingIn(int partition, int n) {
  Batch batch;
  for (int i = 0; static_cast<int>(batch.names.size()) < n; ++i) {
    models::Tags tags = tagsOf(0, i);
    std::string key;
    (void)AppendSeriesKey(key, "cpu", tags);
    if (partition >= 0 && SeriesFile::SeriesKeyPartitionID(key) != partition) continue;
    batch.names.emplace_back("cpu");
    batch.tags.push_back(std::move(tags));
  }
  return batch;
}

// The peer: the entries' bytes appended through a 32 KiB buffer.
void bufferedAppend(const std::string& path, const std::vector<std::string>& entries) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) die("open", errorf("{}", path));
  std::string buffer;
  buffer.reserve(32768);
  auto flush = [&] {
    if (!buffer.empty() && ::write(fd, buffer.data(), buffer.size()) != static_cast<ssize_t>(buffer.size())) {
      die("write", errorf("{}", path));
    }
    buffer.clear();
  };
  for (const auto& entry : entries) {
    if (buffer.size() + entry.size() > 32768) flush();
    buffer.append(entry);
  }
  flush();
  ::close(fd);
}

}  // namespace

// An argument "lookups" or "create" runs that half alone (for profiling).
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  const fs::path dir = base / ("korvand-series-file-bench." + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);

  // Look-ups: a file holding round 0's series.
  std::vector<double> onePartitionNs, allPartitionsNs;
  if (only != "create") {
    SeriesFile file((dir / "lookups").string());
    if (Error err = file.Open()) die("open", err);
    for (const Batch& batch : batchesOf(0)) {
      if (auto ids = file.CreateSeriesListIfNotExists(batch.names, batch.tags); !ids) die("create", ids.error());
    }
    const Batch one = existingIn(3, batchSize), all = existingIn(-1, batchSize);
    auto lookups = [&](const Batch& batch) {
      return secondsOf([&] {
        for (int repeat = 0; repeat < 20; ++repeat) {
          auto ids = file.CreateSeriesListIfNotExists(batch.names, batch.tags);
          if (!ids || ids->size() != batch.names.size()) die("lookup", ids ? Error{} : ids.error());
        }
      }) * 1e9 / (20.0 * batch.names.size());
    };
    for (int round = 0; round < rounds; ++round) {
      onePartitionNs.push_back(lookups(one));
      allPartitionsNs.push_back(lookups(all));
    }
  }

  // Creation against the buffered append of the same entries.
  std::vector<double> createSeconds, appendSeconds, createProcessorSeconds, appendProcessorSeconds;
  for (int round = 0; only != "lookups" && round < rounds; ++round) {
    const std::vector<Batch> batches = batchesOf(round + 1);
    const fs::path path = dir / ("create." + std::to_string(round));
    SeriesFile file(path.string());
    if (Error err = file.Open()) die("open", err);
    createProcessorSeconds.push_back(processorSecondsOf([&] {
      createSeconds.push_back(secondsOf([&] {
        for (const Batch& batch : batches) {
          if (auto ids = file.CreateSeriesListIfNotExists(batch.names, batch.tags); !ids) die("create", ids.error());
        }
      }));
    }));
    // The same bytes the partitions logged, in log order.
    std::vector<std::string> entries;
    for (const auto& partition : file.Partitions()) {
      for (const auto& segment : partition->Segments()) {
        (void)segment->ForEachEntry([&](uint8_t flag, uint64_t id, int64_t, std::string_view key) {
          entries.emplace_back();
          AppendSeriesEntry(entries.back(), flag, id, key);
          return Error{};
        });
      }
    }
    if (entries.size() != static_cast<std::size_t>(seriesN)) die("count", errorf("{} entries", entries.size()));
    if (Error err = file.Close()) die("close", err);
    fs::remove_all(path);
    appendProcessorSeconds.push_back(processorSecondsOf(
        [&] { appendSeconds.push_back(secondsOf([&] { bufferedAppend((dir / "append").string(), entries); })); }));
    fs::remove(dir / "append");
  }

  std::printf("series file, %d series in batches of %d, %d rounds\n", seriesN, batchSize, rounds);
  std::printf("look-up of existing keys, 1 busy partition   %8.1f ns/key\n", median(onePartitionNs));
  std::printf("look-up of existing keys, 8 busy partitions  %8.1f ns/key (%.2fx the one-partition rate)\n",
              median(allPartitionsNs), median(onePartitionNs) / median(allPartitionsNs));
  const double createRate = seriesN / median(createSeconds), appendRate = seriesN / median(appendSeconds);
  std::printf("series creation                     %10.0f series/s\n", createRate);
  std::printf("32 KiB buffered append of the same entries %10.0f entries/s\n", appendRate);
  std::printf("creation / append rate                     %8.2f (target >= 0.25)\n", createRate / appendRate);
  std::printf("processor time per series: creation %.0f ns (all threads), append %.0f ns\n",
              median(createProcessorSeconds) * 1e9 / seriesN, median(appendProcessorSeconds) * 1e9 / seriesN);
  std::printf("files on %s\n", base.c_str());
  fs::remove_all(dir);
  return 0;
}
