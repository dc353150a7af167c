/*
 * Validates LDAP configurations, reads them from TOML or JSON, writes them as JSON and hides bind
 * passwords in either the raw text or the parsed form. Both readers fill a default LDAPConfig and
 * return the first error in place of a partly read result. Neither calls Validate, so a caller
 * that needs complete servers has to do so itself. TOML is read through a small table wrapper that
 * tracks the path for error messages, JSON through the jsonio helpers. The key names are the same
 * in both, so a new server setting needs a line in each reader and in the writer.
 */
#include "meta/ldap/config.h"

#include <algorithm>

#include <fmt/format.h>

#include <toml++/toml.h>

#include "pkg/jsonio/reader.h"
#include "pkg/jsonio/writer.h"
#include "pkg/strconv/strconv.h"
#include "toml/node_errors.h"

namespace korvand::meta::ldap {

// ---- validation ----

Error LDAPServerConfig::Validate() const {
  // Collects all problems before reporting, so one run shows everything to correct. A server
  // lacking only its host and with port 0 gives "invalid config: missing attribute(s): host,
  // port".
  std::vector<std::string_view> missing;
  if (Host.empty()) missing.push_back("host");
  // Zero is the unset value, so it counts as missing, and so does a negative port.
  if (Port <= 0) missing.push_back("port");
  if (BindDN.empty()) missing.push_back("bind-dn");
  if (SearchBaseDNs.empty()) missing.push_back("search-base-dns");
  if (SearchFilter.empty()) missing.push_back("search-filter");

  std::vector<std::string> problems;
  // An empty setting is accepted as not given; other values must match one of the three constants
  // exactly.
  if (!Security.empty() && Security != SecurityNone && Security != SecurityStartTLS &&
      Security != SecurityStartTLSInsecure) {
    problems.push_back(fmt::format("invalid security setting {} (valid settings are [{}, {}, {}])",
                                   strconv::quote(Security), SecurityNone, SecurityStartTLS,
                                   SecurityStartTLSInsecure));
  }
  if (!missing.empty()) problems.push_back(fmt::format("missing attribute(s): {}", fmt::join(missing, ", ")));
  if (problems.empty()) return {};
  return errorf("invalid config: {}", fmt::join(problems, "; "));
}

// Gives one line per faulty server, with the index counted from 0. Enabled is not consulted, so
// the servers of a disabled configuration are checked too, and a configuration without servers
// passes.
Error LDAPConfig::Validate() const {
  std::vector<std::string> lines;
  for (size_t i = 0; i < Servers.size(); ++i) {
    if (Error err = Servers[i].Validate()) lines.push_back(fmt::format("server {}: {}", i, err));
  }
  if (lines.empty()) return {};
  return Error::message(fmt::format("{}", fmt::join(lines, "\n")));
}

// ---- TOML ----

namespace {

// Reads the key of `table` into `out` when present; each overload checks
// the TOML type first.
class TableReader {
 public:
  // Only a reference to the table is kept, so the parsed document must outlive the reader.
  TableReader(const ::toml::table& table, std::string prefix) : table_(table), prefix_(std::move(prefix)) {}

