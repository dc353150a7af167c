// Fixtures for the membership endpoints' tests: a fake store whose
// membership writes change its published metadata, a meta node that serves
// the real handler on a loopback port over that store, and a splitter that
// puts a fake data node's RPC port and an HTTP "/status" server behind one
// address, as a data node's cluster address answers both.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "meta/httpapi/fake_store_test.h"
#include "meta/httpapi/handler.h"
#include "meta/httpapi/reply_test_util.h"
#include "pkg/httpx/client.h"
#include "pkg/httpx/server.h"
#include "pkg/iopool/iopool.h"
#include "rpc/pool.h"

namespace korvand::meta::httpapi::testing {

// The fake store with working meta-node and data-node writes, applied to its
// published metadata. `leading` and the injected errors are the knobs.
class MemberStore : public FakeStore, public store::DataNodeStore, public store::ShardStore {
 public:
  // Atomic because the test flips it and server threads read it. When it is false, join and
  // removePeer fail with ErrNotLeader; the other writes do not look at it.
  std::atomic<bool> leading{true};
  Error writeError;  // returned by every membership write when set
  // Tests assign this directly between requests; the methods here touch it under writeMu_.
  std::vector<std::string> raftPeers;
  std::vector<std::string> otherMeta;  // what otherMetaServersHTTP answers
  std::vector<std::string> calls;  // the writes in order: "deleteDataNode 3", ...

  // Applies fn to a copy of the metadata and publishes the copy if fn succeeds, so a failed change
  // leaves the old snapshot in place. The lock spans the read and the publish, so one change
  // cannot overwrite another.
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
  std::optional<NodeInfo> dataNodeByTCPHost(const std::string& tcpAddr) override {
    for (const NodeInfo& node : snapshot()->DataNodes) {
      if (node.TCPHost != tcpAddr) continue;
      // Just the id and the TCP address are filled in; the other fields keep their defaults.
      NodeInfo out;
      out.ID = node.ID;
      out.TCPHost = node.TCPHost;
      return out;
    }
    return std::nullopt;
  }
  Result<NodeInfo> nodeByHTTPAddr(const std::string& httpAddr) override {
    for (const NodeInfo& node : snapshot()->MetaNodes) {
      // A meta node's record keeps the HTTP address in Host and the Raft address in TCPHost.
      if (node.Host == httpAddr) return node;
    }
    return fail(ErrNodeNotFound);
  }
  // Adds the Raft peer and the meta-node record, as the leader's store does.
  Result<NodeInfo> join(const NodeInfo& node) override {
    // Recorded before the checks, so refused and failing joins show up in calls as well.
    record("join " + node.Host + " " + node.TCPHost);
    if (!leading) return fail(ErrNotLeader);
    if (writeError) return fail(writeError);
    // Held across the change and the lookup after it, so no other write can come between them.
    std::lock_guard lock(writeMu_);
    if (std::find(raftPeers.begin(), raftPeers.end(), node.TCPHost) == raftPeers.end()) {
      raftPeers.push_back(node.TCPHost);
    }
    Error err = change([&](Data& d) {
      for (const NodeInfo& n : d.MetaNodes) {
        // A known Raft address is left as it is, so a repeated join adds no second record.
        if (n.TCPHost == node.TCPHost) return Error{};
      }
      return d.CreateMetaNode(node.Host, node.TCPHost);
    });
    if (err) return fail(err);
    // Reads the record back to get the id the metadata gave it. Both addresses must match: if
    // "localhost:8091" already holds "localhost:8089", a join from "b:1" with that Raft address
    // changes nothing and ends in ErrNodeNotFound.
    for (const NodeInfo& n : snapshot()->MetaNodes) {
      if (n.Host == node.Host && n.TCPHost == node.TCPHost) return n;
    }
    return fail(ErrNodeNotFound);
  }
  Error leave(const NodeInfo& node) override {
    record("leave " + node.Host);
    if (writeError) return writeError;
    std::lock_guard lock(writeMu_);
    // The record goes first, by id, so when that fails the Raft peer stays too.
    if (Error err = change([&](Data& d) { return d.DeleteMetaNode(node.ID); })) return err;
    std::erase(raftPeers, node.TCPHost);
    return {};
  }
  // Changes the Raft peers and leaves the metadata alone. Removing an address that is not listed
  // still succeeds, as std::erase then does nothing.
  Error removePeer(const std::string& raftAddr) override {
    record("removePeer " + raftAddr);
    if (!leading) return ErrNotLeader;
    if (writeError) return writeError;
    std::lock_guard lock(writeMu_);
    std::erase(raftPeers, raftAddr);
    return {};
  }
  Error deleteDataNode(uint64_t id) override {
    record("deleteDataNode " + std::to_string(id));
    if (writeError) return writeError;
    return change([&](Data& d) { return d.DeleteDataNode(id, Time::now()); });
  }
  Result<NodeInfo> updateDataNode(uint64_t id, const std::string& tcpAddr) override {
    record("updateDataNode " + std::to_string(id) + " " + tcpAddr);
    if (writeError) return fail(writeError);
    if (Error err = change([&](Data& d) { return d.UpdateDataNode(id, tcpAddr); })) return fail(err);
    // Looked up by the new address, so the caller gets what was published, cut down to id and TCP
    // address.
    auto node = dataNodeByTCPHost(tcpAddr);
    if (!node) return fail(Error::message("updated node is not in store"));
    return *node;
  }
  Error updateRetentionPolicy(const std::string& database, const std::string& name,
                              const services::meta::RetentionPolicyUpdate& update) override {
    // A -1 at the end of the recorded call means that the update carried no replica count.
    record("updateRetentionPolicy " + database + " " + name + " " + std::to_string(update.ReplicaN.value_or(-1)));
    if (writeError) return writeError;
    return change([&](Data& d) { return d.UpdateRetentionPolicy(database, name, update, false); });
  }
  // The shard moves are not these tests' business.
  Error copyShard(const std::string&, const std::string&, uint64_t) override { return unsupported(); }
  Result<std::vector<rpc::CopyShardStatus>> copyShardStatus() override { return fail(unsupported()); }
  Error killCopyShard(const std::string&, const std::string&, uint64_t) override { return unsupported(); }
  Error removeShard(const std::string&, uint64_t) override { return unsupported(); }
  Error truncateShardGroups(int64_t) override { return unsupported(); }
  // Copied under the lock, as server threads may be adding to the list.
  std::vector<std::string> recorded() {
    std::lock_guard lock(writeMu_);
    return calls;
  }

