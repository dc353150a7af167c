// handler: the meta node's HTTP API. Every request enters `ServeHTTP`, which
// routes it by path prefix, method and exact path to one endpoint and runs
// the endpoint inside the middleware chain of `WrapHandler`: recovery, the
// access log, request IDs, the version header, gzip and, with
// authentication on, `authenticate` and `authorize`. Every reply but the
// profiler's carries the store's applied index. The route table
// (`route`, in handler.cpp) names every path and its endpoint; endpoints
// share the error replies, the leader redirect, the closing signal and the
// node-to-node client kept here.
//
// Built and wired by the meta service before serving starts; afterwards
// every member may be called from any request thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logger/logger.h"
#include "meta/config.h"
#include "meta/httpapi/announcement.h"
#include "meta/httpapi/verified_tokens.h"
#include "meta/ldap/service.h"
#include "meta/store/interfaces.h"
#include "pkg/errors/errors.h"
#include "pkg/httpx/client.h"
#include "pkg/httpx/header.h"
#include "pkg/httpx/http.h"
#include "pkg/httpx/router.h"
#include "pkg/jwt/key_lookup.h"
#include "pkg/sync/signal.h"
#include "pkg/timeutil/time.h"

namespace korvand::iopool {
class IoPool;
}
namespace korvand::rpc {
class ConnPool;
}

namespace korvand::meta::httpapi {

class SnapshotPublisher;

// Every path under it belongs to the access-rule sub-router.
inline constexpr std::string_view kACLPrefix = "/zozoruvu/v2/acl";

inline const ErrorDef ErrNoLeader{"no leader"};
inline const ErrorDef ErrNoStore{"no store set, cannot begin gossiping"};
inline const ErrorDef ErrRestoreInProgress{"a metadata restore is already in progress: try again when it has ended"};

// Request bodies: callers that proved who they are may send more.
inline constexpr uint64_t kUnauthenticatedBodyLimit = httpx::kDefaultBodyLimit;
inline constexpr uint64_t kAuthenticatedBodyLimit = uint64_t{64} << 20;
// Requests to other nodes never wait longer than this.
inline constexpr std::chrono::seconds kNodeRequestTimeout{30};

// The package clock: the access log, recovery and gossip read the time here,
// so that tests can fix it; an empty clock puts the wall clock back.
timeutil::Time now();
void setClock(std::function<timeutil::Time()> clock);

// What the handler asks of the meta service that owns it.
class ServiceView {
 public:
  virtual ~ServiceView() = default;
  virtual std::string RemoteHTTPAddr() const = 0;
  virtual std::string RemoteRaftAddr() const = 0;
  virtual std::string Version() const = 0;
};

// Who sent a request: `Method` 0 is a user name and password, 1 a bearer token.
struct credentials {
  int Method = 0;
  std::string Username;
  std::string Password;
  std::string Token;
};

inline const ErrorDef ErrNoCredentials{"unable to parse authentication credentials"};

// Credentials from the "Authorization" header (a bearer token, verified
// through `keyLookup`, or basic credentials) or the query's "u" and "p". A
// token found in `verified` is not checked again; one that passes is added.
Result<credentials> parseCredentials(const httpx::Request& r, const jwt::KeyLookup& keyLookup,
                                     VerifiedTokens* verified = nullptr);
// The first-administrator rule: only POST "/user" creating a user with
// exactly the administrator set at cluster scope passes.
Error verifyCreatingAdmin(httpx::Request& r);

// Of a request to a route, whether its endpoint never blocks.
using NeverBlocks = std::function<bool(const httpx::Request&)>;

class handler {
 public:
  // The handler's HTTP client runs on `io` when given, else on a thread of its own.
  static Result<std::unique_ptr<handler>> newHandler(const Config& config, logger::Logger logger,
                                                     iopool::IoPool* io = nullptr);
  ~handler();  // closes

