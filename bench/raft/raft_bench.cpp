// Applies per second and latency of the Raft layer for 1 and 3 nodes with 1
// and 64 requests in flight (100-byte commands, every batch synced), against
// a 1- and 3-node etcd doing 100-byte puts through its HTTP gateway.
// Both clusters run for the whole case and take turns in several short
// rounds (the first to run alternates), so that a change of machine load
// cannot favour one side; the case reports the median of each side's rounds
// and their ratio. Everything runs on loopback ports with scratch directories
// under the system temp directory; without an etcd binary only our side runs.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "bench/support/peers.h"
#include "meta/consensus/state.h"
#include "meta/consensus/testing/key_value_machine.h"
#include "pkg/iopool/iopool.h"
#include "tests/support/scratch_dir.h"

// Waits for the disk, counted in this process (our nodes; etcd runs in its
// own): every fsync, fdatasync and msync, and every write to a file opened
// with O_SYNC or O_DSYNC, whoever issues them (our code or a library). The
// definitions here take the place of the C library's for the whole process.
namespace {
// Relaxed counting is enough because the counter orders no other data; WritePath takes only
// differences between two readings, so waits from set-up and from the other cases drop out.
std::atomic<uint64_t> diskWaits{0};

// RTLD_NEXT finds the next definition of `name` after this program's own, which is the C
// library's. Calling the function by its plain name from the wrappers would recurse into them. The
// cast is unchecked, so F must match the real signature exactly.
template <typename F>
F realFunction(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
bool writesThrough(int fd) {
  // A failed fcntl returns -1, which has all bits set and would match the mask, hence the test for
  // a non-negative value first.
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & (O_SYNC | O_DSYNC)) != 0;
}
}  // namespace

extern "C" {
int fsync(int fd) {
  // The static is looked up once, on the first call, and its initialisation is thread-safe, so
  // later calls cost only the counter and the jump. The other wrappers do the same.
  static auto real = realFunction<int (*)(int)>("fsync");
  diskWaits.fetch_add(1, std::memory_order_relaxed);
  return real(fd);
}
int fdatasync(int fd) {
  static auto real = realFunction<int (*)(int)>("fdatasync");
  diskWaits.fetch_add(1, std::memory_order_relaxed);
  return real(fd);
}
int msync(void* addr, size_t length, int flags) {
  static auto real = realFunction<int (*)(void*, size_t, int)>("msync");
  // MS_ASYNC only schedules the write and does not wait for the disk, so it is not counted.
  if (flags & MS_SYNC) diskWaits.fetch_add(1, std::memory_order_relaxed);
  return real(addr, length, flags);
}
ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
  static auto real = realFunction<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  // The flags are asked for on every call, since a descriptor number can be closed and reused for
  // a file opened another way. The wait is counted before the write, so a failing write counts
  // too.
  if (writesThrough(fd)) diskWaits.fetch_add(1, std::memory_order_relaxed);
  return real(fd, buf, n, offset);
}
}

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using korvand::Error;
using korvand::testsupport::waitUntil;

constexpr auto kRoundTime = 1s;
constexpr int kRounds = 5;
// The prefix is "set " (4), an 8-character key and a space (1), 13 bytes in all, which leaves 87
// for the value. Both key formats used below, k%02d%05llu and k%07llu, give 8 characters; changing
// one means changing the 13.
const std::string kValue(100 - 13, 'v');  // behind "set kWWIIIII " the command is 100 bytes

struct Round {
  double rate = 0;  // requests per second
  double p50 = 0, p99 = 0;  // milliseconds
};

