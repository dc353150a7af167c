// The backup command through the korvand-ctl binary, against a real
// single-server korvand-meta and in-process fake data nodes scripted per
// shard (status, snapshot, download of a small tar made with tar).
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <atomic>

#include <gtest/gtest.h>

#include "cmd/korvand-ctl/backup/backup.h"
#include "cmd/korvand/backup_util/incremental.h"
#include "cmd/korvand/backup_util/manifest.h"
#include "meta/client/client.h"
#include "meta/control/client.h"
#include "pkg/file/durable.h"
#include "meta/data.h"
#include "meta/internal/envelope.h"
#include "meta/internal/meta.pb.h"
#include "pkg/httpx/client.h"
#include "pkg/iopool/iopool.h"
#include "rpc/records.h"
#include "rpc/types.h"
#include "tests/ctl/runner.h"
#include "tests/daemon/meta_cluster.h"
#include "tests/daemon/meta_commands.h"
#include "tests/daemon/meta_process.h"
#include "tests/fakes/fake_data_node.h"

namespace korvand {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ctl_test::Outcome;
using ctl_test::runCtl;
using tests::fakes::FakeDataNode;
using tests::fakes::Received;
using tests::fakes::Reply;
namespace bu = cmd::backup_util;
using cmd::korvand_ctl::backup::Command;
using cmd::korvand_ctl::backup::CommandArgs;
using cmd::korvand_ctl::backup::ProgressStatus;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A small tar of one file of `content`, made by tar itself.
std::string makeTar(const fs::path& scratch, const std::string& name, const std::string& content) {
  fs::path dir = scratch / ("tar-" + name);
  fs::create_directories(dir);
  std::ofstream(dir / name) << content;
  return shell("tar cf - -C '" + dir.string() + "' " + name);
}

// What a fake node says about one shard.
struct ShardScript {
  uint64_t size = 0;             // announced size; 0 takes the tar's
  timeutil::Time lastModified;   // zero: none
  std::string tar;
  std::string statusError;       // the node's status error
  std::optional<std::string> cutTo;  // when set, the download sends only this
  bool gone = false;             // known at status, not found at snapshot
};

ShardScript at(timeutil::Time lastModified, std::string tar, std::string statusError = "",
              std::optional<std::string> cutTo = std::nullopt) {
  ShardScript s;
  s.lastModified = lastModified;
  s.tar = std::move(tar);
  s.statusError = std::move(statusError);
  s.cutTo = std::move(cutTo);
  return s;
}

// A fake data node answering status (19), snapshot (23) and download (15)
// from a per-shard script.
class ScriptedNode {
 public:
  explicit ScriptedNode(iopool::IoPool& io) : fake_(io) {
    fake_.script(rpc::ShardStatusRequestMessage, [this](const Received& r) {
      rpc::ShardStatusRequest req;
      (void)req.UnmarshalBinary(r.value);
      std::lock_guard lock(mu_);
      auto it = shards_.find(req.ShardID);
      rpc::ShardStatusResponse res;
      if (it == shards_.end() || !it->second.statusError.empty()) {
        res.Err = Error::message(it == shards_.end() ? "shard not found" : it->second.statusError);
      } else {
        res.Size = sizeOf(it->second);
        res.LastModified = it->second.lastModified;
      }
      return Reply::answer(res);
    });
    fake_.script(rpc::CreateShardSnapshotRequestMessage, [this](const Received& r) {
      rpc::CreateShardSnapshotRequest req;
      (void)req.UnmarshalBinary(r.value);
      std::lock_guard lock(mu_);
      rpc::CreateShardSnapshotResponse res;
      auto it = shards_.find(req.ShardID);
      if (it != shards_.end() && !it->second.gone) {
        res.Path = "/snapshots/" + std::to_string(req.ShardID);
        res.Size = sizeOf(it->second);
      } else {
        res.Err = Error::message("shard not found");
      }
      return Reply::answer(res);
    });
    fake_.script(rpc::DownloadShardSnapshotRequestMessage, [this](const Received& r) {
      rpc::DownloadShardSnapshotRequest req;
      (void)req.UnmarshalBinary(r.value);
      std::lock_guard lock(mu_);
      Reply download;
      download.noFrame = true;
      auto it = shards_.find(req.ShardID);
      if (it != shards_.end()) download.raw = it->second.cutTo.value_or(it->second.tar);
      return download;
    });
  }
  void set(uint64_t id, ShardScript s) {
    std::lock_guard lock(mu_);
    shards_[id] = std::move(s);
  }
  void clear() {
    std::lock_guard lock(mu_);
    shards_.clear();
  }
  std::string addr() const { return fake_.addr(); }
  size_t downloads() const { return fake_.count(rpc::DownloadShardSnapshotRequestMessage); }

