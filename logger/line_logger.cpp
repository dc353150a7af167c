/*
 * Formats a message with prefix and local time and passes the finished line to the sink in a
 * single call.
 */
#include "logger/line_logger.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include <fmt/core.h>

namespace korvand::logger {
namespace {

void writeToStandardError(std::string_view line) {
  // Static, so all loggers using this sink share one lock.
  static std::mutex mu;  // keeps whole lines together on the shared stream
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

LineLogger::LineLogger(std::string prefix) : LineLogger(std::move(prefix), writeToStandardError) {}

LineLogger::LineLogger(std::string prefix, Sink sink) : prefix_(std::move(prefix)), sink_(std::move(sink)) {}

void LineLogger::print(std::string_view message) const {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // Fills a local struct, whereas localtime would share one between threads.
  localtime_r(&now, &local);
  std::string line = fmt::format("{}{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}", prefix_, local.tm_year + 1900,
                                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, message);
  // Only a missing final newline is added; newlines inside the message stay.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  sink_(line);
}

}  // namespace korvand::logger