  void ServeHTTP(httpx::Request& r, httpx::ResponseWriter& w);
  // Whether the request, as its header stands, is answered without waiting
  // on a disk, a commit, a peer, LDAP or a lock held for long, all the way
  // through the middleware: the server may then run it on a network thread
  // (httpx::ServerOptions::runsInline). Only routes declared so and the
  // metadata long-poll past index 0 qualify, only with the access log
  // (writes to its sink) off, and with authentication on only when
  // `credentialsCheckedAtOnce`.
  bool neverBlocks(const httpx::Request& r) const;
  // The endpoint inside the middleware chain; the route name is carried only.
  httpx::Handler WrapHandler(std::string_view name, httpx::Handler endpoint);

  void jsonError(const Error& err, httpx::ResponseWriter& w, const httpx::Request& r, int status);
  void httpError(const Error& err, httpx::ResponseWriter& w, int status);
  void redirectLeader(httpx::ResponseWriter& w, const httpx::Request& r);

  bool isClosed() const;
  Error Close();
  // The closing signal, for endpoints that wait.
  sync::SignalPtr closingSignal() const;

  // A request to another node ("host:port") carrying the internal token when
  // authentication is on.
  Result<httpx::ClientResponse> doRequest(std::string_view method, std::string_view host, std::string_view path,
                                          std::string_view contentType, std::string body);
  Result<httpx::ClientResponse> postform(std::string_view host, std::string_view path, const httpx::Values& form);
  Error startGossiping();

  // ---- liveness announcements (endpoints/gossip.cpp) ----
  // Decodes one announcement, checks it and merges it, with the table it
  // carries, into this node's table; returns it as stored.
  Result<Announcement> mergeAnnouncements(std::string_view body);
  // One exchange with another meta node picked at random.
  Error gossipAnnouncements();
  // This node's own announcement carrying the whole table, as JSON.
  std::string ownAnnouncementJSON() const;
  // The entries for which `keep` holds, copied out under the read lock.
  Announcements announcements(const std::function<bool(const Announcement&)>& keep = {}) const;
  // Stores one entry under its TCP address, as it is.
  void storeAnnouncement(const Announcement& announcement);

  // The bearer-token key: `shared-secret` for tokens naming a user, the
  // internal secret for the internal token.
  Result<std::string> jwtKeyLookup(const jwt::Token& token) const;
  httpx::Handler authenticate(httpx::Handler next);
  httpx::Handler authorize(httpx::Handler next);

  // ---- wiring, before serving starts ----
  void setService(ServiceView* service) { service_ = service; }
  // The store's endpoint groups; a test wires only those its routes use.
  void setStores(const store::Stores& stores) { stores_ = stores; }
  void setDataNodeRPC(rpc::ConnPool* pool) { dataNodeRPC_ = pool; }
  void setLDAPService(ldap::LDAPService* ldap) { ldapService_ = ldap; }
  // Route table entries, and the endpoints that GET and POST paths outside
  // the table reach (the snapshot long-poll, the command endpoint).
  // `neverBlocks`, when set, tells of a request to that GET path whether
  // its endpoint answers without waiting on anything (see `neverBlocks`).
  void handleGet(std::string_view path, std::string_view name, httpx::Handler endpoint,
                 NeverBlocks neverBlocks = {});
  void handlePost(std::string_view path, std::string_view name, httpx::Handler endpoint);
  void setSnapshotEndpoint(httpx::Handler endpoint) { snapshot_ = wrap("snapshot", std::move(endpoint), false); }
  void setExecEndpoint(httpx::Handler endpoint) { exec_ = WrapHandler("execute", std::move(endpoint)); }

  const Config& config() const { return config_; }
  const logger::Logger& logger() const { return logger_; }
  const store::Stores& stores() const { return stores_; }
  rpc::ConnPool* dataNodeRPC() const { return dataNodeRPC_; }
  ServiceView* service() const { return service_; }
  ldap::LDAPService* ldapService() const { return ldapService_; }
  // LDAP answers for authentication when the node has it and it is enabled.
  bool ldapEnabled() const;
  // Runs at `Close`, after the closing signal: endpoints that start
  // background work stop and join it here, before the store goes away.
  void onClose(std::function<void()> stop);

