/*
 * Turns HTTP requests into calls on the shard stores and on an in-memory lease table, and turns
 * their errors into status codes. Copy, cancel and removal read their parameters through one check
 * and end in one shared reply, 204 or 500. The shard listing walks a metadata snapshot and, when
 * asked, joins it by node ID with what the data nodes report over RPC. The routes are bound to one
 * endpoint object, which holds the leases and asks the handler for its stores on each request,
 * because they are set after the routes.
 */
#include "meta/httpapi/endpoints/shards.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>

#include "meta/control/control.h"
#include "meta/httpapi/endpoints/fanout.h"
#include "meta/httpapi/endpoints/bind.h"
#include "meta/httpapi/handler.h"
#include "pkg/jsonio/writer.h"
#include "pkg/strconv/strconv.h"
#include "pkg/timeutil/duration.h"
#include "rpc/pool.h"
#include "services/meta/leases.h"

namespace korvand::meta::httpapi {
namespace {

using namespace std::chrono_literals;

// Used twice for one listing: as the read and write timeout of the calls, and as the overall
// deadline for collecting the answers.
constexpr auto kListShardsTimeout = 10s;

// Each data node's own listing of its shards, by node ID; a node whose
// listing failed has no entry.
using NodeShardLists = std::map<uint64_t, rpc::ListShardsResponse>;

// Fills an owner's physical details from its node's listing, when there is one.
void copyPhysicalShardInfo(uint64_t shardID, const NodeShardLists* lists, control::ShardOwner& owner) {
  // Null means no listings were asked for or none could be had, so the physical fields keep their
  // defaults.
  if (lists == nullptr) return;
  auto it = lists->find(owner.ID);
  // A node that did not answer leaves Err empty: its silence must not read as a missing shard.
  if (it == lists->end()) return;
  for (const rpc::Shard& shard : it->second.Shards) {
    if (shard.ShardID != shardID) continue;
    owner.State = shard.Idle ? "cold" : "hot";
    owner.LastModified = shard.LastModified;
    owner.Size = shard.Size;
    return;
  }
  // Reached only when the node did answer and its listing lacks the shard; an empty listing
  // therefore marks each of that node's owners "not found".
  owner.Err = Error::message("not found");
}

class ShardEndpoints {
 public:
  // Reads the lease duration from the config at construction, so the config must be in place by
  // then, unlike the stores.
  explicit ShardEndpoints(handler& h) : h_(h), leases_(h.config().Meta->LeaseDuration.nanoseconds) {}

  void serveCopyShard(httpx::Request& r, httpx::ResponseWriter& w) {
    auto move = shardMove(r, w, true);
    if (!move) return;
    finish(r, w, stores().shards->copyShard(move->source, move->dest, move->shard));
  }

  void serveKillCopyShard(httpx::Request& r, httpx::ResponseWriter& w) {
    auto move = shardMove(r, w, true);
    if (!move) return;
    finish(r, w, stores().shards->killCopyShard(move->source, move->dest, move->shard));
  }

  // Needs no destination. The parameters are checked before leadership, so a follower answers a
  // bad request with 400 itself and redirects only a well-formed one.
  void serveRemoveShard(httpx::Request& r, httpx::ResponseWriter& w) {
    auto move = shardMove(r, w, false);
    if (!move) return;
    // The data node deletes its copy before Raft records it: a follower must
    // not get that far.
    if (!stores().membership->isLeader()) return h_.redirectLeader(w, r);
    finish(r, w, stores().shards->removeShard(move->source, move->shard));
  }

  // The store takes an absolute time, so the delay is added to the clock here: "1h" becomes now
  // plus 3,600,000,000,000 ns. A negative delay is accepted and truncates in the past.
  void serveTruncateShards(httpx::Request& r, httpx::ResponseWriter& w) {
    if (h_.isClosed()) return h_.jsonError(ErrServerClosed, w, r, 503);
    std::string delayText = r.formValue("delay");
    if (delayText.empty()) return h_.jsonError(Error::message("'delay' is a required parameter"), w, r, 400);
    auto delay = timeutil::parseDuration(delayText);
    int64_t at = 0;
    // A delay that carries the time past what the metadata can hold is no
    // duration this node can use.
    if (!delay || __builtin_add_overflow(now().unixNanos(), *delay, &at)) {
      return h_.jsonError(Error::message("invalid duration provided"), w, r, 400);
    }
    finish(r, w, stores().shards->truncateShardGroups(at));
  }

