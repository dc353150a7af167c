// The control client's exchanges with data nodes over the cluster port: a
// shard's status and its snapshot through the RPC pool, the snapshot's
// archive and a restore on single-use connections.
//
// A single-use exchange runs as one coroutine on an I/O context of its own,
// driven by the calling thread, which owns the connection from the dial to
// the close. The byte sink and source are synchronous and are called inline
// from that coroutine: a slow compressor or disk then holds only the caller,
// never a thread of the client's I/O pool, and the archive's bytes never
// cross from one thread to another on their way between the socket and the
// caller.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "meta/config.h"
#include "meta/control/client.h"
#include "pkg/stream/stream.h"
#include "pkg/timeutil/duration.h"
#include "rpc/dial.h"
#include "rpc/frames.h"
#include "rpc/pool.h"
#include "rpc/records.h"
#include "rpc/types.h"
#include "tcp/conn.h"
#include "tcp/timeout.h"
#include "tlv/tlv.h"

namespace korvand::meta::control {

namespace {

namespace asio = boost::asio;

// The unit of reading and writing: large enough that the calls around each
// piece cost little beside moving it, small enough to stay in cache.
constexpr size_t kPieceSize = size_t{1} << 20;

// The TLS context of one single-use connection, from the client's settings:
// its suites and versions, the system's roots, verification unless skipped.
// None without TLS.
Result<std::unique_ptr<asio::ssl::context>> dataNodeTLS(bool useTLS, const std::optional<tlsconfig::Settings>& settings,
                                                         bool skip) {
  if (!useTLS) return nullptr;
  auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  meta::HTTPSConfig config;
  if (settings) config.base = *settings;
  config.insecureSkipVerify = skip;
  if (Error err = config.configureClient(context->native_handle())) return fail(err);
  return context;
}

// How a single-use exchange reaches its data node.
struct Endpoint {
  std::string addr;
  asio::ssl::context* tls = nullptr;  // none: plain TCP
};

// Runs `exchange` to its end on a context of its own, on this thread.
Error runHere(const std::function<asio::awaitable<Error>()>& exchange) {
  asio::io_context context(1);
  auto done = asio::co_spawn(context, exchange(), asio::use_future);
  context.run();
  return done.get();
}

// Dials the data node (header byte 5) within the dial limit; failures come
// back unchanged.
asio::awaitable<Result<tcp::ConnPtr>> dial(const Endpoint& to) {
  co_return co_await rpc::DialTimeout(co_await asio::this_coro::executor, to.addr, rpc::DefaultDialTimeout, to.tls);
}

asio::awaitable<Error> writeWithin(tcp::Conn& conn, std::span<const char> bytes, std::chrono::nanoseconds limit) {
  co_return co_await tcp::withTimeout(conn.writeAll(asio::buffer(bytes.data(), bytes.size())), limit);
}

using Clock = std::chrono::steady_clock;

// Ends once `idle` has passed since `waitingSince`, the moment the download
// last began to wait for the node. One timer for the whole download, which
// looks at that moment again whenever it fires, costs nothing per read, where
// a timer raced against every read would.
asio::awaitable<void> idleWatch(const Clock::time_point& waitingSince, std::chrono::nanoseconds idle) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    timer.expires_at(waitingSince + idle);
    auto [cancelled] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (cancelled || Clock::now() - waitingSince >= idle) co_return;
  }
}

// Copies the archive the node streams into `sink` until the node closes the
// stream. `expected` is the size the node announced, 0 when unknown: fewer
// bytes fail the download, more do not, as a node may count its files'
// bytes rather than the archive's; the sink judges the archive itself.
asio::awaitable<Error> copyArchive(tcp::Conn& conn, const std::string& peer, stream::Sink& sink, uint64_t expected,
                                   const ShardTransferLimits& limits, Clock::time_point& waitingSince) {
  std::vector<char> buffer(kPieceSize);
  uint64_t total = 0;
  // The time spent waiting for the node and what it brought, since the
  // window began; the sink's own time is not counted against the node.
  Clock::duration waited{0};
  uint64_t brought = 0;
  while (true) {
    auto n = co_await conn.readSome(asio::buffer(buffer));
    if (!n && n.error().is(tcp::ErrEOF)) break;
    if (!n) co_return n.error();
    waited += Clock::now() - waitingSince;
    brought += *n;
    if (waited >= limits.rateWindow) {
      if (brought < limits.minBytes) {
        co_return errorf("shard download from {}: {} bytes in {}, below the least of {}", peer, brought,
                         timeutil::formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count()),
                         limits.minBytes);
      }
      waited = Clock::duration{0};
      brought = 0;
    }
    if (Error err = sink.write({buffer.data(), *n}).error) co_return err;
    total += *n;
    // The wait for the node starts now: the time the sink took is not its silence.
    waitingSince = Clock::now();
  }
  if (expected > 0 && total < expected) {
    co_return errorf("short shard download: got {} of {} bytes", total, expected);
  }
  co_return Error{};
}

