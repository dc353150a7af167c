/*
 * Keeps the sample LDAP configuration as one raw string literal, which sampleConfig hands out and
 * "ldap sample-config" prints. The literal needs its `sample` delimiter: values such as "(uid=%s)"
 * contain a closing parenthesis followed by a quote, which would end a plain raw string early. The
 * text starts right after the opening delimiter and stops without a line end, because the printing
 * code adds one. The unit test compares the length and the parsed values, so an edit to the text
 * usually needs a matching edit there.
 */
#include "cmd/korvand-ctl/ldap/ldap.h"

namespace korvand::cmd::korvand_ctl::ldap {

namespace {

// Written for an example domain; operators replace every value that names it.
constexpr std::string_view kSample = R"sample(# Sample LDAP configuration for the cluster, from ldap sample-config.
#
# Save this file, then edit it for your LDAP server. Test it with
#   korvand-ctl ldap verify -ldap-config <file> <username> <password>
# and upload it to the cluster with
#   korvand-ctl ldap set-config <file>
#
# The meta nodes must be configured with "meta.ldap-allowed = true" and the
# data nodes with "http.auth-enabled = true".

enabled = true

# The servers are tried in the order written.
[[servers]]
  # The host name and port of the LDAP server.
  host = "ldap.example.com"
  port = 389

  # Credentials used when searching for a user or group. Give this
  # account read access only.
  bind-dn = "cn=read-only-admin,dc=example,dc=com"
  bind-password = "read-only-admin's password"

  # Base DNs searched with search-filter to find a user.
  search-base-dns = [
    "dc=example,dc=com"
  ]

  # The LDAP filter that finds a user: %s is replaced with the given user
  # name. For Active Directory use "(sAMAccountName=%s)".
  search-filter = "(uid=%s)"

  # Base DNs searched for groups.
  group-search-base-dns = [
    "ou=groups,dc=example,dc=com"
  ]

  # The LDAP filter that finds the groups of a user: %s is replaced with the
  # user's DN. For Active Directory use "(&(objectClass=group)(member=%s))".
  group-membership-search-filter = "(&(objectClass=groupOfUniqueNames)(uniqueMember=%s))"

  # The attribute that gives the group name used in group-mappings.
  # For Active Directory use "cn".
  group-attribute = "ou"

  # The LDAP filter that finds a group during cache warming: %s is replaced
  # with the group value of a mapping.
  group-search-filter = "(&(objectClass=groupOfUniqueNames)(ou=%s))"

  # The membership attribute of group objects, used during cache warming.
  # It should match the attribute of group-membership-search-filter.
  group-member-attribute = "uniqueMember"

  # Members of these groups have administrator rights on the database
  # servers.
  admin-groups = ["korvan-admins"]

  # Maps LDAP groups to database roles. The roles must be created by hand
  # to take effect.
  [[servers.group-mappings]]
    group = "app-developers"
    role = "app-metrics-rw"

  [[servers.group-mappings]]
    group = "web-support"
    role = "web-traffic-ro")sample";

}  // namespace

// The view points into a string literal, so it stays valid for the whole run and nobody has to
// free it. Its length leaves out the literal's closing null.
std::string_view sampleConfig() { return kSample; }

}  // namespace korvand::cmd::korvand_ctl::ldap
