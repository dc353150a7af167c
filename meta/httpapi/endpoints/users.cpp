/*
 * Answers HTTP requests that list or change users and roles, and checks whether a user holds a
 * permission. One UserEndpoints object serves all five routes and asks the handler for its stores
 * on each request. The list and action endpoints refuse first when the handler is closed. A POST
 * is decoded, dispatched on its action name to a method that validates before it calls the store,
 * and that method's Outcome becomes either a JSON error or an untouched, empty success reply.
 * Lists are passed as pointers into results that the caller holds until the reply is written.
 */
#include "meta/httpapi/endpoints/users.h"

#include "meta/errors.h"
#include "meta/httpapi/endpoints/bind.h"
#include "meta/httpapi/handler.h"
#include "meta/httpapi/names.h"
#include "meta/httpapi/user_action.h"
#include "meta/users_access.h"
#include "pkg/bcrypt/bcrypt.h"
#include "pkg/jsonio/reader.h"
#include "pkg/jsonio/writer.h"
#include "pkg/strconv/utf8.h"
#include "services/meta/errors.h"

namespace korvand::meta::httpapi {
namespace {

// User and role names must be valid UTF-8: two names whose bytes differ
// must not read the same once a client replaces what it cannot decode.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The JSON reader reads bytes that are not UTF-8 as U+FFFD: in a body that
// is not valid UTF-8, a name holding U+FFFD was sent as such bytes.
Error checkName(std::string_view name, bool bodyIsUTF8) {
  // The general name rules run first, so their error wins. The qualifier is needed: unqualified
  // lookup would stop at this two-argument function and not find the outer one.
  if (Error err = httpapi::checkName(name)) return err;
  // Example: the raw bytes "r\xff" make the body invalid and the name reads as r followed by
  // U+FFFD, so it is refused. The same character sent as proper UTF-8 in a valid body passes.
  if (!bodyIsUTF8 && name.find(kReplacement) != std::string_view::npos) return ErrNameNotUTF8;
  return {};
}


// The bcrypt cost of the hashes the API makes from clear passwords.
constexpr int kBcryptCost = 10;

// What one action answers: no error means success (200, empty body).
struct Outcome {
  // The status counts only together with an error; the dispatchers ignore it otherwise.
  int status = 200;
  Error err;
};
Outcome refuse(int status, Error err) { return {status, std::move(err)}; }
Outcome refuse(int status, const char* message) { return {status, Error::message(message)}; }

// The hash to store: a clear password hashed here, or the given hash; exactly
// one of the two.
Result<std::string> hashToStore(const User& user, int& status) {
  // The status goes with a returned error: 400 while the request is at fault, raised to 500 only
  // when hashing itself fails. Callers pass it on unchanged.
  status = 400;
  if (user.password.empty() && user.hash.empty()) return fail(Error::message("password or hash required"));
  if (!user.password.empty() && !user.hash.empty()) {
    return fail(Error::message("provide password or hash but not both"));
  }
  if (!user.hash.empty()) return user.hash;
  auto hashed = bcrypt::hash(user.password, kBcryptCost);
  if (!hashed) status = 500;
  return hashed;
}

// {"<key>":[...]} with the key left out when there is nothing to list.
template <class Info>
void writeList(handler& h, httpx::Request& r, httpx::ResponseWriter& w, std::string_view key,
               const std::vector<const Info*>& items) {
  // The whole body is built in memory before anything is written to the client, so a writer error
  // can still be answered with a 503 instead of a half-sent list.
  jsonio::Writer body;
  body.beginObject();
  if (!items.empty()) {
    body.key(key).beginArray();
    for (const Info* item : items) writeJSON(body, *item);
    body.endArray();
  }
  body.endObject().endLine();
  if (body.error()) {
    h.jsonError(body.error(), w, r, 503);
    return;
  }
  w.header().set("Content-Type", "application/json");
  w.write(body.str());
}

void writeUsers(handler& h, httpx::Request& r, httpx::ResponseWriter& w, const std::vector<const UserInfo*>& users) {
  writeList(h, r, w, "users", users);
}

void writeRoles(handler& h, httpx::Request& r, httpx::ResponseWriter& w, const std::vector<const RoleInfo*>& roles) {
  writeList(h, r, w, "roles", roles);
}

// The object keeps nothing but a reference to the handler, so requests share no state here. The
// handler must outlive it.
class UserEndpoints {
 public:
  explicit UserEndpoints(handler& h) : h_(h) {}

