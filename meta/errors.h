// The fixed failures of the cluster metadata package, recognised by identity.
#pragma once

#include "pkg/errors/errors.h"

namespace re2 {
class RE2;
}

namespace korvand::meta {

inline const ErrorDef ErrServiceUnavailable{"meta service unavailable"};
inline const ErrorDef ErrService{"meta service error"};
inline const ErrorDef ErrDataNodeExists{"data node already exists"};
inline const ErrorDef ErrMetaNodeExists{"meta node already exists"};
inline const ErrorDef ErrNodeNotFound{"node not found"};
inline const ErrorDef ErrNodeIDRequired{"node id must be greater than 0"};
inline const ErrorDef ErrUserExists{"user already exists"};
inline const ErrorDef ErrUserNotFound{"user not found"};
inline const ErrorDef ErrRoleNameRequired{"role name required"};
inline const ErrorDef ErrRoleNotFound{"role not found"};
inline const ErrorDef ErrPasswordHashRequired{"password hash required"};
inline const ErrorDef ErrUsernameRequired{"username required"};
inline const ErrorDef ErrNotSupported{"not supported"};
inline const ErrorDef ErrNoDataNodes{"no data nodes in the cluster"};
inline const ErrorDef ErrNotEnoughDataNodes{"not enough data nodes in the cluster"};
inline const ErrorDef ErrCompareAndSwap{"compare and swap operation failed"};
inline const ErrorDef ErrShardNotFound{"shard not found"};
inline const ErrorDef ErrAnnouncementAddress{"announcement must have non-empty \"addr\" field"};
inline const ErrorDef ErrAnnouncementNodeType{"announcement must have non-empty \"nodeType\" field"};
inline const ErrorDef ErrServerClosed{"server closed"};
inline const ErrorDef ErrLDAPDisabled{"meta server has not configured meta.ldap-allowed = true"};
inline const ErrorDef ErrStoreNotOpen{"store not open"};

// Raft's refusals of a write or a barrier, returned by the store as they are
// (or wrapped) so that the HTTP API tells them apart by identity: a follower
// refuses with ErrNotLeader, which the API turns into a redirect.
inline const ErrorDef ErrNotLeader{"node is not the leader"};
inline const ErrorDef ErrLeadershipLost{"leadership lost while committing log"};
// The barrier could not be started within its limit.
inline const ErrorDef ErrBarrierTimeout{"timed out enqueuing operation"};
// A removal that would leave a configuration without a voter.
inline const ErrorDef ErrLastVoter{"cannot remove the last voter of the cluster"};

// Attribute names of one page of a large directory group's member list:
// base name, ";range=", first index, "-", last index or "*" (the last page).
const re2::RE2& reADGroupPaging();

}  // namespace korvand::meta
