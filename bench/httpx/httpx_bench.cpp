// Requests per second of GET /ping on the meta API's server, through the
// whole middleware chain, with authentication off, with basic credentials
// (the password check answered by a salted-hash cache, as the store does)
// and with a bearer token, against nginx answering a static 204 on another
// loopback port. Both servers get one worker thread (ours one network thread
// beside it, which alone serves /ping, as the daemon does: with these
// credentials the check waits on nothing), and both run on the same one
// core, wrk on two others: left to the
// scheduler, where each side's threads land moves either side's rate by a
// third from one round to the next. wrk drives each with the same
// connection count. Rounds alternate between the sides so that the
// machine's load cannot favour one; the medians and their ratios are printed.
// Without wrk nothing is measured; without nginx only our side runs.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/peers.h"
#include "meta/httpapi/handler.h"
#include "meta/httpapi/testing/fake_store.h"
#include "meta/password_digest.h"
#include "pkg/httpx/server.h"
#include "pkg/jsonio/base64.h"
#include "pkg/jwt/jwt.h"

namespace {

using namespace korvand;
using namespace korvand::meta;
using namespace korvand::meta::httpapi;
using korvand::bench::freePort;
using korvand::bench::installed;
using korvand::bench::median;
using korvand::bench::portAccepts;

constexpr int kRounds = 5;
constexpr int kConnections = 32;
constexpr int kSecondsPerRound = 3;

// Passwords checked the way the store's cache does: SHA-256 of a salt and
// the password, compared with the digest kept for the user; the server is
// told, as by the store, that such a check waits on nothing.
class CachedPasswordStore final : public testing::FakeStore {
 public:
  void setCachedPassword(const std::string& user, const std::string& password) {
    salt_ = "0123456789abcdef0123456789abcdef";
    digests_[user] = hashWithSalt(salt_, password);
  }
  Result<store::UserPtr> authenticate(const std::string& username, const std::string& password) override {
    store::UserPtr u = user(username);
    if (!u || !passwordCached(username, password)) return fail(Error::message("authentication failed"));
    return u;
  }
  bool passwordCached(const std::string& username, const std::string& password) override {
    auto it = digests_.find(username);
    return it != digests_.end() && sameDigest(hashWithSalt(salt_, password), it->second);
  }

 private:
  std::string salt_;
  std::map<std::string, std::string> digests_;  // written before serving
};

struct Ours {
  CachedPasswordStore store;
  std::unique_ptr<handler> h;
  std::unique_ptr<httpx::Server> server;

