/*
 * Covers the manifest's JSON form, its name checks, its size and its saving, and also the counting
 * writer and the registration of the portable data message. Many cases start from fullRun, whose
 * exact text is pinned once and then reused for round trips and saves. Saving is tested through a
 * fixture with its own scratch directory, with faults injected step by step. An Error is true when
 * something failed, so ASSERT_FALSE on a Save means that it succeeded.
 */
#include "cmd/korvand/backup_util/manifest.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "cmd/korvand/backup_util/counting_writer.h"
#include "pkg/file/durable.h"
#include "tests/support/scratch_dir.h"

namespace korvand::cmd::backup_util {
namespace {

namespace fs = std::filesystem;

// The names hold <, > and & so that escaping in the JSON shows. The second entry has size 0 and a
// negative time, the value that WrappingUnixNanos gives for the zero time.
Manifest fullRun() {
  Manifest m;
  m.Meta = {"20210304T050607Z.meta", 120};
  m.Files.push_back({"db<1>&", "autogen", 7, "20210304T050607Z.s7.tar.gz", 10, 1614834367000000000});
  m.Files.push_back({"telegraf", "rp&", 12, "20210304T050607Z.s12.tar.gz", 0, -6795364578871345152});
  return m;
}

TEST(ManifestJSON, AFullRunIsWrittenByteForByte) {
  // Compared as raw text, because a round trip alone would not notice a change in key order,
  // indentation or escaping. The closing brace ends the text with no newline after it.
  EXPECT_EQ(fullRun().ToJSON(), R"({
  "meta": {
    "fileName": "20210304T050607Z.meta",
    "size": 120
  },
  "limited": false,
  "files": [
    {
      "database": "db\u003c1\u003e\u0026",
      "policy": "autogen",
      "shardID": 7,
      "fileName": "20210304T050607Z.s7.tar.gz",
      "size": 10,
      "lastModified": 1614834367000000000
    },
    {
      "database": "telegraf",
      "policy": "rp\u0026",
      "shardID": 12,
      "fileName": "20210304T050607Z.s12.tar.gz",
      "size": 0,
      "lastModified": -6795364578871345152
    }
  ]
})");
}

// A limited run that transferred nothing: its files are null and its
// limits follow, each only when set.
TEST(ManifestJSON, ALimitedRunWritesItsLimitsAndNullFiles) {
  Manifest m;
  m.Meta = {"20210304T050607Z.meta", 64};
  m.Limited = true;
  m.Database = "db";
  m.Policy = "rp";
  m.ShardID = 12;
  EXPECT_EQ(m.ToJSON(), R"({
  "meta": {
    "fileName": "20210304T050607Z.meta",
    "size": 64
  },
  "limited": true,
  "files": null,
  "database": "db",
  "policy": "rp",
  "shard_id": 12
})");
  m.Policy.clear();
  m.ShardID = 0;
  // With the policy and shard ID unset, the text from "files" on must end right after the
  // database, with no stray comma.
  EXPECT_EQ(m.ToJSON().substr(m.ToJSON().find("\"files\"")), "\"files\": null,\n  \"database\": \"db\"\n}");
}

TEST(ManifestJSON, ReadsBackWhatItWrites) {
  // Policy stays empty here, so one limit is left out of the JSON and must come back as empty. The
  // default manifest in the list below covers null files.
  Manifest limited = fullRun();
  limited.Limited = true;
  limited.Database = "db<1>&";
  limited.ShardID = 7;
  for (const Manifest& m : {fullRun(), limited, Manifest{}}) {
    Result<Manifest> back = DecodeManifest(m.ToJSON());
    ASSERT_TRUE(back) << back.error().str();
    EXPECT_EQ(*back, m);
  }
}

