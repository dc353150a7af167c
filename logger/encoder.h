// The three line encoders. Internal to the logger; exposed for its tests and
// benchmarks. Every function appends to `out` and never allocates beyond
// growing it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "logger/logger.h"

namespace korvand::logger::detail {

// One field with the separator that precedes it in `encoding`: `,"k":v` for
// JSON, ` k=v` for logfmt, `, "k": v` for console.
void appendField(Encoding encoding, std::string& out, const Field& field);

// A whole line, ending in a newline. `context` holds the logger's carried
// fields as appendField wrote them.
void appendLine(Encoding encoding, std::string& out, Level level, int64_t unixNanos, std::string_view msg,
                std::string_view context, std::span<const Field> fields);

// UTC "2021-08-04T21:14:38.120000Z": microseconds, always six digits.
void appendTime(std::string& out, int64_t unixNanos);
// "%.3fms" of the duration in milliseconds.
void appendDuration(std::string& out, int64_t nanoseconds);
// A JSON string literal with its quotes; invalid UTF-8 becomes U+FFFD.
void appendJSONString(std::string& out, std::string_view text);
// A logfmt value: bare unless it holds a space, '=', '"', a control
// character or invalid UTF-8, else quoted like a JSON string.
void appendLogfmtValue(std::string& out, std::string_view text);

}  // namespace korvand::logger::detail
