// Service: the meta HTTP API's handler as a node runs it, wired to the
// store's endpoint groups, the RPC pool towards data nodes and the LDAP
// service, with gossip running while it is open. The node's server opens
// the HTTP listener, the pool and the store before it and starts serving
// after it; `serverOptions` gives that HTTP server the API's settings.
//
// Built with the node's configuration, given the version and the logger,
// opened once and closed at shutdown, from one thread. The handler serves
// request threads once Open returned.
#pragma once

#include <memory>
#include <string>

#include "logger/logger.h"
#include "meta/config.h"
#include "meta/httpapi/handler.h"
#include "meta/store/interfaces.h"
#include "pkg/errors/errors.h"
#include "pkg/httpx/server.h"

namespace korvand::iopool {
class IoPool;
}
namespace korvand::rpc {
class ConnPool;
}

namespace korvand::meta::httpapi {

// The API's HTTP server settings: its worker limits and, with HTTPS on, the
// node's key pair. Fails on a key pair or TLS settings that cannot be used.
Result<httpx::ServerOptions> serverOptions(const Config& config, const logger::Logger& logger);

// `address` as other nodes reach it: an empty or wildcard host becomes the
// `[meta] remote-hostname`, or "localhost" when that is empty.
std::string remoteAddress(const MetaConfig& meta, const std::string& address);

class Service final : public ServiceView {
 public:
  // What the handler is wired to. Borrowed: each must outlive the service.
  struct Wiring {
    store::Stores stores;
    rpc::ConnPool* dataNodeRPC = nullptr;
    ldap::LDAPService* ldapService = nullptr;
    // This node's HTTP and Raft addresses as other nodes reach them.
    std::string remoteHTTPAddr;
    std::string remoteRaftAddr;
    // Runs the handler's HTTP client; none: a thread of its own.
    iopool::IoPool* io = nullptr;
  };

  explicit Service(const Config& config) : config_(config) {}
  ~Service() override;  // closes

  void WithLogger(logger::Logger logger);
  void SetVersion(std::string version) { version_ = std::move(version); }
  std::string Version() const override { return version_; }

  // Builds the handler, wires it and starts gossiping.
  Error Open(Wiring wiring);
  Error Close();

  std::string RemoteHTTPAddr() const override { return wiring_.remoteHTTPAddr; }
  std::string RemoteRaftAddr() const override { return wiring_.remoteRaftAddr; }

  // The handler, once Open built it; requests enter through `ServeHTTP`.
  handler* Handler() const { return handler_.get(); }

 private:
  Config config_;
  std::string version_;
  logger::Logger baseLogger_;
  Wiring wiring_;
  std::unique_ptr<handler> handler_;
};

}  // namespace korvand::meta::httpapi
