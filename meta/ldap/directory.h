// Talking to one directory server: the connection seam (`Conn`), dialing
// with the server's security setting, and the lookups built on it: a user's
// DN, a user's groups turned into roles and an administrator flag, and a
// group's members including the ranged-attribute walk of very large groups.
//
// Every call blocks: run it on a worker thread, never on a network thread.
// A connection belongs to one thread at a time; its owner closes it by
// dropping it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "meta/ldap/config.h"
#include "meta/ldap/errors.h"
#include "pkg/errors/errors.h"

namespace korvand::meta::ldap {

// The result code the lookups recognise: the base DN does not exist.
inline constexpr int kResultNoSuchObject = 32;
inline const ErrorDef ErrNoSuchObject{"ldap: result code 32 (No such object)"};

// Limits of every request. The server-side limit of a search rides in the
// request; the client-side limit keeps a hung server from holding a login
// or an HTTP worker.
inline constexpr int kConnectTimeoutSeconds = 60;
inline constexpr int kRequestTimeoutSeconds = 10;
inline constexpr int kSearchTimeLimitSeconds = 5;
inline constexpr uint32_t kGroupPageSize = 1024;

struct Attribute {
  std::string Name;
  std::vector<std::string> Values;
};

struct Entry {
  std::string DN;
  std::vector<Attribute> Attributes;  // in the server's order

  // The attribute named exactly `name` (case-sensitive), or nullptr.
  const Attribute* find(std::string_view name) const;
  // Its first value; empty when the attribute is missing or has none.
  std::string firstValue(std::string_view name) const;
};

// A whole-subtree search that never dereferences aliases.
struct SearchRequest {
  std::string BaseDN{};
  std::string Filter{};
  int SizeLimit = 0;  // 0: none
  int TimeLimitSeconds = kSearchTimeLimitSeconds;
  std::vector<std::string> Attributes{};  // empty: all
};

class Conn {
 public:
  virtual ~Conn() = default;
  // Simple bind. A failure carries the server's result code in its text.
  virtual Error Bind(std::string_view dn, std::string_view password) = 0;
  // A final result other than success fails; code 32 fails with
  // ErrNoSuchObject itself.
  virtual Result<std::vector<Entry>> Search(const SearchRequest& request) = 0;
  // The same with the paged-results control; all pages together.
  virtual Result<std::vector<Entry>> SearchWithPaging(const SearchRequest& request, uint32_t pageSize) = 0;
};
using ConnPtr = std::unique_ptr<Conn>;

// Opens a connection to "host:port" (giving up after 60 s) and, for the
// starttls settings, upgrades it with a copy of `base` whose server name is
// the host and whose verification follows the security value alone.
Result<ConnPtr> dialLDAP(const LDAPServerConfig& server, const TLSClientSettings* base);

// Each of ( ) * \ NUL and every byte of 128 or more becomes a backslash and
// two lowercase hex digits.
std::string escapeFilter(std::string_view value);
// `filter` with every "%s" replaced by the escaped value.
std::string buildFilter(std::string_view filter, std::string_view value);

Result<std::string> ldapFindUserDN(const LDAPServerConfig& server, Conn& conn, std::string_view username);

struct GroupRoles {
  std::vector<std::string> Roles;  // ascending, repeats kept
  bool IsAdmin = false;
};
Result<GroupRoles> ldapFindGroups(const LDAPServerConfig& server, Conn& conn, std::string_view userDN);

Result<std::vector<std::string>> ldapGroupMembers(std::stop_token stop, Conn& conn, const LDAPServerConfig& server,
                                                  std::string_view group);
Result<std::vector<std::string>> adGroupMembers(std::stop_token stop, Conn& conn, std::string_view firstAttribute,
                                                std::string_view baseDN, std::string_view filter,
                                                std::vector<std::string> members);

}  // namespace korvand::meta::ldap
