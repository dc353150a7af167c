// Liveness gossip: nodes post their announcements to "/announce"; each meta
// node keeps a table of what it heard and, every `gossip-frequency`, posts
// its own announcement with the whole table to one other meta node picked at
// random, merging the table that comes back. Nothing of it is stored or
// replicated: a node that stops announcing ages out of every table.
//
// The gossip task is one thread owned by the handler: it waits on the
// closing signal between exchanges, every request it makes is bounded by the
// node-to-node client's time limit, and `handler::Close` joins it.
#include <chrono>
#include <mutex>
#include <random>

#include "meta/httpapi/endpoints/membership.h"
#include "meta/httpapi/handler.h"
#include "pkg/jsonio/reader.h"

namespace korvand::meta::httpapi {
namespace {

const ErrorDef ErrOwnAddress{"Cannot accept announcement with our addr"};

// The process's source for picking a gossip peer; not for secrets.
size_t randomIndex(size_t n) {
  static std::mutex mu;  // guards engine
  static std::mt19937_64 engine(static_cast<uint64_t>(timeutil::Time::now().unixNanos()));
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<size_t>(0, n - 1)(engine);
}

void serveAnnounce(handler& h, httpx::Request& r, httpx::ResponseWriter& w) {
  w.header().add("Content-Type", "application/json");
  if (h.isClosed()) return h.jsonError(ErrServerClosed, w, r, 503);
  auto body = r.body();
  if (!body) return h.jsonError(body.error(), w, r, 400);
  auto merged = h.mergeAnnouncements(*body);
  if (!merged) return h.jsonError(merged.error(), w, r, 400);
  if (merged->NodeType != "meta") return w.writeHeader(204);
  // A meta node gets our side of the exchange in return.
  w.writeHeader(200);
  w.write(h.ownAnnouncementJSON() + "\n");
}

}  // namespace

Announcement handler::ownAnnouncementLocked() const {
  Announcement own;
  if (service_ != nullptr) {
    own.TCPAddr = service_->RemoteRaftAddr();
    own.HTTPAddr = service_->RemoteHTTPAddr();
    own.Version = service_->Version();
  }
  own.NodeType = "meta";
  if (!announcements_.empty()) {
    own.HasContext = true;
    own.Gossip = std::make_shared<const Announcements>(announcements_);
  }
  return own;
}

std::string handler::ownAnnouncementJSON() const {
  std::shared_lock lock(mu_);
  return ownAnnouncementLocked().MarshalJSON();
}

Announcements handler::announcements(const std::function<bool(const Announcement&)>& keep) const {
  std::shared_lock lock(mu_);
  return Filter(announcements_, keep);
}

Result<Announcement> handler::mergeAnnouncements(std::string_view body) {
  Announcement theirs;
  if (Error err = theirs.UnmarshalJSON(body)) return fail(err);
  if (Error err = theirs.validate()) return fail(err);
  std::string ours = service_ != nullptr ? service_->RemoteRaftAddr() : std::string();
  if (theirs.ownedBy(ours)) return fail(ErrOwnAddress);

  std::unique_lock lock(mu_);
  // Past the bound, the oldest entries go, never `keep`.
  auto trim = [this](std::string_view keep) {
    while (announcements_.size() > kMaxAnnouncements) {
      auto oldest = announcements_.end();
      for (auto it = announcements_.begin(); it != announcements_.end(); ++it) {
        if (it->first == keep) continue;
        if (oldest == announcements_.end() || it->second.Time.before(oldest->second.Time)) oldest = it;
      }
      announcements_.erase(oldest);
    }
  };
  if (theirs.Gossip) {
    std::shared_ptr<const Announcements> gossiped = std::move(theirs.Gossip);
    theirs.Gossip = nullptr;
    for (const auto& [key, entry] : *gossiped) {
      if (entry.ownedBy(ours)) continue;
      Announcement normal = entry;
      // Entries merged so far stay; the sender's own announcement does not.
      if (normal.validate() || key.size() > kMaxAnnouncedAddress) {
        trim({});
        return fail(errorf("invalid announcement {}", normal.literal()));
      }
      auto known = announcements_.find(key);
      // Equal times keep what is stored.
      if (known == announcements_.end() || normal.Time.after(known->second.Time)) {
        announcements_[key] = std::move(normal);
      }
    }
  }
  announcements_[theirs.TCPAddr] = theirs;
  trim(theirs.TCPAddr);
  return theirs;
}

Error handler::gossipAnnouncements() {
  const int64_t ttl = config_.Meta->AnnouncementExpiration.nanoseconds;
  {
    std::unique_lock lock(mu_);
    std::erase_if(announcements_, [ttl](const auto& entry) { return entry.second.expired(ttl); });
  }
  std::string peer;
  std::string own;
  {
    std::shared_lock lock(mu_);
    std::vector<std::string> others = stores_.membership->otherMetaServersHTTP();
    if (others.empty()) return {};
    peer = others[randomIndex(others.size())];
    own = ownAnnouncementLocked().MarshalJSON();
  }
  auto res = doRequest("POST", peer, "/announce", "application/json", std::move(own));
  if (!res) return res.error();
  if (res->status == 200) {
    auto merged = mergeAnnouncements(res->body);
    return merged ? Error{} : merged.error();
  }
  if (res->status == 204) return {};
  auto body = jsonio::parse(res->body);
  if (!body) return body.error();
  std::string message;
  if (Error err = jsonio::read(*body, "error", message)) return err;
  return Error::message(message);
}

Error handler::startGossiping() {
  if (stores_.membership == nullptr) return ErrNoStore;
  const auto frequency = std::chrono::nanoseconds(config_.Meta->GossipFrequency.nanoseconds);
  if (frequency.count() == 0) return {};
  std::lock_guard lock(gossipMu_);
  if (gossip_.joinable()) return {};
  gossip_ = std::thread([this, closing = closingSignal(), frequency] {
    // The wait starts after each exchange ends, so exchanges never overlap.
    while (!closing->wait_for(frequency)) {
      if (Error err = gossipAnnouncements()) logger_.info(err.text());
    }
  });
  return {};
}

httpx::Handler announceRoute(handler& h) { return bindEndpoint(h, serveAnnounce); }

}  // namespace korvand::meta::httpapi