  void serveGetUser(httpx::Request& r, httpx::ResponseWriter& w) {
    if (h_.isClosed()) return h_.jsonError(ErrServerClosed, w, r, 503);
    std::string name = r.formValue("name");
    if (h_.ldapEnabled()) {
      if (name.empty()) return h_.jsonError(Error::message("name must be provided when LDAP is enabled"), w, r, 400);
      // The snapshot is held in a local so that the ACL taken from it stays alive during the
      // directory lookup. Without metadata there is no ACL, and the user counts as not found.
      store::DataPtr data = stores().metadata->snapshot();
      auto user = data ? h_.ldapService()->User(name, data->LDAPACL()) : Result<UserInfo>(fail(ErrUserNotFound));
      // Whatever error the directory lookup gives, the client sees "user not found" with 404.
      if (!user) return h_.jsonError(ErrUserNotFound, w, r, 404);
      return writeUsers(h_, r, w, {&*user});
    }
    if (!name.empty()) {
      // The local pointer keeps the user alive while writeUsers reads it through the raw pointer.
      store::UserPtr user = stores().users->user(name);
      if (!user) return h_.jsonError(ErrUserNotFound, w, r, 404);
      return writeUsers(h_, r, w, {user.get()});
    }
    // The list points into this collection, so it must stay in scope until the reply is written. A
    // null collection gives an empty list and hence "{}".
    store::UsersPtr users = stores().users->users();
    std::vector<const UserInfo*> list;
    if (users) {
      for (const UserInfo& u : *users) list.push_back(&u);
    }
    writeUsers(h_, r, w, list);
  }

  void servePostUser(httpx::Request& r, httpx::ResponseWriter& w) {
    if (h_.isClosed()) return h_.jsonError(ErrServerClosed, w, r, 503);
    if (h_.ldapEnabled()) return h_.jsonError(Error::message("cannot modify users when LDAP is enabled"), w, r, 405);
    // The raw bytes are examined apart from decoding, because once a name is decoded its invalid
    // bytes can no longer be told from a real U+FFFD.
    auto raw = r.body();
    const bool bodyIsUTF8 = raw && strconv::validUTF8(*raw);
    auto action = readUserAction(r);
    if (!action) return h_.jsonError(action.error(), w, r, 400);
    // There is no check for a missing user here: readUserAction must already have refused such a
    // body, as the tests expect with "invalid action: invalid user".
    const User& user = *action->user;
    Outcome outcome;
    if (action->action == "create") {
      outcome = createUser(user, bodyIsUTF8);
    } else if (action->action == "delete") {
      outcome = deleteUser(user);
    } else if (action->action == "change-password") {
      outcome = changeUserPassword(user);
    } else if (action->action == "add-permissions") {
      // Adding and removing differ only in the store method, which is passed as a member pointer.
      outcome = changeUserPermissions(user, &store::UserStore::addUserPermissions);
    } else if (action->action == "remove-permissions") {
      outcome = changeUserPermissions(user, &store::UserStore::removeUserPermissions);
    } else {
      outcome = refuse(400, errorf("invalid action: {}", action->action));
    }
    // On success nothing is written, which leaves the client with 200 and an empty body.
    if (outcome.err) h_.jsonError(outcome.err, w, r, outcome.status);
  }

  // Unlike the user endpoints, the role endpoints do not ask about LDAP: roles are read from and
  // changed in the store either way.
  void serveGetRole(httpx::Request& r, httpx::ResponseWriter& w) {
    if (h_.isClosed()) return h_.jsonError(ErrServerClosed, w, r, 503);
    std::string name = r.formValue("name");
    if (!name.empty()) {
      store::RolePtr role = stores().users->role(name);
      if (!role) return h_.jsonError(ErrRoleNotFound, w, r, 404);
      return writeRoles(h_, r, w, {role.get()});
    }
    store::RolesPtr roles = stores().users->roles();
    std::vector<const RoleInfo*> list;
    if (roles) {
      for (const RoleInfo& role : *roles) list.push_back(&role);
    }
    writeRoles(h_, r, w, list);
  }

