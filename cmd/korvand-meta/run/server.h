// The meta node server: it turns a loaded configuration into a running node
// and takes it down again. Construction prepares the meta directory, the TLS
// settings and the node identity; the node's long-lived parts (cluster
// listener, meta service, meta client, ...) come from an Assembly and are
// opened in its order and closed in reverse. Unless reporting is disabled,
// opening ends by starting the daily usage report.
//
// The run command is the only user: NewServer, optionally WithLogger,
// Open once, and Close at shutdown (from another thread than Open). Close,
// unclosedParts, Err and forwardError are safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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

namespace korvand::iopool {
class IoPool;
}

namespace korvand::cmd::korvand_meta::run {

inline const ErrorDef ErrAssemblyMissing{"server assembly not built yet"};

struct BuildInfo {
  std::string Version;
  std::string Commit;
  std::string Branch;
  std::string Tags;

  // "version %s, branch %s, commit %s, tags %s"
  std::string String() const;
};

// One long-lived part of the node. `open` runs in the server's order; `close`
// runs in reverse for every part whose open was started, so it must also
// cope with its own failed open. Either may be empty.
struct ServerPart {
  std::string name;
  std::function<Error()> open;
  std::function<Error()> close;
};

// What the usage report reads of the node's current metadata.
struct MetadataFacts {
  uint64_t clusterID = 0;
  int64_t databases = 0;
};

class Server;

// The node's parts and its view of the metadata, built for a server once its
// directory, TLS settings and identity are in place.
struct Assembly {
  std::vector<ServerPart> parts;
  std::function<MetadataFacts()> metadata;  // empty: no metadata yet
  std::function<void(const logger::Logger&)> withLogger;  // hands the logger on to the parts
  iopool::IoPool* io = nullptr;  // the node's I/O pool, which also runs the usage report's calls
};
using AssemblyFactory = std::function<Result<Assembly>(Server& server)>;

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Installs the logger (with service "metastore") and hands it to the parts.
  void WithLogger(const logger::Logger& log);
  Error Open();
  // Closes the parts in reverse order, every one of them even when one fails,
  // and ends the error forwarding and the usage report. Returns the first
  // error of a part's close; later calls do nothing.
  Error Close();

  // Names of the parts that have not finished closing, in closing order.
  std::vector<std::string> unclosedParts() const;

  // Errors that the node's parts report while running.
  std::optional<Error> nextError(sync::Signal& until) { return err_.receive(until); }
  bool forwardError(Error err) { return err_.send(std::move(err), *closing_); }
  // The same, giving up also when `until` closes.
  bool forwardError(Error err, sync::Signal& until);

  // The node's own addresses: an empty or wildcard host becomes the
  // top-level `hostname`, or "localhost" when that is empty.
  std::string remoteAddr(const std::string& address) const;
  std::string HTTPAddr() const { return remoteAddr(config_->Meta->HTTPBindAddress); }
  std::string TCPAddr() const { return remoteAddr(config_->BindAddress); }
  // The TCP address the node's own meta client announces.
  std::string MetaClientTCPAddr() const { return remoteAddr(tcpAddr_); }

  meta::Config& config() { return *config_; }
  const logger::Logger& logger() const { return logger_; }
  const BuildInfo& buildInfo() const { return buildInfo_; }

  std::string BindAddress;   // the cluster TCP listener's address: [meta] bind-address
  node::Node Node;           // this node's identity
  std::string CPUProfile;    // set between NewServer and Open; empty: no profile
  std::string MemProfile;
  std::string UsageURL;      // base address of the usage-statistics endpoint
  const sync::SignalPtr MetaServiceReady = sync::makeSignal();

 private:
  enum class PartState { Waiting, Opening, Open, Closing, Closed };
  friend Result<std::unique_ptr<Server>> NewServer(std::shared_ptr<meta::Config>, const BuildInfo&,
                                                   const AssemblyFactory&);
  Server() = default;
  void startServerReporting();
  void reportServer();

  // First, so that it goes last: the meta directory is free again only
  // once every part that writes it has closed.
  file::DirectoryLock dirLock_;
  BuildInfo buildInfo_;
  std::shared_ptr<meta::Config> config_;
  logger::Logger logger_;
  bool reportingDisabled_ = false;
  std::string tcpAddr_;
  Assembly assembly_;
  sync::ErrorQueue err_;  // errors of the running node, for the run command's error monitor
  const sync::SignalPtr closing_ = sync::makeSignal();

  mutable std::mutex mu_;  // guards states_, reporting_, closed_
  std::vector<PartState> states_;  // one per assembly part
  bool reporting_ = false;         // the usage report task is running
  bool closed_ = false;
  std::thread reporter_;  // started by Open, joined by Close
};

// Creates the meta directory, turns [tls] into the base TLS settings,
// establishes the node identity, fills an empty top-level bind-address, and
// asks `assembly` for the node's parts; without one, ErrAssemblyMissing.
Result<std::unique_ptr<Server>> NewServer(std::shared_ptr<meta::Config> config, const BuildInfo& buildInfo,
                                          const AssemblyFactory& assembly);

}  // namespace korvand::cmd::korvand_meta::run
