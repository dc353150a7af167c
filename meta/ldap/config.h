// The directory (LDAP) settings of the cluster: the records, their
// validation with the exact messages operators see, and their TOML and JSON
// forms (the same keys in both). The cluster stores the TOML text as the
// operator wrote it; every holder of the metadata decodes it with
// `LDAPConfigFromTOML`. Plain values; no locks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace korvand::jsonio {
class Writer;
}

namespace korvand::meta::ldap {

inline constexpr std::string_view SecurityNone = "none";
inline constexpr std::string_view SecurityStartTLS = "starttls";
inline constexpr std::string_view SecurityStartTLSInsecure = "starttls+insecure";

struct LDAPGroupMapping {
  std::string Group;  // "group": a group name as read from the group attribute
  std::string Role;   // "role": a role of the cluster metadata
  bool operator==(const LDAPGroupMapping&) const = default;
};

struct LDAPServerConfig {
  std::string Host;      // "host"; also the TLS server name
  int64_t Port = 0;      // "port"
  std::string Security;  // "security": none, starttls (also when empty), starttls+insecure
  std::string BindDN;    // "bind-dn"
  // "bind-password": a secret. It is never logged, reported or put in an
  // error text.
  std::string BindPassword;
  std::vector<std::string> SearchBaseDNs;       // "search-base-dns"
  std::string SearchFilter;                     // "search-filter", "%s" = escaped user name
  std::vector<std::string> GroupSearchBaseDNs;  // "group-search-base-dns"
  std::string GroupMembershipSearchFilter;      // "group-membership-search-filter", "%s" = escaped user DN
  std::string GroupAttribute;                   // "group-attribute"
  std::string GroupSearchFilter;                // "group-search-filter", "%s" = escaped group name
  std::string GroupMemberAttribute;             // "group-member-attribute"
  std::vector<std::string> AdminGroups;         // "admin-groups"
  std::vector<LDAPGroupMapping> GroupMappings;  // "group-mappings"

  // "invalid config: ..." naming the bad security value and the missing
  // attributes, or success.
  Error Validate() const;
  bool operator==(const LDAPServerConfig&) const = default;
};

struct LDAPConfig {
  bool Enabled = false;                  // "enabled"
  std::vector<LDAPServerConfig> Servers;  // "servers", tried in order

  // One "server %d: %s" line per failing server, joined by newlines. Servers
  // are validated also when LDAP is disabled.
  Error Validate() const;
  bool operator==(const LDAPConfig&) const = default;
};

// Decodes TOML text; keys the records do not know are ignored. A syntax
// error, or a value of the wrong type, fails.
Result<LDAPConfig> LDAPConfigFromTOML(std::string_view text);

// What readers of a stored configuration see in place of a bind password.
inline constexpr std::string_view kRedactedSecret = "[REDACTED]";
// `text` with the value of every "bind-password" of a server replaced by
// kRedactedSecret as a TOML string, the rest byte for byte as it was;
// fails as LDAPConfigFromTOML does.
Result<std::string> RedactBindPasswords(std::string_view text);
// Every non-empty bind password replaced by kRedactedSecret.
void RedactBindPasswords(LDAPConfig& config);

// JSON: the TOML keys, in field order; empty lists are written as null.
void writeJSON(jsonio::Writer& w, const LDAPConfig& config);
std::string toJSON(const LDAPConfig& config);
Result<LDAPConfig> LDAPConfigFromJSON(std::string_view body);

// Base TLS client settings for the connections to the directory servers;
// each connection works on its own copy.
struct TLSClientSettings {
  std::string CAFile{};           // PEM bundle of trusted authorities; empty: the system's
  std::string CertificateFile{};  // optional client certificate
  std::string KeyFile{};
  std::string ServerName{};       // replaced by the server's host on every dial
  bool InsecureSkipVerify = false;  // replaced by the security setting on every dial
};

}  // namespace korvand::meta::ldap