// Read as the decoder of records reads: keys regardless of case, unknown
// keys ignored, missing and null ones left zero, only the first value.
TEST(ManifestJSON, ReadingIsLenientAboutKeysAndStrictAboutKinds) {
  // One text exercises several rules: keys in odd case, an unknown key at both levels, a null
  // entry, and a second JSON value after the first.
  Result<Manifest> m = DecodeManifest(R"( {"META": {"FileName": "a.meta", "SIZE": 5}, "Limited": true,
      "files": [{"ShardId": 3, "FILENAME": "a.s3.tar.gz", "lastmodified": -1, "extra": [1]}, null],
      "unknown": {"x": 1}, "shard_ID": 9}  {"trailing": "value"})");
  ASSERT_TRUE(m) << m.error().str();
  EXPECT_EQ(m->Meta, (MetaEntry{"a.meta", 5}));
  EXPECT_TRUE(m->Limited);
  ASSERT_EQ(m->Files.size(), 2u);
  // Database, policy and size were absent from the text and stay zero; "ShardId" still matched
  // shardID.
  EXPECT_EQ(m->Files[0], (Entry{"", "", 3, "a.s3.tar.gz", 0, -1}));
  EXPECT_EQ(m->Files[1], Entry{});
  EXPECT_EQ(m->ShardID, 9u);

  m = DecodeManifest(R"({"meta": null, "files": null})");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, Manifest{});

  const std::pair<const char*, const char*> refused[] = {
      {"", "read manifest: unexpected end of JSON input"},
      {"{\"meta\": ", "read manifest: unexpected end of JSON input"},
      {"[1]", "read manifest: json: cannot unmarshal array into a value of type backup_util.Manifest"},
      {R"({"meta": "x.meta"})", R"(read manifest: json: cannot unmarshal string into field "meta" of type backup_util.MetaEntry)"},
      {R"({"files": {}})", R"(read manifest: json: cannot unmarshal object into field "files" of type []backup_util.Entry)"},
      {R"({"files": [7]})", R"(read manifest: json: cannot unmarshal number into field "files" of type backup_util.Entry)"},
      {R"({"files": [{"size": "10"}]})", "read manifest: json: cannot unmarshal string into field "},
      {R"({"limited": 1})", R"(read manifest: json: cannot unmarshal number 1 into field "limited" of type bool)"},
  };
  for (const auto& [text, want] : refused) {
    Result<Manifest> r = DecodeManifest(text);
    ASSERT_FALSE(r) << text;
    // rfind with position 0 matches only at the start, so this is a prefix test. It lets the
    // "size" case leave the rest of its message open.
    EXPECT_EQ(r.error().str().rfind(want, 0), 0u) << text << ": " << r.error().str();
  }

  // Members nobody reads are stepped over whatever they hold, but nesting
  // too deep is refused even there.
  std::string unknown = R"({"x": [)";
  // Each element ends with a comma, so the line after the loop adds one empty object to keep the
  // array valid.
  for (int i = 0; i < 10000; ++i) unknown += R"({"a": [0, "b"]},)";
  unknown += R"({}], "y": ")" + std::string(100000, 'y') + R"(", "meta": {"fileName": "b.meta"}})";
  m = DecodeManifest(unknown);
  ASSERT_TRUE(m) << m.error().str();
  EXPECT_EQ(m->Meta.FileName, "b.meta");
  // The brackets balance, which leaves the nesting as the only thing wrong with the text.
  const std::string deep = R"({"x": )" + std::string(10001, '[') + std::string(10001, ']') + "}";
  m = DecodeManifest(deep);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().str(), "read manifest: exceeded max depth");
}

// A crafted manifest must not make a restore read files outside the backup.
TEST(ManifestJSON, NamesThatReachOutsideTheDirectoryAreRefused) {
  // Each pair holds the raw name and the quoted form expected in the message. The last name gives
  // its length, 11 + 1 + 5 = 17, because a plain literal would end at the NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"../../etc/shadow", R"("../../etc/shadow")"},
      {"/etc/passwd", R"("/etc/passwd")"},
      {"sub/a.s1.tar.gz", R"("sub/a.s1.tar.gz")"},
      {"..", R"("..")"},
      {"a..b.tar.gz", R"("a..b.tar.gz")"},
      {std::string("a.s1.tar.gz\0.meta", 17), R"("a.s1.tar.gz\x00.meta")"},
  };
  for (const auto& [name, quoted] : cases) {
    Manifest asMeta;
    asMeta.Meta.FileName = name;
    Manifest asEntry;
    asEntry.Files.push_back({"db", "rp", 1, name, 1, 1});
    // Each name is tried as metadata and as a shard archive, since CheckFileNames tests the two
    // separately. Going through ToJSON also shows that the name survives escaping and that
    // DecodeManifest passes the same message on without a second prefix.
    for (const Manifest& m : {asMeta, asEntry}) {
      Error err = CheckFileNames(m);
      EXPECT_EQ(err.str(), "read manifest: invalid file name " + quoted);
      Result<Manifest> decoded = DecodeManifest(m.ToJSON());
      ASSERT_FALSE(decoded) << quoted;
      EXPECT_EQ(decoded.error().str(), err.str());
    }
  }
  Manifest plain = fullRun();
  plain.Files.push_back({"db", "rp", 2, "", 0, 0});  // an empty name stays inside the directory
  EXPECT_FALSE(CheckFileNames(plain));
}

TEST(ManifestSize, CountsTheMetadataAndEveryArchive) {
  Manifest m;
  m.Meta.Size = 120;
  // The second entry keeps size 0, so the total is 120 + 10 + 0 = 130.
  m.Files.resize(2);
  m.Files[0].Size = 10;
  EXPECT_EQ(m.Size(), 130);
  EXPECT_EQ(Manifest::Size(&m), 130);
  EXPECT_EQ(Manifest::Size(nullptr), 0);
  EXPECT_EQ(Entry::SizeOrZero(&m.Files[0]), 10);
  EXPECT_EQ(Entry::SizeOrZero(nullptr), 0);
}

