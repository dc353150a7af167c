// A three-node korvand-meta cluster of real processes on loopback ports, for
// the benchmarks that drive the daemon as operators run it: started, joined
// and with its leader known, or a reason why not.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/daemon/testing/meta_process.h"

namespace korvand::bench {

class MetaCluster {
 public:
  // Each node's directory under `dir`; `binary` is the daemon.
  MetaCluster(const std::filesystem::path& dir, const std::string& binary) : dir_(dir) {
    using daemon_test::MetaProcess;
    for (int i = 0; i < 3; ++i) {
      nodes_.push_back(std::make_unique<MetaProcess>(dir / ("meta" + std::to_string(i)), binary));
      nodes_.back()->start(/*singleServer=*/false);
    }
    // A benchmark that exits on a failure does not unwind to the
    // destructor: the nodes would live on, with the ports and whatever they
    // inherited, such as a lock the benchmark was run under.
    // Registered after the list is made, so that it runs before the list goes.
    live().push_back(this);
    static bool registered = (std::atexit(killLive), true);
    (void)registered;
    for (auto& node : nodes_) {
      if (!daemon_test::waitUntil([&] { return node->get("/status").status == 200; }, std::chrono::seconds(60))) {
        error_ = "korvand-meta at " + node->httpAddr() + " did not start";
        return;
      }
    }
    for (size_t i = 1; i < nodes_.size(); ++i) {
      daemon_test::Answer join = nodes_[0]->call("POST", "/join?addr=" + nodes_[i]->httpAddr());
      if (join.status != 200) {
        error_ = "join " + nodes_[i]->httpAddr() + ": " + std::to_string(join.status) + " " + join.body;
        return;
      }
    }
    daemon_test::waitUntil([&] { return !(leader_ = findLeader()).empty(); }, std::chrono::seconds(30));
    if (leader_.empty()) error_ = "the cluster has no leader";
  }
  ~MetaCluster() {
    std::erase(live(), this);
    for (auto& node : nodes_) {
      node->signal(SIGTERM);
      (void)node->wait(std::chrono::seconds(40));
    }
  }
  MetaCluster(const MetaCluster&) = delete;
  MetaCluster& operator=(const MetaCluster&) = delete;

  // Why the cluster is not serving; empty when it is.
  const std::string& error() const { return error_; }
  // The leader's HTTP "host:port", and its port.
  const std::string& leader() const { return leader_; }
  int leaderPort() const { return std::stoi(leader_.substr(leader_.rfind(':') + 1)); }
  // The three processes.
  std::vector<pid_t> pids() const {
    std::vector<pid_t> out;
    for (int i = 0; i < 3; ++i) {
      std::ifstream pidfile(dir_ / ("meta" + std::to_string(i)) / "korvand-meta.pid");
      pid_t pid = 0;
      if (pidfile >> pid) out.push_back(pid);
    }
    return out;
  }

 private:
  static std::vector<MetaCluster*>& live() {
    static std::vector<MetaCluster*> clusters;
    return clusters;
  }
  static void killLive() {
    for (MetaCluster* cluster : live()) {
      for (auto& node : cluster->nodes_) node->kill(SIGKILL);
    }
  }
  std::string findLeader() {
    daemon_test::Answer status = nodes_[0]->get("/status");
    for (const auto& candidate : nodes_) {
      if (status.body.find("\"leader\":\"" + candidate->tcpAddr() + "\"") != std::string::npos) {
        return candidate->httpAddr();
      }
    }
    return "";
  }

  std::filesystem::path dir_;
  std::vector<std::unique_ptr<daemon_test::MetaProcess>> nodes_;
  std::string leader_;
  std::string error_;
};

}  // namespace korvand::bench
