// The meta client against an in-process single-server meta node holding 50
// databases of 20 shard groups each:
//
// - Reads: metadata lookups per second answered from the client's copy (a
//   database by name and its default policy), beside the protocol-buffer
//   runtime answering the same question from the same snapshot bytes (parse
//   the cluster message and the base message within it, then find the
//   database), in alternating rounds; medians and their ratio are printed.
// - ChangeLatency: microseconds from the moment a command has committed on
//   the meta node until the client's copy holds it, over 200 changes; the
//   median and the 90th percentile. The idle counter is the number of
//   snapshot requests the client sent during one idle second (one
//   outstanding long-poll means zero).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/peers.h"
#include "meta/client/client.h"
#include "meta/client/testing/meta_node.h"
#include "meta/internal/meta.pb.h"
#include "meta/store/testing/machine.h"
#include "pkg/iopool/iopool.h"
#include "services/meta/internal/meta.pb.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using korvand::meta::client::Client;
using korvand::meta::client::testing::MetaNode;
using korvand::meta::internal::CommandType;
using korvand::meta::store::testing::command;

constexpr int kDatabases = 50;
constexpr int kGroupsPerPolicy = 20;
constexpr int kRounds = 7;
constexpr auto kRound = 300ms;

using korvand::bench::median;

std::string dbName(int i) { return "db" + std::to_string(i); }

// One meta node with its metadata and one open client, made once.
struct Fixture {
  korvand::iopool::IoPool pool{2};
  korvand::testsupport::ScratchDir scratch;
  std::unique_ptr<MetaNode> node;
  std::shared_ptr<Client> client;

  Fixture() {
    node = std::make_unique<MetaNode>(pool, scratch / "node", true);
    node->start();
    apply([] {
      pinternal::CreateDataNodeCommand p;
      p.set_tcpaddr("127.0.0.2:8088");
      return command(CommandType::CreateDataNodeCommand, p);
    }());
    korvand::services::meta::Config config;
    client = Client::NewClient(config, nullptr, "");
    (void)client->SetMetaServers({node->httpAddr()});
    if (Error err = client->Open()) std::fprintf(stderr, "open: %s\n", err.str().c_str());
    for (int i = 0; i < kDatabases; ++i) {
      if (auto db = client->CreateDatabase(dbName(i)); !db) std::fprintf(stderr, "create: %s\n", db.error().str().c_str());
      for (int g = 0; g < kGroupsPerPolicy; ++g) {
        pinternal::CreateShardGroupCommand sg;
        sg.set_database(dbName(i));
        sg.set_policy("autogen");
        sg.set_timestamp((int64_t(1'700'000'000) + int64_t(g) * 7 * 86400) * 1'000'000'000);
        apply(command(CommandType::CreateShardGroupCommand, sg));
      }
    }
  }
  ~Fixture() { (void)client->Close(); }

  void apply(const std::string& cmd) {
    if (Error err = node->store().apply(cmd)) std::fprintf(stderr, "apply: %s\n", err.str().c_str());
  }
  using Error = korvand::Error;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

template <typename F>
double perSecond(F op) {
  int64_t done = 0;
  auto start = Clock::now();
  auto end = start + kRound;
  while (Clock::now() < end) {
    for (int i = 0; i < 256; ++i) op(done++);
  }
  return double(done) / std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_Reads(benchmark::State& state) {
  Fixture& f = fixture();
  auto bytes = f.node->store().encodedSnapshot();
  std::string snapshot = **bytes;
  std::atomic<int64_t> sink{0};
  for (auto _ : state) {
    std::vector<double> ours, runtime;
    for (int round = 0; round < kRounds; ++round) {
      ours.push_back(perSecond([&](int64_t i) {
        auto db = f.client->Database(dbName(int(i % kDatabases)));
        sink += db->RetentionPolicy("")->ShardGroups.size();
      }));
      runtime.push_back(perSecond([&](int64_t i) {
        pinternal::ClusterData cluster;
        cluster.ParseFromString(snapshot);
        meta::Data base;
        base.ParseFromString(cluster.data());
        std::string wanted = dbName(int(i % kDatabases));
        for (const auto& db : base.databases()) {
          if (db.name() == wanted) sink += db.retentionpolicies_size();
        }
      }));
    }
    double o = median(ours), r = median(runtime);
    state.counters["client_reads_per_s"] = o;
    state.counters["runtime_decodes_per_s"] = r;
    state.counters["ratio"] = o / r;
    std::printf("reads from the copy: %.0f/s, protocol-buffer decode of the same snapshot: %.0f/s, ratio %.1f\n", o, r,
                o / r);
  }
  benchmark::DoNotOptimize(sink.load());
}
BENCHMARK(BM_Reads)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_ChangeLatency(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    int before = f.node->snapshotRequests();
    std::this_thread::sleep_for(1s);
    int idle = f.node->snapshotRequests() - before;

    std::vector<double> micros;
    for (int i = 0; i < 200; ++i) {
      std::string name = "latency" + std::to_string(i) + "-" + std::to_string(state.iterations());
      auto changed = f.client->WaitForDataChanged();
      pinternal::CreateDatabaseCommand p;
      p.set_name(name);
      f.apply(command(CommandType::CreateDatabaseCommand, p));
      auto committed = Clock::now();
      while (!f.client->Database(name)) {
        changed->wait_for(1s);
        changed = f.client->WaitForDataChanged();
      }
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - committed).count());
    }
    std::sort(micros.begin(), micros.end());
    double p50 = micros[micros.size() / 2], p90 = micros[micros.size() * 9 / 10];
    state.counters["after_commit_p50_us"] = p50;
    state.counters["after_commit_p90_us"] = p90;
    state.counters["idle_requests_per_s"] = idle;
    std::printf("commit to copy: median %.0f us, p90 %.0f us; snapshot requests in one idle second: %d\n", p50, p90,
                idle);
  }
}
BENCHMARK(BM_ChangeLatency)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
