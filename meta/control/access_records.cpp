/*
 * Turns access rules, users, node status and entropy records into JSON text and back. Writing goes
 * through the write overloads, which append to one Writer; reading goes through the read
 * overloads, which hand a list of named fields to readRecordOf and fill the caller's record
 * through references. The public functions at the end only choose the overload and start the
 * Writer or the decoder. Writing can fail only on a permission that has no text, so users, and the
 * grants and ACLs that contain them, return a Result, while the other records return a plain
 * string.
 */
#include "meta/control/access_records.h"

#include "meta/control/json_fields.h"
#include "pkg/jsonio/writer.h"

namespace korvand::meta::control {

namespace {

using jsonio::Decoder;
using jsonio::Kind;
using jsonio::Writer;
using json_fields::field;
using json_fields::notAnObject;
using json_fields::readRecordOf;

// ---- Writing ----

Error write(Writer& w, const User& v) {
  w.beginObject();
  w.key("name").string(v.Name);
  w.key("hash").string(v.Hash);
  // A user without permissions gets no such member at all, so one with only a name gives
  // {"name":"u","hash":""}.
  if (!v.Permissions.empty()) {
    w.key("permissions").beginObject();
    for (const auto& [resource, perms] : v.Permissions) {
      w.key(resource);
      // An empty list opens no array, so endArray has to stay inside this branch.
      if (w.beginArrayOrNull(perms.empty())) {
        for (Permission p : perms) {
          auto name = MarshalText(p);
          // Leaves the object half written. That does no harm because marshalChecked then drops
          // the Writer without taking its text.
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

// The object is written even when both parts are empty, so an unset match gives "measurement":{}
// and not a missing member.
void writeMatch(Writer& w, std::string_view key, const Match& m) {
  w.key(key).beginObject();
  if (!m.Match.empty()) w.key("match").string(m.Match);
  if (!m.Value.empty()) w.key("value").string(m.Value);
  w.endObject();
}

// Opens no object of its own: the members go into the one the caller has open, so in JSON they
// stand beside id and permissions although the struct nests them in Selector.
void writeSelector(Writer& w, const Selector& s) {
  writeMatch(w, "database", s.Database);
  writeMatch(w, "measurement", s.Measurement);
  // Tags are the last member, so returning here skips nothing else. Anything added after them
  // would be lost for selectors without tags.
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

// The caller must have written the key just before, since this writes only the value.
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
    // Roles are plain names in the struct but objects on the wire: "ops" becomes {"name":"ops"},
    // which readRole undoes.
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

auto quotedInt64(std::string_view key, int64_t& out) {
  // The field holds a reference to out, so it must not outlive the record being read. The number
  // arrives as a string: "-10" is stored as -10.
  return jsonio::Field{key, [key, &out](Decoder& d) { return jsonio::readQuotedInt64(d, key, out); }};
}

// These must come before readRecord. A generic lambda finds them by ordinary lookup where it is
// written, and lookup by argument type does not reach into an unnamed namespace. A new record type
// used as a list element needs its declaration here.
Error read(Decoder& d, User& v);
Error read(Decoder& d, Tag& v);
Error read(Decoder& d, Restriction& v);
Error read(Decoder& d, Grant& v);
Error read(Decoder& d, EntropyShardStatus& v);

// Any record of this file, by the overloads declared above.
constexpr auto readRecord = [](Decoder& d, auto& v) { return read(d, v); };

// For lists whose elements have a read overload. Roles are kept as strings, so they go to
// json_fields::list directly with readRole.
template <typename T>
auto list(std::string_view key, std::vector<T>& out) {
  return json_fields::list(key, out, readRecord);
}

// A user's rights: resource to permission names; a resource given twice
// keeps its last list.
Error readPermissions(Decoder& d, std::map<std::string, std::vector<Permission>>& out) {
  const Kind kind = d.peek();
  if (kind == Kind::Null) {
    d.null();
    return {};
  }
  if (kind != Kind::Object) return notAnObject(kind, "ScopedPermissions");
  // Collected apart from out, so an error halfway leaves the user's earlier permissions untouched.
  std::map<std::string, std::vector<Permission>> permissions;
  d.enterObject();
  std::string_view resource;
  while (d.nextMember(resource)) {
    // The entry is created before its list is looked at, so a resource whose list is null is kept
    // with no permissions.
    std::vector<Permission>& dest = permissions[std::string(resource)];
    dest.clear();
    const Kind names = d.peek();
    if (names == Kind::Null) {
      d.null();
      continue;
    }
    if (names != Kind::Array) return errorf("json: cannot unmarshal {} into a list", jsonio::typeName(names));
    d.enterArray();
    while (d.nextElement()) {
      if (d.peek() != Kind::String) return jsonio::mismatch(d, "permission", "string");
      Permission p{};
      // One unknown name fails the whole record; it is not skipped.
      if (Error err = UnmarshalText(d.string(), p)) return err;
      dest.push_back(p);
    }
  }
  // The loops can also end because the decoder failed, and a half-read map must not replace the
  // old one then.
  if (!d.failed()) out = std::move(permissions);
  return {};
}

Error read(Decoder& d, User& v) {
  const jsonio::Field permissions{"permissions", [&v](Decoder& d) { return readPermissions(d, v.Permissions); }};
  return readRecordOf(d, "User", field("name", v.Name), field("hash", v.Hash), permissions);
}

auto match(std::string_view key, Match& m) {
  // A null leaves the match as it was, as if the member were absent.
  return jsonio::Field{key, [&m](Decoder& d) -> Error {
                         const Kind kind = d.peek();
                         if (kind == Kind::Null) {
                           d.null();
                           return {};
                         }
                         return readRecordOf(d, "Match", field("match", m.Match), field("value", m.Value));
                       }};
}

Error read(Decoder& d, Tag& v) {
  return readRecordOf(d, "Tag", field("key", v.Key), field("match", v.Match), field("value", v.Value));
}

Error read(Decoder& d, Restriction& v) {
  // The counterpart of writeSelector: database, measurement and tags are read from the outer
  // object and stored in Selector.
  return readRecordOf(d, "Restriction", field("id", v.ID), field("permissions", v.Permissions),
                      match("database", v.Selector.Database), match("measurement", v.Selector.Measurement),
                      list("tags", v.Selector.Tags));
}

// Roles are written as {"name": ...} objects; only the names are kept.
Error readRole(Decoder& d, std::string& name) { return readRecordOf(d, "Role", field("name", name)); }

Error read(Decoder& d, Grant& v) {
  return readRecordOf(d, "Grant", field("id", v.ID), field("permissions", v.Permissions),
                      match("database", v.Selector.Database), match("measurement", v.Selector.Measurement),
                      list("tags", v.Selector.Tags), list("users", v.Users),
                      json_fields::list("roles", v.Roles, readRole));
}

Error read(Decoder& d, ACL& v) {
  return readRecordOf(d, "ACL", list("restrictions", v.Restrictions), list("grants", v.Grants));
}

Error read(Decoder& d, DataNodeStatus& v) {
  return readRecordOf(d, "DataNodeStatus", field("nodeType", v.NodeType), field("hostname", v.Hostname),
                      field("httpAddr", v.HTTPAddr), field("tcpAddr", v.TCPAddr), field("tcpBind", v.TCPBind),
                      field("nodeStatus", v.NodeStatus), field("metaAddrs", v.MetaHTTPAddrs));
}

Error read(Decoder& d, EntropyShardStatus& v) {
  // The id has to be a quoted number: "5" is read as 5, while a bare 5 is an error.
  const jsonio::Field id{"id", [&v](Decoder& d) { return jsonio::readQuotedUint64(d, "id", v.ID); }};
  return readRecordOf(d, "EntropyShardStatus", id, field("database", v.Database),
                      field("retention_policy", v.RetentionPolicy), quotedInt64("start_time", v.StartTime),
                      quotedInt64("end_time", v.EndTime), quotedInt64("expires", v.Expires),
                      field("status", v.Status));
}

Error read(Decoder& d, EntropyStatusBody& v) {
  // The shard ids stay texts at this point, so an entry such as "x" does not fail the answer;
  // strsToUint64 is what drops it.
  return readRecordOf(d, "EntropyStatus", list("shards", v.Shards), field("queued_shards", v.QueuedShards),
                      field("processing_shards", v.ProcessingShards));
}

// Has to stand after the read overloads, because ACL, DataNodeStatus and EntropyStatusBody are not
// among the early declarations.
template <typename T>
Error unmarshal(std::string_view text, T& v) {
  return jsonio::decode(text, [&v](Decoder& d) { return read(d, v); });
}

// The one member `key` of an answer object, read by `field`.
template <typename Read>
Error unmarshalMember(std::string_view text, jsonio::Field<Read> member) {
  return jsonio::decode(text, [&](Decoder& d) { return readRecordOf(d, "answer", member); });
}

// The caller gets either the whole text or the error, never the part written before a failure.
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
// The id and the three times are written as strings, the form the reader demands, so an ID of 5
// becomes "id":"5" and the text can be read back.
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
Error UnmarshalJSON(std::string_view json, EntropyStatusBody& v) { return unmarshal(json, v); }

Error UnmarshalUsersAnswer(std::string_view json, std::vector<User>& out) {
  return json_fields::readListAnswer(json, "users", out, readRecord);
}
Error UnmarshalRestrictionsAnswer(std::string_view json, std::vector<Restriction>& out) {
  return json_fields::readListAnswer(json, "restrictions", out, readRecord);
}
Error UnmarshalGrantsAnswer(std::string_view json, std::vector<Grant>& out) {
  return json_fields::readListAnswer(json, "grants", out, readRecord);
}
Error UnmarshalACLAnswer(std::string_view json, ACL& out) {
  return unmarshalMember(json, jsonio::Field{"acl", [&out](Decoder& d) -> Error {
                                               // With "acl":null the caller's ACL stays as it was;
                                               // it is not emptied.
                                               if (d.peek() == Kind::Null) {
                                                 d.null();
                                                 return {};
                                               }
                                               return read(d, out);
                                             }});
}
Error UnmarshalOriginalAnswer(std::string_view json, std::string& out) {
  return unmarshalMember(json, field("original", out));
}
// Reads the whole object as a map, so members other than the status are kept too, but each must be
// a string or null. An array such as [1] is refused by the check on the first line.
Error UnmarshalStatusAnswer(std::string_view json, std::map<std::string, std::string>& out) {
  return jsonio::decode(json, [&out](Decoder& d) -> Error {
    if (const Kind kind = d.peek(); kind != Kind::Object) return notAnObject(kind, "map[string]string");
    std::map<std::string, std::string> texts;
    d.enterObject();
    std::string_view key;
    while (d.nextMember(key)) {
      const Kind kind = d.peek();
      if (kind == Kind::Null) {  // as if the key were absent
        // Matters only for a key given twice: {"status":"a","status":null} ends without a status.
        // With two strings the later one wins.
        texts.erase(std::string(key));
        d.null();
        continue;
      }
      if (kind != Kind::String) return jsonio::mismatch(d, key, "string");
      texts[std::string(key)] = d.string();
    }
    // Replaces the caller's map as a whole, so entries it held before do not survive a successful
    // read.
    if (!d.failed()) out = std::move(texts);
    return {};
  });
}

}  // namespace korvand::meta::control
