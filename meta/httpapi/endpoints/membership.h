// The endpoints of the membership groups: meta nodes joining and leaving the
// Raft group, data nodes being added, removed and moved, and the liveness
// announcements. The route table (handler.cpp) gives each its path.
#pragma once

#include "pkg/httpx/http.h"

namespace korvand::meta::httpapi {

class handler;

// An endpoint of these groups: a function of the handler it serves for.
using MemberEndpoint = void (*)(handler& h, httpx::Request& r, httpx::ResponseWriter& w);
inline httpx::Handler bindEndpoint(handler& h, MemberEndpoint endpoint) {
  return [&h, endpoint](httpx::Request& r, httpx::ResponseWriter& w) { endpoint(h, r, w); };
}

struct MetaNodeRoutes {
  httpx::Handler join, leave, remove;
};
MetaNodeRoutes metaNodeRoutes(handler& h);
struct DataNodeRoutes {
  httpx::Handler add, remove, update;
};
DataNodeRoutes dataNodeRoutes(handler& h);
httpx::Handler announceRoute(handler& h);

}  // namespace korvand::meta::httpapi
