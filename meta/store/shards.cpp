// Shard moves between data nodes: each combines one command with one RPC
// to a data node over the pool. A copy writes the destination's pending
// mark first and then asks the destination (which fetches the shard from
// the source itself); a removal asks the source first and changes the
// metadata second. Nothing is rolled back when the second step fails.
#include "meta/internal/meta.pb.h"
#include "meta/store/store.h"
#include "pkg/strconv/strconv.h"
#include "rpc/pool.h"

namespace korvand::meta::store {

namespace {

using internal::CommandType;

const NodeInfo* dataNodeByAddr(const Data& data, const std::string& tcpAddr) {
  for (const NodeInfo& node : data.DataNodes) {
    if (node.TCPHost == tcpAddr) return &node;
  }
  return nullptr;
}

template <typename Payload>
Payload ownerChange(uint64_t shardID, uint64_t nodeID) {
  Payload payload;
  payload.set_id(shardID);
  payload.set_nodeid(nodeID);
  return payload;
}

Error remoteNodeError(uint64_t id, const Error& err) {
  return errorf("partial success, node {} may be down ({})", id, err);
}

// One call to the data node at `addr`: the transport's error, else the
// node's own.
template <rpc::Record Request, rpc::Record Reply>
Error callDataNode(rpc::ConnPool* pool, const std::string& addr, rpc::MessageType type, const Request& request,
                   Reply& reply, const std::vector<rpc::CallOption>& options = {}) {
  if (pool == nullptr) return Error::message("rpc error: no data-node connection pool");
  if (Error err = pool->Call(addr, type, request, reply, options)) return err;
  return reply.Err;
}

}  // namespace

Error Store::copyShard(const std::string& source, const std::string& dest, uint64_t shardID) {
  if (!ready()) return ErrStoreNotOpen;
  DataPtr data = snapshot();
  auto location = data->ShardLocation(shardID);
  if (!location) return location.error();
  const NodeInfo* sourceNode = dataNodeByAddr(*data, source);
  if (!sourceNode) return errorf("unable to find node for {}", strconv::quote(source));
  if (!location->Shard.OwnedBy(sourceNode->ID)) {
    return errorf("{} is not an owner of shard {}", strconv::quote(source), shardID);
  }
  const NodeInfo* destNode = dataNodeByAddr(*data, dest);
  if (!destNode) return errorf("unable to find node for {}", strconv::quote(dest));

  auto mark = ownerChange<pinternal::AddPendingShardOwnerCommand>(shardID, destNode->ID);
  if (Error err = submit(CommandType::AddPendingShardOwnerCommand, std::nullopt, mark)) return err;
  rpc::CopyShardRequest request{source, dest, location->Database.Name, location->RetentionPolicy.Name, shardID};
  rpc::CopyShardResponse reply;
  return callDataNode(pool_, dest, rpc::CopyShardRequestMessage, request, reply);
}

Error Store::removeShard(const std::string& source, uint64_t shardID) {
  if (!ready()) return ErrStoreNotOpen;
  DataPtr data = snapshot();
  const NodeInfo* sourceNode = dataNodeByAddr(*data, source);
  if (!sourceNode) return errorf("unable to find node ID for {}", strconv::quote(source));
  auto location = data->ShardLocation(shardID);
  if (!location) return location.error();

  // The node deletes its copy before the metadata forgets the owner.
  rpc::RemoveShardRequest request{location->Database.Name, location->RetentionPolicy.Name, shardID};
  rpc::RemoveShardResponse reply;
  if (Error err = callDataNode(pool_, source, rpc::RemoveShardRequestMessage, request, reply)) return err;
  auto change = ownerChange<pinternal::RemoveShardOwnerCommand>(shardID, sourceNode->ID);
  return submit(CommandType::RemoveShardOwnerCommand, std::nullopt, change);
}

// The source is passed on to the destination but never looked up.
Error Store::killCopyShard(const std::string& source, const std::string& dest, uint64_t shardID) {
  if (!ready()) return ErrStoreNotOpen;
  auto destNode = dataNodeByTCPHost(dest);
  if (!destNode) return errorf("unable to find node ID for {}", strconv::quote(dest));
  auto unmark = ownerChange<pinternal::RemovePendingShardOwnerCommand>(shardID, destNode->ID);
  if (Error err = submit(CommandType::RemovePendingShardOwnerCommand, std::nullopt, unmark)) return err;
  rpc::KillCopyShardRequest request{source, dest, shardID};
  rpc::KillCopyShardResponse reply;
  return callDataNode(pool_, dest, rpc::KillCopyShardRequestMessage, request, reply);
}

// ---- copies in progress ----

CopyShardStatusCollection Store::collectCopyShardStatus() {
  const std::vector<NodeInfo> nodes = snapshot()->DataNodes;
  CopyShardStatusCollection out;
  if (nodes.empty()) return out;
  if (pool_ == nullptr) {
    out.err = remoteNodeError(nodes.front().ID, Error::message("rpc error: no data-node connection pool"));
    return out;
  }
  std::vector<std::string> addrs;
  for (const NodeInfo& node : nodes) addrs.push_back(node.TCPHost);
  auto deadline = std::chrono::steady_clock::now() + copyStatusLimit_;
  auto answers = pool_->CallEach<rpc::CopyShardStatusRequest, rpc::CopyShardStatusResponse>(
      addrs, rpc::CopyShardStatusRequestMessage, {}, {rpc::WithTimeout(copyStatusLimit_)});
  for (size_t answered = 0; answered < nodes.size(); ++answered) {
    auto answer = answers->next(deadline);
    if (!answer) {
      out.err = Error::message("timed out, partial success");
      return out;
    }
    // The first node that fails ends the collection.
    if (Error err = answer->err ? answer->err : answer->reply.Err) {
      out.err = remoteNodeError(nodes[answer->index].ID, err);
      return out;
    }
    out.tasks.insert(out.tasks.end(), std::make_move_iterator(answer->reply.Tasks.begin()),
                     std::make_move_iterator(answer->reply.Tasks.end()));
  }
  return out;
}

Result<std::vector<rpc::CopyShardStatus>> Store::copyShardStatus() {
  CopyShardStatusCollection collected = collectCopyShardStatus();
  if (collected.err) return fail(collected.err);
  return std::move(collected.tasks);
}

}  // namespace korvand::meta::store
