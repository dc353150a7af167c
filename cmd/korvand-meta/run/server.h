// The meta node server: it turns a loaded configuration into a running node
// and takes it down again. NewServer prepares the meta directory, its lock,
// the TLS settings and the node identity, and makes the meta service and the
// node's own meta client; Open starts the profiles and opens the node's
// long-lived parts in the order of `kParts` (server.cpp), ending with the
// daily usage report unless reporting is disabled; Close closes them in
// reverse.
//
// The run command is the only user: NewServer, optionally WithLogger,
// Open once, and Close at shutdown (from another thread than Open). Close,
// unclosedParts, nextError and forwardError are safe from any thread.
//
// Threads of a running node: what runs each, who owns it and who stops it.
// A member of three on 15 cores, idle, with the usage report off, shows 36
// or 37 in /proc/<pid>/task; the usage report adds one.
// I/O contexts:
// - `io_`, the node's pool (max(2, cores / 2) threads): the cluster port's
//   multiplexer, Raft's transport, the RPC pool and the calls that ask the
//   data nodes, and the HTTP clients of the handler, of the node's own meta
//   client and of the usage report. Owned here, stopped last, when the
//   parts are gone.
// - Raft's loop: one thread running libraft and its timers, owned by the
//   store's Raft state and joined when the store closes.
// - the HTTP server (`http_`): its network threads (two), its accepting
//   thread, and the workers that run the handlers (16, more while all are
//   busy, up to 512, the extra ones leaving once idle); joined when the
//   server goes.
// - Asio's resolver thread, one per context that has resolved a name (the
//   pool's and Raft's), ended with its context.
// Tasks, each on a thread of its own:
// - Raft's disk thread, its snapshot work thread and its leader-change
//   logger, joined as the store closes; the segment log's spare maker while
//   it writes a spare segment, joined by the log.
// - the handler's gossip thread and, from the first long-poll on, its
//   snapshot publisher, both joined as the handler closes; an LDAP cache
//   warm-up while one runs, stopped by the handler's close.
// - the LDAP service's broadcast sender, with LDAP allowed, joined by the
//   service.
// - the meta client's long-poll, joined by its close.
// - the forwarder, while a failure to accept is handed to the error
//   monitor, joined when serving stops.
// - the run command's error monitor and the usage report (`reporter_`),
//   joined by their closes; the main thread, which waits for signals, and at
//   shutdown the entry point's closer.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/korvand-meta/node/node.h"
#include "logger/logger.h"
#include "meta/config.h"
#include "pkg/errors/errors.h"
#include "pkg/file/file.h"
#include "pkg/sync/error_queue.h"
#include "pkg/sync/signal.h"

namespace boost::asio::ssl {
class context;
}
namespace korvand::iopool {
class IoPool;
}
namespace korvand::tcp {
class Mux;
}
namespace korvand::httpx {
class Server;
}
namespace korvand::rpc {
class ConnPool;
}
namespace korvand::meta::store {
class Store;
}
namespace korvand::meta::ldap {
class LDAPService;
}
namespace korvand::meta::httpapi {
class Service;
}
namespace korvand::meta::client {
class Client;
}

namespace korvand::cmd::korvand_meta::run {

struct BuildInfo {
  std::string Version;
  std::string Commit;
  std::string Branch;
  std::string Tags;

  // "version %s, branch %s, commit %s, tags %s"
  std::string String() const;
};

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Installs the logger (with service "metastore") and hands it to the
  // meta service and the LDAP service.
  void WithLogger(const logger::Logger& log);
  // Opens the parts in order; a failure leaves the parts opened before it
  // for Close.
  Error Open();
  // Closes the parts in reverse order, every one whose open was started even
  // when one fails, and ends the error forwarding and the usage report.
  // Returns the first error of a part's close; later calls do nothing.
  Error Close();

  // Names of the parts that have not finished closing, in closing order.
  std::vector<std::string> unclosedParts() const;

  // Errors that the node's parts report while running.
  std::optional<Error> nextError(sync::Signal& until) { return err_.receive(until); }
  // Hands an error of a running part to the reader of nextError; false once
  // the server closed.
  bool forwardError(Error err) { return err_.send(std::move(err), *closing_); }

  // The node's own addresses: an empty or wildcard host becomes the
  // top-level `hostname`, or "localhost" when that is empty.
  std::string remoteAddr(const std::string& address) const;
  std::string HTTPAddr() const { return remoteAddr(config_->Meta->HTTPBindAddress); }
  std::string TCPAddr() const { return remoteAddr(config_->BindAddress); }
  // The TCP address the node's own meta client announces.
  std::string MetaClientTCPAddr() const { return remoteAddr(tcpAddr_); }