  explicit Ours(bool auth) {
    Config config = NewConfig();
    config.Meta->AuthEnabled = auth;
    config.Meta->SharedSecret = "bench-shared-secret";
    config.Meta->InternalSharedSecret = "bench-internal-secret";
    Data data;
    ScopedPermissions admin;
    AddAdminPermissions(admin);
    (void)data.CreateUser("bench", "unused-hash", admin);
    store.setData(std::move(data));
    store.setCachedPassword("bench", "bench-password");
    h = std::move(*handler::newHandler(config, logger::Logger::nop()));
    h->setStores({.metadata = &store, .membership = &store, .users = &store});
    h->handleGet(
        "/ping", "ping", [](httpx::Request&, httpx::ResponseWriter& w) { w.writeHeader(204); },
        [](const httpx::Request&) { return true; });
    httpx::ServerOptions options;
    options.networkThreads = 1;
    options.workerThreads = 1;
    // As the daemon serves: what never blocks is answered on the network thread.
    options.runsInline = [this](const httpx::Request& r) { return h->neverBlocks(r); };
    server = std::make_unique<httpx::Server>(
        [this](httpx::Request& r, httpx::ResponseWriter& w) { h->ServeHTTP(r, w); }, options);
    if (server->listen("127.0.0.1:0")) std::abort();
    server->start();
  }
  std::string url() const { return "http://" + server->boundAddress() + "/ping"; }
};

// nginx with a configuration of its own in a scratch directory.
class Nginx {
 public:
  Nginx() {
    dir_ = std::filesystem::temp_directory_path() / ("korvand-bench-nginx-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_ / "logs");
    port_ = freePort();
    std::ofstream(dir_ / "nginx.conf")
        << "worker_processes 1;\ndaemon off;\nmaster_process off;\npid " << (dir_ / "nginx.pid").string()
        << ";\nerror_log " << (dir_ / "logs/error.log").string()
        << ";\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n"
        << "  client_body_temp_path " << dir_.string() << "/body;\n  proxy_temp_path " << dir_.string()
        << "/proxy;\n  fastcgi_temp_path " << dir_.string() << "/fastcgi;\n  uwsgi_temp_path " << dir_.string()
        << "/uwsgi;\n  scgi_temp_path " << dir_.string() << "/scgi;\n"
        << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    location = /ping { return 204; }\n  }\n}\n";
    process_ = std::make_unique<korvand::bench::PeerProcess>(
        std::vector<std::string>{"nginx", "-p", dir_.string(), "-c", (dir_ / "nginx.conf").string()});
    for (int i = 0; i < 100 && !portAccepts(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~Nginx() {
    process_.reset();
    std::filesystem::remove_all(dir_);
  }
  bool ready() const { return portAccepts(port_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/ping"; }

 private:
  std::filesystem::path dir_;
  int port_ = 0;
  std::unique_ptr<korvand::bench::PeerProcess> process_;
};

// The cores this process may run on.
std::vector<int> allowedCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cores;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cores;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) cores.push_back(c);
  }
  return cores;
}

// Where the servers and wrk run: the servers on the first allowed core,
// wrk on the next two. Empty when fewer than three cores are allowed: then
// the scheduler places everything.
struct Placement {
  int serverCore = -1;
  std::string wrkCores;
};

Placement place() {
  std::vector<int> cores = allowedCores();
  if (cores.size() < 3) return {};
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cores[0], &one);
  // Before the servers start: their threads, and nginx, inherit it.
  if (sched_setaffinity(0, sizeof one, &one) != 0) return {};
  return {cores[0], std::to_string(cores[1]) + "," + std::to_string(cores[2])};
}

// Requests per second that wrk reports, or a negative value when it failed.
double wrk(const Placement& placement, const std::string& url, const std::string& authorization) {
  std::string command;
  if (!placement.wrkCores.empty()) command = "taskset -c " + placement.wrkCores + " ";
  command += "wrk -t2 -c" + std::to_string(kConnections) + " -d" + std::to_string(kSecondsPerRound) + "s ";
  if (!authorization.empty()) command += "-H 'Authorization: " + authorization + "' ";
  command += url + " 2>&1";
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return -1;
  std::string text;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, out)) text.append(buf, n);
  pclose(out);
  if (text.find("Non-2xx") != std::string::npos) {
    std::fprintf(stderr, "wrk saw failed replies from %s:\n%s\n", url.c_str(), text.c_str());
    return -1;
  }
  size_t at = text.find("Requests/sec:");
  if (at == std::string::npos) return -1;
  return std::strtod(text.c_str() + at + 13, nullptr);
}

}  // namespace

int main() {
  if (!installed("wrk")) {
    std::printf("wrk is not installed: nothing measured\n");
    return 0;
  }
  Placement placement = installed("taskset") ? place() : Placement{};
  Ours open(false);
  Ours guarded(true);
  std::string basicAuth = "Basic " + jsonio::encodeBase64("bench:bench-password");
  std::string exp = std::to_string(timeutil::Time::now().unixSeconds() + 3600);
  std::string bearer =
      "Bearer " + *jwt::sign("HS512", R"({"exp":)" + exp + R"(,"username":"bench"})", "bench-shared-secret");
  std::unique_ptr<Nginx> nginx;
  if (installed("nginx")) {
    nginx = std::make_unique<Nginx>();
    if (!nginx->ready()) {
      std::printf("nginx did not start: measuring our side only\n");
      nginx.reset();
    }
  }

  struct Side {
    const char* name;
    std::string url, authorization;
    std::vector<double> rates;
  };
  std::vector<Side> sides = {
      {"ours, auth off", open.url(), "", {}},
      {"ours, basic (cached)", guarded.url(), basicAuth, {}},
      {"ours, bearer HS512", guarded.url(), bearer, {}},
  };
  if (nginx) sides.push_back({"nginx, static 204", nginx->url(), "", {}});
  for (int round = 0; round < kRounds; ++round) {
    for (Side& side : sides) {
      double rate = wrk(placement, side.url, side.authorization);
      if (rate < 0) {
        std::printf("%s: wrk failed\n", side.name);
        return 1;
      }
      side.rates.push_back(rate);
    }
  }
  std::printf("GET /ping, %d connections, %d rounds of %d s, one worker thread per server\n", kConnections, kRounds,
              kSecondsPerRound);
  if (placement.serverCore >= 0) {
    std::printf("servers on core %d, wrk on cores %s\n", placement.serverCore, placement.wrkCores.c_str());
  } else {
    std::printf("fewer than three cores allowed: servers and wrk placed by the scheduler\n");
  }
  double peer = nginx ? median(sides.back().rates) : 0;
  for (const Side& side : sides) {
    double m = median(side.rates);
    if (peer > 0) {
      std::printf("  %-22s %10.0f req/s  (%.2fx nginx)\n", side.name, m, m / peer);
    } else {
      std::printf("  %-22s %10.0f req/s\n", side.name, m);
    }
  }
  return 0;
}
