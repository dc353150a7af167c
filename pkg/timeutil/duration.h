// Duration text: spans of time as signed 64-bit nanosecond counts, read from
// and written as "1h30m", "1.5µs", "300ms". Pure functions, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace korvand::timeutil {

inline constexpr int64_t kNanosecond = 1;
inline constexpr int64_t kMicrosecond = 1000 * kNanosecond;
inline constexpr int64_t kMillisecond = 1000 * kMicrosecond;
inline constexpr int64_t kSecond = 1000 * kMillisecond;
inline constexpr int64_t kMinute = 60 * kSecond;
inline constexpr int64_t kHour = 60 * kMinute;

// An optional sign, then one or more decimal numbers with optional fractions,
// each followed by a unit: ns, us, µs (U+00B5), μs (U+03BC), ms, s, m, h.
// "0" alone is zero. Fails with "time: invalid duration <text>",
// "time: missing unit in duration <text>" or
// "time: unknown unit <unit> in duration <text>".
Result<int64_t> parseDuration(std::string_view text);

// "0s"; at least a second as hours, minutes and seconds from the first
// non-zero unit ("1h0m0s", "1m30s", "2.5s"); under a second in one of ms,
// µs, ns ("500ms", "1.5µs", "20ns"); negative spans start with "-".
std::string formatDuration(int64_t nanoseconds);
void appendDuration(std::string& out, int64_t nanoseconds);

}  // namespace korvand::timeutil
