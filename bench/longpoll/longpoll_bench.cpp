// The metadata long-poll under many waiters, and the node's front door
// under load, in four parts (each can be run alone:
// `korvand_bench_longpoll fanout|large|load|memory`):
//
// fanout: time from one write until the last of 1,000, then 5,000 waiting
// clients has its answer: metadata long-polls on a single-server meta node
// (real store, Raft and HTTP API, in this process, with the daemon's server
// settings), without authentication and with it on and the waiters sending
// the internal token as data nodes do, woken by one applied command, against
// as many watchers of one key on etcd (started here on loopback ports in a
// scratch directory, watched through its HTTP/JSON gateway) woken by one put. Both writes are
// durable commits on a single-member cluster, and both clients read plain
// HTTP/1.1 over loopback on connections that stay open (as the meta client
// keeps its own), so the figure is the cost of fanning one change out to
// many waiting connections. Without etcd only our side runs. The clients
// are read by one thread, or by as many as `fanout N` says (the same reader
// for both sides); each side's line shows how long its readers waited with
// nothing to read, which says whether the reading was the bound.
//
// large: the same with 1,000 long-polls of a state of about 10 MB (100,000
// shard groups), where the copying of the bytes and not the wake-up is the
// limit, against a plain writer that sends the same reply from one buffer
// to 1,000 loopback connections with non-blocking sends.
//
// load: the time a new client waits for /execute and /ping (each on a
// connection of its own, p50 and p99 of 1,000 each) on the leader of an
// idle three-node cluster of the daemon, then while 5,000 long-polls are
// held (each asks again once answered, as data nodes do) and 3,000
// slow-loris connections trickle their headers. On the idle cluster, in
// alternating rounds: a put from a new client to the leader of a
// three-member etcd cluster, and the disk alone (a small write and
// fdatasync in three files of the cluster's directory at once, until two
// are durable), the floor of any write synced on a majority. Throughout, a
// plain sync every 10 ms in the same directory says, for each of the
// slowest requests, how long a sync took at the same moment.
//
// memory: the node's resident memory and threads when idle, at the peak of
// four concurrent /restore-meta bodies (256 MiB each unless given, up to
// 1 GiB; refused as no JSON, then refused by the import) and of 1,000
// long-polls, and a few seconds after each.
//
// Rounds alternate between the sides; the medians and their ratio are
// printed.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/longpoll/clients.h"
#include "bench/longpoll/disk_floor.h"
#include "bench/support/etcd_cluster.h"
#include "bench/support/meta_cluster.h"
#include "bench/support/peers.h"
#include "meta/consensus/transport.h"
#include "meta/httpapi/handler.h"
#include "meta/internal/envelope.h"
#include "meta/internal/meta.pb.h"
#include "meta/store/store.h"
#include "pkg/httpx/server.h"
#include "pkg/iopool/iopool.h"
#include "pkg/jsonio/base64.h"
#include "pkg/jwt/jwt.h"

