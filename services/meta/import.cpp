// Whole-database import between two base states.
#include "services/meta/data.h"

namespace korvand::services::meta {

// With `backupDB` set, imports that one database; otherwise imports every one except "_internal"
// under its own name, ignoring the restore and policy arguments. An error returns at once and does
// not undo databases already added.
Result<ImportResult> Data::ImportData(const Data& other, std::string_view backupDB, std::string_view restoreDB,
                                      std::string_view backupRP, std::string_view restoreRP) {
  if (&other == this) {
    // Creating the imported databases grows the list being read from.
    Data source = other.Clone();
    // The clone has a different address, so the call recurses only once, and it outlives that
    // call.
    return ImportData(source, backupDB, restoreDB, backupRP, restoreRP);
  }
  ImportResult result;
  if (!backupDB.empty()) {
    std::string created;
    if (Error err = importOneDB(other, backupDB, restoreDB, backupRP, restoreRP, result, created)) return fail(err);
    result.Databases.push_back(std::move(created));
    return result;
  }
  for (const auto& db : other.Databases) {
    if (db.Name == "_internal") continue;
    std::string created;
    if (Error err = importOneDB(other, db.Name, "", "", "", result, created)) return fail(err);
    result.Databases.push_back(std::move(created));
  }
  return result;
}

Error Data::importOneDB(const Data& other, std::string_view backupDB, std::string_view restoreDB,
                        std::string_view backupRP, std::string_view restoreRP, ImportResult& result,
                        std::string& created) {
  const DatabaseInfo* source = other.Database(backupDB);
  if (source == nullptr) return errorf("imported metadata does not have datbase named {}", backupDB);
  if (restoreDB.empty()) restoreDB = backupDB;
  // A value of its own with the same text as ErrDatabaseExists, which
  // nothing reports.
  if (Database(restoreDB) != nullptr) return Error::message("database already exists");
  if (Error err = CreateDatabase(restoreDB)) return err;
  // Looked up only after the creation, which may move the list. `source` stays valid because it
  // belongs to another state.
  DatabaseInfo* target = Database(restoreDB);

  if (!backupRP.empty()) {
    const RetentionPolicyInfo* rp = nullptr;
    for (const auto& candidate : source->RetentionPolicies) {
      if (candidate.Name == backupRP) {
        rp = &candidate;
        break;
      }
    }
    if (rp == nullptr) return errorf("retention Policy not found in meta backup: {}.{}", backupDB, backupRP);
    RetentionPolicyInfo copy = rp->clone();
    copy.Name = std::string(restoreRP.empty() ? backupRP : restoreRP);
    target->DefaultRetentionPolicy = copy.Name;
    target->RetentionPolicies.push_back(std::move(copy));
  } else {
    target->DefaultRetentionPolicy = source->DefaultRetentionPolicy;
    target->RetentionPolicies = source->RetentionPolicies;
  }

  for (auto& rp : target->RetentionPolicies) {
    for (auto& group : rp.ShardGroups) {
      // The counters hold the last ID given out, so they are raised before use. With MaxShardID at
      // 9, the first imported shard becomes 10.
      group.ID = ++MaxShardGroupID;
      for (auto& shard : group.Shards) {
        uint64_t newID = ++MaxShardID;
        // The map goes from old ID to new, so the entry must be made before the shard's ID is
        // overwritten.
        result.ShardIDMap[shard.ID] = newID;
        shard.ID = newID;
        shard.Owners.clear();
      }
    }
  }
  // Set only on success; the earlier error returns leave `created` untouched.
  created = target->Name;
  return {};
}

}  // namespace korvand::services::meta
