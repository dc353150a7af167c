#include "pkg/protocodec/runtime_log.h"

#include <memory>
#include <mutex>
#include <string>

#include <google/protobuf/stubs/logging.h>

namespace korvand::protocodec {
namespace {

namespace pb = google::protobuf;

std::mutex sinkMu;
std::shared_ptr<const RuntimeLogSink> currentSink;  // guarded by sinkMu

void handOver(pb::LogLevel level, const char*, int, const std::string& message) {
  std::shared_ptr<const RuntimeLogSink> sink;
  {
    std::lock_guard lock(sinkMu);
    sink = currentSink;
  }
  if (!sink || !*sink) return;
  RuntimeLevel ours = RuntimeLevel::Error;
  switch (level) {
    case pb::LOGLEVEL_INFO: ours = RuntimeLevel::Info; break;
    case pb::LOGLEVEL_WARNING: ours = RuntimeLevel::Warning; break;
    case pb::LOGLEVEL_ERROR: ours = RuntimeLevel::Error; break;
    case pb::LOGLEVEL_FATAL: ours = RuntimeLevel::Fatal; break;
  }
  (*sink)(ours, message);
}

}  // namespace

void setRuntimeLogSink(RuntimeLogSink sink) {
  // The runtime's own setter is not safe against reports in flight; it is
  // set once, and the sink behind it changes under a lock.
  static std::once_flag installed;
  std::call_once(installed, [] { pb::SetLogHandler(&handOver); });
  std::lock_guard lock(sinkMu);
  currentSink = std::make_shared<const RuntimeLogSink>(std::move(sink));
}

}  // namespace korvand::protocodec
