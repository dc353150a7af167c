// Frame encoding and decoding against a plain copy of the same bytes, for
// 1 KiB and 1 MiB values. Target: each within 2x of its copy baseline.
#include <algorithm>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tcp/testing/memory_conn.h"
#include "tlv/tlv.h"

namespace {

namespace asio = boost::asio;
using namespace korvand;

std::string valueOf(benchmark::State& state) { return std::string(static_cast<std::size_t>(state.range(0)), 'v'); }

void countBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Baseline of encoding: the value copied into a reused buffer.
void BM_CopyIntoBuffer(benchmark::State& state) {
  std::string value = valueOf(state), out;
  for (auto _ : state) {
    out.assign(value);
    benchmark::DoNotOptimize(out.data());
  }
  countBytes(state);
}

void BM_EncodeTLV(benchmark::State& state) {
  std::string value = valueOf(state), out;
  for (auto _ : state) {
    out.clear();
    tlv::WriteTLV(out, 17, value);
    benchmark::DoNotOptimize(out.data());
  }
  countBytes(state);
}

// Baseline of decoding: the value copied into a new string.
void BM_CopyIntoNewString(benchmark::State& state) {
  std::string value = valueOf(state);
  for (auto _ : state) {
    std::string copy(value);
    benchmark::DoNotOptimize(copy.data());
  }
  countBytes(state);
}

void BM_DecodeTLV(benchmark::State& state) {
  std::string frame;
  tlv::WriteTLV(frame, 17, valueOf(state));
  for (auto _ : state) {
    std::string_view in = frame;
    auto decoded = tlv::ReadTLV(in);
    benchmark::DoNotOptimize(decoded->value.data());
  }
  countBytes(state);
}

void BM_ReadTLVFromConn(benchmark::State& state) {
  std::string frame;
  tlv::WriteTLV(frame, 17, valueOf(state));
  // Replayed from memory, so the stream reader's growing buffer and
  // coroutine costs are measured without a socket.
  tcp::testing::MemoryConn source(frame);
  asio::io_context io;
  for (auto _ : state) {
    source.rewind();
    asio::co_spawn(
        io,
        [](tcp::testing::MemoryConn& from) -> asio::awaitable<void> {
          auto decoded = co_await tlv::ReadTLV(from);
          benchmark::DoNotOptimize(decoded->value.data());
        }(source),
        asio::detached);
    io.restart();
    io.run();
  }
  countBytes(state);
}

#define SIZES Arg(1 << 10)->Arg(1 << 20)
BENCHMARK(BM_CopyIntoBuffer)->SIZES;
BENCHMARK(BM_EncodeTLV)->SIZES;
BENCHMARK(BM_CopyIntoNewString)->SIZES;
BENCHMARK(BM_DecodeTLV)->SIZES;
BENCHMARK(BM_ReadTLVFromConn)->SIZES;

}  // namespace

BENCHMARK_MAIN();