  void servePostRole(httpx::Request& r, httpx::ResponseWriter& w) {
    if (h_.isClosed()) return h_.jsonError(ErrServerClosed, w, r, 503);
    auto body = r.body();
    if (!body) return h_.jsonError(body.error(), w, r, 400);
    // The test covers the whole body, including text after the first value that is never decoded.
    const bool bodyIsUTF8 = strconv::validUTF8(*body);
    // One value is read, as a streaming decoder reads it; what follows is ignored.
    auto action = decodeRoleAction(jsonio::firstValue(*body));
    if (!action) return h_.jsonError(action.error(), w, r, 400);
    if (!action->role) return h_.jsonError(Error::message("invalid action: invalid role"), w, r, 400);
    const Role& role = *action->role;
    Outcome outcome;
    if (action->action == "create") {
      Error bad = checkName(role.name, bodyIsUTF8);
      // A refused create or rename of a role is answered with 400, while a failed delete gives
      // 500.
      outcome = bad ? refuse(400, bad) : storeOutcome(stores().users->createRole(role.name), 400);
    } else if (action->action == "delete") {
      outcome = role.name.empty() ? refuse(400, "name required") : storeOutcome(stores().users->deleteRole(role.name), 500);
    } else if (action->action == "add-users") {
      outcome = changeRoleUsers(role, &store::UserStore::addRoleUsers, bodyIsUTF8);
    } else if (action->action == "remove-users") {
      // Passing true switches off the U+FFFD test alone; the general name rules still apply to
      // members being removed.
      outcome = changeRoleUsers(role, &store::UserStore::removeRoleUsers, true);
    } else if (action->action == "change-name") {
      outcome = changeRoleName(role, bodyIsUTF8);
    } else if (action->action == "add-permissions") {
      outcome = changeRolePermissions(role, &store::UserStore::addRolePermissions);
    } else if (action->action == "remove-permissions") {
      outcome = changeRolePermissions(role, &store::UserStore::removeRolePermissions);
    } else {
      outcome = refuse(400, errorf("invalid action: {}", action->action));
    }
    if (outcome.err) h_.jsonError(outcome.err, w, r, outcome.status);
  }

  // Missing parameters are answered in plain text, later refusals as JSON. The password is checked
  // before the permission, and success writes nothing, so the status alone carries the answer.
  void serveAuthorized(httpx::Request& r, httpx::ResponseWriter& w) {
    // The order of the names decides which one is reported when several are missing.
    auto params = requiredParameters(r.query(), {"name", "password", "resource", "permission"});
    if (!params) return httpx::writeError(w, params.error().text(), 400);
    auto permission = ParsePermission((*params)["permission"]);
    if (!permission) return h_.jsonError(permission.error(), w, r, 400);
    const std::string& name = (*params)["name"];
    // Both refusals below share this error, so the reply does not tell a wrong password from a
    // missing permission.
    Error unauthorized = Error::message("unauthorized");
    if (!stores().users->authenticate(name, (*params)["password"])) return h_.jsonError(unauthorized, w, r, 401);
    if (!stores().users->authorized(name, (*params)["resource"], *permission)) return h_.jsonError(unauthorized, w, r, 401);
  }

 private:
  // Braced initialisers are evaluated from left to right, so err is tested before it is moved
  // from. Swapping the two fields of Outcome would break that.
  static Outcome storeOutcome(Error err, int status) { return {err ? status : 200, std::move(err)}; }

  // Everything in the request is validated before the store is asked, so a bad permission is
  // reported even for a name that already exists.
  Outcome createUser(const User& user, bool bodyIsUTF8) {
    if (user.name.empty()) return refuse(400, ErrUsernameRequired);
    if (Error err = checkName(user.name, bodyIsUTF8)) return refuse(400, err);
    int status = 400;
    auto hash = hashToStore(user, status);
    if (!hash) return refuse(status, hash.error());
    auto permissions = toScopedPermissions(user.permissions);
    if (!permissions) return refuse(400, permissions.error());
    // Example: sending the stored hash with the same permissions again answers 200. Sending the
    // clear password again is refused, because hashing it draws a new salt and the hashes differ.
    if (store::UserPtr existing = stores().users->user(user.name)) {
      // Repeating a create is harmless only when it asks for exactly what is there.
      if (existing->Hash != *hash || !existing->Permissions.Matches(*permissions)) {
        return refuse(400, ErrUserExists);
      }
      return {};
    }
    return storeOutcome(stores().users->createUser(user.name, *hash, *permissions), 500);
  }

