// The structured, levelled logger every part writes through. A Logger is a
// cheap handle (two shared pointers): copy it freely and use it from any
// thread. Child loggers made with `with` carry fields that are encoded once,
// when the child is made, and repeated on every line. Lines reach the writer
// one at a time under the writer's lock.
//
// Fields only borrow their key and text for the duration of the call that
// takes them, so passing views of temporaries is fine.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "logger/writer.h"
#include "pkg/errors/errors.h"

namespace korvand::logger {

// Configuration values in rising order; only the first four have methods.
enum class Level : int8_t { Debug = -1, Info = 0, Warn = 1, Error = 2, DPanic = 3, Panic = 4, Fatal = 5 };

// "debug", "info", ... as written in lines and printed configuration.
std::string_view toString(Level level);
// Level names in any letter case; the empty text is info. Fails with
// "unrecognized level: %q".
Result<Level> parseLevel(std::string_view text);

struct Field {
  enum class Kind : uint8_t { String, Int, Uint, Bool, Duration };
  std::string_view key;
  std::string_view text;  // Kind::String
  int64_t number = 0;     // Int, Uint (bit pattern), Bool, Duration (ns)
  Kind kind = Kind::String;
};

inline Field String(std::string_view key, std::string_view value) { return {key, value, 0, Field::Kind::String}; }
inline Field Int(std::string_view key, int64_t value) { return {key, {}, value, Field::Kind::Int}; }
inline Field Uint(std::string_view key, uint64_t value) {
  return {key, {}, static_cast<int64_t>(value), Field::Kind::Uint};
}
inline Field Bool(std::string_view key, bool value) { return {key, {}, value ? 1 : 0, Field::Kind::Bool}; }
// Written as milliseconds with three decimals: "1500.000ms".
inline Field Duration(std::string_view key, int64_t nanoseconds) {
  return {key, {}, nanoseconds, Field::Kind::Duration};
}
// The error's text under the key "error".
inline Field Err(const korvand::Error& err) { return {"error", err.text(), 0, Field::Kind::String}; }

enum class Encoding : uint8_t { JSON, Logfmt, Console };

// Where entry times come from; tests substitute fixed clocks.
struct Clock {
  std::function<int64_t()> wallNanos;       // since the Unix epoch
  std::function<int64_t()> monotonicNanos;  // for elapsed times
  static Clock system();
};

class Logger {
 public:
  // Discards everything; enabled() is always false.
  static Logger nop();
  Logger() = default;  // same as nop()

  // A logger writing entries of `level` and above to `writer` (wrapped in a
  // lock unless it already is one). No log_id is attached: see New.
  static Logger make(Encoding encoding, Level level, WriterPtr writer, Clock clock = Clock::system());

  Logger with(std::initializer_list<Field> fields) const;
  Logger with(std::span<const Field> fields) const;

  bool enabled(Level level) const;
  void log(Level level, std::string_view msg, std::span<const Field> fields) const;
  void debug(std::string_view msg, std::initializer_list<Field> fields = {}) const { write(Level::Debug, msg, fields); }
  void info(std::string_view msg, std::initializer_list<Field> fields = {}) const { write(Level::Info, msg, fields); }
  void warn(std::string_view msg, std::initializer_list<Field> fields = {}) const { write(Level::Warn, msg, fields); }
  void error(std::string_view msg, std::initializer_list<Field> fields = {}) const { write(Level::Error, msg, fields); }

  // The logger's clock (the system clock for nop()).
  const Clock& clock() const;

 private:
  struct Core;
  void write(Level level, std::string_view msg, std::initializer_list<Field> fields) const {
    if (enabled(level)) log(level, msg, std::span<const Field>(fields.begin(), fields.size()));
  }

  std::shared_ptr<const Core> core_;
  // The carried fields, already encoded for core_'s encoding, each with its
  // leading separator.
  std::shared_ptr<const std::string> context_;
};

// The `logging` table.
struct Config {
  std::string Format = "auto";  // "auto" (or empty), "logfmt" or "json"
  logger::Level Level = logger::Level::Info;
  bool SuppressLogo = false;  // read by the daemon; the logger ignores it
};

// True when the writer is an open file whose descriptor is a terminal.
bool IsTerminal(const Writer& writer);

// The logger for `config`: "auto" picks console text on a terminal and logfmt
// elsewhere; "console" itself is refused. Every line carries a fresh log_id.
Result<Logger> New(const Config& config, WriterPtr writer, Clock clock = Clock::system());
// New for format "auto" and level info; cannot fail.
Logger New(WriterPtr writer);

// A long operation: logs "<msg> (start)" now and "<msg> (end)" with its
// elapsed time when `end` is called. Log through `logger` meanwhile; both
// carry trace_id and op_name.
struct Operation {
  Logger logger;
  std::function<void()> end;
};
Operation NewOperation(const Logger& log, std::string_view msg, std::string_view name,
                       std::initializer_list<Field> fields = {});

}  // namespace korvand::logger
