// A single-node meta service for the endpoint tests: the real service and
// HTTP server on loopback over a real store (its own Raft on a scratch
// directory), with a client that sends requests the way operators do and
// never follows redirects. The handler is wired to the store itself; a test
// that must stand in for one endpoint group wires its own double there.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "meta/consensus/test_util.h"
#include "meta/consensus/transport.h"
#include "meta/httpapi/service.h"
#include "meta/internal/meta.pb.h"
#include "meta/store/store.h"
#include "pkg/addr/addr.h"
#include "pkg/httpx/client.h"
#include "pkg/httpx/server.h"
#include "pkg/iopool/iopool.h"
#include "pkg/jsonio/writer.h"
#include "rpc/pool.h"
#include "tcp/mux.h"
#include "tcp/test_support.h"

namespace korvand::meta::httpapi::testing {

// The JSON error reply's body.
inline std::string errorBody(std::string_view message) {
  jsonio::Writer w;
  w.beginObject().key("error").string(message).endObject();
  return w.str();
}

struct Reply {
  int status = 0;
  httpx::Header header;
  std::string body;
};

// A follower's view of Raft: it knows the leader, "leader.example:8091", and
// is not it; every other membership call reaches the store.
class FollowerMembership final : public store::MembershipStore {
 public:
  explicit FollowerMembership(store::MembershipStore& store) : store_(store) {}
  bool isLeader() override { return false; }
  std::string leader() override { return store_.leader(); }
  std::string leaderHTTP() override { return "leader.example:8091"; }
  std::vector<std::string> peers() override { return store_.peers(); }
  std::vector<std::string> otherMetaServersHTTP() override { return store_.otherMetaServersHTTP(); }
  Result<NodeInfo> join(const NodeInfo& node) override { return store_.join(node); }
  Error leave(const NodeInfo& node) override { return store_.leave(node); }
  Error removePeer(const std::string& raftAddr) override { return store_.removePeer(raftAddr); }
  Result<NodeInfo> nodeByHTTPAddr(const std::string& httpAddr) override { return store_.nodeByHTTPAddr(httpAddr); }
  Error reset() override { return store_.reset(); }

 private:
  store::MembershipStore& store_;
};

// What a test may change before the node opens.
struct NodeOptions {
  std::function<void(Config&)> configure;
  ldap::LDAPService* ldapService = nullptr;
  // The handler sees this node as a follower of "leader.example:8091".
  bool follower = false;
};

inline NodeOptions followerOptions() {
  NodeOptions options;
  options.follower = true;
  return options;
}

class ServiceNode {
 public:
  explicit ServiceNode(NodeOptions options = {}) {
    auto acceptor = tcp::testing::loopbackAcceptor(io.executor());
    std::string raftBound = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    boost::asio::co_spawn(io.executor(), mux->serve(std::move(acceptor)), boost::asio::detached);
    Config config = NewConfig();
    config.Meta->Dir = dir.path();
    config.Meta->SingleServer = true;
    config.Meta->HTTPBindAddress = "127.0.0.1:0";
    config.Meta->BindAddress = "127.0.0.1:0";
    config.Meta->HeartbeatTimeout = toml::Duration(200'000'000);
    config.Meta->ElectionTimeout = toml::Duration(200'000'000);
    if (options.configure) options.configure(config);
    auto serving = serverOptions(config, {});
    EXPECT_TRUE(serving) << (serving ? "" : serving.error().text());
    if (!serving) return;
    http = std::make_unique<httpx::Server>(
        [this](httpx::Request& r, httpx::ResponseWriter& w) { service->Handler()->ServeHTTP(r, w); }, std::move(*serving));
    Error err = http->listen(config.Meta->HTTPBindAddress);
    EXPECT_FALSE(err) << err.text();
    if (err) return;
    // The addresses the node is reached at, with the ports it was given.
    auto httpAddr = addr::ActualPort(http->boundAddress(), config.Meta->HTTPBindAddress);
    auto raftAddr = addr::ActualPort(raftBound, config.Meta->BindAddress);
    EXPECT_TRUE(httpAddr && raftAddr);
    if (!httpAddr || !raftAddr) return;
    const std::string remoteHTTP = remoteAddress(*config.Meta, *httpAddr);
    const std::string remoteRaft = remoteAddress(*config.Meta, *raftAddr);
    pool = rpc::NewPool(io, {});
    store = std::make_unique<store::Store>(config, remoteHTTP, remoteRaft, pool.get());
    store->setNetwork(io.executor());
    store->setRaftEnvironment(false);
    store->setLDAPService(options.ldapService);
    err = store->open(consensus::makeMuxRaftListener(raftListener));
    EXPECT_FALSE(err) << err.text();
    if (err) return;
    store::Stores stores = store::Stores::of(*store);
    if (options.follower) {
      follower = std::make_unique<FollowerMembership>(*store);
      stores.membership = follower.get();
    }
    service = std::make_unique<Service>(config);
    err = service->Open({stores, pool.get(), options.ldapService, remoteHTTP, remoteRaft});
    EXPECT_FALSE(err) << err.text();
    if (err) return;
    http->start();
    opened = true;
  }
  ~ServiceNode() {
    if (http) (void)http->closeListener();
    if (service) (void)service->Close();
    if (store) (void)store->close();
    if (pool) pool->Close();
    http.reset();  // waits for the requests in flight
    mux->closeListener();
    io.stop();
  }

  // `target` is the path and query.
  Reply call(const std::string& method, const std::string& target, std::string body = {},
             std::string contentType = {}) {
    httpx::ClientRequest req;
    req.method = method;
    req.url = "http://" + address() + target;
    if (!contentType.empty()) req.header.set("Content-Type", contentType);
    req.body = std::move(body);
    auto res = client.send(std::move(req));
    EXPECT_TRUE(res) << method << " " << target << ": " << (res ? "" : res.error().text());
    if (!res) return {};
    return {res->status, res->header, res->body};
  }
  Reply get(const std::string& target) { return call("GET", target); }
  Reply postJSON(const std::string& target, std::string body) {
    return call("POST", target, std::move(body), "application/json");
  }
  Reply postForm(const std::string& target, const httpx::Values& form) {
    return call("POST", target, form.encode(), "application/x-www-form-urlencoded");
  }

  // One command through Raft, as the store's own writes submit them.
  void submit(internal::CommandType type, const google::protobuf::Message& payload) {
    Error err = store->submit(type, std::nullopt, payload);
    ASSERT_FALSE(err) << err.text();
  }

  std::string address() const { return http->boundAddress(); }
  handler& h() { return *service->Handler(); }

  iopool::IoPool io{2};
  tcp::MuxPtr mux = tcp::NewMux();
  tcp::ListenerPtr raftListener = mux->listen(8);
  consensus::testing::ScratchDir dir;
  // Declared in the order they are opened; closed in reverse.
  std::unique_ptr<httpx::Server> http;
  std::shared_ptr<rpc::ConnPool> pool;
  std::unique_ptr<store::Store> store;
  std::unique_ptr<FollowerMembership> follower;
  std::unique_ptr<Service> service;
  bool opened = false;
  httpx::Client client{[] {
    httpx::ClientOptions options;
    options.followRedirects = false;
    options.timeout = std::chrono::seconds(30);
    return options;
  }()};
};

}  // namespace korvand::meta::httpapi::testing
