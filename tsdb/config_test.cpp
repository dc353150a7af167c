/*
 * Pins down the three operations of the storage settings: the order in which Validate reports
 * faults, the columns and values of the diagnostics row, and what FromToml reads, ignores and
 * refuses. Error texts are compared in full wherever the wording belongs to this program, so a
 * change of wording or of check order shows up here. The validation cases rely on this test
 * program having no registered engine.
 */
#include "tsdb/config.h"

#include <functional>

#include <gtest/gtest.h>

#include "tsdb/engine.h"

namespace korvand::tsdb {
namespace {

using monitor::diagnostics::Row;
using monitor::diagnostics::Value;

// The engine cases below depend on this: with "tsm1" registered, the last one would get past the
// engine check and report something else.
TEST(Registries, NothingIsRegistered) {
  EXPECT_TRUE(RegisteredEngines().empty());
  EXPECT_TRUE(RegisteredIndexes().empty());
}

// Each case starts from a record that passes every check before the one it
// breaks, so the table also fixes the order of the checks.
TEST(ConfigValidate, ReportsTheFirstFaultInOrder) {
  // The change is a std::function so that both capturing lambdas and the shared `dirs` helper fit
  // in one table.
  struct Case {
    const char* what;
    std::function<void(Config&)> change;
    std::string error;
  };
  // Gets a record past the two directory checks, so that the counts and the engine come under
  // test. Used alone it leaves Engine empty, which is why that expected message ends in a space.
  const auto dirs = [](Config& c) {
    c.Dir = "/data";
    c.WALDir = "/wal";
  };
  for (const Case& c : {
           Case{"zero record", [](Config&) {}, "Data.Dir must be specified"},
           Case{"no dir, negative counts", [](Config& c) { c.MaxConcurrentCompactions = -1; c.WALDir = "/wal"; },
                "Data.Dir must be specified"},
           Case{"no wal dir", [](Config& c) { c.Dir = "/data"; c.SeriesIDSetCacheSize = -1; },
                "Data.WALDir must be specified"},
           Case{"negative compactions",
                [&](Config& c) { dirs(c); c.MaxConcurrentCompactions = -1; c.SeriesIDSetCacheSize = -1; },
                "max-concurrent-compactions must be non-negative"},
           Case{"negative set cache",
                [&](Config& c) { dirs(c); c.SeriesIDSetCacheSize = -1; c.SeriesFileMaxConcurrentSnapshotCompactions = -1; },
                "series-id-set-cache-size must be non-negative"},
           Case{"negative snapshot compactions",
                [&](Config& c) { dirs(c); c.SeriesFileMaxConcurrentSnapshotCompactions = -1; },
                "series-file-max-concurrent-compactions must be non-negative"},
           Case{"no engine", dirs, "unrecognized engine "},
           Case{"unregistered engine", [&](Config& c) { dirs(c); c.Engine = "tsm1"; c.Index = "inmem"; },
                "unrecognized engine tsm1"},
       }) {
    // A fresh all-zero record for each case, so no change carries over to the next.
    Config config;
    c.change(config);
    EXPECT_EQ(config.Validate().str(), c.error) << c.what;
  }
}

// Fields are filled in declaration order, but the expected columns are sorted by name, so the
// values below must be read against the sorted list.
TEST(ConfigDiagnostics, FourteenColumnsInNameOrder) {
  Config c;
  c.Dir = "/data";
  c.WALDir = "/wal";
  c.Engine = "tsm1";  // not listed
  // 90 seconds in nanoseconds, expected below as "1m30s".
  c.WALFsyncDelay = toml::Duration(90'000'000'000);
  c.StrictErrorHandling = true;
  c.CacheMaxMemorySize = toml::Size(1 << 30);
  c.CacheSnapshotMemorySize = toml::Size(25 << 20);
  c.CacheSnapshotWriteColdDuration = toml::Duration(600'000'000'000);
  // Four hours of 3600 seconds each; the text keeps the zero minutes and seconds, "4h0m0s".
  c.CompactFullWriteColdDuration = toml::Duration(4 * 3'600'000'000'000);
  c.CompactThroughput = toml::Size(48 << 20);  // not listed
  c.MaxSeriesPerDatabase = 1'000'000;
  c.MaxValuesPerTag = 100'000;
  c.MaxConcurrentCompactions = 2;
  c.MaxIndexLogFileSize = toml::Size(1 << 20);
  c.SeriesIDSetCacheSize = 100;
  c.SeriesFileMaxConcurrentSnapshotCompactions = 3;

  auto d = c.Diagnostics();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Columns, (std::vector<std::string>{
                            "cache-max-memory-size", "cache-snapshot-memory-size",
                            "cache-snapshot-write-cold-duration", "compact-full-write-cold-duration", "dir",
                            "max-concurrent-compactions", "max-index-log-file-size", "max-series-per-database",
                            "max-values-per-tag", "series-file-max-concurrent-compactions",
                            "series-id-set-cache-size", "strict-error-handling", "wal-dir", "wal-fsync-delay"}));
  ASSERT_EQ(d->Rows.size(), 1u);
  // One value per column, in the same order. Sizes are expected as uint64_t and counts as int64_t,
  // so a change of a field's type matters here as well as a change of its value.
  EXPECT_EQ(d->Rows[0], (Row{Value(uint64_t{1} << 30), Value(uint64_t{25} << 20), Value(std::string("10m0s")),
                             Value(std::string("4h0m0s")), Value(std::string("/data")), Value(int64_t{2}),
                             Value(uint64_t{1} << 20), Value(int64_t{1'000'000}), Value(int64_t{100'000}),
                             Value(int64_t{3}), Value(int64_t{100}), Value(true), Value(std::string("/wal")),
                             Value(std::string("1m30s"))}));

  // A record with nothing set still gives all fourteen columns. Index 2 is
  // "cache-snapshot-write-cold-duration", third by name, and a zero duration reads "0s", not empty
  // text.
  auto zero = Config{}.Diagnostics();
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->Columns.size(), 14u);
  EXPECT_EQ(zero->Rows[0][2], Value(std::string("0s")));
}

TEST(ConfigFromToml, ReadsEveryKeyWithItsType) {
  Config c;
  // Set beforehand so that the "engine" key in the text, which has no entry in the settings table,
  // can be seen to leave it alone.
  c.Engine = "kept";
  ASSERT_TRUE(c.FromToml(R"(
dir = "/var/lib/data"
index-version = "tsi1"
wal-dir = "/var/lib/wal"
wal-fsync-delay = "100ms"
validate-keys = true
strict-error-handling = true
query-log-enabled = true
cache-max-memory-size = "1g"
cache-snapshot-memory-size = 26214400
cache-snapshot-write-cold-duration = "10m"
compact-full-write-cold-duration = "4h"
compact-throughput = "48m"
compact-throughput-burst = "48M"
max-series-per-database = 1000000
max-values-per-tag = 100000
max-concurrent-compactions = 4
max-index-log-file-size = "1k"
series-id-set-cache-size = 100
series-file-max-concurrent-snapshot-compactions = 2
trace-logging-enabled = true
tsm-use-madv-willneed = true
engine = "ignored"
unknown-key = 1
)")
                  .ok());
  EXPECT_EQ(c.Dir, "/var/lib/data");
  EXPECT_EQ(c.Engine, "kept");
  EXPECT_EQ(c.Index, "tsi1");
  EXPECT_EQ(c.WALDir, "/var/lib/wal");
  EXPECT_EQ(c.WALFsyncDelay.nanoseconds, 100'000'000);
  EXPECT_TRUE(c.ValidateKeys && c.StrictErrorHandling && c.QueryLogEnabled && c.TraceLoggingEnabled && c.TSMWillNeed);
  EXPECT_EQ(c.CacheMaxMemorySize.bytes, uint64_t{1} << 30);
  // Written as a bare integer in the text, so it is taken as bytes: 26214400 is 25 * 1024 * 1024.
  EXPECT_EQ(c.CacheSnapshotMemorySize.bytes, 26214400u);
  EXPECT_EQ(c.CacheSnapshotWriteColdDuration.nanoseconds, 600'000'000'000);
  EXPECT_EQ(c.CompactFullWriteColdDuration.nanoseconds, 4 * 3'600'000'000'000);
  // The suffix works in either case: "48m" and "48M" both give 48 * 1024 * 1024 = 50331648.
  EXPECT_EQ(c.CompactThroughput.bytes, 48u << 20);
  EXPECT_EQ(c.CompactThroughputBurst.bytes, 48u << 20);
  EXPECT_EQ(c.MaxSeriesPerDatabase, 1'000'000);
  EXPECT_EQ(c.MaxValuesPerTag, 100'000);
  EXPECT_EQ(c.MaxConcurrentCompactions, 4);
  EXPECT_EQ(c.MaxIndexLogFileSize.bytes, 1024u);
  EXPECT_EQ(c.SeriesIDSetCacheSize, 100);
  EXPECT_EQ(c.SeriesFileMaxConcurrentSnapshotCompactions, 2);
}

// Covers both kinds of refusal: a TOML type that doesn't fit the field, and text or an integer
// that the Duration or Size reader turns down. The latter's message follows the line and key.
TEST(ConfigFromToml, RefusesBadValuesAndKeepsTheRecord) {
  struct Case {
    std::string toml;
    std::string error;
  };
  for (const Case& c : {
           Case{"dir = 5", "toml: line 1: dir: incompatible types: TOML value has type integer; destination has type "
                           "string"},
           Case{"validate-keys = \"yes\"",
                "toml: line 1: validate-keys: incompatible types: TOML value has type string; destination has type "
                "boolean"},
           Case{"max-values-per-tag = 1.5",
                "toml: line 1: max-values-per-tag: incompatible types: TOML value has type floating-point; "
                "destination has type integer"},
           Case{"dir = \"/d\"\ncache-max-memory-size = \"1x\"",
                "toml: line 2: cache-max-memory-size: unknown size suffix: x (expected k, m, or g)"},
           Case{"wal-fsync-delay = \"soon\"", "toml: line 1: wal-fsync-delay: time: invalid duration soon"},
           Case{"wal-fsync-delay = 5", "toml: line 1: wal-fsync-delay: time: missing unit in duration 5"},
       }) {
    Config config;
    config.Dir = "/before";
    Error err = config.FromToml(c.toml);
    EXPECT_EQ(err.str(), c.error) << c.toml;
    EXPECT_EQ(config.Dir, "/before") << c.toml;
  }
  Config config;
  // rfind with position 0 tests for a prefix. Only the prefix is compared, since the rest of a
  // syntax error is the parsing library's own description.
  EXPECT_EQ(config.FromToml("dir = ").str().rfind("toml: line 1: ", 0), 0u);
}

}  // namespace
}  // namespace korvand::tsdb
