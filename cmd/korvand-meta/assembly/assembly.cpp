#include "cmd/korvand-meta/assembly/assembly.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/context.hpp>

#include "logger/line_logger.h"
#include "meta/client/client.h"
#include "meta/consensus/transport.h"
#include "meta/httpapi/service.h"
#include "meta/ldap/service.h"
#include "meta/store/store.h"
#include "pkg/addr/addr.h"
#include "pkg/addr/listen.h"
#include "pkg/httpx/server.h"
#include "pkg/iopool/iopool.h"
#include "pkg/tlsconfig/tlsconfig.h"
#include "rpc/pool.h"
#include "tcp/conn.h"
#include "tcp/mux.h"
#include "tcp/socket_conn.h"

namespace korvand::cmd::korvand_meta::assembly {
namespace {

namespace asio = boost::asio;

// How long closing waits for the multiplexer's accept loop to end.
constexpr auto kMuxCloseLimit = std::chrono::seconds(10);

// The node's own meta client refreshes its copy at most this often. What it
// serves after Open (the server list, its node ID) changes only with
// membership, while a refresh costs the node an encoding of the whole state
// and the client its fetch and decoding: about 70 ms of a processor at
// 50,000 databases. Unpaced, a stream of writes kept a thread per node
// decoding one full state per index; once a second still took about a
// quarter of the nodes' processor time under such a stream.
constexpr auto kOwnClientPollInterval = std::chrono::seconds(10);

// Everything the parts share. Members are declared in the order they must
// outlive one another: the network threads last of all, the HTTP server
// (whose destruction waits for the requests in flight, which use the
// handler, the store and the pool) first.
struct NodeParts {
  explicit NodeParts(run::Server& s) : server(s) {}

  run::Server& server;
  logger::Logger log;  // with service "meta"
  iopool::IoPool io{static_cast<int>(std::max(2u, std::thread::hardware_concurrency() / 2))};

  // cluster listener
  std::unique_ptr<asio::ssl::context> tls;  // the cluster port's, with HTTPS on
  tcp::MuxPtr mux;
  sync::SignalPtr muxDone = sync::makeSignal();  // closed when the accept loop ended
  std::string raftAddr;  // [meta] bind-address with the port it was given

  std::unique_ptr<meta::ldap::LDAPService> ldap;
  std::string httpAddr;  // [meta] http-bind-address with the port it was given
  std::shared_ptr<rpc::ConnPool> rpc;
  std::unique_ptr<meta::store::Store> store;
  std::unique_ptr<meta::httpapi::Service> service;
  std::shared_ptr<meta::client::Client> client;  // the node's own meta client