namespace {

using namespace korvand;
using namespace std::chrono_literals;
using korvand::bench::freePort;
using korvand::bench::installed;
using korvand::bench::median;
using korvand::bench::portAccepts;
using namespace korvand::bench::longpoll;

std::filesystem::path scratchDir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("korvand-bench-" + name + "-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A single-server meta node in this process, its HTTP server set up as the
// meta service sets up the daemon's.
class MetaNode {
 public:
  // With `authenticated`, authentication is on and the long-polls carry
  // the internal token, as the data nodes' do.
  explicit MetaNode(bool authenticated = false)
      : dir_(scratchDir(authenticated ? "meta-auth" : "meta")), authenticated_(authenticated) {
    auto listener = meta::consensus::TcpRaftListener::listen(pool_.executor(), "127.0.0.1:0");
    if (!listener) die("raft listener: " + listener.error().str());
    httpx::ServerOptions options;
    options.maxWorkerThreads = 512;
    options.holdConnection = 20ms;
    options.runsInline = [this](const httpx::Request& r) { return handler_->neverBlocks(r); };
    server_ = std::make_unique<httpx::Server>(
        [this](httpx::Request& r, httpx::ResponseWriter& w) { handler_->ServeHTTP(r, w); }, options);
    if (server_->listen("127.0.0.1:0")) die("http listener");
    meta::Config config = meta::NewConfig();
    config.Meta->Dir = dir_.string();
    config.Meta->SingleServer = true;
    config.Meta->AuthEnabled = authenticated;
    config.Meta->InternalSharedSecret = kInternalSecret;
    store_ = std::make_unique<meta::store::Store>(config, server_->boundAddress(), (*listener)->address(), nullptr);
    store_->setNetwork(pool_.executor());
    if (Error err = store_->open(*listener)) die("store: " + err.str());
    handler_ = std::move(*meta::httpapi::handler::newHandler(config, logger::Logger::nop()));
    handler_->setStores(korvand::meta::store::Stores::of(*store_));
    server_->start();
  }
  ~MetaNode() {
    (void)handler_->Close();
    server_.reset();
    (void)store_->close();
    std::filesystem::remove_all(dir_);
  }

  // A long-poll on a connection kept open, as the meta client keeps its own.
  std::string longPollRequest(uint64_t index) const {
    std::string request = "GET /?index=" + std::to_string(index) + " HTTP/1.1\r\nHost: meta\r\n";
    if (authenticated_) {
      std::string exp = std::to_string(timeutil::Time::now().unixSeconds() + 3600);
      request += "Authorization: Bearer " + *jwt::sign("HS512", R"({"exp":)" + exp + R"(,"username":""})",
                                                         kInternalSecret) +
                 "\r\n";
    }
    return request + "\r\n";
  }
  int port() const { return std::stoi(server_->boundAddress().substr(server_->boundAddress().rfind(':') + 1)); }
  uint64_t index() { return store_->index(); }
  size_t waiting() const { return server_->waitingReplies(); }
  static std::string createDatabase(const std::string& name) {
    pinternal::CreateDatabaseCommand payload;
    payload.set_name(name);
    return *meta::internal::encodeCommand(meta::internal::CommandType::CreateDatabaseCommand, std::nullopt, payload);
  }
  void commit(int round) {
    if (Error err = store_->apply(createDatabase("db" + std::to_string(round)))) die("apply: " + err.str());
  }
  // Replaces the state by one with a data node, one database and `groups`
  // shard groups of a few shards each (about 100 bytes a group); returns
  // the size of its encoding.
  static constexpr int kShardsPerGroup = 7;
  size_t growState(int groups) {
    meta::Data data = store_->snapshot()->Clone();
    if (data.DataNodes.empty() && data.CreateDataNode("data1:8088")) die("data node");
    if (data.Database("large") == nullptr) {
      if (data.CreateDatabase("large")) die("database");
      services::meta::RetentionPolicyInfo policy;
      policy.Name = "autogen";
      policy.ReplicaN = 1;
      policy.ShardGroupDuration = int64_t{3600} * 1'000'000'000;
      if (data.CreateRetentionPolicy("large", &policy, true)) die("retention policy");
    }
    services::meta::RetentionPolicyInfo* rp = data.Database("large")->RetentionPolicy("");
    if (rp == nullptr) die("no default policy");
    std::vector<services::meta::ShardGroupInfo> list;
    const int64_t hour = int64_t{3600} * 1'000'000'000;
    uint64_t nodeID = data.DataNodes.front().ID;
    for (int i = 0; i < groups; ++i) {
      services::meta::ShardGroupInfo group;
      group.ID = ++data.MaxShardGroupID;
      group.StartTime = timeutil::Time::fromUnixNanos(int64_t{i} * hour);
      group.EndTime = timeutil::Time::fromUnixNanos(int64_t{i + 1} * hour);
      for (int shard = 0; shard < kShardsPerGroup; ++shard) group.Shards.push_back({++data.MaxShardID, {{nodeID}}});
      list.push_back(std::move(group));
    }
    rp->ShardGroups = std::move(list);
    auto bytes = data.MarshalBinary();
    if (!bytes) die("marshal: " + bytes.error().str());
    pinternal::SetDataCommand payload;
    payload.set_data(*bytes);
    auto command = meta::internal::encodeCommand(meta::internal::CommandType::SetDataCommand, std::nullopt, payload);
    if (Error err = store_->apply(*command)) die("set data: " + err.str());
    return bytes->size();
  }

 private:
  static constexpr const char* kInternalSecret = "bench-internal-secret";
  std::filesystem::path dir_;
  bool authenticated_ = false;
  iopool::IoPool pool_{2};
  std::unique_ptr<httpx::Server> server_;
  std::unique_ptr<meta::store::Store> store_;
  std::unique_ptr<meta::httpapi::handler> handler_;
};

void waitForLongPolls(MetaNode& node, size_t count) {
  auto until = Clock::now() + 60s;
  while (node.waiting() < count) {
    if (Clock::now() > until) die("the long-polls never all waited: " + std::to_string(node.waiting()));
    std::this_thread::sleep_for(1ms);
  }
}

// One round: from the write until the last waiter had its answer, the part
// of it the write itself took until it was acknowledged (the durable commit
// both sides pay before any waiter can be woken), when the first waiter had
// its answer, and how long the reader then waited for the rest.
struct Fanout {
  double last = 0;
  double write = 0;
  double first = 0;
  double readerIdle = 0;
};

Fanout measureOurs(MetaNode& node, int waiters, int round, int readers = 1) {
  Waiters polls(node.port(), waiters, node.longPollRequest(node.index()), readers);
  waitForLongPolls(node, waiters);
  auto start = Clock::now();
  node.commit(round);
  double write = millis(Clock::now() - start);
  // A whole 200 answers each; the connection stays open.
  auto last = polls.readUntil(
      [](const Received& r) {
        if (r.ended) die("long-poll connection ended: " + r.head.substr(0, 200));
        if (r.head.find("\r\n\r\n") != std::string::npos && !r.head.starts_with("HTTP/1.1 200")) {
          die("long-poll answered: " + r.head.substr(0, 200));
        }
        return wholeReply(r);
      },
      120s);
  if (!last) die("long-polls not answered");
  return {millis(*last - start), write, millis(*polls.firstDone() - start), millis(polls.idle())};
}

// etcd with its data in a scratch directory.
class Etcd {
 public:
  Etcd() : dir_(scratchDir("etcd")), client_(freePort()), peer_(freePort()) {
    std::string clientURL = "http://127.0.0.1:" + std::to_string(client_);
    std::string peerURL = "http://127.0.0.1:" + std::to_string(peer_);
    process_ = std::make_unique<bench::PeerProcess>(
        std::vector<std::string>{"etcd", "--name", "bench", "--data-dir", (dir_ / "data").string(),
                                 "--listen-client-urls", clientURL, "--advertise-client-urls", clientURL,
                                 "--listen-peer-urls", peerURL, "--initial-advertise-peer-urls", peerURL,
                                 "--initial-cluster", "bench=" + peerURL},
        (dir_ / "etcd.log").string());
    for (int i = 0; i < 200 && !ready(); ++i) std::this_thread::sleep_for(50ms);
  }
  ~Etcd() {
    process_.reset();
    std::filesystem::remove_all(dir_);
  }
  bool ready() const { return portAccepts(client_); }
  int port() const { return client_; }

  // A put through the gateway on a connection of its own; returns once etcd
  // answered it.
  void put(const std::string& key, const std::string& value) {
    std::string body = R"({"key":")" + jsonio::encodeBase64(key) + R"(","value":")" + jsonio::encodeBase64(value) +
                       R"("})";
    std::string request = "POST /v3/kv/put HTTP/1.1\r\nHost: etcd\r\nConnection: close\r\nContent-Type: "
                          "application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    Waiters writer(client_, 1, request);
    auto answered = writer.readUntil([](const Received& r) { return r.ended; }, 30s);
    if (!answered) die("etcd put not answered");
  }

 private:
  std::filesystem::path dir_;
  int client_;
  int peer_;
  std::unique_ptr<bench::PeerProcess> process_;
};

