#include "meta/control/access_records.h"

#include <charconv>

#include "meta/control/json_fields.h"
#include "pkg/jsonio/reader.h"
#include "pkg/jsonio/writer.h"

namespace korvand::meta::control {

namespace {

using jsonio::Json;
using jsonio::Writer;
using json_fields::field;
using json_fields::notAnObject;
using json_fields::readAll;

// ---- Writing ----

Error write(Writer& w, const User& v) {
  w.beginObject();
  w.key("name").string(v.Name);
  w.key("hash").string(v.Hash);
  if (!v.Permissions.empty()) {
    w.key("permissions").beginObject();
    for (const auto& [resource, perms] : v.Permissions) {
      w.key(resource);
      if (w.beginArrayOrNull(perms.empty())) {
        for (Permission p : perms) {
          auto name = MarshalText(p);
          if (!name) return name.error();
          w.string(*name);
        }
        w.endArray();
      }
    }
    w.endObject();
  }
  w.endObject();
  return {};
}

void writeMatch(Writer& w, std::string_view key, const Match& m) {
  w.key(key).beginObject();
  if (!m.Match.empty()) w.key("match").string(m.Match);
  if (!m.Value.empty()) w.key("value").string(m.Value);
  w.endObject();
}

void writeSelector(Writer& w, const Selector& s) {
  writeMatch(w, "database", s.Database);
  writeMatch(w, "measurement", s.Measurement);
  if (s.Tags.empty()) return;
  w.key("tags").beginArray();
  for (const Tag& t : s.Tags) {
    w.beginObject();
    if (!t.Key.empty()) w.key("key").string(t.Key);
    if (!t.Match.empty()) w.key("match").string(t.Match);
    if (!t.Value.empty()) w.key("value").string(t.Value);
    w.endObject();
  }
  w.endArray();
}

void writeTexts(Writer& w, const std::vector<std::string>& texts) {
  if (!w.beginArrayOrNull(texts.empty())) return;
  for (const auto& t : texts) w.string(t);
  w.endArray();
}

void write(Writer& w, const Restriction& v) {
  w.beginObject();
  w.key("id").integer(v.ID);
  w.key("permissions");
  writeTexts(w, v.Permissions);
  writeSelector(w, v.Selector);
  w.endObject();
}

Error write(Writer& w, const Grant& v) {
  w.beginObject();
  w.key("id").integer(v.ID);
  w.key("permissions");
  writeTexts(w, v.Permissions);
  writeSelector(w, v.Selector);
  w.key("users");
  if (w.beginArrayOrNull(v.Users.empty())) {
    for (const User& u : v.Users) {
      if (Error err = write(w, u)) return err;
    }
    w.endArray();
  }
  w.key("roles");
  if (w.beginArrayOrNull(v.Roles.empty())) {
    for (const auto& r : v.Roles) w.beginObject().key("name").string(r).endObject();
    w.endArray();
  }
  w.endObject();
  return {};
}

Error write(Writer& w, const ACL& v) {
  w.beginObject();
  w.key("restrictions");
  if (w.beginArrayOrNull(v.Restrictions.empty())) {
    for (const auto& r : v.Restrictions) write(w, r);
    w.endArray();
  }
  w.key("grants");
  if (w.beginArrayOrNull(v.Grants.empty())) {
    for (const auto& g : v.Grants) {
      if (Error err = write(w, g)) return err;
    }
    w.endArray();
  }
  w.endObject();
  return {};
}

// ---- Reading ----

// A signed integer written as a JSON string of decimal digits.
auto quotedInt64(std::string_view key, int64_t& out) {
  return [key, &out](const Json& object) -> Error {
    const Json* m = jsonio::find(object, key);
    if (m == nullptr || m->is_null()) return {};
    auto text = jsonio::asString(*m, key);
    if (!text) return text.error();
    int64_t v = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
    if (ec != std::errc() || end != text->data() + text->size() || text->empty()) {
      return errorf("json: invalid use of ,string struct tag, trying to unmarshal \"{}\" into int64", *text);
    }
    out = v;
    return {};
  };
}

Error read(const Json& j, User& v);
Error read(const Json& j, Tag& v);
Error read(const Json& j, Restriction& v);
Error read(const Json& j, Grant& v);
Error read(const Json& j, EntropyShardStatus& v);

// Any record of this file, by the overloads declared above.
constexpr auto readRecord = [](const Json& j, auto& v) { return read(j, v); };

template <typename T>
auto list(std::string_view key, std::vector<T>& out) {
  return json_fields::list(key, out, readRecord);
}

Error read(const Json& j, User& v) {
  if (!j.is_object()) return notAnObject(j, "User");
  if (Error err = readAll(j, field("name", v.Name), field("hash", v.Hash))) return err;
  const Json* perms = jsonio::find(j, "permissions");
  if (perms == nullptr || perms->is_null()) return {};
  if (!perms->is_object()) return notAnObject(*perms, "ScopedPermissions");
  std::map<std::string, std::vector<Permission>> out;
  for (const auto& [resource, names] : perms->items()) {
    std::vector<Permission>& dest = out[resource];
    if (names.is_null()) continue;
    if (!names.is_array()) return errorf("json: cannot unmarshal {} into a list", names.type_name());
    for (const Json& name : names) {
      auto text = jsonio::asString(name, "permission");
      if (!text) return text.error();
      Permission p{};
      if (Error err = UnmarshalText(*text, p)) return err;
      dest.push_back(p);
    }
  }
  v.Permissions = std::move(out);
  return {};
}

Error readMatch(const Json& j, std::string_view key, Match& m) {
  const Json* member = jsonio::find(j, key);
  if (member == nullptr || member->is_null()) return {};
  if (!member->is_object()) return notAnObject(*member, "Match");
  return readAll(*member, field("match", m.Match), field("value", m.Value));
}

Error read(const Json& j, Tag& v) {
  if (!j.is_object()) return notAnObject(j, "Tag");
  return readAll(j, field("key", v.Key), field("match", v.Match), field("value", v.Value));
}

Error readSelector(const Json& j, Selector& s) {
  if (Error err = readMatch(j, "database", s.Database)) return err;
  if (Error err = readMatch(j, "measurement", s.Measurement)) return err;
  return json_fields::readList(jsonio::find(j, "tags"), s.Tags, readRecord);
}

Error read(const Json& j, Restriction& v) {
  if (!j.is_object()) return notAnObject(j, "Restriction");
  if (Error err = readAll(j, field("id", v.ID), field("permissions", v.Permissions))) return err;
  return readSelector(j, v.Selector);
}

// Roles are written as {"name": ...} objects; only the names are kept.
Error readRoles(const Json* member, std::vector<std::string>& out) {
  return json_fields::readList(member, out, [](const Json& role, std::string& name) -> Error {
    if (!role.is_object()) return notAnObject(role, "Role");
    return jsonio::read(role, "name", name);
  });
}

Error read(const Json& j, Grant& v) {
  if (!j.is_object()) return notAnObject(j, "Grant");
  if (Error err = readAll(j, field("id", v.ID), field("permissions", v.Permissions))) return err;
  if (Error err = readSelector(j, v.Selector)) return err;
  if (Error err = json_fields::readList(jsonio::find(j, "users"), v.Users, readRecord)) return err;
  return readRoles(jsonio::find(j, "roles"), v.Roles);
}

Error read(const Json& j, ACL& v) {
  if (!j.is_object()) return notAnObject(j, "ACL");
  return readAll(j, list("restrictions", v.Restrictions), list("grants", v.Grants));
}

Error read(const Json& j, DataNodeStatus& v) {
  if (!j.is_object()) return notAnObject(j, "DataNodeStatus");
  return readAll(j, field("nodeType", v.NodeType), field("hostname", v.Hostname), field("httpAddr", v.HTTPAddr),
                 field("tcpAddr", v.TCPAddr), field("tcpBind", v.TCPBind), field("nodeStatus", v.NodeStatus),
                 field("metaAddrs", v.MetaHTTPAddrs));
}

Error read(const Json& j, EntropyShardStatus& v) {
  if (!j.is_object()) return notAnObject(j, "EntropyShardStatus");
  auto id = [&v](const Json& object) { return jsonio::readQuotedUint64(object, "id", v.ID); };
  return readAll(j, id, field("database", v.Database), field("retention_policy", v.RetentionPolicy),
                 quotedInt64("start_time", v.StartTime), quotedInt64("end_time", v.EndTime),
                 quotedInt64("expires", v.Expires), field("status", v.Status));
}

Error read(const Json& j, EntropyStatusBody& v) {
  if (!j.is_object()) return notAnObject(j, "EntropyStatus");
  return readAll(j, list("shards", v.Shards), field("queued_shards", v.QueuedShards),
                 field("processing_shards", v.ProcessingShards));
}

template <typename T>
Error unmarshal(std::string_view text, T& v) {
  auto parsed = jsonio::parse(text);
  if (!parsed) return parsed.error();
  return read(*parsed, v);
}

// The one member `key` of an answer object, read into `out`.
template <typename Reader>
Error unmarshalMember(std::string_view text, std::string_view key, Reader reader) {
  auto parsed = jsonio::parse(text);
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return notAnObject(*parsed, "answer");
  return reader(*parsed, key);
}

template <typename T>
Result<std::string> marshalChecked(const T& v) {
  Writer w;
  if (Error err = write(w, v)) return fail(err);
  return w.take();
}

}  // namespace

Result<std::string> MarshalJSON(const User& v) { return marshalChecked(v); }
std::string MarshalJSON(const Restriction& v) {
  Writer w;
  write(w, v);
  return w.take();
}
Result<std::string> MarshalJSON(const Grant& v) { return marshalChecked(v); }
Result<std::string> MarshalJSON(const ACL& v) { return marshalChecked(v); }
std::string MarshalJSON(const DataNodeStatus& v) {
  Writer w;
  w.beginObject();
  w.key("nodeType").string(v.NodeType);
  w.key("hostname").string(v.Hostname);
  w.key("httpAddr").string(v.HTTPAddr);
  w.key("tcpAddr").string(v.TCPAddr);
  w.key("tcpBind").string(v.TCPBind);
  w.key("nodeStatus").string(v.NodeStatus);
  w.key("metaAddrs");
  writeTexts(w, v.MetaHTTPAddrs);
  w.endObject();
  return w.take();
}
std::string MarshalJSON(const EntropyShardStatus& v) {
  Writer w;
  w.beginObject();
  w.key("id").string(std::to_string(v.ID));
  w.key("database").string(v.Database);
  w.key("retention_policy").string(v.RetentionPolicy);
  w.key("start_time").string(std::to_string(v.StartTime));
  w.key("end_time").string(std::to_string(v.EndTime));
  w.key("expires").string(std::to_string(v.Expires));
  w.key("status").string(v.Status);
  w.endObject();
  return w.take();
}

Error UnmarshalJSON(std::string_view json, User& v) { return unmarshal(json, v); }
Error UnmarshalJSON(std::string_view json, Restriction& v) { return unmarshal(json, v); }
Error UnmarshalJSON(std::string_view json, Grant& v) { return unmarshal(json, v); }
Error UnmarshalJSON(std::string_view json, ACL& v) { return unmarshal(json, v); }
Error UnmarshalJSON(std::string_view json, DataNodeStatus& v) { return unmarshal(json, v); }
Error UnmarshalJSON(std::string_view json, EntropyShardStatus& v) { return unmarshal(json, v); }
Error UnmarshalJSON(std::string_view json, EntropyStatusBody& v) {
  // The shard list is read as it arrives, as the answers' lists below are.
  std::vector<EntropyShardStatus> shards;
  bool hasShards = false;
  auto parsed = json_fields::parseStreamed(json, {json_fields::streamInto("shards", shards, hasShards, readRecord)});
  if (!parsed) return parsed.error();
  if (Error err = read(*parsed, v)) return err;
  if (hasShards) v.Shards = std::move(shards);
  return {};
}

Error UnmarshalUsersAnswer(std::string_view json, std::vector<User>& out) {
  return json_fields::readStreamedList(json, "users", out, readRecord);
}
Error UnmarshalRestrictionsAnswer(std::string_view json, std::vector<Restriction>& out) {
  return json_fields::readStreamedList(json, "restrictions", out, readRecord);
}
Error UnmarshalGrantsAnswer(std::string_view json, std::vector<Grant>& out) {
  return json_fields::readStreamedList(json, "grants", out, readRecord);
}
Error UnmarshalACLAnswer(std::string_view json, ACL& out) {
  return unmarshalMember(json, "acl", [&](const Json& j, std::string_view key) -> Error {
    const Json* m = jsonio::find(j, key);
    if (m == nullptr || m->is_null()) return {};
    return read(*m, out);
  });
}
Error UnmarshalOriginalAnswer(std::string_view json, std::string& out) {
  return unmarshalMember(json, "original", [&](const Json& j, std::string_view key) {
    return jsonio::read(j, key, out);
  });
}
Error UnmarshalStatusAnswer(std::string_view json, std::map<std::string, std::string>& out) {
  auto parsed = jsonio::parse(json);
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return notAnObject(*parsed, "map[string]string");
  std::map<std::string, std::string> texts;
  for (const auto& [key, value] : parsed->items()) {
    if (value.is_null()) continue;
    auto text = jsonio::asString(value, key);
    if (!text) return text.error();
    texts[key] = std::move(*text);
  }
  out = std::move(texts);
  return {};
}

}  // namespace korvand::meta::control
