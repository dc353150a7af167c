/*
 * Tests the identity file against real directories. Each test gets a fresh scratch directory with
 * "meta" inside it, writes the old or damaged files it needs, and calls LoadNode, upgradeNodeFile
 * or establishNode on them. Refused upgrades are also checked for leaving "id" in place, since a
 * start that fails must be repeatable. The last tests inject write faults and power cuts into
 * Save.
 */
#include "cmd/korvand-meta/node/node.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "pkg/file/durable.h"
#include "pkg/file/testing/power_cut.h"
#include "tests/support/scratch_dir.h"

namespace korvand::cmd::korvand_meta::node {
namespace {

namespace fs = std::filesystem;

// A parent directory holding the meta directory "meta".
class NodeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (parent_ / "meta").string();
    fs::create_directory(dir_);
  }

  // The temporary stream closes at the end of the statement, so the bytes are in the file when put
  // returns. An existing file is replaced.
  void put(const std::string& name, std::string_view bytes) { std::ofstream(path(name), std::ios::binary) << bytes; }
  std::string read(const std::string& name) {
    std::ifstream in(path(name), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool exists(const std::string& name) { return fs::exists(path(name)); }
  std::string path(const std::string& name) { return (fs::path(dir_) / name).string(); }

  // Must stay before parent_, whose initializer reads it.
  testsupport::ScratchDir scratch_{"korvand-node"};
  fs::path parent_ = scratch_.path();
  std::string dir_;
};

TEST_F(NodeFiles, SaveWritesTheIdentityAloneAndLoadReadsIt) {
  ASSERT_FALSE((Node{dir_, 3}.Save()));
  EXPECT_EQ(read("node.json"), "{\"ID\":3}\n");
  auto node = LoadNode(dir_);
  ASSERT_TRUE(node) << node.error().text();
  EXPECT_EQ(node->ID, 3u);
  EXPECT_EQ(node->path, dir_);
}

TEST_F(NodeFiles, LoadAcceptsOtherKeysAndAnyCaseOfTheKey) {
  // The number is the largest a uint64_t holds, which shows that it is read without passing
  // through a signed or floating type.
  put("node.json", R"({"other":[1,2],"id":18446744073709551615})");
  auto node = LoadNode(dir_);
  ASSERT_TRUE(node) << node.error().text();
  EXPECT_EQ(node->ID, 18446744073709551615u);
}

TEST_F(NodeFiles, LoadFailures) {
  EXPECT_TRUE(LoadNode(dir_).error().is(ErrNotExist));
  // In turn: a negative number, a string in place of a number, an array in place of the object,
  // and text that breaks off.
  for (const char* bad : {"{\"ID\":-1}", "{\"ID\":\"3\"}", "[3]", "{\"ID\":"}) {
    put("node.json", bad);
    auto loaded = LoadNode(dir_);
    ASSERT_FALSE(loaded) << bad;
    // The refusal names the file to mend.
    EXPECT_NE(loaded.error().text().find(dir_ + "/node.json"), std::string_view::npos) << loaded.error().text();
  }
}

TEST_F(NodeFiles, NoFilesGiveIdentityZeroAndWriteNothing) {
  auto node = establishNode(dir_);
  ASSERT_TRUE(node) << node.error().text();
  EXPECT_EQ(node->ID, 0u);
  EXPECT_TRUE(fs::is_empty(dir_));
}

// ---- the "id" layout ----

TEST_F(NodeFiles, IdWithOnePeerBecomesNodeJson) {
  put("id", "7");
  put("peers.json", R"(["localhost:8089"])");
  auto node = establishNode(dir_);
  ASSERT_TRUE(node) << node.error().text();
  EXPECT_EQ(node->ID, 7u);
  EXPECT_EQ(read("node.json"), "{\"ID\":7}\n");
  EXPECT_FALSE(exists("id"));
}

TEST_F(NodeFiles, IdWithNullPeerListIsUpgraded) {
  // A null list skips the checks of type and count, so the upgrade goes ahead as it does for one
  // peer.
  put("id", "9");
  put("peers.json", "null");
  ASSERT_FALSE(upgradeNodeFile(dir_));
  EXPECT_EQ(read("node.json"), "{\"ID\":9}\n");
}

// The upgrade stops without an error when "peers.json" is missing. LoadNode then finds no
// "node.json", and the identity falls back to 0.
TEST_F(NodeFiles, IdWithoutPeersStaysAndIsNotUsed) {
  put("id", "7");
  auto node = establishNode(dir_);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->ID, 0u);
  EXPECT_TRUE(exists("id"));
  EXPECT_FALSE(exists("node.json"));
}

TEST_F(NodeFiles, EmptyIdIsIgnored) {
  put("id", "");
  // Two peers would be refused if the list were read, so success here shows that an empty "id"
  // ends the upgrade first.
  put("peers.json", R"(["a:1","b:2"])");
  EXPECT_FALSE(upgradeNodeFile(dir_));
  EXPECT_TRUE(exists("id"));
}

TEST_F(NodeFiles, IdWithLineEndFailsToParse) {
  put("id", "7\n");
  put("peers.json", R"(["a:1"])");
  auto node = establishNode(dir_);
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error().text(), "strconv.ParseUint: parsing \"7\\n\": invalid syntax");
  // Parsing comes before the save and the removal, so the old file survives the failure.
  EXPECT_TRUE(exists("id"));
}

