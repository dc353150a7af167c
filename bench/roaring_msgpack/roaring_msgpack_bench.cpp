// The bitmap's MessagePack stream form against compressing and decompressing
// the same MessagePack bytes with the compression library alone, which
// bounds what the form costs on top (target: at most 2x the library's time);
// and the CRC-32C instruction path against the table path (target: at least
// 8x). Rounds alternate (ours, peer, ours, ...); medians in MB/s of the
// MessagePack bytes and the ratio are printed.
#include <snappy.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench/support/peers.h"
#include "pkg/crc32c/crc32c.h"
#include "roaring/byte_streams.h"
#include "roaring/msgpack/snappy_framing.h"
#include "roaring/roaring.h"

namespace {

using namespace korvand::roaring;
using korvand::bench::median;
using Clock = std::chrono::steady_clock;

constexpr int rounds = 9;

// Seconds per call of f, repeated until a round takes 20 ms at least.
double timeOf(const std::function<void()>& f) {
  int reps = 1;
  for (;;) {
    auto start = Clock::now();
    for (int i = 0; i < reps; ++i) f();
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (s >= 0.02) return s / reps;
    reps *= 2;
  }
}

// Medians of ours and peer, each call processing `bytes` bytes.
// Only the comparisons whose name holds this text (all when empty), so that
// a profiler can be pointed at one of them.
std::string only;

void compare(const char* what, size_t bytes, const std::function<void()>& ours, const std::function<void()>& peer,
             const char* peerName) {
  if (std::string_view(what).find(only) == std::string_view::npos) return;
  std::vector<double> a, b;
  for (int r = 0; r < rounds; ++r) {
    a.push_back(timeOf(ours));
    b.push_back(timeOf(peer));
  }
  double ma = median(a), mb = median(b);
  std::printf("%-28s ours %9.1f MB/s  %-18s %9.1f MB/s  ours/peer time %.2f\n", what, bytes / ma / 1e6, peerName,
              bytes / mb / 1e6, ma / mb);
}

Bitmap makeBitmap(const std::string& kind, std::mt19937& rng) {
  Bitmap b;
  if (kind == "sparse arrays") {
    for (int i = 0; i < 400000; ++i) b.Add(rng() % (200u << 16));
  } else if (kind == "dense bitmaps") {
    for (int i = 0; i < 3000000; ++i) b.Add(rng() % (100u << 16));
  } else if (kind == "runs") {
    for (uint32_t v = 0; v < (1000u << 16); v += 1000 + rng() % 5000) b.AddRange(v, v + 100 + rng() % 2000);
    b.RunOptimize();
  } else {  // mixed
    for (int i = 0; i < 200000; ++i) b.Add(rng() % (100u << 16));
    for (int i = 0; i < 2000000; ++i) b.Add((100u << 16) + rng() % (50u << 16));
    for (uint32_t v = 150u << 16; v < (400u << 16); v += 1000 + rng() % 5000) b.AddRange(v, v + 500);
    b.RunOptimize();
  }
  return b;
}

std::string deframe(const std::string& framed) {
  spanSource source(bytesOf(framed));
  framedReader r(source);
  std::string out;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = r.read(buf);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<char*>(buf.data()), *n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) only = argv[1];
  std::mt19937 rng(11);
  for (const std::string kind : {"sparse arrays", "dense bitmaps", "runs", "mixed"}) {
    Bitmap b = makeBitmap(kind, rng);
    if (("write " + kind).find(only) == std::string::npos && ("read " + kind).find(only) == std::string::npos) continue;
    stringSink first;
    if (!b.WriteToMsgpack(first)) return 1;
    const std::string plain = deframe(first.out);
    std::string compressed;
    snappy::Compress(plain.data(), plain.size(), &compressed);
    std::printf("%s: %llu values, %zu MessagePack bytes, %zu framed\n", kind.c_str(),
                static_cast<unsigned long long>(b.GetCardinality()), plain.size(), first.out.size());
    compare(("write " + kind).c_str(), plain.size(),
            [&] {
              stringSink sink;
              sink.out.reserve(first.out.size());
              (void)b.WriteToMsgpack(sink);
            },
            [&] {
              std::string out;
              snappy::Compress(plain.data(), plain.size(), &out);
            },
            "compress alone");
    compare(("read " + kind).c_str(), plain.size(),
            [&] {
              Bitmap back;
              spanSource source(bytesOf(first.out));
              if (!back.ReadFromMsgpack(source)) std::abort();
            },
            [&] {
              std::string out;
              snappy::Uncompress(compressed.data(), compressed.size(), &out);
            },
            "decompress alone");
  }
  if (std::string_view("crc32c 1 MiB").find(only) == std::string_view::npos) return 0;
  std::vector<uint8_t> data(1 << 20);
  for (auto& x : data) x = static_cast<uint8_t>(rng());
  if (!korvand::crc32c::HaveHardware()) {
    std::printf("no CRC-32C instruction on this processor\n");
    return 0;
  }
  volatile uint32_t sinkValue = 0;
  std::vector<double> hw, table;
  for (int r = 0; r < rounds; ++r) {
    hw.push_back(timeOf([&] { sinkValue = korvand::crc32c::Hardware(data); }));
    table.push_back(timeOf([&] { sinkValue = korvand::crc32c::Table(data); }));
  }
  double mh = median(hw), mt = median(table);
  std::printf("%-28s instruction %9.1f MB/s  table %9.1f MB/s  table/instruction time %.2f\n", "crc32c 1 MiB",
              data.size() / mh / 1e6, data.size() / mt / 1e6, mt / mh);
  return 0;
}
