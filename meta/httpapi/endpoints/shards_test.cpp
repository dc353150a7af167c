// The shard and lease endpoints through the real server of a single-node
// service over a real store, with fake data nodes answering the shard RPCs.
#include "meta/httpapi/endpoints/shards.h"

#include <future>
#include <set>

#include <gtest/gtest.h>

#include "meta/httpapi/testing/service_node.h"
#include "meta/internal/meta.pb.h"
#include "meta/store/store.h"
#include "pkg/iopool/iopool.h"
#include "pkg/jsonio/reader.h"
#include "pkg/strconv/strconv.h"
#include "services/meta/leases.h"
#include "tests/fakes/fake_data_node.h"

namespace korvand::meta::httpapi {
namespace {

using namespace std::chrono_literals;
using testing::errorBody;
using testing::followerOptions;
using testing::Reply;
using testing::ServiceNode;
using tests::fakes::FakeDataNode;
namespace fakes = tests::fakes;

// A single node whose metadata holds the two fake data nodes, a policy that
// keeps data forever with one shard group now, and a two-hour policy with a
// group that expired days ago beside one that has not.
class ShardCluster : public ::testing::Test {
 protected:
  // Builds the cluster in order of dependence: nodes, database, policies, then groups, since each
  // command names what an earlier one created.
  void SetUp() override {
    ASSERT_TRUE(node.opened);
    for (FakeDataNode* fake : {&one, &two}) {
      pinternal::CreateDataNodeCommand p;
      p.set_tcpaddr(fake->addr());
      node.submit(internal::CommandType::CreateDataNodeCommand, p);
    }
    // The store assigns the IDs, so they are looked up by address.
    oneID = node.store->dataNodeByTCPHost(one.addr())->ID;
    twoID = node.store->dataNodeByTCPHost(two.addr())->ID;
    pinternal::CreateDatabaseCommand db;
    db.set_name("db");
    node.submit(internal::CommandType::CreateDatabaseCommand, db);
    // The forever policy's group spans about a century around now, so that
    // now plus or minus the truncation test's delays lies inside it at any
    // time of day: a day-long group ends within the hour after 23:00.
    policy("forever", 0, 100 * 365 * services::meta::kDay);
    // With hour-long groups kept for two hours, the group made for three days ago has long
    // expired, while the one around now lasts at least two hours more.
    policy("hourly", 2 * services::meta::kHour, services::meta::kHour);
    // One clock reading serves all three groups, so they are placed relative to the same instant.
    const int64_t current = timeutil::Time::now().unixNanos();
    group("forever", current);
    // Created before the current group, so the expired one is ShardGroups[0] and the live one
    // ShardGroups[1]; the listing test relies on that order.
    group("hourly", current - 3 * services::meta::kDay);
    group("hourly", current);
    // Finds a shard that the first node owns and the second does not, so that a copy from one to
    // two is valid. If several qualify, the last is taken.
    for (const auto& shard : node.store->snapshot()->Database("db")->RetentionPolicy("forever")->ShardGroups[0].Shards) {
      if (shard.OwnedBy(oneID) && !shard.OwnedBy(twoID)) shardID = shard.ID;
    }
    // Still zero if no shard matched; the tests would then send shard 0, which the endpoints
    // refuse.
    ASSERT_NE(shardID, 0u);
  }

  // A duration of zero means the data never expires. The spec travels inside the command as
  // marshalled bytes.
  void policy(const std::string& name, int64_t duration, int64_t groupDuration) {
    services::meta::RetentionPolicySpec spec{name, 1, duration, groupDuration};
    pinternal::CreateRetentionPolicyCommand rp;
    rp.set_database("db");
    rp.set_retentionpolicy(spec.MarshalBinary().value());
    node.submit(internal::CommandType::CreateRetentionPolicyCommand, rp);
  }
  // Asks for the shard group covering the given time in nanoseconds, under the named policy of
  // "db".
  void group(const std::string& policyName, int64_t at) {
    pinternal::CreateShardGroupCommand g;
    g.set_database("db");
    g.set_policy(policyName);
    g.set_timestamp(at);
    node.submit(internal::CommandType::CreateShardGroupCommand, g);
  }
  std::string shard() const { return std::to_string(shardID); }

