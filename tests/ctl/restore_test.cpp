// The restore command through the korvand-ctl binary: its options and
// refusals, the -list listings byte for byte (against a scripted HTTP stub
// that must see no request), and restores into real single-server
// korvand-meta nodes whose data nodes are in-process fakes.
#include <algorithm>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/ctl/testing/restore.h"
#include "tests/support/scratch_dir.h"
#include "tests/ctl/testing/runner.h"
#include "tests/fakes/http_stub.h"

namespace korvand::restore_test {
namespace {

using ctl_test::Outcome;
using ctl_test::runCtl;

// The IDs under which startNode registers the three fakes. They differ from the owner IDs 1 to 3
// that the sample backup records, so a delivery can match the cluster's owners only if the restore
// went by the ownership the cluster assigned, not by the one stored in the backup.
constexpr uint64_t kA = 10, kB = 11, kC = 12;

// The backup of most tests. db0/autogen keeps three copies of shard 1 and
// one of shard 2, db0/second has no groups, db1/rp1 holds shard 3; two users.
meta::Data sampleBackup() {
  meta::Data d;
  d.Databases = std::vector<DatabaseInfo>{
      database("db0", {policy("autogen", 3,
                              {group(1, 0, 1, {shard(1, {1, 2, 3})}), group(2, 1, 2, {shard(2, {1})})}),
                       policy("second", 1, {})}),
      database("db1", {policy("rp1", 1, {group(3, 0, 1, {shard(3, {2})})})})};
  // The groups and shards above are assigned directly, so the two highest IDs in use have to be
  // set by hand. They must be raised together with the literals when a group or shard is added.
  d.MaxShardGroupID = 3;
  d.MaxShardID = 3;
  // CreateUser returns something that tests true on failure, so EXPECT_FALSE means success here,
  // as it does for setData, Save and placeDataNodes below.
  EXPECT_FALSE(d.CreateUser("alice", "hash-of-alice"));
  EXPECT_FALSE(d.CreateUser("bob", "hash-of-bob"));
  return d;
}

// The three archives differ in both content and length (1000, 26 and 70000 bytes), so an archive
// delivered to the wrong shard fails the size check and the payload check in expectDelivered.
const std::string kContent1(1000, '1');
const std::string kContent2 = "the second shard's archive";
const std::string kContent3(70000, '3');

std::vector<ShardFile> sampleFiles() {
  return {shardFile("db0", "autogen", 1, kContent1), shardFile("db0", "autogen", 2, kContent2),
          shardFile("db1", "rp1", 3, kContent3)};
}

const std::string kBaseName = "20210304T050607Z";

// The scratch directory and the I/O pool last for a whole suite, while the fakes are made anew for
// each test. Delivery counts therefore start from nothing in each test, and the fakes, which are
// built on the pool, are gone before the pool is deleted.
class Restore : public ::testing::Test {
 protected:
  // Listing derives from this fixture, so the pair of static functions runs once for each of the
  // two suites. The pointers are filled again for the second suite after the first one's teardown
  // has deleted what they pointed to.
  static void SetUpTestSuite() {
    scratch_ = new testsupport::ScratchDir();
    io_ = new iopool::IoPool();
  }
  static void TearDownTestSuite() {
    delete io_;
    delete scratch_;
  }
  void SetUp() override {
    a_ = std::make_unique<RestoreNode>(*io_);
    b_ = std::make_unique<RestoreNode>(*io_);
    c_ = std::make_unique<RestoreNode>(*io_);
  }

  // A fresh single server with the three fakes as its data nodes and, with
  // `base`, that metadata's databases.
  std::unique_ptr<daemon_test::MetaProcess> startNode(const meta::Data* base = nullptr) {
    // The counter gives each server a directory of its own (node1, node2 and so on), so no server
    // starts on state left by an earlier test.
    auto node = std::make_unique<daemon_test::MetaProcess>(
        scratch_->path() / ("node" + std::to_string(++nodes_)), KORVAND_META_BINARY);
    node->start(true);
    // The data nodes are placed through the server's HTTP address, so it has to answer a ping
    // first. These are EXPECT checks because the ASSERT macros return without a value and cannot
    // be used in a function that returns the node; a failed start is recorded and the test runs
    // on.
    EXPECT_TRUE(node->waitForPing(60s)) << node->stderrText();
    EXPECT_FALSE(placeDataNodes(node->httpAddr(), {{kA, a_->addr()}, {kB, b_->addr()}, {kC, c_->addr()}}, base));
    return node;
  }

  // Whatever an earlier call left under this name is deleted first, so the caller gets an empty
  // directory and a backup written there is not mixed with older runs.
  fs::path freshDir(const std::string& name) {
    fs::path d = scratch_->path() / name;
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
  }

  static Outcome restore(const std::string& bind, std::vector<std::string> words) {
    // The -bind option belongs to the binary and stands before the command word; the words of the
    // test follow it and are read as options of restore itself.
    std::vector<std::string> args{"-bind", bind, "restore"};
    args.insert(args.end(), words.begin(), words.end());
    return runCtl({args, "", {}, 120s});
  }

