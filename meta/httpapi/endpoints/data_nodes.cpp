// Data-node membership: adding a data node (it registers itself in the
// metadata while it answers our join request), removing one, and moving a
// record to a new TCP address. Every change of the metadata is one store
// write; the requests to the data node are RPCs bounded by 5 s deadlines.
//
// A follower redirects to the leader before it sends any RPC, so a data
// node never receives a join or leave request that the follower's store
// would then refuse to record.
#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "meta/control/control.h"
#include "meta/httpapi/endpoints/membership.h"
#include "meta/httpapi/handler.h"
#include "pkg/jsonio/reader.h"
#include "pkg/strconv/strconv.h"
#include "rpc/pool.h"

namespace korvand::meta::httpapi {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kInternalDatabase = "_internal";
// The internal database is replicated to at most this many data nodes.
constexpr int64_t kMaxInternalReplicaN = 3;
constexpr auto kDataNodeRPCTimeout = 5s;

const ErrorDef ErrNoDataNodeRPC{"no data-node RPC pool"};

store::DataPtr currentData(handler& h) {
  store::DataPtr data = h.stores().metadata->snapshot();
  return data ? data : std::make_shared<const Data>();
}

// Writes the reply of add and update: only "id" and "tcpAddr" are known here.
void writeDataNode(httpx::ResponseWriter& w, const NodeInfo& node) {
  control::DataNode reply;
  reply.ID = node.ID;
  reply.TCPAddr = node.TCPHost;
  w.writeHeader(200);
  w.write(control::MarshalJSON(reply) + "\n");
}

// True when this node may change the data-node records; otherwise the reply
// (the redirect to the leader, or "no leader") has been written.
bool leadsOrRedirected(handler& h, httpx::Request& r, httpx::ResponseWriter& w) {
  if (h.stores().membership->isLeader()) return true;
  h.redirectLeader(w, r);
  return false;
}

// Asks the data node at `address` to join; it answers with the ID and TCP
// address its metadata record holds.
Result<NodeInfo> sendDataNodeJoin(handler& h, const std::string& address, bool rejoining) {
  rpc::ConnPool* pool = h.dataNodeRPC();
  if (pool == nullptr) return fail(ErrNoDataNodeRPC);
  store::DataPtr data = currentData(h);
  rpc::JoinClusterRequest req;
  req.NodeAddr = address;
  for (const NodeInfo& node : data->MetaNodes) req.MetaAddrs.push_back(node.Host);
  req.ImportMetaData = data->DataNodes.empty();
  req.IsRejoining = rejoining;
  rpc::JoinClusterResponse res;
  if (Error err = pool->Call(address, rpc::JoinClusterRequestMessage, req, res,
                             {rpc::WithReadWriteTimeout(kDataNodeRPCTimeout, kDataNodeRPCTimeout)})) {
    return fail(err);
  }
  if (res.Err) return fail(res.Err);
  NodeInfo node;
  node.ID = res.NodeID;
  node.TCPHost = res.TCPHost;
  return node;
}

// Tells the data node to leave; its answer is not awaited.
Error sendDataNodeLeave(handler& h, const std::string& address) {
  if (!h.stores().dataNodes->dataNodeByTCPHost(address)) return errorf("node not found: {}", address);
  rpc::ConnPool* pool = h.dataNodeRPC();
  if (pool == nullptr) return ErrNoDataNodeRPC;
  rpc::LeaveClusterRequest req;
  req.NodeAddr = address;
  rpc::LeaveClusterResponse res;
  return pool->Call(address, rpc::LeaveClusterRequestMessage, req, res,
                    {rpc::WithReadWriteTimeout(kDataNodeRPCTimeout, kDataNodeRPCTimeout), rpc::NoResponse()});
}

// Grows the replication of the internal database's default policy by one
// with each added data node, up to three and never past the node count.
Error incrementInternalRF(handler& h) {
  store::DataPtr data = currentData(h);
  auto nodes = static_cast<int64_t>(data->DataNodes.size());
  if (nodes < 2) return {};
  const services::meta::DatabaseInfo* db = data->Database(kInternalDatabase);
  if (db == nullptr) return {};
  const services::meta::RetentionPolicyInfo* policy = db->RetentionPolicy(db->DefaultRetentionPolicy);
  if (policy == nullptr || policy->ReplicaN >= nodes || policy->ReplicaN >= kMaxInternalReplicaN) return {};
  services::meta::RetentionPolicyUpdate update;
  update.SetReplicaN(policy->ReplicaN + 1);
  return h.stores().shards->updateRetentionPolicy(std::string(kInternalDatabase), policy->Name, update);
}

struct Check {
  int status = 200;
  Error err;
};

// Asks the node at `address` for its status: it must call itself a data
// node and announce exactly that address.
Check verifyDataNode(handler& h, const std::string& address) {
  auto res = h.doRequest("GET", address, "/status", "application/json", "");
  if (!res) return {502, errorf("data node {} did not respond", address)};
  if (res->status != 200) return {502, errorf("data node responded with {}", res->status)};
  auto body = jsonio::parse(res->body);
  if (!body) return {502, body.error()};
  std::string nodeType;
  std::string tcpAddr;
  if (Error err = jsonio::read(*body, "nodeType", nodeType)) return {502, err};
  if (Error err = jsonio::read(*body, "tcpAddr", tcpAddr)) return {502, err};
  if (nodeType != "data") {
    return {400, errorf("node did not report itself as a data node. Got {}", strconv::quote(nodeType))};
  }
  if (tcpAddr != address) return {400, errorf("data node must be added using: {}", strconv::quote(tcpAddr))};
  return {};
}

void serveAddData(handler& h, httpx::Request& r, httpx::ResponseWriter& w) {
  if (h.isClosed()) return h.jsonError(ErrServerClosed, w, r, 503);
  std::string addr = r.formValue("addr");
  if (addr.empty()) return h.jsonError(Error::message("addr is required"), w, r, 400);
  if (!leadsOrRedirected(h, r, w)) return;

  NodeInfo node;
  if (auto known = h.stores().dataNodes->dataNodeByTCPHost(addr)) {
    // Already a member: adding again changes nothing.
    node = *known;
  } else {
    auto joined = sendDataNodeJoin(h, addr, false);
    if (!joined) return h.jsonError(joined.error(), w, r, 500);
    if (Error err = incrementInternalRF(h)) return h.jsonError(err, w, r, 500);
    node = *joined;
  }
  w.header().set("Content-Type", "application/json");
  writeDataNode(w, node);
}

void serveRemoveData(handler& h, httpx::Request& r, httpx::ResponseWriter& w) {
  if (h.isClosed()) return h.jsonError(ErrServerClosed, w, r, 503);
  std::string addr = r.formValue("addr");
  if (addr.empty()) return h.jsonError(Error::message("addr is required"), w, r, 400);
  bool force = r.formValue("force") == "true";
  if (!leadsOrRedirected(h, r, w)) return;

  auto node = h.stores().dataNodes->dataNodeByTCPHost(addr);
  if (!node) return h.jsonError(errorf("node not found: {}", addr), w, r, 400);
  if (!force) {
    if (Error err = sendDataNodeLeave(h, addr)) return h.jsonError(err, w, r, 500);
  }
  if (Error err = h.stores().dataNodes->deleteDataNode(node->ID)) return h.jsonError(err, w, r, 500);
  w.writeHeader(204);
}

void serveUpdateData(handler& h, httpx::Request& r, httpx::ResponseWriter& w) {
  if (h.isClosed()) return h.jsonError(ErrServerClosed, w, r, 503);
  std::string oldAddr = r.formValue("oldAddr");
  if (oldAddr.empty()) return h.jsonError(Error::message("oldAddr is required"), w, r, 400);
  std::string newAddr = r.formValue("newAddr");
  if (newAddr.empty()) return h.jsonError(Error::message("newAddr is required"), w, r, 400);
  if (!leadsOrRedirected(h, r, w)) return;

  auto old = h.stores().dataNodes->dataNodeByTCPHost(oldAddr);
  if (!old) {
    return h.jsonError(
        errorf("no data node with bind address {} exists. A bind address is a host:port combination.", oldAddr), w,
        r, 400);
  }
  if (newAddr != oldAddr && h.stores().dataNodes->dataNodeByTCPHost(newAddr)) {
    return h.jsonError(
        errorf("cannot update data node {} to {}; {} is already part of cluster", oldAddr, newAddr, newAddr), w, r,
        400);
  }
  if (Check check = verifyDataNode(h, newAddr); check.err) return h.jsonError(check.err, w, r, check.status);
  auto updated = h.stores().dataNodes->updateDataNode(old->ID, newAddr);
  if (!updated) return h.jsonError(updated.error(), w, r, 500);
  auto joined = sendDataNodeJoin(h, newAddr, true);
  if (!joined) return h.jsonError(joined.error(), w, r, 500);
  if (joined->ID != updated->ID) {
    return h.jsonError(errorf("node has ID {} but it should have {}", joined->ID, updated->ID), w, r, 500);
  }
  writeDataNode(w, *updated);
}

}  // namespace

DataNodeRoutes dataNodeRoutes(handler& h) {
  return {bindEndpoint(h, serveAddData), bindEndpoint(h, serveRemoveData), bindEndpoint(h, serveUpdateData)};
}

}  // namespace korvand::meta::httpapi
