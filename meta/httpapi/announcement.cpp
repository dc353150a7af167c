/*
 * Reads and writes node announcements as JSON, fills in and checks their fields, and answers
 * questions about age, address and table contents. An announcement's context may hold a gossip
 * table, whose entries are announcements again, so reading and writing each recurse between a
 * table function and an announcement function. Reading counts the nesting depth. Other context
 * values are encoded to JSON text once on reading and copied out verbatim on writing. Decoding
 * does not fill defaults or check addresses; that happens in validate, which changes the record in
 * place.
 */
#include "meta/httpapi/announcement.h"

#include <algorithm>

#include <fmt/format.h>

#include "meta/errors.h"
#include "meta/httpapi/handler.h"
#include "pkg/jsonio/reader.h"
#include "pkg/jsonio/writer.h"
#include "pkg/strconv/strconv.h"

namespace korvand::meta::httpapi {
namespace {

using jsonio::Json;

// Gossiped tables nest one inside another only by mistake or by malice;
// a real table is one level deep.
constexpr int kMaxGossipDepth = 8;

// Trims blanks from both ends and lowers ASCII letters only, so the result does not depend on the
// locale and other bytes pass unchanged. " Host:8089\n" becomes "host:8089", and text made only of
// blanks becomes empty.
std::string normalised(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  std::string out(text.substr(begin, end - begin));
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; });
  return out;
}

// Names the JSON type for the error texts; whatever none of the tests recognises is reported as
// "null".
std::string_view kindOf(const Json& v) {
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  return "null";
}

// A value of unknown shape, written as a generic decoder and encoder would
// round-trip it: numbers become doubles, object keys come out sorted.
void writeGeneral(jsonio::Writer& w, const Json& v) {
  if (v.is_object()) {
    w.beginObject();
    for (const auto& [key, member] : v.items()) {
      w.key(key);
      writeGeneral(w, member);
    }
    w.endObject();
  } else if (v.is_array()) {
    w.beginArray();
    for (const Json& item : v) writeGeneral(w, item);
    w.endArray();
  } else if (v.is_string()) {
    w.string(v.get_ref<const std::string&>());
  } else if (v.is_boolean()) {
    w.boolean(v.get<bool>());
  } else if (v.is_number()) {
    // A double holds integers exactly only up to 2^53, so 9007199254740993 is written as
    // 9007199254740992.
    w.number(v.get<double>());
  } else {
    w.null();
  }
}

// Declared ahead because the table writer and the announcement writer call each other.
void writeAnnouncement(jsonio::Writer& w, const Announcement& a);

void writeTable(jsonio::Writer& w, const Announcements& table) {
  w.beginObject();
  // The map iterates in ascending key order, so equal tables give the same text.
  for (const auto& [key, entry] : table) {
    w.key(key);
    writeAnnouncement(w, entry);
  }
  w.endObject();
}

void writeAnnouncement(jsonio::Writer& w, const Announcement& a) {
  w.beginObject();
  w.key("tcpAddr").string(a.TCPAddr);
  w.key("httpAddr").string(a.HTTPAddr);
  w.key("httpScheme").string(a.HTTPScheme);
  w.key("time").time(a.Time);
  w.key("nodeType").string(a.NodeType);
  w.key("status").string(a.Status);
  w.key("context");
  // A record without a context writes null, while one with an empty context writes an empty
  // object; HasContext is what keeps the two apart.
  if (!a.HasContext) {
    w.null();
  } else {
    // Keys in ascending order, "gossip" among them.
    std::map<std::string_view, const std::string*> values;
    // The merged map holds views and pointers into the record, which stay valid because nothing
    // changes the record while it is written.
    for (const auto& [key, value] : a.Context) values[key] = &value;
    // The null pointer marks the place of the nested table in the sorted order, and replaces any
    // plain value stored under the same key.
    if (a.Gossip) values["gossip"] = nullptr;
    w.beginObject();
    for (const auto& [key, value] : values) {
      w.key(key);
      if (value == nullptr) {
        writeTable(w, *a.Gossip);
      } else {
        // The text goes out unquoted and must already be valid JSON, which holds for values that
        // readAnnouncement encoded.
        w.raw(*value);
      }
    }
    w.endObject();
  }
  w.key("version").string(a.Version);
  w.endObject();
}

Error readAnnouncement(const Json& j, Announcement& a, int depth);

Error readTable(const Json& j, Announcements& table, int depth) {
  // A null table is accepted and leaves the result empty.
  if (j.is_null()) return {};
  if (!j.is_object()) return errorf("json: cannot unmarshal {} into value of type Announcements", kindOf(j));
  for (const auto& [key, member] : j.items()) {
    Announcement entry;
    // The first bad entry fails the whole table. The depth is passed on unchanged because the step
    // into "gossip" has already raised it.
    if (Error err = readAnnouncement(member, entry, depth)) return err;
    table[key] = std::move(entry);
  }
  return {};
}

