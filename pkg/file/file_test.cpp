/*
 * Tests directory flushing, whole-file reads and path joining, the first two against real files.
 * The fixture gives each test a directory named after it and removes it afterwards. Refusals a
 * file system will not produce on demand are injected with a ScopedFault.
 */
#include "pkg/file/file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace korvand::file {
namespace {

class SyncDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("syncdir_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(SyncDirTest, FlushesAnExistingDirectory) { EXPECT_TRUE(SyncDir(dir_.string()).ok()); }

TEST_F(SyncDirTest, MissingDirectoryFailsAtOpen) {
  Error err = SyncDir((dir_ / "absent").string());
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.str(), "open " + (dir_ / "absent").string() + ": No such file or directory");
}

// Some file systems refuse to flush a directory with EINVAL; that is no
// failure. Any other refusal is.
TEST_F(SyncDirTest, FlushRefusalsOtherThanInvalidArgumentFail) {
  struct Case {
    int errnum;
    bool ok;
  };
  for (Case c : {Case{EINVAL, true}, Case{EIO, false}, Case{EROFS, false}}) {
    ScopedFault fault([&](Step step, const std::string& name, std::size_t&) {
      // Only this directory's flush is refused; 0 lets other steps go ahead.
      return step == Step::SyncDir && name == dir_.string() ? c.errnum : 0;
    });
    Error err = SyncDir(dir_.string());
    EXPECT_EQ(err.ok(), c.ok) << c.errnum << ": " << err.str();
    if (!c.ok) {
      EXPECT_EQ(err.str(), "sync " + dir_.string() + ": " + std::strerror(c.errnum));
    }
  }
}

TEST_F(SyncDirTest, ReadFileIfExistsTellsAMissingFileFromAFailure) {
  const std::string path = (dir_ / "data").string();
  // The outer Result tells whether the read worked, the inner optional whether there was a file.
  auto missing = ReadFileIfExists(path);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  // The explicit length 2 keeps the leading zero byte, at which a C string would end. The 100002
  // bytes need more than one round of the 65536-byte buffer.
  const std::string bytes = std::string("\x00\x06", 2) + std::string(100000, 'x');  // past one read buffer
  std::ofstream(path, std::ios::binary) << bytes;
  auto read = ReadFileIfExists(path);
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ(**read, bytes);

  // A directory can be opened read-only, so the failure comes from read and takes the branch that
  // closes the descriptor first.
  auto directory = ReadFileIfExists(dir_.string());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().str(), "read " + dir_.string() + ": Is a directory");
}

TEST(Join, PutsOneSlashBetween) {
  EXPECT_EQ(Join("/var/lib/meta", "node.json"), "/var/lib/meta/node.json");
  EXPECT_EQ(Join("/var/lib/meta/", "node.json"), "/var/lib/meta/node.json");
  EXPECT_EQ(Join("", "node.json"), "node.json");
  EXPECT_EQ(Join("/", "node.json"), "/node.json");
  // The name is appended as it stands, slashes included.
  EXPECT_EQ(Join("backups", "a/b.manifest"), "backups/a/b.manifest");
}

}  // namespace
}  // namespace korvand::file