Fanout measureEtcd(Etcd& etcd, int waiters, int round, int readers) {
  std::string body = R"({"create_request":{"key":")" + jsonio::encodeBase64("bench-key") + R"("}})";
  std::string request = "POST /v3/watch HTTP/1.1\r\nHost: etcd\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
  Waiters watchers(etcd.port(), waiters, request, readers);
  // Each watch first reports that it was created.
  auto created = watchers.readUntil(
      [](const Received& r) { return r.head.find(R"("created":true)") != std::string::npos; }, 60s);
  if (!created) die("etcd watches not created");
  watchers.clearReceived();
  auto start = Clock::now();
  etcd.put("bench-key", "v" + std::to_string(round));
  double write = millis(Clock::now() - start);
  auto last = watchers.readUntil(
      [](const Received& r) { return r.head.find(R"("events")") != std::string::npos; }, 60s);
  if (!last) die("etcd watchers not notified");
  return {millis(*last - start), write, millis(*watchers.firstDone() - start), millis(watchers.idle())};
}

void fanout(int readers) {
  MetaNode node;
  MetaNode authenticated(true);
  std::unique_ptr<Etcd> etcd;
  if (installed("etcd")) {
    etcd = std::make_unique<Etcd>();
    if (!etcd->ready()) {
      std::printf("etcd did not start: measuring our side only\n");
      etcd.reset();
    }
  } else {
    std::printf("etcd is not installed: measuring our side only\n");
  }
  int round = 0;
  for (int waiters : {1000, 5000}) {
    const int rounds = waiters > 1000 ? 5 : 7;
    // The medians of each field over the rounds.
    struct Rounds {
      std::vector<double> last, write, first, readerIdle;
      void add(const Fanout& f) {
        last.push_back(f.last);
        write.push_back(f.write);
        first.push_back(f.first);
        readerIdle.push_back(f.readerIdle);
      }
    } ours, oursAuthenticated, theirs;
    for (int i = 0; i < rounds; ++i) {
      ours.add(measureOurs(node, waiters, round++, readers));
      oursAuthenticated.add(measureOurs(authenticated, waiters, round++, readers));
      if (etcd) theirs.add(measureEtcd(*etcd, waiters, round, readers));
    }
    std::printf("one write until the last of %d waiting clients has its answer, %d rounds (median), read by %d "
                "thread%s\n",
                waiters, rounds, readers, readers == 1 ? "" : "s");
    auto print = [](const char* name, const char* write, const Rounds& r) {
      std::printf("  %-40s %9.2f ms (%s %.2f ms, first answer %.2f ms, reader idle %.2f ms)\n", name, median(r.last),
                  write, median(r.write), median(r.first), median(r.readerIdle));
    };
    print("ours: metadata long-poll", "write acknowledged", ours);
    print("ours, waiters with the internal token", "write acknowledged", oursAuthenticated);
    std::printf("  ours with the internal token / ours without: %.2f\n",
                median(oursAuthenticated.last) / median(ours.last));
    if (etcd) {
      print("etcd: watchers through the gateway", "put answered", theirs);
      std::printf("  ours / etcd: %.2f (below 1 is faster)\n", median(ours.last) / median(theirs.last));
    }
    std::fflush(stdout);
  }
}

