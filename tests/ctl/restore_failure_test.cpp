// Restores that must fail, or skip, without harm: bad archives, hostile
// file names, directories without a backup, entries without data, and a
// cancel from another thread; plus an archive of several gzip members,
// which must restore whole. Against a real single-server korvand-meta with
// three in-process fake data nodes.
#include <atomic>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/korvand-ctl/restore/restore.h"
#include "pkg/httpx/client.h"
#include "tests/ctl/testing/restore.h"
#include "tests/ctl/testing/runner.h"
#include "tests/fakes/http_stub.h"

namespace korvand::restore_test {
namespace {

using ctl_test::Outcome;
using ctl_test::runCtl;
using tests::fakes::HttpStub;
using tests::fakes::StubAnswer;
using tests::fakes::StubRequest;

// IDs for the three data nodes. They differ from node 1, which owns the shards in the backup, so a
// restore has to map owners to other nodes.
constexpr uint64_t kA = 10, kB = 11, kC = 12;
const std::string kBaseName = "20220101T000000Z";

// Text that compresses but not to nothing, long enough to travel in
// several pieces.
std::string sampleContent(size_t n, uint32_t seed) {
  std::string s;
  s.reserve(n);
  uint32_t x = seed;
  while (s.size() < n) {
    x = x * 1664525u + 1013904223u;
    s += "line " + std::to_string(x % 100000) + " of the shard\n";
  }
  s.resize(n);
  return s;
}

// db0/autogen with one copy per shard: shards 1, 2 and 3 in groups 1-3.
meta::Data oneCopyBackup() {
  meta::Data d;
  // The groups adjoin in time (0-1, 1-2, 2-3), and the highest IDs set below match the last group
  // and shard.
  d.Databases = std::vector<DatabaseInfo>{database(
      "db0", {policy("autogen", 1,
                     {group(1, 0, 1, {shard(1, {1})}), group(2, 1, 2, {shard(2, {1})}), group(3, 2, 3, {shard(3, {1})})})})};
  d.MaxShardGroupID = 3;
  d.MaxShardID = 3;
  return d;
}

// One meta process serves the whole suite, since starting it is slow compared with a restore,
// while the data nodes are new for each test. Databases restored by one test therefore remain for
// the next, unless a test resets the state, but deliveries start from none.
class RestoreFailure : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new testsupport::ScratchDir();
    io_ = new iopool::IoPool();
    node_ = new daemon_test::MetaProcess(scratch_->path() / "meta", KORVAND_META_BINARY);
    node_->start(true);
    ASSERT_TRUE(node_->waitForPing(60s)) << node_->stderrText();
  }
  static void TearDownTestSuite() {
    // The process goes before the scratch directory that holds its files. The fake nodes are gone
    // by now, because each test's fixture is destroyed before the suite is torn down, so the pool
    // can go too.
    delete node_;
    delete io_;
    delete scratch_;
  }
  void SetUp() override {
    a_ = std::make_unique<RestoreNode>(*io_);
    b_ = std::make_unique<RestoreNode>(*io_);
    c_ = std::make_unique<RestoreNode>(*io_);
    // New fake nodes have new addresses, so the meta node must be told of them under the same
    // three IDs before a restore can reach them.
    ASSERT_FALSE(placeDataNodes(node_->httpAddr(), {{kA, a_->addr()}, {kB, b_->addr()}, {kC, c_->addr()}}));
  }

