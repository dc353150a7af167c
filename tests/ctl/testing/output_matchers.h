// What the tests of the backup and restore commands check their output and
// files with: a whole-text match against a pattern, the pattern of an
// elapsed time as the commands print it, a literal made safe for a
// pattern, and the output of a shell command (gzip, pigz, tar).
#pragma once

#include <cstdio>
#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace korvand::ctl_test {

inline const std::string kElapsed = R"([0-9.]+(ns|µs|ms|s|m\d|h\d)[0-9hms.]*)";

// `s` with every character that means something in a pattern escaped.
inline std::string quoted(const std::string& s) {
  return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

inline void expectMatches(const std::string& text, const std::string& pattern) {
  EXPECT_TRUE(std::regex_match(text, std::regex(pattern))) << "text:\n" << text << "\npattern:\n" << pattern;
}

// What `command`, run by the shell, writes on its standard output.
inline std::string shellOutput(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace korvand::ctl_test
