#include "meta/control/shard_transfer.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <gtest/gtest.h>

#include "logger/logger.h"
#include "logger/writer.h"
#include "meta/control/client.h"
#include "pkg/binaryutil/binaryutil.h"
#include "pkg/iopool/iopool.h"
#include "pkg/stream/stream.h"
#include "rpc/dial.h"
#include "rpc/records.h"
#include "rpc/types.h"
#include "tcp/conn.h"
#include "tests/support/network.h"
#include "tests/fakes/fake_data_node.h"

namespace korvand::meta::control {

// Shortens the client's limits so that a test need not wait a minute.
struct ShardTransferTestPeer {
  static ShardTransferLimits& limits(Client& c) { return c.transferLimits_; }
};

namespace {

using namespace std::chrono_literals;
using tests::fakes::FakeDataNode;
using tests::fakes::Received;
using tests::fakes::Reply;

// Bytes that differ from their neighbours, so a lost or repeated piece shows.
std::string pattern(size_t n) {
  std::string out(n, '\0');
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x);
  }
  return out;
}

// The error logger's lines.
struct CapturedLog {
  std::shared_ptr<logger::StringWriter> writer = std::make_shared<logger::StringWriter>();
  logger::Logger logger = logger::Logger::make(logger::Encoding::Logfmt, logger::Level::Info, writer);
};

// A data node stand-in on its own I/O pool, plain or TLS, and a client
// speaking to it in kind (certificates not checked: the test's are
// self-signed). Restores read the bytes their request announces.
class Transfer {
 public:
  explicit Transfer(bool tls, std::vector<ClientOption> extra = {}) {
    if (tls) serverTLS_ = testsupport::serverContext();
    node = std::make_unique<FakeDataNode>(io_, serverTLS_.get());
    node->rawInput(rpc::RestoreShardRequestMessage, [](const Received& r) {
      rpc::RestoreShardRequest request;
      return request.UnmarshalBinary(r.value).ok() ? request.Size : 0;
    });
    std::vector<ClientOption> options{WithTLS(std::nullopt, tls, true), WithErrorLogger(log.logger)};
    for (auto& option : extra) options.push_back(std::move(option));
    client.emplace(NewClient("127.0.0.1:1", std::move(options)));
  }
  ~Transfer() {
    client->Close();
    node->stop();
  }

  ShardTransferLimits& limits() { return ShardTransferTestPeer::limits(*client); }

  // The single-use requests of `type` the node has recorded.
  std::vector<Received> requests(rpc::MessageType type) const {
    std::vector<Received> out;
    for (const Received& r : node->received()) {
      if (r.type == type) out.push_back(r);
    }
    return out;
  }

  CapturedLog log;
  std::unique_ptr<FakeDataNode> node;
  std::optional<Client> client;

 private:
  iopool::IoPool io_{2};
  std::unique_ptr<boost::asio::ssl::context> serverTLS_;
};

// ---- Shard status ----

// A protocol-buffer varint field, for replies the record would never write.
std::string varintField(int field, uint64_t value) {
  std::string out(1, static_cast<char>(field << 3));
  binaryutil::appendUvarint(out, value);
  return out;
}

TEST(ShardStatus, RepliesGiveTheRecordOrTheNodesError) {
  const int64_t modified = 1'700'000'000'123'456'789;
  struct Case {
    const char* name;
    std::string reply;  // the reply's value
    uint64_t size;
    timeutil::Time lastModified;
    const char* error;  // null: success
  };
  const Case cases[] = {
      {"every field", varintField(2, 4096) + varintField(3, modified), 4096, timeutil::Time::fromUnixNanos(modified),
       nullptr},
      {"no time, no size", "", 0, {}, nullptr},
      {"time 0", varintField(2, 7) + varintField(3, 0), 7, {}, nullptr},
      {"negative time", varintField(3, static_cast<uint64_t>(int64_t{-5})), 0, {}, nullptr},
      {"empty error", std::string("\x0a\x00", 2), 0, {}, "shard status: "},
      {"node's error", std::string("\x0a\x0fshard not found"), 0, {}, "shard status: shard not found"},
      {"node's other error", std::string("\x0a\x0eshard is busy!"), 0, {}, "shard status: shard is busy!"},
  };
  Transfer t(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply;
    reply.value = c.reply;
    t.node->script(rpc::ShardStatusRequestMessage, reply);
    auto status = t.client->ShardStatus(t.node->addr(), 31);
    if (c.error) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().text(), c.error);
      // The node's text is the only sign that it has no such shard.
      EXPECT_EQ(isShardNotFound(status.error()), std::string_view(c.error).ends_with("shard not found"));
      continue;
    }
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(*status, (ShardStatus{.ID = 31, .LastModified = c.lastModified, .Size = c.size}));
    EXPECT_EQ(status->LastModified.isZero(), c.lastModified.isZero());
  }
  auto sent = t.node->received();
  ASSERT_FALSE(sent.empty());
  rpc::ShardStatusRequest request;
  ASSERT_FALSE(request.UnmarshalBinary(sent.back().value));
  EXPECT_EQ(request.ShardID, 31u);
}

