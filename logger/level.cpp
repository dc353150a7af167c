/*
 * Maps configuration text to a log level by comparing it with the names that toString gives, so
 * both directions share one set of names.
 */
#include <array>
#include <cctype>

#include "logger/logger.h"
#include "pkg/strconv/strconv.h"

namespace korvand::logger {

Result<Level> parseLevel(std::string_view text) {
  if (text.empty()) return Level::Info;
  static constexpr std::array levels = {Level::Debug, Level::Info,  Level::Warn, Level::Error,
                                        Level::DPanic, Level::Panic, Level::Fatal};
  for (Level level : levels) {
    std::string_view name = toString(level);
    if (name.size() != text.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      // Only the input is folded, because the names are lower case. The cast matters: tolower is
      // undefined for negative char values.
      same = std::tolower(static_cast<unsigned char>(text[i])) == name[i];
    }
    if (same) return level;
  }
  return fail(errorf("unrecognized level: {}", strconv::quote(text)));
}

}  // namespace korvand::logger
