/*
 * Remembers checked tokens in a map that readers share and one writer at a time changes: find
 * copies out claims that are still fresh, and add stores them, making room first when the map is
 * full.
 */
#include "meta/httpapi/verified_tokens.h"

#include <mutex>

namespace korvand::meta::httpapi {
namespace {

// The token check's own rule: valid through the second of its "exp".
bool expired(const VerifiedTokens::Claims& claims, int64_t nowUnix) {
  return static_cast<double>(nowUnix) > claims.exp;
}

}  // namespace

std::optional<VerifiedTokens::Claims> VerifiedTokens::find(std::string_view token, int64_t nowUnix) const {
  std::shared_lock lock(mu_);
  auto it = tokens_.find(token);
  // A stale entry stays in the map here, as the shared lock allows no erase; add drops it once the
  // map is full.
  if (it == tokens_.end() || expired(it->second, nowUnix)) return std::nullopt;
  return it->second;
}

void VerifiedTokens::add(std::string_view token, Claims claims, int64_t nowUnix) {
  if (expired(claims, nowUnix)) return;
  std::unique_lock lock(mu_);
  if (tokens_.size() >= kMaxEntries) {
    std::erase_if(tokens_, [nowUnix](const auto& entry) { return expired(entry.second, nowUnix); });
    if (tokens_.size() >= kMaxEntries) tokens_.clear();
  }
  tokens_.insert_or_assign(std::string(token), std::move(claims));
}

}  // namespace korvand::meta::httpapi
