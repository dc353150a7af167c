// Lines per second of the JSON and logfmt encoders: a carried log_id plus
// five entry fields, written to a writer that drops them, so the figure is
// the cost of encoding and locking alone. Targets: well under 1 µs a line
// and no allocation once the line buffer has grown.
#include <benchmark/benchmark.h>

#include "bench/support/allocation_counter.h"
#include "logger/logger.h"

namespace korvand::logger {
namespace {

void linesWithFiveFields(benchmark::State& state, Encoding encoding) {
  Logger log = Logger::make(encoding, Level::Info, std::make_shared<DiscardWriter>())
                   .with({String("log_id", "0Xy9AbCdEfG"), String("service", "meta")});
  log.info("warm-up");  // sizes this thread's line buffer
  bench::AllocationWindow allocations;
  for (auto _ : state) {
    log.info("Shard copy finished", {String("source", "node-1:8088"), Int("shard", 4711), Uint("bytes", 1234567),
                                     Bool("ok", true), Duration("elapsed", 1532100000)});
  }
  state.counters["allocs_per_op"] = allocations.finish(state);
  state.SetItemsProcessed(state.iterations());
}

void BM_JSONLine(benchmark::State& state) { linesWithFiveFields(state, Encoding::JSON); }
void BM_LogfmtLine(benchmark::State& state) { linesWithFiveFields(state, Encoding::Logfmt); }
void BM_ConsoleLine(benchmark::State& state) { linesWithFiveFields(state, Encoding::Console); }

// An entry below the minimum level must cost next to nothing.
void BM_DisabledLine(benchmark::State& state) {
  Logger log = Logger::make(Encoding::JSON, Level::Warn, std::make_shared<DiscardWriter>());
  for (auto _ : state) log.debug("dropped", {Int("shard", 4711)});
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_JSONLine);
BENCHMARK(BM_LogfmtLine);
BENCHMARK(BM_ConsoleLine);
BENCHMARK(BM_DisabledLine);

}  // namespace
}  // namespace korvand::logger

BENCHMARK_MAIN();
