// Fixtures for the membership endpoints' tests: a fake store whose
// membership writes change its published metadata, a meta node that serves
// the real handler on a loopback port over that store, and a splitter that
// puts a fake data node's RPC port and an HTTP "/status" server behind one
// address, as a data node's cluster address answers both.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "meta/httpapi/handler.h"
#include "meta/httpapi/testing/fake_store.h"
#include "meta/httpapi/testing/reply.h"
#include "pkg/httpx/client.h"
#include "pkg/httpx/server.h"
#include "pkg/iopool/iopool.h"
#include "rpc/pool.h"

namespace korvand::meta::httpapi::testing {

// The fake store with working meta-node and data-node writes, applied to its
// published metadata. `leading` and the injected errors are the knobs.
class MemberStore : public FakeStore, public store::DataNodeStore, public store::ShardStore {
 public:
  std::atomic<bool> leading{true};
  Error writeError;  // returned by every membership write when set
  std::vector<std::string> raftPeers;
  std::vector<std::string> otherMeta;  // what otherMetaServersHTTP answers
  std::vector<std::string> calls;  // the writes in order: "deleteDataNode 3", ...

  template <typename Change>
  Error change(Change&& fn) {
    std::lock_guard lock(writeMu_);
    Data next = snapshot()->Clone();
    if (Error err = fn(next)) return err;
    setData(std::move(next));
    return {};
  }

  bool isLeader() override { return leading; }
  std::vector<std::string> peers() override {
    std::lock_guard lock(writeMu_);
    return raftPeers;
  }
  std::vector<std::string> otherMetaServersHTTP() override {
    std::lock_guard lock(writeMu_);
    return otherMeta;
  }
  std::optional<NodeInfo> dataNode(uint64_t) override { return std::nullopt; }
  std::optional<NodeInfo> dataNodeByTCPHost(const std::string& tcpAddr) override;
  Result<NodeInfo> nodeByHTTPAddr(const std::string& httpAddr) override;
  // Adds the Raft peer and the meta-node record, as the leader's store does.
  Result<NodeInfo> join(const NodeInfo& node) override;
  Error leave(const NodeInfo& node) override;
  Error removePeer(const std::string& raftAddr) override;
  Error deleteDataNode(uint64_t id) override;
  Result<NodeInfo> updateDataNode(uint64_t id, const std::string& tcpAddr) override;
  Error updateRetentionPolicy(const std::string& database, const std::string& name,
                              const services::meta::RetentionPolicyUpdate& update) override;
  // The shard moves are not these tests' business.
  Error copyShard(const std::string&, const std::string&, uint64_t) override { return unsupported(); }
  Result<std::vector<rpc::CopyShardStatus>> copyShardStatus() override { return fail(unsupported()); }
  Error killCopyShard(const std::string&, const std::string&, uint64_t) override { return unsupported(); }
  Error removeShard(const std::string&, uint64_t) override { return unsupported(); }
  Error truncateShardGroups(int64_t) override { return unsupported(); }
  std::vector<std::string> recorded() {
    std::lock_guard lock(writeMu_);
    return calls;
  }

 protected:
  void record(std::string call) {
    std::lock_guard lock(writeMu_);
    calls.push_back(std::move(call));
  }

  std::recursive_mutex writeMu_;  // serialises changes; guards raftPeers and calls
};

struct FixedService : ServiceView {
  std::string httpAddr = "localhost:8091";
  std::string raftAddr = "localhost:8089";
  std::string RemoteHTTPAddr() const override { return httpAddr; }
  std::string RemoteRaftAddr() const override { return raftAddr; }
  std::string Version() const override { return "1.2.3"; }
};

// The body of a JSON error reply (already escaped `message`).
inline std::string errorJSON(const std::string& message) { return R"({"error":")" + message + R"("})"; }

// A handler over `store` served on 127.0.0.1 with an RPC pool on `io`.
class MemberNode {
 public:
  MemberNode(MemberStore& store, iopool::IoPool& io, std::function<void(MetaConfig&)> configure = {});
  ~MemberNode();

  Reply post(const std::string& path, std::initializer_list<std::pair<const char*, std::string>> form);
  Reply send(const std::string& method, const std::string& target, std::string body);

  handler& h() { return *handler_; }
  std::string address() const { return server_->boundAddress(); }

  FixedService service;

 private:
  std::unique_ptr<handler> handler_;
  std::shared_ptr<rpc::ConnPool> pool_;
  std::unique_ptr<httpx::Server> server_;
  httpx::Client client_{[] {
    httpx::ClientOptions options;
    options.followRedirects = false;
    return options;
  }()};
};

// An HTTP server on 127.0.0.1 whose replies a test sets.
class StatusServer {
 public:
  explicit StatusServer(std::function<void(httpx::Request&, httpx::ResponseWriter&)> serve,
                        httpx::ServerOptions options = {});
  std::string address() const { return server_.boundAddress(); }

 private:
  httpx::Server server_;
};

// One loopback address in front of two: connections whose first byte starts
// an HTTP GET go to `httpAddr`, all others to `rpcAddr`. Bytes are relayed
// both ways until either side closes.
class Splitter {
 public:
  Splitter(std::string httpAddr, std::string rpcAddr);
  ~Splitter();
  std::string address() const { return address_; }

 private:
  static int port(const std::string& address);
  void acceptLoop();
  static void relay(int from, int to);

  int http_;
  int rpc_;
  int listener_ = -1;
  std::string address_;
  std::thread acceptor_;
  std::mutex mu_;  // guards fds_ and relays_ while the acceptor runs
  std::vector<int> fds_;
  std::vector<std::thread> relays_;
};

}  // namespace korvand::meta::httpapi::testing
