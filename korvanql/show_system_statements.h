// The SHOW statements on the system's own state: continuous queries,
// databases, running queries, retention policies, statistics, shard groups,
// shards and diagnostics. The records are plain values owned by the caller.
#pragma once

#include <string>

#include "korvanql/ast.h"

namespace korvand::korvanql {

// A SHOW statement without options: fixed text and privileges.
template <const char* kText, bool kAdmin, Privilege kPrivilege>
class FixedShowStatement final : public Statement {
 public:
  void appendTo(std::string& out) const override { out += kText; }
  Result<ExecutionPrivileges> RequiredPrivileges() const override {
    return ExecutionPrivileges{{kAdmin, "", kPrivilege}};
  }
};

inline constexpr char kShowContinuousQueries[] = "SHOW CONTINUOUS QUERIES";
inline constexpr char kShowDatabases[] = "SHOW DATABASES";
inline constexpr char kShowQueries[] = "SHOW QUERIES";
inline constexpr char kShowShardGroups[] = "SHOW SHARD GROUPS";
inline constexpr char kShowShards[] = "SHOW SHARDS";

using ShowContinuousQueriesStatement = FixedShowStatement<kShowContinuousQueries, false, Privilege::ReadPrivilege>;
using ShowDatabasesStatement = FixedShowStatement<kShowDatabases, false, Privilege::NoPrivileges>;
using ShowQueriesStatement = FixedShowStatement<kShowQueries, false, Privilege::ReadPrivilege>;
using ShowShardGroupsStatement = FixedShowStatement<kShowShardGroups, true, Privilege::AllPrivileges>;
using ShowShardsStatement = FixedShowStatement<kShowShards, true, Privilege::AllPrivileges>;

class ShowRetentionPoliciesStatement final : public Statement, public HasDefaultDatabase {
 public:
  void appendTo(std::string& out) const override;
  Result<ExecutionPrivileges> RequiredPrivileges() const override {
    return ExecutionPrivileges{{false, Database, Privilege::ReadPrivilege}};
  }
  std::string DefaultDatabase() const override { return Database; }
  std::string Database;  // empty without ON
};

class ShowStatsStatement final : public Statement {
 public:
  void appendTo(std::string& out) const override;
  Result<ExecutionPrivileges> RequiredPrivileges() const override { return adminPrivileges(); }
  std::string Module;  // empty without FOR
};

class ShowDiagnosticsStatement final : public Statement {
 public:
  void appendTo(std::string& out) const override;
  Result<ExecutionPrivileges> RequiredPrivileges() const override { return adminPrivileges(); }
  std::string Module;  // empty without FOR
};

}  // namespace korvand::korvanql