// ---- saving ----

class ManifestSave : public ::testing::Test {
 protected:
  // Gives an empty string when the file cannot be opened, so a missing manifest shows up as a
  // mismatch.
  std::string contents() const {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Members are initialised in declaration order: scratch_ must come before dir_, and dir_ before
  // path_, as each is built from the one above.
  testsupport::ScratchDir scratch_{"korvand-manifest"};
  std::string dir_ = scratch_.path().string();
  std::string path_ = dir_ + "/20210304T050607Z.manifest";
};

TEST_F(ManifestSave, WritesAPrivateFileAndReplacesAnOldOne) {
  Manifest first;
  first.Meta = {"x.meta", 1};
  ASSERT_FALSE(first.Save(path_));
  const Manifest second = fullRun();
  ASSERT_FALSE(second.Save(path_));
  EXPECT_EQ(contents(), second.ToJSON());
  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A single directory entry shows that the temporary file was renamed and not left beside the
  // manifest.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// Whatever step fails, the manifest that was there stays whole: a torn
// manifest would break every later run in the directory.
TEST_F(ManifestSave, AFailedWriteSyncOrRenameLeavesTheOldManifest) {
  Manifest old;
  old.Meta = {"old.meta", 3};
  // Saved before any fault is set, so there is an old manifest to protect.
  ASSERT_FALSE(old.Save(path_));
  for (file::Step failing : {file::Step::Write, file::Step::Sync, file::Step::Rename}) {
    // Returning an errno fails that step and 0 lets it run. The fault lives for one round of the
    // loop, so the steps fail one at a time.
    file::ScopedFault fault([&](file::Step step, const std::string&, std::size_t&) { return step == failing ? ENOSPC : 0; });
    Error err = fullRun().Save(path_);
    ASSERT_TRUE(err);
    EXPECT_NE(err.str().find("No space left on device"), std::string::npos) << err.str();
    EXPECT_EQ(contents(), old.ToJSON());
    EXPECT_FALSE(fs::exists(path_ + ".tmp"));
  }
}

// ---- the counting sink ----

class LimitedSink final : public stream::Sink {
 public:
  explicit LimitedSink(std::size_t room) : room_(room) {}
  stream::Written write(std::string_view bytes) override {
    // Takes what still fits and reports that count together with the error, so a failed write can
    // still have accepted bytes.
    const std::size_t n = std::min(room_, bytes.size());
    room_ -= n;
    if (n < bytes.size()) return {n, Error::message("short write")};
    return {n, {}};
  }

 private:
  std::size_t room_;
};

// With room for 10, the writes of 6, 8 and 1 bytes are accepted as 6, 4 and 0. Total goes 6, 10,
// 10: it must add the accepted count, not the length offered.
TEST(CountingWriter, CountsWhatTheInnerSinkAcceptedEvenWhenItFails) {
  LimitedSink inner(10);
  CountingWriter counter(inner);
  stream::Written w = counter.write("123456");
  EXPECT_FALSE(w.error);
  EXPECT_EQ(counter.Total, 6);
  w = counter.write("abcdefgh");
  EXPECT_EQ(w.accepted, 4u);
  EXPECT_EQ(w.error.str(), "short write");
  EXPECT_EQ(counter.Total, 10);
  w = counter.write("z");
  EXPECT_EQ(w.accepted, 0u);
  EXPECT_TRUE(w.error);
  EXPECT_EQ(counter.Total, 10);
}

// The message type of the portable data is known to the registry by its
// full name wherever manifests are linked in.
TEST(PortableData, IsRegisteredUnderItsFullName) {
  namespace pb = google::protobuf;
  // Looked up by a string, so the test itself does not refer to the generated class and would not
  // pull its code in.
  const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName("backup_util.PortableData");
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->field_count(), 2);
  EXPECT_EQ(d->field(0)->name(), "Data");
  // Field numbers and types fix the protocol-buffer wire format; changing one would make existing
  // encoded data unreadable or misread.
  EXPECT_EQ(d->field(0)->number(), 1);
  EXPECT_EQ(d->field(0)->type(), pb::FieldDescriptor::TYPE_BYTES);
  EXPECT_TRUE(d->field(0)->is_required());
  EXPECT_EQ(d->field(1)->name(), "MaxNodeID");
  EXPECT_EQ(d->field(1)->number(), 2);
  EXPECT_EQ(d->field(1)->type(), pb::FieldDescriptor::TYPE_UINT64);
  EXPECT_TRUE(d->field(1)->is_required());
}

}  // namespace
}  // namespace korvand::cmd::backup_util