  // Removes what an earlier use of the name left, so loops can reuse one name without finding the
  // previous case's manifest.
  fs::path freshDir(const std::string& name) {
    fs::path d = scratch_->path() / name;
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
  }
  // Runs the tool as a child process against the shared meta node, with the words placed after
  // "restore".
  static Outcome restore(std::vector<std::string> words) {
    std::vector<std::string> args{"-bind", node_->httpAddr(), "restore"};
    args.insert(args.end(), words.begin(), words.end());
    return runCtl({args, "", {}, 120s});
  }
  // Collects by node, a then b then c, not by time of arrival. The nodes keep their deliveries for
  // the whole test, so counts add up over several restores.
  std::vector<Delivery> allDeliveries() const {
    std::vector<Delivery> out;
    for (auto* f : {a_.get(), b_.get(), c_.get()}) {
      for (auto& d : f->deliveries()) out.push_back(std::move(d));
    }
    return out;
  }
  // A new database name per restore, so that every restore imports.
  std::string nextName() { return "restored" + std::to_string(++names_); }

  static testsupport::ScratchDir* scratch_;
  static iopool::IoPool* io_;
  static daemon_test::MetaProcess* node_;
  static inline int names_ = 0;
  std::unique_ptr<RestoreNode> a_, b_, c_;
};
testsupport::ScratchDir* RestoreFailure::scratch_ = nullptr;
iopool::IoPool* RestoreFailure::io_ = nullptr;
daemon_test::MetaProcess* RestoreFailure::node_ = nullptr;

TEST_F(RestoreFailure, AnArchiveOfSeveralMembersRestoresWhole) {
  fs::path dir = freshDir("members");
  // The three parts decode to 300,000 + 200,000 + 4 = 500,004 bytes. A reader that stopped after
  // the first gzip member would deliver only 300,000, and one that lost the short last member
  // would be 4 bytes off.
  const std::string first = sampleContent(300'000, 1), second = sampleContent(200'000, 2), third = "tail";
  fs::path scratch = scratch_->path();
  writeBytes(scratch / "m1", first);
  writeBytes(scratch / "m2", second);
  writeBytes(scratch / "m3", third);
  // gzip replaces each input with a .gz file; -f lets it overwrite, and -n leaves name and time
  // out of the header.
  shellOutput("gzip -n -f '" + (scratch / "m1").string() + "' '" + (scratch / "m2").string() + "' '" +
        (scratch / "m3").string() + "'");
  ShardFile f = shardFile("db0", "autogen", 1, first + second + third);
  // Joining gzip files end to end gives a valid gzip stream whose content is the parts in order.
  f.gz = shellOutput("cat '" + (scratch / "m1.gz").string() + "' '" + (scratch / "m2.gz").string() + "' '" +
               (scratch / "m3.gz").string() + "'");
  // A failed shell command would leave the archive empty; this stops the test before it restores
  // nothing.
  ASSERT_GT(f.gz.size(), 0u);
  writeBackup(dir, kBaseName, oneCopyBackup(), {f});

  const std::string name = nextName();
  Outcome o = restore({"-db", "db0", "-newdb", name, dir.string()});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  auto got = allDeliveries();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].request.Database, name);
  EXPECT_EQ(got[0].request.Size, f.content.size());
  EXPECT_TRUE(got[0].payload == f.content) << got[0].payload.size();
  EXPECT_NE(o.out.find(", transferred " + std::to_string(f.content.size()) + " bytes\n"), std::string::npos) << o.out;
}

