// The cost of applying one command to a large cluster state: every command
// clones the whole state first, so the clone dominates.
#include <benchmark/benchmark.h>

#include <string>

#include "meta/data.h"

namespace korvand::meta {
namespace {

constexpr int kShardGroups = 100'000;
constexpr int kUsers = 10'000;
constexpr int64_t kDay = services::meta::kDay;

// 100 databases of one policy, 1,000 daily groups each with two shards of
// two owners on four data nodes; 10,000 users with a database permission.
const Data& largeState() {
  static const Data state = [] {
    Data d;
    for (int i = 1; i <= 4; ++i) (void)d.CreateDataNode("node" + std::to_string(i) + ":8088");
    const Time start = Time::parseRFC3339("2020-01-01T00:00:00Z").value();
    for (int db = 0; db < kShardGroups / 1000; ++db) {
      const std::string name = "db" + std::to_string(db);
      (void)d.base().CreateDatabase(name);
      d.Database(name)->RetentionPolicies.push_back(RetentionPolicyInfo{"autogen", 2, 0, kDay, {}, {}});
      d.Database(name)->DefaultRetentionPolicy = "autogen";
      for (int g = 0; g < 1000; ++g) {
        if (Error err = d.CreateShardGroup(name, "autogen", start.add(g * kDay), false)) std::abort();
      }
    }
    for (int u = 0; u < kUsers; ++u) {
      char name[16];
      std::snprintf(name, sizeof name, "user%05d", u);
      UserInfo user(name, "$2a$10$abcdefghijklmnopqrstuv");
      user.Permissions.Add("db" + std::to_string(u % 100), {ReadDataPermission, WriteDataPermission});
      d.Users.push_back(std::move(user));
    }
    return d;
  }();
  return state;
}

void BM_Clone(benchmark::State& state) {
  const Data& source = largeState();
  for (auto _ : state) {
    Data copy = source.Clone();
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_Clone)->Unit(benchmark::kMillisecond);

// The state machine's path for one shard-group creation.
void BM_CloneAndCreateShardGroup(benchmark::State& state) {
  const Data& source = largeState();
  const Time t = Time::parseRFC3339("2030-06-01T00:00:00Z").value();
  for (auto _ : state) {
    Data copy = source.Clone();
    if (Error err = copy.CreateShardGroup("db7", "autogen", t, false)) state.SkipWithError("create failed");
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CloneAndCreateShardGroup)->Unit(benchmark::kMillisecond);

// A command that walks every shard: removing a data node.
void BM_CloneAndDeleteDataNode(benchmark::State& state) {
  const Data& source = largeState();
  const Time now = Time::parseRFC3339("2030-06-01T00:00:00Z").value();
  for (auto _ : state) {
    Data copy = source.Clone();
    if (Error err = copy.DeleteDataNodeV2(4, now)) state.SkipWithError("delete failed");
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CloneAndDeleteDataNode)->Unit(benchmark::kMillisecond);

void BM_MarshalBinary(benchmark::State& state) {
  const Data& source = largeState();
  for (auto _ : state) {
    auto bytes = source.MarshalBinary();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_MarshalBinary)->Unit(benchmark::kMillisecond);

// What every long-poll answer costs the node's own meta client: decoding
// the whole state again.
void BM_UnmarshalBinary(benchmark::State& state) {
  auto bytes = largeState().MarshalBinary();
  if (!bytes) std::abort();
  for (auto _ : state) {
    Data decoded;
    if (Error err = decoded.UnmarshalBinary(*bytes)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes->size()));
}
BENCHMARK(BM_UnmarshalBinary)->Unit(benchmark::kMillisecond);

// 50,000 databases of ~100-byte names with one policy each, as the daemon
// benchmark's large cluster holds them.
const Data& manyDatabases() {
  static const Data state = [] {
    Data d;
    for (int db = 0; db < 50'000; ++db) {
      std::string name = "held-" + std::to_string(db) + "-";
      name += std::string(100 - name.size(), 'x');
      if (Error err = d.base().CreateDatabase(name)) std::abort();
      d.Database(name)->RetentionPolicies.push_back(RetentionPolicyInfo{"autogen", 1, 0, 7 * kDay, {}, {}});
      d.Database(name)->DefaultRetentionPolicy = "autogen";
    }
    return d;
  }();
  return state;
}

void BM_MarshalManyDatabases(benchmark::State& state) {
  for (auto _ : state) {
    auto bytes = manyDatabases().MarshalBinary();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_MarshalManyDatabases)->Unit(benchmark::kMillisecond);

void BM_UnmarshalManyDatabases(benchmark::State& state) {
  auto bytes = manyDatabases().MarshalBinary();
  if (!bytes) std::abort();
  for (auto _ : state) {
    Data decoded;
    if (Error err = decoded.UnmarshalBinary(*bytes)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes->size()));
}
BENCHMARK(BM_UnmarshalManyDatabases)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvand::meta

BENCHMARK_MAIN();