  // Members are destroyed in reverse order: the service goes first, then the fakes, and last the
  // pool they were built on. Keep io declared before them.
  iopool::IoPool io{2};
  FakeDataNode one{io}, two{io};
  ServiceNode node;
  uint64_t oneID = 0, twoID = 0, shardID = 0;
};

// Requests with more than one fault pin the order of the checks: shard, then dest, then src. The
// kill-copy request with only a shard lacks both addresses and is told about dest, while a removal
// carrying dest but no src is told about src. The value 4294967296 is 2 to the power 32, the first
// that does not fit 32 bits.
TEST_F(ShardCluster, ShardMoveParametersAreCheckedInOrder) {
  struct Case {
    std::string path, query, message;
  } cases[] = {
      {"/copy-shard", "src=a&dest=b", R"(error converting shard to int: strconv.ParseUint: parsing "": invalid syntax)"},
      {"/copy-shard", "src=a&dest=b&shard=abc",
       R"(error converting shard to int: strconv.ParseUint: parsing "abc": invalid syntax)"},
      {"/kill-copy-shard", "src=a&dest=b&shard=4294967296",
       R"(error converting shard to int: strconv.ParseUint: parsing "4294967296": value out of range)"},
      {"/remove-shard", "src=a&shard=-1",
       R"(error converting shard to int: strconv.ParseUint: parsing "-1": invalid syntax)"},
      {"/copy-shard", "src=a&dest=b&shard=0", "invalid parameter value for 'shard': shard id must be greater than 0"},
      {"/copy-shard", "src=a&shard=1", "'dest' is a required parameter"},
      {"/kill-copy-shard", "shard=1", "'dest' is a required parameter"},
      {"/kill-copy-shard", "dest=b&shard=1", "'src' is a required parameter"},
      {"/remove-shard", "dest=b&shard=1", "'src' is a required parameter"},
  };
  for (const Case& c : cases) {
    Reply reply = node.call("POST", c.path + "?" + c.query);
    EXPECT_EQ(reply.status, 400) << c.path << "?" << c.query;
    EXPECT_EQ(reply.body, errorBody(c.message)) << c.path << "?" << c.query;
  }
  // The refusals come from the endpoint itself, so neither fake may have seen a request of any
  // kind.
  EXPECT_TRUE(one.received().empty());
  EXPECT_TRUE(two.received().empty());
}

// Walks one shard through copy, cancel, refused requests and removal. Removal must come last,
// because it takes away the ownership the earlier steps depend on.
TEST_F(ShardCluster, CopyCancelAndRemoveReachTheDataNodes) {
  httpx::Values copy;
  copy.set("src", one.addr());
  copy.set("dest", two.addr());
  copy.set("shard", shard());
  Reply copied = node.postForm("/copy-shard", copy);
  EXPECT_EQ(copied.status, 204) << copied.body;
  EXPECT_EQ(copied.body, "");
  // The copy request goes to the destination node, not to the source.
  EXPECT_EQ(two.count(rpc::CopyShardRequestMessage), 1u);

  EXPECT_EQ(node.postForm("/kill-copy-shard", copy).status, 204);
  // The cancel goes to the destination as well, where the copy was requested.
  EXPECT_EQ(two.count(rpc::KillCopyShardRequestMessage), 1u);

  // The store's refusals come back as 500 with their message.
  struct Case {
    // These pass the parameter checks and are turned down by the store, hence 500 and not 400. The
    // first also shows that the accepted copy did not make the second node an owner in the
    // metadata.
    std::string path, query, message;
  } refusals[] = {
      {"/copy-shard", "src=" + two.addr() + "&dest=" + one.addr() + "&shard=" + shard(),
       strconv::quote(two.addr()) + " is not an owner of shard " + shard()},
      {"/copy-shard", "src=" + one.addr() + "&dest=" + two.addr() + "&shard=999999", "shard not found for id: 999999"},
      {"/remove-shard", "src=nowhere:1&shard=" + shard(), R"(unable to find node ID for "nowhere:1")"},
  };
  for (const Case& c : refusals) {
    Reply reply = node.call("POST", c.path + "?" + c.query);
    EXPECT_EQ(reply.status, 500) << c.path << "?" << c.query;
    EXPECT_EQ(reply.body, errorBody(c.message)) << c.path << "?" << c.query;
  }

  Reply removed = node.call("POST", "/remove-shard?src=" + one.addr() + "&shard=" + shard());
  EXPECT_EQ(removed.status, 204) << removed.body;
  // A removal is sent to the node that holds the shard, given as src.
  EXPECT_EQ(one.count(rpc::RemoveShardRequestMessage), 1u);
  // The first node was the shard's owner, so the shard may be gone from the metadata altogether;
  // either outcome counts as removed.
  auto location = node.store->snapshot()->ShardLocation(shardID);
  EXPECT_TRUE(!location || !location->Shard.OwnedBy(oneID)) << "the node no longer owns the shard";
}

// The shard ID 3 need not exist: a follower redirects before it looks anything up.
TEST(ShardEndpoints, RemovalOnAFollowerRedirectsBeforeAnyDataNodeCall) {
  iopool::IoPool io{1};
  FakeDataNode dataNode(io);
  ServiceNode node(followerOptions());
  ASSERT_TRUE(node.opened);
  Reply reply = node.call("POST", "/remove-shard?src=" + dataNode.addr() + "&shard=3");
  // Status 307 makes the client repeat the same method, so the POST stays a POST at the leader.
  EXPECT_EQ(reply.status, 307);
  EXPECT_EQ(reply.header.get("Location"), "http://leader.example:8091/remove-shard?src=" + dataNode.addr() + "&shard=3");
  // The data node must be untouched, because the leader will send the deletion itself once the
  // client follows the redirect.
  EXPECT_TRUE(dataNode.received().empty());
}

// Covers a missing, a malformed and an overflowing delay, then accepted ones. 2562047h is
// 9,223,369,200,000,000,000 ns, which by itself fits a signed 64-bit integer; adding the current
// time is what overflows. The accepted delays run from one hour ahead to one hour back.
TEST_F(ShardCluster, TruncateMarksTheOpenGroupsAtNowPlusTheDelay) {
  struct Case {
    std::string delay;
    int status;
    std::string body;
    int64_t offset;  // of the truncation time from now, when accepted
  } cases[] = {
      {"", 400, errorBody("'delay' is a required parameter"), 0},
      {"1x", 400, errorBody("invalid duration provided"), 0},
      {"2562047h", 400, errorBody("invalid duration provided"), 0},
      {"1h", 204, "", services::meta::kHour},
      {"0s", 204, "", 0},
      {"-1h", 204, "", -services::meta::kHour},
  };
  for (const Case& c : cases) {
    // A later truncation only ever moves an open group's end closer, so each
    // accepted case is earlier than the one before.
    const int64_t before = timeutil::Time::now().unixNanos();
    httpx::Values form;
    // The empty case leaves the parameter out of the form entirely.
    if (!c.delay.empty()) form.set("delay", c.delay);
    Reply reply = node.postForm("/truncate-shards", form);
    // The server read its clock somewhere between the two readings taken here, so the truncation
    // time must lie between them, both shifted by the offset. That avoids any guess at how long
    // the request took.
    const int64_t after = timeutil::Time::now().unixNanos();
    EXPECT_EQ(reply.status, c.status) << c.delay;
    EXPECT_EQ(reply.body, c.body) << c.delay;
    // A refused delay has no truncation time to compare.
    if (c.status != 204) continue;
    const auto& group = node.store->snapshot()->Database("db")->RetentionPolicy("forever")->ShardGroups[0];
    ASSERT_TRUE(group.Truncated()) << c.delay;
    EXPECT_GE(group.TruncatedAt.unixNanos(), before + c.offset) << c.delay;
    EXPECT_LE(group.TruncatedAt.unixNanos(), after + c.offset) << c.delay;
  }
}

// The scripts build on each other: the first node's two tasks stay in force for the partial case,
// and only the last case replaces them.
TEST_F(ShardCluster, CopyStatusIsWholePartialOrFailed) {
  const auto task = [](std::string source, uint64_t id) {
    return rpc::CopyShardStatus{std::move(source), "dest:8088", "db", "forever", id, 100, 40, timeutil::Time{}};
  };
  // No copies anywhere.
  Reply none = node.get("/copy-shard-status");
  // The fakes have no script yet, and an empty collection is a success with a null body.
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "null\n");

