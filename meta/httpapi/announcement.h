// Announcement: one node's liveness record as meta and data nodes post it to
// "/announce", and Announcements, the table of them by TCP address that each
// meta node keeps and gossips to the others. The cluster view reads the
// fresh entries to show each node's HTTP address, scheme, version and
// status. Plain values: copy them freely; a table nested in a context is
// shared between copies and never changed once built.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/timeutil/time.h"

namespace korvand::meta::httpapi {

struct Announcement;
// By the announcing node's TCP address.
using Announcements = std::map<std::string, Announcement>;

// The longest "host:port" there can be: a host name of 253 bytes (or an
// IPv6 address in brackets), a colon and five digits.
inline constexpr size_t kMaxAnnouncedAddress = 253 + 1 + 5;
// A node keeps at most this many announcements; past it, the oldest go.
// The table travels whole in every gossip exchange.
inline constexpr size_t kMaxAnnouncements = 2048;
inline const ErrorDef ErrAnnouncementAddressTooLong{"announcement address too long"};

struct Announcement {
  std::string TCPAddr;
  std::string HTTPAddr;
  std::string HTTPScheme;  // "http" or "https"
  timeutil::Time Time;     // zero: not stamped yet
  std::string NodeType;    // "meta" or "data"
  std::string Status;      // free text of the announcing node
  // "context": null unless `HasContext`. Its "gossip" key holds a table of
  // announcements; every other key keeps its value as encoded JSON.
  bool HasContext = false;
  std::shared_ptr<const Announcements> Gossip;  // none: no "gossip" key
  std::map<std::string, std::string> Context;
  std::string Version;

  // Keys are matched regardless of letter case; unknown keys are ignored.
  Error UnmarshalJSON(std::string_view json);
  // The JSON object, keys in the order of the fields, without a line end.
  std::string MarshalJSON() const;
  // Fills the defaults (the current UTC time, "http", "unknown" version) and
  // trims and lower-cases the addresses, the node type and the scheme, in
  // place; fails when "tcpAddr" or "nodeType" is empty.
  Error validate();
  // True once the announcement is `ttlNanos` old or older (package clock).
  bool expired(int64_t ttlNanos) const;
  // Whether `addr` names this node, by its TCP or its HTTP address.
  bool ownedBy(std::string_view addr) const;
  // The record as a literal, field by field, for error texts.
  std::string literal() const;
};

// Equal addresses regardless of surrounding blanks and letter case; an empty
// address equals nothing.
bool addrEqual(std::string_view a, std::string_view b);

// The entries for which `keep` holds, under their keys; all of them without
// a condition.
Announcements Filter(const Announcements& table, const std::function<bool(const Announcement&)>& keep = {});

// The table as a JSON object keyed by address.
std::string MarshalJSON(const Announcements& table);

}  // namespace korvand::meta::httpapi
