// The backup command in process, through Command: progress and its
// estimate, cancel from another thread, each run's Init, and disk faults
// and the order of syncs through the atomic-file seam.
#include <atomic>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/korvand-ctl/backup/backup.h"
#include "pkg/file/durable.h"

#include <gtest/gtest.h>

#include "tests/ctl/testing/backup.h"

namespace korvand::backup_test {
namespace {
using cmd::korvand_ctl::backup::Command;
using cmd::korvand_ctl::backup::CommandArgs;
using cmd::korvand_ctl::backup::ProgressStatus;

class InProcess : public Backup {
 protected:
  void SetUp() override {
    load({{"db0", "autogen", 1, {kNodeA}}, {"db0", "autogen", 2, {kNodeA}}, {"db0", "autogen", 3, {kNodeB}},
          {"db0", "autogen", 4, {}}});
    t_ = timeutil::Time::fromUnix(1'700'000'000, 0);
    tar1_ = makeTar(scratch_->path(), "first", std::string(70000, 'a'));
    tar2_ = makeTar(scratch_->path(), "second", "second");
    a_->set(1, at(t_, tar1_));
    a_->set(2, at(t_, tar2_));
    // shard 3: node B knows nothing of it (status not found)
  }
  std::unique_ptr<Command> command() {
    auto cmd = std::make_unique<Command>(cmd::korvand_ctl::config::Config{}, out_, err_);
    EXPECT_FALSE(cmd->SetClient(meta::control::NewClient(node_->httpAddr(), {meta::control::WithTimeout(10s)})));
    return cmd;
  }
  CommandArgs args(const fs::path& dir, bool stats = false) {
    CommandArgs a;
    a.Dir = dir.string();
    a.CollectStats = stats;
    return a;
  }
  static bool hasManifest(const fs::path& dir) {
    for (const auto& n : names(dir))
      if (n.ends_with(".manifest")) return true;
    return false;
  }
  std::ostringstream out_, err_;
  timeutil::Time t_;
  std::string tar1_, tar2_;
};

TEST_F(InProcess, CollectStatsAndProgress) {
  fs::path dir = freshDir("stats");
  auto cmd = command();
  EXPECT_EQ(cmd->Do().text(), "backup command must call Init() before calling Do()");
  ASSERT_FALSE(cmd->Init(args(dir, true)));
  auto snap = meta::control::NewClient(node_->httpAddr(), {}).GetSnapshot();
  ProgressStatus before = cmd->GetProgressStatus();
  // The snapshot and the two shards the nodes know; shard 3 is not found.
  EXPECT_EQ(before.fileCount, 3u);
  EXPECT_EQ(before.totalSize, snap.bytes.size() + tar1_.size() + tar2_.size());
  EXPECT_EQ(cmd->Dir(), dir.string());
  ASSERT_FALSE(cmd->Do()) << out_.str();
  ProgressStatus after = cmd->GetProgressStatus();
  ASSERT_EQ(after.progress.size(), 3u);
  EXPECT_TRUE(after.progress[0].ends_with(".meta"));
  EXPECT_TRUE(after.progress[1].ends_with(".s1.tar.gz"));
  EXPECT_TRUE(after.progress[2].ends_with(".s2.tar.gz"));
  EXPECT_FALSE(after.timeCompleted.isZero());
  EXPECT_NE(out_.str().find("Shard 3 has no data, skipping.\n"), std::string::npos);
}

TEST_F(InProcess, FullDiskLeavesNoManifest) {
  fs::path dir = freshDir("fulldisk");
  auto cmd = command();
  file::ScopedFault fault([](file::Step step, const std::string& path, std::size_t&) {
    return step == file::Step::Write && path.ends_with(".s1.tar.gz.tmp") ? ENOSPC : 0;
  });
  ASSERT_FALSE(cmd->Init(args(dir)));
  Error err = cmd->Do();
  EXPECT_NE(err.text().find("No space left on device"), std::string::npos) << err.text();
  EXPECT_NE(out_.str().find("shard 1... Error.\n"), std::string::npos) << out_.str();
  EXPECT_FALSE(hasManifest(dir));
}

// Each file step that fails: the line in progress ends in "Error." (alone
// when nothing of the shard was printed yet), the error is the file
// system's, or "failed to create file: ..." for the temporary archive, and
// no manifest is written; a failed archive leaves its ".tmp" behind.
TEST_F(InProcess, FileFaultsEndTheRunWithoutAManifest) {
  struct Case {
    file::Step step;
    std::string suffix;  // of the path the fault hits
    std::string outEnd;  // the output's last line
    std::string error;   // a pattern
    bool tmpLeft;
  };
  const std::string shard1 = "Backing up node " + a_->addr() + ", db db0, rp autogen, shard 1... ";
  for (const Case& c : std::vector<Case>{
           {file::Step::Open, ".meta", "Backing up meta data... Error.\n", "create .*\\.meta: Permission denied", false},
           {file::Step::Open, ".s1.tar.gz.tmp", "Error.\n", "failed to create file: create .*\\.s1\\.tar\\.gz\\.tmp: Permission denied",
            false},
           {file::Step::Sync, ".s1.tar.gz.tmp", shard1 + "Error.\n", "sync .*\\.s1\\.tar\\.gz\\.tmp: Permission denied", true},
           {file::Step::Rename, ".s1.tar.gz.tmp", shard1 + "Error.\n", "rename .*\\.s1\\.tar\\.gz\\.tmp.*: Permission denied",
            true},
       }) {
    SCOPED_TRACE(c.suffix + " " + std::to_string(static_cast<int>(c.step)));
    fs::path dir = freshDir("fault" + std::to_string(std::rand()));
    out_.str("");
    auto cmd = command();
    file::ScopedFault fault([&](file::Step step, const std::string& path, std::size_t&) {
      return step == c.step && path.ends_with(c.suffix) ? EACCES : 0;
    });
    ASSERT_FALSE(cmd->Init(args(dir)));
    Error err = cmd->Do();
    expectMatches(std::string(err.text()), c.error);
    EXPECT_TRUE(out_.str().ends_with(c.outEnd)) << out_.str();
    EXPECT_FALSE(hasManifest(dir));
    bool tmp = false;
    for (const auto& n : names(dir)) {
      tmp |= n.ends_with(".s1.tar.gz.tmp");
      EXPECT_FALSE(n.ends_with(".s1.tar.gz")) << n;
    }
    EXPECT_EQ(tmp, c.tmpLeft);
  }
}

TEST_F(InProcess, EverythingIsDurableBeforeTheManifestAndTheDirectoryLast) {
  fs::path dir = freshDir("order");
  auto cmd = command();
  std::mutex mu;
  std::vector<std::pair<file::Step, std::string>> steps;
  file::ScopedFault fault([&](file::Step step, const std::string& path, std::size_t&) {
    if (step != file::Step::Write) {
      std::lock_guard lock(mu);
      steps.emplace_back(step, fs::path(path).filename().string());
    }
    return 0;
  });
  ASSERT_FALSE(cmd->Init(args(dir)));
  ASSERT_FALSE(cmd->Do());
  using S = file::Step;
  auto at = [&](S step, const std::string& suffix) {
    for (size_t i = 0; i < steps.size(); ++i)
      if (steps[i].first == step && steps[i].second.ends_with(suffix)) return static_cast<int>(i);
    return -1;
  };
  int metaSync = at(S::Sync, ".meta"), s1Sync = at(S::Sync, ".s1.tar.gz.tmp"), s1Rename = at(S::Rename, ".s1.tar.gz.tmp");
  int s2Rename = at(S::Rename, ".s2.tar.gz.tmp"), manifestSync = at(S::Sync, ".manifest.tmp");
  int manifestRename = at(S::Rename, ".manifest.tmp"), dirSync = at(S::SyncDir, dir.filename().string());
  ASSERT_GE(metaSync, 0);
  EXPECT_LT(metaSync, s1Sync);
  EXPECT_LT(s1Sync, s1Rename);
  EXPECT_LT(s1Rename, s2Rename);
  EXPECT_LT(s2Rename, manifestSync);
  EXPECT_LT(manifestSync, manifestRename);
  EXPECT_LT(manifestRename, dirSync);
  // Nothing but the directory's own open, sync and close follows.
  for (size_t i = static_cast<size_t>(dirSync); i < steps.size(); ++i)
    EXPECT_EQ(steps[i].second, dir.filename().string()) << i;
}

// Init, then Do, once per run: a Do that reused the last run's base name
// would replace its manifest, and the shards it found up to date would drop
// out of the backup.
TEST_F(InProcess, EachRunNeedsItsOwnInit) {
  fs::path dir = freshDir("reinit");
  auto cmd = command();
  auto manifests = [&] {
    size_t n = 0;
    for (const auto& name : names(dir)) n += name.ends_with(".manifest");
    return n;
  };
  auto merged = [&] {
    auto m = bu::LoadIncremental(dir.string());
    EXPECT_TRUE(m);
    return m ? m->shards.size() : size_t{0};
  };
  const std::string needsInit = "backup command must call Init() before calling Do()";
  ASSERT_FALSE(cmd->Init(args(dir)));
  ASSERT_FALSE(cmd->Do()) << out_.str();
  EXPECT_EQ(merged(), 2u);  // shards 1 and 2; node B knows nothing of 3

  EXPECT_EQ(cmd->Do().text(), needsInit);
  EXPECT_EQ(manifests(), 1u);
  EXPECT_EQ(merged(), 2u);

  // A refused Init leaves nothing to run either.
  ASSERT_FALSE(cmd->Init(args(dir)));
  CommandArgs noDatabase = args(dir);
  noDatabase.RetentionPolicy = "autogen";
  EXPECT_EQ(cmd->Init(noDatabase).text(), "database (db) is required when retention policy (rp) is specified");
  EXPECT_EQ(cmd->Do().text(), needsInit);

  // A new Init is a new run with names of its own; it finds both shards up
  // to date and the first run's archives stay in the backup.
  ASSERT_FALSE(cmd->Init(args(dir)));
  ASSERT_FALSE(cmd->Do()) << out_.str();
  EXPECT_EQ(manifests(), 2u);
  EXPECT_EQ(merged(), 2u);
}

TEST_F(InProcess, CancelStopsBeforeTheNextShard) {
  fs::path dir = freshDir("cancel");
  auto cmd = command();
  Command* raw = cmd.get();
  std::atomic<bool> cancelled{false};
  // While shard 1 is being written, another thread cancels.
  file::ScopedFault fault([&](file::Step step, const std::string& path, std::size_t&) {
    if (step == file::Step::Write && path.ends_with(".s1.tar.gz.tmp") && !cancelled.exchange(true))
      std::thread([raw] { raw->CancelBackup(); }).join();
    return 0;
  });
  ASSERT_FALSE(cmd->Init(args(dir)));
  EXPECT_EQ(cmd->Do().text(), "backup aborted by user");
  EXPECT_TRUE(cancelled);
  EXPECT_NE(out_.str().find("shard 1... Done."), std::string::npos) << out_.str();
  EXPECT_EQ(out_.str().find("shard 2"), std::string::npos) << out_.str();
  EXPECT_FALSE(hasManifest(dir));
  // Idle: a cancel does nothing, and a new run goes through.
  cmd->CancelBackup();
  ASSERT_FALSE(cmd->Init(args(dir)));
  EXPECT_FALSE(cmd->Do());
}

}  // namespace
}  // namespace korvand::backup_test
