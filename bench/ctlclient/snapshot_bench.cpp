// Fetching the whole metadata snapshot with the control client beside curl,
// in the same run, on the same URL.
//
// A single-server korvand-meta holds one database whose policy has 100,000
// shard groups (one shard each), loaded with one "/restore-meta". Ours:
// `Client::GetSnapshot` (GET "/?index=0", the body read whole) on one client
// that keeps its connection. curl: `curl -s -o /dev/null` on the same URL,
// one process per fetch, as an operator's script would run it. The two take
// turns in rounds; the medians of fetches per second are printed with their
// ratio, and curl's own timing of a fetch shows how much of it the node spends
// before the first byte of its answer: the bound both sides share.
//
// Usage: korvand_bench_ctlclient [rounds] [fetches per round]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/support/peers.h"
#include "meta/control/client.h"
#include "meta/internal/envelope.h"
#include "meta/internal/meta.pb.h"
#include "tests/daemon/testing/meta_process.h"
#include "tests/daemon/testing/metadata_builder.h"

namespace {

using namespace korvand;
using namespace korvand::daemon_test;
using Clock = std::chrono::steady_clock;
namespace control = meta::control;

constexpr int kShardGroups = 100'000;

// Registers a data node so that a full restore has an owner for the shards.
void addDataNode(MetaProcess& node) {
  pinternal::CreateDataNodeCommand create;
  create.set_tcpaddr("127.0.0.1:1");
  auto bytes = meta::internal::encodeCommand(meta::internal::CommandType::CreateDataNodeCommand, std::nullopt, create);
  Answer a = node.call("POST", "/execute", *bytes, "application/octet-stream");
  if (a.status != 200) {
    std::fprintf(stderr, "create data node: %d %s %s\n", a.status, a.body.c_str(), a.error.c_str());
    std::exit(1);
  }
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int runCurl(const std::string& url) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("curl", "curl", "-s", "-o", "/dev/null", url.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  int fetches = argc > 2 ? std::atoi(argv[2]) : 20;
  if (!bench::installed("curl")) {
    std::fprintf(stderr, "curl is not installed (scripts/install-deps installs it)\n");
    return 1;
  }
  testsupport::ScratchDir scratch;
  MetaProcess node(scratch.path() / "meta", KORVAND_META_BINARY);
  node.start(/*singleServer=*/true);
  if (!node.waitForPing(std::chrono::seconds(60))) {
    std::fprintf(stderr, "korvand-meta did not start:\n%s\n", node.stderrText().c_str());
    return 1;
  }
  addDataNode(node);
  control::Client client = control::NewClient(node.httpAddr(), {control::WithTimeout(std::chrono::seconds(60))});
  control::RestoreMetaOptions restore;
  restore.Data = snapshotWithShardGroups("bench", kShardGroups);
  auto loaded = Clock::now();
  auto restored = client.RestoreMeta(restore);
  if (restored.err) {
    std::fprintf(stderr, "restore: %s\n", restored.err.str().c_str());
    return 1;
  }
  double restoreSeconds = secondsSince(loaded);
  auto probe = client.GetSnapshot();
  if (probe.err) {
    std::fprintf(stderr, "snapshot: %s\n", probe.err.str().c_str());
    return 1;
  }
  const std::string url = "http://" + node.httpAddr() + "/?index=0";
  std::printf("snapshot of %d shard groups: %zu bytes (restored in %.2f s)\n", kShardGroups, probe.bytes.size(),
              restoreSeconds);

  std::vector<double> ours, curls;
  for (int r = 0; r < rounds; ++r) {
    // The side that goes first alternates, so neither always meets a warm node.
    for (int side = 0; side < 2; ++side) {
      bool oursNow = (side == 0) == (r % 2 == 0);
      auto start = Clock::now();
      for (int i = 0; i < fetches; ++i) {
        if (oursNow) {
          auto got = client.GetSnapshot();
          if (got.err || got.bytes.size() != probe.bytes.size()) {
            std::fprintf(stderr, "GetSnapshot failed: %s\n", got.err.str().c_str());
            return 1;
          }
        } else if (int rc = runCurl(url); rc != 0) {
          std::fprintf(stderr, "curl failed with %d\n", rc);
          return 1;
        }
      }
      double rate = fetches / secondsSince(start);
      (oursNow ? ours : curls).push_back(rate);
    }
    std::printf("round %d: ours %.1f/s, curl %.1f/s\n", r + 1, ours.back(), curls.back());
  }
  // The bound both share: how long the node takes before the first byte of
  // its answer, against the whole fetch, as curl times them.
  std::vector<double> firstByte, total;
  for (int i = 0; i < 9; ++i) {
    std::string command = "curl -s -o /dev/null -w '%{time_starttransfer} %{time_total}' '" + url + "'";
    FILE* out = ::popen(command.c_str(), "r");
    double a = 0, b = 0;
    if (out != nullptr && std::fscanf(out, "%lf %lf", &a, &b) == 2) {
      firstByte.push_back(a);
      total.push_back(b);
    }
    if (out != nullptr) ::pclose(out);
  }
  std::printf("node's answer: median %.1f ms to the first byte of %.1f ms in all\n", bench::median(firstByte) * 1e3,
              bench::median(total) * 1e3);

  // The HTTP client alone on the same URL, without the control client's layer.
  {
    httpx::Client raw;
    std::vector<double> each;
    for (int i = 0; i < 9; ++i) {
      httpx::ClientRequest req;
      req.url = url;
      auto start = Clock::now();
      auto res = raw.send(req);
      if (!res || res->status != 200) return 1;
      each.push_back(secondsSince(start));
    }
    std::printf("HTTP client alone: median %.1f ms a fetch\n", bench::median(each) * 1e3);
    each.clear();
    for (int i = 0; i < 9; ++i) {
      httpx::ClientRequest req;
      req.url = url;
      req.header.set("Connection", "close");
      auto start = Clock::now();
      auto res = httpx::Client().send(req);
      if (!res || res->status != 200) return 1;
      each.push_back(secondsSince(start));
    }
    std::printf("HTTP client alone, a new connection each: median %.1f ms a fetch\n", bench::median(each) * 1e3);
  }
  {
    std::vector<double> each;
    for (int i = 0; i < 9; ++i) {
      auto start = Clock::now();
      (void)client.GetSnapshot();
      each.push_back(secondsSince(start));
    }
    std::printf("GetSnapshot alone: median %.1f ms a fetch\n", bench::median(each) * 1e3);
  }

  double o = bench::median(ours), c = bench::median(curls);
  double mb = static_cast<double>(probe.bytes.size()) / (1 << 20);
  std::printf("GetSnapshot: median %.1f fetches/s (%.0f MiB/s)\n", o, o * mb);
  std::printf("curl:        median %.1f fetches/s (%.0f MiB/s)\n", c, c * mb);
  std::printf("ratio ours/curl: %.2f\n", c > 0 ? o / c : 0.0);
  client.Close();
  return 0;
}
