/*
 * Answers ping, status and cluster requests from the node's membership store and metadata
 * snapshot. Ping reports the leader and can ask the other meta nodes whether they agree; status
 * describes this node alone. The cluster listing starts from the nodes in the metadata and
 * overlays recent announcements, which supply details that the metadata does not hold.
 */
#include "meta/httpapi/endpoints/status.h"

#include <chrono>

#include "meta/control/control.h"
#include "meta/httpapi/handler.h"
#include "pkg/jsonio/writer.h"

namespace korvand::meta::httpapi::endpoints {
namespace {

inline const ErrorDef ErrMetaServersNotUp{"one or more metaservers not up"};

// Headers must be set before the status, and the status before the body.
void writeJSON(httpx::ResponseWriter& w, std::string_view body) {
  w.header().add("Content-Type", "application/json");
  w.writeHeader(200);
  w.write(body);
}

// With "all", every other meta node is asked too.
bool pingAsksAll(const httpx::Request& r) { return !r.query().get("all").empty(); }

void servePing(handler& h, httpx::Request& r, httpx::ResponseWriter& w) {
  if (h.isClosed()) return h.jsonError(ErrServerClosed, w, r, 503);
  store::MembershipStore& store = *h.stores().membership;
  std::string leader = store.leader();
  // With no leader known there is nothing to report or to compare with the peers.
  if (leader.empty()) return h.jsonError(ErrMetaServersNotUp, w, r, 503);

  jsonio::Writer body;
  body.beginObject().key("addr").string(leader).endObject();

  if (pingAsksAll(r)) {
    // Every other meta node must name the same leader, byte for byte; the
    // status code of its answer does not matter, only its body.
    for (const std::string& peer : store.otherMetaServersHTTP()) {
      // The peers are pinged without "all", so they answer for themselves and do not ask others in
      // turn. One unreachable or disagreeing peer fails the whole ping.
      auto answer = h.doRequest("GET", peer, "/ping", "application/json", "");
      if (!answer || answer->body != body.str()) return h.jsonError(ErrMetaServersNotUp, w, r, 503);
    }
  }
  writeJSON(w, body.str());
}

void serveStatus(handler& h, httpx::Request& r, httpx::ResponseWriter& w) {
  if (h.isClosed()) return h.jsonError(ErrServerClosed, w, r, 503);
  store::MembershipStore& store = *h.stores().membership;
  control::MetaNodeStatus status;
  status.NodeType = "meta";
  // Unlike ping, an empty leader is reported as it is, not treated as an error.
  status.Leader = store.leader();
  status.HTTPAddr = h.service()->RemoteHTTPAddr();
  status.RaftAddr = h.service()->RemoteRaftAddr();
  status.Peers = store.peers();
  writeJSON(w, control::MarshalJSON(status) + "\n");
}

void serveShowCluster(handler& h, httpx::Request&, httpx::ResponseWriter& w) {
  w.header().add("Content-Type", "application/json");
  store::DataPtr data = h.stores().metadata->snapshot();
  if (!data) {
    w.writeHeader(204);
    return;
  }

  const std::string ownRaftAddr = h.service()->RemoteRaftAddr();
  const std::string ownVersion = h.service()->Version();
  const std::string scheme = h.config().Meta->HTTPSEnabled ? "https" : "http";

  control::Cluster cluster;
  for (const NodeInfo& node : data->DataNodes) {
    control::DataNode entry;
    entry.ID = node.ID;
    entry.TCPAddr = node.TCPHost;
    cluster.DataNodes.push_back(std::move(entry));
  }
  for (const NodeInfo& node : data->MetaNodes) {
    // This node knows only its own version at first; the other meta nodes stay blank until an
    // announcement fills them in.
    cluster.MetaNodes.push_back(control::Node{.ID = node.ID,
                                              .Addr = node.Host,
                                              .HTTPScheme = scheme,
                                              .TCPAddr = node.TCPHost,
                                              .Version = addrEqual(node.TCPHost, ownRaftAddr) ? ownVersion : ""});
  }

  const auto ttl = std::chrono::nanoseconds(h.config().Meta->AnnouncementExpiration.nanoseconds);
  const timeutil::Time at = now();
  // Keeps announcements strictly younger than the limit: with a limit of 60 s, one aged 59 s
  // counts and one aged exactly 60 s does not.
  Announcements fresh =
      h.announcements([&](const Announcement& a) { return std::chrono::nanoseconds(at.sub(a.Time)) < ttl; });
  for (const auto& [key, a] : fresh) {
    if (a.NodeType == "data") {
      // Data nodes are matched by TCP address, meta nodes below by their Addr. An announcement
      // matching no listed node changes nothing, so announcements cannot add nodes.
      for (control::DataNode& node : cluster.DataNodes) {
        if (!a.ownedBy(node.TCPAddr)) continue;
        node.Status = a.Status;
        node.HTTPAddr = a.HTTPAddr;
        node.HTTPScheme = a.HTTPScheme;
        node.Version = a.Version;
      }
    } else if (a.NodeType == "meta") {
      for (control::Node& node : cluster.MetaNodes) {
        if (a.ownedBy(node.Addr)) node.Version = a.Version;
      }
    }
  }
  control::SortDataNodeByAddr(cluster.DataNodes);
  control::SortNodeByAddr(cluster.MetaNodes);
  w.writeHeader(200);
  w.write(control::MarshalJSON(cluster) + "\n");
}

}  // namespace

// The entries are positional and must follow the fields of StatusRoutes. The lambdas hold the
// handler by reference, so it must outlive the routes. The last entry is true for a ping that
// involves no other node.
StatusRoutes statusRoutes(handler& h) {
  return {[&h](httpx::Request& r, httpx::ResponseWriter& w) { servePing(h, r, w); },
          [&h](httpx::Request& r, httpx::ResponseWriter& w) { serveStatus(h, r, w); },
          [&h](httpx::Request& r, httpx::ResponseWriter& w) { serveShowCluster(h, r, w); },
          [](const httpx::Request& r) { return !pingAsksAll(r); }};
}

}  // namespace korvand::meta::httpapi::endpoints
