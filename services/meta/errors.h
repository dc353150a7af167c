// Fixed error values of the base metadata model. Callers compare them by
// identity (`err.is(ErrUserNotFound)`); the cluster package `meta` has values
// with some of the same texts, and those are different values.
#pragma once

#include "pkg/errors/errors.h"

namespace korvand::services::meta {

// `inline` gives the whole program one object per value. A plain const at namespace scope has
// internal linkage, so every source file would get its own object at its own address, which does
// not suit comparison by identity. The texts are repeated in a table in errors_test.cpp, so a
// changed text or a new value needs an edit there too.
inline const ErrorDef ErrServiceUnavailable{"meta service unavailable"};
inline const ErrorDef ErrService{"meta service error"};
inline const ErrorDef ErrStoreOpen{"store already open"};
inline const ErrorDef ErrStoreClosed{"raft store already closed"};

// Data::ImportData reports a taken target name with a separate value of the same text, so
// `is(ErrDatabaseExists)` does not match that error.
inline const ErrorDef ErrDatabaseExists{"database already exists"};
inline const ErrorDef ErrDatabaseNotExists{"database does not exist"};
inline const ErrorDef ErrDatabaseNameRequired{"database name required"};
inline const ErrorDef ErrNameTooLong{"name too long"};
inline const ErrorDef ErrInvalidName{"invalid name"};

inline const ErrorDef ErrRetentionPolicyExists{"retention policy already exists"};
// An import that cannot find the requested policy in its source builds its own message with the
// database and policy names, not this value.
inline const ErrorDef ErrRetentionPolicyNotFound{"retention policy not found"};
inline const ErrorDef ErrRetentionPolicyDefault{"retention policy is default"};
inline const ErrorDef ErrRetentionPolicyRequired{"retention policy required"};
inline const ErrorDef ErrRetentionPolicyNameRequired{"retention policy name required"};
inline const ErrorDef ErrRetentionPolicyNameExists{"retention policy name already exists"};
// The minimum is one hour, written as duration text.
inline const ErrorDef ErrRetentionPolicyDurationTooLow{"retention policy duration must be at least 1h0m0s"};
inline const ErrorDef ErrRetentionPolicyConflict{"retention policy conflicts with an existing policy"};
inline const ErrorDef ErrIncompatibleDurations{"retention policy duration must be greater than the shard duration"};
// Encoding does not report this: a factor below zero is clamped to 0 when written.
inline const ErrorDef ErrReplicationFactorTooLow{"replication factor must be greater than 0"};

inline const ErrorDef ErrShardGroupExists{"shard group already exists"};
inline const ErrorDef ErrShardGroupNotFound{"shard group not found"};
inline const ErrorDef ErrShardNotReplicated{"shard not replicated"};

inline const ErrorDef ErrContinuousQueryExists{"continuous query already exists"};
inline const ErrorDef ErrContinuousQueryNotFound{"continuous query not found"};

inline const ErrorDef ErrSubscriptionExists{"subscription already exists"};
inline const ErrorDef ErrSubscriptionNotFound{"subscription not found"};

inline const ErrorDef ErrUserExists{"user already exists"};
inline const ErrorDef ErrUserNotFound{"user not found"};
inline const ErrorDef ErrUsernameRequired{"username required"};
inline const ErrorDef ErrAuthenticate{"authentication failed"};

}  // namespace korvand::services::meta
