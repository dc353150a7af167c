// A single korvand-meta node whose meta directory is a small tmpfs: the log
// fills the file system, the node refuses writes, a clean shutdown follows,
// and once there is room again every acknowledged write is there.
#include <sys/mount.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "meta/internal/meta.pb.h"
#include "tests/daemon/testing/meta_commands.h"

namespace korvand::daemon_test {
namespace {

namespace fs = std::filesystem;

// A tmpfs mounted on a directory for the object's lifetime (needs the right
// to mount, which root has).
class SmallFileSystem {
 public:
  SmallFileSystem(const fs::path& at, const std::string& size) : at_(at) {
    fs::create_directories(at);
    std::string options = "size=" + size + ",mode=0700";
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0) mounted_ = true;
    else error_ = std::strerror(errno);
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  bool resize(const std::string& size) {
    std::string options = "size=" + size + ",mode=0700";
    return ::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) == 0;
  }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string error_;
};

// A command the log stores at its full size but the state machine refuses
// (a continuous query of a database that does not exist): it fills the log
// without growing the metadata.
std::string bulkyRefusedCommand(size_t bytes) {
  pinternal::CreateContinuousQueryCommand payload;
  payload.set_database("no-such-database");
  payload.set_name("filler");
  payload.set_query(std::string(bytes, 'q'));
  auto encoded =
      meta::internal::encodeCommand(meta::internal::CommandType::CreateContinuousQueryCommand, std::nullopt, payload);
  EXPECT_TRUE(encoded) << encoded.error().text();
  return encoded.value_or("");
}

TEST(FullDisk, ACleanShutdownKeepsTheLogAndEveryAcknowledgedWriteComesBack) {
  testsupport::ScratchDir scratch;
  MetaProcess node(scratch.path() / "node", KORVAND_META_BINARY);
  // Three segments' worth: the log fills it within a few dozen bulky entries.
  SmallFileSystem disk(node.metaDir(), "12m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (" << disk.error() << ")";

  node.start(/*singleServer=*/true);
  ASSERT_TRUE(node.waitForPing(60s)) << node.stderrText();

  std::mutex mu;
  std::set<std::string> acknowledged;
  std::string refusal;
  for (int i = 0; i < 100; ++i) {
    std::string name = "early" + std::to_string(i);
    ASSERT_TRUE(execute(node, node.httpAddr(), createDatabase(name)));
    acknowledged.insert(name);
  }

  // Writers side by side until the disk refuses them, so that entries are
  // queued behind the write that fails when the shutdown comes.
  const std::string filler = bulkyRefusedCommand(128 << 10);
  std::atomic<bool> full{false};
  std::atomic<int> written{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 400 && !full; ++i) {
        (void)executeOn(node, node.httpAddr(), filler);
        std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
        CommandAnswer answer = executeOn(node, node.httpAddr(), createDatabase(name));
        std::lock_guard lock(mu);
        if (answer.acknowledged()) {
          acknowledged.insert(name);
          ++written;
        } else if (answer.error.find("raft log write failed") != std::string::npos) {
          refusal = answer.error;
          full = true;
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  ASSERT_TRUE(full) << "the disk never filled; " << written << " writes went through\n" << node.stderrText();
  // A writer whose entry was queued behind the failed write is told that
  // it may still be applied, not that it failed.
  EXPECT_NE(refusal.find("raft log write failed"), std::string::npos) << refusal;

  node.signal(SIGTERM);
  EXPECT_EQ(node.wait(40s), 0) << node.stderrText();

  ASSERT_TRUE(disk.resize("256m"));
  node.start(/*singleServer=*/true);
  ASSERT_TRUE(node.waitForPing(60s)) << node.stderrText();
  std::optional<std::set<std::string>> names;
  ASSERT_TRUE(waitUntil([&] { return (names = databasesOn(node)).has_value(); }, 30s)) << node.stderrText();
  std::vector<std::string> missing;
  std::set_difference(acknowledged.begin(), acknowledged.end(), names->begin(), names->end(),
                      std::back_inserter(missing));
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << acknowledged.size()
                               << " acknowledged writes are missing, the first " << missing.front() << "\n"
                               << node.stderrText();
  EXPECT_EQ(node.stderrText().find("removing invalid raft log entries"), std::string::npos) << node.stderrText();
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait(40s), 0);
}

}  // namespace
}  // namespace korvand::daemon_test
