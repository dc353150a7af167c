// The route table and the routing of every request.
#include "meta/httpapi/handler.h"

#include <fstream>
#include <mutex>

#include "meta/httpapi/endpoints/fga.h"
#include "meta/httpapi/endpoints/ldap.h"
#include "meta/httpapi/endpoints/membership.h"
#include "meta/httpapi/endpoints/shards.h"
#include "meta/httpapi/endpoints/status.h"
#include "meta/httpapi/endpoints/users.h"
#include "meta/httpapi/middleware.h"
#include "pkg/jsonio/writer.h"
#include "pkg/jwt/jwt.h"
#include "pkg/strconv/strconv.h"

namespace korvand::meta::httpapi {
namespace {

// Matched as a bare prefix by both `ServeHTTP` and `neverBlocks`, so the two must keep agreeing on
// which paths go to the profiler.
constexpr std::string_view kPprofPrefix = "/debug/pprof";

// Linux ends each argument with a NUL byte. Only the last one is dropped here, so the NULs between
// arguments stay as separators. If the file cannot be opened the result is an empty string, hence
// the check before `back()`.
std::string commandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

}  // namespace

// `closing_` exists from construction on, because `Close` and `isClosed` dereference it without a
// null check. The endpoints are set up in the body, once the configuration, logger and logging
// flag that `wrap` reads are in place.
handler::handler(const Config& config, logger::Logger logger)
    : config_(config),
      logger_(std::move(logger)),
      loggingEnabled_(config.Meta->ClusterTracing),
      closing_(sync::makeSignal()) {
  setupMetadataEndpoints();
}

// The constructor is private, so this is the way to get a handler with its client and routes in
// place. If the TLS settings fail to load, `h` is destroyed on return, and its destructor runs
// `Close` on a handler that has neither yet.
Result<std::unique_ptr<handler>> handler::newHandler(const Config& config, logger::Logger logger, iopool::IoPool* io) {
  std::unique_ptr<handler> h(new handler(config, std::move(logger)));
  httpx::ClientOptions options;
  options.timeout = kNodeRequestTimeout;
  if (config.Meta->HTTPSEnabled) {
    auto tls = config.Meta->TLSConfig();
    if (!tls) return fail(tls.error());
    // Held by shared pointer because the callback outlives this function: it travels with the
    // client options and needs the settings whenever it is called.
    auto settings = std::make_shared<HTTPSConfig>(**tls);
    options.tls = [settings](ssl_ctx_st* ctx) {
      if (Error err = settings->configureClient(ctx)) return err;
      // The node presents its own key pair to the nodes it calls.
      if (settings->certificate) return settings->certificate->use(ctx);
      return Error{};
    };
  }
  // `doRequest` dereferences `client_` unchecked, so it has to be filled before the handler is
  // handed out.
  h->client_ = io ? httpx::Client(std::move(options), *io) : httpx::Client(std::move(options));
  h->route();
  return h;
}

// The route table: every exact path with its method, the name the access log
// shows and its endpoint. Paths under kACLPrefix belong to the access-rule
// router; any other GET is the metadata long-poll and any other POST a
// command (ServeHTTP).
void handler::route() {
  const endpoints::StatusRoutes status = endpoints::statusRoutes(*this);
  const MetaNodeRoutes metaNodes = metaNodeRoutes(*this);
  const DataNodeRoutes dataNodes = dataNodeRoutes(*this);
  const UserRoutes users = userRoutes(*this);
  const LDAPRoutes ldap = ldapRoutes(*this);
  const ShardRoutes shards = shardRoutes(*this);
  const struct {
    std::string_view method, path, name;
    httpx::Handler endpoint;
  } table[] = {
      {"GET", "/ping", "ping", status.ping},
      {"GET", "/status", "status", status.status},
      {"GET", "/show-cluster", "show-cluster", status.showCluster},
      {"POST", "/announce", "announce", announceRoute(*this)},
      {"POST", "/join", "join", metaNodes.join},
      {"POST", "/leave", "leave", metaNodes.leave},
      {"POST", "/remove", "remove", metaNodes.remove},
      {"POST", "/add-data", "add-data", dataNodes.add},
      {"POST", "/remove-data", "remove-data", dataNodes.remove},
      {"POST", "/update-data", "update-data", dataNodes.update},
      {"GET", "/user", "user", users.getUser},
      {"POST", "/user", "user", users.postUser},
      {"GET", "/role", "role", users.getRole},
      {"POST", "/role", "role", users.postRole},
      {"GET", "/authorized", "authorized", users.authorized},
      {"POST", "/ldap/v1/config", "ldap-config", ldap.setConfig},
      {"GET", "/ldap/v1/config", "ldap-config", ldap.getConfig},
      {"POST", "/ldap/v1/verify", "ldap-verify", ldap.verify},
      {"POST", "/ldap/v1/cache-purge", "ldap-cache-purge", ldap.purgeCaches},
      {"POST", "/ldap/v1/cache-warm", "ldap-cache-warm", ldap.warmCaches},
      {"GET", "/ldap/v1/cache-warm", "ldap-cache-warm", ldap.warmingStatus},
      {"POST", "/copy-shard", "copy-shard", shards.copy},
      {"POST", "/kill-copy-shard", "copy-shard", shards.killCopy},
      {"POST", "/remove-shard", "remove-shard", shards.remove},
      {"POST", "/truncate-shards", "truncate-shards", shards.truncate},
      {"GET", "/copy-shard-status", "copy-shard-status", shards.copyStatus},
      {"GET", "/show-shards", "show-shards", shards.show},
      {"GET", "/lease", "lease", shards.lease},
      {"POST", "/restore-meta", "restore-meta",
       [this](httpx::Request& r, httpx::ResponseWriter& w) { serveRestoreMeta(r, w); }},
  };
  // The middleware chain is built here, once per route, so whether authentication and the access
  // log take part is settled at registration and not per request.
  for (const auto& route : table) routes_.handle(route.method, route.path, WrapHandler(route.name, route.endpoint));
  // Every other endpoint may wait on the store's writes, Raft, peers or LDAP.
  nonBlockingGets_["/ping"] = status.pingNeverBlocks;
  fga_ = accessRuleRouter(*this);
}

// A path registered without a predicate also loses any earlier one. Otherwise `neverBlocks` would
// go on vouching for the new endpoint with a promise made for another.
void handler::handleGet(std::string_view path, std::string_view name, httpx::Handler endpoint,
                        NeverBlocks neverBlocks) {
  routes_.handle("GET", path, WrapHandler(name, std::move(endpoint)));
  if (neverBlocks) {
    nonBlockingGets_[std::string(path)] = std::move(neverBlocks);
  } else {
    nonBlockingGets_.erase(std::string(path));
  }
}

// Tells the cases apart in the same way as `ServeHTTP` routes them; a change to the routing there
// needs one here. With the access log and authentication off, GET "/status" gives false, as it is
// in the table but not declared non-blocking, while a GET outside the table with "index=7" is a
// long-poll and gives true.
bool handler::neverBlocks(const httpx::Request& r) const {
  if (loggingEnabled_ || r.method != "GET") return false;
  if (auto route = nonBlockingGets_.find(r.path); route != nonBlockingGets_.end()) {
    if (!route->second(r)) return false;
  } else if (r.path.starts_with(kPprofPrefix) || r.path.starts_with(kACLPrefix) ||
             routes_.find(r.method, r.path) != nullptr) {
    return false;
  } else {
    // The long-poll: past index 0 it answers with the state already
    // published or waits holding no thread; index 0 waits for a barrier.
    auto index = strconv::parseUint(r.query().get("index"), 10, 64);
    // An index that does not parse counts as blocking too, which is the cautious answer.
    if (!index || *index == 0) return false;
  }
  return !config_.Meta->AuthEnabled || credentialsCheckedAtOnce(r);
}

void handler::handlePost(std::string_view path, std::string_view name, httpx::Handler endpoint) {
  routes_.handle("POST", path, WrapHandler(name, std::move(endpoint)));
}

httpx::Handler handler::WrapHandler(std::string_view name, httpx::Handler endpoint) {
  return wrap(name, std::move(endpoint), true);
}

// Each step wraps the one before, so the last one added runs first: recovery, access log, request
// ID, version header, gzip, then authentication, authorization and the endpoint. Replies that
// refuse a caller therefore still pass through the outer layers.
httpx::Handler handler::wrap(std::string_view name, httpx::Handler endpoint, bool compress) {
  httpx::Handler h = std::move(endpoint);
  if (config_.Meta->AuthEnabled) {
    h = authenticate(authorize(std::move(h)));
  } else {
    // Without authentication every caller is trusted like an authenticated one.
    h = [next = std::move(h)](httpx::Request& r, httpx::ResponseWriter& w) {
      r.setBodyLimit(kAuthenticatedBodyLimit);
      next(r, w);
    };
  }
  if (compress) h = gzipFilter(std::move(h));
  // The version is read on each request, not captured: routes are wrapped inside `newHandler`,
  // before `setService` can have been called.
  h = versionHeader(std::move(h), [this] { return service_ ? service_->Version() : std::string(); });
  h = requestID(std::move(h));
  if (loggingEnabled_) h = logging(std::move(h), std::string(name), logger_);
  return recovery(std::move(h), std::string(name), logger_);
}

// The order of the tests matters. The profiler and access-rule prefixes are taken before the
// method is looked at, so the access-rule router also sees methods other than GET and POST, which
// are refused with 400 elsewhere.
void handler::ServeHTTP(httpx::Request& r, httpx::ResponseWriter& w) {
  if (r.path.starts_with(kPprofPrefix)) {
    servePprof(r, w);
    return;
  }
  // Held by the request: a deferred reply writes through it later.
  indexWriter& iw = r.hold<indexWriter>(w, stores_.metadata);
  if (r.path.starts_with(kACLPrefix)) {
    if (fga_) {
      fga_(r, iw);
      // A deferred request has no reply yet; writing a status now would settle it before the real
      // answer is known.
      if (!r.deferred()) iw.writeHeader(200);
    } else {
      httpError(Error::message("no access-control routes"), iw, 404);
    }
    return;
  }
  if (r.method == "GET" || r.method == "POST") {
    if (const httpx::Handler* endpoint = routes_.find(r.method, r.path)) {
      (*endpoint)(r, iw);
      // A reply left empty carries the index too: callers wait for it.
      if (!r.deferred()) iw.writeHeader(200);
    } else if (r.method == "GET") {
      // An unknown GET path is not a 404: it lands in the long-poll, just as an unknown POST path
      // lands in the command endpoint.
      snapshot_(r, iw);
    } else {
      exec_(r, iw);
    }
    return;
  }
  httpError(errorf("unsupported method: {}", r.method), iw, 400);
}

// The profiler: command line and index only; the named profiles are not
// collected by this node.
void handler::servePprof(httpx::Request& r, httpx::ResponseWriter& w) {
  // Profiler requests bypass the middleware chain, so the access check has to be made in this
  // function.
  if (!config_.Meta->PprofEnabled) {
    w.writeHeader(404);
    return;
  }
  // The command line shows how the node was started, secrets included.
  if (config_.Meta->AuthEnabled && !profilerAllowed(r, w)) return;
  if (r.path == "/debug/pprof/cmdline") {
    w.header().set("X-Content-Type-Options", "nosniff");
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.write(commandLine());
    return;
  }
  if (r.path == "/debug/pprof" || r.path == "/debug/pprof/") {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.write("cmdline\n");
    return;
  }
  httpx::writeError(w, "Unknown profile", 404);
}

// For a not-leader error `status` is ignored, since the redirect picks its own. Otherwise the
// header fields and status go out before the body.
void handler::jsonError(const Error& err, httpx::ResponseWriter& w, const httpx::Request& r, int status) {
  // A follower's refusal becomes a redirect to the leader.
  if (err.is(ErrNotLeader)) {
    redirectLeader(w, r);
    return;
  }
  if (loggingEnabled_) logger_.info(err.text());
  w.header().add("Content-Type", "application/json");
  w.writeHeader(status);
  jsonio::Writer body;
  body.beginObject().key("error").string(err.text()).endObject();
  w.write(body.str());
}

// The error's text goes to the log only, and only with logging enabled; it is not handed to
// `writeError`.
void handler::httpError(const Error& err, httpx::ResponseWriter& w, int status) {
  if (loggingEnabled_) logger_.info(err.text());
  httpx::writeError(w, "", status);
}

void handler::redirectLeader(httpx::ResponseWriter& w, const httpx::Request& r) {
  std::string leader = stores_.membership ? stores_.membership->leaderHTTP() : std::string();
  // Empty when no membership store is wired or no leader is known. `ErrNoLeader` is not the error
  // that `jsonError` redirects, so the two functions do not call each other in a loop.
  if (leader.empty()) {
    jsonError(ErrNoLeader, w, r, 503);
    return;
  }
  std::string url = std::string(config_.Meta->HTTPSEnabled ? "https" : "http") + "://" + leader + r.rawPath;
  if (!r.rawQuery.empty()) url += "?" + r.rawQuery;
  // Status 307 makes the client repeat the same method and body, which a redirected POST needs.
  httpx::redirect(w, r, url, 307);
}

bool handler::isClosed() const {
  std::shared_lock lock(mu_);
  return closing_->closed();
}

// Signals first, so that waiting work can end, then runs the closers, then joins the gossip
// thread. May be called again, as the destructor does: the closers were swapped out and the thread
// moved away, so a second call finds neither. The gossip thread must not call it, as it would join
// itself.
Error handler::Close() {
  std::vector<std::function<void()>> closers;
  {
    std::unique_lock lock(mu_);
    closing_->close();
    closers.swap(closers_);
  }
  // Outside the lock: a closer may wait for work that takes it.
  for (auto& stop : closers) stop();
  std::thread gossip;
  {
    std::lock_guard lock(gossipMu_);
    // Moved out under the lock so that just one caller gets to join it, and the join itself holds
    // no lock.
    gossip = std::move(gossip_);
  }
  if (gossip.joinable()) gossip.join();
  return {};
}

// Destroying a `std::thread` that is still joinable terminates the process, so the join in `Close`
// is needed here as well.
handler::~handler() { (void)Close(); }

// Closers run in the order they were added. One added after `Close` has taken the list waits for
// the next call, at the latest the destructor's.
void handler::onClose(std::function<void()> stop) {
  std::unique_lock lock(mu_);
  closers_.push_back(std::move(stop));
}

sync::SignalPtr handler::closingSignal() const {
  std::shared_lock lock(mu_);
  return closing_;
}

// `path` must start with a slash, as nothing is put between it and the host.
Result<httpx::ClientResponse> handler::doRequest(std::string_view method, std::string_view host,
                                                 std::string_view path, std::string_view contentType,
                                                 std::string body) {
  httpx::ClientRequest req;
  req.method = std::string(method);
  req.url = std::string(config_.Meta->HTTPSEnabled ? "https" : "http") + "://" + std::string(host) + std::string(path);
  req.header.set("User-Agent", "ZozoruVU Meta Service");
  if (!contentType.empty()) req.header.set("Content-Type", contentType);
  if (config_.Meta->AuthEnabled) {
    // A fresh token is signed for each request and expires after 60 seconds: at second 1000 the
    // claim reads 1060. The clocks of the nodes must therefore roughly agree.
    int64_t exp = now().unixSeconds() + 60;
    auto token = jwt::sign("HS512", R"({"exp":)" + std::to_string(exp) + R"(,"username":""})",
                           config_.Meta->InternalSharedSecret);
    if (!token) return fail(token.error());
    req.header.set("Authorization", "Bearer " + *token);
  }
  req.body = std::move(body);
  // The client is copied under the lock and used outside it; a slow peer would otherwise hold
  // `mu_` for the whole request and stall whoever needs it exclusively.
  httpx::Client client = [this] {
    std::shared_lock lock(mu_);
    return *client_;
  }();
  return client.send(std::move(req));
}

Result<httpx::ClientResponse> handler::postform(std::string_view host, std::string_view path,
                                                const httpx::Values& form) {
  return doRequest("POST", host, path, "application/x-www-form-urlencoded", form.encode());
}

// Replaces any entry with the same TCP address without comparing the two, so a caller that cares
// which is newer must decide beforehand.
void handler::storeAnnouncement(const Announcement& announcement) {
  std::unique_lock lock(mu_);
  announcements_[announcement.TCPAddr] = announcement;
}

}  // namespace korvand::meta::httpapi
