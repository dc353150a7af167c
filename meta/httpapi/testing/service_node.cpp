/*
 * Brings up a complete meta node inside the test process and takes it down again. The constructor
 * binds the Raft and HTTP ports first, because the store and service must be told the addresses
 * they are reached at, then opens the store, then the service, and only then lets HTTP requests
 * in. The first failing step returns early with `opened` false and the later members null, which
 * the destructor allows for. Tests reach the node through call(), over real HTTP, or through
 * submit(), which goes straight to the store.
 */
#include "meta/httpapi/testing/service_node.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "meta/consensus/transport.h"
#include "meta/store/store.h"
#include "pkg/addr/addr.h"
#include "pkg/httpx/client.h"
#include "pkg/httpx/server.h"
#include "pkg/iopool/iopool.h"
#include "pkg/jsonio/writer.h"
#include "rpc/pool.h"
#include "tcp/mux.h"
#include "tests/support/network.h"
#include "tests/support/scratch_dir.h"

namespace korvand::meta::httpapi::testing {

namespace {

// A follower's view of Raft: it knows the leader, "leader.example:8091", and
// is not it; every other membership call reaches the store.
class FollowerMembership final : public store::MembershipStore {
 public:
  // Kept by reference, so the store must outlive every call made through this view.
  explicit FollowerMembership(store::MembershipStore& store) : store_(store) {}
  // Said even though the store behind it runs as a single server, so the handler takes its
  // follower path while the forwarded calls still work.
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

}  // namespace

std::string errorBody(std::string_view message) {
  jsonio::Writer w;
  w.beginObject().key("error").string(message).endObject();
  return w.str();
}

NodeOptions followerOptions() {
  NodeOptions options;
  options.follower = true;
  return options;
}

// Declared in the order they are opened; closed in reverse.
struct ServiceNode::Parts {
  // First member, hence destroyed last, after the objects that run on its executor.
  iopool::IoPool io{2};
  tcp::MuxPtr mux = tcp::NewMux();
  // Its initializer uses mux, so it must stay declared below it.
  tcp::ListenerPtr raftListener = mux->listen(8);
  testsupport::ScratchDir dir;
  std::unique_ptr<httpx::Server> http;
  std::shared_ptr<rpc::ConnPool> pool;
  std::unique_ptr<FollowerMembership> follower;
  httpx::Client client{[] {
    httpx::ClientOptions options;
    options.followRedirects = false;
    // Bounds each request, so a handler that hangs fails the test instead of blocking it.
    options.timeout = std::chrono::seconds(30);
    return options;
  }()};
};

ServiceNode::ServiceNode(NodeOptions options) : parts_(std::make_unique<Parts>()) {
  Parts& p = *parts_;
  auto acceptor = testsupport::loopbackAcceptor(p.io.executor());
  // Read now, because the acceptor is moved into serve() on the next statement.
  std::string raftBound = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  boost::asio::co_spawn(p.io.executor(), p.mux->serve(std::move(acceptor)), boost::asio::detached);
  Config config = NewConfig();
  config.Meta->Dir = p.dir.path().string();
  config.Meta->SingleServer = true;
  config.Meta->HTTPBindAddress = "127.0.0.1:0";
  // Not bound here: the Raft socket is the acceptor opened above, and this value only takes part
  // in working out the advertised address.
  config.Meta->BindAddress = "127.0.0.1:0";
  config.Meta->HeartbeatTimeout = toml::Duration(200'000'000);
  config.Meta->ElectionTimeout = toml::Duration(200'000'000);
  // Comes after the defaults, so a test can replace them, and before the server options, the store
  // or the service read the config.
  if (options.configure) options.configure(config);
  auto serving = serverOptions(config, {});
  EXPECT_TRUE(serving) << (serving ? "" : serving.error().text());
  if (!serving) return;
  // The callback dereferences `service`, which is still null at this point. Listening now only
  // fixes the port; requests are served from start(), after the service has opened.
  p.http = std::make_unique<httpx::Server>(
      [this](httpx::Request& r, httpx::ResponseWriter& w) { service->Handler()->ServeHTTP(r, w); }, std::move(*serving));
  Error err = p.http->listen(config.Meta->HTTPBindAddress);
  EXPECT_FALSE(err) << err.text();
  if (err) return;
  // The addresses the node is reached at, with the ports it was given.
  auto httpAddr = addr::ActualPort(p.http->boundAddress(), config.Meta->HTTPBindAddress);
  auto raftAddr = addr::ActualPort(raftBound, config.Meta->BindAddress);
  EXPECT_TRUE(httpAddr && raftAddr);
  if (!httpAddr || !raftAddr) return;
  const std::string remoteHTTP = remoteAddress(*config.Meta, *httpAddr);
  const std::string remoteRaft = remoteAddress(*config.Meta, *raftAddr);
  p.pool = rpc::NewPool(p.io, {});
  // Store and service both get the raw pool pointer; Parts owns the pool and is freed only after
  // both are gone.
  store = std::make_unique<store::Store>(config, remoteHTTP, remoteRaft, p.pool.get());
  store->setNetwork(p.io.executor());
  store->setRaftEnvironment(false);
  store->setLDAPService(options.ldapService);
  err = store->open(consensus::makeMuxRaftListener(p.raftListener));
  EXPECT_FALSE(err) << err.text();
  if (err) return;
  store::Stores stores = store::Stores::of(*store);
  if (options.follower) {
    p.follower = std::make_unique<FollowerMembership>(*store);
    // Only the membership group is swapped; the other groups still point at the real store, so a
    // follower node reads and writes the same metadata.
    stores.membership = p.follower.get();
  }
  service = std::make_unique<Service>(config);
  err = service->Open({stores, p.pool.get(), options.ldapService, remoteHTTP, remoteRaft});
  EXPECT_FALSE(err) << err.text();
  if (err) return;
  p.http->start();
  opened = true;
}

// Stops new connections first, then closes service, store and pool. The null checks cover a
// constructor that returned early.
ServiceNode::~ServiceNode() {
  Parts& p = *parts_;
  if (p.http) (void)p.http->closeListener();
  if (service) (void)service->Close();
  if (store) (void)store->close();
  if (p.pool) p.pool->Close();
  p.http.reset();  // waits for the requests in flight
  p.mux->closeListener();
  p.io.stop();
  // Freed only now: requests in flight used the service until the server was destroyed, and the
  // stopped pool no longer runs work for the store. The service goes before the store because it
  // holds pointers into it.
  service.reset();
  store.reset();
}

// An empty contentType sends no such header. If the exchange itself fails, the test fails and the
// reply has status 0; an HTTP error status is returned like any other.
Reply ServiceNode::call(const std::string& method, const std::string& target, std::string body,
                        std::string contentType) {
  httpx::ClientRequest req;
  req.method = method;
  req.url = "http://" + address() + target;
  if (!contentType.empty()) req.header.set("Content-Type", contentType);
  req.body = std::move(body);
  auto res = parts_->client.send(std::move(req));
  EXPECT_TRUE(res) << method << " " << target << ": " << (res ? "" : res.error().text());
  if (!res) return {};
  return {res->status, res->header, res->body};
}

void ServiceNode::submit(internal::CommandType type, const google::protobuf::Message& payload) {
  Error err = store->submit(type, std::nullopt, payload);
  // ASSERT leaves only this function, so the calling test runs on after a failure unless it checks
  // for one.
  ASSERT_FALSE(err) << err.text();
}

// Needs the HTTP server, which is missing if the constructor failed before making it, so check
// `opened` first.
std::string ServiceNode::address() const { return parts_->http->boundAddress(); }

}  // namespace korvand::meta::httpapi::testing