  // In all overloads an absent key is no error and leaves the target at its default, and a value
  // of the wrong type leaves it unchanged and reports the full path.
  Error read(std::string_view key, bool& out) const {
    const ::toml::node* node = table_.get(key);
    if (node == nullptr) return {};
    if (!node->is_boolean()) return toml::typeError(*node, path(key), "boolean");
    out = *node->value<bool>();
    return {};
  }
  Error read(std::string_view key, int64_t& out) const {
    const ::toml::node* node = table_.get(key);
    if (node == nullptr) return {};
    // TOML keeps integers and floats apart, so a port written as 389.0 is refused.
    if (!node->is_integer()) return toml::typeError(*node, path(key), "integer");
    out = *node->value<int64_t>();
    return {};
  }
  Error read(std::string_view key, std::string& out) const {
    const ::toml::node* node = table_.get(key);
    if (node == nullptr) return {};
    if (!node->is_string()) return toml::typeError(*node, path(key), "string");
    out = *node->value<std::string>();
    return {};
  }
  Error read(std::string_view key, std::vector<std::string>& out) const {
    const ::toml::node* node = table_.get(key);
    if (node == nullptr) return {};
    if (!node->is_array()) return toml::typeError(*node, path(key), "array of strings");
    // TOML arrays may mix types, so each item is checked. Values gather in a local list and reach
    // the target only when all are strings; an empty array that is present clears it.
    std::vector<std::string> values;
    for (const ::toml::node& item : *node->as_array()) {
      if (!item.is_string()) return toml::typeError(item, path(key), "string");
      values.push_back(*item.value<std::string>());
    }
    out = std::move(values);
    return {};
  }
  // An array of tables, each read by `readOne`.
  template <typename T, typename ReadOne>
  Error readTables(std::string_view key, std::vector<T>& out, ReadOne readOne) const {
    const ::toml::node* node = table_.get(key);
    if (node == nullptr) return {};
    // A single [servers] table is refused here; it has to be written as [[servers]], even for one
    // entry.
    if (!node->is_array()) return toml::typeError(*node, path(key), "array of tables");
    std::vector<T> values;
    size_t i = 0;
    for (const ::toml::node& item : *node->as_array()) {
      // The item's path becomes the prefix of its reader, so nested errors build up names such as
      // servers[1].group-mappings[0].role.
      std::string itemPath = fmt::format("{}[{}]", path(key), i++);
      if (!item.is_table()) return toml::typeError(item, itemPath, "table");
      // A fresh value for each table, so settings left out of one entry do not carry over from the
      // entry before.
      T value;
      if (Error err = readOne(TableReader(*item.as_table(), itemPath), value)) return err;
      values.push_back(std::move(value));
    }
    out = std::move(values);
    return {};
  }