// Sends one reply, from one buffer, to every connection it accepted, on
// `threads` threads with non-blocking sends, and closes each once it is out.
class PlainWriter {
 public:
  PlainWriter() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 8192) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      die("plain writer listener");
    }
    port_ = ntohs(address.sin_port);
  }
  ~PlainWriter() { close(listener_); }
  int port() const { return port_; }

  // Accepts `count` connections; then, from `start`, writes `reply` to each.
  std::vector<std::thread> serve(int count, const std::string& reply, int threads) {
    std::vector<std::vector<int>> share(threads);
    for (int i = 0; i < count; ++i) {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) die("plain writer accept");
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      share[i % threads].push_back(fd);
    }
    std::vector<std::thread> writers;
    for (auto& fds : share) {
      writers.emplace_back([&reply, fds = std::move(fds)] {
        int epoll = epoll_create1(0);
        std::vector<size_t> sent(fds.size(), 0);
        size_t left = fds.size();
        for (size_t i = 0; i < fds.size(); ++i) {
          epoll_event event{};
          event.events = EPOLLOUT;
          event.data.u64 = i;
          epoll_ctl(epoll, EPOLL_CTL_ADD, fds[i], &event);
        }
        std::vector<epoll_event> events(256);
        while (left > 0) {
          int n = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 100);
          for (int e = 0; e < n; ++e) {
            size_t i = events[e].data.u64;
            while (sent[i] < reply.size()) {
              ssize_t put = send(fds[i], reply.data() + sent[i], reply.size() - sent[i], MSG_NOSIGNAL);
              if (put <= 0) break;
              sent[i] += static_cast<size_t>(put);
            }
            if (sent[i] == reply.size()) {
              epoll_ctl(epoll, EPOLL_CTL_DEL, fds[i], nullptr);
              close(fds[i]);
              --left;
            }
          }
        }
        close(epoll);
      });
    }
    return writers;
  }

 private:
  int listener_ = -1;
  int port_ = 0;
};

