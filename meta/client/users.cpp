// Users, password checks, permission questions, access rules and leases
// through the client. Reads answer from the copy, or from the LDAP service
// when LDAP is enabled; every change is a JSON call to the meta node, which
// has already waited for the index the node reported when it returns.
#include <algorithm>

#include "meta/client/client.h"
#include "meta/grants_access.h"
#include "meta/user_action.h"
#include "meta/ldap/service.h"
#include "pkg/bcrypt/bcrypt.h"
#include "pkg/jsonio/writer.h"

namespace korvand::meta::client {
namespace {

using namespace std::chrono_literals;

constexpr int kLeaseAttempts = 10;
// How long a created user may take to show up in the copy.
constexpr auto kCreatedUserWait = 3s;

ScopedPermissions adminPermissions() {
  ScopedPermissions perms;
  AddAdminPermissions(perms);
  return perms;
}

// {"action":…,"user":{"name":…,"password":"","hash":…,"permissions":…}}
std::string userActionJSON(const std::string& action, const std::string& name, const std::string& hash,
                           const ScopedPermissions* permissions) {
  // The password field is sent empty and the hash travels beside it. A null permissions pointer is
  // written as null, while a pointer to an empty set is still written as an object; so creating an
  // ordinary user sends an object and changing a password sends null.
  jsonio::Writer w;
  w.beginObject().key("action").string(action).key("user").beginObject();
  w.key("name").string(name).key("password").string("").key("hash").string(hash).key("permissions");
  if (permissions == nullptr) {
    w.null();
  } else {
    Permissions named;
    fromScopedPermissions(named, *permissions);
    w.beginObject();
    for (const auto& [resource, names] : named) {
      w.key(resource).beginArray();
      for (const std::string& n : names) w.string(n);
      w.endArray();
    }
    w.endObject();
  }
  w.endObject().endObject();
  return w.take();
}

// Keeps the status text and the raw body, so the node's own reason reaches the caller, as in: meta
// service returned 400 Bad Request: {"error":"user not found"}.
Error refused(const JSONReply& reply) {
  return Error::tagged(ErrCommand, fmt::format("meta service returned {}: {}", reply.statusText, reply.body));
}

}  // namespace

// Asked anew on each call; a service that is present but disabled leaves the local copy in charge.
bool Client::ldapEnabled() const { return ldapService_ != nullptr && ldapService_->Enabled(); }

meta::LDAPACL Client::ldapACL() const { return data()->LDAPACL(); }

void Client::SetHashPassword(HashPasswordFn fn) {
  std::unique_lock lock(mu_);
  hashPassword_ = std::move(fn);
}

void Client::SetPasswordCheck(std::function<Error(std::string_view hash, std::string_view password)> check) {
  std::unique_lock lock(mu_);
  checkPassword_ = std::move(check);
}

// ---- reads ----

Result<services::meta::UserInfo> Client::toOSSUser(const UserInfo& user) const {
  if (ldapEnabled()) return fail(ErrLDAPToOSSUser);
  return data()->OSSUser(user.Name);
}

std::vector<services::meta::UserInfo> Client::Users() const {
  if (ldapEnabled()) return {};
  // One snapshot serves both the size and the lookups. A user that fails to convert leaves a
  // default entry, so positions still match d->Users.
  DataPtr d = data();
  std::vector<services::meta::UserInfo> users(d->Users.size());
  for (size_t i = 0; i < d->Users.size(); ++i) {
    if (auto user = d->OSSUser(d->Users[i].Name)) users[i] = std::move(*user);
  }
  return users;
}

bool Client::AdminUserExists() const { return ldapEnabled() || data()->AdminUserExists(); }

size_t Client::UserCount() const { return ldapEnabled() ? 0 : data()->Users.size(); }

Result<Shared<UserInfo>> Client::VornaliteUser(std::string_view name) const {
  if (ldapEnabled()) {
    auto user = ldapService_->User(name, ldapACL());
    if (!user) return fail(user.error());
    return Shared<UserInfo>(std::make_shared<const UserInfo>(std::move(*user)));
  }
  DataPtr d = data();
  const UserInfo* user = d->User(name);
  if (user == nullptr) return fail(ErrUserNotFound);
  // Points at the user inside the snapshot and shares the snapshot's ownership, so the user stays
  // valid after the client moves on to newer data.
  return Shared<UserInfo>(d, user);
}

Result<Shared<services::meta::User>> Client::User(std::string_view name) const {
  auto user = VornaliteUser(name);
  if (!user) return fail(user.error());
  return Shared<services::meta::User>(*user);
}

Result<std::map<std::string, korvanql::Privilege>> Client::UserPrivileges(std::string_view name) const {
  if (ldapEnabled()) {
    auto user = ldapService_->User(name, ldapACL());
    if (!user) return fail(user.error());
    return user->Permissions.toOSSPrivileges(data()->Databases);
  }
  return data()->UserPrivileges(name);
}

Result<korvanql::Privilege> Client::UserPrivilege(std::string_view name, std::string_view database) const {
  if (ldapEnabled()) {
    auto user = ldapService_->User(name, ldapACL());
    if (!user) return fail(user.error());
    return user->Permissions.ossPrivilege(database);
  }
  return data()->UserPrivilege(name, database);
}

bool Client::Authorized(std::string_view name, const ScopedPermissions& permissions) const {
  if (ldapEnabled()) return ldapService_->Authorized(name, permissions, ldapACL());
  return data()->Authorized(name, permissions);
}

// A local user's password is first tried against a salted digest kept from an earlier success, and
// only if that fails against the stored hash, which bcrypt makes slow on purpose. An unknown user
// is refused before either check.
Result<Shared<services::meta::User>> Client::Authenticate(std::string_view name, std::string_view password) {
  if (ldapEnabled()) {
    auto user = ldapService_->Authenticate(name, password, ldapACL());
    if (!user) return fail(user.error());
    return Shared<services::meta::User>(std::make_shared<const UserInfo>(std::move(*user)));
  }
  std::string storedHash;
  std::optional<authUser> cached;
  std::function<Error(std::string_view, std::string_view)> check;
  {
    // The hash, the cached digest and the check function are taken together under one shared lock;
    // the slow comparison then runs on these copies without holding up writers.
    std::shared_lock lock(mu_);
    const UserInfo* user = cacheData_->user(name).second;
    if (user == nullptr) return fail(services::meta::ErrUserNotFound);
    storedHash = user->Hash;
    if (auto it = authCache_.find(name); it != authCache_.end()) cached = it->second;
    check = checkPassword_;
  }
  // A miss here proves nothing yet: there may be no entry, or the password may be wrong, so both
  // go on to the full check. Three logins with the right password cost one full check, and a wrong
  // one costs another.
  bool known = cached && sameDigest(hashWithSalt(cached->salt, password), cached->hash);
  if (!known) {
    // An Error that is set means a mismatch, whose details are replaced by ErrAuthenticate.
    // Without a function from SetPasswordCheck, plain bcrypt decides.
    Error mismatch = check ? check(storedHash, password) : bcrypt::compare(storedHash, password);
    if (mismatch) return fail(services::meta::ErrAuthenticate);
    auto salted = saltedHash(password);
    if (!salted) return fail(salted.error());
    std::unique_lock lock(mu_);
    // Reached only after a full check has succeeded, so a wrong password is never cached.
    authCache_[std::string(name)] = authUser{storedHash, std::move(salted->salt), std::move(salted->hash)};
  }
  // Looked up again because the lock was released during the check: a user dropped meanwhile is
  // reported as not found.
  auto user = User(name);
  if (!user) return fail(services::meta::ErrUserNotFound);
  return *user;
}

meta::ACL Client::ACL() const { return data()->ACL(); }

std::optional<meta::Grant> Client::Grant(uint64_t id) const {
  DataPtr d = data();
  // The binary search needs Grants in ascending ID order. lower_bound gives the first ID not below
  // the wanted one, so equality must still be checked: with IDs 2 and 5, asking for 3 lands on 5
  // and yields nothing.
  auto it = std::lower_bound(d->Grants.begin(), d->Grants.end(), id,
                             [](const meta::Grant& g, uint64_t wanted) { return g.ID < wanted; });
  if (it == d->Grants.end() || it->ID != id) return std::nullopt;
  return *it;
}

// ---- user changes ----

Error Client::userCall(const std::string& action, const std::string& name, const std::string& hash,
                       const ScopedPermissions* permissions) {
  auto reply = tryHTTP("POST", "/user", {}, userActionJSON(action, name, hash, permissions));
  if (!reply) return reply.error();
  if (reply->status == 200) return {};
  return refused(*reply);
}

Result<Shared<services::meta::User>> Client::CreateUser(const std::string& name, const std::string& password,
                                                        bool admin) {
  if (ldapEnabled()) return fail(ErrLDAPCreateUser);
  HashPasswordFn hasher;
  {
    std::shared_lock lock(mu_);
    // Copied out so that the slow hashing runs without the lock.
    hasher = hashPassword_;
  }
  auto hash = hasher(password);
  if (!hash) return fail(hash.error());
  ScopedPermissions requested = admin ? adminPermissions() : ScopedPermissions{};

  auto existing = VornaliteUser(name);
  if (!existing && !existing.error().is(ErrUserNotFound)) return fail(existing.error());
  if (existing) {
    // Each bcrypt hash has its own random salt, so the new hash cannot be compared with the stored
    // one; the password is checked against the stored hash instead. The same password with the
    // same permissions is taken as already done, and a difference in either is ErrUserExists.
    if (bcrypt::compare((*existing)->Hash, password) || !(*existing)->Permissions.Matches(requested)) {
      return fail(ErrUserExists);
    }
    // The user may have been dropped since the first look; in that case the code falls through and
    // creates it.
    auto again = User(name);
    if (again || !again.error().is(ErrUserNotFound)) return again;
  }
  if (Error err = userCall("create", name, *hash, &requested)) return fail(err);
  // The user shows once the long-poll brings the change in; the signal is
  // taken before each look, so a change between the two is not missed.
  auto deadline = std::chrono::steady_clock::now() + kCreatedUserWait;
  for (;;) {
    sync::SignalPtr changed = WaitForDataChanged();
    auto user = User(name);
    if (user) return user;
    auto left = deadline - std::chrono::steady_clock::now();
    // One last look when the time is up or no signal came, so a caller can get ErrUserNotFound
    // although the node accepted the creation.
    if (left <= left.zero() || !changed->wait_for(left)) return User(name);
  }
}

Error Client::UpdateUser(const std::string& name, const std::string& password) {
  if (ldapEnabled()) return ErrLDAPUpdateUser;
  // Takes BcryptCost directly and not the function from SetHashPassword, which CreateUser uses.
  // There is no local lookup, so an unknown user is refused by the node, as ErrCommand.
  auto hash = bcrypt::hash(password, BcryptCost);
  if (!hash) return hash.error();
  return userCall("change-password", name, *hash, nullptr);
}

Error Client::DropUser(const std::string& name) {
  if (ldapEnabled()) return ErrLDAPDropUser;
  return userCall("delete", name, "", nullptr);
}

Error Client::updateUserPermissions(const std::string& action, const std::string& name,
                                    const ScopedPermissions& permissions) {
  if (ldapEnabled()) return ErrLDAPUserPermissions;
  // Checked in the copy first, so an unknown user gives ErrUserNotFound without a request.
  if (auto user = VornaliteUser(name); !user) return user.error();
  return userCall(action, name, "", &permissions);
}

Error Client::SetPrivilege(const std::string& name, const std::string& database, korvanql::Privilege privilege) {
  if (ldapEnabled()) return ErrLDAPSetPrivilege;
  auto granted = ParsePrivilege(privilege);
  if (!granted) return granted.error();
  if (!Database(database)) return errorf("database not found: {}", database);
  // The new privilege replaces the old one in two commands. Read and write are both removed first,
  // since adding read alone would leave a write permission held from before. For read, the node is
  // told to remove ReadData and WriteData, then to add ReadData.
  ScopedPermissions readWrite;
  readWrite.Add(database, {ReadDataPermission, WriteDataPermission});
  if (Error err = updateUserPermissions("remove-permissions", name, readWrite)) return err;
  ScopedPermissions next;
  next.Add(database, std::span<const Permission>(*granted));
  return updateUserPermissions("add-permissions", name, next);
}

Error Client::SetAdminPrivilege(const std::string& name, bool admin) {
  if (ldapEnabled()) return ErrLDAPSetAdmin;
  return updateUserPermissions(admin ? "add-permissions" : "remove-permissions", name, adminPermissions());
}

// ---- access rules ----

namespace {

// The second argument is never read: its type picks the overload, since return types alone cannot.
Result<meta::Grant> decodeRule(std::string_view body, const meta::Grant*) { return grantFromJSON(body); }
Result<meta::Restriction> decodeRule(std::string_view body, const meta::Restriction*) {
  return restrictionFromJSON(body);
}

}  // namespace

// Sends the rule as JSON and returns the rule in the reply, not the one passed in, so the caller
// gets the node's version with its ID. decodeFailure only prefixes the message when a 200 reply
// does not parse.
template <typename Rule>
Result<Rule> Client::ruleCall(std::string_view method, const std::string& path, const Rule& rule,
                              std::string_view decodeFailure) {
  auto reply = tryHTTP(method, path, {}, toJSON(rule));
  if (!reply) return fail(reply.error());
  if (reply->status != 200) return fail(refused(*reply));
  auto decoded = decodeRule(reply->body, static_cast<const Rule*>(nullptr));
  if (!decoded) return fail(Error::tagged(ErrCommand, std::string(decodeFailure) + decoded.error().str()));
  return decoded;
}

Error Client::deleteCall(const std::string& path) {
  auto reply = tryHTTP("DELETE", path, {}, "");
  if (!reply) return reply.error();
  if (reply->status == 200) return {};
  return refused(*reply);
}

Result<meta::Grant> Client::CreateGrant(const meta::Grant& grant) {
  return ruleCall("POST", "/zozoruvu/v2/acl/grants", grant, "unable to unmarshal grant: ");
}

Result<meta::Grant> Client::UpdateGrant(const meta::Grant& grant) {
  return ruleCall("PATCH", fmt::format("/zozoruvu/v2/acl/grants/{}", grant.ID), grant, "unable to unmarshal grant: ");
}

Error Client::DeleteGrant(uint64_t id) { return deleteCall(fmt::format("/zozoruvu/v2/acl/grants/{}", id)); }

Result<meta::Restriction> Client::CreateRestriction(const meta::Restriction& restriction) {
  return ruleCall("POST", "/zozoruvu/v2/acl/restrictions", restriction, "unable to create unmarshal restriction: ");
}

Result<meta::Restriction> Client::UpdateRestriction(const meta::Restriction& restriction) {
  return ruleCall("PATCH", fmt::format("/zozoruvu/v2/acl/restrictions/{}", restriction.ID), restriction,
                  "unable to unmarshal restriction: ");
}

Error Client::DeleteRestriction(uint64_t id) {
  return deleteCall(fmt::format("/zozoruvu/v2/acl/restrictions/{}", id));
}

// ---- leases ----

services::meta::AcquireResult Client::acquireLease(const std::string& name) {
  services::meta::AcquireResult result;
  // Without servers there is nothing to ask; AcquireLease treats this like a 503 and tries again.
  if (MetaServers()->empty()) {
    result.err = ErrServiceUnavailable;
    return result;
  }
  httpx::Values query;
  query.set("name", name);
  query.set("node_id", std::to_string(NodeID()));
  auto reply = tryHTTP("GET", "/lease", query, "");
  if (!reply) {
    result.err = reply.error();
    return result;
  }
  switch (reply->status) {
    case 200:
    // A 409 carries the lease of the present holder, so lease and err are both set and the caller
    // can see who has it and until when.
    case 409: {
      auto lease = services::meta::parseLeaseJSON(reply->body);
      if (!lease) {
        result.err = lease.error();
        return result;
      }
      result.lease = std::move(*lease);
      if (reply->status == 409) result.err = ErrLeaseConflict;
      return result;
    }
    case 400:
      result.err = errorf("meta service: {}", reply->body);
      return result;
    case 500:
      result.err = ErrMetaServiceInternal;
      return result;
    case 503:
      result.err = ErrServiceUnavailable;
      return result;
    default:
      result.err = ErrUnrecognizedMetaService;
      return result;
  }
}

services::meta::AcquireResult Client::AcquireLease(const std::string& name) {
  sync::SignalPtr closing = closingSignal();
  std::chrono::milliseconds pause = 10ms;
  for (int attempt = 1;; ++attempt) {
    auto result = acquireLease(name);
    // Other errors, a conflict included, are final answers and return at once.
    bool retry = result.err.is(ErrServiceUnavailable) || result.err.is(ErrService);
    if (!retry || attempt == kLeaseAttempts) return result;
    // A true result means the client is closing; the failure of the last try is returned instead
    // of waiting on.
    if (closing->wait_for(pause)) return result;
    // With a retry pause of 150 ms, ten tries are separated by pauses of 10, 100 and then seven
    // times 150 ms.
    pause = std::min(pause * 10, retryPause());
  }
}

}  // namespace korvand::meta::client
