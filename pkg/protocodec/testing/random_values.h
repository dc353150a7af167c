// Test support: the random values codec tests build records from: numbers
// of every varint length (zeros and negatives included), short text, and
// bytes that are not UTF-8. Seeded, so a failing run repeats exactly.
#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace korvand::protocodec::testing {

class RandomValues {
 public:
  explicit RandomValues(uint64_t seed) : random_(seed) {}

  uint64_t next() { return random_(); }
  uint64_t below(uint64_t n) { return n == 0 ? 0 : random_() % n; }
  bool chance(int outOf) { return below(static_cast<uint64_t>(outOf)) == 0; }

  uint64_t number() {
    switch (below(4)) {
      case 0:
        return 0;
      case 1:
        return below(300);
      case 2:
        return random_() >> below(64);
      default:
        return ~below(1000);
    }
  }
  // Lower-case letters, empty now and then.
  std::string text() {
    std::string s(below(7), '\0');
    for (char& c : s) c = static_cast<char>('a' + below(26));
    return s;
  }
  // Letters and bytes of 0x80 and above, so mostly not UTF-8.
  std::string anyBytes() {
    std::string s(below(7), '\0');
    for (char& c : s) c = static_cast<char>(chance(3) ? 0x80 + below(128) : 'a' + below(26));
    return s;
  }

 private:
  std::mt19937_64 random_;
};

}  // namespace korvand::protocodec::testing
