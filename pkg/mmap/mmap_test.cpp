/*
 * Checks file mappings against real files in a scratch directory, and the block allocator both
 * directly and through a vector. The mapping tests look at the view, the reported size and the
 * error text. Released large blocks may be kept, so one block test can be handed what another has
 * freed and must not count on fresh memory.
 */
#include "pkg/mmap/mmap.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "pkg/mmap/large.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace korvand::mmap {
namespace {

// The directory is made before each test and removed with its files afterwards; the process id in
// its name keeps simultaneous runs apart.
class MapTest : public ::testing::Test {
 protected:
  std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / ("mmap." + std::to_string(::getpid()));
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string write(const std::string& name, const std::string& body) {
    auto path = (dir / name).string();
    std::ofstream(path, std::ios::binary) << body;
    return path;
  }
};

TEST_F(MapTest, WholeFileAndPrefix) {
  auto path = write("f", "hello, mapping");
  // Starts at a size no file has, so a Map that stored none would show.
  int64_t fileSize = -1;
  auto whole = Map(path, 0, &fileSize);
  ASSERT_TRUE(whole.has_value()) << whole.error().text();
  EXPECT_EQ(*whole, "hello, mapping");
  EXPECT_EQ(fileSize, 14);
  auto prefix = Map(path, 5);
  ASSERT_TRUE(prefix.has_value());
  EXPECT_EQ(*prefix, "hello");
  EXPECT_TRUE(Unmap(*whole).ok());
  EXPECT_TRUE(Unmap(*prefix).ok());
}

TEST_F(MapTest, EmptyFileGivesNullViewAndNoError) {
  auto path = write("empty", "");
  int64_t fileSize = -1;
  // Map returns before it uses the 4096; mapping that much would give a view wholly past the
  // file's end.
  auto view = Map(path, 4096, &fileSize);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->data(), nullptr);
  EXPECT_EQ(fileSize, 0);
  EXPECT_TRUE(Unmap(*view).ok());
}

TEST_F(MapTest, MissingFileFailsWithThePath) {
  auto view = Map((dir / "missing").string(), 0);
  ASSERT_FALSE(view.has_value());
  EXPECT_NE(view.error().text().find("missing"), std::string_view::npos);
}

TEST_F(MapTest, MappingSeesLaterWritesToTheFile) {
  auto path = write("grow", std::string(8, '\0'));
  auto view = Map(path, 0);
  ASSERT_TRUE(view.has_value());
  {
    // Opening with in as well as out keeps the 8 bytes; out alone would truncate the file under
    // the mapping. The end of the block closes the stream, which flushes the byte before it is
    // read back.
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(3);
    f << 'x';
  }
  EXPECT_EQ((*view)[3], 'x');
  EXPECT_TRUE(Unmap(*view).ok());
}

TEST(LargeBlocks, ZeroedWritableAndReleased) {
  // Both sides of the huge-page threshold, and sizes that are not a
  // multiple of a page or of a huge page.
  for (const std::size_t bytes : {std::size_t{0}, std::size_t{1}, LargeBlockThreshold - 1, LargeBlockThreshold,
                                  std::size_t{(2 << 20) + 3}, std::size_t{5 << 20}}) {
    SCOPED_TRACE(bytes);
    auto* block = static_cast<unsigned char*>(AllocateZeroed(bytes));
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(std::all_of(block, block + bytes, [](unsigned char c) { return c == 0; }));
    std::fill(block, block + bytes, 0xab);  // every byte is writable
    if (bytes >= LargeBlockThreshold) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % (2 << 20), 0u);
    }
    ReleaseBlock(block, bytes);
  }
}

TEST(LargeBlocks, AReusedBlockComesBackZeroedWhenZeroedMemoryIsAsked) {
  // Released dirty, the block is kept and handed out again: a zeroed
  // allocation must not see what its last user wrote, to its last byte.
  const std::size_t bytes = LargeBlockThreshold + 5;
  // 65541 bytes count as a large block, so the span is whole huge pages; the tests below also
  // dirty and check the part beyond the requested size.
  const std::size_t spans = AllocatedSize(bytes);
  ASSERT_GE(spans, bytes);
  std::vector<unsigned char*> dirty;
  // All four are held at once, so they are distinct and all dirty before the first release.
  for (int i = 0; i < 4; ++i) {
    auto* block = static_cast<unsigned char*>(AllocateUninitialized(bytes));
    ASSERT_NE(block, nullptr);
    std::fill(block, block + spans, 0xcd);
    dirty.push_back(block);
  }
  for (unsigned char* block : dirty) ReleaseBlock(block, bytes);
  for (int i = 0; i < 4; ++i) {
    auto* block = static_cast<unsigned char*>(AllocateZeroed(bytes));
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(std::all_of(block, block + spans, [](unsigned char c) { return c == 0; }));
    // The list now holds the new blocks; the old pointers were released above and must not be
    // freed again.
    dirty[i] = block;
  }
  for (unsigned char* block : dirty) ReleaseBlock(block, bytes);
}

TEST(LargeBlocks, ReleasingPastTheRetainedLimitStillFreesEveryBlock) {
  // More than the retained bytes at once: the surplus is unmapped, and
  // every block handed out afterwards is usable.
  const std::size_t bytes = 4 << 20;
  std::vector<void*> blocks;
  // held runs from 0 to 128 MiB in steps of 4 MiB: 33 blocks, 132 MiB, about twice what may be
  // kept.
  for (std::size_t held = 0; held <= 2 * RetainedLargeBytes; held += bytes) {
    blocks.push_back(AllocateUninitialized(bytes));
    ASSERT_NE(blocks.back(), nullptr);
  }
  for (void* block : blocks) ReleaseBlock(block, bytes);
  for (void*& block : blocks) {
    block = AllocateZeroed(bytes);
    ASSERT_NE(block, nullptr);
    static_cast<unsigned char*>(block)[bytes - 1] = 1;
  }
  for (void* block : blocks) ReleaseBlock(block, bytes);
}

TEST(LargeBlocks, VectorsGrowThroughTheAllocator) {
  std::vector<uint64_t, LargeAllocator<uint64_t>> values;
  // With no reserve, the vector reallocates on its way to 2.4 MB, so its blocks go from below the
  // 64 KiB threshold (8192 elements) to above it, and each outgrown one is released.
  for (uint64_t i = 0; i < 300000; ++i) values.push_back(i * 7);
  for (uint64_t i = 0; i < values.size(); i += 997) ASSERT_EQ(values[i], i * 7);
  auto moved = std::move(values);
  EXPECT_EQ(moved.back(), 299999u * 7);
}

}  // namespace
}  // namespace korvand::mmap
