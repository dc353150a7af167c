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
#include "tests/support/scratch_dir.h"
#include "tsdb/series_key.h"
#include "tsdb/series_segment.h"

namespace korvand::tsdb::testing {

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
  return testsupport::waitUntil(condition, std::chrono::minutes(1));
}

}  // namespace korvand::tsdb::testing