TEST(ShardStatus, ASilentNodeFailsTheCallAtTheLimit) {
  Transfer t(false);
  t.limits().call = 200ms;
  t.node->script(rpc::ShardStatusRequestMessage, Reply::of(Reply::Action::Silent));
  auto status = t.client->ShardStatus(t.node->addr(), 1);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().text().starts_with("rpc error: ")) << status.error().text();
}

// ---- Backups: the snapshot request, then the download ----

TEST(BackupShard, AFailedSnapshotRequestIsRetriedAndTheLaterSuccessUsed) {
  Transfer t(false);
  const std::string archive = pattern(10'000);
  int attempts = 0;
  t.node->script(rpc::CreateShardSnapshotRequestMessage, [&attempts, &archive](const Received&) {
    if (++attempts == 1) return Reply::answer(rpc::CreateShardSnapshotResponse{.Err = Error::message("busy")});
    return Reply::answer(rpc::CreateShardSnapshotResponse{.Path = "/snap/7", .Size = archive.size()});
  });
  Reply download;
  download.noFrame = true;
  download.raw = archive;
  t.node->script(rpc::DownloadShardSnapshotRequestMessage, download);

  stream::StringSink sink;
  ASSERT_FALSE(t.client->BackupShard(t.node->addr(), 7, sink));
  EXPECT_EQ(sink.data(), archive);
  EXPECT_EQ(attempts, 2);

  rpc::CreateShardSnapshotRequest create;
  ASSERT_FALSE(create.UnmarshalBinary(t.node->received().front().value));
  EXPECT_EQ(create.ShardID, 7u);
  EXPECT_TRUE(create.SkipCacheOk);
  auto downloads = t.requests(rpc::DownloadShardSnapshotRequestMessage);
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].header, rpc::MuxHeaderRaw);
  rpc::DownloadShardSnapshotRequest asked;
  ASSERT_FALSE(asked.UnmarshalBinary(downloads[0].value));
  EXPECT_EQ(asked.ShardID, 7u);
  EXPECT_EQ(asked.Path, "/snap/7");  // the path of the success, not of the failure

  std::string log = t.log.writer->str();
  EXPECT_NE(log.find("Meta client error"), std::string::npos) << log;
  EXPECT_NE(log.find("create snapshot: busy"), std::string::npos) << log;
}

TEST(BackupShard, ASnapshotRequestThatKeepsFailingEndsInTheTimeoutWithTheNodesText) {
  Transfer t(false, {WithTimeout(300ms)});
  t.node->script(rpc::CreateShardSnapshotRequestMessage,
                 Reply::answer(rpc::CreateShardSnapshotResponse{.Err = Error::message("shard not found")}));
  stream::StringSink sink;
  Error err = t.client->BackupShard(t.node->addr(), 7, sink);
  EXPECT_TRUE(TimeoutError::is(err));
  EXPECT_EQ(err.text(), "operation timed out with error: create snapshot: shard not found");
  EXPECT_TRUE(isShardNotFound(err));  // through the retries that gave up
  EXPECT_GE(t.node->count(rpc::CreateShardSnapshotRequestMessage), 2u);
  EXPECT_EQ(t.node->count(rpc::DownloadShardSnapshotRequestMessage), 0u);
  EXPECT_TRUE(sink.data().empty());
}

class Download : public ::testing::TestWithParam<bool> {};

