// How long a single-server korvand-meta takes to come back after SIGKILL
// with a large state: once with 100,000 entries to replay from its log (no
// snapshot taken), once with 100,000 databases in its snapshot. Printed: the
// time until "/status" answers, the time until the node's index is back
// where it was, and the entries replayed per second. There is no peer: the
// figure is ours alone, measured against its own bound of 5 s.
//
// Usage: korvand_bench_restart [entries]
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "meta/internal/envelope.h"
#include "meta/internal/meta.pb.h"
#include "tests/daemon/testing/meta_process.h"

namespace {

using namespace korvand;
using namespace korvand::daemon_test;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::string createCommand(uint64_t i) {
  pinternal::CreateDatabaseCommand payload;
  payload.set_name("restart-" + std::to_string(i));
  return meta::internal::encodeCommand(meta::internal::CommandType::CreateDatabaseCommand, std::nullopt, payload)
      .value();
}

// Writes `count` new databases from 32 threads; false when one failed.
bool fill(MetaProcess& node, uint64_t count) {
  std::atomic<uint64_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < 32; ++w) {
    workers.emplace_back([&] {
      for (uint64_t i; !failed && (i = next++) < count;) {
        Answer a = node.call("POST", "/execute", createCommand(i), "application/octet-stream");
        if (a.status != 200) failed = true;
      }
    });
  }
  for (auto& t : workers) t.join();
  return !failed;
}

bool hasSnapshot(const fs::path& metaDir) {
  std::error_code ec;
  fs::path dir = metaDir / "snapshots";
  if (!fs::is_directory(dir, ec)) return false;
  for (const auto& entry : fs::recursive_directory_iterator(dir, ec)) {
    if (entry.is_regular_file() && entry.file_size() > 1000000) return true;
  }
  return false;
}

// Kills the node, starts it again and reports how long it took to answer
// and to be back at its index.
bool restart(MetaProcess& node, const char* what, uint64_t entries) {
  uint64_t index = node.get("/status").index;
  node.kill(SIGKILL);
  auto start = Clock::now();
  node.start(/*singleServer=*/true);
  if (!waitUntil([&] { return node.get("/status").status == 200; }, std::chrono::seconds(300), std::chrono::milliseconds(5))) {
    std::fprintf(stderr, "%s: no answer after 300 s\n%s", what, node.stderrText().c_str());
    return false;
  }
  double answered = std::chrono::duration<double>(Clock::now() - start).count();
  if (!waitUntil([&] { return node.get("/status").index >= index; }, std::chrono::seconds(300), std::chrono::milliseconds(5))) {
    std::fprintf(stderr, "%s: index %llu not reached\n", what, static_cast<unsigned long long>(index));
    return false;
  }
  double caughtUp = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%-40s /status after %6.2f s, index %llu back after %6.2f s (%.0f entries/s)\n", what, answered,
              static_cast<unsigned long long>(index), caughtUp, entries / caughtUp);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t entries = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  testsupport::ScratchDir scratch;

  // No snapshot within the run: every entry is replayed from the log.
  ::setenv("ZOZORUVU_RAFT_SNAPSHOT_INTERVAL", "1h", 1);
  MetaProcess logged(scratch.path() / "log", KORVAND_META_BINARY);
  logged.start(/*singleServer=*/true);
  if (!logged.waitForPing(std::chrono::seconds(60)) || !fill(logged, entries)) {
    std::fprintf(stderr, "writing to the node failed\n%s", logged.stderrText().c_str());
    return 1;
  }
  bool ok = restart(logged, (std::to_string(entries) + " entries to replay").c_str(), entries);
  logged.kill(SIGKILL);

  // A snapshot a second after the writes: it holds every database.
  ::setenv("ZOZORUVU_RAFT_SNAPSHOT_INTERVAL", "1s", 1);
  MetaProcess snapshotted(scratch.path() / "snapshot", KORVAND_META_BINARY);
  snapshotted.start(/*singleServer=*/true);
  if (!snapshotted.waitForPing(std::chrono::seconds(60)) || !fill(snapshotted, entries) ||
      !waitUntil([&] { return hasSnapshot(snapshotted.metaDir()); }, std::chrono::seconds(120))) {
    std::fprintf(stderr, "writing to the node or its snapshot failed\n%s", snapshotted.stderrText().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the newest snapshot complete
  ok = restart(snapshotted, (std::to_string(entries) + " databases in the snapshot").c_str(), entries) && ok;
  snapshotted.kill(SIGKILL);
  return ok ? 0 : 1;
}
