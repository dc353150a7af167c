// Route registrations of the membership endpoint groups: meta nodes joining
// and leaving the Raft group, data nodes being added, removed and moved, and
// the liveness announcements. Each registers its routes on the handler once,
// while the route table is built.
#pragma once

#include "pkg/httpx/http.h"

namespace korvand::meta::httpapi {

class handler;

// An endpoint of these groups: a function of the handler it serves for.
using MemberEndpoint = void (*)(handler& h, httpx::Request& r, httpx::ResponseWriter& w);
inline httpx::Handler bindEndpoint(handler& h, MemberEndpoint endpoint) {
  return [&h, endpoint](httpx::Request& r, httpx::ResponseWriter& w) { endpoint(h, r, w); };
}

// POST "/join", "/leave", "/remove".
void registerMetaNodeEndpoints(handler& h);
// POST "/add-data", "/remove-data", "/update-data".
void registerDataNodeEndpoints(handler& h);
// POST "/announce".
void registerGossipEndpoints(handler& h);

}  // namespace korvand::meta::httpapi
