/*
 * Speaks the snapshot service's protocol: it asks for a metadata backup, sends a metadata update
 * and uploads a shard archive. Each operation dials its own Connection and sends a type byte,
 * followed by a JSON line or, for a shard, by a binary ID and the archive. Connection turns
 * coroutines into blocking calls by spawning each one on the connection's executor and waiting for
 * its future. Answers are collected whole, and their size is checked before numbers are decoded
 * from them.
 */
#include "services/snapshotter/client.h"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "pkg/jsonio/writer.h"
#include "services/snapshotter/archive.h"
#include "tcp/conn.h"
#include "tcp/dial.h"

namespace korvand::services::snapshotter {
namespace {

namespace asio = boost::asio;

constexpr uint8_t kSnapshotHeader = 3;

// Reads the first 8 bytes and ignores the rest; the caller must make sure that 8 are there.
// Without the cast to unsigned char, a byte such as 0xff could be sign-extended and set all the
// higher bits.
uint64_t bigEndian64(std::string_view bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[i]);
  return v;
}

// Fills from the last byte backwards with the low 8 bits each time: 258 gives six zero bytes, then
// 1 and 2.
std::string bigEndianBytes(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i) {
    out[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  return out;
}

// An error as the service's messages print it: its text, or "<nil>".
std::string orNil(const Error& err) { return err ? std::string(err.text()) : "<nil>"; }

// One connection to the snapshot service, driven from the calling thread:
// each operation runs on the connection's executor and is waited for here.
class Connection {
 public:
  static Result<Connection> dial(const asio::any_io_executor& executor, const std::string& host) {
    auto conn = asio::co_spawn(executor, tcp::Dial(executor, host, kSnapshotHeader), asio::use_future).get();
    if (!conn) return fail(conn.error());
    return Connection(std::move(*conn));
  }
  Connection(Connection&&) = default;
  // Waits until the close has run, so the connection is down before the operation that opened it
  // returns. A null conn_ means there is nothing to close.
  ~Connection() {
    if (!conn_) return;
    // Closed on its own executor: no operation of it runs meanwhile.
    tcp::ConnPtr conn = conn_;
    asio::co_spawn(
        conn->executor(), [conn]() -> asio::awaitable<void> { conn->close(); co_return; }, asio::use_future)
        .get();
  }

  // The coroutine holds only a view of the bytes; they stay valid because this call does not
  // return before writeAll is done.
  Error write(std::string_view bytes) {
    tcp::ConnPtr conn = conn_;
    return asio::co_spawn(
               conn->executor(),
               [conn, bytes]() -> asio::awaitable<Error> { co_return co_await conn->writeAll(asio::buffer(bytes)); },
               asio::use_future)
        .get();
  }

  // Everything until the service closes the connection.
  Answer readAll() {
    tcp::ConnPtr conn = conn_;
    return asio::co_spawn(
               conn->executor(),
               [conn]() -> asio::awaitable<Answer> {
                 Answer answer;
                 char chunk[65536];
                 for (;;) {
                   auto n = co_await conn->readSome(asio::buffer(chunk));
                   if (!n) {
                     // End of stream is how a complete answer ends, so it leaves err empty.
                     // Another error is returned beside the bytes that came before it.
                     if (!n.error().is(tcp::ErrEOF)) answer.err = n.error();
                     co_return answer;
                   }
                   answer.bytes.append(chunk, *n);
                 }
               },
               asio::use_future)
        .get();
  }

  // The type goes out twice, as a raw byte in front and as "Type" in the JSON. The newline closes
  // the JSON, and for a metadata update the upload starts right after it.
  Error writeRequest(const Request& request) {
    std::string type(1, static_cast<char>(request.Type));
    if (Error err = write(type)) return err;
    if (Error err = write(marshalRequest(request) + "\n")) return errorf("encode snapshot request: {}", err);
    return {};
  }

 private:
  explicit Connection(tcp::ConnPtr conn) : conn_(std::move(conn)) {}
  tcp::ConnPtr conn_;
};

}  // namespace

// Fields that were not set are written too, as empty strings, zeros or the zero time, so the set
// of keys is the same for each request.
std::string marshalRequest(const Request& request) {
  jsonio::Writer w;
  w.beginObject();
  w.key("Type").unsignedInteger(request.Type);
  w.key("BackupDatabase").string(request.BackupDatabase);
  w.key("RestoreDatabase").string(request.RestoreDatabase);
  w.key("BackupRetentionPolicy").string(request.BackupRetentionPolicy);
  w.key("RestoreRetentionPolicy").string(request.RestoreRetentionPolicy);
  w.key("ShardID").unsignedInteger(request.ShardID);
  w.key("Since").time(request.Since);
  w.key("ExportStart").time(request.ExportStart);
  w.key("ExportEnd").time(request.ExportEnd);
  w.key("UploadSize").unsignedInteger(request.UploadSize);
  w.endObject();
  return w.str();
}

Result<std::pair<uint64_t, uint64_t>> decodeUintPair(std::string_view bytes) {
  if (bytes.size() != 16) return fail(Error::message("slice must have exactly 16 bytes"));
  return std::make_pair(bigEndian64(bytes.substr(0, 8)), bigEndian64(bytes.substr(8, 8)));
}

// A read that breaks off does not fail this call: it shows in Answer::err, so callers have to
// check both the result and that field.
Result<Answer> Client::doRequest(const Request& request) const {
  auto conn = Connection::dial(executor_, host_);
  if (!conn) return fail(conn.error());
  if (Error err = conn->writeRequest(request)) return fail(err);
  return conn->readAll();
}

Result<meta::Data> Client::MetastoreBackup() const {
  Request request;
  request.Type = RequestMetastoreBackup;
  auto answer = doRequest(request);
  if (!answer) return fail(answer.error());
  if (answer->err) return fail(answer->err);
  const std::string& bytes = answer->bytes;
  if (bytes.size() < 16) {
    return fail(errorf("metadata backup answer too short: {} bytes, a header needs 16", bytes.size()));
  }
  if (bigEndian64(bytes) != kBackupMagicHeader) return fail(Error::message("invalid metadata received"));
  uint64_t length = bigEndian64(std::string_view(bytes).substr(8));
  // At least 16 bytes are known to be there, so this subtraction cannot wrap, whereas adding 16 to
  // a huge announced length could. Bytes beyond the announced length are ignored.
  if (bytes.size() - 16 < length) {
    return fail(errorf("metadata backup answer too short: {} bytes after the header, {} announced",
                       bytes.size() - 16, length));
  }
  meta::Data data;
  if (Error err = data.UnmarshalBinary(std::string_view(bytes).substr(16, length))) {
    return fail(errorf("unmarshal: {}", err));
  }
  return data;
}

// The order on the wire is type byte, JSON, upload, then the answer. The upload's length is
// compared with UploadSize only after sending, so on a mismatch the service has already received
// bytes.
Result<std::map<uint64_t, uint64_t>> Client::UpdateMeta(const Request& request, std::istream& upload) const {
  auto conn = Connection::dial(executor_, host_);
  if (!conn) return fail(conn.error());
  if (Error err = conn->writeRequest(request)) return fail(err);

  uint64_t copied = 0;
  Error copyErr;
  std::string chunk(65536, '\0');
  // A short last read makes `upload` false, but its bytes are still sent before the loop ends. If
  // the length is an exact multiple of the chunk, one more read yields 0 and breaks out.
  while (!copyErr && upload) {
    upload.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    auto n = static_cast<size_t>(upload.gcount());
    if (n == 0) break;
    copyErr = conn->write(std::string_view(chunk).substr(0, n));
    if (!copyErr) copied += n;
  }
  // failbit only marks the end of the input here, so bad() is what identifies a broken stream.
  if (!copyErr && upload.bad()) copyErr = Error::message("read upload: stream failed");
  if (copyErr || copied != request.UploadSize) {
    return fail(errorf("error uploading file: err={}, n={}, uploadSize: {}", orNil(copyErr), copied,
                       request.UploadSize));
  }

  Answer answer = conn->readAll();
  // No bytes at all is a failure even when the connection closed normally; the message then says
  // err=<nil>, n=0.
  if (answer.err || answer.bytes.empty()) {
    return fail(errorf("updating metadata on korvand service failed: err={}, n={}", orNil(answer.err),
                       answer.bytes.size()));
  }
  std::string_view bytes = answer.bytes;
  if (bytes.size() < 16) {
    return fail(errorf("response too short to be a metadata update response: {}", bytes.size()));
  }
  // Exactly 16 bytes go in, so the result holds a value and can be dereferenced unchecked.
  auto [magic, count] = *decodeUintPair(bytes.substr(0, 16));
  // Tested before the magic, so a zero count reports unchanged metadata whatever the first number
  // is.
  if (count == 0) return fail(Error::message("DB metadata not changed. database may already exist"));
  if (magic != kBackupMagicHeader) return fail(Error::message("Response did not contain the proper header tag"));
  // Compared without multiplying: a huge count must not wrap around.
  if ((bytes.size() - 16) % 16 != 0 || count != (bytes.size() - 16) / 16) {
    return fail(Error::message("expected an even number of integer pairs in update meta repsonse"));
  }
  std::map<uint64_t, uint64_t> shardIDs;
  for (size_t at = 16; at < bytes.size(); at += 16) {
    auto [oldID, newID] = *decodeUintPair(bytes.substr(at, 16));
    // If an old ID appears twice, the later pair wins.
    shardIDs[oldID] = newID;
  }
  return shardIDs;
}

// The rewrite finishes before dialing, so a refused entry opens no connection. No answer is read
// afterwards: success means that the bytes were written, not that the data node has stored them.
Error Client::UploadShard(uint64_t /*shardID*/, uint64_t newShardID, std::string destinationDatabase,
                          std::string destinationRetentionPolicy, std::istream& archive) const {
  auto renamed = renameShardArchive(archive, newShardID, std::move(destinationDatabase),
                                    std::move(destinationRetentionPolicy));
  if (!renamed) return renamed.error();
  auto conn = Connection::dial(executor_, host_);
  if (!conn) return conn.error();
  // Nine bytes: the type, then the new ID in big-endian order. No archive length is sent; the
  // archive simply runs until the connection closes.
  if (Error err = conn->write(std::string(1, static_cast<char>(RequestShardUpload)) + bigEndianBytes(newShardID))) {
    return err;
  }
  return renamed->copyTo([&](std::string_view bytes) { return conn->write(bytes); });
}

}  // namespace korvand::services::snapshotter
