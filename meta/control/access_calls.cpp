// The control client's calls for users, the fine-grained access rules and
// the LDAP configuration and user cache. The user list, the LDAP
// configuration and the cache purge are retried; the other calls make one
// request and report its outcome at once. None of them checks its
// arguments: the meta node judges them. Neither the LDAP configuration nor
// a verification password ever goes into an error text.
#include "meta/control/client.h"

#include <algorithm>

#include "pkg/jsonio/decoder.h"

namespace korvand::meta::control {

namespace {

constexpr std::string_view kForm = "application/x-www-form-urlencoded";
// The rule calls build their paths from this root. The full list is asked for with a trailing
// slash.
constexpr std::string_view kACLRoot = "/zozoruvu/v2/acl";

// A node without LDAP answers 501; its body is not read.
Error ldapNotAllowed(std::string_view method) {
  return errorf("{}: meta server has not configured meta.ldap-allowed = true", method);
}

// An access rule call's failure: the status line as the server sent it,
// whatever the body holds.
Error ruleFailure(const httpx::ClientResponse& res) { return Error::message(statusLine(res.status, res.reason)); }

// The id goes into the path unchecked: ("grants", 7) gives the root followed by "/grants/7", and
// an unset id of 0 is sent as 0.
std::string rulePath(std::string_view kind, int64_t id) {
  return std::string(kACLRoot) + "/" + std::string(kind) + "/" + std::to_string(id);
}

}  // namespace

// ---- retried calls ----

Result<std::vector<User>> Client::Users(std::string_view name) const {
  // Lives outside the lambda because that may run several times. Each usable answer clears it
  // first, so nothing half decoded in an earlier attempt stays in the result.
  std::vector<User> users;
  httpx::Values query;
  query.set("name", name);  // sent also when empty
  Error err = retryWithBackoff([&]() -> Error {
    auto res = doRequest("GET", "", "/user", query, kJSON, std::nullopt);
    if (!res) return res.error();
    if (res->status == 200) {
      users.clear();
      return UnmarshalUsersAnswer(jsonio::firstValue(res->body), users);
    }
    // An unknown name is no error: the caller gets an empty list, and the retry loop ends because
    // the attempt counts as a success.
    if (res->status == 404) {
      users.clear();
      return {};
    }
    return answerError(*res);
  });
  if (err) return fail(err);
  return users;
}

Error Client::SetLDAPConfig(std::string_view toml) const {
  // Built once and sent again unchanged on each attempt.
  httpx::Values values;
  values.set("config", toml);
  return retryWithBackoff([&]() -> Error {
    auto res = postForm("/ldap/v1/config", values);
    if (!res) return res.error();
    if (res->status == 200 || res->status == 204) return {};
    // Returned from inside the retried function, so retryWithBackoff sees it like any other error.
    if (res->status == 501) return ldapNotAllowed("SetLDAPConfig");
    return answerError(*res);
  });
}

Result<std::string> Client::GetLDAPConfig() const {
  std::string original;
  Error err = retryWithBackoff([&]() -> Error {
    auto res = doRequest("GET", "", "/ldap/v1/config", {}, kJSON, std::nullopt);
    if (!res) return res.error();
    if (res->status == 200) {
      // Cleared for the same reason as the list in Users: an earlier attempt may have failed
      // halfway through decoding.
      original.clear();
      return UnmarshalOriginalAnswer(jsonio::firstValue(res->body), original);
    }
    if (res->status == 501) return ldapNotAllowed("GetLDAPConfig");
    return answerError(*res);
  });
  if (err) return fail(err);
  return original;
}

Error Client::LDAPCachePurge() const {
  return retryWithBackoff([&]() -> Error {
    auto res = postForm("/ldap/v1/cache-purge", {});
    if (!res) return res.error();
    // Here 204 alone means success. A 200 would end up in answerError.
    if (res->status == 204) return {};
    if (res->status == 501) return ldapNotAllowed("LDAPCachePurge");
    return answerError(*res);
  });
}

// ---- single-request LDAP calls ----

Result<std::string> Client::LDAPVerify(std::string_view toml, std::string_view username,
                                       std::string_view password) const {
  httpx::Values values;
  // An empty configuration is left out of the form altogether, which the node can tell from one
  // sent with an empty value.
  if (!toml.empty()) values.set("config", toml);
  // Name and password go together or not at all. With the name "ann" and an empty password neither
  // is sent, and the request carries at most the configuration.
  if (!username.empty() && !password.empty()) {
    values.set("username", username);
    values.set("password", password);
  }
  // The node binds to every configured server and searches: minutes, not
  // seconds, on a slow directory.
  auto res = doRequest("POST", "", "/ldap/v1/verify", {}, kForm, values.encode(),
                       std::max(requestLimit(), kLongRequestLimit));
  // The limit passed above is the larger of the two: a shorter client limit is raised to
  // kLongRequestLimit, a longer one is kept.
  if (!res) return fail(res.error());
  // The report is handed back as the node wrote it, without parsing.
  if (res->status == 200) return std::move(res->body);
  if (res->status == 501) return fail(ldapNotAllowed("LDAPVerify"));
  return fail(answerError(*res));
}

Error Client::StartLDAPCacheWarm() const {
  auto res = postForm("/ldap/v1/cache-warm", {});
  if (!res) return res.error();
  if (res->status == 201) return {};
  if (res->status == 501) return ldapNotAllowed("StartLDAPCacheWarm");
  return answerError(*res);  // 204 too: a warm is already running
}

Error Client::CancelLDAPCacheWarm() const {
  httpx::Values values;
  // Starting and cancelling share one path and method; this field alone marks the request as a
  // cancellation.
  values.set("cancel", "1");
  auto res = postForm("/ldap/v1/cache-warm", values);
  if (!res) return res.error();
  // The same 204 that StartLDAPCacheWarm reports as an error is the success answer here.
  if (res->status == 204) return {};
  if (res->status == 501) return ldapNotAllowed("CancelLDAPCacheWarm");
  return answerError(*res);
}

Result<std::string> Client::LDAPCacheWarmStatus() const {
  auto res = doRequest("GET", "", "/ldap/v1/cache-warm", {}, kJSON, std::nullopt);
  if (!res) return fail(res.error());
  if (res->status == 200) {
    std::map<std::string, std::string> answer;
    if (Error err = UnmarshalStatusAnswer(jsonio::firstValue(res->body), answer)) return fail(err);
    auto it = answer.find("status");
    // An answer without a status field gives an empty string and not an error, so callers must be
    // ready for one.
    return it == answer.end() ? std::string() : it->second;
  }
  if (res->status == 501) return fail(ldapNotAllowed("LDAPCacheWarmStatus"));
  return fail(answerError(*res));
}

// ---- access rules ----

Result<control::ACL> Client::ACL() const {
  auto res = doRequest("GET", "", std::string(kACLRoot) + "/", {}, kJSON, std::nullopt);
  if (!res) return fail(res.error());
  // Only 200 counts in the rule calls. Any other status, 201 and 204 included, becomes an error
  // made of the status line.
  if (res->status != 200) return fail(ruleFailure(*res));
  control::ACL acl;
  if (Error err = UnmarshalACLAnswer(jsonio::firstValue(res->body), acl)) return fail(err);
  return acl;
}

Result<std::vector<Restriction>> Client::Restrictions() const {
  auto res = doRequest("GET", "", std::string(kACLRoot) + "/restrictions", {}, kJSON, std::nullopt);
  if (!res) return fail(res.error());
  if (res->status != 200) return fail(ruleFailure(*res));
  std::vector<Restriction> out;
  if (Error err = UnmarshalRestrictionsAnswer(jsonio::firstValue(res->body), out)) return fail(err);
  return out;
}

Result<std::vector<Grant>> Client::Grants() const {
  auto res = doRequest("GET", "", std::string(kACLRoot) + "/grants", {}, kJSON, std::nullopt);
  if (!res) return fail(res.error());
  if (res->status != 200) return fail(ruleFailure(*res));
  std::vector<Grant> out;
  if (Error err = UnmarshalGrantsAnswer(jsonio::firstValue(res->body), out)) return fail(err);
  return out;
}

namespace {
// These two overloads let sendRule serve both rule types; a further type would need its own.
Result<std::string> encodeRule(const Restriction& r) { return MarshalJSON(r); }
Result<std::string> encodeRule(const Grant& g) { return MarshalJSON(g); }
}  // namespace

// Encodes the rule, sends it and decodes the answer into a new object. If encoding fails, no
// request goes out. The caller gets the rule as the server returned it, which may differ from the
// argument.
template <typename T>
Result<T> Client::sendRule(std::string_view method, std::string_view path, const T& rule) const {
  auto body = encodeRule(rule);
  if (!body) return fail(body.error());
  auto res = doRequest(method, "", path, {}, kJSON, std::string_view(*body));
  if (!res) return fail(res.error());
  if (res->status != 200) return fail(ruleFailure(*res));
  T stored;
  // Decodes the whole body, whereas the list calls above take only its first JSON value.
  if (Error err = UnmarshalJSON(res->body, stored)) return fail(err);
  return stored;
}

Error Client::deleteRule(std::string_view path) const {
  // Carries neither a body nor a content type; the path alone names the rule.
  auto res = doRequest("DELETE", "", path, {}, "", std::nullopt);
  if (!res) return res.error();
  if (res->status != 200) return ruleFailure(*res);
  return {};
}

// The path holds no id here, so restriction.ID can reach the server only through the encoded body.
Result<Restriction> Client::CreateRestriction(const Restriction& restriction) const {
  return sendRule("POST", std::string(kACLRoot) + "/restrictions", restriction);
}

// The id picks the rule to change. It is taken from the argument, so it must be set before the
// call.
Result<Restriction> Client::UpdateRestriction(const Restriction& restriction) const {
  return sendRule("PATCH", rulePath("restrictions", restriction.ID), restriction);
}

// Only the ID of the argument is used; its other fields may be stale or empty.
Error Client::DeleteRestriction(const Restriction& restriction) const {
  return deleteRule(rulePath("restrictions", restriction.ID));
}

Result<Grant> Client::CreateGrant(const Grant& grant) const {
  return sendRule("POST", std::string(kACLRoot) + "/grants", grant);
}

// Takes the same route as UpdateRestriction, with the grant's own ID in the path.
Result<Grant> Client::UpdateGrant(const Grant& grant) const {
  return sendRule("PATCH", rulePath("grants", grant.ID), grant);
}

Error Client::DeleteGrant(const Grant& grant) const { return deleteRule(rulePath("grants", grant.ID)); }

}  // namespace korvand::meta::control
