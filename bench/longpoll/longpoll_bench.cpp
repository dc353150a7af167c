// Time from one write until the last of 1,000 waiting clients has its
// answer: 1,000 metadata long-polls on a single-server meta node (real
// store, Raft and HTTP API, in this process) woken by one applied command,
// against 1,000 watchers of one key on etcd (started here on loopback ports
// in a scratch directory, watched through its HTTP/JSON gateway) woken by
// one put. Both writes are durable commits on a single-member cluster, and
// both clients read plain HTTP/1.1 over loopback, so the figure is the cost
// of fanning one change out to many waiting connections. Rounds alternate
// between the sides; the medians and their ratio are printed. Without
// etcd only our side runs.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/peers.h"
#include "meta/consensus/transport.h"
#include "meta/httpapi/handler.h"
#include "meta/internal/envelope.h"
#include "meta/internal/meta.pb.h"
#include "meta/store/store.h"
#include "pkg/httpx/server.h"
#include "pkg/iopool/iopool.h"
#include "pkg/jsonio/base64.h"

namespace {

using namespace korvand;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using korvand::bench::freePort;
using korvand::bench::installed;
using korvand::bench::median;
using korvand::bench::portAccepts;

constexpr int kWaiters = 1000;
constexpr int kRounds = 7;

std::filesystem::path scratchDir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("korvand-bench-" + name + "-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "longpoll bench: %s\n", why.c_str());
  std::exit(1);
}

// Many client connections to one loopback port, driven from this thread
// with epoll, each with the bytes it has received so far.
class Waiters {
 public:
  Waiters(int port, int count, const std::string& request) : epoll_(epoll_create1(0)), received_(count) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    for (int i = 0; i < count; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("connect failed");
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        die("send failed");
      }
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u32 = static_cast<uint32_t>(i);
      epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
      fds_.push_back(fd);
    }
  }
  ~Waiters() {
    for (int fd : fds_) close(fd);
    close(epoll_);
  }

  // Reads until `done` holds for every connection (given its bytes and
  // whether it has ended); the moment the last one got there, or nullopt
  // after `limit`.
  std::optional<Clock::time_point> readUntil(const std::function<bool(const std::string&, bool)>& done,
                                             std::chrono::seconds limit) {
    std::vector<bool> ended(fds_.size(), false), finished(fds_.size(), false);
    size_t remaining = fds_.size();
    Clock::time_point last = Clock::now();
    auto deadline = Clock::now() + limit;
    std::vector<epoll_event> events(256);
    char chunk[65536];
    while (remaining > 0) {
      if (Clock::now() > deadline) return std::nullopt;
      int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 100);
      for (int e = 0; e < n; ++e) {
        uint32_t i = events[e].data.u32;
        if (finished[i]) continue;
        for (;;) {
          ssize_t got = recv(fds_[i], chunk, sizeof chunk, 0);
          if (got > 0) {
            received_[i].append(chunk, static_cast<size_t>(got));
            continue;
          }
          if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            ended[i] = true;
            epoll_ctl(epoll_, EPOLL_CTL_DEL, fds_[i], nullptr);
          }
          break;
        }
        if (done(received_[i], ended[i])) {
          finished[i] = true;
          last = Clock::now();
          --remaining;
        } else if (ended[i]) {
          die("a connection ended early: " + received_[i].substr(0, 200));
        }
      }
    }
    return last;
  }
  void clearReceived() {
    for (std::string& r : received_) r.clear();
  }

 private:
  int epoll_;
  std::vector<int> fds_;
  std::vector<std::string> received_;
};

// A single-server meta node in this process.
class MetaNode {
 public:
  MetaNode() : dir_(scratchDir("meta")) {
    auto listener = meta::consensus::TcpRaftListener::listen(pool_.executor(), "127.0.0.1:0");
    if (!listener) die("raft listener: " + listener.error().str());
    server_ = std::make_unique<httpx::Server>(
        [this](httpx::Request& r, httpx::ResponseWriter& w) { handler_->ServeHTTP(r, w); });
    if (server_->listen("127.0.0.1:0")) die("http listener");
    meta::Config config = meta::NewConfig();
    config.Meta->Dir = dir_.string();
    config.Meta->SingleServer = true;
    store_ = std::make_unique<meta::store::Store>(config, server_->boundAddress(), (*listener)->address(), nullptr);
    store_->setNetwork(pool_.executor());
    if (Error err = store_->open(*listener)) die("store: " + err.str());
    handler_ = std::move(*meta::httpapi::handler::newHandler(config, logger::Logger::nop()));
    handler_->setStore(store_.get());
    server_->start();
  }
  ~MetaNode() {
    (void)handler_->Close();
    server_.reset();
    (void)store_->close();
    std::filesystem::remove_all(dir_);
  }