  one.script(rpc::CopyShardStatusRequestMessage,
             fakes::Reply::answer(rpc::CopyShardStatusResponse{.Tasks = {task("one", 1), task("one", 2)}}));
  two.script(rpc::CopyShardStatusRequestMessage, fakes::Reply::answer(rpc::CopyShardStatusResponse{.Tasks = {task("two", 3)}}));
  Reply all = node.get("/copy-shard-status");
  EXPECT_EQ(all.status, 200);
  auto json = jsonio::parse(all.body);
  ASSERT_TRUE(json && json->is_array()) << all.body;
  // Two tasks from the first node and one from the second end up in a single array.
  EXPECT_EQ(json->size(), 3u);
  EXPECT_TRUE(all.body.ends_with("]\n"));

  // The second node fails after the first has answered: what arrived is sent.
  fakes::Reply failing = fakes::Reply::answer(rpc::CopyShardStatusResponse{.Err = Error::message("disk on fire")});
  // Holds the failure back long enough for the first node's tasks to arrive. Without the delay the
  // error could come first, leaving no tasks, and the answer would be 500.
  failing.delay = 300ms;
  two.script(rpc::CopyShardStatusRequestMessage, failing);
  Reply partial = node.get("/copy-shard-status");
  EXPECT_EQ(partial.status, 206);
  json = jsonio::parse(partial.body);
  ASSERT_TRUE(json && json->is_array()) << partial.body;
  // Both are the first node's; the second sent only its error.
  EXPECT_EQ(json->size(), 2u);

