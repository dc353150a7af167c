#include "cmd/korvand/backup_util/archive_check.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/scratch_dir.h"

namespace korvand::cmd::backup_util {
namespace {

namespace fs = std::filesystem;

// Runs `command` in a shell and returns what it wrote.
std::string output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[8192];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A directory of files of several kinds, archived by tar itself in the
// given format with one block per record, so that the archive ends right
// after its two end blocks.
class Archives : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "src" / "sub");
    std::ofstream(dir_ / "src" / "odd") << std::string(1000, 'o');
    std::ofstream(dir_ / "src" / "block") << std::string(512, 'b');
    std::ofstream(dir_ / "src" / "empty");
    std::ofstream(dir_ / "src" / "sub" / std::string(120, 'n')) << "long name";
    fs::create_symlink("odd", dir_ / "src" / "link");
    fs::create_hard_link(dir_ / "src" / "block", dir_ / "src" / "hard");
  }

  std::string tar(const std::string& format) const {
    return output("tar -b 1 --format=" + format + " -cf - -C '" + (dir_ / "src").string() + "' .");
  }

  testsupport::ScratchDir scratch_{"korvand-archive-check"};
  fs::path dir_ = scratch_.path();
};

Error checkWhole(std::string_view archive, size_t piece, std::string* passed = nullptr) {
  stream::StringSink sink;
  ArchiveCheck check(sink);
  for (size_t at = 0; at < archive.size(); at += piece) {
    if (Error err = check.write(archive.substr(at, piece)).error) return err;
  }
  if (passed) *passed = sink.data();
  return check.finish();
}

TEST_F(Archives, WholeArchivesPassUnchangedInPiecesOfAnySize) {
  for (const char* format : {"gnu", "ustar", "pax", "v7"}) {
    std::string archive = tar(format);
    ASSERT_GT(archive.size(), 4096u) << format;
    for (size_t piece : {size_t{1}, size_t{7}, size_t{512}, size_t{4099}, archive.size()}) {
      std::string passed;
      Error err = checkWhole(archive, piece, &passed);
      EXPECT_FALSE(err) << format << " " << piece << ": " << err.text();
      EXPECT_TRUE(passed == archive) << format << " " << piece;
    }
  }
  EXPECT_FALSE(checkWhole("", 1)) << "nothing at all is a shard without data";
}

// An archive cut at any byte before the end of its end blocks is refused,
// whatever the cut falls in: a header, an entry's data or padding, the end
// blocks.
TEST_F(Archives, EveryCutIsRefused) {
  for (const char* format : {"gnu", "pax"}) {
    std::string archive = tar(format);
    for (size_t cut = 1; cut < archive.size(); ++cut) {
      Error err = checkWhole(std::string_view(archive).substr(0, cut), 4096);
      ASSERT_TRUE(err) << format << " cut at " << cut;
      ASSERT_TRUE(err.text().starts_with("incomplete shard archive: ")) << err.text();
    }
  }
}

TEST_F(Archives, TheErrorSaysWhereTheArchiveStops) {
  std::string archive = tar("ustar");
  // The first entry is the directory ".", the next a file: find "odd" to cut inside its data.
  size_t odd = archive.find("./odd");
  ASSERT_NE(odd, std::string::npos);
  struct Case {
    size_t cut;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {100, "incomplete shard archive: it ends inside the header at byte 0"},
           {512, "incomplete shard archive: it ends at byte 512 without the end-of-archive blocks"},
           {odd + 512 + 300, "incomplete shard archive: entry \"./odd\" ends after 300 of its 1000 bytes"},
           {odd + 512 + 1010, "incomplete shard archive: it ends inside the padding of entry \"./odd\""},
           {archive.size() - 512, "incomplete shard archive: it ends at byte " +
                                      std::to_string(archive.size() - 512) + " without the end-of-archive blocks"},
       }) {
    Error err = checkWhole(std::string_view(archive).substr(0, c.cut), 512);
    EXPECT_EQ(err.text(), c.error) << c.cut;
  }
}

TEST_F(Archives, DamageIsRefusedAsItArrives) {
  std::string archive = tar("gnu");
  // A flipped byte in a header.
  std::string damaged = archive;
  damaged[10] ^= 0x20;
  stream::StringSink sink;
  ArchiveCheck check(sink);
  auto w = check.write(damaged);
  EXPECT_EQ(w.accepted, 0u);
  EXPECT_EQ(w.error.text(), "incomplete shard archive: the header at byte 0 fails its checksum");
  EXPECT_TRUE(sink.data().empty());

  // Bytes that are no tar at all, and one zero block before a header.
  EXPECT_EQ(checkWhole(std::string(2048, 'x'), 2048).text(),
            "incomplete shard archive: the header at byte 0 fails its checksum");
  EXPECT_EQ(checkWhole(std::string(512, '\0') + archive, 4096).text(),
            "incomplete shard archive: a lone zero block before byte 512");
}

TEST_F(Archives, PaddingAfterTheEndIsKeptUpToALimit) {
  std::string archive = tar("gnu");
  std::string passed;
  std::string padded = archive + std::string(ArchiveCheck::kTrailingLimit, '\0');
  EXPECT_FALSE(checkWhole(padded, 65536, &passed));
  EXPECT_EQ(passed.size(), padded.size());
  Error err = checkWhole(padded + '\0', 65536);
  EXPECT_EQ(err.text(),
            "shard download goes on past the end of its archive at byte " + std::to_string(archive.size()));
}

// A header made by hand, for what tar does not make of small files.
std::string header(std::string_view name, char type, std::string_view sizeField) {
  std::string h(512, '\0');
  h.replace(0, name.size(), name);
  h.replace(100, 7, "0000644");
  h.replace(124, sizeField.size(), sizeField);
  h[156] = type;
  h.replace(257, 6, std::string_view("ustar\0", 6));
  h.replace(263, 2, "00");
  h.replace(148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  char text[8];
  std::snprintf(text, sizeof text, "%06o", sum);
  h.replace(148, 7, std::string_view(text, 7));
  return h;
}

std::string padded(std::string data) {
  data.resize((data.size() + 511) / 512 * 512, '\0');
  return data;
}

TEST(ArchiveCheck, SizesFromExtendedHeadersAndBase256Fields) {
  const std::string end(1024, '\0');
  const std::string data(700, 'd');
  // An extended header's size replaces the next header's (written as 0,
  // as writers do for sizes octal cannot hold).
  const std::string record = "12 size=700\n";
  std::string pax = header("pax", 'x', "00000000014") + padded(record) + header("f", '0', "00000000000") +
                    padded(data) + end;
  EXPECT_FALSE(checkWhole(pax, 100)) << checkWhole(pax, 100).text();
  EXPECT_TRUE(checkWhole(pax.substr(0, pax.size() - 1024 - 100), 100));

  // Base 256: 0x80 then the size big-endian.
  std::string base256("\x80\0\0\0\0\0\0\0\0\0\x02\xbc", 12);
  std::string big = header("f", '0', base256) + padded(data) + end;
  EXPECT_FALSE(checkWhole(big, 512)) << checkWhole(big, 512).text();

  // A malformed extended record.
  std::string bad = header("pax", 'x', "00000000005") + padded("9 si\n") + header("f", '0', "00000000000") + end;
  EXPECT_EQ(checkWhole(bad, 512).text(), "incomplete shard archive: the extended header at byte 0: malformed record");
}

}  // namespace
}  // namespace korvand::cmd::backup_util
