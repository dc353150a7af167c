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
// Then a large cluster: new database names written at 64 in flight, first
// on our cluster while empty, then once it holds 50,000 databases, beside
// etcd holding 50,000 keys of the same size taking puts of new keys (our
// rounds and etcd's alternate; the databases a round creates are dropped
// after it, untimed, so every round starts from the same size). Printed:
// both rates, ours at 50,000 over ours empty, ours over etcd, and the
// processor time each cluster's three processes spent per write in the
// timed part, which moves less with the machine's load than the rates do.
//
// The senders are plain blocking HTTP/1.1 connections, one per request in
// flight and the same code for both sides: the driver shares the cores with
// the servers, and a sender that costs more than the servers it loads would
// measure itself.
//
// Usage: korvand_bench_daemon [rounds] [seconds per round]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/support/etcd_cluster.h"
#include "bench/support/meta_cluster.h"
#include "bench/support/peers.h"
#include "meta/internal/envelope.h"
#include "meta/internal/meta.pb.h"
#include "pkg/jsonio/base64.h"
#include "tests/daemon/testing/meta_process.h"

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
  int64_t writes = 0;
  double processorUsPerWrite = 0;  // of the whole cluster; set by the rounds that measure it
};

// The processor time (user and system) the processes have used so far.
double processorSeconds(const std::vector<pid_t>& pids) {
  unsigned long long ticks = 0;
  for (pid_t pid : pids) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command name, which is in parentheses and may
    // hold blanks: the state is the first, user and system time the 12th
    // and 13th, in clock ticks.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string skipped;
    for (int i = 0; i < 11; ++i) fields >> skipped;
    unsigned long long user = 0, system = 0;
    fields >> user >> system;
    ticks += user + system;
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

using korvand::bench::EtcdCluster;
using korvand::bench::median;

double medianOf(const std::vector<Round>& rounds, double Round::*field) {
  std::vector<double> v;
  for (const Round& r : rounds) v.push_back(r.*field);
  return median(v);
}

// One sender's connection to one server: a request is written with one
// system call and its answer read until its body is whole; the connection
// is kept for the next request and made again after a failure.
class BlockingConnection {
 public:
  explicit BlockingConnection(std::string hostPort) : hostPort_(std::move(hostPort)) {}
  ~BlockingConnection() { close(); }
  BlockingConnection(const BlockingConnection&) = delete;
  BlockingConnection& operator=(const BlockingConnection&) = delete;

  struct Reply {
    int status = 0;
    std::string_view body;  // valid until the next call
  };

  // POSTs body to path; nullopt on any failure of the connection or of the
  // answer's form.
  std::optional<Reply> post(std::string_view path, std::string_view contentType, std::string_view body) {
    if (fd_ < 0 && !connect()) return std::nullopt;
    head_.clear();
    head_.append("POST ").append(path).append(" HTTP/1.1\r\nHost: ").append(hostPort_);
    head_.append("\r\nContent-Type: ").append(contentType);
    head_.append("\r\nContent-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
    if (!sendAll(head_, body)) return fail();
    return readReply();
  }

 private:
  bool connect() {
    auto colon = hostPort_.rfind(':');
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(hostPort_.c_str() + colon + 1)));
    if (colon == std::string::npos || ::inet_pton(AF_INET, hostPort_.substr(0, colon).c_str(), &addr.sin_addr) != 1) {
      return false;
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    timeval limit{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close();
      return false;
    }
    buffered_.clear();
    consumed_ = 0;
    return true;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::nullopt_t fail() {
    close();
    return std::nullopt;
  }

  bool sendAll(std::string_view head, std::string_view body) {
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
    size_t left = head.size() + body.size();
    int first = 0;
    while (left > 0) {
      msghdr msg{};
      msg.msg_iov = parts + first;
      msg.msg_iovlen = 2 - first;
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n <= 0) return false;
      left -= static_cast<size_t>(n);
      for (size_t done = static_cast<size_t>(n); done > 0 && first < 2;) {
        size_t take = std::min(done, parts[first].iov_len);
        parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + take;
        parts[first].iov_len -= take;
        done -= take;
        if (parts[first].iov_len == 0) ++first;
      }
    }
    return true;
  }

  // Reads until `buffered_` holds at least n bytes.
  bool fill(size_t n) {
    while (buffered_.size() < n) {
      char chunk[16384];
      ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) return false;
      buffered_.append(chunk, static_cast<size_t>(got));
    }
    return true;
  }

  static bool headerIs(std::string_view line, std::string_view name) {
    if (line.size() <= name.size() || line[name.size()] != ':') return false;
    for (size_t i = 0; i < name.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
    }
    return true;
  }
  static std::string_view headerValue(std::string_view line) {
    line.remove_prefix(line.find(':') + 1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    return line;
  }

  std::optional<Reply> readReply() {
    // The previous answer's bytes are dropped; bytes after it stay.
    buffered_.erase(0, consumed_);
    consumed_ = 0;
    size_t headEnd;
    for (;;) {
      headEnd = buffered_.find("\r\n\r\n");
      if (headEnd != std::string::npos) break;
      if (buffered_.size() > 65536 || !fill(buffered_.size() + 1)) return fail();
    }
    std::string_view head(buffered_.data(), headEnd);
    Reply reply;
    if (head.size() < 12 || head.substr(0, 5) != "HTTP/") return fail();
    std::from_chars(head.data() + 9, head.data() + 12, reply.status);
    std::optional<size_t> length;
    bool chunked = false;
    for (size_t at = head.find("\r\n"); at != std::string_view::npos;) {
      size_t next = head.find("\r\n", at + 2);
      std::string_view line = head.substr(at + 2, next == std::string_view::npos ? std::string_view::npos : next - at - 2);
      if (headerIs(line, "content-length")) {
        size_t n = 0;
        std::string_view v = headerValue(line);
        std::from_chars(v.data(), v.data() + v.size(), n);
        length = n;
      } else if (headerIs(line, "transfer-encoding")) {
        chunked = headerValue(line).find("chunked") != std::string_view::npos;
      }
      at = next;
    }
    size_t bodyStart = headEnd + 4;
    if (chunked) return readChunked(reply, bodyStart);
    if (!length) return fail();  // an answer without a length ends with the connection: not one we send for
    if (!fill(bodyStart + *length)) return fail();
    reply.body = std::string_view(buffered_.data() + bodyStart, *length);
    consumed_ = bodyStart + *length;
    return reply;
  }

  std::optional<Reply> readChunked(Reply reply, size_t at) {
    body_.clear();
    for (;;) {
      size_t lineEnd;
      while ((lineEnd = buffered_.find("\r\n", at)) == std::string::npos) {
        if (!fill(buffered_.size() + 1)) return fail();
      }
      size_t n = 0;
      std::from_chars(buffered_.data() + at, buffered_.data() + lineEnd, n, 16);
      at = lineEnd + 2;
      if (!fill(at + n + 2)) return fail();
      body_.append(buffered_, at, n);
      at += n + 2;
      if (n == 0) break;  // no trailers are sent to us
    }
    consumed_ = at;
    reply.body = body_;
    return reply;
  }

  std::string hostPort_;
  int fd_ = -1;
  std::string head_;
  std::string buffered_;  // bytes read and not yet taken
  size_t consumed_ = 0;   // the last answer's bytes at the front of buffered_
  std::string body_;      // a chunked answer's body
};

// One request: true on an acknowledged write.
using Send = std::function<bool(BlockingConnection&)>;

Round measure(const std::string& hostPort, const Send& send, int inflight, std::chrono::milliseconds length) {
  std::vector<std::unique_ptr<BlockingConnection>> clients;
  for (int i = 0; i < inflight; ++i) clients.push_back(std::make_unique<BlockingConnection>(hostPort));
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
  r.writes = static_cast<int64_t>(all.size());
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

// `measure`, with the processor time that the processes of `cluster` spent
// during it per acknowledged write.
Round measureCost(const std::vector<pid_t>& cluster, const std::string& hostPort, const Send& send, int inflight,
                  std::chrono::milliseconds length) {
  double before = processorSeconds(cluster);
  Round r = measure(hostPort, send, inflight, length);
  r.processorUsPerWrite = (processorSeconds(cluster) - before) * 1e6 / static_cast<double>(std::max<int64_t>(r.writes, 1));
  return r;
}

// ---- korvand-meta ----

template <typename Payload>
std::string encodedCommand(meta::internal::CommandType type, const Payload& payload) {
  auto bytes = meta::internal::encodeCommand(type, std::nullopt, payload);
  if (!bytes) {
    std::fprintf(stderr, "encode: %s\n", std::string(bytes.error().text()).c_str());
    std::exit(1);
  }
  return *bytes;
}

// A ~100-byte database name; `tag` and `n` make it unique.
std::string databaseName(const std::string& tag, uint64_t n) {
  std::string name = tag + "-" + std::to_string(n) + "-";
  return name + std::string(100 - name.size(), 'x');
}

std::string createCommand(const std::string& name) {
  pinternal::CreateDatabaseCommand payload;
  payload.set_name(name);
  return encodedCommand(meta::internal::CommandType::CreateDatabaseCommand, payload);
}

std::string dropCommand(const std::string& name) {
  pinternal::DropDatabaseCommand payload;
  payload.set_name(name);
  return encodedCommand(meta::internal::CommandType::DropDatabaseCommand, payload);
}

std::string benchCommand() { return createCommand("bench-" + std::string(94, 'x')); }

bool acknowledged(BlockingConnection& client, const std::string& command) {
  auto res = client.post("/execute", "application/octet-stream", command);
  if (!res || res->status != 200) return false;
  auto response = meta::internal::decodeResponse(res->body);
  return response && response->Error.empty();
}

// Sends `count` commands made by `make(i)` from 64 connections; false when
// one was refused.
bool sendAll(const std::string& hostPort, uint64_t count, const std::function<std::string(uint64_t)>& make) {
  std::atomic<uint64_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < 64; ++w) {
    workers.emplace_back([&] {
      BlockingConnection client(hostPort);
      for (uint64_t i; !failed && (i = next++) < count;) {
        if (!acknowledged(client, make(i))) failed = true;
      }
    });
  }
  for (auto& t : workers) t.join();
  return !failed;
}

// ---- a large cluster ----

constexpr uint64_t kLargeSize = 50000;

// One round of new names at 64 in flight, then the names it created dropped
// again (untimed).
Round newNamesRound(const std::vector<pid_t>& cluster, const std::string& leader, const std::string& tag,
                    std::chrono::milliseconds length) {
  std::atomic<uint64_t> sequence{0};
  Send create = [&](BlockingConnection& client) {
    return acknowledged(client, createCommand(databaseName(tag, sequence++)));
  };
  Round r = measureCost(cluster, leader, create, 64, length);
  if (!sendAll(leader, sequence, [&](uint64_t i) { return dropCommand(databaseName(tag, i)); })) r.failures++;
  return r;
}

Round etcdNewKeysRound(const std::vector<pid_t>& cluster, const std::string& leader, const std::string& tag,
                       std::chrono::milliseconds length) {
  const std::string value = jsonio::encodeBase64(std::string(100, 'v'));
  std::atomic<uint64_t> sequence{0};
  auto put = [&](BlockingConnection& client, const std::string& key) {
    auto res = client.post("/v3/kv/put", "application/json",
                           "{\"key\":\"" + jsonio::encodeBase64(key) + "\",\"value\":\"" + value + "\"}");
    return res && res->status == 200;
  };
  Send send = [&](BlockingConnection& client) { return put(client, databaseName(tag, sequence++)); };
  Round r = measureCost(cluster, leader, send, 64, length);
  // Deleted again, so that the next round starts at the same size.
  std::atomic<uint64_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 64; ++w) {
    workers.emplace_back([&] {
      BlockingConnection client(leader);
      for (uint64_t i; (i = next++) < sequence;) {
        (void)client.post("/v3/kv/deleterange", "application/json",
                          "{\"key\":\"" + jsonio::encodeBase64(databaseName(tag, i)) + "\"}");
      }
    });
  }
  for (auto& t : workers) t.join();
  return r;
}

