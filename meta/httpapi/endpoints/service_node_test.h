// A single-node meta service for the endpoint tests: the real service and
// HTTP server on loopback over a real store (its own Raft on a scratch
// directory), with a client that sends requests the way operators do and
// never follows redirects. `RealStore` hands every call to the store; a test
// that must stand in for one operation derives from it and overrides that one.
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
#include "pkg/httpx/client.h"
#include "pkg/iopool/iopool.h"
#include "pkg/jsonio/writer.h"
#include "rpc/pool.h"
#include "tcp/test_support.h"

namespace korvand::meta::httpapi::testing {

class RealStore : public ServiceStore {
 public:
  explicit RealStore(std::unique_ptr<store::Store> s) : store(std::move(s)) {}

  Error open(tcp::ListenerPtr raftListener) override { return store->open(consensus::makeMuxRaftListener(raftListener)); }
  Error close() override { return store->close(); }
  Error reset() override { return store->reset(); }

  meta::ACL acl() override { return store->acl(); }
  store::GrantsPtr grants() override { return store->grants(); }
  store::RestrictionsPtr restrictions() override { return store->restrictions(); }
  Result<Grant> createGrant(const Grant& grant) override { return store->createGrant(grant); }
  Result<Grant> updateGrant(const Grant& grant) override { return store->updateGrant(grant); }
  Error deleteGrant(uint64_t id) override { return store->deleteGrant(id); }
  Result<Restriction> createRestriction(const Restriction& restriction) override {
    return store->createRestriction(restriction);
  }
  Result<Restriction> updateRestriction(const Restriction& restriction) override {
    return store->updateRestriction(restriction);
  }
  Error deleteRestriction(uint64_t id) override { return store->deleteRestriction(id); }
  store::DataPtr snapshot() override { return store->snapshot(); }
  uint64_t index() override { return store->index(); }
  uint64_t version() override { return store->version(); }
  sync::SignalPtr afterIndex(uint64_t index) override { return store->afterIndex(index); }
  Error applied(std::chrono::milliseconds timeout) override { return store->applied(timeout); }
  Error apply(const std::string& command) override { return store->apply(command); }
  bool isLeader() override { return store->isLeader(); }
  std::string leader() override { return store->leader(); }
  std::string leaderHTTP() override { return store->leaderHTTP(); }
  std::vector<std::string> peers() override { return store->peers(); }
  std::vector<std::string> otherMetaServersHTTP() override { return store->otherMetaServersHTTP(); }
  Result<NodeInfo> join(const NodeInfo& node) override { return store->join(node); }
  Error leave(const NodeInfo& node) override { return store->leave(node); }
  Error removePeer(const std::string& raftAddr) override { return store->removePeer(raftAddr); }
  Result<NodeInfo> nodeByHTTPAddr(const std::string& httpAddr) override { return store->nodeByHTTPAddr(httpAddr); }
  std::optional<NodeInfo> dataNode(uint64_t id) override { return store->dataNode(id); }
  std::optional<NodeInfo> dataNodeByTCPHost(const std::string& tcpAddr) override {
    return store->dataNodeByTCPHost(tcpAddr);
  }
  Error deleteDataNode(uint64_t id) override { return store->deleteDataNode(id); }
  Result<NodeInfo> updateDataNode(uint64_t id, const std::string& tcpAddr) override {
    return store->updateDataNode(id, tcpAddr);
  }
  Error copyShard(const std::string& source, const std::string& dest, uint64_t shardID) override {
    return store->copyShard(source, dest, shardID);
  }
  Result<std::vector<rpc::CopyShardStatus>> copyShardStatus() override { return store->copyShardStatus(); }
  Error killCopyShard(const std::string& source, const std::string& dest, uint64_t shardID) override {
    return store->killCopyShard(source, dest, shardID);
  }
  Error removeShard(const std::string& source, uint64_t shardID) override {
    return store->removeShard(source, shardID);
  }
  Error truncateShardGroups(int64_t at) override { return store->truncateShardGroups(at); }
  Error updateRetentionPolicy(const std::string& database, const std::string& name, const services::meta::RetentionPolicyUpdate& update) override {
    return store->updateRetentionPolicy(database, name, update);
  }
  bool adminExists() override { return store->adminExists(); }
  Result<store::UserPtr> authenticate(const std::string& username, const std::string& password) override {
    return store->authenticate(username, password);
  }
  bool authorized(const std::string& username, const std::string& resource, Permission permission) override {
    return store->authorized(username, resource, permission);
  }
  bool authorizedScoped(const std::string& username, const ScopedPermissions& permissions) override {
    return store->authorizedScoped(username, permissions);
  }
  store::UserPtr user(const std::string& name) override { return store->user(name); }
  store::UsersPtr users() override { return store->users(); }
  Error createUser(const std::string& name, const std::string& hash, const ScopedPermissions& permissions) override {
    return store->createUser(name, hash, permissions);
  }
  Error deleteUser(const std::string& name) override { return store->deleteUser(name); }
  Error setUserPassword(const std::string& name, const std::string& hash) override {
    return store->setUserPassword(name, hash);
  }
  Error addUserPermissions(const std::string& name, const ScopedPermissions& permissions) override {
    return store->addUserPermissions(name, permissions);
  }
  Error removeUserPermissions(const std::string& name, const ScopedPermissions& permissions) override {
    return store->removeUserPermissions(name, permissions);
  }
  store::RolePtr role(const std::string& name) override { return store->role(name); }
  store::RolesPtr roles() override { return store->roles(); }
  Error createRole(const std::string& name) override { return store->createRole(name); }
  Error deleteRole(const std::string& name) override { return store->deleteRole(name); }
  Error changeRoleName(const std::string& oldName, const std::string& newName) override {
    return store->changeRoleName(oldName, newName);
  }
  Error addRoleUsers(const std::string& name, const std::vector<std::string>& users) override {
    return store->addRoleUsers(name, users);
  }
  Error removeRoleUsers(const std::string& name, const std::vector<std::string>& users) override {
    return store->removeRoleUsers(name, users);
  }
  Error addRolePermissions(const std::string& name, const ScopedPermissions& permissions) override {
    return store->addRolePermissions(name, permissions);
  }
  Error removeRolePermissions(const std::string& name, const ScopedPermissions& permissions) override {
    return store->removeRolePermissions(name, permissions);
  }
  Result<std::string> getLDAPConfig() override { return store->getLDAPConfig(); }
  Error setLDAPConfig(const std::string& toml) override { return store->setLDAPConfig(toml); }