  // HTTP server: a failure to accept is handed to the server's error reader
  // by a thread of its own, never by the network thread that saw it.
  std::mutex forwarderMu;  // guards forwarder
  std::thread forwarder;
  sync::SignalPtr stopForwarding = sync::makeSignal();
  std::unique_ptr<httpx::Server> http;
};

const meta::MetaConfig& metaConfig(NodeParts& node) { return *node.server.config().Meta; }

// ---- cluster listener: the TCP port and its multiplexer (Raft on byte 8) ----

Error openClusterListener(NodeParts& node) {
  run::Server& server = node.server;
  const meta::MetaConfig& meta = metaConfig(node);
  if (meta.HTTPSEnabled) {
    auto https = meta.TLSConfig();
    if (!https) return https.error();
    node.tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    if (*https) {
      if (Error err = (*https)->configureServer(node.tls->native_handle())) return err;
    }
  }
  auto acceptor = addr::listenTCP(node.io.executor(), server.BindAddress);
  if (!acceptor) {
    if (node.tls) return acceptor.error();
    return errorf("listen: {}", acceptor.error());
  }
  boost::system::error_code ec;
  std::string bound = tcp::formatEndpoint(acceptor->local_endpoint(ec));
  server.logger().info("Listening on TCP: " + bound);
  node.raftAddr = meta.BindAddress;
  if (addr::IsDynamicPort(node.raftAddr)) {
    auto fixed = addr::ActualPort(bound, node.raftAddr);
    if (!fixed) return fixed.error();
    node.raftAddr = *fixed;
  }

  node.mux = tcp::NewMux();
  node.mux->setTimeout(std::chrono::seconds(30));
  node.mux->setLogger(logger::LineLogger("[tcp] "));
  asio::co_spawn(node.io.executor(), node.mux->serve(std::move(*acceptor), node.tls.get()),
                 [log = server.logger(), done = node.muxDone](std::exception_ptr, Error err) {
                   if (err) log.error("TCP MUX server failed: %v", {logger::Err(err)});
                   done->close();
                 });
  return {};
}

Error closeClusterListener(NodeParts& node) {
  if (!node.mux) return {};
  node.mux->closeListener();
  if (!node.muxDone->wait_for(kMuxCloseLimit)) return Error::message("the cluster port's accept loop did not end");
  return {};
}

// ---- HTTP listener: bound first, so that the store records its port ----

Error listenHTTP(NodeParts& node) {
  const meta::MetaConfig& meta = metaConfig(node);
  node.log.info("Starting meta service");
  if (meta.AuthEnabled && meta.InternalSharedSecret.empty()) {
    return Error::message("internal-shared-secret is blank and must be set in config when auth is enabled");
  }
  auto options = meta::httpapi::serverOptions(node.server.config(), node.log);
  if (!options) return options.error();
  options->runsInline = [&node](const httpx::Request& r) { return node.service->Handler()->neverBlocks(r); };
  // Nothing is accepted before the handler exists: serving starts last.
  node.http = std::make_unique<httpx::Server>(
      [&node](httpx::Request& r, httpx::ResponseWriter& w) { node.service->Handler()->ServeHTTP(r, w); },
      std::move(*options));
  if (Error err = node.http->listen(meta.HTTPBindAddress)) return err;
  std::string bound = node.http->boundAddress();
  node.log.info("Listening on HTTP", {logger::String("addr", bound), logger::Bool("https", meta.HTTPSEnabled)});
  node.httpAddr = meta.HTTPBindAddress;
  if (addr::IsDynamicPort(node.httpAddr)) {
    auto fixed = addr::ActualPort(bound, node.httpAddr);
    if (!fixed) return fixed.error();
    node.httpAddr = *fixed;
  }
  return {};
}

Error closeHTTPListener(NodeParts& node) { return node.http ? node.http->closeListener() : Error{}; }

// ---- RPC pool towards the data nodes ----

Error openRPCPool(NodeParts& node) {
  const meta::MetaConfig& meta = metaConfig(node);
  auto https = meta.TLSConfig();
  if (!https) return https.error();
  rpc::TLSSetup base;
  if (*https) {
    base = [settings = (*https)->base](asio::ssl::context& ctx) {
      ctx.set_default_verify_paths();
      return tlsconfig::configure(ctx.native_handle(), settings);
    };
  }
  node.rpc = rpc::NewPool(node.io, {rpc::WithTLS(base, meta.DataAPIUseTLS, meta.DataAPIInsecureTLS)});
  return {};
}

Error closeRPCPool(NodeParts& node) {
  if (node.rpc) node.rpc->Close();
  return {};
}

// ---- meta store with Raft: returns once the node has a leader or joined ----

Error openStore(NodeParts& node) {
  const meta::MetaConfig& meta = metaConfig(node);
  node.store = std::make_unique<meta::store::Store>(node.server.config(), meta::httpapi::remoteAddress(meta, node.httpAddr),
                                                    meta::httpapi::remoteAddress(meta, node.raftAddr), node.rpc.get());
  node.store->setLogger(node.log);
  node.store->setLDAPService(node.ldap.get());
  node.store->setNetwork(node.io.executor());
  return node.store->open(meta::consensus::makeMuxRaftListener(node.mux->listen(kRaftHeaderByte)));
}

Error closeStore(NodeParts& node) { return node.store ? node.store->close() : Error{}; }

// ---- meta handler with gossip ----

Error openHandler(NodeParts& node) {
  const meta::MetaConfig& meta = metaConfig(node);
  return node.service->Open({meta::store::Stores::of(*node.store), node.rpc.get(), node.ldap.get(),
                             meta::httpapi::remoteAddress(meta, node.httpAddr),
                             meta::httpapi::remoteAddress(meta, node.raftAddr), &node.io});
}

Error closeHandler(NodeParts& node) { return node.service->Close(); }

// ---- HTTP serving ----

Error serveHTTP(NodeParts& node) {
  node.http->start([&node](Error err) {
    std::lock_guard lock(node.forwarderMu);
    node.forwarder = std::thread([&node, err = errorf("listener failed: addr={}, err={}", node.http->boundAddress(), err)] {
      (void)node.server.forwardError(err, *node.stopForwarding);
    });
  });
  node.server.MetaServiceReady->close();
  return {};
}

Error stopServing(NodeParts& node) {
  Error err = node.http->closeListener();
  node.stopForwarding->close();
  std::thread forwarder;
  {
    std::lock_guard lock(node.forwarderMu);
    forwarder = std::move(node.forwarder);
  }
  if (forwarder.joinable()) forwarder.join();
  return err;
}

// ---- the node's own meta client: it reads the metadata from this node ----

meta::client::AuthInfo internalCredentials(const meta::MetaConfig& meta) {
  if (!meta.AuthEnabled) return {};
  return {meta::client::AuthType::Bearer, "", "", meta.InternalSharedSecret};
}

Error openMetaClient(NodeParts& node) {
  const meta::MetaConfig& meta = metaConfig(node);
  meta::client::Client& client = *node.client;
  if (Error err = client.SetMetaServers({node.httpAddr})) return err;
  client.SetTLS(meta.HTTPSEnabled);
  httpx::ClientOptions options;
  if (meta.HTTPSEnabled) {
    auto tls = meta.TLSConfig();
    if (!tls) return tls.error();
    if (*tls) {
      auto settings = std::make_shared<meta::HTTPSConfig>(**tls);
      options.tls = [settings](ssl_ctx_st* ctx) { return settings->configureClient(ctx); };
    }
  }
  client.SetHTTPClient(std::move(options), &node.io);
  client.SetAuthInfo(internalCredentials(meta));
  return client.Open();
}

Error closeMetaClient(NodeParts& node) { return node.client->Close(); }

// The parts of the meta service report their failure to open as its own.
template <Error (*open)(NodeParts&)>
Error metaServicePart(NodeParts& node) {
  if (Error err = open(node)) return errorf("open meta service: {}", err);
  return {};
}

}  // namespace

// Threads of a running node: what runs each, who owns it and who stops it.
// A member of three, idle, with the usage report on, shows 37 on 15 cores.
// I/O contexts:
// - `NodeParts::io`, the node's pool (max(2, cores / 2) threads): the
//   cluster port's multiplexer, Raft's transport, the RPC pool and the
//   calls that ask the data nodes, and the HTTP clients of the handler, of
//   the node's own meta client and of the usage report. Owned here, stopped
//   last, when the parts are gone.
// - Raft's loop: one thread running libraft and its timers, owned by the
//   store's Raft state and joined when the store closes.
// - the HTTP server (`NodeParts::http`): its network threads (two), and the
//   workers that run the handlers (16, more while all are busy, up to 512,
//   the extra ones leaving once idle); joined when the server goes.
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
// - the run command's error monitor and the server's usage report, joined
//   by their closes; the main thread, which waits for signals, and at
//   shutdown the entry point's closer.
Result<run::Assembly> assembleNode(run::Server& server) {
  auto node = std::make_shared<NodeParts>(server);
  const meta::Config& config = server.config();
  if (config.Meta->LDAPAllowed) node->ldap = meta::ldap::NewLDAPService(nullptr, std::nullopt);
  node->service = std::make_unique<meta::httpapi::Service>(config);
  node->service->SetVersion(server.buildInfo().Version);
  // The node's own client keeps no state file and logs nothing: it never
  // outlives the node, and what it would log the node logs itself. It is
  // given no LDAP service: the store hands the node's service its settings
  // as it applies them, where this client's paced copy could hand over
  // settings up to an interval old.
  node->client = meta::client::Client::NewClient(*config.Meta, nullptr, server.MetaClientTCPAddr());
  node->client->SetAuthInfo(internalCredentials(*config.Meta));
  node->client->SetMinPollInterval(kOwnClientPollInterval);

  // Opened in this order, closed in reverse.
  run::Assembly assembly;
  auto part = [&](std::string name, Error (*open)(NodeParts&), Error (*close)(NodeParts&)) {
    assembly.parts.push_back(run::ServerPart{std::move(name), [node, open] { return open(*node); },
                                             [node, close] { return close(*node); }});
  };
  part("cluster listener", openClusterListener, closeClusterListener);
  part("HTTP listener", metaServicePart<listenHTTP>, closeHTTPListener);
  part("RPC pool", metaServicePart<openRPCPool>, closeRPCPool);
  part("meta store", metaServicePart<openStore>, closeStore);
  part("meta handler", metaServicePart<openHandler>, closeHandler);
  part("HTTP server", serveHTTP, stopServing);
  part("meta client", openMetaClient, closeMetaClient);

  assembly.io = &node->io;
  assembly.metadata = [node]() -> run::MetadataFacts {
    meta::store::DataPtr data = node->store ? node->store->snapshot() : nullptr;
    if (!data) return {};
    return {data->ClusterID, static_cast<int64_t>(data->Databases.size())};
  };
  assembly.withLogger = [node](const logger::Logger& log) {
    node->log = log.with({logger::String("service", "meta")});
    node->service->WithLogger(log);
    if (node->ldap) node->ldap->WithLogger(log);
  };
  return assembly;
}

}  // namespace korvand::cmd::korvand_meta::assembly