void largeCluster(const std::vector<pid_t>& ourCluster, const std::string& leader, const EtcdCluster& etcd,
                  const std::string& etcdLeader, int rounds, std::chrono::milliseconds length) {
  std::vector<Round> empty, large, theirs;
  for (int r = 0; r < rounds; ++r) empty.push_back(newNamesRound(ourCluster, leader, "empty" + std::to_string(r), length));
  auto filled = Clock::now();
  if (!sendAll(leader, kLargeSize, [](uint64_t i) { return createCommand(databaseName("held", i)); })) {
    std::fprintf(stderr, "korvand-meta: filling the cluster failed\n");
    return;
  }
  double fillSeconds = std::chrono::duration<double>(Clock::now() - filled).count();
  const std::string value = jsonio::encodeBase64(std::string(100, 'v'));
  std::atomic<uint64_t> keys{0};
  std::vector<std::thread> fillers;
  for (int w = 0; w < 64; ++w) {
    fillers.emplace_back([&] {
      BlockingConnection client(etcdLeader);
      for (uint64_t i; (i = keys++) < kLargeSize;) {
        (void)client.post("/v3/kv/put", "application/json",
                          "{\"key\":\"" + jsonio::encodeBase64(databaseName("held", i)) + "\",\"value\":\"" +
                              value + "\"}");
      }
    });
  }
  for (auto& t : fillers) t.join();
  for (int r = 0; r < rounds; ++r) {
    large.push_back(newNamesRound(ourCluster, leader, "large" + std::to_string(r), length));
    theirs.push_back(etcdNewKeysRound(etcd.pids(), etcdLeader, "large" + std::to_string(r), length));
  }
  double e = medianOf(empty, &Round::perSecond), l = medianOf(large, &Round::perSecond),
         t = medianOf(theirs, &Round::perSecond);
  std::printf("new names, 64 in flight: korvand-meta empty %8.0f writes/s, holding %llu databases %8.0f writes/s "
              "(filled at %.0f/s); etcd holding %llu keys %8.0f puts/s\n",
              e, static_cast<unsigned long long>(kLargeSize), l, kLargeSize / fillSeconds,
              static_cast<unsigned long long>(kLargeSize), t);
  std::printf("new names, 64 in flight: ratio ours at %llu / ours empty %.2fx, ours / etcd %.2fx\n",
              static_cast<unsigned long long>(kLargeSize), l / std::max(e, 1e-9), l / std::max(t, 1e-9));
  double ce = medianOf(empty, &Round::processorUsPerWrite), cl = medianOf(large, &Round::processorUsPerWrite),
         ct = medianOf(theirs, &Round::processorUsPerWrite);
  std::printf("new names, 64 in flight: processor time per write, 3 processes: korvand-meta empty %.0f us, "
              "holding %llu databases %.0f us; etcd holding %llu keys %.0f us; ratio ours at %llu / ours empty "
              "%.2fx, ours / etcd %.2fx\n",
              ce, static_cast<unsigned long long>(kLargeSize), cl, static_cast<unsigned long long>(kLargeSize), ct,
              static_cast<unsigned long long>(kLargeSize), cl / std::max(ce, 1e-9), cl / std::max(ct, 1e-9));
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  auto length = std::chrono::milliseconds(argc > 2 ? static_cast<int>(std::atof(argv[2]) * 1000) : 2000);
  testsupport::ScratchDir scratch;

  bench::MetaCluster cluster(scratch.path(), KORVAND_META_BINARY);
  if (!cluster.error().empty()) {
    std::fprintf(stderr, "%s\n", cluster.error().c_str());
    return 1;
  }
  const std::string& leader = cluster.leader();
  const std::string command = benchCommand();
  Send ours = [&](BlockingConnection& client) {
    auto res = client.post("/execute", "application/octet-stream", command);
    if (!res || res->status != 200) return false;
    auto response = meta::internal::decodeResponse(res->body);
    return response && response->Error.empty();
  };
  bool oursWorks = false;
  {
    BlockingConnection probe(leader);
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
  Send theirs = [&](BlockingConnection& client) {
    auto res = client.post("/v3/kv/put", "application/json",
                           "{\"key\":\"" + jsonio::encodeBase64("bench/" + std::to_string(sequence++ % 10000)) +
                               "\",\"value\":\"" + value + "\"}");
    return res && res->status == 200;
  };
  {
    BlockingConnection probe(etcdLeader);
    if (!theirs(probe)) {
      std::fprintf(stderr, "etcd: a put to the leader %s is not acknowledged\n", etcdLeader.c_str());
      return 1;
    }
  }

  std::printf("replicated writes, 3 nodes each, %d rounds of %.1f s, alternating\n", rounds, length.count() / 1000.0);
  for (int inflight : {1, 64}) {
    std::vector<Round> oursRounds, theirsRounds;
    for (int r = 0; r < rounds; ++r) {
      oursRounds.push_back(oursWorks ? measure(leader, ours, inflight, length) : Round{});
      theirsRounds.push_back(measure(etcdLeader, theirs, inflight, length));
    }
    auto report = [&](const char* name, const std::vector<Round>& rs) {
      auto of = [&](double Round::*field) { return medianOf(rs, field); };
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
  if (oursWorks) largeCluster(cluster.pids(), leader, etcd, etcdLeader, rounds, length);
  return oursWorks ? 0 : 1;
}
