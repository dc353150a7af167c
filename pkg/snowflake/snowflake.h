// Generator: time-ordered 64-bit IDs, unique per generator and machine ID,
// with an 11-character text form. Layout, most significant bit first: 42 bits
// of milliseconds since 2017-04-09 00:00:00 UTC, 10 bits of machine ID, 12
// bits of sequence within the millisecond. IDs of one generator never repeat
// and never go down, even when the clock stands still or steps back.
// A Generator is safe for concurrent use without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace korvand::snowflake {

inline constexpr int timeBits = 42;
inline constexpr int serverBits = 10;
inline constexpr int sequenceBits = 12;
inline constexpr int timeShift = sequenceBits + serverBits;  // 22
inline constexpr int serverShift = sequenceBits;             // 12
inline constexpr uint64_t timeMask = (uint64_t{1} << timeBits) - 1;
inline constexpr int64_t serverMax = (int64_t{1} << serverBits) - 1;
inline constexpr uint64_t sequenceMask = (uint64_t{1} << sequenceBits) - 1;
inline constexpr int64_t epoch = 1491696000000;  // ms after the Unix epoch
inline constexpr std::size_t textSize = 11;
inline constexpr char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz~";

// Milliseconds since the Unix epoch; injectable so tests control time.
using Clock = std::function<int64_t()>;
int64_t systemMillis();

class Generator {
 public:
  // Aborts when machineID is outside 0..1023: a configuration bug, not a
  // runtime failure.
  explicit Generator(int64_t machineID, Clock clock = systemMillis);
  Generator(const Generator&) = delete;
  Generator& operator=(const Generator&) = delete;

  int64_t MachineID() const { return static_cast<int64_t>(machine_ >> serverShift); }
  uint64_t Next();
  std::string NextString();
  // Writes the text of Next() into exactly textSize bytes.
  void AppendNext(std::span<char, textSize> out);

 private:
  std::atomic<uint64_t> state_{0};  // last ID handed out, without machine bits
  uint64_t machine_;                // machine ID already shifted into place
  Clock clock_;
};

// The 11-character text of an ID, most significant 6-bit group first.
void formatID(uint64_t id, std::span<char, textSize> out);
std::string formatID(uint64_t id);

}  // namespace korvand::snowflake