 private:
  static uint64_t sizeOf(const ShardScript& s) { return s.size != 0 ? s.size : s.tar.size(); }
  FakeDataNode fake_;
  mutable std::mutex mu_;
  std::map<uint64_t, ShardScript> shards_;
};

struct ShardSpec {
  std::string db, rp;
  uint64_t id;
  std::vector<uint64_t> owners;
};

constexpr uint64_t kNodeA = 10, kNodeB = 11;

class Backup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new daemon_test::Scratch();
    node_ = new daemon_test::MetaProcess(scratch_->path() / "meta", KORVAND_META_BINARY);
    node_->start(true);
    ASSERT_TRUE(node_->waitForPing(60s)) << node_->stderrText();
    io_ = new iopool::IoPool();
    a_ = new ScriptedNode(*io_);
    b_ = new ScriptedNode(*io_);
  }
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
    ASSERT_FALSE(snap.err) << snap.err.text();
    meta::Data data;
    ASSERT_FALSE(data.UnmarshalBinary(snap.bytes));
    data.DataNodes.assign(2, meta::NodeInfo{});
    data.DataNodes[0].ID = kNodeA;
    data.DataNodes[0].TCPHost = a_->addr();
    data.DataNodes[1].ID = kNodeB;
    data.DataNodes[1].TCPHost = b_->addr();
    data.MaxNodeID = std::max<uint64_t>(data.MaxNodeID, kNodeB);
    std::vector<services::meta::DatabaseInfo> databases;
    uint64_t group = 0;
    for (const auto& s : shards) {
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
      std::vector<services::meta::ShardGroupInfo> groups(rp->ShardGroups.begin(), rp->ShardGroups.end());
      services::meta::ShardGroupInfo g;
      g.ID = ++group;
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
    data.MaxShardGroupID = group;
    ASSERT_FALSE(daemon_test::setData(node_->httpAddr(), data));
    a_->clear();
    b_->clear();
  }

  fs::path freshDir(const std::string& name) {
    fs::path d = scratch_->path() / name;
    fs::create_directories(d);
    return d;
  }

  Outcome backup(std::vector<std::string> words) {
    std::vector<std::string> args{"-bind", node_->httpAddr(), "backup"};
    args.insert(args.end(), words.begin(), words.end());
    return runCtl({args, "", {}, 120s});
  }

  static std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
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
  static std::string gunzip(const fs::path& p) { return shell("gzip -dc '" + p.string() + "'"); }

  static daemon_test::Scratch* scratch_;
  static daemon_test::MetaProcess* node_;
  static iopool::IoPool* io_;
  static ScriptedNode* a_;
  static ScriptedNode* b_;
};
daemon_test::Scratch* Backup::scratch_ = nullptr;
daemon_test::MetaProcess* Backup::node_ = nullptr;
iopool::IoPool* Backup::io_ = nullptr;
ScriptedNode* Backup::a_ = nullptr;
ScriptedNode* Backup::b_ = nullptr;

const std::string kBase = R"(\d{8}T\d{6}Z)";
const std::string kElapsed = R"([0-9.]+(ns|µs|ms|s|m\d|h\d)[0-9hms.]*)";

void expectMatches(const std::string& text, const std::string& pattern) {
  EXPECT_TRUE(std::regex_match(text, std::regex(pattern))) << "text:\n" << text << "\npattern:\n" << pattern;
}