  void serveCopyShardStatus(httpx::Request& r, httpx::ResponseWriter& w) {
    if (h_.isClosed()) return h_.jsonError(ErrServerClosed, w, r, 503);
    store::CopyShardStatusCollection collected = stores().shards->collectCopyShardStatus();
    // An error is fatal only when no task came with it; with some tasks in hand they are sent as a
    // partial answer, 206.
    if (collected.err && collected.tasks.empty()) return h_.jsonError(collected.err, w, r, 500);
    jsonio::Writer body;
    // An empty collection is written as null, not as an empty array, and then has no elements or
    // end to write.
    if (body.beginArrayOrNull(collected.tasks.empty())) {
      for (const rpc::CopyShardStatus& task : collected.tasks) task.writeJSON(body);
      body.endArray();
    }
    body.endLine();
    // Checked before anything is sent, while the status can still become 500.
    if (body.error()) return h_.jsonError(body.error(), w, r, 500);
    if (collected.err) w.writeHeader(206);
    w.write(body.str());
  }

  void serveShowShards(httpx::Request& r, httpx::ResponseWriter& w) {
    w.header().set("Content-Type", "application/json");
    std::optional<NodeShardLists> lists;
    // Only the exact text "true" asks the data nodes; "TRUE" or "1" gives the plain listing.
    if (r.query().get("verbose") == "true") {
      auto fetched = clusterListShards();
      if (fetched) {
        lists = std::move(*fetched);
      } else {
        // A failed fetch is logged and the rows still go out, just without the physical details.
        h_.logger().info("Error getting shard lists from data nodes", {logger::Err(fetched.error())});
      }
    }
    // Taken separately from the snapshot used to ask the nodes. The two may differ, which is
    // harmless to the join: a node found only here has no listing and keeps blank details.
    store::DataPtr data = stores().metadata->snapshot();
    if (!data) return w.writeHeader(204);
    std::vector<control::Shard> rows = shardRows(*data, lists ? &*lists : nullptr);
    std::string body = control::MarshalJSON(rows);
    w.write(body + "\n");
  }

  void serveLease(httpx::Request& r, httpx::ResponseWriter& w) {
    // Kept in a local because the name and node ID below are views that are used until the lease
    // is acquired.
    httpx::Values query = r.query();
    std::string_view name = query.get("name");
    if (name.empty()) return h_.jsonError(Error::message("lease name required"), w, r, 400);
    std::string_view nodeText = query.get("node_id");
    if (nodeText.empty()) return h_.jsonError(Error::message("node ID required"), w, r, 400);
    // Leases live in one node's memory, so only the leader may grant them. The check comes before
    // the ID is parsed: a follower redirects even a malformed node_id, but not a missing one.
    if (!stores().membership->isLeader()) return h_.redirectLeader(w, r);
    auto nodeID = strconv::parseUint(nodeText, 10, 64);
    if (!nodeID) return h_.jsonError(errorf("invalid node ID: {}", nodeText), w, r, 400);
    services::meta::AcquireResult acquired = leases_.Acquire(name, *nodeID, now());
    std::string body = services::meta::leaseJSON(acquired.lease);
    w.header().set("Content-Type", "application/json");
    // The body is a lease either way: the caller's own with 200, or the current holder's with 409,
    // so a refused node learns who has it.
    w.writeHeader(acquired.err ? 409 : 200);
    w.write(body);
  }

 private:
  // The parsed parameters; dest stays empty for a removal.
  struct ShardMove {
    std::string source, dest;
    uint64_t shard = 0;
  };

  // The checks the copy, cancel and removal share, in their order.
  std::optional<ShardMove> shardMove(httpx::Request& r, httpx::ResponseWriter& w, bool needsDest) {
    // Each failure here sends its reply before returning nullopt, so callers must return at once
    // and write nothing more.
    if (h_.isClosed()) {
      h_.jsonError(ErrServerClosed, w, r, 503);
      return std::nullopt;
    }
    // Limited to 32 bits although the field holds 64: 4294967295 passes and 4294967296 is out of
    // range. A missing shard parses as empty text and fails here too.
    auto shard = strconv::parseUint(r.formValue("shard"), 10, 32);
    if (!shard) {
      h_.jsonError(errorf("error converting shard to int: {}", shard.error()), w, r, 400);
      return std::nullopt;
    }
    if (*shard == 0) {
      h_.jsonError(Error::message("invalid parameter value for 'shard': shard id must be greater than 0"), w, r, 400);
      return std::nullopt;
    }
    // For a removal dest is not read at all, so one sent along is ignored.
    ShardMove move{r.formValue("src"), needsDest ? r.formValue("dest") : std::string(), *shard};
    // Comes before the source check, so a copy request lacking both is told about dest.
    if (needsDest && move.dest.empty()) {
      h_.jsonError(Error::message("'dest' is a required parameter"), w, r, 400);
      return std::nullopt;
    }
    if (move.source.empty()) {
      h_.jsonError(Error::message("'src' is a required parameter"), w, r, 400);
      return std::nullopt;
    }
    return move;
  }

  void finish(httpx::Request& r, httpx::ResponseWriter& w, const Error& err) {
    if (err) return h_.jsonError(err, w, r, 500);
    w.writeHeader(204);
  }