 private:
  // At the root the prefix is empty and the key stands alone, as in "enabled"; below it the two
  // are joined, as in "servers[0].port".
  std::string path(std::string_view key) const {
    return prefix_.empty() ? std::string(key) : fmt::format("{}.{}", prefix_, key);
  }
  const ::toml::table& table_;
  std::string prefix_;
};

Error readMapping(const TableReader& r, LDAPGroupMapping& m) {
  if (Error err = r.read("group", m.Group)) return err;
  return r.read("role", m.Role);
}

Error readServer(const TableReader& r, LDAPServerConfig& s) {
  // The braced list runs all the reads, left to right, before the loop looks at a result. The
  // first error in this order is the one reported, and the server may be partly filled by then;
  // readTables discards it in that case.
  for (Error err : {r.read("host", s.Host), r.read("port", s.Port), r.read("security", s.Security),
                    r.read("bind-dn", s.BindDN), r.read("bind-password", s.BindPassword),
                    r.read("search-base-dns", s.SearchBaseDNs), r.read("search-filter", s.SearchFilter),
                    r.read("group-search-base-dns", s.GroupSearchBaseDNs),
                    r.read("group-membership-search-filter", s.GroupMembershipSearchFilter),
                    r.read("group-attribute", s.GroupAttribute), r.read("group-search-filter", s.GroupSearchFilter),
                    r.read("group-member-attribute", s.GroupMemberAttribute),
                    r.read("admin-groups", s.AdminGroups)}) {
    if (err) return err;
  }
  return r.readTables("group-mappings", s.GroupMappings, readMapping);
}

}  // namespace

namespace {

Result<::toml::table> parseTOML(std::string_view text) {
  // The parser reports bad syntax by throwing; turning that into a Result here keeps exceptions
  // away from the callers.
  try {
    return ::toml::parse(text);
  } catch (const ::toml::parse_error& err) {
    return fail(errorf("toml: line {}: {}", err.source().begin.line, err.description()));
  }
}

}  // namespace

Result<LDAPConfig> LDAPConfigFromTOML(std::string_view text) {
  auto parsed = parseTOML(text);
  if (!parsed) return fail(parsed.error());
  ::toml::table& root = *parsed;
  LDAPConfig config;
  TableReader r(root, "");
  // Only the keys asked for are looked at, so an unknown or misspelt one is ignored without an
  // error.
  if (Error err = r.read("enabled", config.Enabled)) return fail(err);
  if (Error err = r.readTables("servers", config.Servers, readServer)) return fail(err);
  return config;
}

namespace {

// The byte offset of a parser position (1-based line and column, the column
// counted in code points) in `text`.
size_t offsetOf(std::string_view text, const ::toml::source_position& position) {
  size_t offset = 0;
  for (::toml::source_index line = 1; line < position.line && offset < text.size(); ++line) {
    size_t newline = text.find('\n', offset);
    // A position past the last line ends at the text's size, so the offset stays within the text.
    offset = newline == std::string_view::npos ? text.size() : newline + 1;
  }
  for (::toml::source_index column = 1; column < position.column && offset < text.size(); ++column) {
    // One column is one code point: the first byte, then any continuation bytes, whose top two
    // bits are 10. After a two-byte letter in column 1, column 2 is at offset 2.
    ++offset;
    while (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80) ++offset;
  }
  return offset;
}

}  // namespace

Result<std::string> RedactBindPasswords(std::string_view text) {
  // Parsing serves only to locate the values. The edit is made on the original text, so comments,
  // spacing and key order survive; text that does not parse is an error, not returned unredacted.
  auto parsed = parseTOML(text);
  if (!parsed) return fail(parsed.error());
  ::toml::table& root = *parsed;
  // Value spans in text order, replaced from the last so earlier offsets hold.
  std::vector<std::pair<size_t, size_t>> spans;
  if (const ::toml::array* servers = root["servers"].as_array()) {
    for (const ::toml::node& server : *servers) {
      const ::toml::table* table = server.as_table();
      const ::toml::node* password = table ? table->get("bind-password") : nullptr;
      // Entries that are not tables, or have no password key, are passed over. An empty password
      // is replaced too, unlike in the overload for parsed configurations.
      if (password == nullptr) continue;
      spans.emplace_back(offsetOf(text, password->source().begin), offsetOf(text, password->source().end));
    }
  }
  std::sort(spans.begin(), spans.end());
  std::string out(text);
  // Quoted because the span covers the whole value including its quotes, and the result has to
  // remain valid TOML.
  std::string replacement = strconv::quote(kRedactedSecret);
  // Going forwards, a replacement of another length at offset 10 would shift a later span starting
  // at 40.
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
    out.replace(it->first, it->second - it->first, replacement);
  }
  return out;
}

void RedactBindPasswords(LDAPConfig& config) {
  for (LDAPServerConfig& server : config.Servers) {
    // An empty password stays empty, so the output still shows that none was set.
    if (!server.BindPassword.empty()) server.BindPassword = std::string(kRedactedSecret);
  }
}

// ---- JSON ----