TEST_F(NodeFiles, TwoPeersNeedSupportAndChangeNothing) {
  put("id", "7");
  put("peers.json", R"(["a:1","b:2"])");
  auto node = establishNode(dir_);
  ASSERT_FALSE(node);
  EXPECT_TRUE(node.error().is(ErrClusterUpgrade));
  EXPECT_TRUE(exists("id"));
  EXPECT_FALSE(exists("node.json"));
}

// The list has one entry, so the count is fine; it is the entry's type that is refused.
TEST_F(NodeFiles, MalformedPeerListFails) {
  put("id", "7");
  put("peers.json", R"([1])");
  EXPECT_FALSE(upgradeNodeFile(dir_).ok());
  EXPECT_TRUE(exists("id"));
}

// ---- the other old layouts ----

TEST_F(NodeFiles, MetaServersAreDroppedFromTheFile) {
  put("node.json", R"({"ID":4,"MetaServers":["a:8091","b:8091"]})");
  auto node = establishNode(dir_);
  ASSERT_TRUE(node) << node.error().text();
  EXPECT_EQ(node->ID, 4u);
  EXPECT_EQ(read("node.json"), "{\"ID\":4}\n");
}

TEST_F(NodeFiles, FileInTheParentReplacesTheOneInside) {
  put("node.json", R"({"ID":1})");
  std::ofstream(parent_ / "node.json") << R"({"ID":5})";
  auto node = establishNode(dir_);
  ASSERT_TRUE(node) << node.error().text();
  EXPECT_EQ(node->ID, 5u);
  EXPECT_FALSE(fs::exists(parent_ / "node.json"));
  // The text has no line end, which Save would have added: the file was moved as it stood, not
  // rewritten.
  EXPECT_EQ(read("node.json"), R"({"ID":5})");
}

// ---- a failed save ----

TEST_F(NodeFiles, FailedSaveKeepsTheOldFile) {
  ASSERT_FALSE((Node{dir_, 1}.Save()));
  for (auto step : {file::Step::Write, file::Step::Sync, file::Step::Rename}) {
    // Fails only the chosen step with EIO; 0 lets the others proceed. The fault lasts for one pass
    // of the loop, so each step is tried alone.
    file::ScopedFault fault([step](file::Step s, const std::string&, std::size_t&) { return s == step ? EIO : 0; });
    EXPECT_FALSE((Node{dir_, 2}.Save().ok()));
    EXPECT_EQ(read("node.json"), "{\"ID\":1}\n");
  }
}

// The power goes at each sync point of two saves in turn: the node comes
// back with the identity saved last before the cut or a later one, never
// with a file that does not load.
TEST_F(NodeFiles, APowerCutAtAnySyncPointKeepsTheLastSavedIdentity) {
  bool frozen = true;
  // Two saves reach four sync points, so k from 1 to 4 freezes the disk. At k = 5 nothing freezes,
  // and that pass ends the loop.
  for (uint64_t k = 1; frozen; ++k) {
    SCOPED_TRACE(k);
    // Sets the starting identity before the power cut is armed, so its own syncs are not counted.
    ASSERT_FALSE((Node{dir_, 1}.Save()));
    file::testing::PowerCut power(parent_.string());
    power.freezeAt(k);
    uint64_t saved = 1;
    for (uint64_t id : {2, 3}) {
      // A save counts only if it succeeded before the freeze. With the cut at k = 3, the save of 2
      // is complete and the save of 3 is interrupted, so 2 or 3 may come back but not 1.
      if (!Node{dir_, id}.Save() && !power.frozen()) saved = id;
    }
    frozen = power.frozen();
    ASSERT_FALSE(power.cut());
    auto loaded = LoadNode(dir_);
    ASSERT_TRUE(loaded) << loaded.error().str();
    EXPECT_GE(loaded->ID, saved);
    EXPECT_LE(loaded->ID, 3u);
    if (!frozen) {
      EXPECT_EQ(k, 5u) << "two saves: a sync of the new file and one of the directory each";
    }
  }
}

}  // namespace
}  // namespace korvand::cmd::korvand_meta::node