  // ---- the metadata itself: commands, the long-poll, restore ----
  void serveExec(httpx::Request& r, httpx::ResponseWriter& w);
  // Waits, holding no thread, until the metadata passes the query's "index".
  void serveSnapshot(httpx::Request& r, httpx::ResponseWriter& w);
  void serveRestoreMeta(httpx::Request& r, httpx::ResponseWriter& w);
  // Test seam: how the long-poll encodes a state (by default the store's
  // own encoding); each state is encoded once however many long-polls it
  // answers. Set before the first long-poll.
  using SnapshotEncoder = std::function<Result<std::string>(const Data&)>;
  void setSnapshotEncoder(SnapshotEncoder encode) { encodeSnapshot_ = std::move(encode); }

 private:
  handler(const Config& config, logger::Logger logger);

  void servePprof(httpx::Request& r, httpx::ResponseWriter& w);
  // The long-poll and the command endpoint, with the snapshot cache.
  void setupMetadataEndpoints();
  // The endpoint inside the middleware chain; `compress` false leaves gzip
  // to an endpoint that compresses its replies itself.
  httpx::Handler wrap(std::string_view name, httpx::Handler endpoint, bool compress);
  // Answers a long-poll with the first published state past `index`, or
  // defers until there is one.
  void answerSnapshot(httpx::Request& r, httpx::ResponseWriter& w, uint64_t index, bool gzip);
  SnapshotPublisher& snapshotPublisher();
  // Fills the route table (handler.cpp).
  void route();
  // This node's own announcement carrying the whole table; called with `mu_` held.
  Announcement ownAnnouncementLocked() const;
  // Computed from the current users and roles, never from a cached flag.
  bool adminExists() const;
  // Whether checking the request's credentials waits on nothing: no slow
  // password hash (bcrypt takes tens of milliseconds) and no directory.
  bool credentialsCheckedAtOnce(const httpx::Request& r) const;
  // The permissions a route asks of the caller, or the reply already sent.
  std::optional<ScopedPermissions> routePermissions(httpx::Request& r, httpx::ResponseWriter& w,
                                                    const credentials& creds);
  void authorizeRequest(httpx::Request& r, httpx::ResponseWriter& w, const httpx::Handler& next);
  void authenticateRequest(httpx::Request& r, httpx::ResponseWriter& w, const httpx::Handler& next);
  // Why parsed credentials do not prove who the caller is (answered 401), or none.
  Error verifyCredentials(const credentials& creds) const;
  // Whether `user` holds every permission of `permissions`, through LDAP when it is on.
  bool holdsPermissions(const std::string& user, const ScopedPermissions& permissions) const;
  // With authentication on, only an administrator or the internal token may
  // profile the node; anyone else is answered here (401 or 403).
  bool profilerAllowed(const httpx::Request& r, httpx::ResponseWriter& w);

  Config config_;
  logger::Logger logger_;
  bool loggingEnabled_ = false;  // [meta] cluster-tracing
  ServiceView* service_ = nullptr;
  httpx::Handler fga_;
  store::Stores stores_;
  rpc::ConnPool* dataNodeRPC_ = nullptr;
  ldap::LDAPService* ldapService_ = nullptr;

  mutable std::shared_mutex mu_;  // guards closing_, closers_, client_ and announcements_
  sync::SignalPtr closing_;
  std::vector<std::function<void()>> closers_;
  std::optional<httpx::Client> client_;  // set by newHandler
  Announcements announcements_;

  std::mutex gossipMu_;  // guards gossip_
  std::thread gossip_;   // the gossip task; ends with closing_ and is joined by Close

  VerifiedTokens verifiedTokens_;
  httpx::ExactRouter routes_;
  std::map<std::string, NeverBlocks, std::less<>> nonBlockingGets_;  // by path; filled with routes_
  httpx::Handler snapshot_;
  httpx::Handler exec_;
  // A restore is running: its body, by far the largest the node takes, and
  // the whole metadata it imports are held once, never side by side.
  std::atomic<bool> restoring_{false};
  std::mutex snapshotsMu_;  // guards snapshots_
  std::shared_ptr<SnapshotPublisher> snapshots_;  // made with the first long-poll
  // snapshots_ once made, read without the lock: each long-poll of a burst
  // asks for it.
  std::atomic<SnapshotPublisher*> publisher_{nullptr};
  SnapshotEncoder encodeSnapshot_;
};

}  // namespace korvand::meta::httpapi
