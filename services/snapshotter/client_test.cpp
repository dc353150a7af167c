// The snapshot client against the fake data node's snapshot service.
#include "services/snapshotter/client.h"

#include <archive.h>
#include <archive_entry.h>

#include <sstream>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/iopool/iopool.h"
#include "tests/fakes/fake_data_node.h"

namespace korvand::services::snapshotter {
namespace {

using tests::fakes::FakeDataNode;
using tests::fakes::SnapshotRequest;

// Separate from the client's own encoder, so a mistake in the byte order there cannot cancel
// itself out in these tests.
std::string be64(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
  return out;
}

// A tar archive of (name, contents) entries, built in memory.
std::string tarOf(const std::vector<std::pair<std::string, std::string>>& entries) {
  // Headers, padding and contents together must fit into this 1 MiB.
  std::vector<char> out(1 << 20);
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& [name, contents] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0640);
    // A tar header states the size ahead of the data, so it has to be set before the header is
    // written.
    archive_entry_set_size(e, static_cast<la_int64_t>(contents.size()));
    // A fixed time, like the fixed mode above, lets the rename test check that both come through
    // unchanged.
    archive_entry_set_mtime(e, 1700000000, 0);
    archive_write_header(a, e);
    archive_write_data(a, contents.data(), contents.size());
    archive_entry_free(e);
  }
  // The close writes out what is still buffered along with the end of the archive, so `used` is
  // complete only after it.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(out.data(), used);
}

// A tar archive of one good file followed by `name`, a symbolic link to
// `target` (or a hard link when `hard`).
std::string tarWithLink(const std::string& name, const std::string& target, bool hard) {
  std::vector<char> out(1 << 20);
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "db/rp/12/good.tsm");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0640);
  archive_entry_set_size(e, 4);
  archive_write_header(a, e);
  archive_write_data(a, "good", 4);
  // Drops the first entry's fields, above all its size of 4: the link that follows has no data of
  // its own.
  archive_entry_clear(e);
  archive_entry_set_pathname(e, name.c_str());
  archive_entry_set_perm(e, 0777);
  if (hard) {
    // The entry looks like a regular file except for its link target, so it gets past a check of
    // the file type alone.
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_hardlink(e, target.c_str());
  } else {
    archive_entry_set_filetype(e, AE_IFLNK);
    archive_entry_set_symlink(e, target.c_str());
  }
  archive_write_header(a, e);
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  return std::string(out.data(), used);
}

// The parts of an archive entry that the tests compare after an upload.
struct Entry {
  std::string name;
  std::string contents;
  int perm = 0;
  int64_t mtime = 0;
};
// Stops at the first status other than ARCHIVE_OK, so a damaged archive shows up as missing
// entries; a caller should check the count before it looks at single entries.
std::vector<Entry> entriesOf(const std::string& tar) {
  std::vector<Entry> out;
  archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_memory(a, tar.data(), tar.size()), ARCHIVE_OK);
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    // The strings and numbers are copied out because the next header reuses the libarchive entry.
    Entry entry{archive_entry_pathname(e), "", static_cast<int>(archive_entry_perm(e)), archive_entry_mtime(e)};
    char buf[4096];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) entry.contents.append(buf, static_cast<size_t>(n));
    out.push_back(std::move(entry));
  }
  archive_read_free(a);
  return out;
}

// Each test gets its own pool, node and client. The order of the members matters: the node is
// built on the pool, the client needs the pool's executor and the node's address, and destruction
// runs the other way round.
class SnapshotClient : public ::testing::Test {
 protected:
  iopool::IoPool io{2};
  FakeDataNode node{io};
  Client client{io.executor(), node.addr()};

  // The callback keeps its own copy of the bytes, since it is called after this function has
  // returned.
  void answerWith(std::string bytes) {
    node.scriptSnapshot([bytes](const SnapshotRequest&) { return bytes; });
  }
};

