/*
 * Checks that a scratch directory lives exactly as long as its object, that files keep their
 * bytes, and that polling ends both on success and at its limit.
 */
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace korvand::testsupport {
namespace {

TEST(ScratchDir, HoldsFilesAndGoesWithThem) {
  std::string root;
  {
    ScratchDir dir("korvand-support");
    root = dir.path().string();
    EXPECT_TRUE(std::filesystem::is_directory(root));
    // The zero byte in the middle shows that length, not a terminator, decides what is written and
    // read back.
    std::string written = dir.write("a.txt", std::string("x\0y", 3));
    EXPECT_EQ(written, dir / "a.txt");
    EXPECT_EQ(dir.read("a.txt"), std::string("x\0y", 3));
    EXPECT_EQ(readFile(written), std::string("x\0y", 3));
    EXPECT_EQ(dir.read("missing"), "");
    // The same prefix must still give a second, distinct directory.
    ScratchDir other("korvand-support");
    EXPECT_NE(other.path(), root);
  }
  EXPECT_FALSE(std::filesystem::exists(root));
}

TEST(WaitUntil, ReturnsOnceTheConditionHoldsAndGivesUpAtTheLimit) {
  std::atomic<bool> flag = false;
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    flag = true;
  });
  // The limit is far longer than the setter's 30 ms, so a slow machine does not fail the test; a
  // normal run returns soon after the flag changes.
  EXPECT_TRUE(waitUntil([&] { return flag.load(); }, std::chrono::seconds(30)));
  setter.join();
  EXPECT_FALSE(waitUntil([] { return false; }, std::chrono::milliseconds(20)));
}

}  // namespace
}  // namespace korvand::testsupport
