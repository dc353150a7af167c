// One session's throughput on loopback with 1 and 64 streams (the 256 KiB
// window, not the CPU, should be the limit: 1 GB/s or more with 64 streams),
// and the round-trip time of a small request on a warm stream.
#include <algorithm>
#include <future>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "pkg/iopool/iopool.h"
#include "tcp/testing/loopback.h"
#include "yamux/session.h"

namespace {

namespace asio = boost::asio;
using namespace korvand;

// A client and a server session over one loopback connection, with `streams`
// streams opened by the client and accepted by the server, paired by index.
struct Pair {
  explicit Pair(int streams) : pool(2) {
    auto conns = tcp::testing::loopbackPair(pool.executor());
    yamux::Config config = yamux::DefaultConfig();
    config.EnableKeepAlive = false;
    client = *yamux::Client(conns.dialled, config);
    server = *yamux::Server(conns.accepted, config);
    for (int i = 0; i < streams; ++i) {
      clientStreams.push_back(*pool.runSync(client->OpenStream()));
      serverStreams.push_back(*pool.runSync(server->AcceptStream()));
    }
  }
  ~Pair() {
    client->Close();
    server->Close();
  }
  template <typename T>
  std::future<T> start(asio::awaitable<T> task) {
    return asio::co_spawn(pool.executor(), std::move(task), asio::use_future);
  }

  iopool::IoPool pool;
  yamux::SessionPtr client, server;
  std::vector<yamux::StreamPtr> clientStreams, serverStreams;
};

asio::awaitable<bool> writeBytes(yamux::StreamPtr stream, std::size_t total, const std::vector<char>* chunk) {
  while (total > 0) {
    std::size_t n = std::min(total, chunk->size());
    auto written = co_await stream->Write(asio::buffer(chunk->data(), n));
    if (!written) co_return false;
    total -= n;
  }
  co_return true;
}

asio::awaitable<bool> readBytes(yamux::StreamPtr stream, std::size_t total) {
  std::vector<char> buf(262144);
  while (total > 0) {
    auto n = co_await stream->Read(asio::buffer(buf.data(), std::min(total, buf.size())));
    if (!n) co_return false;
    total -= *n;
  }
  co_return true;
}

void BM_Throughput(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  const std::size_t total = std::size_t{256} << 20;  // per iteration, over all streams
  const std::size_t perStream = total / streams;
  Pair pair(streams);
  std::vector<char> chunk(262144, 'x');
  for (auto _ : state) {
    std::vector<std::future<bool>> done;
    for (int i = 0; i < streams; ++i) {
      done.push_back(pair.start(writeBytes(pair.clientStreams[i], perStream, &chunk)));
      done.push_back(pair.start(readBytes(pair.serverStreams[i], perStream)));
    }
    for (auto& d : done) {
      if (!d.get()) state.SkipWithError("stream failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * perStream * streams));
}
BENCHMARK(BM_Throughput)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 64-byte request echoed back; each iteration runs a batch of round trips
// inside the pool, so the time per item is the round-trip latency.
asio::awaitable<void> echo(yamux::StreamPtr stream) {
  std::vector<char> buf(4096);
  for (;;) {
    auto n = co_await stream->Read(asio::buffer(buf));
    if (!n) co_return;
    auto written = co_await stream->Write(asio::buffer(buf.data(), *n));
    if (!written) co_return;
  }
}

asio::awaitable<bool> roundTrips(yamux::StreamPtr stream, int count) {
  char request[64] = {};
  char reply[64];
  for (int i = 0; i < count; ++i) {
    auto written = co_await stream->Write(asio::buffer(request));
    if (!written) co_return false;
    std::size_t got = 0;
    while (got < sizeof reply) {
      auto n = co_await stream->Read(asio::buffer(reply + got, sizeof reply - got));
      if (!n) co_return false;
      got += *n;
    }
  }
  co_return true;
}

void BM_RoundTrip(benchmark::State& state) {
  constexpr int batch = 100;
  Pair pair(1);
  asio::co_spawn(pair.pool.executor(), echo(pair.serverStreams[0]), asio::detached);
  if (!pair.pool.runSync(roundTrips(pair.clientStreams[0], 10))) state.SkipWithError("warm-up failed");
  for (auto _ : state) {
    if (!pair.pool.runSync(roundTrips(pair.clientStreams[0], batch))) state.SkipWithError("round trip failed");
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_RoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