  const meta::Config& config() const { return *config_; }

  std::string BindAddress;   // the cluster TCP listener's address: [meta] bind-address
  node::Node Node;           // this node's identity
  std::string CPUProfile;    // set between NewServer and Open; empty: no profile
  std::string MemProfile;
  std::string UsageURL;      // base address of the usage-statistics endpoint
  const sync::SignalPtr MetaServiceReady = sync::makeSignal();

 private:
  friend Result<std::unique_ptr<Server>> NewServer(std::shared_ptr<meta::Config>, const BuildInfo&);
  // One long-lived part: its name in unclosedParts and its two steps. A
  // close must also cope with its own part's failed open.
  struct Part {
    const char* name;
    Error (Server::*open)();
    Error (Server::*close)();
    bool ofMetaService;  // a failure to open reads "open meta service: ..."
  };
  static const std::array<Part, 7> kParts;
  enum class PartState { Waiting, Opening, Open, Closing, Closed };

  Server();

  Error openClusterListener();
  Error closeClusterListener();
  Error listenHTTP();
  Error closeHTTPListener();
  Error openRPCPool();
  Error closeRPCPool();
  Error openStore();
  Error closeStore();
  Error openHandler();
  Error closeHandler();
  Error serveHTTP();
  Error stopServing();
  Error openMetaClient();
  Error closeMetaClient();
  void startServerReporting();
  void reportServer();
  // forwardError, giving up also when `until` closes.
  bool forwardError(Error err, sync::Signal& until);

  // Made by NewServer: the directory lock (first, so that it goes last: the
  // meta directory is free again only once every part that writes it has
  // closed), the settings, and the network threads, which outlive every
  // part that uses them.
  file::DirectoryLock dirLock_;
  BuildInfo buildInfo_;
  std::shared_ptr<meta::Config> config_;
  logger::Logger logger_;      // service "metastore"
  logger::Logger metaLogger_;  // service "meta", for the parts of the meta service
  bool reportingDisabled_ = false;
  std::string tcpAddr_;
  sync::ErrorQueue err_;  // errors of the running node, for the run command's error monitor
  const sync::SignalPtr closing_ = sync::makeSignal();
  std::unique_ptr<iopool::IoPool> io_;
  std::unique_ptr<meta::ldap::LDAPService> ldap_;  // with [meta] ldap-allowed; the store and the handler use it

  // The parts, in the order they open.
  // cluster listener: the TCP port and its multiplexer (Raft on byte 8)
  std::unique_ptr<boost::asio::ssl::context> clusterTLS_;  // with HTTPS on
  std::shared_ptr<tcp::Mux> mux_;
  const sync::SignalPtr muxDone_ = sync::makeSignal();  // closed when the accept loop ended
  std::string raftAddr_;  // [meta] bind-address with the port it was given
  // HTTP listener. Destroyed first (see ~Server): its destruction waits for
  // the requests in flight, which use the handler, the store and the pool.
  std::unique_ptr<httpx::Server> http_;
  std::string httpAddr_;  // [meta] http-bind-address with the port it was given
  // RPC pool towards the data nodes
  std::shared_ptr<rpc::ConnPool> rpc_;
  // meta store with Raft
  std::unique_ptr<meta::store::Store> store_;
  // meta handler with gossip: the meta service, made by NewServer
  std::unique_ptr<meta::httpapi::Service> metaService_;
  // HTTP serving: a failure to accept is handed to the error monitor by a
  // thread of its own, never by the network thread that saw it.
  std::mutex forwarderMu_;  // guards forwarder_
  std::thread forwarder_;
  const sync::SignalPtr stopForwarding_ = sync::makeSignal();
  // meta client: the node's own, made by NewServer
  std::shared_ptr<meta::client::Client> metaClient_;
  // usage report
  std::thread reporter_;  // started by Open, joined by Close

  mutable std::mutex mu_;  // guards states_, reporting_, closed_
  std::array<PartState, kParts.size()> states_{};  // one per part, Waiting until its open starts
  bool reporting_ = false;  // the usage report task is running
  bool closed_ = false;
};

// Creates the meta directory and takes its lock, turns [tls] into the base
// TLS settings, establishes the node identity, fills an empty top-level
// bind-address, and makes the LDAP service (with LDAP allowed), the meta
// service and the node's own meta client.
Result<std::unique_ptr<Server>> NewServer(std::shared_ptr<meta::Config> config, const BuildInfo& buildInfo);

}  // namespace korvand::cmd::korvand_meta::run
