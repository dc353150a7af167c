// A meta node asking its data nodes under load: four stand-in data nodes
// that answer slowly, and 200 requests at once that each ask all four
// (copy-shard-status, show-shards verbose). The calls to the data nodes run
// on the node's I/O pool, so the node grows by at most the HTTP worker that
// serves each request, never by threads per data node; and every request is
// answered.
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "meta/control/client.h"
#include "pkg/httpx/client.h"
#include "pkg/iopool/iopool.h"
#include "tests/daemon/testing/joining_data_node.h"
#include "tests/daemon/testing/metadata_builder.h"
#include "tests/daemon/testing/single_server_suite.h"

namespace korvand::daemon_test {
namespace {

namespace control = meta::control;
using tests::fakes::Reply;

// The threads of process `pid` now.
int threadCount(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return -1;
  int n = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

class FanOut : public SingleServerSuite {};

TEST_F(FanOut, ConcurrentRequestsToEveryDataNodeCostNoThreadPerNode) {
  constexpr int kRequests = 200;
  constexpr int kNodes = 4;
  // The node's own threads besides one HTTP worker per request in flight:
  // its I/O pool, Raft and the HTTP server may wake a few more under load.
  constexpr int kSlack = 32;
  iopool::IoPool io;
  std::vector<std::unique_ptr<JoiningDataNode>> nodes;
  control::Client c = control::NewClient(node_->httpAddr(), {control::WithTimeout(10s)});
  for (int i = 0; i < kNodes; ++i) {
    nodes.push_back(std::make_unique<JoiningDataNode>(io));
    // Slow enough that the requests' calls overlap.
    Reply slow;
    slow.delay = 300ms;
    nodes.back()->fake().script(rpc::CopyShardStatusRequestMessage, slow);
    nodes.back()->fake().script(rpc::ListShardsRequestMessage, slow);
    auto added = c.AddDataNode(nodes.back()->addr());
    ASSERT_TRUE(added) << added.error().text();
  }
  control::RestoreMetaOptions full;
  full.Data = snapshotWithShardGroups("db0", 8);
  auto loaded = c.RestoreMeta(full);
  ASSERT_FALSE(loaded.err) << loaded.err.text();
  c.Close();

  const int idle = threadCount(node_->pid());
  ASSERT_GT(idle, 0);
  std::atomic<int> peak{idle};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      int n = threadCount(node_->pid());
      int seen = peak.load();
      while (n > seen && !peak.compare_exchange_weak(seen, n)) {
      }
      std::this_thread::sleep_for(2ms);
    }
  });

  httpx::ClientOptions options;
  options.timeout = 60s;
  options.maxIdlePerHost = kRequests;
  httpx::Client client(options);
  std::vector<int> statuses(kRequests, 0);
  std::vector<std::thread> askers;
  for (int i = 0; i < kRequests; ++i) {
    askers.emplace_back([&, i] {
      httpx::ClientRequest req;
      req.url = "http://" + node_->httpAddr() + (i % 2 == 0 ? "/copy-shard-status" : "/show-shards?verbose=true");
      auto res = client.send(req);
      statuses[static_cast<size_t>(i)] = res ? res->status : -1;
    });
  }
  for (std::thread& t : askers) t.join();
  done = true;
  sampler.join();

  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), kRequests);
  EXPECT_LE(peak.load(), idle + kRequests + kSlack) << "idle " << idle;
  for (auto& node : nodes) {
    EXPECT_GE(node->fake().count(rpc::CopyShardStatusRequestMessage), size_t{kRequests / 2});
    EXPECT_GE(node->fake().count(rpc::ListShardsRequestMessage), size_t{kRequests / 2});
  }
}

}  // namespace
}  // namespace korvand::daemon_test
