// How far ahead of the peer a writer of the portable form can be on dense
// sets. Both sides must copy every 8 KiB bitmap body into the result; the
// peer also zero-fills its result first. A writer that does nothing but the
// copy, with memcpy, is therefore at most (zero-fill + copy) / copy ahead;
// only a copy faster than memcpy's can go further. This measures the parts
// on one core, in alternating rounds, for the bodies of 2^bits values (256
// bodies at 2^24), scattered over the heap as a bitmap's are, and prints
// the medians and that bound.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double middle(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

constexpr int rounds = 21;
constexpr size_t bodyBytes = 8192;

}  // namespace

int main(int argc, char** argv) {
  // As in the bitmap benchmark: every block comes from a heap that keeps
  // what a round frees, so no round maps its pages afresh.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  int bits = argc > 1 ? std::atoi(argv[1]) : 24;
  size_t count = size_t{1} << (std::clamp(bits, 17, 30) - 16);
  std::vector<std::vector<char>> owned;
  std::vector<std::vector<char>> between;  // keeps the bodies apart
  for (size_t i = 0; i < count; ++i) {
    owned.emplace_back(bodyBytes, static_cast<char>(i));
    between.emplace_back(48, 0);
  }
  std::vector<const char*> bodies;
  for (const auto& b : owned) bodies.push_back(b.data());
  std::shuffle(bodies.begin(), bodies.end(), std::mt19937(3));
  size_t total = count * bodyBytes;
  std::vector<char> contiguous(total, 3);

  enum Part { contiguousCopy, bodyCopy, zeroFill, zeroFillAndBodyCopy, parts };
  const char* names[parts] = {"contiguous copy", "body copy", "zero-fill", "zero-fill + body copy"};
  std::vector<double> times[parts];
  int calls = static_cast<int>(std::max<size_t>(1, (size_t{160} << 20) / total));
  uint64_t seen = 0;
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < parts; ++k) {
      int part = (k + r) % parts;
      auto t0 = Clock::now();
      for (int c = 0; c < calls; ++c) {
        std::string out;
        out.resize_and_overwrite(total, [&](char* at, size_t) {
          if (part == contiguousCopy) std::memcpy(at, contiguous.data(), total);
          if (part == zeroFill || part == zeroFillAndBodyCopy) std::memset(at, 0, total);
          if (part == bodyCopy || part == zeroFillAndBodyCopy) {
            char* p = at;
            for (const char* b : bodies) {
              std::memcpy(p, b, bodyBytes);
              p += bodyBytes;
            }
          }
          return total;
        });
        seen += static_cast<unsigned char>(out[static_cast<size_t>(c) * 4099 % total]);
      }
      times[part].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / calls);
    }
  }
  double m[parts];
  std::printf("%zu bodies of 8 KiB (2^%d values), %d calls a round\n", count, bits, calls);
  for (int part = 0; part < parts; ++part) {
    m[part] = middle(times[part]);
    std::printf("%-24s %10.1f us\n", names[part], m[part]);
  }
  std::printf("bound for a writer that only copies, with memcpy: %.2fx\n", m[zeroFillAndBodyCopy] / m[bodyCopy]);
  return seen == 1 ? 1 : 0;
}
