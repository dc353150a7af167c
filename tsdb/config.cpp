/*
 * Reads the storage settings from TOML text, checks them and lists them for diagnostics. One table
 * ties each key to a field of a Config, and the type of that field's pointer picks the reader, so
 * reading a key takes no code of its own. FromToml checks only syntax and types; limits,
 * directories and registered names are left to Validate, which the caller runs separately.
 */
#include "tsdb/config.h"

#include <algorithm>
#include <variant>
#include <vector>

#include <fmt/ostream.h>
#include <toml++/toml.h>

#include "tsdb/engine.h"

namespace korvand::tsdb {
namespace {

using Target = std::variant<std::string*, bool*, int64_t*, toml::Duration*, toml::Size*>;
// The target points into the Config given to settings(), so a Setting must not outlive that
// record.
struct Setting {
  std::string_view key;
  Target target;
};

std::vector<Setting> settings(Config& c) {
  return {
      {"dir", &c.Dir},
      {"index-version", &c.Index},
      {"wal-dir", &c.WALDir},
      {"wal-fsync-delay", &c.WALFsyncDelay},
      {"validate-keys", &c.ValidateKeys},
      {"strict-error-handling", &c.StrictErrorHandling},
      {"query-log-enabled", &c.QueryLogEnabled},
      {"cache-max-memory-size", &c.CacheMaxMemorySize},
      {"cache-snapshot-memory-size", &c.CacheSnapshotMemorySize},
      {"cache-snapshot-write-cold-duration", &c.CacheSnapshotWriteColdDuration},
      {"compact-full-write-cold-duration", &c.CompactFullWriteColdDuration},
      {"compact-throughput", &c.CompactThroughput},
      {"compact-throughput-burst", &c.CompactThroughputBurst},
      {"max-series-per-database", &c.MaxSeriesPerDatabase},
      {"max-values-per-tag", &c.MaxValuesPerTag},
      {"max-concurrent-compactions", &c.MaxConcurrentCompactions},
      {"max-index-log-file-size", &c.MaxIndexLogFileSize},
      {"series-id-set-cache-size", &c.SeriesIDSetCacheSize},
      {"series-file-max-concurrent-snapshot-compactions", &c.SeriesFileMaxConcurrentSnapshotCompactions},
      {"trace-logging-enabled", &c.TraceLoggingEnabled},
      {"tsm-use-madv-willneed", &c.TSMWillNeed},
  };
}

// Prints the library's own type name, so a float reads "floating-point" here.
Error typeError(const ::toml::node& node, std::string_view key, std::string_view want) {
  return errorf("toml: line {}: {}: incompatible types: TOML value has type {}; destination has type {}",
                node.source().begin.line, key, fmt::streamed(node.type()), want);
}

// Text or an integer, as the value types read them.
template <typename Value>
Error readText(const ::toml::node& node, std::string_view key, Value& value, std::string_view want) {
  std::string text;
  if (auto s = node.value_exact<std::string>()) {
    text = *s;
  } else if (auto i = node.value_exact<int64_t>()) {
    // An integer goes through the same text rules: 26214400 is a size in bytes, while 5 for a
    // duration fails for want of a unit.
    text = std::to_string(*i);
  } else {
    return typeError(node, key, want);
  }
  // Empty text is left to the value type: a Duration keeps its value, a Size refuses it.
  if (Error err = value.UnmarshalText(text)) return errorf("toml: line {}: {}: {}", node.source().begin.line, key, err);
  return {};
}

// No conversion between types: 1.5 for an integer or "yes" for a boolean is a type error, and
// `out` is written only on a match.
template <typename T>
Error readExact(const ::toml::node& node, std::string_view key, T& out, std::string_view want) {
  auto v = node.value_exact<T>();
  if (!v) return typeError(node, key, want);
  out = *v;
  return {};
}

// std::visit needs an overload for each pointer type in Target, so a new field type must be added
// in both places or the code won't compile.
Error readSetting(const ::toml::node& node, const Setting& setting) {
  struct Visitor {
    const ::toml::node& node;
    std::string_view key;
    Error operator()(std::string* s) const { return readExact(node, key, *s, "string"); }
    Error operator()(bool* b) const { return readExact(node, key, *b, "boolean"); }
    Error operator()(int64_t* i) const { return readExact(node, key, *i, "integer"); }
    Error operator()(toml::Duration* d) const { return readText(node, key, *d, "duration text"); }
    Error operator()(toml::Size* s) const { return readText(node, key, *s, "size text"); }
  };
  return std::visit(Visitor{node, setting.key}, setting.target);
}

}  // namespace

Error Config::FromToml(std::string_view text) {
  ::toml::table table;
  try {
    table = ::toml::parse(text);
  } catch (const ::toml::parse_error& err) {
    return errorf("toml: line {}: {}", err.source().begin.line, err.description());
  }
  // Read into a copy so that a failure leaves the record as it was.
  Config next = *this;
  // The pointers lead into `next`, so the first error drops everything read so far. Only top-level
  // keys are looked up; the same key under a [section] header is not found.
  for (const Setting& setting : settings(next)) {
    if (const ::toml::node* node = table.get(setting.key)) {
      if (Error err = readSetting(*node, setting)) return err;
    }
  }
  *this = std::move(next);
  return {};
}

// The order of the checks decides which message is returned when several settings are bad:
// directories, then counts, then engine and index.
Error Config::Validate() const {
  if (Dir.empty()) return Error::message("Data.Dir must be specified");
  if (WALDir.empty()) return Error::message("Data.WALDir must be specified");
  if (MaxConcurrentCompactions < 0) return Error::message("max-concurrent-compactions must be non-negative");
  if (SeriesIDSetCacheSize < 0) return Error::message("series-id-set-cache-size must be non-negative");
  if (SeriesFileMaxConcurrentSnapshotCompactions < 0) {
    return Error::message("series-file-max-concurrent-compactions must be non-negative");
  }
  // With an empty registry no name is found, so even a record with good directories and counts
  // stops here. FromToml never sets Engine; the caller must do so before validating.
  const auto engines = RegisteredEngines();
  if (std::find(engines.begin(), engines.end(), Engine) == engines.end()) {
    return errorf("unrecognized engine {}", Engine);
  }
  const auto indexes = RegisteredIndexes();
  if (std::find(indexes.begin(), indexes.end(), Index) == indexes.end()) {
    return errorf("unrecognized index {}", Index);
  }
  return {};
}

// Counts stay signed while sizes go in as unsigned byte counts. The columns come out in name
// order, whatever the order of this list.
Result<monitor::diagnostics::Diagnostics> Config::Diagnostics() const {
  return monitor::diagnostics::RowFromMap({
      {"dir", Dir},
      {"wal-dir", WALDir},
      {"wal-fsync-delay", WALFsyncDelay.String()},
      {"strict-error-handling", StrictErrorHandling},
      {"cache-max-memory-size", CacheMaxMemorySize.bytes},
      {"cache-snapshot-memory-size", CacheSnapshotMemorySize.bytes},
      {"cache-snapshot-write-cold-duration", CacheSnapshotWriteColdDuration.String()},
      {"compact-full-write-cold-duration", CompactFullWriteColdDuration.String()},
      {"max-series-per-database", MaxSeriesPerDatabase},
      {"max-values-per-tag", MaxValuesPerTag},
      {"max-concurrent-compactions", MaxConcurrentCompactions},
      {"max-index-log-file-size", MaxIndexLogFileSize.bytes},
      {"series-id-set-cache-size", SeriesIDSetCacheSize},
      {"series-file-max-concurrent-compactions", SeriesFileMaxConcurrentSnapshotCompactions},
  });
}

}  // namespace korvand::tsdb
