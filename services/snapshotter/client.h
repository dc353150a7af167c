// Client: a client of the snapshot service that data nodes run on the
// cluster port under header byte 3. It fetches a data node's metadata
// backup, pushes a metadata update with its upload and reads back how shard
// IDs were renumbered, and sends a shard archive under a new shard ID with
// its entries renamed. Every operation opens a connection of its own and
// closes it before it returns; nothing is retried.
//
// The operations block the calling thread while the connection's work runs
// on `executor`: call them from ordinary threads, never from a thread of
// that executor. A Client is a plain value; copies share nothing.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "pkg/errors/errors.h"
#include "pkg/timeutil/time.h"
#include "services/meta/data.h"

namespace korvand::services::snapshotter {

// The request types this client sends itself; a metadata update's type is
// the caller's.
enum RequestType : uint8_t {
  RequestMetastoreBackup = 1,
  RequestShardUpload = 7,
};

// The magic number that opens a metadata backup and a metadata update answer.
inline constexpr uint64_t kBackupMagicHeader = 0x59590101;

struct Request {
  uint8_t Type = 0;
  std::string BackupDatabase;
  std::string RestoreDatabase;
  std::string BackupRetentionPolicy;
  std::string RestoreRetentionPolicy;
  uint64_t ShardID = 0;
  timeutil::Time Since;
  timeutil::Time ExportStart;
  timeutil::Time ExportEnd;
  uint64_t UploadSize = 0;  // bytes of the upload that follows the request
};

// The request as JSON, keys in field order, times in RFC 3339.
std::string marshalRequest(const Request& request);

// Two big-endian 64-bit numbers; "slice must have exactly 16 bytes" for any
// other length.
Result<std::pair<uint64_t, uint64_t>> decodeUintPair(std::string_view bytes);

// The answer of a JSON request: every byte read, and the error that ended
// the reading early (none when the service closed the connection).
struct Answer {
  std::string bytes;
  Error err;
};

class Client {
 public:
  Client(boost::asio::any_io_executor executor, std::string host)
      : executor_(std::move(executor)), host_(std::move(host)) {}

  const std::string& host() const { return host_; }

  Result<meta::Data> MetastoreBackup() const;
  // Sends `request` and then exactly `request.UploadSize` bytes of `upload`;
  // returns the new shard ID of each old one.
  Result<std::map<uint64_t, uint64_t>> UpdateMeta(const Request& request, std::istream& upload) const;
  // Sends the tar archive read from `archive` as shard `newShardID`, each
  // entry renamed into "<database>/<retention policy>/<newShardID>/...": an
  // empty destination database or retention policy is taken from the first
  // entry's name. The whole archive is rewritten and checked before anything
  // is sent, so a bad entry leaves the data node with nothing; an entry
  // whose renamed path would leave the shard's directory is refused. The
  // old shard ID is not sent.
  Error UploadShard(uint64_t shardID, uint64_t newShardID, std::string destinationDatabase,
                    std::string destinationRetentionPolicy, std::istream& archive) const;
  // Sends a JSON request and reads until the service closes the connection;
  // an error when connecting or sending failed.
  Result<Answer> doRequest(const Request& request) const;

 private:
  boost::asio::any_io_executor executor_;
  std::string host_;
};

// The name as a lexical path: repeated slashes, "." and ".." resolved
// ("a/../../b" is "../b"; an empty name is ".").
std::string cleanPath(std::string_view name);

}  // namespace korvand::services::snapshotter