TEST_P(Download, TheArchiveArrivesAsSentAndMayNotFallShortOfTheAnnouncedSize) {
  const size_t MB = 1 << 20;
  struct Case {
    const char* name;
    size_t sent;        // bytes the node streams
    uint64_t announced;  // the snapshot reply's Size
    const char* error;  // null: success
    size_t kept;        // bytes the sink ends with
  };
  const Case cases[] = {
      {"empty", 0, 0, nullptr, 0},
      {"several MB, size unknown", 5 * MB + 3, 0, nullptr, 5 * MB + 3},
      {"several MB, size equal", 5 * MB + 3, 5 * MB + 3, nullptr, 5 * MB + 3},
      {"short with size", 1000, 5000, "short shard download: got 1000 of 5000 bytes", 1000},
      {"short with size 0", 1000, 0, nullptr, 1000},
      // A node may count its files' bytes, not the archive's: more than
      // announced is kept whole.
      {"longer than size", 3 * MB, 2 * MB + 1, nullptr, 3 * MB},
      {"one byte longer", 4097, 4096, nullptr, 4097},
  };
  Transfer t(GetParam());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string archive = pattern(c.sent);
    t.node->script(rpc::CreateShardSnapshotRequestMessage,
                   Reply::answer(rpc::CreateShardSnapshotResponse{.Path = "/p", .Size = c.announced}));
    Reply download;
    download.noFrame = true;
    download.raw = archive;
    t.node->script(rpc::DownloadShardSnapshotRequestMessage, download);
    stream::StringSink sink;
    Error err = t.client->BackupShard(t.node->addr(), 3, sink);
    if (c.error) {
      EXPECT_EQ(err.text(), c.error);
    } else {
      EXPECT_FALSE(err) << err.text();
    }
    ASSERT_EQ(sink.data().size(), c.kept);
    EXPECT_TRUE(sink.data() == archive.substr(0, c.kept));
  }
}

TEST_P(Download, ASilentNodeFailsAtTheIdleLimit) {
  Transfer t(GetParam());
  t.limits().downloadIdle = 200ms;
  t.node->script(rpc::CreateShardSnapshotRequestMessage, Reply::answer(rpc::CreateShardSnapshotResponse{.Path = "/p"}));
  t.node->script(rpc::DownloadShardSnapshotRequestMessage, Reply::of(Reply::Action::Silent));
  stream::StringSink sink;
  Error err = t.client->BackupShard(t.node->addr(), 3, sink);
  EXPECT_TRUE(err.is(tcp::ErrTimeout)) << err.text();
  EXPECT_EQ(err.text(), "i/o timeout");
}

// A node that keeps sending, a few bytes at a time, never falls silent long
// enough for the idle limit; the least rate ends the download, naming it.
TEST_P(Download, ATrickleEndsAtTheLeastRate) {
  Transfer t(GetParam());
  t.limits().rateWindow = 400ms;
  t.limits().minBytes = 64 << 10;
  t.node->script(rpc::CreateShardSnapshotRequestMessage, Reply::answer(rpc::CreateShardSnapshotResponse{.Path = "/p"}));
  Reply trickle;
  trickle.noFrame = true;
  trickle.raw = pattern(100);
  trickle.rawPiece = 10;
  trickle.rawEvery = 20ms;
  trickle.rawForever = true;
  t.node->script(rpc::DownloadShardSnapshotRequestMessage, trickle);
  stream::StringSink sink;
  auto start = std::chrono::steady_clock::now();
  Error err = t.client->BackupShard(t.node->addr(), 3, sink);
  EXPECT_TRUE(err.text().starts_with("shard download from " + t.node->addr() + ": ")) << err.text();
  EXPECT_TRUE(err.text().ends_with(", below the least of 65536")) << err.text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_GT(sink.data().size(), 0u);
}

// Takes its time over its first writes, as a compressor on a slow disk would.
class SlowSink final : public stream::Sink {
 public:
  stream::Written write(std::string_view bytes) override {
    if (slowWrites > 0) {
      --slowWrites;
      std::this_thread::sleep_for(1500ms);
    }
    return inner.write(bytes);
  }
  int slowWrites = 2;
  stream::StringSink inner;
};

TEST_P(Download, TheTimeTheSinkTakesIsNotTheNodesSilence) {
  Transfer t(GetParam());
  // Long enough for a loaded machine to keep the node's bytes coming (500 ms
  // was not, at a load of 47 on 8 cores), and shorter than each slow write;
  // the rate is judged over the node's time alone too.
  t.limits().downloadIdle = 1s;
  t.limits().rateWindow = 1s;
  const std::string archive = pattern(3 << 20);
  Reply download;
  download.noFrame = true;
  download.raw = archive;
  t.node->script(rpc::DownloadShardSnapshotRequestMessage, download);
  SlowSink sink;
  Error err = t.client->BackupShard(t.node->addr(), 3, sink);
  EXPECT_FALSE(err) << err.text();
  EXPECT_TRUE(sink.inner.data() == archive);
}

INSTANTIATE_TEST_SUITE_P(Transports, Download, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "TLS" : "TCP"; });

