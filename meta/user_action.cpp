/*
 * Decodes the JSON bodies of user and role actions and converts permission names to typed sets and
 * back. Both decoders share one step that parses the body, reads the action and extracts the
 * member object; they then read its fields one by one and stop at the first error. Decoding checks
 * JSON kinds, not meaning: an unknown permission name passes here and fails in
 * toScopedPermissions.
 */
#include "meta/user_action.h"

#include <algorithm>

#include "pkg/jsonio/reader.h"
#include "pkg/strconv/strconv.h"

namespace korvand::meta {
namespace {

using jsonio::Json;

std::string_view kindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    // Signed, unsigned and floating-point numbers are separate types in the JSON library and share
    // this branch.
    default: return "number";
  }
}

Error wrongKind(const Json& v, std::string_view field, std::string_view type) {
  return errorf("json: cannot unmarshal {} into field \"{}\" of type {}", kindName(v), field, type);
}

Error readNames(const Json& list, std::string_view field, std::vector<std::string>& out) {
  // Null counts as not given and leaves `out` as it was.
  if (list.is_null()) return {};
  if (!list.is_array()) return wrongKind(list, field, "[]string");
  out.clear();
  for (const Json& item : list) {
    // A failure here leaves the names read so far in `out`; the decoders drop the whole record in
    // that case.
    if (!item.is_string()) return wrongKind(item, field, "string");
    out.push_back(item.get<std::string>());
  }
  return {};
}

Error readPermissions(const Json& object, std::string_view field, Permissions& out) {
  // The key looked up is fixed; `field` serves the error text alone.
  const Json* v = jsonio::find(object, "permissions");
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return wrongKind(*v, field, "Permissions");
  for (const auto& [resource, names] : v->items()) {
    // Indexing creates the entry before the list is read, so {"db1": null} still yields db1, with
    // no names.
    if (Error err = readNames(names, field, out[resource])) return err;
  }
  return {};
}

Result<Json> parseObject(std::string_view body) {
  auto json = jsonio::parse(body);
  if (!json) return fail(json.error());
  // A null body is let through, and decodeActionBody turns it into an empty action. A body such as
  // [1] fails with "cannot unmarshal array into value of type object".
  if (!json->is_object() && !json->is_null()) {
    return fail(errorf("json: cannot unmarshal {} into value of type object", kindName(*json)));
  }
  return std::move(*json);
}

}  // namespace

Result<ScopedPermissions> toScopedPermissions(const Permissions& permissions) {
  ScopedPermissions out;
  for (const auto& [resource, names] : permissions) {
    // A resource with an empty list adds nothing, so it does not appear in the result.
    for (const std::string& name : names) {
      auto p = ParsePermission(name);
      if (!p) return fail(p.error());
      out.Add(resource, {*p});
      bool clusterOnly = std::find(std::begin(clusterOnlyPermissions), std::end(clusterOnlyPermissions), *p) !=
                         std::end(clusterOnlyPermissions);
      // The check may follow Add because a failure returns the error and discards the partly
      // filled set.
      if (!resource.empty() && clusterOnly) {
        return fail(errorf("cluster-only permission {} cannot be associated with resource {}", strconv::quote(name),
                           strconv::quote(resource)));
      }
    }
  }
  return out;
}

void fromScopedPermissions(Permissions& out, const ScopedPermissions& scoped) {
  for (const auto& [resource, set] : scoped.entries()) {
    std::vector<std::string> names;
    for (Permission p : set.values()) names.emplace_back(PermissionString(p));
    out[resource] = std::move(names);
  }
}

namespace {

// An action body: its "action" text and its `member` object, if it has one.
struct ActionBody {
  std::string action;
  std::optional<Json> member;
};

// `member` is both the key to look up and the field named in errors; `type` appears in the error
// text alone.
Result<ActionBody> decodeActionBody(std::string_view body, std::string_view member, std::string_view type) {
  auto json = parseObject(body);
  if (!json) return fail(json.error());
  ActionBody out;
  if (json->is_null()) return out;
  if (Error err = jsonio::read(*json, "action", out.action)) return fail(err);
  const Json* value = jsonio::find(*json, member);
  if (value == nullptr || value->is_null()) return out;
  if (!value->is_object()) return fail(wrongKind(*value, member, type));
  // Copied, because `value` points into the parsed document, which ends with this function.
  out.member = *value;
  return out;
}

}  // namespace

Result<UserAction> decodeUserAction(std::string_view body) {
  auto decoded = decodeActionBody(body, "user", "User");
  if (!decoded) return fail(decoded.error());
  UserAction out{decoded->action, std::nullopt};
  // An action without a user decodes successfully, so callers must test `user` before using it.
  if (!decoded->member) return out;
  const Json& user = *decoded->member;
  User u;
  // Pairing each key with its field gives the three texts one shared error path.
  for (auto [key, field] : {std::pair{"name", &u.name}, {"password", &u.password}, {"hash", &u.hash}}) {
    if (Error err = jsonio::read(user, key, *field)) return fail(err);
  }
  if (Error err = readPermissions(user, "permissions", u.permissions)) return fail(err);
  // Set after the last field has been read, so a returned action never holds a half-read user.
  out.user = std::move(u);
  return out;
}

Result<RoleAction> decodeRoleAction(std::string_view body) {
  auto decoded = decodeActionBody(body, "role", "Role");
  if (!decoded) return fail(decoded.error());
  RoleAction out{decoded->action, std::nullopt};
  if (!decoded->member) return out;
  const Json& role = *decoded->member;
  Role r;
  if (Error err = jsonio::read(role, "name", r.name)) return fail(err);
  if (Error err = jsonio::read(role, "newName", r.newName)) return fail(err);
  if (Error err = readPermissions(role, "permissions", r.permissions)) return fail(err);
  // A missing key is skipped, and readNames ignores null, so both leave the member list empty.
  if (const Json* users = jsonio::find(role, "users")) {
    if (Error err = readNames(*users, "users", r.users)) return fail(err);
  }
  out.role = std::move(r);
  return out;
}

}  // namespace korvand::meta