  // Flattens databases, policies, groups and shards into one row per shard. A null lists gives
  // rows from metadata alone.
  std::vector<control::Shard> shardRows(const Data& data, const NodeShardLists* lists) {
    std::vector<control::Shard> rows;
    // Read once, so that all groups are judged against the same instant.
    const timeutil::Time current = now();
    for (const services::meta::DatabaseInfo& db : data.Databases) {
      for (const services::meta::RetentionPolicyInfo& rp : db.RetentionPolicies) {
        for (const services::meta::ShardGroupInfo& group : rp.ShardGroups) {
          // A policy duration of zero means no expiry, shown by the zero time. Otherwise a group
          // ending at 10:00 under a two-hour policy expires at 12:00: it is still listed at
          // exactly 12:00 and left out after that.
          timeutil::Time expires = rp.Duration > 0 ? group.EndTime.add(rp.Duration) : timeutil::Time{};
          if (!expires.isZero() && expires.before(current)) continue;
          for (const services::meta::ShardInfo& shard : group.Shards) {
            control::Shard row;
            row.ID = shard.ID;
            row.Database = db.Name;
            row.RetentionPolicy = rp.Name;
            row.ReplicaN = rp.ReplicaN;
            row.ShardGroupID = group.ID;
            row.StartTime = group.StartTime;
            row.EndTime = group.EndTime;
            row.ExpireTime = expires;
            row.TruncatedAt = group.TruncatedAt;
            for (const services::meta::ShardOwner& o : shard.Owners) {
              control::ShardOwner owner;
              owner.ID = o.NodeID;
              // Looks the node up in the store, not in the snapshot. An unknown node is logged and
              // its owner entry stays, with an ID and no address.
              if (auto node = stores().dataNodes->dataNode(o.NodeID)) {
                owner.TCPAddr = node->TCPHost;
              } else {
                h_.logger().info("Error: No info for node", {logger::Uint("nodeID", o.NodeID)});
              }
              copyPhysicalShardInfo(shard.ID, lists, owner);
              row.Owners.push_back(std::move(owner));
            }
            rows.push_back(std::move(row));
          }
        }
      }
    }
    return rows;
  }

  // Every data node's listing, asked of all at once; a node that fails or
  // has not answered by the calls' deadline has none.
  Result<NodeShardLists> clusterListShards() {
    store::DataPtr data = stores().metadata->snapshot();
    // Without metadata there are no addresses to ask; the caller logs this and carries on.
    if (!data) return fail(Error::message("no meta data"));
    auto deadline = std::chrono::steady_clock::now() + kListShardsTimeout;
    auto answers = h_.dataNodeRPC()->CallEach<rpc::ListShardsRequest, rpc::ListShardsResponse>(
        dataNodeAddresses(data->DataNodes), rpc::ListShardsRequestMessage, {},
        {rpc::WithReadWriteTimeout(kListShardsTimeout, kListShardsTimeout)});
    NodeShardLists lists;
    while (auto answer = answers->next(deadline)) {
      // The answer's index is the node's position in the address list, which was built from
      // DataNodes, so index 1 belongs to DataNodes[1]. The same snapshot must serve both uses.
      // Failed listings are dropped here.
      if (auto listing = nodeListShards(*answer)) lists.emplace(data->DataNodes[answer->index].ID, std::move(*listing));
    }
    return lists;
  }

  // One node's listing: the call's error, else the node's own.
  static Result<rpc::ListShardsResponse> nodeListShards(rpc::Answers<rpc::ListShardsResponse>::Answer& answer) {
    if (answer.err) return fail(answer.err);
    if (answer.reply.Err) return fail(answer.reply.Err);
    // Moves the reply out, so the answer must not be read again afterwards.
    return std::move(answer.reply);
  }

  // Set on the handler after the routes are registered.
  const store::Stores& stores() const { return h_.stores(); }

  // Held by reference: the handler must outlive this object.
  handler& h_;
  // This node's leases only: neither replicated nor saved.
  services::meta::Leases leases_;
};

}  // namespace

// The braces fill ShardRoutes by position, so this order must match its fields: two swapped
// entries would still compile and serve the wrong route.
ShardRoutes shardRoutes(handler& h) {
  auto endpoints = std::make_shared<ShardEndpoints>(h);
  return {bindEndpoint(endpoints, &ShardEndpoints::serveCopyShard),
          bindEndpoint(endpoints, &ShardEndpoints::serveKillCopyShard),
          bindEndpoint(endpoints, &ShardEndpoints::serveRemoveShard),
          bindEndpoint(endpoints, &ShardEndpoints::serveTruncateShards),
          bindEndpoint(endpoints, &ShardEndpoints::serveCopyShardStatus),
          bindEndpoint(endpoints, &ShardEndpoints::serveShowShards),
          bindEndpoint(endpoints, &ShardEndpoints::serveLease)};
}

}  // namespace korvand::meta::httpapi
