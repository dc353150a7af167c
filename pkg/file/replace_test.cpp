/*
 * Tests replacing a file whole, writing and syncing single files, and streaming a file in pieces,
 * with failures injected step by step. The replace tests rest on one order: create, write, sync
 * and close the temporary file, rename it, then sync the directory. Up to the rename the old
 * contents must survive; after it the new ones are in place even when the call reports an error. A
 * hook returns an errno to fail a step, or 0 to let it run.
 */
#include "pkg/file/stream_file.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/file/durable.h"
#include "tests/support/scratch_dir.h"

namespace korvand::file {
namespace {

namespace fs = std::filesystem;

class ReplaceFileTest : public ::testing::Test {
 protected:
  // Reads through the standard library, so an installed fault hook has no say in it. A file that
  // cannot be opened reads as empty.
  std::string contents() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool tmpLeft() const { return fs::exists(path_ + ".tmp"); }

  testsupport::ScratchDir scratch_{"korvand-replace"};
  std::string dir_ = scratch_.path().string();
  std::string path_ = dir_ + "/peers.json";
};

TEST_F(ReplaceFileTest, ReplaceCreatesAndReplacesPrivately) {
  ASSERT_FALSE(ReplaceFile(path_, "first"));
  EXPECT_EQ(contents(), "first");
  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // 0600 gives group and others nothing, so a usual umask, which clears only their bits, leaves it
  // unchanged and the check can be exact.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Empty contents are a valid replacement and must not leave "first" in place.
  ASSERT_FALSE(ReplaceFile(path_, ""));
  EXPECT_EQ(contents(), "");
  ASSERT_FALSE(ReplaceFile(path_, std::string(1 << 20, 'x')));
  EXPECT_EQ(contents().size(), 1u << 20);
  EXPECT_FALSE(tmpLeft());
}

// A failure at any step before the rename keeps the old contents and leaves
// no temporary file behind; the error names the step and the file.
TEST_F(ReplaceFileTest, FailureBeforeTheRenameKeepsTheOldContents) {
  ASSERT_FALSE(ReplaceFile(path_, "old"));
  struct Case {
    Step step;
    const char* want;
  };
  const Case cases[] = {
      {Step::Open, "create "},
      {Step::Write, "write "},
      {Step::Sync, "sync "},
      {Step::Close, "close "},
      {Step::Rename, "rename "},
  };
  for (const auto& c : cases) {
    ScopedFault fault([&](Step step, const std::string&, std::size_t&) { return step == c.step ? EIO : 0; });
    Error err = ReplaceFile(path_, "new");
    ASSERT_TRUE(err) << c.want;
    // With position 0, rfind can match only at the start, so this checks a prefix.
    EXPECT_EQ(err.str().rfind(c.want, 0), 0u) << err.str();
    EXPECT_NE(err.str().find("Input/output error"), std::string::npos) << err.str();
    // Only a file that could not be made at all is told apart by identity.
    EXPECT_EQ(err.is(ErrCreate), c.step == Step::Open) << err.str();
    EXPECT_EQ(contents(), "old") << c.want;
    EXPECT_FALSE(tmpLeft()) << c.want;
  }
}

// Once renamed, the new contents are not rolled back; the error means that the new name may not
// outlast a crash.
TEST_F(ReplaceFileTest, DirectorySyncFailureIsReportedAfterTheRename) {
  ScopedFault fault([](Step step, const std::string&, std::size_t&) { return step == Step::SyncDir ? EIO : 0; });
  Error err = ReplaceFile(path_, "new");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.str(), "sync " + dir_ + ": Input/output error");
  EXPECT_EQ(contents(), "new");
}

TEST_F(ReplaceFileTest, InterruptedCallsAreRepeated) {
  std::vector<Step> seen;
  ScopedFault fault([&](Step step, const std::string&, std::size_t&) {
    seen.push_back(step);
    // Every other consultation is interrupted; the seam's answer to the
    // notes of durability is not heard.
    return seen.size() % 2 == 1 ? EINTR : 0;
  });
  ASSERT_FALSE(ReplaceFile(path_, "data"));
  EXPECT_EQ(contents(), "data");
  // Consultations 1 to 6 are Open, Write and Sync, each interrupted and then repeated. Durable is
  // the 7th and is answered EINTR, yet appears once. That makes Close the 8th, answered 0, while
  // Rename (9, 10) and SyncDir (11, 12) are repeated again.
  std::vector<Step> want = {Step::Open,   Step::Open,    Step::Write,   Step::Write, Step::Sync,
                            Step::Sync,   Step::Durable, Step::Close,   Step::Rename, Step::Rename,
                            Step::SyncDir, Step::SyncDir, Step::Durable};
  EXPECT_EQ(seen, want);
}

TEST_F(ReplaceFileTest, WriteFileAndSyncDirectoryReportMissingPlaces) {
  // Neither call makes the missing directory; the texts show where each one met it, at create for
  // the file and at open for the directory.
  EXPECT_EQ(WriteFileSynced(dir_ + "/none/state", "x").str(),
            "create " + dir_ + "/none/state: No such file or directory");
  EXPECT_EQ(SyncDir(dir_ + "/none").str(), "open " + dir_ + "/none: No such file or directory");
  ASSERT_FALSE(WriteFileSynced(path_, "abc", 0640));
  EXPECT_EQ(contents(), "abc");
  ASSERT_FALSE(SyncDir(dir_));
}

// A streamed file is written piece by piece under the same seam: each
// step's failure is reported with its step and file, and a closed file
// refuses more work.
TEST_F(ReplaceFileTest, StreamFileWritesSyncsAndClosesUnderTheSeam) {
  {
    auto f = StreamFile::create(path_, 0640);
    ASSERT_TRUE(f);
    ASSERT_FALSE(f->write("ab"));
    ASSERT_FALSE(f->write(std::string(1 << 20, 'c')));
    ASSERT_FALSE(f->sync());
    ASSERT_FALSE(f->close());
    // The first close gave up the descriptor, but the stream keeps its path for these messages.
    EXPECT_EQ(f->close().text(), "close " + path_ + ": file already closed");
    EXPECT_EQ(f->write("x").text(), "write " + path_ + ": file already closed");
  }
  // The second write continues after the first: 2 + 1048576 bytes.
  EXPECT_EQ(contents().size(), 2u + (1u << 20));
  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The umask can be read only by setting it, so the lambda sets 0 and puts the old mask back at
  // once. With 022 the expected mode stays 0640; with 077 it is 0600.
  EXPECT_EQ(st.st_mode & 0777, 0640u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());

  struct Case {
    Step step;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{Step::Open, "create " + path_ + ": No space left on device"},
                                         {Step::Write, "write " + path_ + ": No space left on device"},
                                         {Step::Sync, "sync " + path_ + ": No space left on device"},
                                         {Step::Close, "close " + path_ + ": No space left on device"}}) {
    ScopedFault fault([&](Step step, const std::string&, std::size_t&) { return step == c.step ? ENOSPC : 0; });
    auto f = StreamFile::create(path_);
    if (c.step == Step::Open) {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().text(), c.text);
      continue;
    }
    ASSERT_TRUE(f);
    Error err = f->write("data");
    // An Error is true when it holds a failure, so a later step runs only while none has failed,
    // and the first failure is the one compared. If close is skipped, the destructor closes the
    // file.
    if (!err) err = f->sync();
    if (!err) err = f->close();
    EXPECT_EQ(err.text(), c.text);
  }
  // Injecting EXDEV spares the test a second file system. The message names the source path, not
  // the target.
  ScopedFault fault([](Step step, const std::string&, std::size_t&) { return step == Step::Rename ? EXDEV : 0; });
  EXPECT_EQ(Rename(path_, path_ + ".2").text(), "rename " + path_ + ": Invalid cross-device link");
}

}  // namespace
}  // namespace korvand::file
