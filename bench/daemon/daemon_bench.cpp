// Replicated writes through a three-node korvand-meta cluster, beside a
// three-node etcd cluster on the same machine, in the same run.
//
// Ours: POST "/execute" to the leader with an encoded command (a database
// created again under one fixed ~100-byte name: a full Raft round, log sync
// and apply on every node, with metadata that stays the same size). etcd: a
// 100-byte put through its HTTP JSON gateway to its leader. At 1 and at 64
// requests in flight, the two take turns in short rounds; the medians of
// writes per second, of the median, 99th-percentile and longest latency and
// of the senders' busy share are printed with the ratios.
//
// Usage: korvand_bench_daemon [rounds] [seconds per round]
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/peers.h"
#include "meta/internal/envelope.h"
#include "meta/internal/meta.pb.h"
#include "pkg/jsonio/base64.h"
#include "tests/daemon/meta_process.h"

namespace {

using namespace korvand;
using namespace korvand::daemon_test;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Round {
  double perSecond = 0;
  double p50ms = 0;
  double p99ms = 0;
  double maxms = 0;
  // The share of the senders' time spent waiting for answers: well below 1,
  // the driver, not the servers, set the rate.
  double busy = 0;
  int64_t failures = 0;
};

using korvand::bench::median;

Result<httpx::ClientResponse> post(httpx::Client& client, const std::string& url, const char* contentType,
                                   std::string body) {
  httpx::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.header.set("Content-Type", contentType);
  req.body = std::move(body);
  return client.send(std::move(req));
}

// One request: true on an acknowledged write.
using Send = std::function<bool(httpx::Client&)>;

Round measure(const Send& send, int inflight, std::chrono::milliseconds length) {
  // The clients exist before the clock starts: making one prepares a TLS
  // context, which is no part of a write.
  httpx::ClientOptions options;
  options.followRedirects = false;
  options.timeout = std::chrono::seconds(30);
  std::vector<std::unique_ptr<httpx::Client>> clients;
  for (int i = 0; i < inflight; ++i) clients.push_back(std::make_unique<httpx::Client>(options));
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::atomic<int64_t> failures{0};
  std::vector<std::vector<double>> latencies(inflight);
  std::vector<std::thread> workers;
  for (int i = 0; i < inflight; ++i) {
    workers.emplace_back([&, i] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      while (!stop.load(std::memory_order_relaxed)) {
        auto t0 = Clock::now();
        bool ok = send(*clients[i]);
        auto t1 = Clock::now();
        if (ok) {
          latencies[i].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        } else {
          ++failures;
        }
      }
    });
  }
  auto start = Clock::now();
  go.store(true, std::memory_order_release);
  std::this_thread::sleep_for(length);
  stop = true;
  for (auto& w : workers) w.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Round r;
  r.failures = failures;
  r.perSecond = static_cast<double>(all.size()) / seconds;
  if (!all.empty()) {
    r.p50ms = all[all.size() / 2];
    r.p99ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    r.maxms = all.back();
  }
  double waited = 0;
  for (double ms : all) waited += ms;
  r.busy = waited / 1000 / (seconds * inflight);
  return r;
}

// ---- korvand-meta ----

std::string leaderOf(MetaProcess& node, const std::vector<std::unique_ptr<MetaProcess>>& all) {
  Answer status = node.get("/status");
  for (const auto& candidate : all) {
    if (status.body.find("\"leader\":\"" + candidate->tcpAddr() + "\"") != std::string::npos) {
      return candidate->httpAddr();
    }
  }
  return "";
}

std::string benchCommand() {
  pinternal::CreateDatabaseCommand payload;
  payload.set_name("bench-" + std::string(94, 'x'));
  auto bytes = meta::internal::encodeCommand(meta::internal::CommandType::CreateDatabaseCommand, std::nullopt, payload);
  if (!bytes) {
    std::fprintf(stderr, "encode: %s\n", std::string(bytes.error().text()).c_str());
    std::exit(1);
  }
  return *bytes;
}

// ---- etcd ----

class EtcdCluster {
 public:
  explicit EtcdCluster(const fs::path& dir) {
    fs::create_directories(dir);
    std::string initial;
    for (int i = 0; i < 3; ++i) {
      for (int k = 0; k < 2; ++k) ports_.push_back(std::make_unique<LoopbackPort>());
      clientAddrs_.push_back(ports_[ports_.size() - 2]->address());
      peerAddrs_.push_back(ports_.back()->address());
      initial += (i ? "," : "") + name(i) + "=http://" + peerAddrs_[i];
    }
    for (int i = 0; i < 3; ++i) {
      fs::path data = dir / name(i);
      std::vector<std::string> args{"etcd",
                                    "--name=" + name(i),
                                    "--data-dir=" + data.string(),
                                    "--listen-client-urls=http://" + clientAddrs_[i],
                                    "--advertise-client-urls=http://" + clientAddrs_[i],
                                    "--listen-peer-urls=http://" + peerAddrs_[i],
                                    "--initial-advertise-peer-urls=http://" + peerAddrs_[i],
                                    "--initial-cluster=" + initial,
                                    "--initial-cluster-state=new",
                                    "--initial-cluster-token=korvand-bench",
                                    "--logger=zap",
                                    "--log-level=error"};
      std::string log = (dir / (name(i) + ".log")).string();
      pid_t pid = ::fork();
      if (pid == 0) {
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(out, 2);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp("etcd", argv.data());
        ::_exit(127);
      }
      pids_.push_back(pid);
    }
  }
  ~EtcdCluster() {
    for (pid_t pid : pids_) ::kill(pid, SIGTERM);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }

