// The directory user cache: which DN each user name belongs to, and for each
// DN its roles, administrator flag and, once the user has logged in, the
// bcrypt hash of the password. It lets a process answer logins and look-ups
// without a directory server, and has a versioned byte encoding in which a
// warmed cache travels to the data nodes.
//
// The cache does no locking: its owner serialises every call (the directory
// service holds its lock around them). Role lists handed out are interned
// and shared; they stay valid after `Purge` or `Decode`.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "ldapcache/string_set.h"
#include "pkg/errors/errors.h"

namespace korvand::ldapcache {

inline constexpr int BcryptCost = 10;

inline const ErrorDef ErrCredentialsNotCached{"ldapcache: credentials not cached"};
inline const ErrorDef ErrUserUnknown{"ldapcache: user unknown"};
inline const ErrorDef ErrAuthenticationFailed{"ldapcache: authentication failed"};
inline const ErrorDef ErrPasswordAlreadySet{"ldapcache: password already set"};
// The encoding ended inside a record or a varint.
inline const ErrorDef ErrTruncated{"ldapcache: unexpected end of encoded cache"};

inline constexpr uint8_t kEncodingVersion = 1;

// One DN's entry.
struct user {
  RoleList roles = emptyRoleList();
  std::string passwordHash;  // empty: no credentials cached
  bool isAdmin = false;
};

struct RolesLookup {
  RoleList roles = emptyRoleList();
  bool isAdmin = false;
  bool found = false;
};

class Cache {
 public:
  // Receives the encoding chunk by chunk; a failure stops the encoding.
  using Sink = std::function<Error(std::string_view bytes)>;

  Cache() = default;
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  void Purge();

  // A known user name: true when it already maps to `dn`, nothing changes.
  // Otherwise maps it to `dn` (creating an empty entry) and answers true.
  bool AddUserDN(std::string_view username, std::string_view dn);
  // Empty when the user name is unknown.
  std::string UserDN(std::string_view username) const;

  Error Authenticate(std::string_view username, std::string_view password) const;
  // Stores the hash of `password` for the user's DN unless one is there
  // already (then that hash and ErrPasswordAlreadySet).
  std::pair<std::string, Error> SetPassword(std::string_view username, std::string_view password);
  // Replaces the DN's entry whole and maps a non-empty user name to it. With
  // a password (also an empty one) its hash is stored; a failed hash changes
  // nothing and answers false.
  std::pair<std::string, bool> StoreUser(std::string_view username, std::string_view dn,
                                         std::optional<std::string_view> password,
                                         std::span<const std::string> roles, bool isAdmin);
  // Merges into the DN's entry: non-empty roles and hash replace, a given
  // flag replaces; maps a non-empty user name to the DN.
  void UpdateUser(std::string_view username, std::string_view dn, std::string_view hash,
                  std::span<const std::string> roles, std::optional<bool> isAdmin);

  bool SetDNRoles(std::string_view dn, std::span<const std::string> roles, bool isAdmin);
  bool AddDNRole(std::string_view dn, std::string_view role);
  bool SetDNAdmin(std::string_view dn, bool isAdmin);
  RolesLookup UserRoles(std::string_view username) const;
  RolesLookup DNRoles(std::string_view dn) const;

  Error Encode(const Sink& sink) const;
  std::string Encode() const;
  // Replaces the contents by the decoded ones. Every count and length is
  // checked against the bytes left before anything is allocated for it; a
  // failure keeps the records read before it.
  Error Decode(std::string_view encoded);

  size_t userCount() const { return dns_.size(); }
  size_t dnCount() const { return users_.size(); }

 private:
  // The DN's entry, or a fresh empty one.
  user& entry(std::string_view dn);
  const user* find(std::string_view dn) const;

  std::map<std::string, std::string, std::less<>> dns_;  // user name to DN
  std::map<std::string, user, std::less<>> users_;       // DN to entry
  std::unique_ptr<stringSetTree> stringSets_ = std::make_unique<stringSetTree>();
};

}  // namespace korvand::ldapcache
