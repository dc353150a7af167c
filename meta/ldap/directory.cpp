/*
 * Builds search filters from configured templates and runs the user and group lookups over a
 * connection the caller supplies. The lookups walk the configured base DNs in order, reusing one
 * request and changing its base; a base that does not exist is skipped, and another error ends the
 * walk. Finding a user or a group's members stops at the first base that answers, while finding a
 * user's groups collects from all of them. A member list that arrives in ranges is handed to
 * adGroupMembers, which fetches the rest. Nothing is kept between calls.
 */
#include <algorithm>
#include <set>

#include <fmt/core.h>
#include <re2/re2.h>

#include "meta/errors.h"
#include "meta/ldap/directory.h"
#include "pkg/strconv/hex.h"
#include "pkg/strconv/strconv.h"

namespace korvand::meta::ldap {

// The pointer refers into Attributes, so it must not outlive the entry or a change to that vector.
// If a name occurs twice, the first one wins.
const Attribute* Entry::find(std::string_view name) const {
  for (const Attribute& a : Attributes) {
    if (a.Name == name) return &a;
  }
  return nullptr;
}

std::string Entry::firstValue(std::string_view name) const {
  const Attribute* a = find(name);
  return a == nullptr || a->Values.empty() ? std::string() : a->Values.front();
}

std::string escapeFilter(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // Plain char may be signed, and bytes from 0x80 up would then be negative and miss the
    // comparison below.
    auto b = static_cast<unsigned char>(c);
    if (b == '(' || b == ')' || b == '*' || b == '\\' || b == 0 || b >= 0x80) {
      out.push_back('\\');
      strconv::appendHex(out, b, 2);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string buildFilter(std::string_view filter, std::string_view value) {
  const std::string escaped = escapeFilter(value);
  std::string out;
  // Scans the template once and never the inserted text, so a "%s" inside the value is not
  // expanded again. A "%" not followed by "s" is copied as it stands.
  for (size_t i = 0; i < filter.size(); ++i) {
    if (filter[i] == '%' && i + 1 < filter.size() && filter[i + 1] == 's') {
      out += escaped;
      ++i;
    } else {
      out.push_back(filter[i]);
    }
  }
  return out;
}

Result<std::string> ldapFindUserDN(const LDAPServerConfig& server, Conn& conn, std::string_view username) {
  SearchRequest request{.Filter = buildFilter(server.SearchFilter, username), .SizeLimit = 1};
  for (const std::string& base : server.SearchBaseDNs) {
    request.BaseDN = base;
    auto entries = conn.Search(request);
    if (!entries) {
      if (entries.error().is(ErrNoSuchObject)) continue;
      // Several matches end here too: the server refuses the size limit.
      return fail(entries.error());
    }
    if (!entries->empty()) return entries->front().DN;
  }
  return fail(ErrUserNotFound);
}

Result<GroupRoles> ldapFindGroups(const LDAPServerConfig& server, Conn& conn, std::string_view userDN) {
  GroupRoles result;
  if (server.GroupMappings.empty() && server.AdminGroups.empty()) return result;
  SearchRequest request{.Filter = buildFilter(server.GroupMembershipSearchFilter, userDN),
                        .Attributes = {server.GroupAttribute}};
  // A set, so a group found under two bases counts once.
  std::set<std::string, std::less<>> groups;
  for (const std::string& base : server.GroupSearchBaseDNs) {
    request.BaseDN = base;
    auto entries = conn.Search(request);
    if (!entries) {
      if (entries.error().is(ErrNoSuchObject)) continue;
      return fail(entries.error());
    }
    for (const Entry& e : *entries) groups.insert(e.firstValue(server.GroupAttribute));
  }
  for (const std::string& admin : server.AdminGroups) {
    if (groups.contains(admin)) result.IsAdmin = true;
  }
  // Goes through the mappings, not the groups, so two matching mappings to the same role add it
  // twice.
  for (const LDAPGroupMapping& m : server.GroupMappings) {
    if (groups.contains(m.Group)) result.Roles.push_back(m.Role);
  }
  std::sort(result.Roles.begin(), result.Roles.end());
  return result;
}

Result<std::vector<std::string>> ldapGroupMembers(std::stop_token stop, Conn& conn, const LDAPServerConfig& server,
                                                  std::string_view group) {
  SearchRequest request{.Filter = buildFilter(server.GroupSearchFilter, group),
                        .SizeLimit = 1,
                        .Attributes = {server.GroupMemberAttribute}};
  const std::string rangedPrefix = server.GroupMemberAttribute + ";range=0-";
  for (const std::string& base : server.GroupSearchBaseDNs) {
    request.BaseDN = base;
    auto entries = conn.SearchWithPaging(request, kGroupPageSize);
    if (!entries) {
      if (entries.error().is(ErrNoSuchObject)) continue;
      return fail(entries.error());
    }
    if (entries->empty()) continue;
    const Entry& first = entries->front();
    // Some servers, Active Directory among them, return a large attribute in parts, named like
    // "member;range=0-1499". The ranged name is looked for before the plain one, so a partial list
    // is not taken for the whole.
    for (const Attribute& a : first.Attributes) {
      if (a.Name.starts_with(rangedPrefix)) {
        return adGroupMembers(stop, conn, a.Name, base, request.Filter, a.Values);
      }
    }
    if (const Attribute* members = first.find(server.GroupMemberAttribute)) return members->Values;
  }
  // An unknown group and a group without the member attribute both end here, as an empty list and
  // not as an error.
  return std::vector<std::string>{};
}

Result<std::vector<std::string>> adGroupMembers(std::stop_token stop, Conn& conn, std::string_view firstAttribute,
                                                std::string_view baseDN, std::string_view filter,
                                                std::vector<std::string> members) {
  const re2::RE2& pattern = reADGroupPaging();
  std::string baseName, firstIndex, lastIndex;
  if (!re2::RE2::FullMatch(firstAttribute, pattern, &baseName, &firstIndex, &lastIndex)) {
    return fail(errorf("adGroupMembers: initialAttribute {} was not parseable", strconv::quote(firstAttribute)));
  }
  // Limiting the number to 63 bits keeps the increment below from overflowing. A first range
  // ending in "*" is not a number and fails here.
  auto last = strconv::parseUint(lastIndex, 10, 63);
  if (!last) return fail(errorf("adGroupMembers: failed to parse page size {}", strconv::quote(lastIndex)));
  const uint64_t pageSize = *last + 1;
  uint64_t page = 1;
  SearchRequest request{.BaseDN = std::string(baseDN), .Filter = std::string(filter), .SizeLimit = 1};
  for (;;) {
    if (stop.stop_requested()) return fail(ErrCanceled);
    // Range ends are inclusive: a first range of 0-1499 gives a page size of 1500, so page 1 asks
    // for 1500-2999 and page 2 for 3000-4499.
    const uint64_t from = pageSize * page, to = pageSize * (page + 1) - 1;
    ++page;
    const std::string requested = fmt::format("{};range={}-{}", baseName, from, to);
    request.Attributes = {requested};
    auto entries = conn.Search(request);
    if (!entries) return fail(entries.error());
    if (entries->empty()) {
      return fail(errorf("adGroupMembers: no result returned for attribute {}", strconv::quote(requested)));
    }
    for (const Attribute& a : entries->front().Attributes) {
      std::string name, rangeFrom, rangeTo;
      if (!re2::RE2::FullMatch(a.Name, pattern, &name, &rangeFrom, &rangeTo)) continue;
      members.insert(members.end(), a.Values.begin(), a.Values.end());
      // The server marks the last part with "*" as its end, whatever end was requested.
      if (rangeTo == "*") return members;
      const std::string expected = std::to_string(to);
      // Later ranges are computed from the first page's size, so a part that ended early, say at
      // 2499 and not 2999, would leave a gap before the next request at 3000.
      if (rangeTo != expected) {
        return fail(errorf("adGroupMembers: expected range end {} but got {}", strconv::quote(expected),
                           strconv::quote(rangeTo)));
      }
      break;
    }
  }
}

}  // namespace korvand::meta::ldap