  RestoreNode* fakeFor(uint64_t id) {
    if (id == kA) return a_.get();
    if (id == kB) return b_.get();
    if (id == kC) return c_.get();
    return nullptr;
  }
  // An ID without a fake yields a text such as "node 1" instead of a null dereference. If the
  // cluster kept an owner from the backup, the expected output then simply fails to match and the
  // ID shows in the message.
  std::string addrOf(uint64_t id) { return fakeFor(id) == nullptr ? "node " + std::to_string(id) : fakeFor(id)->addr(); }

  // What every fake received for cluster shard `id`.
  std::vector<std::pair<uint64_t, Delivery>> deliveriesOf(uint64_t id) {
    // The result covers everything the fakes received since the test began, in the order kA, kB,
    // kC. A shard ID that is restored twice in one test therefore needs a count taken beforehand,
    // as NewNamesReplicationAndOneExistingShard does for shard 1.
    std::vector<std::pair<uint64_t, Delivery>> out;
    for (uint64_t node : {kA, kB, kC}) {
      for (auto& d : fakeFor(node)->deliveries()) {
        if (d.request.ShardID == id) out.emplace_back(node, std::move(d));
      }
    }
    return out;
  }

  // Checks that exactly the owners of cluster shard `id` got `content` once
  // each, under that database and policy, and returns the owners in order.
  std::vector<uint64_t> expectDelivered(const meta::Data& cluster, uint64_t id, const std::string& db,
                                        const std::string& rp, const std::string& content) {
    auto location = cluster.ShardLocation(id);
    EXPECT_TRUE(location) << id;
    // A shard the cluster does not know is already recorded as a failure; returning here avoids
    // reading an empty location. The caller gets an empty owner list, which makes its later checks
    // on owners or output fail as well.
    if (!location) return {};
    std::vector<uint64_t> owners;
    for (const auto& o : location->Shard.Owners) owners.push_back(o.NodeID);
    auto got = deliveriesOf(id);
    // The count is compared with all deliveries of this shard in the test, so this helper fits
    // only a shard ID that had received nothing before the restore being checked.
    EXPECT_EQ(got.size(), owners.size()) << "shard " << id;
    for (const auto& [node, d] : got) {
      EXPECT_NE(std::find(owners.begin(), owners.end(), node), owners.end()) << "shard " << id << " on " << node;
      EXPECT_EQ(d.request.Database, db);
      EXPECT_EQ(d.request.Policy, rp);
      EXPECT_EQ(d.request.Size, content.size());
      // The payloads are compared inside EXPECT_TRUE so that a mismatch prints the length received
      // and not up to 70000 bytes of archive.
      EXPECT_TRUE(d.payload == content) << "shard " << id << " on " << node << ": " << d.payload.size() << " bytes";
    }
    return owners;
  }

  // The lines of one shard's restore, with elapsed times as patterns.
  std::string shardLines(uint64_t from, uint64_t to, const std::string& db, const std::string& rp,
                         const std::vector<uint64_t>& owners, size_t size) {
    // The result is a regular expression: quoted() carries the literal text and kElapsed stands
    // for the time. The names passed in are those of the backup, because the command reports the
    // source; a restore of db0 into a database named copy still prints "Restoring db db0".
    std::string s = quoted("Restoring db " + db + ", rp " + rp + ", shard " + std::to_string(from) + " to shard " +
                           std::to_string(to) + "...\n");
    // One entry per owner, in the owners' order, with no line break between them, so "Done." ends
    // up on the same line. The byte count covers all copies: shard 1 with 1000 bytes and three
    // owners reports 3000.
    for (uint64_t o : owners) s += quoted("Copying data to " + addrOf(o) + "... ");
    s += quoted("Done. Restored shard " + std::to_string(from) + " into shard " + std::to_string(to) + " in ") +
         kElapsed + quoted(", " + std::to_string(size * owners.size()) + " bytes transferred\n");
    return s;
  }

