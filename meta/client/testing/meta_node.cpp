/*
 * Runs a meta node inside the test process and hands tests the clients that talk to it. A node
 * listens from construction on, but handle answers 503 until start publishes an opened service; a
 * test's intercept comes ahead of both. Server threads copy the intercept and the service under
 * mu_ and run them unlocked, while stop withdraws the service, ends the server and then the store.
 */
#include "meta/client/testing/meta_node.h"

#include "meta/httpapi/service.h"
#include "pkg/httpx/server.h"
#include "pkg/iopool/iopool.h"

namespace korvand::meta::client::testing {

MetaNode::MetaNode(iopool::IoPool& pool, std::string dir, bool singleServer)
    : node_(pool, std::move(dir), singleServer) {
  server_ = std::make_unique<httpx::Server>([this](httpx::Request& r, httpx::ResponseWriter& w) { handle(r, w); });
  Error err = server_->listen("127.0.0.1:0");
  EXPECT_FALSE(err) << err.str();
  // The EXPECT lets the constructor go on, so a failed listen leaves httpAddr_ empty and the
  // server unstarted.
  if (err) return;
  server_->start();
  httpAddr_ = server_->boundAddress();
  node_.httpAddr = httpAddr_;
}

// The server's threads call handle, so they must end before mu_ and service_ go; both are declared
// after server_ and would be destroyed first.
MetaNode::~MetaNode() { stop(); }

void MetaNode::start() {
  node_.start();
  if (!node_.store) return;
  auto service = std::make_shared<httpapi::Service>(NewConfig());
  store::Store& s = *node_.store;
  Error err = service->Open({store::Stores::of(s), node_.dataPool, nullptr, httpAddr_, node_.raftAddr});
  ASSERT_FALSE(err) << err.str();
  std::lock_guard lock(mu_);
  // Published only once Open has succeeded, so handle never passes a request to a service that is
  // not open.
  service_ = std::move(service);
}

void MetaNode::stop() {
  // Requests that arrive from here on are answered 503; closing the handler
  // ends its waiting long-polls, so that the server's end, which waits for
  // the requests in flight, comes soon.
  std::shared_ptr<httpapi::Service> service;
  {
    std::lock_guard lock(mu_);
    service = std::move(service_);
  }
  if (service) (void)service->Close();
  server_.reset();
  // The handler works on the node's store, so it goes before the store does.
  service.reset();
  node_.stop();
}

void MetaNode::setIntercept(Intercept fn) {
  std::lock_guard lock(mu_);
  intercept_ = std::move(fn);
}

void MetaNode::handle(httpx::Request& r, httpx::ResponseWriter& w) {
  Intercept intercept;
  std::shared_ptr<httpapi::Service> service;
  {
    std::lock_guard lock(mu_);
    intercept = intercept_;
    service = service_;
  }
  if (intercept && intercept(r, w)) return;
  if (!service) return httpx::writeError(w, "store not open", 503);
  if (r.method == "GET" && r.path == "/") ++snapshotRequests_;
  if (r.method == "POST" && r.path == "/execute") ++executeRequests_;
  service->Handler()->ServeHTTP(r, w);
}

ClientTestBase::ClientTestBase() : pool_(std::make_unique<iopool::IoPool>(2)) {}

ClientTestBase::~ClientTestBase() {
  for (auto& c : clients_) (void)c->Close();
}

std::shared_ptr<Client> ClientTestBase::newClient(std::vector<std::string> servers, std::string tcpAddr,
                                                  ldap::LDAPService* ldapService) {
  services::meta::Config config;
  auto c = Client::NewClient(config, ldapService, std::move(tcpAddr));
  EXPECT_FALSE(c->SetMetaServers(std::move(servers)));
  clients_.push_back(c);
  return c;
}

std::shared_ptr<Client> ClientTestBase::openClient(std::vector<std::string> servers, std::string tcpAddr) {
  auto c = newClient(std::move(servers), std::move(tcpAddr));
  Error err = c->Open();
  EXPECT_FALSE(err) << err.str();
  return c;
}

MetaNode* leaderOf(std::initializer_list<MetaNode*> nodes) {
  for (MetaNode* n : nodes) {
    // store() dereferences the node's store, so each node passed in must have opened its own.
    if (n->store().isLeader()) return n;
  }
  return nullptr;
}

}  // namespace korvand::meta::client::testing