// Refuses every write: the sink's error comes back as it is.
class RefusingSink final : public stream::Sink {
 public:
  stream::Written write(std::string_view) override { return {0, Error::message("no space left on device")}; }
};

TEST(BackupShard, ASinkErrorIsReturnedUnchanged) {
  Transfer t(false);
  Reply download;
  download.noFrame = true;
  download.raw = pattern(100);
  t.node->script(rpc::DownloadShardSnapshotRequestMessage, download);
  RefusingSink sink;
  EXPECT_EQ(t.client->BackupShard(t.node->addr(), 3, sink).text(), "no space left on device");
}

// ---- Restores ----

// Gives its bytes, then fails the read that should report the end, as a
// decompressor does on a bad trailer.
class FailingAtTheEnd final : public stream::Source {
 public:
  explicit FailingAtTheEnd(std::string data) : data_(std::move(data)), view_(data_) {}
  Result<stream::Chunk> read(std::span<char> buffer) override {
    if (view_.empty()) return fail(Error::message("gzip: invalid checksum"));
    size_t n = std::min(buffer.size(), view_.size());
    std::copy_n(view_.data(), n, buffer.data());
    view_.remove_prefix(n);
    return stream::Chunk{n, false};
  }

 private:
  std::string data_;
  std::string_view view_;
};

class Restore : public ::testing::TestWithParam<bool> {};

TEST_P(Restore, TheRequestAndExactlyTheAnnouncedBytesArriveThenTheReplyIsRead) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{3 << 20} + 5}) {
    SCOPED_TRACE(size);
    Transfer t(GetParam());
    const std::string archive = pattern(size);
    stream::ViewSource source(archive);
    ASSERT_FALSE(t.client->RestoreShard(t.node->addr(), "db0", "rp0", 12, size, source));
    auto restores = t.requests(rpc::RestoreShardRequestMessage);
    ASSERT_EQ(restores.size(), 1u);
    EXPECT_EQ(restores[0].header, rpc::MuxHeaderRaw);
    rpc::RestoreShardRequest request;
    ASSERT_FALSE(request.UnmarshalBinary(restores[0].value));
    EXPECT_EQ(request.Database, "db0");
    EXPECT_EQ(request.Policy, "rp0");
    EXPECT_EQ(request.ShardID, 12u);
    EXPECT_EQ(request.Size, size);
    EXPECT_TRUE(restores[0].raw == archive);
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, Restore, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "TLS" : "TCP"; });

class RestoreRefused : public ::testing::TestWithParam<bool> {};