namespace {

void writeStrings(jsonio::Writer& w, std::string_view key, const std::vector<std::string>& values) {
  w.key(key);
  // An empty list is written as null rather than [], and in that case no array has been opened
  // that would need closing.
  if (!w.beginArrayOrNull(values.empty())) return;
  for (const std::string& v : values) w.string(v);
  w.endArray();
}

void writeServer(jsonio::Writer& w, const LDAPServerConfig& s) {
  w.beginObject();
  w.key("host").string(s.Host).key("port").integer(s.Port).key("security").string(s.Security);
  // The password is written as held, so output meant for display needs RedactBindPasswords applied
  // to the configuration first.
  w.key("bind-dn").string(s.BindDN).key("bind-password").string(s.BindPassword);
  writeStrings(w, "search-base-dns", s.SearchBaseDNs);
  w.key("search-filter").string(s.SearchFilter);
  writeStrings(w, "group-search-base-dns", s.GroupSearchBaseDNs);
  w.key("group-membership-search-filter").string(s.GroupMembershipSearchFilter);
  w.key("group-attribute").string(s.GroupAttribute);
  w.key("group-search-filter").string(s.GroupSearchFilter);
  w.key("group-member-attribute").string(s.GroupMemberAttribute);
  writeStrings(w, "admin-groups", s.AdminGroups);
  w.key("group-mappings");
  if (w.beginArrayOrNull(s.GroupMappings.empty())) {
    for (const LDAPGroupMapping& m : s.GroupMappings) {
      w.beginObject().key("group").string(m.Group).key("role").string(m.Role).endObject();
    }
    w.endArray();
  }
  w.endObject();
}

// Reads a JSON list of objects under `key`; null or absent leaves `out`.
template <typename T, typename ReadOne>
Error readObjects(const jsonio::Json& object, std::string_view key, std::vector<T>& out, ReadOne readOne) {
  const jsonio::Json* list = jsonio::find(object, key);
  // Accepting null matters for reading back what writeServer and writeJSON produce, since they
  // write empty lists that way.
  if (list == nullptr || list->is_null()) return {};
  if (!list->is_array()) return errorf("json: cannot unmarshal {} into field \"{}\" of type list", list->type_name(), key);
  // Filled aside and moved over at the end, so an error in a later item leaves the target as it
  // was. A null item is refused, as it is not an object.
  std::vector<T> values;
  for (const jsonio::Json& item : *list) {
    if (!item.is_object()) return errorf("json: cannot unmarshal {} into field \"{}\" of type object", item.type_name(), key);
    T value;
    if (Error err = readOne(item, value)) return err;
    values.push_back(std::move(value));
  }
  out = std::move(values);
  return {};
}

Error readMappingJSON(const jsonio::Json& o, LDAPGroupMapping& m) {
  if (Error err = jsonio::read(o, "group", m.Group)) return err;
  return jsonio::read(o, "role", m.Role);
}

Error readServerJSON(const jsonio::Json& o, LDAPServerConfig& s) {
  using jsonio::read;
  // As in the TOML reader, all reads run before the first result is checked, and the earliest
  // failure in this order is returned.
  for (Error err : {read(o, "host", s.Host), read(o, "port", s.Port), read(o, "security", s.Security),
                    read(o, "bind-dn", s.BindDN), read(o, "bind-password", s.BindPassword),
                    read(o, "search-base-dns", s.SearchBaseDNs), read(o, "search-filter", s.SearchFilter),
                    read(o, "group-search-base-dns", s.GroupSearchBaseDNs),
                    read(o, "group-membership-search-filter", s.GroupMembershipSearchFilter),
                    read(o, "group-attribute", s.GroupAttribute), read(o, "group-search-filter", s.GroupSearchFilter),
                    read(o, "group-member-attribute", s.GroupMemberAttribute),
                    read(o, "admin-groups", s.AdminGroups)}) {
    if (err) return err;
  }
  return readObjects(o, "group-mappings", s.GroupMappings, readMappingJSON);
}

}  // namespace

// Writes into the caller's writer, so a configuration can also be placed inside a larger document;
// toJSON is the standalone form.
void writeJSON(jsonio::Writer& w, const LDAPConfig& config) {
  w.beginObject().key("enabled").boolean(config.Enabled).key("servers");
  if (w.beginArrayOrNull(config.Servers.empty())) {
    for (const LDAPServerConfig& s : config.Servers) writeServer(w, s);
    w.endArray();
  }
  w.endObject();
}

std::string toJSON(const LDAPConfig& config) {
  jsonio::Writer w;
  writeJSON(w, config);
  return w.take();
}

Result<LDAPConfig> LDAPConfigFromJSON(std::string_view body) {
  auto json = jsonio::parse(body);
  if (!json) return fail(json.error());
  // A body of null or a list is valid JSON but is refused here, before any key is looked up.
  if (!json->is_object()) return fail(errorf("json: cannot unmarshal {} into a configuration object", json->type_name()));
  LDAPConfig config;
  if (Error err = jsonio::read(*json, "enabled", config.Enabled)) return fail(err);
  if (Error err = readObjects(*json, "servers", config.Servers, readServerJSON)) return fail(err);
  return config;
}

}  // namespace korvand::meta::ldap