std::string quote(const std::string& s) { return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"); }

TEST_F(Backup, FullThenIncremental) {
  load({{"db0", "autogen", 1, {kNodeA}},
        {"db0", "autogen", 2, {kNodeB, kNodeA}},
        {"db0", "autogen", 3, {}},
        {"db1", "rp1", 4, {kNodeA}}});
  std::string tar1 = makeTar(scratch_->path(), "one", std::string(5000, 'x'));
  std::string tar2 = makeTar(scratch_->path(), "two", "second shard");
  std::string tar4 = makeTar(scratch_->path(), "four", "fourth");
  auto t = timeutil::Time::fromUnix(1'700'000'000, 5);
  a_->set(1, at(t, tar1));
  a_->set(2, at(t, "from-a-not-wanted"));
  b_->set(2, at(t, tar2));
  a_->set(4, at(t, tar4));
  fs::path dir = freshDir("full");

  Outcome full = backup({"-strategy", "full", dir.string()});
  ASSERT_EQ(full.status, 0) << full.out << full.err;
  auto m = manifestIn(dir);
  std::string metaBytes = readFile(dir / m.Meta.FileName);
  ASSERT_EQ(m.Meta.Size, static_cast<int64_t>(metaBytes.size()));
  expectMatches(full.out,
                "Backing up meta data\\.\\.\\. Done\\. " + std::to_string(m.Meta.Size) + " bytes transferred\n" +
                    "Backing up node " + quote(a_->addr()) + ", db db0, rp autogen, shard 1\\.\\.\\. Done\\. Backed up in " +
                    kElapsed + ", " + std::to_string(tar1.size()) + " bytes transferred\n" +
                    // the lowest owner ID, not the first listed
                    "Backing up node " + quote(a_->addr()) + ", db db0, rp autogen, shard 2\\.\\.\\. Done\\. Backed up in " +
                    kElapsed + ", 17 bytes transferred\n" +
                    "Skipping shard '3' because it has no owners\\.\\.\\.\n" +
                    "Backing up node " + quote(a_->addr()) + ", db db1, rp rp1, shard 4\\.\\.\\. Done\\. Backed up in " +
                    kElapsed + ", " + std::to_string(tar4.size()) + " bytes transferred\n" + "Backed up to " +
                    quote(dir.string()) + " in " + kElapsed + ", transferred " +
                    std::to_string(m.Meta.Size + int64_t(tar1.size()) + 17 + int64_t(tar4.size())) + " bytes\n");
  EXPECT_EQ(full.err, "");
  ASSERT_EQ(m.Files.size(), 3u);
  EXPECT_FALSE(m.Limited);
  EXPECT_EQ(m.Files[0].Database, "db0");
  EXPECT_EQ(m.Files[0].ShardID, 1u);
  EXPECT_EQ(m.Files[0].Size, int64_t(tar1.size()));
  EXPECT_EQ(m.Files[0].LastModified, t.unixNanos());
  EXPECT_EQ(m.Files[2].Policy, "rp1");
  EXPECT_EQ(gunzip(dir / m.Files[0].FileName), tar1);
  EXPECT_EQ(gunzip(dir / m.Files[1].FileName), "from-a-not-wanted");
  EXPECT_EQ(gunzip(dir / m.Files[2].FileName), tar4);
  EXPECT_EQ(shell("pigz -t '" + (dir / m.Files[0].FileName).string() + "' && echo ok"), "ok\n");
  meta::Data decoded;
  ASSERT_FALSE(decoded.UnmarshalBinary(metaBytes));
  EXPECT_NE(decoded.Database("db1"), nullptr);
  for (const auto& name : names(dir)) {
    struct stat st{};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }

  // -from picks the named owner.
  fs::path fromDir = freshDir("from");
  Outcome from = backup({"-full", "-from", b_->addr(), "-shard", "2", fromDir.string()});
  ASSERT_EQ(from.status, 0) << from.out << from.err;
  EXPECT_NE(from.out.find("Backing up node " + b_->addr() + ", db db0, rp autogen, shard 2... Done."),
            std::string::npos)
      << from.out;
  auto fm = manifestIn(fromDir);
  ASSERT_EQ(fm.Files.size(), 1u);
  EXPECT_EQ(gunzip(fromDir / fm.Files[0].FileName), tar2);
  EXPECT_TRUE(fm.Limited);
  EXPECT_EQ(fm.Database, "db0");
  EXPECT_EQ(fm.Policy, "autogen");
  EXPECT_EQ(fm.ShardID, 2u);

  // Right after, with nothing changed: nothing is transferred. The second
  // run within the same second takes a base name of its own.
  size_t downloadsBefore = a_->downloads() + b_->downloads();
  Outcome inc = backup({dir.string()});
  ASSERT_EQ(inc.status, 0) << inc.out << inc.err;
  EXPECT_EQ(a_->downloads() + b_->downloads(), downloadsBefore);
  expectMatches(inc.out, "Backing up meta data\\.\\.\\. Done\\. \\d+ bytes transferred\n"
                         "Node " + quote(a_->addr()) + ", db db0, rp autogen, shard 1 backup is up to date\\. Skipping\\.\n"
                         "Node " + quote(a_->addr()) + ", db db0, rp autogen, shard 2 backup is up to date\\. Skipping\\.\n"
                         "Skipping shard '3' because it has no owners\\.\\.\\.\n"
                         "Node " + quote(a_->addr()) + ", db db1, rp rp1, shard 4 backup is up to date\\. Skipping\\.\n"
                         "Backed up to " + quote(dir.string()) + " in " + kElapsed + ", transferred \\d+ bytes\n");
  EXPECT_EQ(inc.err, "No shards backed up.\n");
  std::vector<std::string> after = names(dir);
  size_t manifests = 0;
  for (const auto& n : after) {
    EXPECT_FALSE(n.ends_with(".tmp")) << n;
    manifests += n.ends_with(".manifest");
  }
  EXPECT_EQ(manifests, 2u);
  auto merged = bu::LoadIncremental(dir.string());
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->shards.size(), 3u);  // the first run's archives are still found

  // A changed shard and a zero-time shard are transferred again.
  a_->set(1, at(t.add(1), tar1));
  a_->set(4, at(timeutil::Time{}, tar4));
  Outcome again = backup({dir.string()});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("shard 1... Done."), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("shard 2 backup is up to date"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("shard 4... Done."), std::string::npos) << again.out;
  // The zero time recorded wraps as every earlier manifest holds it, and
  // a later run with the zero time still transfers.
  Outcome zeroAgain = backup({dir.string()});
  EXPECT_NE(zeroAgain.out.find("shard 4... Done."), std::string::npos) << zeroAgain.out;
}

TEST_F(Backup, OnlyMeta) {
  load({{"db0", "autogen", 1, {kNodeA}}});
  a_->set(1, at(timeutil::Time::fromUnix(1, 0), "x"));
  fs::path dir = freshDir("onlymeta");
  size_t downloads = a_->downloads();
  Outcome r = backup({"-strategy", "only-meta", dir.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  auto m = manifestIn(dir);
  expectMatches(r.out, "Backing up meta data\\.\\.\\. Done\\. " + std::to_string(m.Meta.Size) +
                           " bytes transferred\nBacked up to " + quote(dir.string()) + " in " + kElapsed +
                           ", transferred " + std::to_string(m.Meta.Size) + " bytes\n");
  EXPECT_EQ(r.err, "No shards backed up.\n");
  EXPECT_EQ(names(dir).size(), 2u);
  EXPECT_NE(readFile(dir / (m.Meta.FileName.substr(0, 16) + ".manifest")).find("\"files\": null"), std::string::npos);
  EXPECT_EQ(a_->downloads(), downloads);

  // Runs that start within one second still get names of their own: no
  // manifest of an earlier run is replaced.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(backup({"-strategy", "only-meta", dir.string()}).status, 0);
  EXPECT_EQ(names(dir).size(), 6u);
}

TEST_F(Backup, StrategyChoice) {
  auto t = timeutil::Time::fromUnix(1'700'000'000, 0);
  struct Case {
    std::vector<std::string> options;
    bool transfers;  // on a second run after a full one
  };
  for (const Case& c : std::vector<Case>{{{"-full", "-strategy", "incremental"}, true},
                                         {{"-strategy", "Full"}, false},
                                         {{"-strategy", "everything"}, false},
                                         {{"-strategy", "full"}, true}}) {
    load({{"db0", "autogen", 1, {kNodeA}}});
    a_->set(1, at(t, "payload"));
    fs::path dir = freshDir("strategy" + std::to_string(std::rand()));
    ASSERT_EQ(backup({"-strategy", "full", dir.string()}).status, 0);
    std::vector<std::string> words = c.options;
    words.push_back(dir.string());
    Outcome r = backup(words);
    ASSERT_EQ(r.status, 0) << r.err;
    SCOPED_TRACE(c.options[1] + " " + c.options.back());
    const std::string shardLine =
        c.transfers ? "Backing up node " + quote(a_->addr()) + ", db db0, rp autogen, shard 1\\.\\.\\. Done\\. Backed up in " +
                          kElapsed + ", 7 bytes transferred\n"
                    : "Node " + quote(a_->addr()) + ", db db0, rp autogen, shard 1 backup is up to date\\. Skipping\\.\n";
    expectMatches(r.out, "Backing up meta data\\.\\.\\. Done\\. \\d+ bytes transferred\n" + shardLine + "Backed up to " +
                             quote(dir.string()) + " in " + kElapsed + ", transferred \\d+ bytes\n");
    EXPECT_EQ(r.err, c.transfers ? "" : "No shards backed up.\n");
  }
}

TEST_F(Backup, OptionErrors) {
  load({{"db0", "autogen", 1, {kNodeA}}, {"db1", "rp1", 2, {}}, {"db0", "autogen", 3, {99}}, {"db0", "autogen", 5, {}}});
  a_->set(1, at(timeutil::Time::fromUnix(1, 0), "x"));
  fs::path dir = freshDir("errors");
  struct Case {
    std::vector<std::string> words;
    std::string err;
    std::string out;  // a pattern
  };
  const std::string metaLine = "Backing up meta data\\.\\.\\. Done\\. \\d+ bytes transferred\n";
  for (const Case& c : std::vector<Case>{
           {{}, "backup: directory is required\n", ""},
           {{"-rp", "autogen", dir.string()}, "backup: database (db) is required when retention policy (rp) is specified\n",
            ""},
           {{"-shard", "42", dir.string()}, "backup: shard '42' not found\n", ""},
           {{"-shard", "2", "-db", "db0", dir.string()}, "backup: shard '2' is not in database 'db0', but is in 'db1'\n",
            ""},
           {{"-shard", "2", "-db", "db1", "-rp", "autogen", dir.string()},
            "backup: shard '2' is not in retention policy 'autogen', but it is in 'rp1'\n", ""},
           {{"-shard", "3", dir.string()}, "backup: shard '3' has no owner among the cluster's data nodes\n", metaLine},
       }) {
    Outcome r = backup(c.words);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    expectMatches(r.out, c.out);
  }
  // Nothing was written by the refused runs but the unknown owner's (the metadata).
  for (const auto& n : names(dir)) EXPECT_FALSE(n.ends_with(".manifest")) << n;

  Outcome help = backup({"-h"});
  EXPECT_EQ(help.status, 1);
  EXPECT_EQ(help.out,
            "Usage: korvand-ctl backup [options] <dir>\n"
            "    Downloads a snapshot of the data from data nodes to a directory.\n\n"
            "Arguments:\n"
            "    <dir> is the directory to write the backup.\n"
            "\nOptions:\n");
  EXPECT_TRUE(help.err.ends_with("backup: flag: help requested\n")) << help.err;
  EXPECT_NE(help.err.find("Perform an full backup. This is deprecated in favour of -strategy=full"), std::string::npos);
  Outcome bad = backup({"-shard", "x", dir.string()});
  EXPECT_EQ(bad.status, 1) << bad.err;

  // A shard without owners alone is skipped and the run succeeds.
  fs::path lone = freshDir("lone");
  Outcome skip = backup({"-shard", "5", lone.string()});
  EXPECT_EQ(skip.status, 0) << skip.err;
  EXPECT_NE(skip.out.find("Skipping shard '5' because it has no owners...\n"), std::string::npos);
}

TEST_F(Backup, NodeFailures) {
  load({{"db0", "autogen", 1, {kNodeA}}, {"db0", "autogen", 2, {kNodeA}}, {"db0", "autogen", 3, {kNodeA}}});
  auto t = timeutil::Time::fromUnix(1'700'000'000, 0);
  std::string tar = makeTar(scratch_->path(), "f", std::string(3000, 'y'));
  // Shard 1 is not found at status (skipped); shard 3's download stops short
  // of the size the node announced: with some bytes, and with none (which
  // must not pass for the empty archive of a shard lost at snapshot).
  for (size_t cut : {size_t{100}, size_t{0}}) {
    SCOPED_TRACE(cut);
    a_->clear();
    a_->set(2, at(t, tar));
    a_->set(3, at(t, tar, "", tar.substr(0, cut)));
    fs::path dir = freshDir("failures" + std::to_string(cut));
    Outcome r = backup({dir.string()});
    EXPECT_EQ(r.status, 1);
    expectMatches(r.out, "Backing up meta data\\.\\.\\. Done\\. \\d+ bytes transferred\n"
                         "Shard 1 has no data, skipping\\.\n"
                         "Backing up node " + quote(a_->addr()) + ", db db0, rp autogen, shard 2\\.\\.\\. Done\\. "
                         "Backed up in " + kElapsed + ", " + std::to_string(tar.size()) + " bytes transferred\n"
                         "Backing up node " + quote(a_->addr()) + ", db db0, rp autogen, shard 3\\.\\.\\. Error\\.\n");
    EXPECT_EQ(r.err, "backup: error backing up shard 3 from " + a_->addr() + " to " + dir.string() +
                         ": short shard download: got " + std::to_string(cut) + " of " + std::to_string(tar.size()) +
                         " bytes\n\n");
    std::vector<std::string> tmps;
    for (const auto& n : names(dir)) {
      if (n.ends_with(".tmp")) tmps.push_back(n);
      EXPECT_FALSE(n.ends_with(".manifest")) << n;
    }
    ASSERT_EQ(tmps.size(), 1u);
    EXPECT_TRUE(tmps[0].ends_with(".s3.tar.gz.tmp")) << tmps[0];
  }

  // A status error other than not found ends the run.
  a_->set(3, at(t, tar, "disk on fire"));
  Outcome s = backup({"-shard", "3", freshDir("statusfail").string()});
  EXPECT_EQ(s.status, 1);
  expectMatches(s.out, "Backing up meta data\\.\\.\\. Done\\. \\d+ bytes transferred\n");
  EXPECT_EQ(s.err, "backup: failed to determine shard status for shard 3 from host '" + a_->addr() +
                       "': shard status: disk on fire\n");
}

// The node loses the shard between status and snapshot: the client retries
// the snapshot to its deadline, and the archive is an empty gzip stream.
TEST_F(Backup, NotFoundAtDownloadGivesAnEmptyArchive) {
  load({{"db0", "autogen", 7, {kNodeA}}});
  ShardScript gone = at(timeutil::Time::fromUnix(1'700'000'000, 0), "unused");
  gone.gone = true;
  a_->set(7, gone);
  fs::path dir = freshDir("gone");
  Outcome r = backup({dir.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("shard 7... Done. Backed up in "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(", 0 bytes transferred\n"), std::string::npos) << r.out;
  auto m = manifestIn(dir);
  ASSERT_EQ(m.Files.size(), 1u);
  EXPECT_EQ(m.Files[0].Size, 0);
  EXPECT_EQ(shell("gzip -dc '" + (dir / m.Files[0].FileName).string() + "' | wc -c"), "0\n");
  EXPECT_EQ(shell("pigz -t '" + (dir / m.Files[0].FileName).string() + "' && echo ok"), "ok\n");
  // The error output holds only the client's retry lines.
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);)
    EXPECT_NE(line.find("error=\"create snapshot: shard not found\" retrying_after="), std::string::npos) << line;
}

TEST_F(Backup, UnreadableManifestWritesNothing) {
  load({{"db0", "autogen", 1, {kNodeA}}});
  a_->set(1, at(timeutil::Time::fromUnix(1, 0), "x"));
  fs::path dir = freshDir("badmanifest");
  std::ofstream(dir / "20000101T000000Z.manifest") << "{not json";
  Outcome r = backup({dir.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("read manifest"), std::string::npos) << r.err;
  EXPECT_EQ(names(dir), std::vector<std::string>{"20000101T000000Z.manifest"});
}

// A three-node cluster backed up through a follower: the snapshot comes
// from the leader, and each run's metadata file decodes into the leader's.
// A cluster with databases, users, roles, grants and restrictions made
// through the meta client and the node's role calls, backed up through a
// follower: each run's metadata file must be the leader's metadata.
TEST(BackupCluster, FullThenIncrementalThroughAFollower) {
  daemon_test::Scratch scratch;
  std::vector<std::unique_ptr<daemon_test::MetaProcess>> nodes;
  std::vector<daemon_test::MetaProcess*> all;
  for (int i = 0; i < 3; ++i) {
    nodes.push_back(std::make_unique<daemon_test::MetaProcess>(scratch.path() / ("node" + std::to_string(i)),
                                                               KORVAND_META_BINARY));
    all.push_back(nodes.back().get());
    nodes.back()->start(/*singleServer=*/false);
  }
  auto joined = daemon_test::joinCluster(all);
  ASSERT_TRUE(joined.joined && joined.detail.empty()) << joined.detail;
  std::string leader = daemon_test::leaderHTTP(*all[0], all);
  daemon_test::MetaProcess* leaderNode = nullptr;
  daemon_test::MetaProcess* follower = nullptr;
  for (auto* n : all) (n->httpAddr() == leader ? leaderNode : follower) = n;
  ASSERT_NE(leaderNode, nullptr);
  ASSERT_NE(follower, nullptr);

  iopool::IoPool io;
  ScriptedNode data(io);
  auto mc = meta::client::Client::NewClient(services::meta::Config{}, nullptr, "");
  ASSERT_FALSE(mc->SetMetaServers({leader}));
  ASSERT_FALSE(mc->Open());
  struct CloseClient {
    std::shared_ptr<meta::client::Client> c;
    ~CloseClient() { (void)c->Close(); }
  } closeClient{mc};

  auto dataNode = mc->CreateDataNode(data.addr());
  ASSERT_TRUE(dataNode) << dataNode.error().text();
  std::vector<uint64_t> shardIDs;
  for (const char* name : {"db0", "db1"}) {
    auto db = mc->CreateDatabase(name);
    ASSERT_TRUE(db) << db.error().text();
    auto group = mc->CreateShardGroup(name, "autogen", timeutil::Time::fromUnix(1'600'000'000, 0));
    ASSERT_TRUE(group) << group.error().text();
    ASSERT_EQ((*group)->Shards.size(), 1u);
    ASSERT_EQ((*group)->Shards[0].Owners.size(), 1u);
    EXPECT_EQ((*group)->Shards[0].Owners[0].NodeID, dataNode->ID);
    shardIDs.push_back((*group)->Shards[0].ID);
  }
  ASSERT_TRUE(mc->CreateUser("admin", "admin-secret", true));
  ASSERT_TRUE(mc->CreateUser("alice", "alice-secret", false));
  ASSERT_FALSE(mc->SetPrivilege("alice", "db0", korvanql::Privilege::ReadPrivilege));
  for (const char* body : {R"({"action":"create","role":{"name":"readers"}})",
                           R"({"action":"add-users","role":{"name":"readers","users":["alice"]}})",
                           R"({"action":"add-permissions","role":{"name":"readers","permissions":{"db1":["ReadData"]}}})"}) {
    daemon_test::Answer a = leaderNode->call("POST", "/role", body, "application/json");
    ASSERT_EQ(a.status, 200) << body << ": " << a.body << a.error;
  }
  meta::Grant grant;
  grant.Selector.Database = {"exact", "db0"};
  grant.Selector.Measurement = {"prefix", "cpu"};
  grant.Selector.Tags.push_back({"host", "exact", "a"});
  grant.Permissions = {"read"};
  grant.Users.push_back({"alice"});
  grant.Roles.push_back({"readers"});
  auto madeGrant = mc->CreateGrant(grant);
  ASSERT_TRUE(madeGrant) << madeGrant.error().text();
  meta::Restriction restriction;
  restriction.Selector.Database = {"exact", "db1"};
  restriction.Selector.Measurement = {"exact", "secrets"};
  restriction.Permissions = {"read", "write"};
  auto madeRestriction = mc->CreateRestriction(restriction);
  ASSERT_TRUE(madeRestriction) << madeRestriction.error().text();

  auto t = timeutil::Time::fromUnix(1'700'000'000, 0);
  data.set(shardIDs[0], at(t, "shard one"));
  data.set(shardIDs[1], at(t, "shard two"));

  auto c = meta::control::NewClient(leader, {meta::control::WithTimeout(10s)});
  auto encodingAt = [](const std::string& httpAddr) {
    auto snap = meta::control::NewClient(httpAddr, {meta::control::WithTimeout(10s)}).GetSnapshot();
    EXPECT_FALSE(snap.err) << snap.err.text();
    meta::Data d;
    EXPECT_FALSE(d.UnmarshalBinary(snap.bytes));
    auto bytes = d.MarshalBinary();
    return bytes ? *bytes : std::string();
  };
  const std::string expected = encodingAt(leader);
  // The follower serves what it has applied; the backup is taken once it
  // holds every change above.
  ASSERT_TRUE(daemon_test::waitUntil([&] { return encodingAt(follower->httpAddr()) == expected; }, 30s));

  fs::path dir = scratch.path() / "backup";
  fs::create_directories(dir);
  auto run = [&](std::vector<std::string> words) {
    std::vector<std::string> args{"-bind", follower->httpAddr(), "backup"};
    args.insert(args.end(), words.begin(), words.end());
    return runCtl({args, "", {}, 120s});
  };
  Outcome full = run({"-strategy", "full", dir.string()});
  ASSERT_EQ(full.status, 0) << full.out << full.err;
  for (uint64_t id : shardIDs)
    EXPECT_NE(full.out.find("shard " + std::to_string(id) + "... Done."), std::string::npos) << full.out;
  Outcome inc = run({dir.string()});
  ASSERT_EQ(inc.status, 0) << inc.out << inc.err;
  for (uint64_t id : shardIDs)
    EXPECT_NE(inc.out.find("shard " + std::to_string(id) + " backup is up to date. Skipping."), std::string::npos)
        << inc.out;
  EXPECT_EQ(data.downloads(), 2u);
  EXPECT_EQ(encodingAt(leader), expected) << "the runs changed the metadata";

  int metas = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".meta") continue;
    ++metas;
    meta::Data md;
    ASSERT_FALSE(md.UnmarshalBinary(readFile(e.path())));
    auto again = md.MarshalBinary();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, expected) << e.path();
    // What was made above is in it, not only equal to an empty state.
    EXPECT_EQ(md.Databases.size(), 2u);
    EXPECT_EQ(md.MetaNodes.size(), 3u);
    ASSERT_EQ(md.DataNodes.size(), 1u);
    EXPECT_EQ(md.DataNodes[0].TCPHost, data.addr());
    const auto* admin = md.User("admin");
    const auto* alice = md.User("alice");
    ASSERT_NE(admin, nullptr);
    ASSERT_NE(alice, nullptr);
    EXPECT_FALSE(admin->Hash.empty());
    EXPECT_TRUE(alice->Permissions.Contains("db0", meta::ReadDataPermission));
    const auto* readers = md.Role("readers");
    ASSERT_NE(readers, nullptr);
    EXPECT_EQ(readers->Users, std::vector<std::string>{"alice"});
    EXPECT_TRUE(readers->Permissions.Contains("db1", meta::ReadDataPermission));
    ASSERT_EQ(md.Grants.size(), 1u);
    EXPECT_EQ(md.Grants[0].ID, madeGrant->ID);
    EXPECT_EQ(md.Grants[0].Selector, grant.Selector);
    ASSERT_EQ(md.Restrictions.size(), 1u);
    EXPECT_EQ(md.Restrictions[0].Selector, restriction.Selector);
  }
  EXPECT_EQ(metas, 2);
}

// ---- in process, through Command ----

class InProcess : public Backup {
 protected:
  void SetUp() override {
    load({{"db0", "autogen", 1, {kNodeA}}, {"db0", "autogen", 2, {kNodeA}}, {"db0", "autogen", 3, {kNodeB}},
          {"db0", "autogen", 4, {}}});
    t_ = timeutil::Time::fromUnix(1'700'000'000, 0);
    a_->set(1, at(t_, std::string(70000, 'a')));
    a_->set(2, at(t_, "second"));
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
  EXPECT_EQ(before.totalSize, snap.bytes.size() + 70000 + 6);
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
}  // namespace korvand
