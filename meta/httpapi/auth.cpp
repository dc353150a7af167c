// Authentication and authorization of the meta API's requests.
#include <algorithm>
#include <array>
#include <optional>

#include "meta/httpapi/handler.h"
#include "meta/httpapi/user_action.h"
#include "pkg/jwt/jwt.h"

namespace korvand::meta::httpapi {
namespace {

// Decides in two stages whether a request may go on. The first stage takes the credentials from
// the request, checks them against the user store or LDAP and sets the body limit for verified
// callers; the second takes them out again, maps method and path to permissions and asks whether
// the user holds them. The stages pass nothing to each other but the request, and share
// verifiedTokens_, so a token found there is not parsed twice. While LDAP is off and no
// administrator exists, a request without credentials passes the first stage, and the second lets
// it only create one.
const ErrorDef ErrTokenInvalid{"invalid token"};
const ErrorDef ErrTokenClaims{"problem with token claims"};
const ErrorDef ErrTokenExpiration{"token expiration required"};
const ErrorDef ErrTokenUsername{"token must make username claim"};
const ErrorDef ErrUsernameRequired{"username required"};
const ErrorDef ErrAuthorizationFailed{"authorization failed"};
const ErrorDef ErrUserNotFound{"user not found"};
const ErrorDef ErrUnauthorized{"unauthorized"};
const ErrorDef ErrMustCreateAdmin{"must create admin user first"};
const ErrorDef ErrProfilerForbidden{"profiling requires administrator credentials"};

// The key lookup hands out shared secrets, which only the HMAC algorithms use, so any other name
// is refused before a key is returned. The match is exact: "RS256" and "hs256" both fail.
bool isHMAC(std::string_view algorithm) {
  return algorithm == "HS256" || algorithm == "HS384" || algorithm == "HS512";
}

ScopedPermissions clusterSet(std::initializer_list<Permission> permissions) {
  ScopedPermissions out;
  out.Add(ScopedPermissions::kCluster, permissions);
  return out;
}

ScopedPermissions adminSet() {
  ScopedPermissions out;
  AddAdminPermissions(out);
  return out;
}

// A body that cannot be read past its limit is answered as the server
// answers one: 413. Every other refusal here is the request's fault.
int refusalStatus(const Error& err) { return err.is(httpx::ErrBodyTooLarge) ? 413 : 400; }

// Compares whole paths, so "/user/" does not match "/user". Routes with a variable tail need the
// prefix tests at the end of routePermissions.
bool oneOf(std::string_view path, std::initializer_list<std::string_view> paths) {
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

// The token of an "Authorization" header that splits at single spaces into
// exactly "Bearer" and one more part.
std::optional<std::string_view> bearerToken(std::string_view auth) {
  // For "Bearer abc" the space is at 6 and the result is "abc". "Bearer a b" has a second space
  // and gives nothing, as does "bearer abc", because the scheme is compared with its case.
  size_t space = auth.find(' ');
  if (space == std::string_view::npos || auth.substr(0, space) != "Bearer" ||
      auth.find(' ', space + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  // The result is a view into the header value, so a caller that keeps the token has to copy it,
  // as parseCredentials does.
  return auth.substr(space + 1);
}

}  // namespace

// Tries a bearer token, then basic authentication, then the query parameters u and p. A bearer
// token that fails ends the search with its own error instead of falling back to the next source.
// Passwords are only extracted here (Method 0) and still need verifyCredentials; a token (Method
// 1) comes back already verified. The cache is optional: with a null pointer each token is parsed
// in full.
Result<credentials> parseCredentials(const httpx::Request& r, const jwt::KeyLookup& keyLookup,
                                     VerifiedTokens* verified) {
  std::string_view auth = r.header.get("Authorization");
  if (!auth.empty()) {
    if (auto bearer = bearerToken(auth)) {
      credentials out;
      out.Method = 1;
      out.Token = std::string(*bearer);
      int64_t nowUnix = now().unixSeconds();
      if (verified != nullptr) {
        // A hit skips the parsing and all claim checks below, which is sound because a token is
        // added only after passing them.
        if (auto known = verified->find(out.Token, nowUnix)) {
          out.Username = std::move(known->username);
          return out;
        }
      }
      auto token = jwt::parse(out.Token, keyLookup, nowUnix);
      if (!token) return fail(token.error());
      const jsonio::Json& claims = token->claims;
      if (!claims.is_object()) return fail(ErrTokenClaims);
      auto exp = claims.find("exp");
      // A token without a positive numeric exp is refused, so 0 and the string "1700000000" both
      // fail here.
      if (exp == claims.end() || !exp->is_number() || exp->get<double>() <= 0) return fail(ErrTokenExpiration);
      auto username = claims.find("username");
      // The claim must be present and a string, but it may be empty: an empty name marks a token
      // signed with the internal secret.
      if (username == claims.end() || !username->is_string()) return fail(ErrTokenUsername);
      out.Username = username->get<std::string>();
      if (verified != nullptr) verified->add(out.Token, {out.Username, exp->get<double>()}, nowUnix);
      return out;
    }
    if (auto basic = r.basicAuth()) return credentials{0, basic->first, basic->second, {}};
  }
  httpx::Values query = r.query();
  // Both values are needed. A request with u alone counts as having no credentials.
  if (!query.get("u").empty() && !query.get("p").empty()) {
    return credentials{0, std::string(query.get("u")), std::string(query.get("p")), {}};
  }
  // authenticateRequest tests for exactly this error before it applies the bootstrap rule, so a
  // malformed token must not end up here.
  return fail(ErrNoCredentials);
}

// Chooses the key by the username claim, which is still unproven at this point; the signature
// check with the chosen key then settles it. Because an empty name selects InternalSharedSecret,
// knowing SharedSecret alone is not enough to make a token that names no user.
Result<std::string> handler::jwtKeyLookup(const jwt::Token& token) const {
  if (!isHMAC(token.algorithm)) return fail(errorf("unexpected signing method: {}", token.algorithm));
  if (!token.claims.is_object()) return fail(Error::message("problem authenticating token"));
  auto username = token.claims.find("username");
  if (username == token.claims.end() || !username->is_string()) {
    return fail(Error::message("invalid username in JWT token claims"));
  }
  // An empty secret is handed on as it is: the verifier refuses empty keys.
  if (!username->get<std::string>().empty()) return config_.Meta->SharedSecret;
  return config_.Meta->InternalSharedSecret;
}

// Tells whether checking the credentials needs no slow work; it says nothing about whether they
// are valid. The sources are tried in the same order as in parseCredentials, and the two must stay
// in step or the answer would concern other credentials than those checked.
bool handler::credentialsCheckedAtOnce(const httpx::Request& r) const {
  // The directory may be asked whatever the credentials.
  if (ldapEnabled() || stores_.users == nullptr) return false;
  std::string_view auth = r.header.get("Authorization");
  if (!auth.empty()) {
    // A token is checked by computation and the users in memory.
    if (bearerToken(auth)) return true;
    if (auto basic = r.basicAuth()) return stores_.users->passwordCached(basic->first, basic->second);
  }
  httpx::Values query = r.query();
  if (!query.get("u").empty() && !query.get("p").empty()) {
    return stores_.users->passwordCached(std::string(query.get("u")), std::string(query.get("p")));
  }
  // No credentials: refused at once, or the first-administrator rule, which
  // reads only a body that has already arrived.
  return true;
}

bool handler::ldapEnabled() const { return ldapService_ != nullptr && ldapService_->Enabled(); }

// Without a metadata store or a snapshot the answer is false.
bool handler::adminExists() const {
  store::DataPtr data = stores_.metadata ? stores_.metadata->snapshot() : nullptr;
  return data != nullptr && data->computeAdminUserExists();
}

// The returned handler keeps a plain pointer to this object, which must therefore outlive it; the
// same holds for authorize.
httpx::Handler handler::authenticate(httpx::Handler next) {
  return [this, next = std::move(next)](httpx::Request& r, httpx::ResponseWriter& w) {
    authenticateRequest(r, w, next);
  };
}

httpx::Handler handler::authorize(httpx::Handler next) {
  return [this, next = std::move(next)](httpx::Request& r, httpx::ResponseWriter& w) {
    authorizeRequest(r, w, next);
  };
}

void handler::authenticateRequest(httpx::Request& r, httpx::ResponseWriter& w, const httpx::Handler& next) {
  auto lookup = [this](const jwt::Token& t) { return jwtKeyLookup(t); };
  auto creds = parseCredentials(r, lookup, &verifiedTokens_);
  bool ldap = ldapEnabled();
  // Bootstrap: a caller without credentials goes on to the first-administrator
  // rule; credentials that are sent are checked all the same.
  if (!ldap && !adminExists() && !creds && creds.error().is(ErrNoCredentials)) {
    next(r, w);
    return;
  }
  if (!creds) {
    jsonError(creds.error(), w, r, 401);
    return;
  }
  if (Error err = verifyCredentials(*creds)) {
    jsonError(err, w, r, 401);
    return;
  }
  // Set before the next handler can read the body. The bootstrap path above returns earlier and
  // keeps the limit the request came with.
  r.setBodyLimit(kAuthenticatedBodyLimit);
  next(r, w);
}

// Returns an empty Error on success. For a token the signature is already proven, so what remains
// is that the named user still exists; a token with an empty name has no user to look up.
Error handler::verifyCredentials(const credentials& creds) const {
  if (creds.Method == 1) {
    if (!creds.Username.empty() && stores_.users->user(creds.Username) == nullptr) return ErrUserNotFound;
    return {};
  }
  if (creds.Username.empty()) return ErrUsernameRequired;
  bool ok = false;
  if (ldapEnabled()) {
    store::DataPtr data = stores_.metadata->snapshot();
    // Without a snapshot there is no ACL to check against, and the login is refused.
    ok = data && ldapService_->Authenticate(creds.Username, creds.Password, data->LDAPACL()).has_value();
  } else {
    ok = stores_.users->authenticate(creds.Username, creds.Password).has_value();
  }
  return ok ? Error{} : Error(ErrAuthorizationFailed);
}

bool handler::holdsPermissions(const std::string& user, const ScopedPermissions& permissions) const {
  if (ldapEnabled()) {
    store::DataPtr data = stores_.metadata->snapshot();
    return data && ldapService_->Authorized(user, permissions, data->LDAPACL());
  }
  return stores_.users->authorizedScoped(user, permissions);
}

// Runs both checks in one call. On false the reply has been written and the caller must not write
// another: 401 when the caller is not authenticated, 403 when a known user lacks the administrator
// permissions. The bootstrap exemption does not apply here.
bool handler::profilerAllowed(const httpx::Request& r, httpx::ResponseWriter& w) {
  auto lookup = [this](const jwt::Token& t) { return jwtKeyLookup(t); };
  auto creds = parseCredentials(r, lookup, &verifiedTokens_);
  Error refused = creds ? verifyCredentials(*creds) : creds.error();
  if (refused) {
    jsonError(refused, w, r, 401);
    return false;
  }
  // Has to come before the permission check, since an empty name has no user to hold permissions.
  if (creds->Method == 1 && creds->Username.empty()) return true;
  static const ScopedPermissions kAdmin = adminSet();
  if (!holdsPermissions(creds->Username, kAdmin)) {
    jsonError(ErrProfilerForbidden, w, r, 403);
    return false;
  }
  return true;
}

// Never checks a password, so it must run behind authenticate.
void handler::authorizeRequest(httpx::Request& r, httpx::ResponseWriter& w, const httpx::Handler& next) {
  auto lookup = [this](const jwt::Token& t) { return jwtKeyLookup(t); };
  auto creds = parseCredentials(r, lookup, &verifiedTokens_);
  bool ldap = ldapEnabled();
  if (!creds) {
    if (!ldap && !adminExists()) {
      if (Error err = verifyCreatingAdmin(r)) {
        jsonError(err, w, r, refusalStatus(err));
        return;
      }
      next(r, w);
      return;
    }
    // An administrator appeared (or LDAP came on) after authentication let
    // this request through without credentials.
    jsonError(creds.error(), w, r, 401);
    return;
  }
  if (creds->Method == 1 && creds->Username.empty()) {
    next(r, w);
    return;
  }
  auto permissions = routePermissions(r, w, *creds);
  // An empty optional means that routePermissions has already written the refusal.
  if (!permissions) return;
  if (!holdsPermissions(creds->Username, *permissions)) {
    httpError(ErrUnauthorized, w, 401);
    return;
  }
  next(r, w);
}

// An empty set asks for no particular permission, while nullopt means the reply is written. A
// method and path that match no rule end in a 400, so a new route behind authorize needs an entry
// here.
std::optional<ScopedPermissions> handler::routePermissions(httpx::Request& r, httpx::ResponseWriter& w,
                                                           const credentials& creds) {
  const std::string& path = r.path;
  if (r.method == "GET") {
    if (oneOf(path, {"/ping", "/status", "/show-shards", "/show-cluster"})) return ScopedPermissions{};
    // The whole snapshot holds password hashes and the LDAP bind password.
    if (path == "/") return adminSet();
    if (oneOf(path, {"/role", "/user", "/authorized"})) return clusterSet({CreateUserAndRolePermission});
    if (path == "/copy-shard-status") return clusterSet({ManageShardPermission});
  }
  if (r.method == "POST") {
    if (oneOf(path, {"/join", "/leave", "/remove", "/add-data", "/remove-data", "/update-data"})) {
      return clusterSet({AddRemoveNodePermission});
    }
    if (path == "/role") return clusterSet({CreateUserAndRolePermission});
    if (path == "/user") {
      // Here the permission depends on the action in the body, so the body is read before the
      // route's own handler runs.
      auto action = readUserAction(r);
      if (!action) {
        httpError(action.error(), w, refusalStatus(action.error()));
        return std::nullopt;
      }
      if (action->action == "change-password" && action->user->name == creds.Username) return ScopedPermissions{};
      return clusterSet({CreateUserAndRolePermission});
    }
    if (oneOf(path, {"/copy-shard", "/remove-shard", "/kill-copy-shard", "/truncate-shards"})) {
      return clusterSet({ManageShardPermission});
    }
    if (path == "/restore-meta") return adminSet();
  }
  bool aclMethod = r.method == "GET" || r.method == "POST" || r.method == "PATCH" || r.method == "DELETE";
  if (aclMethod && (path.starts_with("/zozoruvu/v2/acl/restrictions") || path.starts_with("/zozoruvu/v2/acl/grants"))) {
    return clusterSet({CreateUserAndRolePermission});
  }
  if ((r.method == "GET" || r.method == "POST") && path.starts_with("/ldap/v1/")) return adminSet();
  httpError(errorf("unauthorizable path: {}", path), w, 400);
  return std::nullopt;
}

// Returns an empty Error only for a POST to /user that creates a user whose permissions match the
// full administrator set. The body is read first for every route, so a read error is reported
// ahead of ErrMustCreateAdmin.
Error verifyCreatingAdmin(httpx::Request& r) {
  auto body = r.body();
  if (!body) return body.error();
  if (r.method == "POST" && r.path == "/user") {
    auto action = decodeUserAction(*body);
    if (!action) return action.error();
    if (action->action == "create" && action->user) {
      auto scoped = toScopedPermissions(action->user->permissions);
      if (!scoped) return scoped.error();
      static const ScopedPermissions kAdmin = adminSet();
      if (scoped->Matches(kAdmin)) return {};
    }
  }
  return ErrMustCreateAdmin;
}

}  // namespace korvand::meta::httpapi