TEST(Snapshotter, DecodeUintPairTakesExactlySixteenBytes) {
  // Two different numbers, so that swapped halves would be noticed.
  auto pair = decodeUintPair(be64(12) + be64(34));
  ASSERT_TRUE(pair);
  EXPECT_EQ(*pair, std::make_pair(uint64_t{12}, uint64_t{34}));
  // None, one too few and one too many: the length must be equal to 16, not merely enough.
  for (size_t length : {0, 15, 17}) {
    auto bad = decodeUintPair(std::string(length, '\1'));
    ASSERT_FALSE(bad) << length;
    EXPECT_EQ(bad.error().str(), "slice must have exactly 16 bytes");
  }
}

TEST(Snapshotter, CleanPathResolvesLikeALexicalPath) {
  // In "a//b/./c/" the doubled slash, the "." and the trailing slash add nothing. A surplus ".."
  // stays in the relative "a/../../b" but vanishes in the rooted "/../a", while "./" cancels down
  // to ".".
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},          {"a//b/./c/", "a/b/c"}, {"a/../../b", "../b"}, {"/../a", "/a"},
      {"a/b/..", "a"},    {"./", "."},            {"/", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

TEST_F(SnapshotClient, MetastoreBackupReadsTheDataAfterTheHeader) {
  meta::Data data;
  ASSERT_FALSE(data.CreateDatabase("db"));
  std::string encoded = data.MarshalBinary().value();
  // The announced length covers only `encoded`, so the tail must not reach the metadata decoder.
  answerWith(be64(kBackupMagicHeader) + be64(encoded.size()) + encoded + "trailing bytes are ignored");
  auto backup = client.MetastoreBackup();
  ASSERT_TRUE(backup) << backup.error().str();
  EXPECT_NE(backup->Database("db"), nullptr);
  auto requests = node.snapshotRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].type, RequestMetastoreBackup);
  // Comparing the whole text pins the order of the keys as well as the form of unset fields; only
  // Type is set for a backup.
  EXPECT_EQ(requests[0].json,
            R"({"Type":1,"BackupDatabase":"","RestoreDatabase":"","BackupRetentionPolicy":"",)"
            R"("RestoreRetentionPolicy":"","ShardID":0,"Since":"0001-01-01T00:00:00Z",)"
            R"("ExportStart":"0001-01-01T00:00:00Z","ExportEnd":"0001-01-01T00:00:00Z","UploadSize":0})");
}

TEST_F(SnapshotClient, MetastoreBackupRefusesBadAnswers) {
  // Each row gets one check further than the one before or fails it in another way. Eight bytes
  // cannot hold the header, "shorter than announced" promises 10 bytes and brings 3, and "not
  // metadata" has a correct header and length, so only the decoding can refuse it.
  struct Case {
    std::string name;
    std::string answer;
    std::string error;  // a prefix of the error
  } cases[] = {
      {"eight bytes", be64(kBackupMagicHeader), "metadata backup answer too short"},
      {"wrong magic", be64(7) + be64(0), "invalid metadata received"},
      {"shorter than announced", be64(kBackupMagicHeader) + be64(10) + "abc", "metadata backup answer too short"},
      {"not metadata", be64(kBackupMagicHeader) + be64(3) + "\xff\xff\xff", "unmarshal: "},
  };
  for (const Case& c : cases) {
    answerWith(c.answer);
    auto backup = client.MetastoreBackup();
    ASSERT_FALSE(backup) << c.name;
    // Only the start is compared, because the rest of some messages holds byte counts or the
    // decoder's own text.
    EXPECT_TRUE(backup.error().str().starts_with(c.error)) << c.name << ": " << backup.error().str();
  }
}

