#include "pkg/mmap/mmap.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace korvand::mmap {
namespace {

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
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(3);
    f << 'x';
  }
  EXPECT_EQ((*view)[3], 'x');
  EXPECT_TRUE(Unmap(*view).ok());
}

}  // namespace
}  // namespace korvand::mmap
