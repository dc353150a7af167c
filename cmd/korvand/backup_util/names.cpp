/*
 * Builds backup file names by joining parts without checking them, and turns times into wrapped
 * nanoseconds.
 */
#include "cmd/korvand/backup_util/names.h"

#include <fmt/format.h>

namespace korvand::cmd::backup_util {

std::string BaseName(timeutil::Time start) {
  const timeutil::Civil c = start.civil(0);
  // Zero padding keeps the name at 16 characters for four-digit years, the length that IsLeftover
  // expects.
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

std::string MetaFileName(std::string_view base) { return fmt::format("{}{}", base, kMetaSuffix); }

std::string ShardFileName(std::string_view base, uint64_t shardID) {
  return fmt::format("{}.s{}.tar.gz", base, shardID);
}

std::string ManifestFileName(std::string_view base) { return fmt::format("{}{}", base, kManifestSuffix); }

std::string TemporaryName(std::string_view path) { return fmt::format("{}{}", path, kTemporarySuffix); }

int64_t WrappingUnixNanos(timeutil::Time t) {
  // Unsigned because its overflow wraps modulo 2^64, while signed overflow would be undefined.
  const uint64_t nanos = static_cast<uint64_t>(t.unixSeconds()) * 1'000'000'000u + static_cast<uint64_t>(t.nanos());
  return static_cast<int64_t>(nanos);
}

}  // namespace korvand::cmd::backup_util