void large() {
  constexpr int kWaiters = 1000;
  constexpr int kGroups = 100'000;
  constexpr int kRounds = 3;
  MetaNode node;
  size_t size = node.growState(kGroups);
  std::printf("state of %d shard groups: %.1f MB encoded\n", kGroups, size / 1e6);
  // The plain writer sends a reply of the same size.
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                      std::to_string(size) + "\r\nConnection: close\r\n\r\n";
  reply.append(size, 'x');
  std::vector<double> ours, plain;
  for (int round = 0; round < kRounds; ++round) {
    ours.push_back(measureOurs(node, kWaiters, round).last);
    PlainWriter writer;
    // Nothing is sent: unread bytes would turn the writer's close into a reset.
    Waiters readers(writer.port(), kWaiters, "");
    auto start = Clock::now();
    std::vector<std::thread> threads = writer.serve(kWaiters, reply, 2);
    auto last = readers.readUntil(
        [](const Received& r) {
          if (r.ended && !wholeReply(r)) die("plain writer's reply cut short");
          return r.ended;
        },
        300s);
    for (std::thread& t : threads) t.join();
    if (!last) die("plain writer not done");
    plain.push_back(millis(*last - start));
  }
  std::printf("one write until the last of %d waiting clients has a %.1f MB reply, %d rounds (median)\n", kWaiters,
              size / 1e6, kRounds);
  std::printf("  %-40s %9.2f ms\n", "ours: metadata long-poll", median(ours));
  std::printf("  %-40s %9.2f ms (accepting not counted)\n", "plain writer: one buffer, 2 threads", median(plain));
  std::printf("  ours / plain writer: %.2f\n", median(ours) / median(plain));
  std::fflush(stdout);
}

// One request on a connection of its own; the time until the whole reply.
double timeRequest(int port, const std::string& request) {
  auto start = Clock::now();
  int fd = connectTo(port);
  sendAll(fd, request);
  std::string reply;
  char chunk[4096];
  for (;;) {
    ssize_t got = recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) break;
    reply.append(chunk, static_cast<size_t>(got));
  }
  close(fd);
  if (!reply.starts_with("HTTP/1.1 20")) die("request answered: " + reply.substr(0, 200));
  return millis(Clock::now() - start);
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

struct Latencies {
  std::vector<double> ping, execute;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> executeSpans;  // when each began and ended
  void add(const Latencies& more) {
    ping.insert(ping.end(), more.ping.begin(), more.ping.end());
    execute.insert(execute.end(), more.execute.begin(), more.execute.end());
    executeSpans.insert(executeSpans.end(), more.executeSpans.begin(), more.executeSpans.end());
  }
};

// A database created again under one name: a whole Raft round on every
// node with metadata that stays the same size, so that the long-polls it
// wakes are answered with the same few bytes every time.
std::string executeRequest() {
  static const std::string command = MetaNode::createDatabase("load");
  return "POST /execute HTTP/1.1\r\nHost: meta\r\nConnection: close\r\nContent-Length: " +
         std::to_string(command.size()) + "\r\n\r\n" + command;
}

