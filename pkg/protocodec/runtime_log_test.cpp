#include "pkg/protocodec/runtime_log.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

namespace korvand::protocodec {
namespace {

// A text field whose bytes are not UTF-8: the runtime refuses it and says why.
bool parseInvalidText() {
  google::protobuf::StringValue value;
  return value.ParseFromString(std::string("\x0a\x02\xff\xfe", 4));
}

TEST(RuntimeLog, ReportsGoToTheSinkAndNeverToStandardError) {
  std::mutex mu;
  std::vector<std::pair<RuntimeLevel, std::string>> seen;
  setRuntimeLogSink([&](RuntimeLevel level, std::string_view message) {
    std::lock_guard lock(mu);
    seen.emplace_back(level, std::string(message));
  });
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(parseInvalidText());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, RuntimeLevel::Error);
    EXPECT_NE(seen[0].second.find("invalid UTF-8"), std::string::npos) << seen[0].second;
  }

  // Without a sink, reports are dropped: still nothing on standard error.
  setRuntimeLogSink({});
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(parseInvalidText());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.size(), 1u);
}

}  // namespace
}  // namespace korvand::protocodec
