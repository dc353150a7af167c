/*
 * Fills a scratch directory with three leftovers, nine near misses and one file held through
 * InUse, then checks the name test and the removal against them. The scopes matter: the lock lives
 * in an inner block during the first removal, and its release at the end of that block lets the
 * second removal take the busy file.
 */
#include "cmd/korvand/backup_util/leftovers.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/scratch_dir.h"

namespace korvand::cmd::backup_util {
namespace {

namespace fs = std::filesystem;

TEST(Leftovers, OnlyTheRunsOwnTemporaryNamesAreRemovedAndNoneInUse) {
  testsupport::ScratchDir scratch("korvand-leftovers");
  const fs::path dir = scratch.path();
  const std::vector<std::string> ours{"20210304T050607Z.s12.tar.gz.tmp", "20210304T050607Z.manifest.tmp",
                                      "19991231T235959Z.s0.tar.gz.tmp"};
  // Near misses: a finished file without ".tmp", a missing or shifted base, a letter in the date,
  // a shard ID that is empty or not a number, and unknown endings.
  const std::vector<std::string> others{"20210304T050607Z.s12.tar.gz", "20210304T050607Z.manifest",
                                        "notes.tmp", "20210304T050607Z.s.tar.gz.tmp", "20210304T050607Z.sx.tar.gz.tmp",
                                        "2021030XT050607Z.manifest.tmp", "20210304T050607Z.meta.tmp",
                                        "x20210304T050607Z.manifest.tmp", "20210304T050607Z.s1.tar.tmp"};
  const std::string busy = "20210304T050608Z.s3.tar.gz.tmp";
  for (const auto& n : ours) std::ofstream(dir / n) << "x";
  for (const auto& n : others) std::ofstream(dir / n) << "x";
  std::ofstream(dir / busy) << "x";
  for (const auto& n : ours) EXPECT_TRUE(IsLeftover(n)) << n;
  for (const auto& n : others) EXPECT_FALSE(IsLeftover(n)) << n;

  {
    // flock belongs to the open file description, so the separate open in RemoveLeftovers
    // conflicts with this one even inside one process.
    auto held = InUse::mark((dir / busy).string());
    ASSERT_TRUE(held) << held.error().text();
    std::vector<Removed> removed = RemoveLeftovers(dir.string());
    std::vector<std::string> names;
    for (const auto& r : removed) {
      EXPECT_FALSE(r.err) << r.err.text();
      names.push_back(r.name);
    }
    std::vector<std::string> want = ours;
    // Sorted as RemoveLeftovers sorts: the 1999 name first, then ".manifest" before ".s12".
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want);
    for (const auto& n : ours) EXPECT_FALSE(fs::exists(dir / n)) << n;
    for (const auto& n : others) EXPECT_TRUE(fs::exists(dir / n)) << n;
    EXPECT_TRUE(fs::exists(dir / busy)) << "a file another run is writing stays";
  }
  // Once its run has ended, that one goes too.
  std::vector<Removed> after = RemoveLeftovers(dir.string());
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].name, busy);
  EXPECT_FALSE(fs::exists(dir / busy));
  EXPECT_TRUE(RemoveLeftovers((dir / "missing").string()).empty());
}

}  // namespace
}  // namespace korvand::cmd::backup_util