Error readAnnouncement(const Json& j, Announcement& a, int depth) {
  // The outermost announcement has depth 0 and each gossip table adds one, so entries at depth 8
  // are still read and an entry at depth 9 is refused.
  if (depth > kMaxGossipDepth) return Error::message("announcement: gossip nested too deeply");
  if (!j.is_object()) return errorf("json: cannot unmarshal {} into value of type RawAnnouncement", kindOf(j));
  for (auto [key, field] : {std::pair{"tcpAddr", &a.TCPAddr}, {"httpAddr", &a.HTTPAddr},
                            {"httpScheme", &a.HTTPScheme}, {"status", &a.Status}, {"nodeType", &a.NodeType},
                            {"version", &a.Version}}) {
    if (Error err = jsonio::read(j, key, *field)) return err;
  }
  if (Error err = jsonio::read(j, "time", a.Time)) return err;
  // A time whose UTC text has no four-digit year could not be gossiped on:
  // every later exchange carrying it would be refused.
  if (int64_t year = a.Time.civil().year; year < 0 || year > 9999) {
    return Error::message("announcement time outside of the years 0 to 9999");
  }
  const Json* context = jsonio::find(j, "context");
  // Leaves HasContext untouched, so a fresh record with a missing or null context is written back
  // with null.
  if (context == nullptr || context->is_null()) return {};
  if (!context->is_object()) {
    return errorf("json: cannot unmarshal {} into field \"context\" of type map", kindOf(*context));
  }
  // Set before the loop, so that an empty object still counts as a context.
  a.HasContext = true;
  for (const auto& [key, value] : context->items()) {
    if (key == "gossip") {
      // The table is filled completely before it is stored behind a pointer to const, which lets
      // copies of the record share it. A null "gossip" ends up as an empty table and is written
      // back as an empty object.
      auto table = std::make_shared<Announcements>();
      if (Error err = readTable(value, *table, depth + 1)) return err;
      a.Gossip = std::move(table);
    } else {
      jsonio::Writer w;
      writeGeneral(w, value);
      a.Context[key] = w.take();
    }
  }
  return {};
}

constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

// Months count from 1, hence the shift into the name array. Midnight UTC on 5 March 2024 gives
// "time.Date(2024, time.March, 5, 0, 0, 0, 0, time.UTC)".
std::string timeLiteral(timeutil::Time t) {
  timeutil::Civil c = t.civil();
  return fmt::format("time.Date({}, time.{}, {}, {}, {}, {}, {}, time.UTC)", c.year, kMonths[c.month - 1], c.day,
                     c.hour, c.minute, c.second, c.nanos);
}

}  // namespace

// Decodes straight into this record, so after an error from a field or the context the earlier
// fields may already be overwritten. Text that does not parse changes nothing.
Error Announcement::UnmarshalJSON(std::string_view json) {
  auto parsed = jsonio::parse(json);
  if (!parsed) return parsed.error();
  return readAnnouncement(*parsed, *this, 0);
}

std::string Announcement::MarshalJSON() const {
  jsonio::Writer w;
  writeAnnouncement(w, *this);
  return w.take();
}

std::string MarshalJSON(const Announcements& table) {
  jsonio::Writer w;
  writeTable(w, table);
  return w.take();
}

Error Announcement::validate() {
  if (Time.isZero()) Time = now();
  if (HTTPScheme.empty()) HTTPScheme = "http";
  // Must come before the checks below: an address of blanks alone is then caught as empty, and
  // surrounding blanks do not count towards the length limit.
  for (std::string* field : {&TCPAddr, &HTTPAddr, &NodeType, &HTTPScheme}) *field = normalised(*field);
  if (TCPAddr.empty()) return ErrAnnouncementAddress;
  if (NodeType.empty()) return ErrAnnouncementNodeType;
  // The limit is 253 + 1 + 5 = 259 bytes, so 259 passes and 260 fails. An empty HTTP address is
  // accepted.
  if (TCPAddr.size() > kMaxAnnouncedAddress || HTTPAddr.size() > kMaxAnnouncedAddress) {
    return ErrAnnouncementAddressTooLong;
  }
  if (Version.empty()) Version = "unknown";
  return {};
}

// An age equal to the limit already counts as expired. A time ahead of the clock gives a negative
// age, which stays below any positive limit.
bool Announcement::expired(int64_t ttlNanos) const { return now().sub(Time) >= ttlNanos; }

bool Announcement::ownedBy(std::string_view addr) const {
  return addrEqual(addr, TCPAddr) || addrEqual(addr, HTTPAddr);
}

std::string Announcement::literal() const {
  std::string context = "map[string]interface {}(nil)";
  if (HasContext) {
    context = "map[string]interface {}{";
    bool first = true;
    // Only the key is quoted; the value is JSON text already and is inserted as it stands.
    auto entry = [&](std::string_view key, std::string_view value) {
      if (!first) context += ", ";
      first = false;
      context += strconv::quote(key) + ":" + std::string(value);
    };
    // Merges the table into the other values so that keys come out in the same sorted order as in
    // the JSON form.
    std::map<std::string_view, std::string> values;
    for (const auto& [key, value] : Context) values[key] = value;
    // Qualified because inside the class the plain name finds the member function, which takes no
    // argument.
    if (Gossip) values["gossip"] = httpapi::MarshalJSON(*Gossip);
    for (const auto& [key, value] : values) entry(key, value);
    context += "}";
  }
  return fmt::format(
      "meta.Announcement{{TCPAddr:{}, HTTPAddr:{}, HTTPScheme:{}, Time:{}, NodeType:{}, Status:{}, Context:{}, "
      "Version:{}}}",
      strconv::quote(TCPAddr), strconv::quote(HTTPAddr), strconv::quote(HTTPScheme), timeLiteral(Time),
      strconv::quote(NodeType), strconv::quote(Status), context, strconv::quote(Version));
}

bool addrEqual(std::string_view a, std::string_view b) {
  // Without this test two empty addresses would compare equal, and a node without an HTTP address
  // would be taken as the owner of an empty one.
  if (a.empty() || b.empty()) return false;
  return normalised(a) == normalised(b);
}

Announcements Filter(const Announcements& table, const std::function<bool(const Announcement&)>& keep) {
  Announcements out;
  for (const auto& [key, entry] : table) {
    // An empty function tests as false, so the entry is kept without a call, which would throw.
    // Kept entries are copies that still share their nested gossip table with the source.
    if (!keep || keep(entry)) out.emplace(key, entry);
  }
  return out;
}

}  // namespace korvand::meta::httpapi