// The download fails with ErrTimeout when `idle` passes without a byte.
asio::awaitable<Error> download(tcp::Conn& conn, const std::string& peer, stream::Sink& sink, uint64_t expected,
                                const ShardTransferLimits& limits) {
  using namespace asio::experimental::awaitable_operators;
  Clock::time_point waitingSince = Clock::now();
  auto first = co_await (copyArchive(conn, peer, sink, expected, limits, waitingSince) ||
                         idleWatch(waitingSince, limits.downloadIdle));
  if (first.index() == 1) co_return tcp::ErrTimeout;
  co_return std::get<0>(first);
}

asio::awaitable<Error> downloadExchange(const Endpoint& to, const rpc::DownloadShardSnapshotRequest& request,
                                        stream::Sink& sink, uint64_t expected, const ShardTransferLimits& limits) {
  auto conn = co_await dial(to);
  if (!conn) co_return conn.error();
  Error err;
  std::string frame;
  if (Error encoded = tlv::EncodeTLV(frame, rpc::DownloadShardSnapshotRequestMessage, rpc::encoding(request))) {
    err = wrap(encoded, "marshal binary");
  } else if (Error written = co_await writeWithin(**conn, frame, limits.write)) {
    err = wrap(written, "marshal binary");
  } else {
    err = co_await download(**conn, to.addr, sink, expected, limits);
  }
  (*conn)->close();
  co_return err;
}

// Fills `buffer` from `source` as far as it goes. `end` is set when the
// source ended meanwhile.
struct Taken {
  size_t count = 0;
  bool end = false;
};
Result<Taken> take(stream::Source& source, std::span<char> buffer) {
  Taken out;
  while (out.count < buffer.size() && !out.end) {
    auto chunk = source.read(buffer.subspan(out.count));
    if (!chunk) return fail(chunk.error());
    out.count += chunk->count;
    out.end = chunk->end;
  }
  return out;
}

// Sends the request frame and exactly `size` bytes of `source`. The last
// piece is held back until the source has shown that it ends there, so a
// source that is longer, or fails at its very end (a decompressor checking
// its trailer), leaves the node with an incomplete payload, never a complete
// wrong one; for an empty payload the frame itself is that last piece. Two
// buffers take turns: one held back, one being filled.
asio::awaitable<Error> sendRestore(tcp::Conn& conn, std::string_view frame, uint64_t size, stream::Source& source,
                                   std::chrono::nanoseconds limit) {
  const size_t pieceSize = static_cast<size_t>(std::min<uint64_t>(kPieceSize, size));
  std::vector<char> buffers[2] = {std::vector<char>(pieceSize), std::vector<char>(pieceSize)};
  std::span<const char> held(frame.data(), frame.size());
  bool heldIsFrame = true;
  auto sendHeld = [&]() -> asio::awaitable<Error> {
    Error err = co_await writeWithin(conn, held, limit);
    co_return wrap(err, heldIsFrame ? "marshal binary" : "write shard");
  };

  uint64_t remaining = size;
  bool ended = false;
  for (size_t next = 0; remaining > 0; next ^= 1) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(pieceSize, remaining));
    auto got = take(source, std::span<char>(buffers[next].data(), want));
    if (!got) co_return wrap(got.error(), "write shard");
    if (got->count < want) co_return wrap(tcp::ErrEOF, "write shard");
    ended = got->end;
    remaining -= got->count;
    if (Error err = co_await sendHeld()) co_return err;
    held = std::span<const char>(buffers[next].data(), got->count);
    heldIsFrame = false;
  }
  if (!ended) {
    char probe[64];
    auto more = take(source, probe);
    if (!more) co_return wrap(more.error(), "write shard");
    if (more->count > 0) co_return errorf("write shard: source is longer than {} bytes", size);
  }
  co_return co_await sendHeld();
}