 protected:
  void record(std::string call) {
    std::lock_guard lock(writeMu_);
    calls.push_back(std::move(call));
  }

  // Recursive because join and leave hold it while they call change(), which locks it again.
  std::recursive_mutex writeMu_;  // serialises changes; guards raftPeers and calls
};

// The addresses the handler takes for its own. They are not where MemberNode listens, so a test
// that needs the node to reach itself assigns httpAddr.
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
  // Requests can arrive once the server starts, so the handler gets its service, stores and pool
  // before that. The configure callback runs after the defaults are set and before the handler is
  // built, so it can override them.
  MemberNode(MemberStore& store, iopool::IoPool& io, std::function<void(MetaConfig&)> configure = {}) {
    Config config = NewConfig();
    config.Meta->InternalSharedSecret = "internal-secret";
    config.Meta->GossipFrequency = toml::Duration(0);
    if (configure) configure(*config.Meta);
    auto h = handler::newHandler(config, logger::Logger::make(logger::Encoding::JSON, logger::Level::Info,
                                                              std::make_shared<logger::StringWriter>()));
    EXPECT_TRUE(h) << h.error().text();
    handler_ = std::move(*h);
    pool_ = rpc::NewPool(io);
    handler_->setService(&service);
    // One store plays all five roles, so a write through one is seen by reads through the others.
    handler_->setStores({.metadata = &store, .membership = &store, .dataNodes = &store, .shards = &store, .users = &store});
    handler_->setDataNodeRPC(pool_.get());
    server_ = std::make_unique<httpx::Server>(
        [this](httpx::Request& r, httpx::ResponseWriter& w) { handler_->ServeHTTP(r, w); });
    // Port 0 lets the system pick a free port; address() reports the one it gave.
    EXPECT_FALSE(server_->listen("127.0.0.1:0"));
    server_->start();
  }
  // Closing the handler first makes later requests answer "server closed". The server goes next
  // because its callback uses handler_, and the pool is closed last because the handler holds a
  // raw pointer to it.
  ~MemberNode() {
    (void)handler_->Close();
    server_.reset();
    pool_->Close();
  }

