// Small builders shared by the package's tests.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <string_view>

#include <gtest/gtest.h>

#include "models/tags.h"
#include "tsdb/series_key.h"
#include "tsdb/series_segment.h"

namespace korvand::tsdb::fixtures {

inline std::string keyOf(std::string_view name, const models::Tags& tags = {}) {
  std::string key;
  EXPECT_TRUE(AppendSeriesKey(key, name, tags).ok());
  return key;
}

inline std::string entryOf(uint8_t flag, uint64_t id, std::string_view key = {}) {
  std::string entry;
  AppendSeriesEntry(entry, flag, id, key);
  return entry;
}

// Waits up to a minute for `condition`, polling; its last answer.
inline bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 6000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// A fresh directory under the test's temporary directory, removed with it.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::path(::testing::TempDir()) / "tsdb.XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    EXPECT_FALSE(path_.empty()) << "mkdtemp failed";
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

}  // namespace korvand::tsdb::fixtures
