/*
 * Creates loggers, filters entries by level and passes finished lines to the writer. A Logger
 * shares an immutable Core and an encoded context; `with` copies and extends the context, so the
 * parent stays as it was. log encodes into the thread's buffer and hands the line to the locked
 * writer. New chooses the encoding and attaches a log_id, while NewOperation adds a trace_id from
 * the same generator and brackets the work with two lines.
 */
#include "logger/logger.h"

#include <chrono>
#include <utility>
#include <vector>

#include "logger/encoder.h"
#include "pkg/snowflake/snowflake.h"

namespace korvand::logger {

struct Logger::Core {
  Encoding encoding;
  Level level;
  WriterPtr out;  // always a LockedWriter
  Clock clock;
};

namespace {

// Lines are built in a per-thread buffer so that logging allocates only when
// a line is longer than any before it on this thread.
constexpr std::size_t keptBufferCapacity = 64 * 1024;

// clear() keeps the capacity for reuse. The reference is good only until the next call on the same
// thread, which empties the same string.
std::string& lineBuffer() {
  thread_local std::string buffer;
  buffer.clear();
  return buffer;
}

// Static so that Logger::clock can return a reference even without a Core.
const Clock& systemClock() {
  static const Clock clock = Clock::system();
  return clock;
}

}  // namespace

Clock Clock::system() {
  return Clock{
      [] {
        return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
      },
      [] {
        // The steady clock has no fixed epoch, so only differences between readings mean anything.
        return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
      },
  };
}

Logger Logger::nop() { return Logger(); }

Logger Logger::make(Encoding encoding, Level level, WriterPtr writer, Clock clock) {
  Logger log;
  log.core_ = std::make_shared<const Core>(Core{encoding, level, lockedWriter(std::move(writer)), std::move(clock)});
  return log;
}

Logger Logger::with(std::initializer_list<Field> fields) const {
  return with(std::span<const Field>(fields.begin(), fields.size()));
}

Logger Logger::with(std::span<const Field> fields) const {
  // Without a Core there is no encoding to write the fields in, so a nop logger stays a nop.
  if (!core_ || fields.empty()) return *this;
  // Starts from a copy, since other loggers may share the parent's context.
  auto context = std::make_shared<std::string>(context_ ? *context_ : std::string());
  for (const Field& f : fields) detail::appendField(core_->encoding, *context, f);
  Logger child = *this;
  child.context_ = std::move(context);
  return child;
}

bool Logger::enabled(Level level) const { return core_ && level >= core_->level; }

void Logger::log(Level level, std::string_view msg, std::span<const Field> fields) const {
  // Checked here too, because log is public and can be called without going through write.
  if (!enabled(level)) return;
  std::string& line = lineBuffer();
  detail::appendLine(core_->encoding, line, level, core_->clock.wallNanos(), msg,
                     context_ ? std::string_view(*context_) : std::string_view(), fields);
  core_->out->write(line);
  // clear() would keep the memory of one huge line for the life of the thread; swapping with an
  // empty string releases it.
  if (line.capacity() > keptBufferCapacity) std::string().swap(line);
}

const Clock& Logger::clock() const { return core_ ? core_->clock : systemClock(); }

std::string_view toString(Level level) {
  switch (level) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
    case Level::DPanic: return "dpanic";
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
  }
  return "info";
}

namespace {

// The generator behind every log_id and trace_id of the process.
snowflake::Generator& idGenerator() {
  static snowflake::Generator generator(0);
  return generator;
}

}  // namespace

Result<Logger> New(const Config& config, WriterPtr writer, Clock clock) {
  std::string_view format = config.Format;
  Encoding encoding;
  if (format.empty() || format == "auto") {
    // The writer is examined before it is moved into make below, and must not be null here.
    encoding = IsTerminal(*writer) ? Encoding::Console : Encoding::Logfmt;
  } else if (format == "logfmt") {
    encoding = Encoding::Logfmt;
  } else if (format == "json") {
    encoding = Encoding::JSON;
  } else {
    // "console" lands here too: it is only reachable through "auto".
    return fail(errorf("unknown logging format: {}", format));
  }
  Logger base = Logger::make(encoding, config.Level, std::move(writer), std::move(clock));
  // The named string has to outlive the call to `with`, because String only borrows its text.
  std::string logID = idGenerator().NextString();
  return base.with({String("log_id", logID)});
}

// The default format is "auto", which cannot reach the failing branch, so the result is
// dereferenced unchecked.
Logger New(WriterPtr writer) { return *New(Config{}, std::move(writer)); }

Operation NewOperation(const Logger& log, std::string_view msg, std::string_view name,
                       std::initializer_list<Field> fields) {
  std::string traceID = idGenerator().NextString();
  std::vector<Field> carried;
  carried.reserve(2 + fields.size());
  carried.push_back(String("trace_id", traceID));
  carried.push_back(String("op_name", name));
  carried.insert(carried.end(), fields.begin(), fields.end());
  // Read before the start line is written, so the elapsed time includes writing that line.
  int64_t start = log.clock().monotonicNanos();
  Logger child = log.with(std::span<const Field>(carried));
  std::string message(msg);
  child.info(message + " (start)", {String("op_event", "start")});
  // Holds its own copies of logger and message, so it still works after the Operation's logger or
  // the caller's views are gone. Each call logs another end line.
  auto end = [child, message = std::move(message), start] {
    int64_t elapsed = child.clock().monotonicNanos() - start;
    child.info(message + " (end)", {String("op_event", "end"), Duration("op_elapsed", elapsed)});
  };
  return Operation{child, std::move(end)};
}

}  // namespace korvand::logger