  static testsupport::ScratchDir* scratch_;
  static iopool::IoPool* io_;
  // Never reset, not even between the two suites, so the directory names stay distinct for the
  // life of the test program.
  static inline int nodes_ = 0;
  std::unique_ptr<RestoreNode> a_, b_, c_;
};
testsupport::ScratchDir* Restore::scratch_ = nullptr;
iopool::IoPool* Restore::io_ = nullptr;

TEST_F(Restore, FullRestoreThenTheNonEmptyRefusal) {
  auto node = startNode();
  {
    // A user is added to the still empty cluster so that the test can later tell replacing the
    // users from merging them. Working on a snapshot and writing it back keeps the data nodes that
    // startNode placed.
    meta::Data before = snapshot(node->httpAddr());
    ASSERT_FALSE(before.CreateUser("carol", "hash-of-carol"));
    ASSERT_FALSE(setData(node->httpAddr(), before));
  }
  fs::path dir = freshDir("full");
  writeBackup(dir, kBaseName, sampleBackup(), sampleFiles());

  Outcome o = restore(node->httpAddr(), {dir.string()});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(o.err, "");
  // The owners are chosen during the import, so the metadata has to be read after the restore
  // before deliveries can be checked against it.
  meta::Data cluster = snapshot(node->httpAddr());
  auto owners1 = expectDelivered(cluster, 1, "db0", "autogen", kContent1);
  auto owners2 = expectDelivered(cluster, 2, "db0", "autogen", kContent2);
  auto owners3 = expectDelivered(cluster, 3, "db1", "rp1", kContent3);
  EXPECT_EQ(owners1.size(), 3u);
  // The policy asks for three copies, but the backup lists a single owner for shard 2, and one
  // owner is what is expected here. The import goes by the number of owners the backup holds for
  // the shard, not by the policy's replication factor.
  EXPECT_EQ(owners2.size(), 1u);
  // Shard 1 counts three times because it goes to three owners: 3000 + 26 + 70000 = 73026 bytes.
  size_t total = 3 * kContent1.size() + kContent2.size() + kContent3.size();
  expectMatches(o.out, quoted("Using backup directory: " + dir.string() + "\n" + "Using meta backup: " + kBaseName +
                              ".meta\n" + "Restoring meta data... Done. Restored in ") +
                           kElapsed + quoted(", 3 shards mapped\n") +
                           shardLines(1, 1, "db0", "autogen", owners1, kContent1.size()) +
                           shardLines(2, 2, "db0", "autogen", owners2, kContent2.size()) +
                           shardLines(3, 3, "db1", "rp1", owners3, kContent3.size()) +
                           quoted("Restored from " + dir.string() + " in ") + kElapsed +
                           quoted(", transferred " + std::to_string(total) + " bytes\n"));

  // The backup's users replace the cluster's; databases, policies and
  // group IDs and times come over as they were.
  std::vector<std::string> users;
  for (const auto& u : cluster.Users) users.push_back(u.Name);
  EXPECT_EQ(users, (std::vector<std::string>{"alice", "bob"}));
  ASSERT_EQ(cluster.Databases.size(), 2u);
  const auto& autogen = cluster.Databases[0].RetentionPolicies[0];
  ASSERT_EQ(autogen.ShardGroups.size(), 2u);
  EXPECT_EQ(autogen.ShardGroups[1].ID, 2u);
  // Group 2 was built with hours 1 to 2, so its start must still be hour(1). The next check makes
  // sure that a policy without any groups is carried over too.
  EXPECT_EQ(autogen.ShardGroups[1].StartTime, hour(1));
  EXPECT_EQ(cluster.Databases[0].RetentionPolicies[1].Name, "second");

  // The cluster now has databases: a full restore of another backup is
  // refused.
  meta::Data other = sampleBackup();
  // Only the metadata is renamed; the file entries still say db0. That does not matter, because
  // the refusal comes while the metadata is imported, before any shard is looked at.
  other.Databases[0].Name = "db7";
  fs::path otherDir = freshDir("full-other");
  writeBackup(otherDir, kBaseName, other, sampleFiles());
  Outcome again = restore(node->httpAddr(), {otherDir.string()});
  EXPECT_EQ(again.status, 1);
  // Progress goes to standard output and the reason to standard error. The output has to stop at
  // "Error.", which shows that no shard copy was begun after the failed import.
  EXPECT_EQ(again.out, "Using backup directory: " + otherDir.string() + "\nUsing meta backup: " + kBaseName +
                           ".meta\nRestoring meta data... Error.\n");
  EXPECT_EQ(again.err,
            "restore: operation exited with error: problem importing metadata: cannot restore into non-empty "
            "cluster\n");
}

TEST_F(Restore, NewNamesReplicationAndOneExistingShard) {
  auto node = startNode();
  fs::path dir = freshDir("names");
  writeBackup(dir, kBaseName, sampleBackup(), sampleFiles());
  ASSERT_EQ(restore(node->httpAddr(), {dir.string()}).status, 0);
  // The lambda counts at the moment it is called, despite its name. The value stored next is taken
  // after the first restore; the call at the end of the test gives the count after all the others.
  auto countBefore = [&](uint64_t id) { return deliveriesOf(id).size(); };
  const size_t shard1Before = countBefore(1);

  // One database under a new name: new shard IDs, the new name on the wire.
  Outcome copy = restore(node->httpAddr(), {"-db", "db0", "-newdb", "copy", dir.string()});
  ASSERT_EQ(copy.status, 0) << copy.out << copy.err;
  meta::Data cluster = snapshot(node->httpAddr());
  const DatabaseInfo* copied = cluster.Database("copy");
  ASSERT_NE(copied, nullptr);
  ASSERT_EQ(copied->RetentionPolicies.size(), 2u);
  const auto& groups = copied->RetentionPolicies[0].ShardGroups;
  ASSERT_EQ(groups.size(), 2u);
  // The full restore above already took shard IDs 1 to 3, so the copies must get other IDs. They
  // are found by position: the groups keep the backup's order, so the first one holds the copy of
  // shard 1 and the second that of shard 2.
  uint64_t new1 = groups[0].Shards[0].ID, new2 = groups[1].Shards[0].ID;
  EXPECT_NE(new1, 1u);
  auto owners1 = expectDelivered(cluster, new1, "copy", "autogen", kContent1);
  auto owners2 = expectDelivered(cluster, new2, "copy", "autogen", kContent2);
  EXPECT_EQ(owners1.size(), 3u);
  // The pattern [\s\S]* is used because a plain dot does not match line breaks in this regular
  // expression syntax. It skips the opening lines and the closing summary, which the full restore
  // test already checks.
  expectMatches(copy.out, "[\\s\\S]*" + quoted("Restored in ") + kElapsed + quoted(", 2 shards mapped\n") +
                              shardLines(1, new1, "db0", "autogen", owners1, kContent1.size()) +
                              shardLines(2, new2, "db0", "autogen", owners2, kContent2.size()) + "[\\s\\S]*");

  // One policy under new database and policy names.
  Outcome renamed =
      restore(node->httpAddr(), {"-db", "db1", "-rp", "rp1", "-newdb", "other", "-newrp", "fresh", dir.string()});
  ASSERT_EQ(renamed.status, 0) << renamed.out << renamed.err;
  cluster = snapshot(node->httpAddr());
  const DatabaseInfo* other = cluster.Database("other");
  ASSERT_NE(other, nullptr);
  // The -rp option limits the import to one policy, so the new database must hold that policy
  // alone, under its new name.
  ASSERT_EQ(other->RetentionPolicies.size(), 1u);
  EXPECT_EQ(other->RetentionPolicies[0].Name, "fresh");
  uint64_t new3 = other->RetentionPolicies[0].ShardGroups[0].Shards[0].ID;
  expectDelivered(cluster, new3, "other", "fresh", kContent3);

  // A replication factor above the active data nodes is the node's refusal.
  Outcome rf = restore(node->httpAddr(), {"-db", "db0", "-newdb", "more", "-newrf", "4", dir.string()});
  // The cluster has three active data nodes and the option asks for 4 copies. The lookup that
  // follows the message check makes sure the refused import left no database named more behind.
  EXPECT_EQ(rf.status, 1);
  EXPECT_EQ(rf.err,
            "restore: operation exited with error: problem importing metadata: invalid replication factor for "
            "cluster\n");
  EXPECT_EQ(snapshot(node->httpAddr()).Database("more"), nullptr);

  // A shard the cluster holds unchanged: no import, the archive goes to
  // its current owners.
  Outcome one = restore(node->httpAddr(), {"-shard", "1", dir.string()});
  ASSERT_EQ(one.status, 0) << one.out << one.err;
  cluster = snapshot(node->httpAddr());
  auto location = cluster.ShardLocation(1);
  ASSERT_TRUE(location);
  std::vector<uint64_t> owners;
  // The list is taken from the cluster rather than from the backup, whose owners 1 to 3 do not
  // exist here, and its order is the order in which the copy messages are expected.
  for (const auto& o : location->Shard.Owners) owners.push_back(o.NodeID);
  expectMatches(one.out, quoted("Using backup directory: " + dir.string() + "\nUsing meta backup: " + kBaseName +
                                ".meta\nSkipping meta restore for single, existing shard\n") +
                             shardLines(1, 1, "db0", "autogen", owners, kContent1.size()) +
                             quoted("Restored from " + dir.string() + " in ") + kElapsed +
                             quoted(", transferred " + std::to_string(3 * kContent1.size()) + " bytes\n"));
  // Shard 1 went from three deliveries after the first restore to six now. The copy made under a
  // new name arrived under a new shard ID and so does not count here.
  EXPECT_EQ(countBefore(1), shard1Before + 3);
}

TEST_F(Restore, AManifestLimitedToADatabaseRestoresAllOfItWhateverRpSays) {
  auto node = startNode();
  fs::path dir = freshDir("limited");
  // The metadata still describes db1, but the files cover db0 only. The returned manifest is then
  // limited to db0 and saved under a second name, and that file is what the command is given.
  bu::Manifest m = writeBackup(dir, kBaseName, sampleBackup(),
                               {shardFile("db0", "autogen", 1, kContent1), shardFile("db0", "autogen", 2, kContent2)});
  m.Limited = true;
  m.Database = "db0";
  const fs::path manifest = dir / "db0.manifest";
  ASSERT_FALSE(m.Save(manifest.string()));

  // The backup holds the whole database, so -rp is dropped and both
  // policies, with every shard, come over.
  Outcome o = restore(node->httpAddr(), {"-full", "-rp", "second", "-newdb", "whole", manifest.string()});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  meta::Data cluster = snapshot(node->httpAddr());
  const DatabaseInfo* whole = cluster.Database("whole");
  ASSERT_NE(whole, nullptr);
  std::vector<std::string> policies;
  // Had -rp second been obeyed, autogen would be missing from this list, and with it both shards,
  // since second has no groups.
  for (const auto& rp : whole->RetentionPolicies) policies.push_back(rp.Name);
  EXPECT_EQ(policies, (std::vector<std::string>{"autogen", "second"}));
  ASSERT_EQ(whole->RetentionPolicies[0].ShardGroups.size(), 2u);
  expectDelivered(cluster, whole->RetentionPolicies[0].ShardGroups[0].Shards[0].ID, "whole", "autogen", kContent1);
  expectDelivered(cluster, whole->RetentionPolicies[0].ShardGroups[1].Shards[0].ID, "whole", "autogen", kContent2);
  EXPECT_NE(o.out.find(", 2 shards mapped\n"), std::string::npos) << o.out;
}

TEST_F(Restore, OneShardUnderNewNamesIsACopyAndNothingElse) {
  // Shards 1 and 2 share group 1; shard 3 is alone in group 2.
  meta::Data backup;
  // Two shards share a group on purpose: copying shard 1 must leave its sibling, shard 2, out of
  // the copied group, which the size checks below verify.
  backup.Databases = std::vector<DatabaseInfo>{database(
      "db0", {policy("autogen", 1, {group(1, 0, 1, {shard(1, {1}), shard(2, {1})}), group(2, 1, 2, {shard(3, {1})})})})};
  backup.MaxShardGroupID = 2;
  backup.MaxShardID = 3;
  const std::string one = "shard one", two = "shard two", three = "shard three";
  auto node = startNode();
  fs::path dir = freshDir("one-shard");
  writeBackup(dir, kBaseName, backup,
              {shardFile("db0", "autogen", 1, one), shardFile("db0", "autogen", 2, two),
               shardFile("db0", "autogen", 3, three)});
  ASSERT_EQ(restore(node->httpAddr(), {dir.string()}).status, 0);
  // Adds up what the three original shard IDs received. The value is stored before the copies and
  // compared at the end, so an archive that also went to an original shard would raise it.
  auto live = [&] { return deliveriesOf(1).size() + deliveriesOf(2).size() + deliveriesOf(3).size(); };
  const size_t liveBefore = live();

  // Shard 1 is unchanged in the cluster, but a new name asks for a copy:
  // it is imported under that name and only its archive goes there.
  Outcome copy = restore(node->httpAddr(), {"-shard", "1", "-newdb", "copy", dir.string()});
  ASSERT_EQ(copy.status, 0) << copy.out << copy.err;
  // Without a new name the same -shard 1 would take the shortcut for a shard the cluster already
  // holds and print this text. Its absence shows that an import took place.
  EXPECT_EQ(copy.out.find("Skipping meta restore"), std::string::npos) << copy.out;
  EXPECT_NE(copy.out.find(", 1 shards mapped\n"), std::string::npos) << copy.out;
  meta::Data cluster = snapshot(node->httpAddr());
  const DatabaseInfo* copied = cluster.Database("copy");
  ASSERT_NE(copied, nullptr);
  ASSERT_EQ(copied->RetentionPolicies.size(), 1u);
  ASSERT_EQ(copied->RetentionPolicies[0].ShardGroups.size(), 1u);
  ASSERT_EQ(copied->RetentionPolicies[0].ShardGroups[0].Shards.size(), 1u);
  expectDelivered(cluster, copied->RetentionPolicies[0].ShardGroups[0].Shards[0].ID, "copy", "autogen", one);

  // The same with a database option and a new policy name.
  Outcome renamed =
      restore(node->httpAddr(), {"-db", "db0", "-shard", "2", "-newdb", "copy2", "-newrp", "kept", dir.string()});
  // Here -newrp is given without -rp, and this is accepted because the shard number already
  // settles which policy is meant.
  ASSERT_EQ(renamed.status, 0) << renamed.out << renamed.err;
  EXPECT_NE(renamed.out.find(", 1 shards mapped\n"), std::string::npos) << renamed.out;
  cluster = snapshot(node->httpAddr());
  const DatabaseInfo* copied2 = cluster.Database("copy2");
  ASSERT_NE(copied2, nullptr);
  ASSERT_EQ(copied2->RetentionPolicies.size(), 1u);
  EXPECT_EQ(copied2->RetentionPolicies[0].Name, "kept");
  ASSERT_EQ(copied2->RetentionPolicies[0].ShardGroups.size(), 1u);
  expectDelivered(cluster, copied2->RetentionPolicies[0].ShardGroups[0].Shards[0].ID, "copy2", "kept", two);

  // The cluster's own shards got nothing more.
  EXPECT_EQ(live(), liveBefore);
}

// Listings: db0/autogen has groups 1 (hour 0-1, shards 1 and 2) and 2 (hour
// 1-2, truncated within, shards 3 and 4); db0/empty and db1/rp1 have no
// groups. Entries: shard 1 100 bytes, shard 2 of size 0, shard 3 300 bytes,
// shard 4 none.
class Listing : public Restore {
 protected:
  fs::path listingBackup() {
    meta::Data d;
    auto truncated = group(2, 1, 2, {shard(3, {1}), shard(4, {1})});
    // The offset is 1800 seconds in nanoseconds, which needs 64-bit arithmetic. It puts the
    // truncation at half past the group's hour, so a listing that printed it instead of the
    // group's end would differ from the expected text.
    truncated.TruncatedAt = hour(1).add(1800LL * 1'000'000'000);
    d.Databases = std::vector<DatabaseInfo>{
        database("db0", {policy("autogen", 1, {group(1, 0, 1, {shard(1, {1}), shard(2, {1})}), truncated}),
                         policy("empty", 1, {})}),
        database("db1", {policy("rp1", 1, {})})};
    fs::path dir = freshDir("listing");
    writeBackup(dir, kBaseName, d,
                {shardFile("db0", "autogen", 1, std::string(100, 'a')), shardFile("db0", "autogen", 2, "", 0),
                 shardFile("db0", "autogen", 3, std::string(300, 'c'))});
    return dir;
  }
  // Runs a listing against the stub, which must see nothing.
  Outcome list(std::vector<std::string> words) {
    // The stub's address takes the place of a server, so a request to it would be recorded. The
    // record builds up over the test, and the check is repeated after each command, refusals
    // included.
    Outcome o = restore(stub_.address(), std::move(words));
    EXPECT_TRUE(stub_.requests().empty());
    return o;
  }
  // Holds for a directory argument only; with -full the output begins with "Using manifest:"
  // instead.
  std::string preamble(const fs::path& dir) {
    return "Using backup directory: " + dir.string() + "\nUsing meta backup: " + kBaseName + ".meta\n";
  }
  tests::fakes::HttpStub stub_;
};

TEST_F(Listing, TheFourListingsByteForByte) {
  fs::path dir = listingBackup();
  // These are hour(0), hour(1) and hour(2) as the listing prints them, one hour apart. The year 1
  // value below is what appears where a database or policy has no groups to take times from.
  const std::string t0 = "2020-09-13T12:26:40Z", t1 = "2020-09-13T13:26:40Z", t2 = "2020-09-13T14:26:40Z";
  const std::string zero = "0001-01-01T00:00:00Z";

  Outcome all = list({"-list", dir.string()});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.err, "");
  // The row for db0 sums over its policies: 4 shards, 100 + 0 + 300 = 400 bytes, and a span from
  // the start of group 1 to the end of group 2. Runs of one, two or three tabs are part of the
  // expected bytes.
  EXPECT_EQ(all.out, preamble(dir) +
                         "Database\tRetention Policies\tShards\t\tBegin Time\t\tEnd Time\t\tSize\t\t\n"
                         "--------\t--------\t\t--------\t--------\t\t--------\t\t--------\t\n"
                         "db0\t\t2\t\t\t4\t\t" + t0 + "\t" + t2 + "\t400\n"
                         "db1\t\t1\t\t\t0\t\t" + zero + "\t" + zero + "\t0\n");