TEST_F(RestoreFailure, BadArchivesFailTheShardAndNoNodeGetsAWholePayload) {
  const std::string content = sampleContent(400'000, 3);
  const std::string good = gzipped(scratch_->path(), content);
  ASSERT_GT(good.size(), 100u);
  struct Case {
    std::string name;
    std::string gz;
    int64_t size;
    std::string error;  // the end of the message
  };
  // A gzip member ends in eight bytes: four of CRC-32, then four of the uncompressed length.
  // Counted from the end, byte 6 lies in the checksum and byte 2 in the length, so each change
  // hits one field and leaves the compressed data intact.
  std::string badCRC = good;
  badCRC[badCRC.size() - 6] ^= 0x5a;
  std::string badLength = good;
  badLength[badLength.size() - 2] ^= 0x01;
  std::string badData = good;
  // Inverts 64 bytes in the middle of the compressed data. Which error this raises depends on
  // where decoding trips, so the case's expected text is empty, and an empty string is found in
  // any message.
  for (size_t i = good.size() / 2; i < good.size() / 2 + 64; ++i) badData[i] ^= 0xff;
  // Cutting three bytes leaves the checksum and one byte of the length, so the data is complete
  // but its trailer is not. The size case records 399,000 bytes for content of 400,000. After
  // "junk" the reader expects another member and rejects its header, although the content before
  // it decoded in full.
  const std::vector<Case> cases{
      {"ends early", good.substr(0, good.size() / 2), -1, "gzip: unexpected end of input"},
      {"trailer cut", good.substr(0, good.size() - 3), -1, "gzip: unexpected end of input"},
      {"bad checksum", badCRC, -1, "gzip: invalid checksum"},
      {"bad length", badLength, -1, "gzip: invalid length"},
      {"corrupt data", badData, -1, ""},
      {"more than its size", good, static_cast<int64_t>(content.size()) - 1000, "source is longer than"},
      {"garbage after the member", good + "junk", -1, "gzip: invalid header"},
      {"not gzip at all", content.substr(0, 5000), -1, "gzip: invalid header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New nodes for each case, so the deliveries examined at the end of the loop belong to this
    // case alone.
    a_ = std::make_unique<RestoreNode>(*io_);
    b_ = std::make_unique<RestoreNode>(*io_);
    c_ = std::make_unique<RestoreNode>(*io_);
    ASSERT_FALSE(placeDataNodes(node_->httpAddr(), {{kA, a_->addr()}, {kB, b_->addr()}, {kC, c_->addr()}},
                                nullptr));
    fs::path dir = freshDir("bad");
    ShardFile f = shardFile("db0", "autogen", 1, content, c.size);
    f.gz = c.gz;
    writeBackup(dir, kBaseName, oneCopyBackup(), {f});
    Outcome o = restore({"-db", "db0", "-newdb", nextName(), dir.string()});
    EXPECT_EQ(o.status, 1) << o.out;
    EXPECT_NE(o.out.find("... Error.\n"), std::string::npos) << o.out;
    if (c.name == "not gzip at all") {
      // The decompressor refuses it before anything is sent.
      EXPECT_EQ(o.err, "restore: gzip: invalid header\n");
      EXPECT_TRUE(allDeliveries().empty());
    } else {
      // The search from position 0 tests for a prefix. It stops before the port, which changes
      // from run to run and with the node chosen.
      EXPECT_EQ(o.err.rfind("restore: error restore shard 1 from " + dir.string() + " to 127.0.0.1:", 0), 0u)
          << o.err;
      EXPECT_NE(o.err.find(c.error), std::string::npos) << o.err;
    }
    // A node may have received part of a shard, since the fault can show up late in the stream.
    // What it must not have is as many bytes as the request announced, even in the cases where
    // only the trailer or the bytes after it are wrong.
    for (const Delivery& d : allDeliveries()) {
      EXPECT_LT(d.payload.size(), d.request.Size) << "a node received the whole payload";
    }
  }
}

TEST_F(RestoreFailure, HostileNamesAndMissingBackupsSendNothing) {
  // Taken after SetUp has placed the data nodes, so the comparison at the end sees only what the
  // restores changed.
  const std::string before = *snapshotBytes(node_->httpAddr());
  struct Case {
    std::string name;
    std::string metaName;   // empty: the usual
    std::string shardName;  // empty: the usual
    bool full = false;
    bool list = false;
  };
  // The NUL case gives the length, 12, because a string built from the literal alone would end at
  // the NUL and be just "x". The last fields choose the mode: true sets -full, false and then true
  // sets -list.
  const std::vector<Case> cases{
      {"parent in the metadata name", "../outside.meta", ""},
      {"slash in a shard name", "", "sub/x.s1.tar.gz"},
      {"dot-dot in a shard name", "", "..x.s1.tar.gz"},
      {"NUL in a shard name", "", std::string("x\0.s1.tar.gz", 12)},
      {"parent with -full", "", "../x.s1.tar.gz", true},
      {"parent with -list", "", "../x.s1.tar.gz", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = freshDir("hostile");
    // A file the hostile names could reach, so that only the check stops them.
    writeBytes(dir.parent_path() / "outside.meta", *meta::Data{}.MarshalBinary());
    // Starts from a well-formed backup and then overwrites its manifest with one bad name, so
    // nothing else in the directory can cause the refusal.
    bu::Manifest m = writeBackup(dir, kBaseName, oneCopyBackup(), {shardFile("db0", "autogen", 1, "data")});
    if (!c.metaName.empty()) m.Meta.FileName = c.metaName;
    if (!c.shardName.empty()) m.Files[0].FileName = c.shardName;
    const fs::path manifestPath = dir / bu::ManifestFileName(kBaseName);
    writeBytes(manifestPath, m.ToJSON());
    std::vector<std::string> words;
    if (c.full) words.push_back("-full");
    if (c.list) words.push_back("-list");
    // With -full the argument is the manifest file itself; otherwise it is the directory to
    // search.
    words.push_back(c.full ? manifestPath.string() : dir.string());
    Outcome o = restore(words);
    EXPECT_EQ(o.status, 1) << o.out;
    // The same message is expected in all modes, -list included, because names are checked while
    // the manifest is read. That is before the first "Restoring" line and before anything is sent.
    EXPECT_EQ(o.err.rfind("restore: read manifest: invalid file name ", 0), 0u) << o.err;
    EXPECT_EQ(o.out.find("Restoring"), std::string::npos) << o.out;
  }

  // No manifest at all, or none naming a metadata file: no backup.
  fs::path empty = freshDir("empty");
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{empty.string()}, std::vector<std::string>{"-list", empty.string()}}) {
    Outcome o = restore(words);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "Using backup directory: " + empty.string() + "\nNo manifest files found in: " + empty.string() + "\n");
    EXPECT_EQ(o.err, "restore: no backup found in '" + empty.string() + "'\n");
  }
  fs::path noMeta = freshDir("no-meta");
  bu::Manifest m = writeBackup(noMeta, kBaseName, oneCopyBackup(), {shardFile("db0", "autogen", 1, "data")});
  // The manifest still lists a shard file, but without metadata it does not count as a backup. The
  // message names what was passed: the directory in the first run, the manifest's path with -full.
  m.Meta = {};
  const fs::path noMetaManifest = noMeta / bu::ManifestFileName(kBaseName);
  ASSERT_FALSE(m.Save(noMetaManifest.string()));
  Outcome o = restore({noMeta.string()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "restore: no backup found in '" + noMeta.string() + "'\n");
  Outcome full = restore({"-full", noMetaManifest.string()});
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err, "restore: no backup found in '" + noMetaManifest.string() + "'\n");

  EXPECT_TRUE(allDeliveries().empty());
  EXPECT_TRUE(*snapshotBytes(node_->httpAddr()) == before) << "the node's metadata changed";
}

