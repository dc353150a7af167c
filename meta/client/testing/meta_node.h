// In-process meta nodes for the meta client's tests: a real store on its own
// loopback Raft port behind the meta API's real handler, on an HTTP server
// of its own, so that the client talks to what a meta node serves.
// `intercept` lets a test answer a request itself (a fault, a stray status)
// before the handler sees it. One test thread drives a node; the server's
// threads read the intercept and the counters.
#pragma once

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "meta/client/client.h"
#include "meta/store/testing/node.h"
#include "pkg/httpx/http.h"

namespace korvand::httpx {
class Server;
}
namespace korvand::meta::httpapi {
class Service;
}

namespace korvand::meta::client::testing {

class MetaNode {
 public:
  // Returns true when it answered the request itself.
  using Intercept = std::function<bool(httpx::Request&, httpx::ResponseWriter&)>;

  // Serves at once (answering 503 until `start`); the store is not open.
  MetaNode(iopool::IoPool& pool, std::string dir, bool singleServer);
  ~MetaNode();

  // Opens the store (a single server elects itself) and the handler over it.
  void start();
  // The node dies: its server stops answering, its handler and store close.
  void stop();

  store::Store& store() { return *node_.store; }
  const std::string& httpAddr() const { return httpAddr_; }
  const std::string& raftAddr() const { return node_.raftAddr; }
  void setIntercept(Intercept fn);
  // The requests that reached the handler (not intercepted) for a snapshot
  // ("GET /") and for a command ("POST /execute").
  int snapshotRequests() const { return snapshotRequests_.load(); }
  int executeRequests() const { return executeRequests_.load(); }

 private:
  void handle(httpx::Request& r, httpx::ResponseWriter& w);

  store::testing::StoreNode node_;
  std::string httpAddr_;
  std::unique_ptr<httpx::Server> server_;
  std::mutex mu_;  // guards intercept_ and service_'s replacement
  Intercept intercept_;
  std::shared_ptr<httpapi::Service> service_;  // null while the node is not open
  std::atomic<int> snapshotRequests_{0};
  std::atomic<int> executeRequests_{0};
};

// A pool, a scratch directory and the clients a test opens, closed at the
// end. The clients keep their own pause after a failure (a second); a test
// that makes many attempts fail sets `kShortPause` on its client.
class ClientTestBase : public ::testing::Test {
 protected:
  static constexpr std::chrono::milliseconds kShortPause{20};

  ClientTestBase();
  ~ClientTestBase() override;

  std::string dir(const std::string& name) { return scratch_ / name; }
  std::shared_ptr<Client> newClient(std::vector<std::string> servers, std::string tcpAddr = "",
                                    ldap::LDAPService* ldapService = nullptr);
  std::shared_ptr<Client> openClient(std::vector<std::string> servers, std::string tcpAddr = "");

  std::unique_ptr<iopool::IoPool> pool_;
  testsupport::ScratchDir scratch_;
  std::vector<std::shared_ptr<Client>> clients_;
};

// The text of a result's error, or a marker when it has none.
template <typename T>
std::string errorText(const Result<T>& result) {
  return result ? std::string("<no error>") : result.error().str();
}

// Whether a result failed with an error of that kind.
template <typename T>
bool failedWith(const Result<T>& result, const ErrorDef& kind) {
  return !result && result.error().is(kind);
}

// The first node of `nodes` that leads, or nullptr.
MetaNode* leaderOf(std::initializer_list<MetaNode*> nodes);

}  // namespace korvand::meta::client::testing