  // A failure before any copy arrives is the error alone.
  fakes::Reply failingNow = fakes::Reply::answer(rpc::CopyShardStatusResponse{.Err = Error::message("disk on fire")});
  // Both nodes fail, so no task can arrive whichever answers first.
  one.script(rpc::CopyShardStatusRequestMessage, failingNow);
  two.script(rpc::CopyShardStatusRequestMessage, failingNow);
  Reply failed = node.get("/copy-shard-status");
  EXPECT_EQ(failed.status, 500);
  // Only the start is compared, because the failing node named after it depends on which answer
  // came first.
  EXPECT_TRUE(failed.body.starts_with(R"({"error":"partial success, node )")) << failed.body;
}

// Runs the same listing with and without the nodes' view. The first fake reports one idle shard,
// which must appear as "cold" with its size and time; the second reports an empty listing, so its
// owners must appear as "not found".
TEST_F(ShardCluster, ShowShardsListsLiveGroupsWithOwnersAndTheNodesView) {
  const timeutil::Time modified = timeutil::Time::fromUnixNanos(1'700'000'000'000'000'000);
  one.script(rpc::ListShardsRequestMessage,
             fakes::Reply::answer(rpc::ListShardsResponse{
                 .Shards = {{"db", "forever", shardID, true, modified, 4096}}}));
  two.script(rpc::ListShardsRequestMessage, fakes::Reply::answer(rpc::ListShardsResponse{}));

  struct Case {
    // Only the exact spelling "true" turns on the nodes' view; the near misses must behave like no
    // query at all.
    std::string query;
    bool nodesView;
  } cases[] = {{"", false}, {"?verbose=TRUE", false}, {"?verbose=1", false}, {"?verbose=true", true}};
  for (const Case& c : cases) {
    // The count runs on across cases, so each compares with its own starting value: one more
    // listing call when verbose, none otherwise.
    size_t listingsBefore = one.count(rpc::ListShardsRequestMessage);
    Reply reply = node.get("/show-shards" + c.query);
    EXPECT_EQ(reply.status, 200) << c.query;
    EXPECT_EQ(reply.header.get("Content-Type"), "application/json");
    EXPECT_TRUE(reply.body.ends_with("]\n")) << c.query;
    EXPECT_EQ(one.count(rpc::ListShardsRequestMessage), listingsBefore + (c.nodesView ? 1 : 0)) << c.query;
    auto rows = jsonio::parse(reply.body);
    ASSERT_TRUE(rows && rows->is_array()) << reply.body;

    const auto* snapshot = node.store->snapshot()->Database("db");
    // The expected rows are the shards of the forever group and of the second hourly group; the
    // first hourly group has expired.
    size_t live = snapshot->RetentionPolicy("forever")->ShardGroups[0].Shards.size() +
                  snapshot->RetentionPolicy("hourly")->ShardGroups[1].Shards.size();
    EXPECT_EQ(rows->size(), live) << "the expired group is left out: " << reply.body;
    bool sawShard = false;
    for (const auto& row : *rows) {
      EXPECT_EQ(row["database"], "db");
      const bool forever = row["retention-policy"] == "forever";
      // A policy without expiry shows the zero time, which prints as the first day of year 1. The
      // equality also requires the hourly rows to show some other time.
      EXPECT_EQ(row["expire-time"] == "0001-01-01T00:00:00Z", forever) << row.dump();
      for (const auto& owner : row["owners"]) {
        // IDs are strings in the JSON, so they are converted before comparison.
        const uint64_t id = std::stoull(owner["id"].get<std::string>());
        EXPECT_EQ(owner["tcpAddr"], id == oneID ? one.addr() : two.addr());
        // Without the nodes' view the owners come from metadata alone, with no state and no error.
        if (!c.nodesView) {
          EXPECT_EQ(owner["state"], "");
          EXPECT_EQ(owner["err"], "");
          continue;
        }
        // The first node's other shards are absent from its scripted listing too, but are not
        // checked here.
        if (row["id"] == std::to_string(shardID) && id == oneID) {
          sawShard = true;
          EXPECT_EQ(owner["state"], "cold");
          EXPECT_EQ(owner["size"], 4096);
          EXPECT_EQ(owner["last-modified"], modified.rfc3339Nano());
          EXPECT_EQ(owner["err"], "");
        } else if (id == twoID) {
          EXPECT_EQ(owner["err"], "not found") << "the node lists no such shard";
          EXPECT_EQ(owner["state"], "");
        }
      }
    }
    // Guards against an empty pass: the scripted shard must have been met in the verbose case, and
    // in no other.
    EXPECT_EQ(sawShard, c.nodesView) << c.query;
  }
}

// A new node has metadata but no databases, hence 200 with null; 204 is for having no metadata at
// all. With no data nodes registered, verbose has nobody to ask and still succeeds.
TEST(ShardEndpoints, ShowShardsOfAnEmptyClusterIsNull) {
  ServiceNode node;
  ASSERT_TRUE(node.opened);
  Reply reply = node.get("/show-shards?verbose=true");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "null\n");
}

// Runs through refused parameters, then grants, renews and contests one lease. The later steps
// need the lease from the first grant to be still running.
TEST(LeaseEndpoint, AcquireRenewAndRefuse) {
  ServiceNode node;
  ASSERT_TRUE(node.opened);
  struct Case {
    std::string query;
    int status;
    std::string error;
  } refusals[] = {
      {"node_id=1", 400, "lease name required"},
      {"name=&node_id=1", 400, "lease name required"},
      {"name=cq", 400, "node ID required"},
      {"name=cq&node_id=x1", 400, "invalid node ID: x1"},
      {"name=cq&node_id=-1", 400, "invalid node ID: -1"},
  };
  for (const Case& c : refusals) {
    Reply reply = node.get("/lease?" + c.query);
    EXPECT_EQ(reply.status, c.status) << c.query;
    EXPECT_EQ(reply.body, errorBody(c.error)) << c.query;
  }

  Reply first = node.get("/lease?name=cq&node_id=1");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.header.get("Content-Type"), "application/json");
  // The lease is sent without the trailing newline that the shard listing has.
  EXPECT_FALSE(first.body.ends_with("\n"));
  auto held = services::meta::parseLeaseJSON(first.body);
  ASSERT_TRUE(held) << first.body;
  EXPECT_EQ(held->Name, "cq");
  EXPECT_EQ(held->Owner, 1u);
  // The limit is 50 s in nanoseconds, leaving ten seconds of slack for a slow run.
  EXPECT_GT(held->Expiration.sub(timeutil::Time::now()), 50'000'000'000) << "the default lease lasts 60 s";

  // Moves the clock on, so that the renewed expiration is strictly later than the first.
  std::this_thread::sleep_for(5ms);
  auto renewed = services::meta::parseLeaseJSON(node.get("/lease?name=cq&node_id=1").body);
  ASSERT_TRUE(renewed);
  EXPECT_GT(renewed->Expiration, held->Expiration);

  Reply refused = node.get("/lease?name=cq&node_id=2");
  EXPECT_EQ(refused.status, 409);
  auto holder = services::meta::parseLeaseJSON(refused.body);
  ASSERT_TRUE(holder) << refused.body;
  EXPECT_EQ(holder->Owner, 1u) << "the refusal shows who holds the lease";
  // The same node that was just refused "cq" gets another name at once.
  EXPECT_EQ(node.get("/lease?name=other&node_id=2").status, 200) << "leases are by name";
}

TEST(LeaseEndpoint, AnExpiredLeaseChangesOwner) {
  testing::NodeOptions options;
  // 50 ms in nanoseconds, short enough for the test to wait out.
  options.configure = [](Config& config) { config.Meta->LeaseDuration = toml::Duration(50'000'000); };
  ServiceNode node(options);
  ASSERT_TRUE(node.opened);
  EXPECT_EQ(node.get("/lease?name=cq&node_id=1").status, 200);
  // More than twice the lease duration, so the first owner's lease has run out before the second
  // node asks.
  std::this_thread::sleep_for(120ms);
  Reply taken = node.get("/lease?name=cq&node_id=2");
  EXPECT_EQ(taken.status, 200);
  EXPECT_EQ(services::meta::parseLeaseJSON(taken.body).value().Owner, 2u);
}

// Thirty nodes ask for one name at the same moment: exactly one may win, and the other replies
// must all name it. The default lease far outlasts the requests, so it should not change hands
// midway.
TEST(LeaseEndpoint, OneOwnerAmongConcurrentNodes) {
  ServiceNode node;
  ASSERT_TRUE(node.opened);
  constexpr int kNodes = 30;
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  std::vector<std::future<std::pair<int, std::string>>> replies;
  for (int id = 1; id <= kNodes; ++id) {
    // The async policy gives each request its own thread. Deferred tasks would run one by one as
    // their results are read, with no contention. The shared future is captured by copy, so each
    // thread has its own.
    replies.push_back(std::async(std::launch::async, [&node, start, id] {
      start.wait();
      httpx::ClientRequest req;
      req.url = "http://" + node.address() + "/lease?name=singleton&node_id=" + std::to_string(id);
      auto res = httpx::Client().send(std::move(req));
      // A failed request becomes status 0 with an empty body, which then fails the lease parse
      // below and shows up in its message.
      return res ? std::pair{res->status, res->body} : std::pair{0, std::string()};
    }));
  }
  // Releases the waiting threads together.
  go.set_value();
  std::vector<uint64_t> winners;
  std::set<uint64_t> ownersSeen;
  for (int id = 1; id <= kNodes; ++id) {
    // Node IDs start at 1 and the replies at index 0.
    auto [status, body] = replies[id - 1].get();
    auto lease = services::meta::parseLeaseJSON(body);
    ASSERT_TRUE(lease) << status << " " << body;
    ownersSeen.insert(lease->Owner);
    if (status == 200) {
      winners.push_back(static_cast<uint64_t>(id));
      EXPECT_EQ(lease->Owner, static_cast<uint64_t>(id));
    } else {
      EXPECT_EQ(status, 409);
    }
  }
  ASSERT_EQ(winners.size(), 1u);
  // The set includes the winner's own reply, so a single element means that all replies agree.
  EXPECT_EQ(ownersSeen, std::set<uint64_t>{winners[0]}) << "every refusal names the one owner";
}

// The node ID and name must survive in the Location, since the leader grants the lease from them.
TEST(LeaseEndpoint, AFollowerRedirectsKeepingTheQuery) {
  ServiceNode node(followerOptions());
  ASSERT_TRUE(node.opened);
  Reply reply = node.get("/lease?name=cq&node_id=4");
  EXPECT_EQ(reply.status, 307);
  EXPECT_EQ(reply.header.get("Location"), "http://leader.example:8091/lease?name=cq&node_id=4");
}

}  // namespace
}  // namespace korvand::meta::httpapi
