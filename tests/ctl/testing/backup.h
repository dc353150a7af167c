// What the backup command's tests share: fake data nodes scripted per shard
// (status, snapshot, and the download of a small tar made with tar), a
// fixture with one single-server korvand-meta whose metadata each test sets
// whole, and matchers for the command's output.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/korvand/backup_util/incremental.h"
#include "cmd/korvand/backup_util/manifest.h"
#include "cmd/korvand/backup_util/names.h"
#include "meta/control/client.h"
#include "meta/data.h"
#include "pkg/iopool/iopool.h"
#include "rpc/records.h"
#include "rpc/types.h"
#include "tests/ctl/testing/output_matchers.h"
#include "tests/ctl/testing/runner.h"
#include "tests/daemon/testing/meta_commands.h"
#include "tests/daemon/testing/meta_process.h"
#include "tests/fakes/shard_snapshot_node.h"
#include "tests/support/scratch_dir.h"

namespace korvand::backup_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ctl_test::expectMatches;
using ctl_test::kElapsed;
using ctl_test::Outcome;
using ctl_test::quoted;
using ctl_test::runCtl;
using ctl_test::shellOutput;
using tests::fakes::at;
using tests::fakes::makeTar;
using tests::fakes::ShardScript;
using tests::fakes::ShardSnapshotNode;
using testsupport::readFile;
namespace bu = cmd::backup_util;

// One shard to place in the metadata. Specs naming the same db and rp share one policy, yet each
// gets a shard group of its own.
struct ShardSpec {
  std::string db, rp;
  uint64_t id;
  std::vector<uint64_t> owners;
};

// The owner IDs a spec can use: load() gives kNodeA the address of a_ and kNodeB that of b_.
inline constexpr uint64_t kNodeA = 10, kNodeB = 11;

