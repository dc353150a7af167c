// The read-only views of the node: who leads ("/ping", optionally checked
// against every other meta node), how this node sees Raft ("/status"), and
// the cluster's nodes with what their announcements say ("/show-cluster").
#pragma once

#include <functional>

#include "pkg/httpx/http.h"

namespace korvand::meta::httpapi {
class handler;
}

namespace korvand::meta::httpapi::endpoints {

struct StatusRoutes {
  httpx::Handler ping, status, showCluster;
  // "/ping" asks no other node unless "all" is given.
  std::function<bool(const httpx::Request&)> pingNeverBlocks;
};
StatusRoutes statusRoutes(handler& h);

}  // namespace korvand::meta::httpapi::endpoints