// `count` /execute and as many /ping from new clients, one after the other.
Latencies sampleNewClients(int port, int count) {
  Latencies out;
  const std::string ping = "GET /ping HTTP/1.1\r\nHost: meta\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < count; ++i) {
    auto began = Clock::now();
    out.execute.push_back(timeRequest(port, executeRequest()));
    out.executeSpans.emplace_back(began, Clock::now());
    out.ping.push_back(timeRequest(port, ping));
  }
  return out;
}

void printPercentiles(const char* what, const std::vector<double>& v, const char* counted = "requests") {
  std::printf("    %-10s p50 %6.2f ms, p99 %6.2f ms, max %7.2f ms (%zu %s)\n", what, percentile(v, 0.5),
              percentile(v, 0.99), percentile(v, 1.0), v.size(), counted);
}

void printLatencies(const char* when, const Latencies& l, SyncWitness& witness) {
  std::printf("  %s\n", when);
  printPercentiles("/execute", l.execute);
  printPercentiles("/ping", l.ping);
  // Where the tail sits: a first-request cost shows as #1, a periodic one
  // as several spread out; one the disk causes beside a slow plain sync.
  std::vector<size_t> order(l.execute.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return l.execute[a] > l.execute[b]; });
  std::printf("    slowest /execute:");
  for (size_t i = 0; i < std::min<size_t>(order.size(), 5); ++i) {
    size_t k = order[i];
    auto [began, ended] = l.executeSpans[k];
    std::printf(" %.2f ms (#%zu, sync %.2f)", l.execute[k], k + 1, witness.longestDuring(began, ended));
  }
  std::printf("\n    (sync: the longest plain sync in the cluster's directory during that request)\n");
}

// A put from a new client to etcd's leader, through its gateway.
std::string etcdPutRequest() {
  static const std::string body = R"({"key":")" + jsonio::encodeBase64("load") + R"(","value":")" +
                                  jsonio::encodeBase64(std::string(100, 'v')) + R"("})";
  return "POST /v3/kv/put HTTP/1.1\r\nHost: etcd\r\nConnection: close\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The idle cluster's rounds: ours, etcd's and the disk's alone in turn.
void idleCluster(int port, const std::filesystem::path& dir, SyncWitness& witness) {
  constexpr int kRounds = 5;
  constexpr int kPerRound = 200;
  std::unique_ptr<bench::EtcdCluster> etcd;
  int etcdPort = 0;
  if (installed("etcd")) {
    etcd = std::make_unique<bench::EtcdCluster>(dir / "etcd");
    std::string leader = etcd->waitForLeader(60s);
    if (leader.empty()) {
      std::printf("etcd did not elect a leader: measuring our side only\n");
      etcd.reset();
    } else {
      etcdPort = std::stoi(leader.substr(leader.rfind(':') + 1));
    }
  } else {
    std::printf("etcd is not installed: measuring our side only\n");
  }
  Latencies ours;
  std::vector<double> theirs, disk;
  for (int round = 0; round < kRounds; ++round) {
    auto began = Clock::now();
    ours.add(sampleNewClients(port, kPerRound));
    auto period = (Clock::now() - began) / kPerRound;
    for (int i = 0; etcd && i < kPerRound; ++i) theirs.push_back(timeRequest(etcdPort, etcdPutRequest()));
    std::vector<double> syncs = majoritySyncs(dir, kPerRound, period);
    disk.insert(disk.end(), syncs.begin(), syncs.end());
  }
  char label[128];
  std::snprintf(label, sizeof label, "idle cluster (%d rounds, alternating with the two below):", kRounds);
  printLatencies(label, ours, witness);
  if (etcd) printPercentiles("etcd put", theirs);
  printPercentiles("disk alone", disk, "rounds at the pace of ours: three syncs at once, until two are durable");
  auto ratio = [](const char* what, const std::vector<double>& a, const std::vector<double>& b) {
    std::printf("    /execute / %s: p50 %.2f, p99 %.2f\n", what, percentile(a, 0.5) / percentile(b, 0.5),
                percentile(a, 0.99) / percentile(b, 0.99));
  };
  if (etcd) ratio("etcd put", ours.execute, theirs);
  ratio("disk alone", ours.execute, disk);
}

