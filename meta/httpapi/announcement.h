// Liveness records: what a node announces about itself, and the handler's
// table of the latest announcement per node, keyed by the announcing node's
// cluster TCP address. Nothing of it is stored or replicated.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "pkg/timeutil/time.h"

namespace korvand::meta::httpapi {

struct Announcement {
  std::string TCPAddr;
  std::string HTTPAddr;
  std::string HTTPScheme;
  timeutil::Time Time;
  std::string NodeType;  // "meta" or "data"
  std::string Status;
  std::string Version;

  // Whether `address` names this node, by its TCP or its HTTP address.
  bool ownedBy(std::string_view address) const;
};

using Announcements = std::map<std::string, Announcement>;

// Addresses compared without regard to letter case and surrounding white
// space; an empty address equals nothing.
bool addrEqual(std::string_view a, std::string_view b);

// The entries for which `keep` holds, under the same keys; all without it.
Announcements Filter(const Announcements& table, const std::function<bool(const Announcement&)>& keep);

}  // namespace korvand::meta::httpapi
