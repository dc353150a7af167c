// The store's membership writes: meta nodes join and leave both Raft and
// the metadata (a joining node becomes a Raft peer first and a record
// second, a leaving one the reverse), the founding of a cluster by the
// first join sent to a pristine node, and the data-node record writes.
#include <random>

#include "meta/internal/meta.pb.h"
#include "meta/store/published.h"
#include "meta/store/store.h"

namespace korvand::meta::store {

namespace {

using namespace std::chrono_literals;
using internal::CommandType;

// How long a founding node may take to elect itself.
constexpr auto kFoundingLeaderLimit = 10s;

const NodeInfo* metaNodeRecord(const Data& data, const std::string& httpAddr, const std::string& raftAddr) {
  for (const NodeInfo& node : data.MetaNodes) {
    if (node.Host == httpAddr && node.TCPHost == raftAddr) return &node;
  }
  return nullptr;
}

// A non-negative 63-bit number: the cluster ID when this is the first node.
uint64_t random63() {
  std::random_device source;
  return (uint64_t{source()} << 32 | source()) >> 1;
}

}  // namespace

// ---- meta nodes ----

Result<NodeInfo> Store::nodeByHTTPAddr(const std::string& httpAddr) {
  DataPtr data = snapshot();
  for (const NodeInfo& node : data->MetaNodes) {
    if (node.Host == httpAddr) return node;
  }
  return fail(ErrNodeNotFound);
}

Error Store::createMetaNode(const std::string& httpAddr, const std::string& raftAddr) {
  pinternal::CreateMetaNodeCommand payload;
  payload.set_httpaddr(httpAddr);
  payload.set_tcpaddr(raftAddr);
  payload.set_rand(random63());
  return submit(CommandType::CreateMetaNodeCommand, std::nullopt, payload);
}

Error Store::deleteMetaNode(uint64_t id) {
  pinternal::DeleteMetaNodeCommand payload;
  payload.set_id(id);
  return submit(CommandType::DeleteMetaNodeCommand, std::nullopt, payload);
}

// Only a pristine node founds a cluster: one with Raft peers, or one that
// ever applied an entry, has merely lost its leader, and founding would
// give a second cluster the same data.
Error Store::foundCluster() {
  std::lock_guard lifecycle(lifecycle_);
  // Another join may have founded it while this one waited.
  if (!leader().empty()) return {};
  std::shared_ptr<consensus::RaftState> old;
  uint64_t applied = 0;
  {
    std::shared_lock lock(mu_);
    if (closing_->closed() || !raft_) return ErrStoreNotOpen;
    old = raft_;
    applied = published_->data().Index;
  }
  auto peers = old->peers();
  if (!peers) return peers.error();
  if (!peers->empty() || applied > 1) return consensus::ErrNotLeader;

  old->close();
  {
    std::unique_lock lock(mu_);
    raft_.reset();
  }
  // Raft's single-node mode for this state only, so that it elects itself.
  if (Error err = openRaft(true)) {
    std::unique_lock lock(mu_);
    isReady_ = false;
    return err;
  }
  if (waitForLeader(std::chrono::steady_clock::now() + kFoundingLeaderLimit)) return consensus::ErrNotLeader;
  return createMetaNode(httpAddr_, raftAddr_);
}

Result<NodeInfo> Store::join(const NodeInfo& node) {
  if (!ready()) return fail(ErrStoreNotOpen);
  if (!config_.SingleServer && leader().empty()) {
    if (Error err = foundCluster()) return fail(err);
  }
  // An address that is a peer already is not added again.
  if (Error err = addPeer(node.TCPHost); err && !err.is(consensus::ErrPeerKnown)) return fail(err);
  if (Error err = createMetaNode(node.Host, node.TCPHost)) return fail(err);
  // Missing when the HTTP address was recorded before with another Raft
  // address: then the write above changed nothing.
  DataPtr data = snapshot();
  const NodeInfo* stored = metaNodeRecord(*data, node.Host, node.TCPHost);
  if (!stored) return fail(ErrNodeNotFound);
  return *stored;
}

Error Store::leave(const NodeInfo& node) {
  auto raft = raftState();
  if (!raft) return ErrStoreNotOpen;
  // Refused before the record goes: the node stays as it was.
  if (Error err = raft->checkRemovable(node.TCPHost)) return err;
  if (Error err = deleteMetaNode(node.ID)) return err;
  // A follower fails above already; a not-leader answer here means the
  // leadership moved after the record went, which leaves nothing to undo.
  Error err = removePeer(node.TCPHost);
  if (err.is(consensus::ErrNotLeader)) return {};
  return err;
}

Error Store::removePeer(const std::string& raftAddr) {
  auto raft = raftState();
  if (!raft) return ErrStoreNotOpen;
  return raft->removePeer(raftAddr);
}

// ---- data nodes ----

Error Store::deleteDataNode(uint64_t id) {
  pinternal::DeleteDataNodeCommand payload;
  payload.set_id(id);
  return submit(CommandType::DeleteDataNodeCommand, 1, payload);
}

Result<NodeInfo> Store::updateDataNode(uint64_t id, const std::string& tcpAddr) {
  pinternal::UpdateDataNodeCommand payload;
  payload.set_id(id);
  payload.set_tcpaddr(tcpAddr);
  if (Error err = submit(CommandType::UpdateDataNodeCommand, std::nullopt, payload)) return fail(err);
  beforeReadBack();
  auto node = dataNodeByTCPHost(tcpAddr);
  if (!node) return fail(Error::message("updated node is not in store"));
  return *node;
}

}  // namespace korvand::meta::store
