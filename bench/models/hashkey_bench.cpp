// Cost of Tags::AppendHashKey into a reused destination, with and without
// escaping, and how many heap allocations each call makes: the target is
// none at all for fewer than 20 tags (the destination is reused, so it has
// room after the first call).
#include <string>

#include <benchmark/benchmark.h>

#include "bench/support/allocation_counter.h"
#include "models/tags.h"

namespace korvand::models {
namespace {

Tags makeTags(int count, bool needsEscape) {
  Tags tags;
  for (int i = 0; i < count; ++i) {
    std::string key = "tag" + std::to_string(100 + i);
    std::string value = needsEscape ? "value with space," + std::to_string(i) : "value" + std::to_string(i);
    tags.push_back(newTag(key, value));
  }
  return tags;
}

void BM_AppendHashKey(benchmark::State& state) {
  Tags tags = makeTags(static_cast<int>(state.range(0)), state.range(1) != 0);
  std::string dst;
  tags.AppendHashKey(dst);  // first call sizes the destination
  bench::AllocationWindow allocations;
  for (auto _ : state) {
    dst.clear();
    tags.AppendHashKey(dst);
    benchmark::DoNotOptimize(dst.data());
  }
  state.counters["allocs_per_op"] = allocations.finish(state);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_AppendHashKey)->ArgNames({"tags", "escape"})->ArgsProduct({{3, 10, 19, 25}, {0, 1}});

}  // namespace
}  // namespace korvand::models

BENCHMARK_MAIN();