asio::awaitable<Error> restoreExchange(const Endpoint& to, const rpc::RestoreShardRequest& request,
                                       stream::Source& source, const ShardTransferLimits& limits) {
  auto conn = co_await dial(to);
  if (!conn) co_return conn.error();
  Error err;
  std::string frame;
  if (Error encoded = tlv::EncodeTLV(frame, rpc::RestoreShardRequestMessage, rpc::encoding(request))) {
    err = wrap(encoded, "marshal binary");
  } else if (Error sent = co_await sendRestore(**conn, frame, request.Size, source, limits.write)) {
    err = sent;
  } else {
    rpc::RestoreShardResponse response;
    auto decoder = rpc::decoding(response);
    auto type = co_await tcp::withTimeout(
        tlv::DecodeTLV(**conn, decoder, rpc::RestoreShardResponse::MaxEncodedSize), limits.restoreReply);
    if (!type) {
      err = wrap(type.error(), "unmarshal binary");
    } else if (response.Err) {
      err = wrap(response.Err, "restore shard");
    }
  }
  // Closed at once on a failure: the node sees an incomplete payload end.
  (*conn)->close();
  co_return err;
}

// A data node's error travels as text alone; its "shard not found" is given
// its identity here, the one place that reads the text, beneath `context`.
Error nodeError(const Error& err, std::string_view context) {
  if (!err.text().ends_with(ErrShardNotFound.text())) return wrap(err, context);
  return wrap(Error::tagged(ErrShardNotFound, err.str()), context);
}

}  // namespace

bool isShardNotFound(const Error& err) { return err.is(ErrShardNotFound); }

Result<control::ShardStatus> Client::ShardStatus(std::string_view addr, uint64_t shardID) const {
  rpc::ShardStatusRequest request{.ShardID = shardID};
  rpc::ShardStatusResponse response;
  if (Error err = dataNodePool().Call(addr, rpc::ShardStatusRequestMessage, request, response,
                              {rpc::WithReadWriteTimeout(transferLimits_.call, transferLimits_.call)})) {
    return fail(err);
  }
  if (response.Err) return fail(nodeError(response.Err, "shard status"));
  return control::ShardStatus{.ID = shardID, .LastModified = response.LastModified, .Size = response.Size};
}

Error Client::BackupShard(std::string_view addr, uint64_t shardID, stream::Sink& sink) const {
  const rpc::CreateShardSnapshotRequest create{.ShardID = shardID, .SkipCacheOk = true};
  rpc::CreateShardSnapshotResponse created;
  Error err = retryWithBackoff([&]() -> Error {
    rpc::CreateShardSnapshotResponse response;
    if (Error err = dataNodePool().Call(addr, rpc::CreateShardSnapshotRequestMessage, create, response,
                                {rpc::WithReadWriteTimeout(transferLimits_.call, transferLimits_.call)})) {
      return err;
    }
    if (response.Err) return nodeError(response.Err, "create snapshot");
    created = std::move(response);
    return {};
  });
  if (err) return err;

  auto tls = dataNodeTLS(useTLS_, tls_, skipTLS_);  // outlives the connection
  if (!tls) return tls.error();
  const Endpoint to{std::string(addr), tls->get()};
  const rpc::DownloadShardSnapshotRequest request{.ShardID = shardID, .Path = created.Path};
  return runHere([&] { return downloadExchange(to, request, sink, created.Size, transferLimits_); });
}

Error Client::RestoreShard(std::string_view addr, std::string_view database, std::string_view policy,
                           uint64_t shardID, uint64_t size, stream::Source& source) const {
  const rpc::RestoreShardRequest request{
      .Database = std::string(database), .Policy = std::string(policy), .ShardID = shardID, .Size = size};
  auto tls = dataNodeTLS(useTLS_, tls_, skipTLS_);  // outlives the connection
  if (!tls) return tls.error();
  const Endpoint to{std::string(addr), tls->get()};
  return runHere([&] { return restoreExchange(to, request, source, transferLimits_); });
}

}  // namespace korvand::meta::control
