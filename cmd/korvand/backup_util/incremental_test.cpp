/*
 * Tests LoadIncremental against real directories. A table of cases describes each directory as a
 * map from paths to contents, with manifests written as JSON text by a helper; the fixture builds
 * the tree below a scratch directory, and one loop loads it and compares the metadata name, the
 * archive chosen per shard, or the start of the error. A second test compares a whole entry and
 * the metadata size field by field.
 */
#include "cmd/korvand/backup_util/incremental.h"
#include "tests/support/scratch_dir.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace korvand::cmd::backup_util {
namespace {

namespace fs = std::filesystem;

// A hand-written manifest: a metadata name and entries of (shard, file,
// last modified), newest manifests given the later base names.
std::string manifest(std::string_view metaName, std::vector<std::tuple<uint64_t, std::string, int64_t>> files) {
  // The sizes, 10 here and 5 for entries, and the names "db" and "rp" are fixed; the last test
  // expects exactly these values. Names go in unescaped, so they must hold no quote or backslash.
  std::string json = "{\"meta\": {\"fileName\": \"" + std::string(metaName) + "\", \"size\": 10}, \"limited\": false, \"files\": ";
  // An empty list is written as null and not as [], so each case with a manifest without entries
  // also covers reading null.
  if (files.empty()) return json + "null}";
  json += "[";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& [shard, name, lastModified] = files[i];
    json += (i ? ", " : "") + std::string("{\"database\": \"db\", \"policy\": \"rp\", \"shardID\": ") +
            std::to_string(shard) + ", \"fileName\": \"" + name + "\", \"size\": 5, \"lastModified\": " +
            std::to_string(lastModified) + "}";
  }
  return json + "]}";
}

// Negative, and so below the other times used here. Given to two manifests it must count as a tie,
// and in the last test it must come back from the JSON unchanged.
constexpr int64_t kZeroTime = -6795364578871345152;

// Every field has a default, so that a case names only what matters to it. When wantError is set,
// the loop looks at nothing but the error.
struct Case {
  const char* name = "";
  // Relative path to contents; a path ending in "/" is a directory, contents
  // starting with "->" a symbolic link to the rest.
  std::map<std::string, std::string> files{};
  // Three outcomes are told apart: nullopt when no name ends in ".manifest", an empty string when
  // some do but none supplies a metadata name, and otherwise the name chosen.
  std::optional<std::string> wantMeta{};   // the chosen metadata name, if any entry
  std::map<uint64_t, std::string> want{};  // shard to its archive's name
  std::string wantError{};                 // start of the error, when one is expected
  std::string dir = "backup";              // the directory read, below the scratch directory
};

