#include "meta/httpapi/announcement.h"

#include <algorithm>
#include <cctype>

namespace korvand::meta::httpapi {
namespace {

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

bool addrEqual(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  a = trimSpace(a);
  b = trimSpace(b);
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

bool Announcement::ownedBy(std::string_view address) const {
  return addrEqual(address, TCPAddr) || addrEqual(address, HTTPAddr);
}

Announcements Filter(const Announcements& table, const std::function<bool(const Announcement&)>& keep) {
  if (!keep) return table;
  Announcements out;
  for (const auto& [key, announcement] : table) {
    if (keep(announcement)) out.emplace(key, announcement);
  }
  return out;
}

}  // namespace korvand::meta::httpapi