// A three-node cluster of the daemon: a new client's requests to the leader,
// idle, then while 5,000 long-polls are held the way data nodes hold theirs
// (each asks again once answered, so every write wakes them all) and 3,000
// slow-loris connections trickle their headers.
void load() {
  constexpr int kLongPolls = 5000;
  constexpr int kSlowLoris = 3000;
  constexpr int kRequests = 1000;
  auto dir = scratchDir("cluster");
  {
    bench::MetaCluster cluster(dir, KORVAND_META_BINARY);
    if (!cluster.error().empty()) die(cluster.error());
    int port = cluster.leaderPort();
    std::printf("a new client's requests to the leader of a three-node cluster, each on a connection of its own\n");
    SyncWitness witness(dir);
    idleCluster(port, dir, witness);

    auto longPoll = [](uint64_t index) {
      return "GET /?index=" + std::to_string(index) + " HTTP/1.1\r\nHost: meta\r\n\r\n";
    };
    // Index 1 is answered at once with the current index, and asked again past it.
    HeldLongPolls polls(port, kLongPolls, 1, longPoll);
    SlowLoris loris(port, kSlowLoris);
    auto settled = Clock::now() + 30s;
    while (polls.answers() < static_cast<uint64_t>(kLongPolls)) {
      if (Clock::now() > settled) die("the held long-polls were not all answered once");
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(500ms);
    uint64_t before = polls.answers();
    Latencies loaded = sampleNewClients(port, kRequests);
    char label[128];
    std::snprintf(label, sizeof label, "%d long-polls held (%.0f answers during), %d slow-loris trickling:", kLongPolls,
                  static_cast<double>(polls.answers() - before), kSlowLoris);
    printLatencies(label, loaded, witness);
  }
  std::filesystem::remove_all(dir);
  std::fflush(stdout);
}

// This process's resident memory in MB and its thread count.
struct Footprint {
  double rssMB = 0;
  double fileMB = 0;  // of rssMB: pages of mapped files (the Raft log's)
  int threads = 0;
};
Footprint footprint() {
  Footprint f;
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return f;
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr) {
    long value = 0;
    if (std::sscanf(line, "VmRSS: %ld kB", &value) == 1) f.rssMB = value / 1024.0;
    if (std::sscanf(line, "RssFile: %ld kB", &value) == 1) f.fileMB = value / 1024.0;
    if (std::sscanf(line, "Threads: %ld", &value) == 1) f.threads = static_cast<int>(value);
  }
  std::fclose(status);
  return f;
}

void printFootprint(const char* when, const Footprint& f, const Footprint& idle) {
  std::printf("  %-52s %8.1f MB (%.2fx idle; %7.1f MB file pages), %4d threads (%.2fx idle)\n", when, f.rssMB,
              f.rssMB / idle.rssMB, f.fileMB, f.threads, static_cast<double>(f.threads) / idle.threads);
}