TEST_F(RestoreFailure, EntriesWithoutDataOrWithoutGzNameAreSkipped) {
  fs::path dir = freshDir("skips");
  ShardFile noGz = shardFile("db0", "autogen", 3, "plain tar");
  noGz.fileName = "archive.s3.tar";
  // One normal entry, one of size 0 and one whose name lacks .gz. Skipping the last two is no
  // failure, so the status is 0 and the total is the 9 bytes of "real data".
  writeBackup(dir, kBaseName, oneCopyBackup(),
              {shardFile("db0", "autogen", 1, "real data"), shardFile("db0", "autogen", 2, "", 0), noGz});
  Outcome o = restore({"-db", "db0", "-newdb", nextName(), dir.string()});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("Skipping shard 2: no shard data\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Skipping invalid shard data filename: \"archive.s3.tar\"\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(", transferred 9 bytes\n"), std::string::npos) << o.out;
  auto got = allDeliveries();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, "real data");
}

// The request passed on to the meta node at `httpAddr`, and its answer.
StubAnswer forward(const std::string& httpAddr, const StubRequest& req) {
  httpx::ClientRequest out;
  out.method = req.method;
  out.url = "http://" + httpAddr + req.target;
  out.body = req.body;
  if (auto type = req.header.get("Content-Type"); !type.empty()) out.header.set("Content-Type", type);
  auto res = httpx::Client().send(std::move(out));
  if (!res) return StubAnswer::of(502, std::string(res.error().text()));
  StubAnswer a = StubAnswer::of(res->status, res->body);
  if (auto type = res->header.get("Content-Type"); !type.empty()) a.headers.emplace_back("Content-Type", type);
  return a;
}

