#include "pkg/file/durable.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/file/file.h"
#include "tests/support/scratch_dir.h"

namespace korvand::file {
namespace {

namespace fs = std::filesystem;

class DurableTest : public ::testing::Test {
 protected:
  testsupport::ScratchDir scratch_{"korvand-durable"};
  std::string dir_ = scratch_.path().string();
};

// Want of space is told apart by its identity, whatever the step; other
// failures carry none. Every text names the step's operation and the path.
TEST_F(DurableTest, FailuresNameTheOperationAndWantOfSpaceIsKnown) {
  const std::string path = dir_ + "/f";
  struct Case {
    Step step;
    int errnum;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Step::Open, ENOSPC, "create " + path + ": No space left on device"},
      {Step::Write, EDQUOT, "write " + path + ": Disk quota exceeded"},
      {Step::Sync, EIO, "sync " + path + ": Input/output error"},
      {Step::Close, ENOSPC, "close " + path + ": No space left on device"},
  };
  for (const Case& c : cases) {
    ScopedFault fault([&](Step step, const std::string&, std::size_t&) { return step == c.step ? c.errnum : 0; });
    Error err = WriteFileSynced(path, "data");
    EXPECT_EQ(err.str(), c.text);
    EXPECT_EQ(err.is(ErrNoSpace), c.errnum == ENOSPC || c.errnum == EDQUOT) << c.text;
  }
}

// A hook that lowers the bytes of a write lets that many reach the file
// before the failure, and the caller learns how many did.
TEST_F(DurableTest, AShortWriteLeavesWhatReachedTheFile) {
  const std::string path = dir_ + "/f";
  auto fd = Open(path, O_RDWR | O_CREAT);
  ASSERT_TRUE(fd) << fd.error().str();
  {
    ScopedFault fault([](Step step, const std::string&, std::size_t& bytes) {
      if (step != Step::Write) return 0;
      bytes = 3;
      return ENOSPC;
    });
    std::size_t written = 99;
    Error err = WriteAt(*fd, "abcdefgh", 2, path, &written);
    EXPECT_TRUE(err.is(ErrNoSpace)) << err.str();
    EXPECT_EQ(written, 3u);
  }
  ASSERT_FALSE(Close(*fd, path));
  EXPECT_EQ(*ReadFile(path), std::string("\0\0abc", 5));
}

// Every directory made is private and its name durable: the directory
// above it is synced after it is made, parents before children.
TEST_F(DurableTest, PrivateDirectoriesAreMadeDurably) {
  std::mutex mu;
  std::vector<std::pair<Step, std::string>> seen;
  ScopedFault fault([&](Step step, const std::string& path, std::size_t&) {
    std::lock_guard lock(mu);
    if (step == Step::MakeDir || step == Step::SyncDir) seen.emplace_back(step, path);
    return 0;
  });
  ASSERT_FALSE(MakePrivateDir(dir_ + "/a/b/"));
  std::vector<std::pair<Step, std::string>> want = {{Step::MakeDir, dir_ + "/a"},
                                                    {Step::SyncDir, dir_},
                                                    {Step::MakeDir, dir_ + "/a/b/"},
                                                    {Step::SyncDir, dir_ + "/a"}};
  EXPECT_EQ(seen, want);
  for (const std::string& d : {dir_ + "/a", dir_ + "/a/b"}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << d;
  }
  seen.clear();
  ASSERT_FALSE(MakePrivateDir(dir_ + "/a/b"));  // there already: nothing made, nothing synced
  EXPECT_TRUE(seen.empty());
  ASSERT_FALSE(WriteFileSynced(dir_ + "/plain", ""));
  EXPECT_EQ(MakePrivateDir(dir_ + "/plain").str(), "mkdir " + dir_ + "/plain: Not a directory");
}

TEST_F(DurableTest, RemovalsOfWhatIsNotThereSucceed) {
  EXPECT_FALSE(Remove(dir_ + "/none"));
  EXPECT_FALSE(RemoveAll(dir_ + "/none"));
  ASSERT_FALSE(MakePrivateDir(dir_ + "/t/u"));
  ASSERT_FALSE(WriteFileSynced(dir_ + "/t/u/f", "x"));
  ASSERT_FALSE(WriteFileSynced(dir_ + "/t/g", "y"));
  {
    ScopedFault fault([](Step step, const std::string& path, std::size_t&) {
      return step == Step::Remove && path.ends_with("/g") ? EACCES : 0;
    });
    EXPECT_EQ(RemoveAll(dir_ + "/t").str(), "remove " + dir_ + "/t/g: Permission denied");
  }
  EXPECT_FALSE(RemoveAll(dir_ + "/t"));
  EXPECT_FALSE(fs::exists(dir_ + "/t"));
}

TEST(ParentOf, IsTheDirectoryPart) {
  EXPECT_EQ(ParentOf("/a/b/c"), "/a/b");
  EXPECT_EQ(ParentOf("/a/b//c/"), "/a/b");
  EXPECT_EQ(ParentOf("/a"), "/");
  EXPECT_EQ(ParentOf("a"), ".");
  EXPECT_EQ(ParentOf("a/b"), "a");
}

}  // namespace
}  // namespace korvand::file