  Outcome deleteUser(const User& user) {
    if (user.name.empty()) return refuse(400, ErrUsernameRequired);
    return storeOutcome(stores().users->deleteUser(user.name), 500);
  }

  Outcome changeUserPassword(const User& user) {
    if (user.name.empty()) return refuse(400, ErrUsernameRequired);
    // Looking first spares the cost of hashing for a user who does not exist.
    if (!stores().users->user(user.name)) return refuse(400, ErrUserNotFound);
    int status = 400;
    auto hash = hashToStore(user, status);
    if (!hash) return refuse(status, hash.error());
    Error err = stores().users->setUserPassword(user.name, *hash);
    // The user may be deleted between the check above and this call; that late "not found" gets
    // the same 400 as the early one.
    return storeOutcome(err, err.is(ErrUserNotFound) ? 400 : 500);
  }

  using PermissionsChange = Error (store::UserStore::*)(const std::string&, const ScopedPermissions&);
  using MembersChange = Error (store::UserStore::*)(const std::string&, const std::vector<std::string>&);

  // The name is not checked here; an unknown user is refused by the store, and that error goes out
  // with 400.
  Outcome changeUserPermissions(const User& user, PermissionsChange change) {
    auto permissions = requestedPermissions(user.permissions);
    if (!permissions) return refuse(400, permissions.error());
    // The parentheses are required, because a call binds tighter than ->*.
    return storeOutcome((stores().users->*change)(user.name, *permissions), 400);
  }

  Outcome changeRolePermissions(const Role& role, PermissionsChange change) {
    auto permissions = requestedPermissions(role.permissions);
    if (!permissions) return refuse(400, permissions.error());
    return storeOutcome((stores().users->*change)(role.name, *permissions), 400);
  }

  // Members removed are only looked for: any name may be asked to go.
  Outcome changeRoleUsers(const Role& role, MembersChange change, bool bodyIsUTF8) {
    if (role.users.empty()) return refuse(400, "no users provided");
    // All members are checked before the store is called, so one bad name means that none of the
    // list is applied.
    for (const std::string& member : role.users) {
      if (Error err = checkName(member, bodyIsUTF8)) return refuse(400, err);
    }
    return storeOutcome((stores().users->*change)(role.name, role.users), 400);
  }

  // Only the new name must pass the name rules, since the old one is merely looked up.
  Outcome changeRoleName(const Role& role, bool bodyIsUTF8) {
    if (role.name.empty()) return refuse(400, "name required");
    if (role.newName.empty()) return refuse(400, "new name required");
    if (Error err = checkName(role.newName, bodyIsUTF8)) return refuse(400, err);
    return storeOutcome(stores().users->changeRoleName(role.name, role.newName), 400);
  }

  // Shared by adding and removing, for users and roles alike: an empty set is an error instead of
  // a change without effect.
  static Result<ScopedPermissions> requestedPermissions(const Permissions& permissions) {
    if (permissions.empty()) return fail(Error::message("no permissions provided"));
    return toScopedPermissions(permissions);
  }

  // Set on the handler after the routes are registered.
  const store::Stores& stores() const { return h_.stores(); }

  handler& h_;
};

}  // namespace

Result<std::map<std::string, std::string>> requiredParameters(const httpx::Values& values,
                                                              const std::vector<std::string_view>& names) {
  std::map<std::string, std::string> out;
  for (std::string_view name : names) {
    std::string_view value = values.get(name);
    if (value.empty()) return fail(errorf("{} required", name));
    // Name and value are copied, so the map does not depend on the request once it is built.
    out.emplace(std::string(name), std::string(value));
  }
  return out;
}

UserRoutes userRoutes(handler& h) {
  auto endpoints = std::make_shared<UserEndpoints>(h);
  // The order must follow the fields of UserRoutes. They all have the same type, so two swapped
  // entries would still compile and serve the wrong route.
  return {bindEndpoint(endpoints, &UserEndpoints::serveGetUser), bindEndpoint(endpoints, &UserEndpoints::servePostUser),
          bindEndpoint(endpoints, &UserEndpoints::serveGetRole), bindEndpoint(endpoints, &UserEndpoints::servePostRole),
          bindEndpoint(endpoints, &UserEndpoints::serveAuthorized)};
}

}  // namespace korvand::meta::httpapi
