/*
 * Makes IDs from one atomic word holding the time and sequence of the last ID, and writes them as
 * text. Next derives a larger word from the clock and the old state, swaps it in, and only then
 * adds the machine bits, which never enter the state.
 */
#include "pkg/snowflake/snowflake.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace korvand::snowflake {

int64_t systemMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Generator::Generator(int64_t machineID, Clock clock) : clock_(std::move(clock)) {
  if (machineID < 0 || machineID > serverMax) {
    std::fprintf(stderr, "invalid machine id; must be 0 ≤ id < %lld\n", static_cast<long long>(serverMax + 1));
    std::abort();
  }
  machine_ = static_cast<uint64_t>(machineID) << serverShift;
}

uint64_t Generator::Next() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Unsigned wrap-around then masking is the modulo 2^42 of the time part.
    uint64_t now = static_cast<uint64_t>(clock_() - epoch) & timeMask;
    uint64_t candidate = now << timeShift;
    uint64_t state = state_.load(std::memory_order_relaxed);
    uint64_t next;
    // Strictly greater: a clock that stands still or steps back leaves the time part alone and
    // advances the sequence instead.
    if ((candidate >> timeShift) > (state >> timeShift)) {
      next = candidate;
    } else if ((state & sequenceMask) == sequenceMask) {
      // The millisecond is used up: borrow the next one rather than repeat.
      next = (((state >> timeShift) + 1) & timeMask) << timeShift;
    } else {
      next = state + 1;
    }
    // Success means no other thread advanced this state, so next belongs to this caller; failure
    // rereads clock and state.
    if (state_.compare_exchange_strong(state, next, std::memory_order_relaxed)) {
      return next | machine_;
    }
  }
  return (state_.fetch_add(1, std::memory_order_relaxed) + 1) | machine_;
}

// Fills from the right, six bits a character. Eleven characters span 66 bits, so the first holds
// just the top four.
void formatID(uint64_t id, std::span<char, textSize> out) {
  for (std::size_t i = 0; i < textSize; ++i) {
    out[textSize - 1 - i] = digits[(id >> (6 * i)) & 0x3f];
  }
}

std::string formatID(uint64_t id) {
  std::string text(textSize, '0');
  formatID(id, std::span<char, textSize>(text.data(), textSize));
  return text;
}

std::string Generator::NextString() { return formatID(Next()); }

void Generator::AppendNext(std::span<char, textSize> out) { formatID(Next(), out); }

}  // namespace korvand::snowflake
