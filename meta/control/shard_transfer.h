// What the control client's exchanges with data nodes return and how long
// each of their waits may last. The calls themselves (`Client.ShardStatus`,
// `Client.BackupShard`, `Client.RestoreShard`) are declared with the client.
#pragma once

#include <chrono>
#include <cstdint>

#include "pkg/errors/errors.h"
#include "pkg/timeutil/time.h"

namespace korvand::meta::control {

// One shard as its data node reports it. The zero time means the node gave
// no modification time.
struct ShardStatus {
  uint64_t ID = 0;
  timeutil::Time LastModified{};
  uint64_t Size = 0;  // bytes

  bool operator==(const ShardStatus&) const = default;
};

// Whether a data node answered that it has no such shard, however the call
// ended: a status, a snapshot, or the retries around a snapshot that gave
// up on it.
bool isShardNotFound(const Error& err);

// No exchange with a data node waits without end: a limit that passes fails
// the call and closes the connection.
struct ShardTransferLimits {
  // Writing the request and reading the reply of a status or snapshot call.
  std::chrono::nanoseconds call = std::chrono::seconds(60);
  // The longest a download may go without a byte.
  std::chrono::nanoseconds downloadIdle = std::chrono::seconds(60);
  // A download must bring at least `minBytes` in each `rateWindow` that it
  // spends waiting for the node, so that one that trickles ends too; a
  // shard of any size still arrives at disk speed.
  uint64_t minBytes = uint64_t{64} << 10;
  std::chrono::nanoseconds rateWindow = std::chrono::seconds(60);
  // Each write of a request frame or of a piece of a restore's payload.
  std::chrono::nanoseconds write = std::chrono::seconds(60);
  // The restore's reply, which the node sends once it has applied the archive.
  std::chrono::nanoseconds restoreReply = std::chrono::minutes(10);
};

}  // namespace korvand::meta::control