  Outcome db = list({"-list", "-db", "db0", dir.string()});
  EXPECT_EQ(db.status, 0) << db.err;
  EXPECT_EQ(db.out, preamble(dir) +
                        "Database:  db0\n"
                        "Retention Policy\tShards\t\tBegin Time\t\tEnd Time\t\tSize\t\t\n"
                        "--------\t\t--------\t--------\t\t--------\t\t--------\t\n"
                        "autogen\t\t\t4\t\t" + t0 + "\t" + t2 + "\t400\n"
                        "empty\t\t\t0\t\t" + zero + "\t" + zero + "\t0\n");

  Outcome rp = list({"-list", "-db", "db0", "-rp", "autogen", dir.string()});
  EXPECT_EQ(rp.status, 0) << rp.err;
  // Both rows of group 2 end at t2, not at the truncation time 13:56:40. Shard 4 has no file entry
  // and is still listed, with size 0, because the rows come from the metadata.
  EXPECT_EQ(rp.out, preamble(dir) +
                        "Database:         db0\n"
                        "Retention Policy: autogen\n"
                        "\n"
                        "Shard Group\tShard ID\tBegin Time\t\tEnd Time\t\tSize\t\t\n"
                        "--------\t--------\t--------\t\t--------\t\t--------\t\n"
                        "1\t\t1\t\t" + t0 + "\t" + t1 + "\t100\n"
                        "1\t\t2\t\t" + t0 + "\t" + t1 + "\t0\n"
                        "2\t\t3\t\t" + t1 + "\t" + t2 + "\t300\n"
                        "2\t\t4\t\t" + t1 + "\t" + t2 + "\t0\n");