TEST_F(SnapshotClient, UpdateMetaSendsTheUploadAndReadsTheShardIDs) {
  // The count is the number of pairs, not of distinct old IDs: three pairs take 48 bytes after the
  // header, and 48 / 16 is 3, although the map ends up with two keys.
  answerWith(be64(kBackupMagicHeader) + be64(3) + be64(1) + be64(101) + be64(2) + be64(102) + be64(1) + be64(111));
  Request request;
  request.Type = 3;
  request.BackupDatabase = "db";
  // Has to match the ten characters of the upload, or UpdateMeta fails before it reads the answer.
  request.UploadSize = 10;
  std::istringstream upload("0123456789");
  auto ids = client.UpdateMeta(request, upload);
  ASSERT_TRUE(ids) << ids.error().str();
  // A later pair for the same old ID replaces the earlier one.
  EXPECT_EQ(*ids, (std::map<uint64_t, uint64_t>{{1, 111}, {2, 102}}));
  ASSERT_TRUE(node.waitForSnapshotRequests(1));
  SnapshotRequest received = node.snapshotRequests().at(0);
  EXPECT_EQ(received.type, 3);
  EXPECT_EQ(received.upload, "0123456789");
  EXPECT_NE(received.json.find(R"("BackupDatabase":"db")"), std::string::npos) << received.json;
}

TEST_F(SnapshotClient, UpdateMetaRefusals) {
  // The rows follow the order of the checks in UpdateMeta. The two upload rows also carry an
  // answer with a zero count, so their error text shows that the length is checked first. "count
  // and length disagree" has three numbers after the header, 24 bytes, which is no whole number of
  // pairs. In the last row 2^60 pairs of 16 bytes would be 2^64, which is 0 in 64 bits; the client
  // divides instead and compares 2^60 with 1.
  struct Case {
    std::string name;
    std::string upload;
    std::string answer;
    std::string error;
  } cases[] = {
      {"upload one byte short", "012345678", be64(kBackupMagicHeader) + be64(0),
       "error uploading file: err=<nil>, n=9, uploadSize: 10"},
      {"upload one byte long", "0123456789A", be64(kBackupMagicHeader) + be64(0),
       "error uploading file: err=<nil>, n=11, uploadSize: 10"},
      {"no answer", "0123456789", "", "updating metadata on korvand service failed: err=<nil>, n=0"},
      {"short answer", "0123456789", "short", "response too short to be a metadata update response: 5"},
      {"nothing changed, whatever the magic", "0123456789", be64(99) + be64(0),
       "DB metadata not changed. database may already exist"},
      {"wrong magic", "0123456789", be64(99) + be64(1) + be64(1) + be64(2),
       "Response did not contain the proper header tag"},
      {"count and length disagree", "0123456789", be64(kBackupMagicHeader) + be64(2) + be64(1) + be64(2) + be64(3),
       "expected an even number of integer pairs in update meta repsonse"},
      {"a count that would wrap", "0123456789",
       be64(kBackupMagicHeader) + be64(uint64_t{1} << 60) + be64(1) + be64(2),
       "expected an even number of integer pairs in update meta repsonse"},
  };
  for (const Case& c : cases) {
    answerWith(c.answer);
    Request request;
    request.Type = 3;
    // The same for each row, so uploads of 9 and 11 bytes miss it on either side.
    request.UploadSize = 10;
    std::istringstream upload(c.upload);
    auto ids = client.UpdateMeta(request, upload);
    ASSERT_FALSE(ids) << c.name;
    EXPECT_EQ(ids.error().str(), c.error) << c.name;
  }
}

TEST_F(SnapshotClient, UploadShardRenamesEveryEntryIntoTheNewShard) {
  // 3000 is not a multiple of tar's 512-byte block, so the comparison of contents also shows that
  // padding is not taken for data.
  std::string tsm(3000, 'x');
  std::istringstream archive(tarOf({{"db/rp/12/000000001-000000001.tsm", tsm}, {"db/rp/12/index/L0-1.tsl", "idx"}}));
  // The database is given and the policy left empty, so "rp" is taken from the first entry and the
  // new names start with "new/rp/34/". An Error that tests false means success.
  ASSERT_FALSE(client.UploadShard(12, 34, "new", "", archive));
  // UploadShard reads no answer and can return before the node has taken in the whole archive, so
  // the test has to wait for the request.
  ASSERT_TRUE(node.waitForSnapshotRequests(1));
  SnapshotRequest received = node.snapshotRequests().at(0);
  EXPECT_EQ(received.type, RequestShardUpload);
  EXPECT_EQ(received.shardID, 34u);
  std::vector<Entry> entries = entriesOf(received.upload);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "new/rp/34/000000001-000000001.tsm");
  EXPECT_EQ(entries[0].contents, tsm);
  EXPECT_EQ(entries[0].perm, 0640);
  EXPECT_EQ(entries[0].mtime, 1700000000);
  // Everything after the shard ID is kept, subdirectories included.
  EXPECT_EQ(entries[1].name, "new/rp/34/index/L0-1.tsl");
  EXPECT_EQ(entries[1].contents, "idx");
}

