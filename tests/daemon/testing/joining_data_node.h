// A fake data node that joins a cluster of real korvand-meta processes as a
// data node does, for the tests that drive data-node commands through a
// real meta node: its cluster port serves the RPC side (a FakeDataNode) and
// a data node's "/status" (an HttpStub) on one address.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "meta/control/control.h"
#include "meta/internal/envelope.h"
#include "meta/internal/meta.pb.h"
#include "pkg/httpx/client.h"
#include "tests/daemon/testing/meta_commands.h"
#include "tests/fakes/fake_data_node.h"
#include "tests/fakes/http_stub.h"

namespace korvand::daemon_test {

// One port in front of a fake data node's RPC listener and an HTTP stub, as a
// data node's cluster port serves both: a connection that starts with "G"
// (an HTTP GET) goes to the stub, every other one to the RPC side.
class SharedPort {
 public:
  SharedPort(std::string rpcAddr, std::string httpAddr) : rpc_(std::move(rpcAddr)), http_(std::move(httpAddr)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    address_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~SharedPort() {
    stopping_ = true;
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : pipes_) t.join();
    ::close(fd_);
  }
  const std::string& address() const { return address_; }

 private:
  static int dial(const std::string& hostPort) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(hostPort.substr(hostPort.rfind(':') + 1))));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  void pipe(int from, int to) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::shutdown(to, SHUT_WR);
  }
  void acceptLoop() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int in = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (in < 0) continue;
      char first = 0;
      pollfd r{in, POLLIN, 0};
      if (::poll(&r, 1, 5000) <= 0 || ::recv(in, &first, 1, MSG_PEEK) != 1) {
        ::close(in);
        continue;
      }
      int out = dial(first == 'G' ? http_ : rpc_);
      if (out < 0) {
        ::close(in);
        continue;
      }
      std::lock_guard lock(mu_);
      open_.insert(in);
      open_.insert(out);
      pipes_.emplace_back([this, in, out] { pipe(in, out); });
      pipes_.emplace_back([this, in, out] { pipe(out, in); });
    }
  }

  std::string rpc_, http_, address_;
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;  // guards open_ and pipes_
  std::set<int> open_;
  std::vector<std::thread> pipes_;
};

// A fake data node that joins as a data node does: asked to join, it records
// itself through the command endpoint of the cluster's leader and answers
// with the ID its record got. Its cluster port also answers "/status" as a
// data node.
class JoiningDataNode {
 public:
  explicit JoiningDataNode(iopool::IoPool& io) : fake_(io), port_(fake_.addr(), status_.address()) {
    status_.script("/status", [this](const tests::fakes::StubRequest&) {
      return tests::fakes::StubAnswer::json(200, R"({"nodeType":"data","tcpAddr":")" + addr() + R"("})");
    });
    fake_.script(rpc::JoinClusterRequestMessage, [this](const tests::fakes::Received& r) { return join(r); });
  }
  std::string addr() const { return port_.address(); }
  tests::fakes::FakeDataNode& fake() { return fake_; }

 private:
  tests::fakes::Reply join(const tests::fakes::Received& r) {
    rpc::JoinClusterRequest req;
    rpc::JoinClusterResponse answer;
    if (Error err = req.UnmarshalBinary(r.value); err || req.MetaAddrs.empty()) {
      answer.Err = err ? err : Error::message("no meta nodes");
      return tests::fakes::Reply::answer(answer);
    }
    pinternal::CreateDataNodeCommand create;
    create.set_tcpaddr(addr());
    auto leader = execute(req.MetaAddrs.front(), meta::internal::CommandType::CreateDataNodeCommand, create);
    // A node that is already recorded (a rejoin) keeps its record.
    if (!leader && leader.error().text().find("exists") == std::string::npos) {
      answer.Err = leader.error();
      return tests::fakes::Reply::answer(answer);
    }
    httpx::Client client;
    httpx::ClientRequest show;
    show.url = "http://" + (leader ? *leader : req.MetaAddrs.front()) + "/show-cluster";
    auto res = client.send(show);
    meta::control::Cluster cluster;
    if (res) (void)meta::control::UnmarshalJSON(res->body, cluster);
    for (const auto& node : cluster.DataNodes) {
      if (node.TCPAddr == addr()) answer.NodeID = node.ID;
    }
    answer.TCPHost = addr();
    if (answer.NodeID == 0) answer.Err = Error::message("joined, but not in the cluster view");
    return tests::fakes::Reply::answer(answer);
  }

  tests::fakes::FakeDataNode fake_;
  tests::fakes::HttpStub status_;
  SharedPort port_;
};

}  // namespace korvand::daemon_test