  std::unique_ptr<store::Store> store;
};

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

// What a test may change before the node opens.
struct NodeOptions {
  std::function<void(Config&)> configure;
  ldap::LDAPService* ldapService = nullptr;
  // Wraps the real store; none keeps it as it is.
  std::function<std::unique_ptr<RealStore>(std::unique_ptr<store::Store>)> wrapStore;
};

class ServiceNode {
 public:
  explicit ServiceNode(NodeOptions options = {}) {
    auto acceptor = tcp::testing::loopbackAcceptor(io.executor());
    boost::asio::co_spawn(io.executor(), mux->serve(std::move(acceptor)), boost::asio::detached);
    Config config = NewConfig();
    config.Meta->Dir = dir.path();
    config.Meta->SingleServer = true;
    config.Meta->HTTPBindAddress = "127.0.0.1:0";
    config.Meta->BindAddress = "127.0.0.1:0";
    config.Meta->HeartbeatTimeout = toml::Duration(200'000'000);
    config.Meta->ElectionTimeout = toml::Duration(200'000'000);
    if (options.configure) options.configure(config);
    auto made = Service::NewService(config);
    EXPECT_TRUE(made) << (made ? "" : made.error().text());
    if (!made) return;
    service = std::move(*made);
    service->RaftListener = raftListener;
    service->LDAPService = options.ldapService;
    service->io = &io;
    service->newStore = [this, wrap = options.wrapStore](const StoreParts& parts) {
      auto s = std::make_unique<store::Store>(*parts.config, parts.remoteHTTPAddr, parts.remoteRaftAddr,
                                              parts.dataNodeRPC.get());
      s->setNetwork(io.executor());
      s->setRaftEnvironment(false);
      s->setLDAPService(parts.ldapService);
      std::unique_ptr<RealStore> adapted = wrap ? wrap(std::move(s)) : std::make_unique<RealStore>(std::move(s));
      store = adapted.get();
      return adapted;
    };
    Error err = service->Open();
    EXPECT_FALSE(err) << err.text();
    opened = !err;
  }
  ~ServiceNode() {
    if (service) (void)service->Close();
    service.reset();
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
    Error err = store->store->submit(type, std::nullopt, payload);
    ASSERT_FALSE(err) << err.text();
  }

  std::string address() const { return service->HTTPAddr().starts_with(":") ? "127.0.0.1" + service->HTTPAddr() : service->HTTPAddr(); }
  handler& h() { return *service->Handler(); }

  iopool::IoPool io{2};
  tcp::MuxPtr mux = tcp::NewMux();
  tcp::ListenerPtr raftListener = mux->listen(8);
  consensus::testing::ScratchDir dir;
  std::unique_ptr<Service> service;
  RealStore* store = nullptr;  // owned by the service
  bool opened = false;
  httpx::Client client{[] {
    httpx::ClientOptions options;
    options.followRedirects = false;
    options.timeout = std::chrono::seconds(30);
    return options;
  }()};
};

}  // namespace korvand::meta::httpapi::testing
