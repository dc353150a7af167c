// Fixed-seed sample input for the gzip tests and benchmark: lines shaped
// like the line protocol of a time-series database (measurement, tags,
// fields, a nanosecond timestamp), with blocks of random bytes mixed in, as
// shard archives mix text-like series data with compressed values. At the
// default level it compresses about 3:1. The same seed gives the same bytes
// on every machine.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace korvand::pgzip::testing {

class SampleData {
 public:
  explicit SampleData(uint64_t seed = 42) : state_(seed == 0 ? 1 : seed) {}

  // Appends `n` more bytes of the sample to `out`.
  void append(std::string& out, std::size_t n) {
    const std::size_t target = out.size() + n;
    while (out.size() < target) {
      if (next() % 16 == 0) {
        appendRandom(out, 4096);
      } else {
        for (int i = 0; i < 32; ++i) appendLine(out);
      }
    }
    out.resize(target);
  }

  std::string take(std::size_t n) {
    std::string out;
    out.reserve(n);
    append(out, n);
    return out;
  }

 private:
  // xorshift64*
  uint64_t next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545f4914f6cdd1dULL;
  }

  void appendRandom(std::string& out, std::size_t n) {
    for (std::size_t i = 0; i < n; i += 8) {
      const uint64_t v = next();
      out.append(reinterpret_cast<const char*>(&v), 8);
    }
  }

  void appendLine(std::string& out) {
    static const char* const kMeasurements[] = {"cpu", "mem", "disk", "net", "diskio", "system", "processes"};
    static const char* const kRegions[] = {"us-west", "us-east", "eu-central", "ap-south"};
    char line[256];
    const uint64_t r = next();
    timestamp_ += 1000000000 + static_cast<int64_t>(r % 1000);
    const int length = std::snprintf(
        line, sizeof line, "%s,host=server%04u,region=%s,rack=%u usage_user=%u.%04u,usage_system=%u.%04u,count=%ui %lld\n",
        kMeasurements[r % 7], static_cast<unsigned>((r >> 8) % 2000), kRegions[(r >> 20) % 4],
        static_cast<unsigned>((r >> 24) % 40), static_cast<unsigned>((r >> 30) % 100),
        static_cast<unsigned>((r >> 37) % 10000), static_cast<unsigned>((r >> 50) % 100),
        static_cast<unsigned>(next() % 10000), static_cast<unsigned>(next() % 100000),
        static_cast<long long>(timestamp_));
    out.append(line, static_cast<std::size_t>(length));
  }

  uint64_t state_;
  int64_t timestamp_ = 1609459200000000000;
};

}  // namespace korvand::pgzip::testing
