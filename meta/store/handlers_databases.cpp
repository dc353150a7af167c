// Handlers of the database, retention-policy, continuous-query and
// subscription commands.
#include <algorithm>

#include "meta/store/handlers.h"
#include "services/meta/errors.h"

namespace korvand::meta::store {

namespace sm = services::meta;

namespace {

// The name an empty policy name stands for when a default is chosen, both in creating a database
// and in setting its default policy.
constexpr std::string_view kAutogen = "autogen";

// The policy of exactly that name; unlike the model's lookup, the empty name
// does not stand for the default policy.
sm::RetentionPolicyInfo* policyNamed(DatabaseInfo& db, std::string_view name) {
  auto it = std::find_if(db.RetentionPolicies.begin(), db.RetentionPolicies.end(),
                         [&](const sm::RetentionPolicyInfo& rp) { return rp.Name == name; });
  // The pointer aims into db.RetentionPolicies, so adding or removing policies can leave it
  // dangling. Look the policy up again after such a change.
  return it == db.RetentionPolicies.end() ? nullptr : &*it;
}

// The wording is part of what callers see, and the tests compare it in full, name included.
Error databaseNotFound(std::string_view name) { return errorf("database not found: {}", name); }
Error policyNotFound(std::string_view name) { return errorf("retention policy not found: {}", name); }

}  // namespace

// Works out the wanted policy first, so undecodable bytes return before changeCopy is called.
// Inside the change, an existing database is accepted, the policy is created or compared, and
// finally the database's default must be that very policy. Sending the same command again
// therefore succeeds while the default has not moved.
Error applyCreateDatabaseCommand(const internal::Command& command, ApplyContext& ctx) {
  auto p = payloadOf<pinternal::CreateDatabaseCommand>(command);
  if (!p) return p.error();

  // The policy a database gets when the command asks for nothing else: as
  // many replicas as data nodes, one to three.
  sm::RetentionPolicyInfo base;
  // A default policy carried in the command replaces the computed one entirely, including its
  // replica count.
  if (!p->defaultretentionpolicy().empty()) {
    if (Error err = base.UnmarshalBinary(p->defaultretentionpolicy())) return err;
  } else {
    base.Name = "default";
    // No data nodes give 1 replica, two give 2 and five give 3. The cast is needed because clamp
    // wants all its arguments of one type.
    base.ReplicaN = std::clamp<int64_t>(static_cast<int64_t>(ctx.current.DataNodes.size()), 1, 3);
  }
  // Stays empty when the command names no policy. That difference matters twice below: an explicit
  // policy is created even with auto-creation off, and it alone is compared with an existing
  // policy.
  std::optional<sm::RetentionPolicySpec> spec;
  sm::RetentionPolicyInfo policy = base;
  if (!p->retentionpolicy().empty()) {
    spec.emplace();
    if (Error err = spec->UnmarshalBinary(p->retentionpolicy())) return err;
    // The spec is laid over the base, so what it leaves out comes from the base.
    policy = base.Apply(*spec);
  }

  return changeCopy(ctx, [&](Data& copy) -> Error {
    const std::string& name = p->name();
    // An existing database is no error here. Bad names, such as an empty one or one of 256
    // characters, are refused by CreateDatabase.
    if (copy.Database(name) == nullptr) {
      if (Error err = copy.base().CreateDatabase(name)) return err;
    }
    // Leaves a database with no policies and an empty default.
    if (!spec && !ctx.retentionAutoCreate) return {};

    if (const sm::RetentionPolicyInfo* existing = policyNamed(*copy.Database(name), policy.Name)) {
      // Without a spec, an existing policy of the fallback name is accepted however it is
      // configured.
      if (spec && !spec->Matches(existing)) return sm::ErrRetentionPolicyConflict;
    } else {
      // Hands over a separate object, so whatever the call does to it, policy keeps the name that
      // is compared below. The final true makes the new policy the default: with autogen as
      // default and a new rp2 requested, the last check would otherwise report a conflict.
      sm::RetentionPolicyInfo created = policy;
      if (Error err = copy.base().CreateRetentionPolicy(name, &created, true)) return err;
    }

    DatabaseInfo* db = copy.Database(name);
    if (db == nullptr) return databaseNotFound(name);
    // Reached with an empty default when the policy already existed but none had been chosen. The
    // name is checked before it is stored, so the default does not point at a missing policy.
    if (db->DefaultRetentionPolicy.empty()) {
      std::string defaultName = policy.Name.empty() ? std::string(kAutogen) : policy.Name;
      if (policyNamed(*db, defaultName) == nullptr) return policyNotFound(defaultName);
      db->DefaultRetentionPolicy = defaultName;
    }
    // Matching an existing policy is not enough. If autogen is the default and the command asks
    // for an identical rp1, it ends here as a conflict.
    if (db->DefaultRetentionPolicy != policy.Name) return sm::ErrRetentionPolicyConflict;
    return {};
  });
}

Error applyDropDatabaseCommand(const internal::Command& command, ApplyContext& ctx) {
  auto p = payloadOf<pinternal::DropDatabaseCommand>(command);
  if (!p) return p.error();
  // Calls DropDatabase on Data itself and not on base(), because permissions of users and roles
  // that name the database have to go too.
  return changeCopy(ctx, [&](Data& copy) { return copy.DropDatabase(p->name()); });
}

// Validates and compares against the current state first and enters changeCopy only when there is
// a policy to add. The order of the checks decides which error a command with several faults gets.
Error applyCreateRetentionPolicyCommand(const internal::Command& command, ApplyContext& ctx) {
  auto p = payloadOf<pinternal::CreateRetentionPolicyCommand>(command);
  if (!p) return p.error();

  // Unlike database creation, no name or replica count is filled in here. A spec without a
  // replication factor and without a default policy to supply one is therefore refused as too low.
  sm::RetentionPolicyInfo base;
  if (!p->defaultretentionpolicy().empty()) {
    if (Error err = base.UnmarshalBinary(p->defaultretentionpolicy())) return err;
  }
  sm::RetentionPolicySpec spec;
  if (Error err = spec.UnmarshalBinary(p->retentionpolicy())) return err;
  // Apply also settles the shard-group duration.
  sm::RetentionPolicyInfo policy = base.Apply(spec);
  if (policy.Name.empty()) return sm::ErrRetentionPolicyNameRequired;
  if (policy.ReplicaN < 1) return sm::ErrReplicationFactorTooLow;
  // A duration of 0 means keep forever and is exempt. 2h with 3h shard groups is refused, while 1h
  // with 1h passes.
  if (policy.Duration > 0 && policy.Duration < policy.ShardGroupDuration) return sm::ErrIncompatibleDurations;

  const DatabaseInfo* current = ctx.current.Database(p->database());
  if (current == nullptr) return databaseNotFound(p->database());
  // Searches by exact name. policyNamed does not fit because it takes a mutable database and the
  // current state is const.
  auto existing = std::find_if(current->RetentionPolicies.begin(), current->RetentionPolicies.end(),
                               [&](const sm::RetentionPolicyInfo& rp) { return rp.Name == policy.Name; });
  if (existing != current->RetentionPolicies.end()) {
    // Asking again for what exists succeeds and stores nothing.
    bool same = existing->ReplicaN == policy.ReplicaN && existing->Duration == policy.Duration &&
                existing->ShardGroupDuration == policy.ShardGroupDuration;
    return same ? Error{} : Error(sm::ErrRetentionPolicyExists);
  }
  return changeCopy(ctx, [&](Data& copy) -> Error {
    // Not checked for null: the database was found in the current state above, and the copy is
    // expected to hold it too.
    DatabaseInfo* db = copy.Database(p->database());
    db->RetentionPolicies.push_back(policy);
    if (p->makedefault()) db->DefaultRetentionPolicy = policy.Name;
    return {};
  });
}

Error applyDropRetentionPolicyCommand(const internal::Command& command, ApplyContext& ctx) {
  auto p = payloadOf<pinternal::DropRetentionPolicyCommand>(command);
  if (!p) return p.error();
  return changeCopy(ctx, [&](Data& copy) { return copy.base().DropRetentionPolicy(p->database(), p->name()); });
}

Error applySetDefaultRetentionPolicyCommand(const internal::Command& command, ApplyContext& ctx) {
  auto p = payloadOf<pinternal::SetDefaultRetentionPolicyCommand>(command);
  if (!p) return p.error();
  return changeCopy(ctx, [&](Data& copy) -> Error {
    DatabaseInfo* db = copy.Database(p->database());
    if (db == nullptr) return databaseNotFound(p->database());
    // An empty name is turned into autogen before the lookup, and that policy has to exist; it is
    // not created here.
    std::string name = p->name().empty() ? std::string(kAutogen) : p->name();
    if (policyNamed(*db, name) == nullptr) return policyNotFound(name);
    db->DefaultRetentionPolicy = name;
    return {};
  });
}

// All checks come before the first write, and a field missing from the command leaves the stored
// value alone. Present and zero is a different request from absent, hence the has_ tests.
Error applyUpdateRetentionPolicyCommand(const internal::Command& command, ApplyContext& ctx) {
  auto p = payloadOf<pinternal::UpdateRetentionPolicyCommand>(command);
  if (!p) return p.error();
  return changeCopy(ctx, [&](Data& copy) -> Error {
    DatabaseInfo* db = copy.Database(p->database());
    if (db == nullptr) return databaseNotFound(p->database());
    sm::RetentionPolicyInfo* rp = policyNamed(*db, p->name());
    if (rp == nullptr) return policyNotFound(p->name());

    // Renaming a policy to its own name passes; any other name must be free.
    if (p->has_newname() && p->newname() != p->name() && policyNamed(*db, p->newname()) != nullptr) {
      return sm::ErrRetentionPolicyNameExists;
    }
    // Zero is let through as keep forever. 30 minutes is refused, and so is a negative duration.
    if (p->has_duration() && p->duration() != 0 && p->duration() < sm::kHour) {
      return sm::ErrRetentionPolicyDurationTooLow;
    }
    if (p->has_duration() && p->duration() > 0) {
      // The new duration is held against the shard duration that will apply: the one sent, or else
      // the stored one. A sent 0 passes this test because its real value is derived further down.
      sm::Nanos shard = p->has_shardgroupduration() ? p->shardgroupduration() : rp->ShardGroupDuration;
      if (p->duration() < shard) return sm::ErrIncompatibleDurations;
    }
    // Covers the opposite case, where just the shard duration changes. A policy kept for 1 day
    // refuses 2-day shard groups, while one kept forever, stored as 0, has no limit.
    if (!p->has_duration() && rp->Duration > 0 && p->has_shardgroupduration() &&
        rp->Duration < p->shardgroupduration()) {
      return sm::ErrIncompatibleDurations;
    }

    if (p->has_newname()) rp->Name = p->newname();
    // Must be stored before the shard duration, whose default is derived from rp->Duration.
    // Changing 1 day to 3 days with a present 0 has to give 1-day groups.
    if (p->has_duration()) rp->Duration = p->duration();
    if (p->has_replican()) rp->ReplicaN = p->replican();
    if (p->has_shardgroupduration()) {
      // A present 0 asks for the default of the (new) duration; other short
      // values are taken as they are.
      rp->ShardGroupDuration = p->shardgroupduration() == 0 ? sm::normalisedShardDuration(0, rp->Duration)
                                                            : p->shardgroupduration();
    }
    // Version 1 never moved the default, whatever the flag said.
    if (command.version() >= 2 && p->makedefault()) db->DefaultRetentionPolicy = rp->Name;
    return {};
  });
}

// Repeating a query whose text differs just in letter case is accepted by the model, while another
// text under the same name is an error.
Error applyCreateContinuousQueryCommand(const internal::Command& command, ApplyContext& ctx) {
  auto p = payloadOf<pinternal::CreateContinuousQueryCommand>(command);
  if (!p) return p.error();
  return changeCopy(
      ctx, [&](Data& copy) { return copy.base().CreateContinuousQuery(p->database(), p->name(), p->query()); });
}

Error applyDropContinuousQueryCommand(const internal::Command& command, ApplyContext& ctx) {
  auto p = payloadOf<pinternal::DropContinuousQueryCommand>(command);
  if (!p) return p.error();
  return changeCopy(ctx, [&](Data& copy) { return copy.base().DropContinuousQuery(p->database(), p->name()); });
}

Error applyCreateSubscriptionCommand(const internal::Command& command, ApplyContext& ctx) {
  auto p = payloadOf<pinternal::CreateSubscriptionCommand>(command);
  if (!p) return p.error();
  // Copies the repeated field into a plain vector, the form in which the model call receives the
  // destinations.
  std::vector<std::string> destinations(p->destinations().begin(), p->destinations().end());
  return changeCopy(ctx, [&](Data& copy) {
    return copy.base().CreateSubscription(p->database(), p->retentionpolicy(), p->name(), p->mode(), destinations);
  });
}

Error applyDropSubscriptionCommand(const internal::Command& command, ApplyContext& ctx) {
  auto p = payloadOf<pinternal::DropSubscriptionCommand>(command);
  if (!p) return p.error();
  return changeCopy(ctx,
                    [&](Data& copy) { return copy.base().DropSubscription(p->database(), p->retentionpolicy(), p->name()); });
}

}  // namespace korvand::meta::store
