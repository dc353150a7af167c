// The backup command through the korvand-ctl binary, against a real
// single-server korvand-meta and in-process fake data nodes scripted per
// shard.
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/ctl/testing/backup.h"

namespace korvand::backup_test {
namespace {

TEST_F(Backup, FullThenIncremental) {
  load({{"db0", "autogen", 1, {kNodeA}},
        {"db0", "autogen", 2, {kNodeB, kNodeA}},
        {"db0", "autogen", 3, {}},
        {"db1", "rp1", 4, {kNodeA}}});
  std::string tar1 = makeTar(scratch_->path(), "one", std::string(5000, 'x'));
  std::string tar2 = makeTar(scratch_->path(), "two", "second shard");
  std::string tar4 = makeTar(scratch_->path(), "four", "fourth");
  std::string tar2a = makeTar(scratch_->path(), "two-a", "from-a-not-wanted");
  auto t = timeutil::Time::fromUnix(1'700'000'000, 5);
  a_->set(1, at(t, tar1));
  a_->set(2, at(t, tar2a));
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
                    "Backing up node " + quoted(a_->addr()) + ", db db0, rp autogen, shard 1\\.\\.\\. Done\\. Backed up in " +
                    kElapsed + ", " + std::to_string(tar1.size()) + " bytes transferred\n" +
                    // the lowest owner ID, not the first listed
                    "Backing up node " + quoted(a_->addr()) + ", db db0, rp autogen, shard 2\\.\\.\\. Done\\. Backed up in " +
                    kElapsed + ", " + std::to_string(tar2a.size()) + " bytes transferred\n" +
                    "Skipping shard '3' because it has no owners\\.\\.\\.\n" +
                    "Backing up node " + quoted(a_->addr()) + ", db db1, rp rp1, shard 4\\.\\.\\. Done\\. Backed up in " +
                    kElapsed + ", " + std::to_string(tar4.size()) + " bytes transferred\n" + "Backed up to " +
                    quoted(dir.string()) + " in " + kElapsed + ", transferred " +
                    std::to_string(m.Meta.Size + int64_t(tar1.size() + tar2a.size() + tar4.size())) + " bytes\n");
  EXPECT_EQ(full.err, "");
  ASSERT_EQ(m.Files.size(), 3u);
  EXPECT_FALSE(m.Limited);
  EXPECT_EQ(m.Files[0].Database, "db0");
  EXPECT_EQ(m.Files[0].ShardID, 1u);
  EXPECT_EQ(m.Files[0].Size, int64_t(tar1.size()));
  EXPECT_EQ(m.Files[0].LastModified, t.unixNanos());
  EXPECT_EQ(m.Files[2].Policy, "rp1");
  EXPECT_EQ(gunzip(dir / m.Files[0].FileName), tar1);
  EXPECT_EQ(gunzip(dir / m.Files[1].FileName), tar2a);
  EXPECT_EQ(gunzip(dir / m.Files[2].FileName), tar4);
  EXPECT_EQ(shellOutput("pigz -t '" + (dir / m.Files[0].FileName).string() + "' && echo ok"), "ok\n");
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
                         "Node " + quoted(a_->addr()) + ", db db0, rp autogen, shard 1 backup is up to date\\. Skipping\\.\n"
                         "Node " + quoted(a_->addr()) + ", db db0, rp autogen, shard 2 backup is up to date\\. Skipping\\.\n"
                         "Skipping shard '3' because it has no owners\\.\\.\\.\n"
                         "Node " + quoted(a_->addr()) + ", db db1, rp rp1, shard 4 backup is up to date\\. Skipping\\.\n"
                         "Backed up to " + quoted(dir.string()) + " in " + kElapsed + ", transferred \\d+ bytes\n");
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
                           " bytes transferred\nBacked up to " + quoted(dir.string()) + " in " + kElapsed +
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
  const std::string payload = makeTar(scratch_->path(), "payload", "payload");
  struct Case {
    std::vector<std::string> options;
    bool transfers;  // on a second run after a full one
  };
  for (const Case& c : std::vector<Case>{{{"-full", "-strategy", "incremental"}, true},
                                         {{"-strategy", "Full"}, false},
                                         {{"-strategy", "everything"}, false},
                                         {{"-strategy", "full"}, true}}) {
    load({{"db0", "autogen", 1, {kNodeA}}});
    a_->set(1, at(t, payload));
    fs::path dir = freshDir("strategy" + std::to_string(std::rand()));
    ASSERT_EQ(backup({"-strategy", "full", dir.string()}).status, 0);
    std::vector<std::string> words = c.options;
    words.push_back(dir.string());
    Outcome r = backup(words);
    ASSERT_EQ(r.status, 0) << r.err;
    SCOPED_TRACE(c.options[1] + " " + c.options.back());
    const std::string shardLine =
        c.transfers ? "Backing up node " + quoted(a_->addr()) + ", db db0, rp autogen, shard 1\\.\\.\\. Done\\. Backed up in " +
                          kElapsed + ", " + std::to_string(payload.size()) + " bytes transferred\n"
                    : "Node " + quoted(a_->addr()) + ", db db0, rp autogen, shard 1 backup is up to date\\. Skipping\\.\n";
    expectMatches(r.out, "Backing up meta data\\.\\.\\. Done\\. \\d+ bytes transferred\n" + shardLine + "Backed up to " +
                             quoted(dir.string()) + " in " + kElapsed + ", transferred \\d+ bytes\n");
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

// -db and -rp select the shards of the walk and are recorded in a limited
// manifest; a -from that names no owner of a shard falls back to the owner
// with the lowest node ID.
TEST_F(Backup, LimitedRuns) {
  load({{"db0", "autogen", 1, {kNodeA}}, {"db0", "rp2", 2, {kNodeA}}, {"db1", "autogen", 3, {kNodeA}}});
  auto t = timeutil::Time::fromUnix(1'700'000'000, 0);
  const std::map<uint64_t, std::string> payload{{1, makeTar(scratch_->path(), "one", "one")},
                                                 {2, makeTar(scratch_->path(), "two", "two!")},
                                                 {3, makeTar(scratch_->path(), "three", "three")}};
  for (const auto& [id, bytes] : payload) a_->set(id, at(t, bytes));
  struct Case {
    std::vector<std::string> options;
    std::vector<std::pair<std::string, uint64_t>> shards;  // rp and ID, in the walk's order
    std::string database, policy;
    std::string manifestEnd;  // the manifest file's last lines
  };
  for (const Case& c : std::vector<Case>{
           {{"-db", "db0"}, {{"autogen", 1}, {"rp2", 2}}, "db0", "", "  \"database\": \"db0\"\n}"},
           {{"-db", "db0", "-rp", "rp2"}, {{"rp2", 2}}, "db0", "rp2", "  \"database\": \"db0\",\n  \"policy\": \"rp2\"\n}"},
           {{"-db", "db1", "-from", b_->addr()}, {{"autogen", 3}}, "db1", "", "  \"database\": \"db1\"\n}"},
       }) {
    SCOPED_TRACE(c.options[1] + " " + c.options.back());
    fs::path dir = freshDir("limited" + std::to_string(std::rand()));
    std::vector<std::string> words = c.options;
    words.push_back(dir.string());
    Outcome r = backup(words);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto m = manifestIn(dir);
    std::string expected = "Backing up meta data\\.\\.\\. Done\\. " + std::to_string(m.Meta.Size) + " bytes transferred\n";
    int64_t total = m.Meta.Size;
    for (const auto& [rp, id] : c.shards) {
      expected += "Backing up node " + quoted(a_->addr()) + ", db " + c.database + ", rp " + rp + ", shard " +
                  std::to_string(id) + "\\.\\.\\. Done\\. Backed up in " + kElapsed + ", " +
                  std::to_string(payload.at(id).size()) + " bytes transferred\n";
      total += static_cast<int64_t>(payload.at(id).size());
    }
    expectMatches(r.out, expected + "Backed up to " + quoted(dir.string()) + " in " + kElapsed + ", transferred " +
                             std::to_string(total) + " bytes\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(m.Limited);
    EXPECT_EQ(m.Database, c.database);
    EXPECT_EQ(m.Policy, c.policy);
    EXPECT_EQ(m.ShardID, 0u);
    ASSERT_EQ(m.Files.size(), c.shards.size());
    for (size_t i = 0; i < c.shards.size(); ++i) {
      EXPECT_EQ(m.Files[i].ShardID, c.shards[i].second);
      EXPECT_EQ(m.Files[i].Policy, c.shards[i].first);
      EXPECT_EQ(gunzip(dir / m.Files[i].FileName), payload.at(c.shards[i].second));
    }
    EXPECT_TRUE(readFile(dir / bu::ManifestFileName(m.Meta.FileName.substr(0, 16))).ends_with(c.manifestEnd));
  }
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
                         "Backing up node " + quoted(a_->addr()) + ", db db0, rp autogen, shard 2\\.\\.\\. Done\\. "
                         "Backed up in " + kElapsed + ", " + std::to_string(tar.size()) + " bytes transferred\n"
                         "Backing up node " + quoted(a_->addr()) + ", db db0, rp autogen, shard 3\\.\\.\\. Error\\.\n");
    EXPECT_EQ(r.err, "backup: error backing up shard 3 from " + a_->addr() + " to " + dir.string() +
                         ": short shard download: got " + std::to_string(cut) + " of " + std::to_string(tar.size()) +
                         " bytes\n\n");
    expectFailedRunOf(dir, 3);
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
  EXPECT_EQ(shellOutput("gzip -dc '" + (dir / m.Files[0].FileName).string() + "' | wc -c"), "0\n");
  EXPECT_EQ(shellOutput("pigz -t '" + (dir / m.Files[0].FileName).string() + "' && echo ok"), "ok\n");
  // The error output holds only the client's retry lines.
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);)
    EXPECT_NE(line.find("error=\"create snapshot: shard not found\" retrying_after="), std::string::npos) << line;

  // Recorded without a modification time: once the node has the shard
  // again, the next run copies it instead of finding it up to date.
  EXPECT_EQ(m.Files[0].LastModified, bu::WrappingUnixNanos(timeutil::Time{}));
  std::string tar = makeTar(scratch_->path(), "back", "back again");
  a_->set(7, at(timeutil::Time::fromUnix(1'700'000'000, 0), tar));
  Outcome next = backup({dir.string()});
  ASSERT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_NE(next.out.find("shard 7... Done. Backed up in "), std::string::npos) << next.out;
  auto merged = bu::LoadIncremental(dir.string());
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->shards.at(7).Size, int64_t(tar.size()));
}

// A node that announces no size and closes the download cleanly partway:
// wherever the archive stops, the shard is refused, its temporary file kept
// and no manifest written; a clean run afterwards is complete. A node whose
// size counts only its files' bytes sends more than it announced, and that
// is no fault.
TEST_F(Backup, TruncatedArchivesAreRefused) {
  load({{"db0", "autogen", 1, {kNodeA}}});
  auto t = timeutil::Time::fromUnix(1'700'000'000, 0);
  const std::string content(3000, 'z');
  std::string tar = makeTar(scratch_->path(), "whole", content);
  const size_t endBlocks = 512 + (content.size() + 511) / 512 * 512;
  ASSERT_GT(tar.size(), endBlocks + 1024);
  struct Case {
    size_t cut;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {100, "it ends inside the header at byte 0"},
           {512 + 1000, "entry \"whole\" ends after 1000 of its 3000 bytes"},
           {endBlocks, "it ends at byte " + std::to_string(endBlocks) + " without the end-of-archive blocks"},
           {endBlocks + 512, "it ends at byte " + std::to_string(endBlocks + 512) + " without the end-of-archive blocks"},
       }) {
    SCOPED_TRACE(c.cut);
    ShardScript cutShort = at(t, tar, "", tar.substr(0, c.cut));
    cutShort.size = 0;
    a_->set(1, cutShort);
    fs::path dir = freshDir("truncated" + std::to_string(c.cut));
    Outcome r = backup({dir.string()});
    EXPECT_EQ(r.status, 1);
    expectMatches(r.out, "Backing up meta data\\.\\.\\. Done\\. \\d+ bytes transferred\n"
                         "Backing up node " + quoted(a_->addr()) + ", db db0, rp autogen, shard 1\\.\\.\\. Error\\.\n");
    EXPECT_EQ(r.err, "backup: error backing up shard 1 from " + a_->addr() + " to " + dir.string() +
                         ": incomplete shard archive: " + c.error + "\n\n");
    expectFailedRunOf(dir, 1);
    auto merged = bu::LoadIncremental(dir.string());
    ASSERT_TRUE(merged);
    EXPECT_TRUE(merged->shards.empty());
  }

  // Announced: the file's bytes only. The whole archive is kept. The run
  // removes the temporary files that earlier runs left, and only those.
  ShardScript whole = at(t, tar);
  whole.size = content.size();
  a_->set(1, whole);
  fs::path dir = freshDir("truncated" + std::to_string(100));
  std::string leftover;
  for (const auto& n : names(dir))
    if (n.ends_with(".tmp")) leftover = n;
  std::ofstream(dir / "20000101T000000Z.manifest.tmp") << "{";
  std::ofstream(dir / "notes.tmp") << "mine";
  Outcome clean = backup({dir.string()});
  ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
  EXPECT_EQ(clean.err, "Removed 20000101T000000Z.manifest.tmp left by an earlier run\nRemoved " + leftover +
                           " left by an earlier run\n");
  for (const auto& n : names(dir)) EXPECT_TRUE(!n.ends_with(".tmp") || n == "notes.tmp") << n;
  auto m = manifestIn(dir);
  ASSERT_EQ(m.Files.size(), 1u);
  EXPECT_EQ(m.Files[0].Size, int64_t(tar.size()));
  EXPECT_EQ(gunzip(dir / m.Files[0].FileName), tar);
}

// A node that never ends a download, whatever size it announced, is stopped
// once the stream goes on past the archive's end; the temporary file stays
// small and no manifest names the shard.
TEST_F(Backup, AnEndlessDownloadStops) {
  load({{"db0", "autogen", 1, {kNodeA}}});
  const std::string content(3000, 'q');
  std::string tar = makeTar(scratch_->path(), "endless", content);
  const size_t end = 512 + (content.size() + 511) / 512 * 512 + 1024;  // after the two end blocks
  for (std::optional<uint64_t> announced : {std::optional<uint64_t>(0), std::optional<uint64_t>(UINT64_MAX)}) {
    SCOPED_TRACE(*announced);
    ShardScript endless = at(timeutil::Time::fromUnix(1'700'000'000, 0), tar);
    endless.size = announced;
    endless.endless = true;
    a_->set(1, endless);
    fs::path dir = freshDir("endless" + std::to_string(*announced));
    Outcome r = backup({dir.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "backup: error backing up shard 1 from " + a_->addr() + " to " + dir.string() +
                         ": shard download goes on past the end of its archive at byte " + std::to_string(end) +
                         "\n\n");
    expectFailedRunOf(dir, 1);
    for (const auto& n : names(dir)) {
      if (n.ends_with(".tmp")) EXPECT_LT(fs::file_size(dir / n), uintmax_t{4} << 20) << n;
    }
  }
}

// A data node's reply costs the tool no more than the reply's bound: one
// announcing more is refused before it is read, one within the bound is
// read, and either way the tool stays small. Measured in its process.
TEST_F(Backup, NodeRepliesCostNoMoreThanTheirBound) {
  load({{"db0", "autogen", 1, {kNodeA}}});
  auto t = timeutil::Time::fromUnix(1'700'000'000, 0);
  ShardScript claims = at(t, makeTar(scratch_->path(), "claims", "c"));
  claims.statusClaim = (int64_t{1} << 30) - 1;
  ShardScript large = at(t, "", std::string((1 << 20) - 64, 'e'));
  struct Case {
    const char* name;
    ShardScript script;
    std::string error;  // a part of the error output
  };
  for (const Case& c : std::vector<Case>{
           {"a frame announcing 1 GiB", claims, "message size of 1073741823 exceeds the bound of 1048576"},
           {"an error text just within the bound", large, "': shard status: eeeeeeee"},
       }) {
    SCOPED_TRACE(c.name);
    a_->set(1, c.script);
    Outcome r = backup({freshDir("replies").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err.substr(0, 300);
    EXPECT_LT(r.peakKiB, 48 * 1024);
  }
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

}  // namespace
}  // namespace korvand::backup_test
