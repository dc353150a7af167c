// The shard and lease endpoints: copy, cancel a copy of and remove a shard
// on data nodes, truncate the open shard groups, list the copies in progress
// and every shard with its owners, and hand out this node's leases.
#pragma once

#include "pkg/httpx/http.h"

namespace korvand::meta::httpapi {

class handler;

struct ShardRoutes {
  httpx::Handler copy, killCopy, remove, truncate, copyStatus, show, lease;
};
ShardRoutes shardRoutes(handler& h);

}  // namespace korvand::meta::httpapi