// Runs `inflight` workers calling `op(worker, i)` for one round; nothing when
// a request failed.
template <typename Op>
std::optional<Round> runRound(int inflight, Op op) {
  // Each worker appends only to its own inner vector, and the outer one has its full size before
  // the first thread starts, so no lock is needed.
  std::vector<std::vector<double>> latencies(inflight);
  std::atomic<bool> failed{false};
  auto start = Clock::now(), stop = start + kRoundTime;
  std::vector<std::thread> workers;
  for (int w = 0; w < inflight; ++w) {
    workers.emplace_back([&, w] {
      // The deadline is tested only before a request starts, so one begun just before `stop` still
      // finishes and is counted. A failure in any worker ends the others at their next turn.
      for (uint64_t i = 0; Clock::now() < stop && !failed; ++i) {
        auto t0 = Clock::now();
        if (!op(w, i)) {
          failed = true;
          return;
        }
        latencies[w].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : workers) t.join();
  // Dividing by the measured time rather than by kRoundTime accounts for those late requests: if
  // the last one ends at 1.02 s, the count is divided by 1.02.
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  // One failed request discards the whole round. The empty test also protects the indexing below.
  if (failed || all.empty()) return std::nullopt;
  // Integer division keeps both indexes in range: 200 samples give all[100] and all[198], and a
  // single sample gives all[0] for both.
  return Round{static_cast<double>(all.size()) / seconds, all[all.size() / 2], all[all.size() * 99 / 100]};
}

using korvand::bench::median;

// The medians of one side's rounds.
struct Medians {
  // The three vectors grow together, one entry per successful round. The reported p99 is therefore
  // the median of the rounds' p99 values, not the p99 of all requests pooled.
  std::vector<double> rate, p50, p99;
  void add(const Round& r) {
    rate.push_back(r.rate);
    p50.push_back(r.p50);
    p99.push_back(r.p99);
  }
  void report(benchmark::State& state, const std::string& side) const {
    state.counters[side + "_per_s"] = median(rate);
    state.counters[side + "_p50_ms"] = median(p50);
    state.counters[side + "_p99_ms"] = median(p99);
  }
};

// The write path's counters over our rounds: the disk batches of the leader
// and of the followers, the disk waits of the whole process, and the stage
// times of the leader's requests.
struct WritePath {
  using Stats = korvand::meta::consensus::RaftWriteStats;
  Stats leader, followers;
  // This member hides the process-wide counter of the same name, which is why read() spells that
  // one ::diskWaits.
  uint64_t diskWaits = 0;

  // to += plus - minus
  static void add(Stats& to, const Stats& plus, const Stats& minus = {}) {
    // The nodes' counters are running totals. With the default `minus` this sums nodes into one
    // Stats; with an earlier reading as `minus` it adds only the growth since then. A field added
    // to the Stats must be added here too, or it stays at zero.
    to.diskAppends += plus.diskAppends - minus.diskAppends;
    to.diskBatches += plus.diskBatches - minus.diskBatches;
    to.diskEntries += plus.diskEntries - minus.diskEntries;
    to.diskWrite += plus.diskWrite - minus.diskWrite;
    to.timedRequests += plus.timedRequests - minus.timedRequests;
    to.raftQueue += plus.raftQueue - minus.raftQueue;
    to.disk += plus.disk - minus.disk;
    to.network += plus.network - minus.network;
    to.apply += plus.apply - minus.apply;
  }
  template <typename Cluster>
  static WritePath read(const Cluster& cluster) {
    WritePath out;
    out.diskWaits = ::diskWaits.load();
    // Node 0 counts as the leader by position, because OurCluster bootstraps it and sends it every
    // addPeer; all others are summed into `followers`. The nodes are read one after another while
    // running, so the figures are not one exact instant.
    for (size_t i = 0; i < cluster.nodes.size(); ++i) add(i == 0 ? out.leader : out.followers, cluster.nodes[i]->raft->writeStats());
    return out;
  }
  // Adds what happened between `before` and `after`.
  void add(const WritePath& before, const WritePath& after) {
    // The order flips here: this overload takes (before, after), the static one takes the later
    // reading first.
    add(leader, after.leader, before.leader);
    add(followers, after.followers, before.followers);
    diskWaits += after.diskWaits - before.diskWaits;
  }
  void report(benchmark::State& state) const {
    // A zero denominator gives 0 instead of a NaN or infinity, as for the followers of a single
    // node.
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    // Nanoseconds become milliseconds per item: 3,000,000 ns over 2 requests is 1.5 ms.
    auto ms = [&](std::chrono::nanoseconds total, uint64_t n) { return ratio(total.count() / 1e6, n); };
    // The disk waits cover every node in the process, so they are divided by the batches of leader
    // and followers together; the other batch ratios use one side's own batches.
    uint64_t batches = leader.diskBatches + followers.diskBatches;
    state.counters["entries_per_batch"] = ratio(leader.diskEntries, leader.diskBatches);
    state.counters["appends_per_batch"] = ratio(leader.diskAppends, leader.diskBatches);
    if (followers.diskBatches > 0)
      state.counters["follower_entries_per_batch"] = ratio(followers.diskEntries, followers.diskBatches);
    state.counters["syncs_per_batch"] = ratio(diskWaits, batches);
    state.counters["batch_write_ms"] = ms(leader.diskWrite, leader.diskBatches);
    // The stage times are sums over the timed requests, so they are divided by that count and not
    // by the number of requests the rounds made.
    uint64_t n = leader.timedRequests;
    state.counters["queue_ms"] = ms(leader.raftQueue, n);
    state.counters["disk_ms"] = ms(leader.disk, n);
    state.counters["network_ms"] = ms(leader.network, n);
    state.counters["apply_ms"] = ms(leader.apply, n);
    std::printf(
        "  write path: %.1f entries (%.1f appends) per leader batch, %.1f per follower batch, %.2f syncs per batch, "
        "%.3f ms per leader batch write; per request: queue %.3f ms, disk %.3f ms, network %.3f ms, apply %.3f ms\n",
        ratio(leader.diskEntries, leader.diskBatches), ratio(leader.diskAppends, leader.diskBatches),
        ratio(followers.diskEntries, followers.diskBatches), ratio(diskWaits, batches),
        ms(leader.diskWrite, leader.diskBatches), ms(leader.raftQueue, n), ms(leader.disk, n), ms(leader.network, n),
        ms(leader.apply, n));
  }
};

// An in-process cluster of our Raft layer.
struct OurCluster {
  // Members are destroyed in reverse order, so the nodes go first, then their directory, and last
  // the pool whose executor they were given.
  korvand::iopool::IoPool pool{2};
  korvand::testsupport::ScratchDir dir;
  // Each Node is allocated on its own so that its state machine keeps its address when `nodes`
  // grows. `raft` is declared last and so is destroyed before the state machine and listener it
  // was opened with.
  struct Node {
    std::shared_ptr<korvand::meta::consensus::TcpRaftListener> listener;
    korvand::meta::consensus::testing::KeyValueMachine fsm;
    std::unique_ptr<korvand::meta::consensus::RaftState> raft;
  };
  std::vector<std::unique_ptr<Node>> nodes;

  explicit OurCluster(int n, korvand::meta::consensus::RaftSettings settings = {}) {
    for (int i = 0; i < n; ++i) {
      auto node = std::make_unique<Node>();
      // Port 0 lets the system choose a free port, so the listener must exist before the
      // configuration can name its address.
      node->listener = *korvand::meta::consensus::TcpRaftListener::listen(pool.executor(), "127.0.0.1:0");
      korvand::meta::consensus::RaftStateConfig config;
      config.dir = dir / ("n" + std::to_string(i));
      config.addr = node->listener->address();
      // Only node 0 starts as a cluster of its own; the others wait to be added below. Were each
      // to start alone, there would be n separate clusters.
      config.singleServer = i == 0;
      config.applyEnvironment = false;
      config.settings = settings;
      config.network = pool.executor();
      node->raft = std::make_unique<korvand::meta::consensus::RaftState>(config);
      if (node->raft->open(node->fsm, node->listener)) std::abort();
      nodes.push_back(std::move(node));
    }
    // Membership changes go through a leader, so node 0 must have elected itself before any peer
    // is added.
    waitUntil([&] { return nodes[0]->raft->isLeader(); }, 10s);
    for (int i = 1; i < n; ++i) {
      if (nodes[0]->raft->addPeer(nodes[i]->listener->address())) std::abort();
    }
  }
  ~OurCluster() {
    // Every node is closed before any listener, so no node is still running when the listeners go.
    for (auto& n : nodes) n->raft->close();
    for (auto& n : nodes) n->listener->close();
  }
};

// Commits per second while the state machine, holding 100,000 keys, is
// snapshotted again and again, against the same node without snapshots:
// two single-node clusters, alternating rounds of 64 writers each, the
// medians of the rounds and their ratio. Taking a snapshot must cost the
// Raft thread only the view of the state, not its encoding and writing.
void BM_RaftCommitsDuringSnapshots(benchmark::State& state) {
  // This kRounds hides the file-wide constant of the same name; changing one leaves the other as
  // it is.
  constexpr int kInflight = 64, kKeys = 100000, kRounds = 5;
  constexpr auto kRound = 2s;
  korvand::meta::consensus::RaftSettings quiet, busy;
  // An hour is far beyond the 20 seconds of timed rounds (5 rounds, 2 sides, 2 s each), while 100
  // ms falls about 20 times into every round.
  quiet.snapshotInterval = 1h;
  busy.snapshotInterval = 100ms;
  OurCluster without(1, quiet), with(1, busy);
  auto command = [](uint64_t key) {
    char text[16];
    // The modulo keeps the state at 100,000 keys however many writes are made: key 100,000 writes
    // k0000000 again. The snapshots thus stay about the same size from round to round.
    std::snprintf(text, sizeof text, "k%07llu", static_cast<unsigned long long>(key % kKeys));
    return std::string("set ") + text + " " + kValue;
  };
  // Fills `leader` with every key, then writes for `length` from 64 workers.
  auto run = [&](korvand::meta::consensus::RaftState& leader, uint64_t from, uint64_t count,
                 std::chrono::nanoseconds length) -> double {
    // `next` hands out request numbers to all workers, `done` counts finished ones. Workers draw a
    // last number before they stop, so only `done` is fit for the rate.
    std::atomic<uint64_t> next{from}, done{0};
    std::atomic<bool> failed{false};
    auto start = Clock::now(), stop = start + length;
    std::vector<std::thread> workers;
    for (int w = 0; w < kInflight; ++w) {
      workers.emplace_back([&] {
        for (;;) {
          uint64_t i = next++;
          // The same loop serves two uses: with a zero length the count ends it (the fill),
          // otherwise the deadline does. A worker that sees another's failure stops as well.
          if (i >= from + count || (length.count() > 0 && Clock::now() >= stop) || failed) return;
          if (leader.apply(command(i))) failed = true;
          ++done;
        }
      });
    }
    for (auto& t : workers) t.join();
    // A negative rate marks a failed run, since a real rate cannot be below zero.
    if (failed) return -1;
    return static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
  };
  auto& quietLeader = *without.nodes[0]->raft;
  auto& busyLeader = *with.nodes[0]->raft;
  for (auto _ : state) {
    // Numbers 0 to 99,999 are each drawn once, so every key exists in both clusters before timing
    // starts.
    if (run(quietLeader, 0, kKeys, {}) < 0 || run(busyLeader, 0, kKeys, {}) < 0) {
      state.SkipWithError("requests failed");
      return;
    }
    // Read after the fill, so snapshots taken while filling are not counted.
    int snapshotsBefore = with.nodes[0]->fsm.snapshots();
    std::vector<double> quietRates, busyRates;
    for (int round = 0; round < kRounds; ++round) {
      // ~0 >> 2 is 2^62 - 1, a count no round can reach. The shift matters because run() computes
      // from + count: with 100,000 + (2^64 - 1) the sum would wrap to 99,999 and every worker
      // would return at once.
      quietRates.push_back(run(quietLeader, kKeys * (round + 1), ~uint64_t{0} >> 2, kRound));
      busyRates.push_back(run(busyLeader, kKeys * (round + 1), ~uint64_t{0} >> 2, kRound));
    }
    double q = median(quietRates), b = median(busyRates);
    if (q <= 0 || b <= 0) {
      state.SkipWithError("requests failed");
      return;
    }
    state.counters["without_snapshots_per_s"] = q;
    state.counters["with_snapshots_per_s"] = b;
    state.counters["ratio"] = b / q;
    // Counts the busy cluster's snapshots over the whole series, including those taken while the
    // quiet cluster has its turn.
    state.counters["snapshots"] = with.nodes[0]->fsm.snapshots() - snapshotsBefore;
  }
}

// A local etcd cluster, started and stopped by the benchmark.
struct EtcdCluster {
  korvand::testsupport::ScratchDir dir;
  std::vector<pid_t> pids;
  std::vector<int> clientPorts;
  // An index into clientPorts; it stays 0 until the wait below finds the elected member.
  int leader = 0;

  explicit EtcdCluster(int n) {
    std::vector<int> peerPorts;
    std::string initial;
    for (int i = 0; i < n; ++i) {
      clientPorts.push_back(korvand::bench::freePort());
      peerPorts.push_back(korvand::bench::freePort());
      initial += (i ? "," : "") + std::string("e") + std::to_string(i) + "=http://127.0.0.1:" +
                 std::to_string(peerPorts[i]);
    }
    for (int i = 0; i < n; ++i) {
      std::string name = "e" + std::to_string(i);
      std::string client = "http://127.0.0.1:" + std::to_string(clientPorts[i]);
      std::string peer = "http://127.0.0.1:" + std::to_string(peerPorts[i]);
      std::string data = dir / name;
      // This process already runs threads, and after a fork only the calling one exists in the
      // child, where a lock held by another would stay locked. The strings are therefore built
      // beforehand, and the child just redirects its output and execs.
      pid_t pid = fork();
      if (pid == 0) {
        int devnull = ::open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execlp("etcd", "etcd", "--name", name.c_str(), "--data-dir", data.c_str(), "--listen-client-urls",
               client.c_str(), "--advertise-client-urls", client.c_str(), "--listen-peer-urls", peer.c_str(),
               "--initial-advertise-peer-urls", peer.c_str(), "--initial-cluster", initial.c_str(),
               "--initial-cluster-state", "new", nullptr);
        // Reached only when exec fails. _exit skips the parent's exit handlers and does not write
        // out the copied stdio buffers a second time.
        _exit(127);
      }
      pids.push_back(pid);
    }
    // Wait until some member reports a leader, then pick the leader.
    waitUntil(
        [&] {
          for (int i = 0; i < n; ++i) {
            // While a member is still starting, the connection or request fails and the next
            // member is tried; waitUntil repeats the whole pass.
            auto status = post(clientPorts[i], "/v3/maintenance/status", "{}");
            if (!status) continue;
            // The third argument turns exceptions off, so a malformed reply becomes a discarded
            // document and is skipped.
            auto doc = nlohmann::json::parse(*status, nullptr, false);
            if (doc.is_discarded() || !doc.contains("leader")) continue;
            // A member leads when its own ID equals the leader ID it reports; merely knowing a
            // leader is not enough.
            if (doc["header"]["member_id"] == doc["leader"]) {
              leader = i;
              return true;
            }
          }
          return false;
        },
        30s);
  }
  ~EtcdCluster() {
    // All are signalled before the first wait, so they shut down side by side. Waiting for them
    // here means they have exited before `dir` is destroyed.
    for (pid_t p : pids) ::kill(p, SIGTERM);
    for (pid_t p : pids) waitpid(p, nullptr, 0);
  }

  // One request on a fresh connection (set-up only).
  static std::optional<std::string> post(int port, const std::string& target, const std::string& body) {
    Client c;
    if (!c.connect(port)) return std::nullopt;
    return c.post(target, body);
  }

  // One connection that carries one request at a time, so each worker needs its own. `io` comes
  // first because the stream is built on it.
  struct Client {
    asio::io_context io;
    boost::beast::tcp_stream stream{io};
    // Kept with the connection because a read may take in bytes beyond the current response, which
    // the next read needs.
    boost::beast::flat_buffer buffer;
    int port = 0;
    bool connect(int p) {
      port = p;
      boost::system::error_code ec;
      stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(p)), ec);
      return !ec;
    }
    std::optional<std::string> post(const std::string& target, const std::string& body) {
      http::request<http::string_body> req{http::verb::post, target, 11};
      req.set(http::field::host, "127.0.0.1");
      req.set(http::field::content_type, "application/json");
      req.keep_alive(true);
      req.body() = body;
      // Sets Content-Length from the body, so it must follow the assignment of the body.
      req.prepare_payload();
      boost::system::error_code ec;
      http::write(stream, req, ec);
      if (ec) return std::nullopt;
      http::response<http::string_body> res;
      http::read(stream, buffer, res, ec);
      // The response is read in full before its status is judged. Any status but 200 counts as a
      // failed request and so fails the round.
      if (ec || res.result() != http::status::ok) return std::nullopt;
      return res.body();
    }
  };
};

std::string base64(const std::string& in) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The casts stop bytes of 0x80 and above from being sign-extended over their neighbours. "Man"
    // gives 0x4D616E, which splits into 19, 22, 5, 46, or "TWFu".
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += table[(v >> s) & 63];
  }
  // One or two bytes are left over and padded to four characters: "M" gives "TQ==", "Ma" gives
  // "TWE=". Empty input gives an empty string.
  if (i < in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= uint8_t(in[i + 1]) << 8;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += i + 1 < in.size() ? table[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool etcdInstalled() { return korvand::bench::installed("etcd"); }

void BM_RaftVersusEtcd(benchmark::State& state) {
  int nodes = static_cast<int>(state.range(0)), inflight = static_cast<int>(state.range(1));
  OurCluster ours(nodes);
  auto& leader = *ours.nodes[0]->raft;
  auto ourRequest = [&](int w, uint64_t i) {
    char key[16];
    // Worker 7 at i = 42 writes k0700042, so workers never share a key. The key keeps its 8
    // characters for up to 100 workers (0 to 99).
    std::snprintf(key, sizeof key, "k%02d%05llu", w, static_cast<unsigned long long>(i % 100000));
    return !leader.apply(std::string("set ") + key + " " + kValue);
  };

  // Stays null when etcd is not installed, which later code tests. The clients are declared after
  // it, so their connections close before the members are stopped.
  std::unique_ptr<EtcdCluster> etcd;
  std::vector<std::unique_ptr<EtcdCluster::Client>> clients;
  if (etcdInstalled()) {
    etcd = std::make_unique<EtcdCluster>(nodes);
    for (int w = 0; w < inflight; ++w) {
      clients.push_back(std::make_unique<EtcdCluster::Client>());
      // Connecting here keeps connection set-up out of the timed rounds. Going straight to the
      // leader spares etcd the forwarding from a follower, as our side also calls its leader
      // directly.
      if (!clients.back()->connect(etcd->clientPorts[etcd->leader])) {
        state.SkipWithError("cannot reach etcd");
        for (auto _ : state) {
        }
        return;
      }
    }
  }
  // The gateway's JSON carries keys and values in base64: etcd stores 100 bytes, but 136
  // characters travel in each request.
  const std::string value = base64(std::string(100, 'v'));
  auto etcdRequest = [&](int w, uint64_t i) {
    std::string key = base64("k" + std::to_string(w) + "-" + std::to_string(i % 100000));
    // Base64 text holds no character that JSON must escape, so plain concatenation gives a valid
    // body.
    return clients[w]->post("/v3/kv/put", "{\"key\":\"" + key + "\",\"value\":\"" + value + "\"}").has_value();
  };

  Medians ourRounds, etcdRounds;
  WritePath writePath;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      auto runOurs = [&] {
        // The counters are read right around our own round, so what our idle cluster writes during
        // etcd's turn is left out.
        WritePath before = WritePath::read(ours);
        auto round = runRound(inflight, ourRequest);
        writePath.add(before, WritePath::read(ours));
        if (round) ourRounds.add(*round);
        return round.has_value();
      };
      auto runEtcd = [&] {
        // Without etcd this side counts as successful, so the && below goes on with our rounds
        // alone.
        if (!etcd) return true;
        auto round = runRound(inflight, etcdRequest);
        if (round) etcdRounds.add(*round);
        return round.has_value();
      };
      // Rounds 0, 2 and 4 start with our side, 1 and 3 with etcd. If the first side fails, the
      // second is not run.
      bool ok = r % 2 == 0 ? runOurs() && runEtcd() : runEtcd() && runOurs();
      if (!ok) {
        state.SkipWithError("requests failed");
        return;
      }
    }
  }
  ourRounds.report(state, "ours");
  writePath.report(state);
  if (!etcd) {
    std::printf("nodes=%d inflight=%d: ours %.0f/s (median of %d rounds); etcd is not installed\n", nodes, inflight,
                median(ourRounds.rate), kRounds);
    return;
  }
  etcdRounds.report(state, "etcd");
  // Above 1 means our side served more requests per second. A failed round returns earlier, so
  // both medians are positive here.
  double ratio = median(ourRounds.rate) / median(etcdRounds.rate);
  state.counters["ratio"] = ratio;
  std::printf("nodes=%d inflight=%d: ours %.0f/s, etcd %.0f/s (medians of %d alternating rounds), ratio %.2f\n",
              nodes, inflight, median(ourRounds.rate), median(etcdRounds.rate), kRounds, ratio);
}

