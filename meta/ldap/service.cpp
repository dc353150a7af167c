/*
 * Holds the configuration and the optional user cache behind one reader-writer lock, and hands
 * cache additions to a broadcast function through a bounded queue. The queue has a mutex of its
 * own, so offering an entry never waits for the cache. One sender thread takes entries out in
 * order and calls the function, until Close ends its loop and joins it. Installing a function and
 * destroying the service both go through Close first.
 */
#include <mutex>

#include "meta/ldap/service_impl.h"

namespace korvand::meta::ldap {

std::unique_ptr<LDAPService> NewLDAPService(std::unique_ptr<ldapcache::Cache> cache,
                                            std::optional<TLSClientSettings> tls) {
  return std::make_unique<ldapService>(std::move(cache), std::move(tls));
}

ldapService::ldapService(std::unique_ptr<ldapcache::Cache> cache, std::optional<TLSClientSettings> tls)
    : logger_(logger::Logger::nop()), tlsConfig_(std::move(tls)), cache_(std::move(cache)) {}

ldapService::~ldapService() { (void)Close(); }

void ldapService::WithLogger(logger::Logger logger) { logger_ = logger.with({logger::String("service", "ldap")}); }

void ldapService::SetConfig(LDAPConfig config) {
  for (LDAPServerConfig& server : config.Servers) {
    // An unset mode becomes StartTLS, so that dialLDAP upgrades the connection unless the
    // configuration says otherwise.
    if (server.Security.empty()) server.Security = SecurityStartTLS;
  }
  std::unique_lock lock(mu_);
  conf_ = std::move(config);
}

bool ldapService::Enabled() {
  std::shared_lock lock(mu_);
  return conf_.Enabled;
}

// ---- broadcast queue ----

void ldapService::SetRPCBroadcastFunc(BroadcastFunc broadcast) {
  // A second installation replaces the first: its queue is closed and its
  // sender finishes what was queued before the new one starts.
  (void)Close();
  broadcast_ = broadcast;
  {
    std::lock_guard lock(queueMu_);
    queue_.clear();
    queueOpen_ = true;
  }
  sender_ = std::thread([this, broadcast = std::move(broadcast)] { handleBroadcasts(broadcast); });
}

void ldapService::broadcastRPC(uint8_t type, rpc::LDAPCacheAddUserRequest request) {
  {
    std::lock_guard lock(queueMu_);
    if (!queueOpen_ || queue_.size() >= kBroadcastQueueSize) return;
    queue_.push_back({type, std::move(request)});
  }
  queued_.notify_one();
}

void ldapService::handleBroadcasts(BroadcastFunc broadcast) {
  for (;;) {
    broadcastArgs args;
    {
      std::unique_lock lock(queueMu_);
      queued_.wait(lock, [&] { return !queue_.empty() || !queueOpen_; });
      // The wait also ends on Close, and an empty queue at this point can mean only that.
      if (queue_.empty()) return;  // closed
      args = std::move(queue_.front());
      queue_.pop_front();
    }
    // Called without the lock, so a slow send does not hold up broadcastRPC; its entry has already
    // given up its place in the queue.
    broadcast(args.cmd, args.req);
  }
}

Error ldapService::Close() {
  {
    // What is still queued is dropped, as a full queue drops: shutting down
    // waits only for the call in flight.
    std::lock_guard lock(queueMu_);
    queueOpen_ = false;
    queue_.clear();
  }
  queued_.notify_all();
  // Joined after the lock is released, because the sender needs it to see the closed queue. A
  // second Close finds nothing to join.
  if (sender_.joinable()) sender_.join();
  return {};
}

// ---- cache changes from elsewhere ----

void ldapService::MergeUserToCache(const rpc::LDAPCacheAddUserRequest& request) {
  std::unique_lock lock(mu_);
  if (!cache_) return;
  cache_->UpdateUser(request.Username, request.DN, request.BcryptedPassword, request.Roles, request.IsAdmin);
}

void ldapService::PurgeCache() {
  std::unique_lock lock(mu_);
  if (cache_) cache_->Purge();
}

void ldapService::SwapCache(std::unique_ptr<ldapcache::Cache> cache) {
  std::unique_lock lock(mu_);
  cache_ = std::move(cache);
}

}  // namespace korvand::meta::ldap
