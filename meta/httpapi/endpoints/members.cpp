// Meta-node membership: joining a running meta node to the Raft group after
// asking it about itself, a node leaving (the leader removes it, then it
// wipes its own Raft state), and removing a meta node or a bare Raft peer.
// Raft changes run only on the leader: a follower's store refuses them with
// the not-leader error, which the error reply turns into a redirect.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "meta/control/control.h"
#include "meta/errors.h"
#include "meta/httpapi/announcement.h"
#include "meta/httpapi/endpoints/membership.h"
#include "meta/httpapi/handler.h"
#include "pkg/jsonio/reader.h"
#include "pkg/strconv/strconv.h"

namespace korvand::meta::httpapi {
namespace {

// The list form of peer addresses in messages: "[a b]".
std::string listText(const std::vector<std::string>& items) { return fmt::format("[{}]", fmt::join(items, " ")); }

bool isPeer(handler& h, std::string_view raftAddr) {
  for (const std::string& peer : h.stores().membership->peers()) {
    if (addrEqual(peer, raftAddr)) return true;
  }
  return false;
}

void serveJoin(handler& h, httpx::Request& r, httpx::ResponseWriter& w) {
  if (h.isClosed()) return h.jsonError(ErrServerClosed, w, r, 503);
  std::string addr = r.formValue("addr");
  if (addr.empty()) return h.jsonError(Error::message("addr is required"), w, r, 400);

  auto res = h.doRequest("GET", addr, "/status", "application/json", "");
  if (!res) {
    return h.jsonError(errorf("unable to determine if {} is a meta node: {}", strconv::quote(addr), res.error()), w,
                       r, 502);
  }
  control::MetaNodeStatus status;
  if (control::UnmarshalJSON(res->body, status)) {
    return h.jsonError(errorf("invalid status body from node at {}", strconv::quote(addr)), w, r, 500);
  }
  if (status.NodeType != "meta") {
    return h.jsonError(errorf("{} node at {} is not a meta node", status.NodeType, strconv::quote(addr)), w, r, 400);
  }
  // The address the operator gives must be the one the node announces.
  if (status.HTTPAddr != addr) {
    return h.jsonError(errorf("{} node at {} is configured with remote address {}", status.NodeType,
                              strconv::quote(addr), strconv::quote(status.HTTPAddr)),
                       w, r, 400);
  }
  // A node that is already a peer rejoins whatever its status says.
  if (!isPeer(h, status.RaftAddr) && (!status.Leader.empty() || !status.Peers.empty())) {
    return h.jsonError(errorf("{} node at {} is a member of another cluster: leader={} peers={}", status.NodeType,
                              strconv::quote(addr), status.Leader, listText(status.Peers)),
                       w, r, 409);
  }

  NodeInfo request;
  request.Host = status.HTTPAddr;
  request.TCPHost = status.RaftAddr;
  auto node = h.stores().membership->join(request);
  if (!node) return h.jsonError(node.error(), w, r, 500);

  control::MetaNode reply;
  reply.ID = node->ID;
  reply.HTTPAddr = node->Host;
  reply.HTTPScheme = h.config().Meta->HTTPSEnabled ? "https" : "http";
  reply.RaftAddr = node->TCPHost;
  w.header().add("Content-Type", "application/json");
  w.writeHeader(200);
  w.write(control::MarshalJSON(reply) + "\n");
}

void serveLeave(handler& h, httpx::Request& r, httpx::ResponseWriter& w) {
  if (h.isClosed()) return h.jsonError(ErrServerClosed, w, r, 503);
  std::string leader = h.stores().membership->leaderHTTP();
  if (leader.empty()) return h.jsonError(ErrNoLeader, w, r, 503);

  httpx::Values form;
  form.set("httpAddr", h.service()->RemoteHTTPAddr());
  auto res = h.postform(leader, "/remove", form);
  if (!res) return h.jsonError(res.error(), w, r, 500);
  if (res->status != 204) {
    // The leader's refusal is the answer: this node stays as it was.
    std::string why;
    if (auto body = jsonio::parse(res->body)) {
      if (const jsonio::Json* text = jsonio::find(*body, "error")) why = jsonio::asString(*text, "error").value_or("");
    }
    Error err = why.empty() ? errorf("POST /remove returned {}", res->status)
                            : errorf("POST /remove returned {}: {}", res->status, why);
    return h.jsonError(err, w, r, res->status >= 400 && res->status < 500 ? res->status : 500);
  }
  // The leader no longer counts this node: start again as a fresh one.
  if (Error err = h.stores().membership->reset()) return h.jsonError(err, w, r, 500);
  w.writeHeader(204);
}

void serveRemoveMeta(handler& h, httpx::Request& r, httpx::ResponseWriter& w) {
  if (h.isClosed()) return h.jsonError(ErrServerClosed, w, r, 503);
  std::string httpAddr = r.formValue("httpAddr");
  std::string tcpAddr = r.formValue("tcpAddr");

  if (auto node = h.stores().membership->nodeByHTTPAddr(httpAddr)) {
    if (Error err = h.stores().membership->leave(*node)) return h.jsonError(err, w, r, err.is(ErrLastVoter) ? 400 : 500);
    return w.writeHeader(204);
  }
  // A Raft peer without a meta-node record.
  if (!tcpAddr.empty()) {
    if (Error err = h.stores().membership->removePeer(tcpAddr)) return h.jsonError(err, w, r, 400);
    return w.writeHeader(204);
  }
  h.jsonError(ErrNodeNotFound, w, r, 500);
}

}  // namespace

MetaNodeRoutes metaNodeRoutes(handler& h) {
  return {bindEndpoint(h, serveJoin), bindEndpoint(h, serveLeave), bindEndpoint(h, serveRemoveMeta)};
}

}  // namespace korvand::meta::httpapi
