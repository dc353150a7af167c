/*
 * Checks the form of a plain text line by capturing what the sink receives, one vector element per
 * call.
 */
#include "logger/line_logger.h"

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvand::logger {
namespace {

TEST(LineLogger, EachMessageIsOneLineBehindThePrefixAndTheLocalDateAndTime) {
  std::vector<std::string> lines;
  LineLogger logger("[tcp] ", [&](std::string_view line) { lines.emplace_back(line); });
  logger.print("first");
  logger.print("second\n");  // an ending newline is not doubled
  ASSERT_EQ(lines.size(), 2u);
  // The time comes from the real clock, so only its digits and separators are matched.
  std::regex form(R"(\[tcp\] \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} first\n)");
  EXPECT_TRUE(std::regex_match(lines[0], form)) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" second\n")) << lines[1];
}

}  // namespace
}  // namespace korvand::logger