// The statics live for the whole suite, so metadata and files left by one test are still there in
// the next.
class Backup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new testsupport::ScratchDir();
    node_ = new daemon_test::MetaProcess(scratch_->path() / "meta", KORVAND_META_BINARY);
    node_->start(true);
    // A failure here returns early with io_, a_ and b_ still null.
    ASSERT_TRUE(node_->waitForPing(60s)) << node_->stderrText();
    io_ = new iopool::IoPool();
    a_ = new ShardSnapshotNode(*io_);
    b_ = new ShardSnapshotNode(*io_);
  }
  // The fakes go before the pool they were built on, and the node before the directory it runs in.
  // Deleting a null pointer does nothing, so this also works after a setup that stopped halfway.
  static void TearDownTestSuite() {
    delete a_;
    delete b_;
    delete io_;
    delete node_;
    delete scratch_;
  }

  // Replaces the cluster's databases with `shards` and its data nodes with
  // the two fakes (IDs 10 and 11), keeping the meta nodes.
  void load(const std::vector<ShardSpec>& shards) {
    auto c = meta::control::NewClient(node_->httpAddr(), {meta::control::WithTimeout(10s)});
    auto snap = c.GetSnapshot();
    // A fatal assertion leaves load() only; the calling test runs on unless it checks for the
    // failure itself.
    ASSERT_FALSE(snap.err) << snap.err.text();
    meta::Data data;
    ASSERT_FALSE(data.UnmarshalBinary(snap.bytes));
    data.DataNodes.assign(2, meta::NodeInfo{});
    data.DataNodes[0].ID = kNodeA;
    data.DataNodes[0].TCPHost = a_->addr();
    data.DataNodes[1].ID = kNodeB;
    data.DataNodes[1].TCPHost = b_->addr();
    // Raised but never lowered: a maximum of 3 becomes 11, while 20 stays 20.
    data.MaxNodeID = std::max<uint64_t>(data.MaxNodeID, kNodeB);
    std::vector<services::meta::DatabaseInfo> databases;
    uint64_t group = 0;
    for (const auto& s : shards) {
      // Finds or adds the database. The pointer goes into the vector, so it holds only until the
      // next push_back; each round looks it up again.
      auto* db = [&]() -> services::meta::DatabaseInfo* {
        for (auto& d : databases)
          if (d.Name == s.db) return &d;
        databases.push_back({});
        databases.back().Name = s.db;
        return &databases.back();
      }();
      services::meta::RetentionPolicyInfo* rp = nullptr;
      for (auto& r : db->RetentionPolicies)
        if (r.Name == s.rp) rp = &r;
      if (rp == nullptr) {
        db->RetentionPolicies.push_back({});
        rp = &db->RetentionPolicies.back();
        rp->Name = s.rp;
        rp->ReplicaN = 1;
        rp->ShardGroupDuration = int64_t{3600} * 1'000'000'000;
      }
      // The groups of earlier specs with the same policy are copied out, extended by one and put
      // back whole.
      std::vector<services::meta::ShardGroupInfo> groups(rp->ShardGroups.begin(), rp->ShardGroups.end());
      services::meta::ShardGroupInfo g;
      g.ID = ++group;
      // Numbers run across all policies, so no two groups overlap: group 1 covers 1,600,003,600 to
      // 1,600,007,200 and group 2 starts where it ends.
      g.StartTime = timeutil::Time::fromUnix(1'600'000'000 + int64_t(group) * 3600, 0);
      g.EndTime = g.StartTime.add(int64_t{3600} * 1'000'000'000);
      services::meta::ShardInfo shard;
      shard.ID = s.id;
      for (uint64_t o : s.owners) shard.Owners.push_back({o});
      g.Shards.push_back(shard);
      groups.push_back(g);
      rp->ShardGroups = std::move(groups);
      data.MaxShardID = std::max(data.MaxShardID, s.id);
    }
    data.Databases = std::move(databases);
    // Numbering began at 1 in this call and the old groups went with their databases, so the last
    // number is the maximum, or 0 without shards.
    data.MaxShardGroupID = group;
    ASSERT_FALSE(daemon_test::setData(node_->httpAddr(), data));
    a_->clear();
    b_->clear();
  }

  // A directory that exists already is returned with its contents, so tests of the suite need
  // different names.
  fs::path freshDir(const std::string& name) {
    fs::path d = scratch_->path() / name;
    fs::create_directories(d);
    return d;
  }

  Outcome backup(std::vector<std::string> words) {
    std::vector<std::string> args{"-bind", node_->httpAddr(), "backup"};
    args.insert(args.end(), words.begin(), words.end());
    // The program gets no environment variables, and 120 seconds instead of the usual 60.
    return runCtl({args, "", {}, 120s});
  }

  // Sorted, because directory iteration has no fixed order.
  static std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Expects a single manifest, since with several the one found first is arbitrary. A missing or
  // unreadable one fails the test but still returns an empty manifest.
  static bu::Manifest manifestIn(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().extension() == ".manifest") {
        auto m = bu::DecodeManifest(readFile(e.path()));
        EXPECT_TRUE(m);
        return m ? *m : bu::Manifest{};
      }
    }
    ADD_FAILURE() << "no manifest in " << dir;
    return {};
  }
  // What a run that failed on shard `id` leaves: that shard's temporary
  // archive alone among the temporary files, and no manifest.
  static void expectFailedRunOf(const fs::path& dir, uint64_t id) {
    std::vector<std::string> tmps;
    for (const auto& n : names(dir)) {
      if (n.ends_with(".tmp")) tmps.push_back(n);
      EXPECT_FALSE(n.ends_with(".manifest")) << n;
    }
    // Fatal, as the next line indexes the list. The ".s" before the number keeps shard 17 from
    // passing for shard 7.
    ASSERT_EQ(tmps.size(), 1u);
    EXPECT_TRUE(tmps[0].ends_with(".s" + std::to_string(id) + ".tar.gz.tmp")) << tmps[0];
  }
  // The path stands between single quotes in the shell command, so it must contain none.
  static std::string gunzip(const fs::path& p) { return shellOutput("gzip -dc '" + p.string() + "'"); }

  inline static testsupport::ScratchDir* scratch_ = nullptr;
  inline static daemon_test::MetaProcess* node_ = nullptr;
  inline static iopool::IoPool* io_ = nullptr;
  inline static ShardSnapshotNode* a_ = nullptr;
  inline static ShardSnapshotNode* b_ = nullptr;
};

// A raw pattern to be joined into larger ones, so it must not go through quoted().
inline const std::string kBase = R"(\d{8}T\d{6}Z)";

}  // namespace korvand::backup_test
