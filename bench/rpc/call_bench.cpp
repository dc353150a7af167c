// Calls per second through a warm pool to the fake data node on loopback,
// with one caller and with 64 callers sharing the pool's one connection.
#include <memory>

#include <benchmark/benchmark.h>

#include "pkg/iopool/iopool.h"
#include "rpc/pool.h"
#include "tests/fakes/fake_data_node.h"

namespace {

using namespace korvand;

struct Fixture {
  iopool::IoPool io{4};
  tests::fakes::FakeDataNode node{io};
  std::shared_ptr<rpc::ConnPool> pool = rpc::NewPool(io);

  Fixture() {
    node.script(rpc::ListShardsRequestMessage,
                tests::fakes::Reply::answer(rpc::ListShardsResponse{
                    .Shards = {{.Database = "db", .Policy = "rp", .ShardID = 1, .Size = 4096}}}));
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();  // shared by every thread of every run; never torn down mid-run
  return *f;
}

void BM_CallWarmPool(benchmark::State& state) {
  Fixture& f = fixture();
  rpc::ListShardsResponse response;
  // Warm: the connection and this thread's stream exist before timing.
  if (Error err = f.pool->Call(f.node.addr(), rpc::ListShardsRequestMessage, rpc::ListShardsRequest{}, response)) {
    state.SkipWithError(err.str().c_str());
    return;
  }
  for (auto _ : state) {
    Error err = f.pool->Call(f.node.addr(), rpc::ListShardsRequestMessage, rpc::ListShardsRequest{}, response);
    if (err) {
      state.SkipWithError(err.str().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CallWarmPool)->Threads(1)->Threads(64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