  // The client address of the member that leads, once all are healthy.
  std::string waitForLeader(std::chrono::seconds limit) {
    httpx::Client client;
    std::string leader;
    waitUntil(
        [&] {
          for (const std::string& addr : clientAddrs_) {
            auto res = post(client, "http://" + addr + "/v3/maintenance/status", "application/json", "{}");
            if (!res || res->status != 200) return false;
            auto member = field(res->body, "member_id"), lead = field(res->body, "leader");
            if (!member.empty() && member == lead) leader = addr;
          }
          return !leader.empty();
        },
        limit, std::chrono::milliseconds(100));
    return leader;
  }

 private:
  static std::string name(int i) { return "etcd" + std::to_string(i); }
  // A string-valued field of a flat JSON answer.
  static std::string field(const std::string& body, const std::string& key) {
    auto at = body.find("\"" + key + "\":\"");
    if (at == std::string::npos) return "";
    at += key.size() + 4;
    return body.substr(at, body.find('"', at) - at);
  }

  // Held while the members run, so that nothing else takes their ports.
  std::vector<std::unique_ptr<LoopbackPort>> ports_;
  std::vector<std::string> clientAddrs_;
  std::vector<std::string> peerAddrs_;
  std::vector<pid_t> pids_;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  auto length = std::chrono::milliseconds(argc > 2 ? static_cast<int>(std::atof(argv[2]) * 1000) : 2000);
  Scratch scratch;

  std::vector<std::unique_ptr<MetaProcess>> nodes;
  for (int i = 0; i < 3; ++i) {
    nodes.push_back(std::make_unique<MetaProcess>(scratch.path() / ("meta" + std::to_string(i)), KORVAND_META_BINARY));
    nodes.back()->start(/*singleServer=*/false);
  }
  for (auto& node : nodes) {
    if (!waitUntil([&] { return node->get("/status").status == 200; }, std::chrono::seconds(60))) {
      std::fprintf(stderr, "korvand-meta at %s did not start\n", node->httpAddr().c_str());
      return 1;
    }
  }
  for (int i = 1; i < 3; ++i) {
    Answer join = nodes[0]->call("POST", "/join?addr=" + nodes[i]->httpAddr());
    if (join.status != 200) {
      std::fprintf(stderr, "join %s: %d %s\n", nodes[i]->httpAddr().c_str(), join.status, join.body.c_str());
      return 1;
    }
  }
  std::string leader;
  waitUntil([&] { return !(leader = leaderOf(*nodes[0], nodes)).empty(); }, std::chrono::seconds(30));
  const std::string command = benchCommand();
  const std::string executeURL = "http://" + leader + "/execute";
  Send ours = [&](httpx::Client& client) {
    auto res = post(client, executeURL, "application/octet-stream", command);
    if (!res || res->status != 200) return false;
    auto response = meta::internal::decodeResponse(res->body);
    return response && response->Error.empty();
  };
  bool oursWorks = false;
  {
    httpx::Client probe;
    oursWorks = ours(probe);
    if (!oursWorks) {
      // etcd is still measured, so that its figures are known; the run fails.
      std::fprintf(stderr, "korvand-meta: POST /execute on the leader %s is not acknowledged\n", leader.c_str());
    }
  }

  EtcdCluster etcd(scratch.path() / "etcd");
  std::string etcdLeader = etcd.waitForLeader(std::chrono::seconds(60));
  if (etcdLeader.empty()) {
    std::fprintf(stderr, "etcd: no leader\n");
    return 1;
  }
  const std::string value = jsonio::encodeBase64(std::string(100, 'v'));
  std::atomic<uint64_t> sequence{0};
  const std::string putURL = "http://" + etcdLeader + "/v3/kv/put";
  Send theirs = [&](httpx::Client& client) {
    auto res = post(client, putURL, "application/json",
                    "{\"key\":\"" + jsonio::encodeBase64("bench/" + std::to_string(sequence++ % 10000)) +
                        "\",\"value\":\"" + value + "\"}");
    return res && res->status == 200;
  };

  std::printf("replicated writes, 3 nodes each, %d rounds of %.1f s, alternating\n", rounds, length.count() / 1000.0);
  for (int inflight : {1, 64}) {
    std::vector<Round> oursRounds, theirsRounds;
    for (int r = 0; r < rounds; ++r) {
      oursRounds.push_back(oursWorks ? measure(ours, inflight, length) : Round{});
      theirsRounds.push_back(measure(theirs, inflight, length));
    }
    auto report = [&](const char* name, const std::vector<Round>& rs) {
      auto of = [&](double Round::*field) {
        std::vector<double> v;
        for (const Round& r : rs) v.push_back(r.*field);
        return median(v);
      };
      int64_t failed = 0;
      for (const Round& r : rs) failed += r.failures;
      std::printf("%2d in flight: %-12s %8.0f writes/s  p50 %7.3f ms  p99 %7.3f ms  max %7.1f ms  busy %3.0f%%  (%lld failed)\n",
                  inflight, name, of(&Round::perSecond), of(&Round::p50ms), of(&Round::p99ms), of(&Round::maxms),
                  100 * of(&Round::busy), static_cast<long long>(failed));
      return std::make_pair(of(&Round::perSecond), of(&Round::p50ms));
    };
    auto [oursRate, oursP50] = report("korvand-meta", oursRounds);
    auto [theirsRate, theirsP50] = report("etcd", theirsRounds);
    std::printf("%2d in flight: ratio ours/etcd: rate %.2fx, p50 latency %.2fx\n", inflight,
                oursRate / std::max(theirsRate, 1e-9), oursP50 / std::max(theirsP50, 1e-9));
  }
  for (auto& node : nodes) {
    node->signal(SIGTERM);
    (void)node->wait(std::chrono::seconds(40));
  }
  return oursWorks ? 0 : 1;
}
