// The data-storage settings: where the data and the write-ahead log live,
// cache, compaction and series limits. A new record is all zero: nothing
// here sets defaults. A plain value; use it from one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "monitor/diagnostics/diagnostics.h"
#include "pkg/errors/errors.h"
#include "toml/types.h"

namespace korvand::tsdb {

struct Config {
  std::string Dir;                      // "dir"
  std::string Engine;                   // never read from or written to the file
  std::string Index;                    // "index-version"
  std::string WALDir;                   // "wal-dir"
  toml::Duration WALFsyncDelay;         // "wal-fsync-delay"
  bool ValidateKeys = false;            // "validate-keys"
  bool StrictErrorHandling = false;     // "strict-error-handling"
  bool QueryLogEnabled = false;         // "query-log-enabled"
  toml::Size CacheMaxMemorySize;        // "cache-max-memory-size"
  toml::Size CacheSnapshotMemorySize;   // "cache-snapshot-memory-size"
  toml::Duration CacheSnapshotWriteColdDuration;  // "cache-snapshot-write-cold-duration"
  toml::Duration CompactFullWriteColdDuration;    // "compact-full-write-cold-duration"
  toml::Size CompactThroughput;         // "compact-throughput"
  toml::Size CompactThroughputBurst;    // "compact-throughput-burst"
  int64_t MaxSeriesPerDatabase = 0;     // "max-series-per-database"
  int64_t MaxValuesPerTag = 0;          // "max-values-per-tag"
  int64_t MaxConcurrentCompactions = 0;  // "max-concurrent-compactions"
  toml::Size MaxIndexLogFileSize;       // "max-index-log-file-size"
  int64_t SeriesIDSetCacheSize = 0;     // "series-id-set-cache-size"
  int64_t SeriesFileMaxConcurrentSnapshotCompactions = 0;  // "series-file-max-concurrent-snapshot-compactions"
  bool TraceLoggingEnabled = false;     // "trace-logging-enabled"
  bool TSMWillNeed = false;             // "tsm-use-madv-willneed"

  // Reads the keys above from `text`, a TOML table's contents; keys that are
  // absent keep their values, unknown keys are ignored. Sizes and durations
  // may be written as text or as integers.
  Error FromToml(std::string_view text);

  // The first fault: a missing directory, a negative count, or an engine or
  // index that is not registered.
  Error Validate() const;

  // One row of fourteen settings; durations as their text, sizes as their
  // byte counts.
  Result<monitor::diagnostics::Diagnostics> Diagnostics() const;
};

}  // namespace korvand::tsdb