// Four restore bodies of `size` bytes each sent at once, each `prefix`,
// then `filler` bytes, then `suffix`. Restores are read one at a time: each
// is answered 400, or 503 (and its sending stopped) when it came while
// another was read. Prints the node's peak while they last and its
// footprint 3 s after the last reply.
void restoreBurst(MetaNode& node, const Footprint& idle, const char* what, uint64_t size, const std::string& prefix,
                  char filler, const std::string& suffix) {
  constexpr int kUploads = 4;
  std::atomic<bool> sampling{true};
  std::atomic<int> refused{0};
  Footprint peak = idle;
  std::thread sampler([&] {
    while (sampling) {
      Footprint now = footprint();
      if (now.rssMB > peak.rssMB) {
        peak.rssMB = now.rssMB;
        peak.fileMB = now.fileMB;
      }
      peak.threads = std::max(peak.threads, now.threads);
      std::this_thread::sleep_for(20ms);
    }
  });
  std::vector<std::thread> uploads;
  for (int i = 0; i < kUploads; ++i) {
    uploads.emplace_back([&] {
      int fd = connectTo(node.port());
      sendAll(fd, "POST /restore-meta HTTP/1.1\r\nHost: meta\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(size) + "\r\n\r\n" + prefix);
      std::string pieces(1 << 20, filler);
      bool answered = false;
      for (uint64_t sent = 0, fill = size - prefix.size() - suffix.size(); sent < fill;) {
        pollfd readable{fd, POLLIN, 0};
        if (poll(&readable, 1, 0) > 0) {
          answered = true;
          break;
        }
        size_t n = static_cast<size_t>(std::min<uint64_t>(pieces.size(), fill - sent));
        ssize_t put = send(fd, pieces.data(), n, MSG_NOSIGNAL);
        if (put <= 0) {
          answered = true;  // refused: its reply is read below
          break;
        }
        sent += static_cast<uint64_t>(put);
      }
      if (!answered) sendAll(fd, suffix);
      std::string reply;
      char chunk[4096];
      for (ssize_t got; (got = recv(fd, chunk, sizeof chunk, 0)) > 0;) reply.append(chunk, static_cast<size_t>(got));
      close(fd);
      if (reply.starts_with("HTTP/1.1 503")) {
        ++refused;
      } else if (!reply.starts_with("HTTP/1.1 400")) {
        die("restore answered: " + reply.substr(0, 200));
      }
    });
  }
  for (std::thread& t : uploads) t.join();
  sampling = false;
  sampler.join();
  char label[128];
  std::snprintf(label, sizeof label, "peak of four %llu MiB bodies (%d refused 503), %s:",
                static_cast<unsigned long long>(size >> 20), refused.load(), what);
  printFootprint(label, peak, idle);
  std::this_thread::sleep_for(3s);
  printFootprint("3 s after the last reply:", footprint(), idle);
}

// Resident memory and threads of the node (this process: its clients here
// keep only a few KB each) when idle, at the peak of four concurrent
// /restore-meta bodies and of 1,000 long-polls, and a few seconds after
// each burst. The bodies are refused two ways: as no JSON (white space),
// and by the import after a whole round through the store and Raft (valid
// base64 of bytes that are no snapshot).
void memory(uint64_t bodyMiB) {
  // At most just under the restore limit.
  const uint64_t kBody = std::min<uint64_t>(bodyMiB << 20, (uint64_t{1} << 30) - 4096);
  constexpr int kLongPolls = 1000;
  MetaNode node;
  std::this_thread::sleep_for(2s);
  Footprint idle = footprint();
  std::printf("the node's resident memory and threads\n");
  printFootprint("idle:", idle, idle);
  restoreBurst(node, idle, "no JSON", kBody, "", ' ', "");
  const std::string prefix = R"({"data":")", suffix = R"("})";
  // Whole base64 groups of zero bytes.
  const uint64_t text = (kBody - prefix.size() - suffix.size()) / 4 * 4;
  restoreBurst(node, idle, "data no snapshot", prefix.size() + text + suffix.size(), prefix, 'A', suffix);

  Footprint pollPeak;
  {
    Waiters polls(node.port(), kLongPolls, node.longPollRequest(node.index()));
    waitForLongPolls(node, kLongPolls);
    node.commit(0);
    if (!polls.readUntil([](const Received& r) { return wholeReply(r); }, 60s)) die("long-polls not answered");
    pollPeak = footprint();
  }
  printFootprint("1,000 long-polls answered, clients still connected:", pollPeak, idle);
  std::this_thread::sleep_for(3s);
  printFootprint("3 s after they went away:", footprint(), idle);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // Two descriptors per waiter in this process, and some to spare.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  std::string part = argc > 1 ? argv[1] : "all";
  if (part != "all" && part != "fanout" && part != "large" && part != "load" && part != "memory") {
    std::fprintf(stderr, "usage: %s [all|fanout [reading threads, 1]|large|load|memory [MiB per upload, 256]]\n",
                 argv[0]);
    return 2;
  }
  if (part == "all" || part == "fanout") fanout(part == "fanout" && argc > 2 ? std::max(std::stoi(argv[2]), 1) : 1);
  if (part == "all" || part == "large") large();
  if (part == "all" || part == "load") load();
  // Four uploads through the import take some five times their size at
  // their peak: 1024 MiB each, as large as a restore may be, needs some
  // 20 GB free.
  if (part == "all" || part == "memory") memory(argc > 2 ? std::stoull(argv[2]) : 256);
  return 0;
}