  // Puts the form in the query and sends an empty body: "addr" with "h:1" posted to "/join"
  // becomes "/join?addr=h%3A1". An empty form leaves out the question mark.
  Reply post(const std::string& path, std::initializer_list<std::pair<const char*, std::string>> form) {
    httpx::Values values;
    for (const auto& [k, v] : form) values.add(k, v);
    return send("POST", path + (values.empty() ? "" : "?" + values.encode()), "");
  }
  Reply send(const std::string& method, const std::string& target, std::string body) {
    httpx::ClientRequest req;
    req.method = method;
    req.url = "http://" + address() + target;
    req.body = std::move(body);
    auto res = client_.send(std::move(req));
    EXPECT_TRUE(res) << res.error().text();
    // The check above has already failed the test; an empty reply lets it run on without reading a
    // missing result.
    if (!res) return {};
    return {res->status, res->header, res->body};
  }

  handler& h() { return *handler_; }
  std::string address() const { return server_->boundAddress(); }

  // The handler keeps a pointer to this, so it is declared above handler_ and destroyed after it.
  FixedService service;

 private:
  std::unique_ptr<handler> handler_;
  std::shared_ptr<rpc::ConnPool> pool_;
  std::unique_ptr<httpx::Server> server_;
  httpx::Client client_{[] {
    httpx::ClientOptions options;
    // Lets the tests see a 307 and its Location instead of the leader's answer.
    options.followRedirects = false;
    return options;
  }()};
};

// An HTTP server on 127.0.0.1 whose replies a test sets.
class StatusServer {
 public:
  // serve runs off the test's thread, so state it shares with the test needs a lock and must
  // outlive this object.
  explicit StatusServer(std::function<void(httpx::Request&, httpx::ResponseWriter&)> serve,
                        httpx::ServerOptions options = {})
      : server_([serve = std::move(serve)](httpx::Request& r, httpx::ResponseWriter& w) { serve(r, w); },
                std::move(options)) {
    EXPECT_FALSE(server_.listen("127.0.0.1:0"));
    server_.start();
  }
  std::string address() const { return server_.boundAddress(); }

 private:
  httpx::Server server_;
};

// One loopback address in front of two: connections whose first byte starts
// an HTTP GET go to `httpAddr`, all others to `rpcAddr`. Bytes are relayed
// both ways until either side closes.
class Splitter {
 public:
  // Just the ports are kept; both targets are reached on loopback whatever host the addresses
  // name. The acceptor thread starts last, when the listener and address_ are ready.
  Splitter(std::string httpAddr, std::string rpcAddr) : http_(port(httpAddr)), rpc_(port(rpcAddr)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = loopback(0);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    socklen_t len = sizeof sa;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
    address_ = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  // Shutting the listener down wakes accept(), and joining the acceptor first means that no more
  // sockets or relays are added. Shutting the sockets down then ends the relays. Descriptors are
  // closed after the joins, so no relay can touch a number the system has given out again.
  ~Splitter() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : relays_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listener_);
  }
  std::string address() const { return address_; }

 private:
  static int port(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }
  static sockaddr_in loopback(int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    return sa;
  }
  void acceptLoop() {
    for (;;) {
      int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      char first = 0;
      // MSG_PEEK leaves the byte in the socket, so the relay still passes the whole stream on. The
      // client has to send first; a connection that closes without a byte is dropped.
      if (::recv(client, &first, 1, MSG_PEEK) != 1) {
        ::close(client);
        continue;
      }
      int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
      // 'G' begins "GET"; another method, such as POST, would go to the RPC port.
      sockaddr_in sa = loopback(first == 'G' ? http_ : rpc_);
      if (::connect(upstream, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(client);
        ::close(upstream);
        continue;
      }
      std::lock_guard lock(mu_);
      fds_.push_back(client);
      fds_.push_back(upstream);
      // One thread for each direction, as either side may send at any time.
      relays_.emplace_back([client, upstream] { relay(client, upstream); });
      relays_.emplace_back([client, upstream] { relay(upstream, client); });
    }
  }
  // Ends at end of stream, on an error or on a short send, then shuts down writing to the target,
  // which thus sees the end while the opposite direction can still finish.
  static void relay(int from, int to) {
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0) break;
      // Without MSG_NOSIGNAL, sending to a closed peer would raise SIGPIPE, which by default kills
      // the test process.
      if (::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::shutdown(to, SHUT_WR);
  }

  int http_;
  int rpc_;
  int listener_ = -1;
  std::string address_;
  std::thread acceptor_;
  std::mutex mu_;  // guards fds_ and relays_ while the acceptor runs
  // Both sockets of each relayed connection. Relays do not close them; they stay open until the
  // destructor.
  std::vector<int> fds_;
  std::vector<std::thread> relays_;
};

}  // namespace korvand::meta::httpapi::testing
