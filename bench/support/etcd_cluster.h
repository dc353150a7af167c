// A three-member etcd cluster of real processes on loopback ports, the peer
// of the benchmarks that drive a three-node cluster of the daemon: the
// members' data and logs in a directory of the caller's, the members
// stopped with SIGTERM at the end.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pkg/httpx/client.h"
#include "tests/daemon/testing/meta_process.h"

namespace korvand::bench {

class EtcdCluster {
 public:
  explicit EtcdCluster(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    using daemon_test::LoopbackPort;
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
        // A benchmark that ends early (it exits on a failure) takes the
        // members with it: they would keep the ports, and whatever they
        // inherited, such as a lock the benchmark was run under.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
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

  const std::vector<pid_t>& pids() const { return pids_; }

  // The client address of the member that leads, once all are healthy.
  std::string waitForLeader(std::chrono::seconds limit) {
    httpx::Client client;
    std::string leader;
    daemon_test::waitUntil(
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
  static Result<httpx::ClientResponse> post(httpx::Client& client, const std::string& url, const char* contentType,
                                            std::string body) {
    httpx::ClientRequest req;
    req.method = "POST";
    req.url = url;
    req.header.set("Content-Type", contentType);
    req.body = std::move(body);
    return client.send(std::move(req));
  }
  static std::string name(int i) { return "etcd" + std::to_string(i); }
  // A string-valued field of a flat JSON answer.
  static std::string field(const std::string& body, const std::string& key) {
    auto at = body.find("\"" + key + "\":\"");
    if (at == std::string::npos) return "";
    at += key.size() + 4;
    return body.substr(at, body.find('"', at) - at);
  }

  // Held while the members run, so that nothing else takes their ports.
  std::vector<std::unique_ptr<daemon_test::LoopbackPort>> ports_;
  std::vector<std::string> clientAddrs_;
  std::vector<std::string> peerAddrs_;
  std::vector<pid_t> pids_;
};

}  // namespace korvand::bench