TEST_P(RestoreRefused, ASourceThatDoesNotEndAtTheSizeNeverGivesTheNodeAWholePayload) {
  const size_t big = (size_t{5} << 19) + 7;  // several pieces
  struct Case {
    const char* name;
    uint64_t size;
    std::function<std::unique_ptr<stream::Source>(const std::string&)> source;
    std::string data;
    const char* error;
  };
  auto view = [](const std::string& data) -> std::unique_ptr<stream::Source> {
    return std::make_unique<stream::ViewSource>(data);
  };
  auto failing = [](const std::string& data) -> std::unique_ptr<stream::Source> {
    return std::make_unique<FailingAtTheEnd>(data);
  };
  const Case cases[] = {
      {"short", 100, view, pattern(40), "write shard: EOF"},
      {"short, several pieces", big, view, pattern(big - 1), "write shard: EOF"},
      {"longer", 100, view, pattern(150), "write shard: source is longer than 100 bytes"},
      {"longer, several pieces", big, view, pattern(big + 1),
       "write shard: source is longer than 2621447 bytes"},
      {"longer than size 0", 0, view, pattern(1), "write shard: source is longer than 0 bytes"},
      {"final read fails", 100, failing, pattern(100), "write shard: gzip: invalid checksum"},
      {"final read fails, several pieces", big, failing, pattern(big), "write shard: gzip: invalid checksum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transfer t(GetParam());
    // The node never answers, so its reply cannot cut short what it reads; a
    // client that waited for one would fail at the reply limit instead.
    t.limits().restoreReply = 2s;
    t.node->script(rpc::RestoreShardRequestMessage, Reply::of(Reply::Action::Silent));
    auto source = c.source(c.data);
    Error err = t.client->RestoreShard(t.node->addr(), "db", "rp", 4, c.size, *source);
    EXPECT_EQ(err.text(), c.error);
    // Whatever reached the node is less than the whole payload; an empty
    // payload is whole with its frame, which must not go out then. The node
    // records a restore once it has read to the end of what came.
    (void)t.node->waitForRequests(1, 1s);
    t.node->stop();
    auto restores = t.requests(rpc::RestoreShardRequestMessage);
    if (c.size == 0) {
      EXPECT_TRUE(restores.empty());
    }
    for (const Received& r : restores) {
      EXPECT_LT(r.raw.size(), c.size);
      EXPECT_TRUE(r.raw == c.data.substr(0, r.raw.size()));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, RestoreRefused, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "TLS" : "TCP"; });

TEST(RestoreShard, ShortSourceErrorKeepsTheEndOfFileIdentity) {
  Transfer t(false);
  stream::ViewSource source("abc");
  Error err = t.client->RestoreShard(t.node->addr(), "db", "rp", 4, 10, source);
  EXPECT_TRUE(err.is(tcp::ErrEOF)) << err.text();
}

TEST(RestoreShard, TheRepliesOfTheNode) {
  struct Case {
    const char* name;
    Reply reply;
    const char* error;  // exact text, or the start of it when `prefixOnly`
    bool prefixOnly = false;
  };
  Reply claim;  // a reply frame claiming 1 GiB
  claim.noFrame = true;
  claim.raw = std::string("\x28\x00\x00\x00\x00\x40\x00\x00\x00", 9);
  Reply cut = Reply::answer(rpc::RestoreShardResponse{.Err = Error::message("disk full")});
  cut.action = Reply::Action::CloseMidReply;
  // A reply announcing more than any restore reply carries is refused unread.
  Reply oversized = Reply::answer(rpc::RestoreShardResponse{});
  oversized.claimedLength = int64_t{2} << 20;
  const Case cases[] = {
      {"node's error", Reply::answer(rpc::RestoreShardResponse{.Err = Error::message("disk full")}),
       "restore shard: disk full"},
      {"frame of 1 GiB", claim, "unmarshal binary: max message size of 1073741824 exceeded: 1073741824"},
      {"frame over the bound", oversized, "unmarshal binary: message size of 2097152 exceeds the bound of 1048576"},
      {"reply cut short", cut, "unmarshal binary: ", true},
      {"no reply", Reply::of(Reply::Action::CloseStream), "unmarshal binary: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transfer t(false);
    t.node->script(rpc::RestoreShardRequestMessage, c.reply);
    const std::string archive = pattern(1000);
    stream::ViewSource source(archive);
    Error err = t.client->RestoreShard(t.node->addr(), "db", "rp", 4, archive.size(), source);
    if (c.prefixOnly) {
      EXPECT_TRUE(err.text().starts_with(c.error)) << err.text();
    } else {
      EXPECT_EQ(err.text(), c.error);
    }
  }
}

TEST(RestoreShard, ANodeThatNeverAnswersFailsAtTheReplyLimit) {
  Transfer t(false);
  t.limits().restoreReply = 200ms;
  t.node->script(rpc::RestoreShardRequestMessage, Reply::of(Reply::Action::Silent));
  stream::ViewSource source("abc");
  Error err = t.client->RestoreShard(t.node->addr(), "db", "rp", 4, 3, source);
  EXPECT_EQ(err.text(), "unmarshal binary: i/o timeout");
  EXPECT_TRUE(err.is(tcp::ErrTimeout));
}

TEST(RestoreShard, ANodeThatStopsReadingFailsTheWriteAtTheLimit) {
  // The kernel completes the connection in the backlog; nobody ever reads it.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor deaf(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string addr = "127.0.0.1:" + std::to_string(deaf.local_endpoint().port());
  Transfer t(false);
  t.limits().write = 200ms;
  const std::string archive = pattern(size_t{64} << 20);
  stream::ViewSource source(archive);
  Error err = t.client->RestoreShard(addr, "db", "rp", 4, archive.size(), source);
  EXPECT_EQ(err.text(), "write shard: i/o timeout");
}

// ---- Dialling ----

TEST(SingleUseConnections, ADialFailureIsReturnedUnchanged) {
  std::string closed;
  {
    iopool::IoPool io{1};
    FakeDataNode gone(io);
    closed = gone.addr();
    gone.stop();
  }
  iopool::IoPool io{1};
  auto direct = io.runSync(rpc::DialTimeout(io.executor(), closed, rpc::DefaultDialTimeout));
  ASSERT_FALSE(direct);

  Transfer t(false);
  stream::ViewSource source("");
  Error restore = t.client->RestoreShard(closed, "db", "rp", 1, 0, source);
  EXPECT_EQ(restore.text(), direct.error().text());
  EXPECT_EQ(restore.identity(), direct.error().identity());
}

}  // namespace
}  // namespace korvand::meta::control