// Base names sort by letter, so B is read before A. In the case of the larger time, B first enters
// 100 for shard 7 and 2 for shard 8; then A's 200 replaces the former, while its 1 loses to the
// latter. The case with only a subdirectory still wants an empty name, not nullopt, because the
// metadata entry is created as soon as a name matches, before directories are skipped.
std::vector<Case> cases() {
  return {
      {.name = "no manifests", .files = {{"backup/", ""}, {"backup/a.meta", "m"}}, .wantMeta = std::nullopt},
      {.name = "missing directory", .files = {}, .wantMeta = std::nullopt, .dir = "absent"},
      {.name = "the larger last-modified time wins, also from an older manifest",
       .files = {{"backup/A.manifest", manifest("A.meta", {{7, "A.s7.tar.gz", 200}, {8, "A.s8.tar.gz", 1}})},
                 {"backup/B.manifest", manifest("B.meta", {{7, "B.s7.tar.gz", 100}, {8, "B.s8.tar.gz", 2}})},
                 {"backup/A.s7.tar.gz", "x"}, {"backup/A.s8.tar.gz", "x"},
                 {"backup/B.s7.tar.gz", "x"}, {"backup/B.s8.tar.gz", "x"}},
       .wantMeta = "B.meta",
       .want = {{7, "A.s7.tar.gz"}, {8, "B.s8.tar.gz"}}},
      {.name = "equal times: the newer manifest's entry stays",
       .files = {{"backup/A.manifest", manifest("A.meta", {{7, "A.s7.tar.gz", 100}})},
                 {"backup/B.manifest", manifest("B.meta", {{7, "B.s7.tar.gz", 100}})},
                 {"backup/A.s7.tar.gz", "x"}, {"backup/B.s7.tar.gz", "x"}},
       .wantMeta = "B.meta",
       .want = {{7, "B.s7.tar.gz"}}},
      {.name = "the zero time compares equal to itself",
       .files = {{"backup/A.manifest", manifest("A.meta", {{7, "A.s7.tar.gz", kZeroTime}})},
                 {"backup/B.manifest", manifest("B.meta", {{7, "B.s7.tar.gz", kZeroTime}})},
                 {"backup/A.s7.tar.gz", "x"}, {"backup/B.s7.tar.gz", "x"}},
       .wantMeta = "B.meta",
       .want = {{7, "B.s7.tar.gz"}}},
      {.name = "a deleted archive lets an older one win",
       .files = {{"backup/A.manifest", manifest("A.meta", {{7, "A.s7.tar.gz", 100}})},
                 {"backup/B.manifest", manifest("B.meta", {{7, "B.s7.tar.gz", 200}, {9, "B.s9.tar.gz", 5}})},
                 {"backup/A.s7.tar.gz", "x"}},
       .wantMeta = "B.meta",
       .want = {{7, "A.s7.tar.gz"}}},
      {.name = "an empty metadata name leaves the choice to an older manifest",
       .files = {{"backup/A.manifest", manifest("A.meta", {})},
                 {"backup/B.manifest", manifest("B.meta", {})},
                 {"backup/C.manifest", manifest("", {{3, "C.s3.tar.gz", 1}})},
                 {"backup/C.s3.tar.gz", "x"}},
       .wantMeta = "B.meta",
       .want = {{3, "C.s3.tar.gz"}}},
      {.name = "no manifest names a metadata file",
       .files = {{"backup/C.manifest", manifest("", {})}},
       .wantMeta = ""},
      {.name = "null files",
       .files = {{"backup/A.manifest", manifest("A.meta", {})}},
       .wantMeta = "A.meta"},
      {.name = "a subdirectory named like a manifest is skipped",
       .files = {{"backup/A.manifest", manifest("A.meta", {{1, "A.s1.tar.gz", 1}})},
                 {"backup/Z.manifest/", ""}, {"backup/A.s1.tar.gz", "x"}},
       .wantMeta = "A.meta",
       .want = {{1, "A.s1.tar.gz"}}},
      {.name = "only a subdirectory matches",
       .files = {{"backup/Z.manifest/", ""}},
       .wantMeta = ""},
      {.name = "a temporary manifest left by a crash is no manifest",
       .files = {{"backup/A.manifest", manifest("A.meta", {})},
                 {"backup/B.manifest.tmp", "{\"meta\": {\"fileName\": \"B"}},
       .wantMeta = "A.meta"},
      {.name = "pattern characters in the directory's name are plain characters",
       .files = {{"b*[a]?/A.manifest", manifest("A.meta", {{1, "A.s1.tar.gz", 1}})},
                 {"b*[a]?/A.s1.tar.gz", "x"},
                 {"bxax/Z.manifest", manifest("Z.meta", {})}},
       .wantMeta = "A.meta",
       .want = {{1, "A.s1.tar.gz"}},
       .dir = "b*[a]?"},
      {.name = "a hostile archive name",
       .files = {{"backup/A.manifest", manifest("A.meta", {{1, "../outside.tar.gz", 1}})},
                 {"outside.tar.gz", "x"}},
       .wantError = "read manifest: invalid file name \"../outside.tar.gz\""},
      {.name = "a hostile metadata name",
       .files = {{"backup/A.manifest", manifest("/etc/passwd", {})}},
       .wantError = "read manifest: invalid file name \"/etc/passwd\""},
      {.name = "a manifest that is not JSON",
       .files = {{"backup/A.manifest", manifest("A.meta", {})}, {"backup/B.manifest", "{\"meta\": "}},
       .wantError = "read manifest: unexpected end of JSON input"},
      {.name = "a manifest whose file information cannot be read",
       .files = {{"backup/A.manifest", manifest("A.meta", {})}, {"backup/B.manifest", "->nowhere"}},
       .wantError = "stat "},
  };
}

