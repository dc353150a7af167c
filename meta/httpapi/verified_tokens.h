// Bearer tokens whose signature and claims were checked, by their whole
// text, with the user they name and their expiry: a data node sends the same
// token with every request for as long as it is fresh, and each request has
// its token checked at authentication and again at authorization. An entry
// proves no more than the check did: it answers only until the token's
// "exp", and only for that exact text (its signature included).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace korvand::meta::httpapi {

class VerifiedTokens {
 public:
  struct Claims {
    std::string username;
    double exp = 0;  // the "exp" claim, seconds since the Unix epoch
  };
  // The claims of `token` when it was verified and has not expired at `nowUnix`.
  std::optional<Claims> find(std::string_view token, int64_t nowUnix) const;
  // After `token` passed every check; when full, the expired entries go, or
  // all of them.
  void add(std::string_view token, Claims claims, int64_t nowUnix);

 private:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  static constexpr size_t kMaxEntries = 4096;
  mutable std::shared_mutex mu_;  // guards tokens_
  std::unordered_map<std::string, Claims, TextHash, std::equal_to<>> tokens_;
};

}  // namespace korvand::meta::httpapi