  int port() const { return std::stoi(server_->boundAddress().substr(server_->boundAddress().rfind(':') + 1)); }
  uint64_t index() { return store_->index(); }
  size_t waiting() const { return server_->waitingReplies(); }
  void commit(int round) {
    pinternal::CreateDatabaseCommand payload;
    payload.set_name("db" + std::to_string(round));
    auto bytes = meta::internal::encodeCommand(meta::internal::CommandType::CreateDatabaseCommand, std::nullopt,
                                               payload);
    if (Error err = store_->apply(*bytes)) die("apply: " + err.str());
  }

 private:
  std::filesystem::path dir_;
  iopool::IoPool pool_{2};
  std::unique_ptr<httpx::Server> server_;
  std::unique_ptr<meta::store::Store> store_;
  std::unique_ptr<meta::httpapi::handler> handler_;
};

double measureOurs(MetaNode& node, int round) {
  std::string request =
      "GET /?index=" + std::to_string(node.index()) + " HTTP/1.1\r\nHost: meta\r\nConnection: close\r\n\r\n";
  Waiters waiters(node.port(), kWaiters, request);
  auto until = Clock::now() + 30s;
  while (node.waiting() < kWaiters) {
    if (Clock::now() > until) die("the long-polls never all waited");
    std::this_thread::sleep_for(1ms);
  }
  auto start = Clock::now();
  node.commit(round);
  // Each reply ends with the connection; a whole reply is a 200.
  auto last = waiters.readUntil(
      [](const std::string& bytes, bool ended) {
        if (ended && !bytes.starts_with("HTTP/1.1 200")) die("long-poll answered: " + bytes.substr(0, 200));
        return ended;
      },
      30s);
  if (!last) die("long-polls not answered");
  return std::chrono::duration<double, std::milli>(*last - start).count();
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
    auto answered = writer.readUntil([](const std::string&, bool ended) { return ended; }, 30s);
    if (!answered) die("etcd put not answered");
  }

 private:
  std::filesystem::path dir_;
  int client_;
  int peer_;
  std::unique_ptr<bench::PeerProcess> process_;
};

double measureEtcd(Etcd& etcd, int round) {
  std::string body = R"({"create_request":{"key":")" + jsonio::encodeBase64("bench-key") + R"("}})";
  std::string request = "POST /v3/watch HTTP/1.1\r\nHost: etcd\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
  Waiters watchers(etcd.port(), kWaiters, request);
  // Each watch first reports that it was created.
  auto created = watchers.readUntil(
      [](const std::string& bytes, bool) { return bytes.find(R"("created":true)") != std::string::npos; }, 30s);
  if (!created) die("etcd watches not created");
  watchers.clearReceived();
  auto start = Clock::now();
  etcd.put("bench-key", "v" + std::to_string(round));
  auto last = watchers.readUntil(
      [](const std::string& bytes, bool) { return bytes.find(R"("events")") != std::string::npos; }, 30s);
  if (!last) die("etcd watchers not notified");
  return std::chrono::duration<double, std::milli>(*last - start).count();
}

}  // namespace

int main() {
  // Two descriptors per waiter in this process, and some to spare.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  MetaNode node;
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
  std::vector<double> ours, theirs;
  for (int round = 0; round < kRounds; ++round) {
    ours.push_back(measureOurs(node, round));
    if (etcd) theirs.push_back(measureEtcd(*etcd, round));
  }
  std::printf("one write until the last of %d waiting clients has its answer, %d rounds (median)\n", kWaiters,
              kRounds);
  double ourMedian = median(ours);
  std::printf("  %-34s %9.2f ms\n", "ours: metadata long-poll", ourMedian);
  if (etcd) {
    double peer = median(theirs);
    std::printf("  %-34s %9.2f ms\n", "etcd: watchers through the gateway", peer);
    std::printf("  ours / etcd: %.2f (below 1 is faster)\n", ourMedian / peer);
  }
  return 0;
}