class LoadIncrementalTest : public ::testing::Test {
 protected:
  // Paths are relative to root_. Parent directories are made on the way, so a case need not list
  // them.
  void make(const std::map<std::string, std::string>& files) {
    for (const auto& [path, contents] : files) {
      const fs::path full = fs::path(root_) / path;
      fs::create_directories(full.parent_path());
      if (path.ends_with('/')) {
        fs::create_directories(full);
      } else if (contents.starts_with("->")) {
        // The target need not exist: "->nowhere" makes a dangling link, which the directory
        // listing still shows but stat cannot follow. That is how the case about unreadable file
        // information gets its error.
        fs::create_symlink(contents.substr(2), full);
      } else {
        // The temporary stream is closed at the end of the statement, so the contents are on disk
        // before the directory is loaded.
        std::ofstream(full) << contents;
      }
    }
  }
  testsupport::ScratchDir scratch_{"korvand-incremental"};
  // Must stay below scratch_: members are initialized in the order they are declared, and this one
  // reads the path of the other.
  std::string root_ = scratch_.path().string();
};

TEST_F(LoadIncrementalTest, MergesTheManifestsOfADirectory) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // The cases share one scratch directory, and most use "backup" in it; files left from the case
    // before would be merged into the next result.
    fs::remove_all(root_);
    fs::create_directories(root_);
    make(c.files);
    // c.dir is not created here, which is what lets the "absent" case meet a missing directory.
    Result<Incremental> got = LoadIncremental((fs::path(root_) / c.dir).string());
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got);
      // rfind with position 0 can match only at the start, so this tests for a prefix. The "stat "
      // case needs that, as its message goes on with a path that differs between runs.
      EXPECT_EQ(got.error().str().rfind(c.wantError, 0), 0u) << got.error().str();
      continue;
    }
    ASSERT_TRUE(got) << got.error().str();
    // An assertion, not an expectation, because the comparison below dereferences the value.
    ASSERT_EQ(got->meta.has_value(), c.wantMeta.has_value());
    if (c.wantMeta) {
      EXPECT_EQ(got->meta->FileName, *c.wantMeta);
    }
    std::map<uint64_t, std::string> names;
    for (const auto& [shard, entry] : got->shards) {
      EXPECT_EQ(entry.ShardID, shard);
      names[shard] = entry.FileName;
    }
    // Comparing whole maps also catches a shard that should not be there, such as shard 9, whose
    // archive is missing on disk.
    EXPECT_EQ(names, c.want);
  }
}

// The entry that wins is the one of its manifest, all fields included.
TEST_F(LoadIncrementalTest, KeepsTheWholeEntryAndTheMetadataSize) {
  make({{"backup/20210304T050607Z.manifest", manifest("20210304T050607Z.meta", {{7, "20210304T050607Z.s7.tar.gz", kZeroTime}})},
        {"backup/20210304T050607Z.s7.tar.gz", "x"}});
  Result<Incremental> got = LoadIncremental(root_ + "/backup");
  ASSERT_TRUE(got) << got.error().str();
  EXPECT_EQ(*got->meta, (MetaEntry{"20210304T050607Z.meta", 10}));
  // Checked first because at() throws for a shard that is not there.
  ASSERT_EQ(got->shards.count(7), 1u);
  EXPECT_EQ(got->shards.at(7), (Entry{"db", "rp", 7, "20210304T050607Z.s7.tar.gz", 5, kZeroTime}));
}

}  // namespace
}  // namespace korvand::cmd::backup_util