TEST_F(SnapshotClient, UploadShardRefusesBadEntriesBeforeSendingAnything) {
  // With new ID 34, the climbing rows clean to "../etc/passwd" and
  // "db/rp/13/000000001-000000001.tsm", neither of them below "db/rp/34". In the last row the
  // database ".." applies to each entry, so the good entry in front is already refused.
  struct Case {
    std::string name;
    std::string entry;
    std::string database;
    std::string error;  // a prefix
  } cases[] = {
      {"three parts", "db/rp/12", "", "error parsing file name from shard tarfile: db/rp/12"},
      {"climbs out of the shard", "db/rp/12/../../../../etc/passwd", "", "refusing shard tarfile entry"},
      {"climbs into another shard", "db/rp/12/../13/000000001-000000001.tsm", "", "refusing shard tarfile entry"},
      {"a database that is a path", "db/rp/12/file", "..", "refusing shard tarfile entry"},
  };
  for (const Case& c : cases) {
    // A good entry first: a refusal later in the archive must still leave
    // the data node with nothing.
    std::istringstream archive(tarOf({{"db/rp/12/good.tsm", "good"}, {c.entry, "bad"}}));
    Error err = client.UploadShard(12, 34, c.database, "", archive);
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(err.str().starts_with(c.error)) << c.name << ": " << err.str();
  }
  // Counted over all rows: the archive is checked before dialing, so not even a connection may
  // have been opened.
  EXPECT_EQ(node.connectionsAccepted(), 0u);
}

TEST_F(SnapshotClient, UploadShardRefusesLinks) {
  // The second row points at a file in the same shard and is refused all the same: what counts is
  // that the entry is a link, not where it leads.
  struct Case {
    std::string name;
    std::string entry;
    std::string target;
    bool hard;
  } cases[] = {
      {"symbolic link out of the shard", "db/rp/12/escape", "../../../../etc", false},
      {"symbolic link inside the shard", "db/rp/12/alias.tsm", "good.tsm", false},
      {"hard link", "db/rp/12/copy.tsm", "/etc/passwd", true},
  };
  for (const Case& c : cases) {
    std::istringstream archive(tarWithLink(c.entry, c.target, c.hard));
    Error err = client.UploadShard(12, 34, "", "", archive);
    ASSERT_TRUE(err) << c.name;
    // The full text names the link entry, which shows that the regular file in front of it was
    // accepted.
    EXPECT_EQ(err.str(), "refusing shard tarfile entry \"" + c.entry + "\": not a regular file or directory") << c.name;
  }
  EXPECT_EQ(node.connectionsAccepted(), 0u);
}

TEST_F(SnapshotClient, ConnectFailureIsReturned) {
  node.stop();
  // The two expectations are opposite because the return types are: a failed Result tests false,
  // while an Error that is set tests true.
  EXPECT_FALSE(client.MetastoreBackup());
  // This entry is acceptable, so the rewrite succeeds and the error has to come from dialing the
  // stopped node.
  std::istringstream archive(tarOf({{"db/rp/12/f", "x"}}));
  EXPECT_TRUE(client.UploadShard(12, 34, "", "", archive));
}

}  // namespace
}  // namespace korvand::services::snapshotter