  // No database is named: the shard number alone is enough to find its database and policy in the
  // backup.
  Outcome one = list({"-list", "-shard", "3", dir.string()});
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.out, preamble(dir) +
                         "Shard ID\tDatabase\tRetention Policy\tBegin Time\t\tEnd Time\t\tSize\t\t\n"
                         "--------\t--------\t--------\t\t--------\t\t--------\t\t--------\t\n"
                         "3\t\tdb0\t\tautogen\t\t\t" + t1 + "\t" + t2 + "\t300\n");

  // What the backup lacks is the restriction's refusal.
  Outcome missing = list({"-list", "-db", "nope", dir.string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "restore: unknown database 'nope'\n");
  // The policy exists in the backup, so the refusal is about the missing -db and not about an
  // unknown name.
  Outcome rpOnly = list({"-list", "-rp", "autogen", dir.string()});
  EXPECT_EQ(rpOnly.status, 1);
  EXPECT_EQ(rpOnly.err, "restore: cannot limit retention policy without database\n");
}

TEST_F(Listing, LimitedManifestsWithFull) {
  fs::path dir = listingBackup();
  fs::path manifestPath = dir / bu::ManifestFileName(kBaseName);
  auto m = bu::DecodeManifest(testsupport::readFile(manifestPath));
  ASSERT_TRUE(m);
  // Each call starts from a copy of the decoded manifest, so one set of limits does not leak into
  // the next. The limits are part of the file name, as in limited-db0autogen3.json, which keeps
  // the three files apart.
  auto limitTo = [&](const std::string& db, const std::string& rp, uint64_t shard) {
    bu::Manifest limited = *m;
    limited.Limited = true;
    limited.Database = db;
    limited.Policy = rp;
    limited.ShardID = shard;
    fs::path p = dir / ("limited-" + db + rp + std::to_string(shard) + ".json");
    EXPECT_FALSE(limited.Save(p.string()));
    return p.string();
  };
  const std::string toDB = limitTo("db0", "", 0);
  const std::string toRP = limitTo("db0", "autogen", 0);
  const std::string toShard = limitTo("db0", "autogen", 3);
  const std::string d = dir.string();

  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  // The first three options contradict what the manifest is limited to, and each message names the
  // directory, not the manifest file. The last case passes no argument at all.
  const std::vector<Case> refusals{
      {{"-full", "-db", "db1", toDB}, "restore: database 'db1' was not backed up in '" + d + "'\n"},
      {{"-full", "-rp", "other", toRP}, "restore: retention policy 'db0'.'other' was not backed up in '" + d + "'\n"},
      {{"-full", "-shard", "4", toShard}, "restore: shard '4' was not backed up in '" + d + "'\n"},
      // Without -full a file is no backup directory.
      {{toDB}, "restore: argument must be a directory unless -full is specified\n"},
      {{"-list", toDB}, "restore: argument must be a directory unless -full is specified\n"},
      {{}, "restore: manifest/directory is required\n"},
  };
  for (const Case& c : refusals) {
    Outcome o = list(c.words);
    EXPECT_EQ(o.status, 1) << c.err;
    EXPECT_EQ(o.err, c.err);
  }

  // A manifest limited to a database without a policy clears -rp: the
  // whole database is listed (and would be restored).
  Outcome cleared = list({"-full", "-list", "-rp", "autogen", toDB});
  EXPECT_EQ(cleared.status, 0) << cleared.err;
  // Compares the output up to the end of the line that contains "Database:", leaving out the table
  // below it. If that word is missing, both searches fail and the whole output is compared, so the
  // check fails and shows all of it.
  EXPECT_EQ(cleared.out.substr(0, cleared.out.find('\n', cleared.out.find("Database:"))),
            "Using manifest: " + toDB + "\nDatabase:  db0");
  // Limited to a shard, the shard is in force whatever -shard said (0).
  Outcome toOne = list({"-full", "-list", toShard});
  EXPECT_EQ(toOne.status, 0) << toOne.err;
  // This heading belongs to the single-shard listing, so finding it shows that the manifest's
  // shard 3 chose the kind of listing.
  EXPECT_NE(toOne.out.find("Shard ID\tDatabase"), std::string::npos) << toOne.out;
  // Same policy as the manifest's: accepted.
  EXPECT_EQ(list({"-full", "-list", "-rp", "autogen", toRP}).status, 0);

  // Limited without a database: the one database of the backup is in force.
  fs::path single = freshDir("single");
  meta::Data only;
  only.Databases = std::vector<DatabaseInfo>{database("only", {policy("autogen", 1, {})})};
  bu::Manifest sm = writeBackup(single, kBaseName, only, {});
  // The database name stays empty while the limit is switched on, which leaves the command to take
  // the name from the metadata.
  sm.Limited = true;
  const std::string singlePath = (single / "limited.json").string();
  ASSERT_FALSE(sm.Save(singlePath));
  Outcome inForce = list({"-full", "-list", singlePath});
  EXPECT_EQ(inForce.status, 0) << inForce.err;
  // Searching backwards from position 0 can match only at the start, so this is a test for a
  // prefix.
  EXPECT_EQ(inForce.out.rfind("Using manifest: " + singlePath + "\nDatabase:  only\nRetention Policy\t", 0), 0u)
      << inForce.out;
}

TEST_F(Listing, ADirectoryMergesItsRunsAndFullReadsOne) {
  // Two runs: the first has shards 1 and 2, the second a newer copy of 2
  // and shard 3.
  meta::Data d;
  // Both runs store this same metadata with all three shards, although each run has files for only
  // two of them.
  d.Databases = std::vector<DatabaseInfo>{database(
      "db0", {policy("autogen", 1, {group(1, 0, 1, {shard(1, {1}), shard(2, {1}), shard(3, {1})})})})};
  fs::path dir = freshDir("runs");
  writeBackup(dir, "20210101T000000Z", d,
              {shardFile("db0", "autogen", 1, std::string(10, 'a')), shardFile("db0", "autogen", 2, std::string(20, 'b'))});
  bu::Manifest second = writeBackup(dir, "20210102T000000Z", d,
                                    {shardFile("db0", "autogen", 2, std::string(25, 'B')),
                                     shardFile("db0", "autogen", 3, std::string(30, 'c'))});
  for (auto& e : second.Files) e.LastModified = 2;
  // Saves over the manifest that writeBackup left for the second run; without this the changed
  // modification times would exist only in memory.
  ASSERT_FALSE(second.Save((dir / bu::ManifestFileName("20210102T000000Z")).string()));
  auto sizes = [](const std::string& out) {
    std::string rows;
    // The last cell of each shard row of the policy listing.
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      // Shard rows start with the group ID, which is 1 throughout this backup, so the prefix skips
      // headings and rules. A row ending in a tab and 25 adds "25 " to the result.
      if (line.rfind("1\t\t", 0) == 0) rows += line.substr(line.rfind('\t') + 1) + " ";
    }
    return rows;
  };
  Outcome merged = list({"-list", "-db", "db0", "-rp", "autogen", dir.string()});
  ASSERT_EQ(merged.status, 0) << merged.err;
  EXPECT_NE(merged.out.find("Using meta backup: 20210102T000000Z.meta\n"), std::string::npos);
  // Shard 1 comes from the first run and shard 3 from the second. Shard 2 is in both, and 25
  // rather than 20 shows that the newer copy won.
  EXPECT_EQ(sizes(merged.out), "10 25 30 ");
  Outcome one = list({"-full", "-list", "-db", "db0", "-rp", "autogen",
                      (dir / bu::ManifestFileName("20210101T000000Z")).string()});
  ASSERT_EQ(one.status, 0) << one.err;
  // Read alone, the first run gives its own 20 bytes for shard 2, and 0 for shard 3, which its
  // metadata knows but for which it has no file.
  EXPECT_EQ(sizes(one.out), "10 20 0 ");
}

TEST_F(Listing, UsageAndMalformedOptionsExitTwo) {
  // The text ends at the Options heading because the option descriptions go to standard error,
  // while this part goes to standard output.
  const std::string usage =
      "Usage: korvand-ctl restore [options] ( <manifest> | <directory> )\n"
      "    Restores data backed up from a cluster\n\n"
      "Arguments:\n"
      "    <manifest> specifies the file to use. (only when -full is used)\n"
      "    <directory> specifies the directory where incremental backups were saved.\n"
      "\nOptions:\n";
  Outcome help = list({"-h"});
  EXPECT_EQ(help.status, 2);
  EXPECT_EQ(help.out, usage);
  // Each description is searched for separately, so neither the order of the options nor other
  // text around them is fixed by this test.
  for (const char* line : {
           "  -db string\n    \tDatabase to restore, if more than one in backup\n",
           "  -full\n    \tPerform a restore from a full backup\n",
           "  -list\n    \tList the contents of the backup\n",
           "  -newdb string\n    \tChange database name when restoring, requires '-db'\n",
           "  -newrf int\n    \tNew replication factor used during restore, capped to cluster size\n",
           "  -newrp string\n    \tChange retention policy name when restoring, requires '-rp'\n",
           "  -rp string\n    \tRetention policy to restore, if more than one in backup\n",
           "  -shard uint\n    \tShard ID to restore\n",
       }) {
    EXPECT_NE(help.err.find(line), std::string::npos) << line << "in\n" << help.err;
  }
  // The argument names no existing directory, yet the complaint is about the number: options are
  // parsed before the argument is examined. The exit status is 2 here, against 1 for the refusals
  // in the other tests.
  Outcome bad = list({"-newrf", "many", "dir"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, usage);
  // Only the first line is compared, so further text after the parse error is allowed.
  EXPECT_EQ(bad.err.substr(0, bad.err.find('\n')), "invalid value \"many\" for flag -newrf: parse error");
}

}  // namespace
}  // namespace korvand::restore_test
