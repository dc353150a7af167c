#include "cmd/korvand-meta/assembly/assembly.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/context.hpp>

#include "cmd/korvand-meta/assembly/store_view.h"
#include "meta/client/client.h"
#include "meta/ldap/service.h"
#include "pkg/iopool/iopool.h"
#include "tcp/conn.h"
#include "tcp/line_logger.h"
#include "tcp/listen.h"
#include "tcp/mux.h"

namespace korvand::cmd::korvand_meta::assembly {
namespace {

namespace asio = boost::asio;

// How long closing waits for the multiplexer's accept loop to end.
constexpr auto kMuxCloseLimit = std::chrono::seconds(10);

// Everything the parts share. Members are declared in the order they must
// outlive one another: the network threads last of all.
struct NodeParts {
  explicit NodeParts(run::Server& s) : server(s) {}

  run::Server& server;
  iopool::IoPool io{static_cast<int>(std::max(2u, std::thread::hardware_concurrency() / 2))};
  std::unique_ptr<asio::ssl::context> tls;  // the cluster port's, with HTTPS on
  tcp::MuxPtr mux;
  sync::SignalPtr muxDone = sync::makeSignal();  // closed when the accept loop ended
  std::unique_ptr<meta::ldap::LDAPService> ldap;
  std::unique_ptr<httpapi::Service> service;
  std::shared_ptr<meta::client::Client> client;  // the node's own meta client
  std::thread forwarder;  // hands the service's errors to the server
  sync::SignalPtr stopForwarding = sync::makeSignal();
};

Error openListener(NodeParts& node) {
  run::Server& server = node.server;
  const meta::MetaConfig& meta = *server.config().Meta;
  if (meta.HTTPSEnabled) {
    auto https = meta.TLSConfig();
    if (!https) return https.error();
    node.tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    if (*https) {
      if (Error err = (*https)->configureServer(node.tls->native_handle())) return err;
    }
  }
  auto acceptor = tcp::listenTCP(node.io.executor(), server.BindAddress);
  if (!acceptor) {
    if (node.tls) return acceptor.error();
    return errorf("listen: {}", acceptor.error());
  }
  boost::system::error_code ec;
  server.logger().info("Listening on TCP: " + tcp::formatEndpoint(acceptor->local_endpoint(ec)));

  node.mux = tcp::NewMux();
  node.mux->setTimeout(std::chrono::seconds(30));
  node.mux->setLogger(tcp::LineLogger("[tcp] "));
  asio::co_spawn(node.io.executor(), node.mux->serve(std::move(*acceptor), node.tls.get()),
                 [log = server.logger(), done = node.muxDone](std::exception_ptr, Error err) {
                   if (err) log.error("TCP MUX server failed: %v", {logger::Err(err)});
                   done->close();
                 });
  return {};
}

Error closeListener(NodeParts& node) {
  if (!node.mux) return {};
  node.mux->closeListener();
  (void)node.muxDone->wait_for(kMuxCloseLimit);
  return {};
}

Error openService(NodeParts& node) {
  httpapi::Service& service = *node.service;
  service.RaftListener = node.mux->listen(kRaftHeaderByte);
  service.io = &node.io;
  service.newStore = [&node](const httpapi::StoreParts& parts) -> std::unique_ptr<httpapi::ServiceStore> {
    auto store = std::make_unique<Store>(*parts.config, parts.remoteHTTPAddr, parts.remoteRaftAddr,
                                         parts.dataNodeRPC.get());
    store->setLogger(parts.logger);
    store->setLDAPService(parts.ldapService);
    store->setNetwork(node.io.executor());
    return std::make_unique<ServiceStoreView>(std::move(store));
  };
  if (Error err = service.Open()) return errorf("open meta service: {}", err);
  return {};
}

Error closeService(NodeParts& node) {
  Error ignored = node.service->Close();
  (void)ignored;
  return {};
}

Error startForwarding(NodeParts& node) {
  node.forwarder = std::thread([&node] {
    while (auto err = node.service->Err().receive()) {
      if (!node.server.forwardError(*err, *node.stopForwarding)) break;
    }
  });
  node.server.MetaServiceReady->close();
  return {};
}

Error stopForwarding(NodeParts& node) {
  node.stopForwarding->close();
  // The queue is closed by the service, which closes after this part.
  if (node.forwarder.joinable()) {
    node.service->Err().close();
    node.forwarder.join();
  }
  return {};
}

// The node's own meta client: it reads the metadata from this node, so its
// open waits until the node has a Raft leader.
meta::client::AuthInfo internalCredentials(const meta::MetaConfig& meta) {
  if (!meta.AuthEnabled) return {};
  return {meta::client::AuthType::Bearer, "", "", meta.InternalSharedSecret};
}

Error openMetaClient(NodeParts& node) {
  const meta::MetaConfig& meta = *node.server.config().Meta;
  meta::client::Client& client = *node.client;
  if (Error err = client.SetMetaServers({node.service->HTTPAddr()})) return err;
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
  client.SetHTTPClient(std::move(options));
  client.SetAuthInfo(internalCredentials(meta));
  return client.Open();
}

Error closeMetaClient(NodeParts& node) {
  Error ignored = node.client->Close();
  (void)ignored;
  return {};
}

}  // namespace

Result<run::Assembly> assembleNode(run::Server& server) {
  auto node = std::make_shared<NodeParts>(server);
  const meta::Config& config = server.config();
  if (config.Meta->LDAPAllowed) node->ldap = meta::ldap::NewLDAPService(nullptr, std::nullopt);

  auto service = httpapi::Service::NewService(config);
  if (!service) return fail(service.error());
  node->service = std::move(*service);
  node->service->SetVersion(server.buildInfo().Version);
  node->service->LDAPService = node->ldap.get();

  // The node's own client keeps no state file and logs nothing: it never
  // outlives the node, and what it would log the node logs itself.
  node->client = meta::client::Client::NewClient(*config.Meta, node->ldap.get(), server.MetaClientTCPAddr());
  node->client->SetAuthInfo(internalCredentials(*config.Meta));

  run::Assembly assembly;
  auto part = [&](std::string name, Error (*open)(NodeParts&), Error (*close)(NodeParts&)) {
    assembly.parts.push_back(run::ServerPart{std::move(name), [node, open] { return open(*node); },
                                             [node, close] { return close(*node); }});
  };
  part("cluster listener", openListener, closeListener);
  part("meta service", openService, closeService);
  part("error forwarder", startForwarding, stopForwarding);
  part("meta client", openMetaClient, closeMetaClient);

  assembly.metadata = [node]() -> run::MetadataFacts {
    httpapi::handler* h = node->service->Handler();
    store::DataPtr data = h && h->store() ? h->store()->snapshot() : nullptr;
    if (!data) return {};
    return {data->ClusterID, static_cast<int64_t>(data->Databases.size())};
  };
  assembly.withLogger = [node](const logger::Logger& log) {
    node->service->WithLogger(log);
    if (node->ldap) node->ldap->WithLogger(log);
  };
  return assembly;
}

}  // namespace korvand::cmd::korvand_meta::assembly
