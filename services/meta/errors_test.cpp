/*
 * Checks the fixed error values against a table that pairs the address of each with its expected
 * text. One pass over the table compares the texts, makes sure no address is listed twice, and
 * converts each value to an Error that must still match its definition. Two further checks show
 * that a matching text alone is not enough. The table is kept by hand, so a value added to the
 * header is tested only once it is listed here.
 */
#include "services/meta/errors.h"

#include <gtest/gtest.h>

#include <set>

#include "pkg/timeutil/duration.h"

namespace korvand::services::meta {
namespace {

TEST(BaseErrors, TextsAndIdentities) {
  // Pointers are stored because a copied definition would have an address of its own. The minimum
  // duration's text is built with formatDuration, which ties the literal "1h0m0s" in the header to
  // the formatter's output for one hour.
  const std::pair<const ErrorDef*, std::string> values[] = {
      {&ErrServiceUnavailable, "meta service unavailable"},
      {&ErrService, "meta service error"},
      {&ErrStoreOpen, "store already open"},
      {&ErrStoreClosed, "raft store already closed"},
      {&ErrDatabaseExists, "database already exists"},
      {&ErrDatabaseNotExists, "database does not exist"},
      {&ErrDatabaseNameRequired, "database name required"},
      {&ErrNameTooLong, "name too long"},
      {&ErrInvalidName, "invalid name"},
      {&ErrRetentionPolicyExists, "retention policy already exists"},
      {&ErrRetentionPolicyNotFound, "retention policy not found"},
      {&ErrRetentionPolicyDefault, "retention policy is default"},
      {&ErrRetentionPolicyRequired, "retention policy required"},
      {&ErrRetentionPolicyNameRequired, "retention policy name required"},
      {&ErrRetentionPolicyNameExists, "retention policy name already exists"},
      {&ErrRetentionPolicyDurationTooLow,
       "retention policy duration must be at least " + timeutil::formatDuration(timeutil::kHour)},
      {&ErrRetentionPolicyConflict, "retention policy conflicts with an existing policy"},
      {&ErrIncompatibleDurations, "retention policy duration must be greater than the shard duration"},
      {&ErrReplicationFactorTooLow, "replication factor must be greater than 0"},
      {&ErrShardGroupExists, "shard group already exists"},
      {&ErrShardGroupNotFound, "shard group not found"},
      {&ErrShardNotReplicated, "shard not replicated"},
      {&ErrContinuousQueryExists, "continuous query already exists"},
      {&ErrContinuousQueryNotFound, "continuous query not found"},
      {&ErrSubscriptionExists, "subscription already exists"},
      {&ErrSubscriptionNotFound, "subscription not found"},
      {&ErrUserExists, "user already exists"},
      {&ErrUserNotFound, "user not found"},
      {&ErrUsernameRequired, "username required"},
      {&ErrAuthenticate, "authentication failed"},
  };
  std::set<const ErrorDef*> seen;
  for (const auto& [def, text] : values) {
    EXPECT_EQ(def->text(), text);
    // insert reports false for an address already in the set, so a value entered twice in the
    // table fails here.
    EXPECT_TRUE(seen.insert(def).second) << text;
    Error err = *def;
    EXPECT_TRUE(err.is(*def));
  }
  // Same text, different value: identity, not text, decides.
  EXPECT_FALSE(Error(ErrDatabaseExists).is(ErrUserExists));
  // An Error built from bare text has no definition behind it, so it matches none, even with
  // identical wording.
  EXPECT_FALSE(Error::message("user not found").is(ErrUserNotFound));
}

}  // namespace
}  // namespace korvand::services::meta