void cases(benchmark::internal::Benchmark* b) {
  for (int nodes : {1, 3})
    for (int inflight : {1, 64}) b->Args({nodes, inflight});
  // One iteration already holds all rounds of both sides, so the library must not repeat it. Real
  // time is used because the work happens in other threads.
  b->ArgNames({"nodes", "inflight"})->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
}

// The driver alone: the same workers building the same commands, with no
// Raft behind them, to show that it is not what limits the cases above.
void BM_DriverAlone(benchmark::State& state) {
  int inflight = static_cast<int>(state.range(0));
  // Adding up the command sizes uses each string, so the compiler cannot drop the building of it.
  std::atomic<uint64_t> sink{0};
  auto request = [&](int w, uint64_t i) {
    char key[16];
    std::snprintf(key, sizeof key, "k%02d%05llu", w, static_cast<unsigned long long>(i % 100000));
    sink.fetch_add((std::string("set ") + key + " " + kValue).size(), std::memory_order_relaxed);
    return true;
  };
  std::vector<double> rates;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      if (auto round = runRound(inflight, request)) rates.push_back(round->rate);
    }
  }
  state.counters["driver_per_s"] = median(rates);
  std::printf("driver alone, inflight=%d: %.0f/s (median of %d rounds)\n", inflight, median(rates), kRounds);
}

BENCHMARK(BM_RaftVersusEtcd)->Apply(cases);
BENCHMARK(BM_DriverAlone)->Arg(64)->ArgName("inflight")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RaftCommitsDuringSnapshots)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Stands outside the unnamed namespace because it defines main, which must be a global function.
BENCHMARK_MAIN();
