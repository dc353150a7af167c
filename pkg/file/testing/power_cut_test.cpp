/*
 * Runs file operations on a real scratch tree under a PowerCut, cuts the power and reads back what
 * is left. One test walks a table of short acts with the state each must leave; the other repeats
 * three replaces, frozen after each sync point in turn. A PowerCut takes what it finds as durable,
 * so the root is made anew for each case and any starting file is written before the recording
 * begins.
 */
#include "pkg/file/testing/power_cut.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/file/durable.h"
#include "pkg/file/file.h"
#include "tests/support/scratch_dir.h"

namespace korvand::file::testing {
namespace {

namespace fs = std::filesystem;

class PowerCutTest : public ::testing::Test {
 public:
  // A missing parent counts as a missing file: "sub/inner" without "sub" gives nullopt.
  std::optional<std::string> read(const std::string& name) const {
    auto got = ReadFileIfExists(root_ + "/" + name);
    return got ? *got : std::nullopt;
  }
  // Writes without syncing: what a cut must lose.
  void scribble(const std::string& name, const std::string& bytes) const {
    // Plain system calls bypass the seam, so no sync point arises.
    int fd = ::open((root_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  testsupport::ScratchDir scratch_{"korvand-powercut"};
  std::string root_ = scratch_.path().string();
};

// Each case does something to a tree holding "kept" = "old" (durable when
// the recording begins), then the power goes: only what was synced stays.
TEST_F(PowerCutTest, OnlyWhatWasSyncedSurvives) {
  struct Case {
    const char* name;
    std::function<void(PowerCutTest&)> act;
    std::optional<std::string> kept, fresh;  // after the cut; nullopt: no such file
    bool subdir;                             // "sub/inner" exists after the cut
  };
  const std::string kept = "kept", fresh = "fresh";
  auto path = [](PowerCutTest& t, const std::string& name) { return t.root_ + "/" + name; };
  const std::vector<Case> cases = {
      {"overwritten without a sync", [&](PowerCutTest& t) { t.scribble(kept, "new"); }, "old", std::nullopt, false},
      {"overwritten and synced",
       [&](PowerCutTest& t) { ASSERT_FALSE(WriteFileSynced(path(t, kept), "new")); }, "new", std::nullopt, false},
      {"created and synced, its directory not",
       [&](PowerCutTest& t) { ASSERT_FALSE(WriteFileSynced(path(t, fresh), "x")); }, "old", std::nullopt, false},
      {"created and synced, then its directory",
       [&](PowerCutTest& t) {
         // The file's sync records its contents and the directory's sync the name that leads to
         // them; "x" comes back only with both.
         ASSERT_FALSE(WriteFileSynced(path(t, fresh), "x"));
         ASSERT_FALSE(SyncDir(t.root_));
       },
       "old", "x", false},
      {"named by a directory sync, its data never synced",
       [&](PowerCutTest& t) {
         // The directory sync records the name with a node whose contents were never taken, hence
         // an empty file rather than "x" or none.
         t.scribble(fresh, "x");
         ASSERT_FALSE(SyncDir(t.root_));
       },
       "old", "", false},
      {"renamed over without a directory sync",
       [&](PowerCutTest& t) {
         // "new" is recorded, but the root's recorded names still lead "kept" to the old file's
         // node and hold no "fresh".
         ASSERT_FALSE(WriteFileSynced(path(t, fresh), "new"));
         ASSERT_FALSE(Rename(path(t, fresh), path(t, kept)));
       },
       "old", std::nullopt, false},
      {"replaced", [&](PowerCutTest& t) { ASSERT_FALSE(ReplaceFile(path(t, kept), "new")); }, "new", std::nullopt,
       false},
      {"removed without a directory sync", [&](PowerCutTest& t) { ASSERT_FALSE(Remove(path(t, kept))); }, "old",
       std::nullopt, false},
      {"removed, then the directory synced",
       [&](PowerCutTest& t) {
         // The directory sync records the root without "kept", so the cut does not bring it back.
         ASSERT_FALSE(Remove(path(t, kept)));
         ASSERT_FALSE(SyncDir(t.root_));
       },
       std::nullopt, std::nullopt, false},
      {"a private directory made, a file synced in it, the directory synced",
       [&](PowerCutTest& t) {
         // MakePrivateDir syncs the parent of what it makes, so "sub" is already durable in the
         // root; the SyncDir below is for the name "inner".
         ASSERT_FALSE(MakePrivateDir(path(t, "sub")));
         ASSERT_FALSE(WriteFileSynced(path(t, "sub/inner"), "in"));
         ASSERT_FALSE(SyncDir(path(t, "sub")));
       },
       "old", std::nullopt, true},
      {"a private directory made, the file in it not named durably",
       [&](PowerCutTest& t) {
         // The cut brings "sub" back, but empty: its names were not synced after "inner" was made.
         ASSERT_FALSE(MakePrivateDir(path(t, "sub")));
         ASSERT_FALSE(WriteFileSynced(path(t, "sub/inner"), "in"));
       },
       "old", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);  // a fresh root for each case
    ASSERT_TRUE(fs::create_directory(root_));
    // Not synced, yet durable for the test, because the PowerCut built next takes the tree as it
    // stands.
    scribble(kept, "old");
    {
      PowerCut power(root_);
      c.act(*this);
      // An ASSERT inside `act` leaves only that lambda, so the test has to stop itself here.
      if (HasFatalFailure()) return;
      ASSERT_FALSE(power.cut());
    }
    EXPECT_EQ(read(kept), c.kept);
    EXPECT_EQ(read(fresh), c.fresh);
    EXPECT_EQ(read("sub/inner").has_value(), c.subdir);
    if (c.subdir) {
      EXPECT_EQ(read("sub/inner"), "in");
    }
  }
}

// Frozen after the k-th sync point, the tree is what it was at that
// moment, whatever came after; past the last point, nothing is lost.
TEST_F(PowerCutTest, AFreezeKeepsTheStateOfItsSyncPoint) {
  // Performs the same three replaces on the root, cuts the power, and returns the sync points
  // recorded up to then; the tree is left as the cut made it.
  auto run = [&](uint64_t k, bool* fired) {
    PowerCut power(root_);
    power.freezeAt(k);
    power.onFreeze([&] { *fired = true; });
    // Each replace: the temporary file's sync (1), the directory's (2).
    for (std::string v : {"one", "two", "three"}) EXPECT_FALSE(ReplaceFile(root_ + "/f", v));
    std::vector<std::string> points = power.points();
    EXPECT_FALSE(power.cut());
    return points;
  };
  bool fired = false;
  // With 0 nothing freezes, so this run lists every sync point and sets the range of k below.
  std::vector<std::string> all = run(0, &fired);
  EXPECT_FALSE(fired);
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[0], root_ + "/f.tmp");
  EXPECT_EQ(all[1], root_);
  // Indexed by k; entry 0 is not read. Point 1 syncs the first temporary file, whose name is not
  // durable yet, so there is no "f". Point 2 syncs the directory and gives "one". Point 3 syncs
  // only the next temporary file, so "one" stays until point 4 gives "two"; point 6 gives "three".
  const std::vector<std::optional<std::string>> want = {std::nullopt, std::nullopt, "one", "one", "two", "two", "three"};
  for (uint64_t k = 1; k <= all.size(); ++k) {
    SCOPED_TRACE(k);
    fs::remove_all(root_);  // a fresh root for each case
    ASSERT_TRUE(fs::create_directory(root_));
    fired = false;
    // The replaces after the freeze still run and succeed, but add no points, so the list ends at
    // the k-th.
    EXPECT_EQ(run(k, &fired).size(), k);
    EXPECT_TRUE(fired);
    EXPECT_EQ(read("f"), want[k]);
    EXPECT_FALSE(read("f.tmp")) << "the temporary file is named durably only with the rename";
  }
}

}  // namespace
}  // namespace korvand::file::testing