// The meta node commits a full restore but its answer is lost on the way,
// so the client's retry is refused as a restore into a non-empty cluster:
// finding exactly the backup's metadata in the cluster, the restore goes on
// with the shards, in that run and in any rerun. A cluster holding anything
// else is still refused.
TEST_F(RestoreFailure, AnImportWhoseAnswerWasLostIsRecognised) {
  // Earlier tests may have left databases on the shared node, and a full restore is refused unless
  // the cluster is empty, so this test starts from an empty state.
  const meta::Data emptied;
  ASSERT_FALSE(placeDataNodes(node_->httpAddr(), {{kA, a_->addr()}, {kB, b_->addr()}, {kC, c_->addr()}}, &emptied));
  fs::path dir = freshDir("lost");
  writeBackup(dir, kBaseName, oneCopyBackup(),
              {shardFile("db0", "autogen", 1, "one"), shardFile("db0", "autogen", 2, "two"),
               shardFile("db0", "autogen", 3, "three")});

  HttpStub front;
  const std::string node = node_->httpAddr();
  int imports = 0;
  front.script("/restore-meta", [&](const StubRequest& req) {
    // The request is forwarded before the count is checked, so the meta node has already committed
    // the first import when its answer is dropped. The retry gets the node's real answer, a
    // refusal, and no third attempt follows: imports ends at 2.
    StubAnswer answer = forward(node, req);
    return ++imports == 1 ? StubAnswer::dropped() : answer;
  });
  front.script("/", [&](const StubRequest& req) { return forward(node, req); });
  Outcome o = runCtl({{"-bind", front.address(), "restore", dir.string()}, "", {}, 120s});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(imports, 2);
  EXPECT_NE(o.out.find("Restoring meta data... Done. Restored in "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(", 3 shards mapped\n"), std::string::npos) << o.out;
  EXPECT_NE(o.err.find("The cluster already holds this backup's metadata, imported by an earlier attempt; going on "
                       "with the shards.\n"),
            std::string::npos)
      << o.err;
  EXPECT_EQ(allDeliveries().size(), 3u);

  // A rerun finds the same, and sends the shards again.
  Outcome again = restore({dir.string()});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  // Three shards with one copy each make three deliveries per run. The total of six then stays put
  // below, showing that the refused restores sent nothing.
  EXPECT_EQ(allDeliveries().size(), 6u);

  // Another backup is refused: the cluster holds something else.
  meta::Data other = oneCopyBackup();
  // Only the database name differs; the groups and shards are the same. Matching IDs are thus not
  // enough for the metadata to be recognised.
  other.Databases[0].Name = "db9";
  fs::path otherDir = freshDir("lost-other");
  writeBackup(otherDir, kBaseName, other, {shardFile("db9", "autogen", 1, "one")});
  Outcome refused = restore({otherDir.string()});
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_NE(refused.err.find("cannot restore into non-empty cluster"), std::string::npos) << refused.err;
  EXPECT_EQ(allDeliveries().size(), 6u);
  // And so is the same backup once the cluster has a shard group more.
  meta::Data grown = snapshot(node);
  grown.Databases[0].RetentionPolicies[0].ShardGroups.push_back(group(9, 5, 6, {shard(9, {kA})}));
  ASSERT_FALSE(setData(node, grown));
  Outcome changed = restore({dir.string()});
  EXPECT_EQ(changed.status, 1) << changed.out;
  EXPECT_NE(changed.err.find("cannot restore into non-empty cluster"), std::string::npos) << changed.err;
  EXPECT_EQ(allDeliveries().size(), 6u);
  // Clears the restored databases from the shared node for the tests that follow.
  ASSERT_FALSE(placeDataNodes(node, {{kA, a_->addr()}, {kB, b_->addr()}, {kC, c_->addr()}}, &emptied));
}

TEST_F(RestoreFailure, ACancelFromAnotherThreadStopsBeforeTheNextShard) {
  fs::path dir = freshDir("cancel");
  writeBackup(dir, kBaseName, oneCopyBackup(),
              {shardFile("db0", "autogen", 1, "one"), shardFile("db0", "autogen", 2, "two"),
               shardFile("db0", "autogen", 3, "three")});
  // Every node takes a second to answer a restore.
  for (auto* f : {a_.get(), b_.get(), c_.get()}) {
    tests::fakes::Reply slow;
    // This delay is the window in which the test must see the first delivery, try the two refused
    // calls and cancel.
    slow.delay = 1500ms;
    f->fake().script(rpc::RestoreShardRequestMessage, slow);
  }
  cmd::korvand_ctl::config::Config settings;
  settings.Addr = node_->httpAddr();
  std::ostringstream out, err;
  // The command runs inside the test rather than as a child process, because the test has to call
  // its methods while Do() is running.
  cmd::korvand_ctl::restore::Command command(settings, out, err);
  cmd::korvand_ctl::restore::CommandArgs args;
  args.Dir = dir.string();
  args.Database = "db0";
  args.NewDatabase = nextName();
  args.CollectStats = true;
  ASSERT_FALSE(command.Init(args));
  // The metadata file and three shard files.
  EXPECT_EQ(command.GetProgressStatus().fileCount, 4);

  Error result;
  // Do() blocks, so it gets its own thread. result is written there and read only after the join,
  // which makes the read free of a race.
  std::thread run([&] { result = command.Do(); });
  auto received = [&] { return allDeliveries().size(); };
  ASSERT_TRUE(daemon_test::waitUntil([&] { return received() >= 1; }, 10s, 5ms));
  // While the first reply is held back the run is in progress.
  EXPECT_EQ(command.Init(args).text(), "restore already in progress");
  EXPECT_EQ(command.SetClient(settings.NewControlClient(out, err)).text(),
            "attempt to set client while restore already in progress");
  command.CancelRestore();
  run.join();
  EXPECT_EQ(result.text(), "restore aborted by user");
  // The shard already under way is finished, and the cancel takes effect before the second one is
  // sent.
  EXPECT_EQ(received(), 1u);
  auto status = command.GetProgressStatus();
  ASSERT_EQ(status.progress.size(), 2u);  // the metadata file and the one shard sent
  // The entry at index 0 is the metadata file, so index 1 shows that shard 1 went first.
  EXPECT_EQ(status.progress[1], bu::ShardFileName(kBaseName, 1));
  // An aborted run gets no completion time.
  EXPECT_TRUE(status.timeCompleted.isZero());
  // Do needs a new Init; a cancel outside a run does nothing.
  command.CancelRestore();
  // A new command that was never initialised, so Do() returns this error instead of starting a
  // restore.
  EXPECT_EQ(cmd::korvand_ctl::restore::Command(settings, out, err).Do().text(),
            "restore command must call Init() before calling Do()");
}

}  // namespace
}  // namespace korvand::restore_test
