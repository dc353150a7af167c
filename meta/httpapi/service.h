// Service: the unit of a meta node that serves the meta HTTP API. It owns
// the API listener and server, the RPC pool towards data nodes, the meta
// store and the handler. `Open` brings them up in a fixed order (listener,
// pool, store, handler, gossip, serving); `Close` takes down every part in
// reverse order and returns the first error.
//
// The daemon builds it with NewService, sets RaftListener, the store maker,
// LDAPService, the version and the logger, calls Open once, reads Err for
// the service's lifetime, and calls Close at shutdown, from one thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "logger/logger.h"
#include "meta/config.h"
#include "meta/httpapi/handler.h"
#include "meta/store/interfaces.h"
#include "pkg/errors/errors.h"
#include "tcp/mux.h"

namespace korvand::httpx {
class Server;
}
namespace korvand::iopool {
class IoPool;
}
namespace korvand::rpc {
class ConnPool;
}

namespace korvand::meta::httpapi {

// The store as the service drives it: the API's two views and its lifecycle.
class ServiceStore : public store::HandlerStore, public store::FgaHandlerStore {
 public:
  virtual Error open(tcp::ListenerPtr raftListener) = 0;
  virtual Error close() = 0;
  virtual Error reset() = 0;
};

// What the store is built from; the maker adds the node identity.
struct StoreParts {
  const Config* config = nullptr;
  std::string remoteHTTPAddr;
  std::string remoteRaftAddr;
  std::shared_ptr<rpc::ConnPool> dataNodeRPC;
  logger::Logger logger;
  ldap::LDAPService* ldapService = nullptr;
};
using StoreMaker = std::function<std::unique_ptr<ServiceStore>(const StoreParts& parts)>;

// An unbuffered queue of errors: a send waits until a receiver takes it or
// the queue is closed.
class ErrorQueue {
 public:
  // False when the queue was closed before anyone took the error.
  bool send(Error err);
  // Waits for the next error; none once the queue is closed.
  std::optional<Error> receive();
  void close();

 private:
  std::mutex mu_;  // guards the fields below
  std::condition_variable changed_;  // notified on every change
  std::optional<Error> pending_;
  bool taken_ = false;
  bool closed_ = false;
};

class Service final : public ServiceView {
 public:
  static Result<std::unique_ptr<Service>> NewService(const Config& config);
  ~Service() override;

  // Set by the server before Open.
  tcp::ListenerPtr RaftListener;
  ldap::LDAPService* LDAPService = nullptr;
  StoreMaker newStore;
  // The network threads of the RPC pool; the service runs its own when unset.
  iopool::IoPool* io = nullptr;

  void WithLogger(logger::Logger logger);
  void SetVersion(std::string version) { version_ = std::move(version); }
  std::string Version() const override { return version_; }

  Error Open();
  Error Close();
  ErrorQueue& Err() { return err_; }

  std::string HTTPAddr() const { return httpAddr_; }
  std::string RaftAddr() const { return raftAddr_; }
  std::string RemoteHTTPAddr() const override { return remoteAddr(httpAddr_); }
  std::string RemoteRaftAddr() const override { return remoteAddr(raftAddr_); }
  Error ResetStore() override;

  // The handler, once Open built it (endpoints register on it).
  handler* Handler() const { return handler_.get(); }

 private:
  explicit Service(const Config& config);
  std::string remoteAddr(const std::string& address) const;
  void serveFailed(Error err);

  std::string version_;
  Config config_;
  std::shared_ptr<rpc::ConnPool> dataNodeRPC_;
  std::unique_ptr<handler> handler_;
  std::unique_ptr<httpx::Server> ln_;
  std::string httpAddr_;
  std::string raftAddr_;
  bool https_ = false;
  std::string cert_;
  std::string key_;
  std::optional<HTTPSConfig> tlsConfig_;
  ErrorQueue err_;
  std::thread errorSender_;  // hands a serving failure to `err_`
  logger::Logger baseLogger_;
  logger::Logger Logger_;
  std::unique_ptr<iopool::IoPool> ownIo_;
  std::unique_ptr<ServiceStore> store_;
};

}  // namespace korvand::meta::httpapi
