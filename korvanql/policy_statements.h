// Statements on retention policies, continuous queries and subscriptions,
// and the deletion statements (DELETE, DROP SERIES, DROP MEASUREMENT). The
// records are plain values owned by the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvanql/ast.h"
#include "korvanql/select_statement.h"

namespace korvand::korvanql {

// A statement on one named object of a database.
class DatabaseObjectStatement : public Statement, public HasDefaultDatabase {
 public:
  std::string DefaultDatabase() const override { return Database; }

  std::string Name;
  std::string Database;
};

class CreateRetentionPolicyStatement final : public DatabaseObjectStatement {
 public:
  void appendTo(std::string& out) const override;
  Result<ExecutionPrivileges> RequiredPrivileges() const override { return adminPrivileges(); }

  int64_t Duration = 0;  // nanoseconds; INF is 0
  int64_t Replication = 0;
  bool Default = false;
  int64_t ShardGroupDuration = 0;  // nanoseconds; 0 when not given
};

class AlterRetentionPolicyStatement final : public DatabaseObjectStatement {
 public:
  void appendTo(std::string& out) const override;
  Result<ExecutionPrivileges> RequiredPrivileges() const override { return adminPrivileges(); }

  std::optional<int64_t> Duration;  // absent when not given; INF is 0
  std::optional<int64_t> Replication;
  bool Default = false;
  std::optional<int64_t> ShardGroupDuration;
};

class DropRetentionPolicyStatement final : public DatabaseObjectStatement {
 public:
  void appendTo(std::string& out) const override;
  Result<ExecutionPrivileges> RequiredPrivileges() const override {
    return ExecutionPrivileges{{false, Database, Privilege::WritePrivilege}};
  }
};

class CreateContinuousQueryStatement final : public DatabaseObjectStatement {
 public:
  void appendTo(std::string& out) const override;
  // READ on its database and WRITE where it writes; reading another
  // database needs READ there too.
  Result<ExecutionPrivileges> RequiredPrivileges() const override;
  void walkChildren(WalkChildren& out) override { out.push_back({Source.get(), false}); }
  // RESAMPLE FOR must cover at least one GROUP BY interval (and EVERY).
  Error validate();

  std::unique_ptr<SelectStatement> Source;  // always with an INTO target when parsed
  int64_t ResampleEvery = 0;                 // nanoseconds; 0 when not given
  int64_t ResampleFor = 0;
};

class DropContinuousQueryStatement final : public DatabaseObjectStatement {
 public:
  void appendTo(std::string& out) const override;
  Result<ExecutionPrivileges> RequiredPrivileges() const override {
    return ExecutionPrivileges{{false, Database, Privilege::WritePrivilege}};
  }
};

class CreateSubscriptionStatement final : public DatabaseObjectStatement {
 public:
  void appendTo(std::string& out) const override;
  Result<ExecutionPrivileges> RequiredPrivileges() const override { return adminPrivileges(); }

  std::string RetentionPolicy;
  std::vector<std::string> Destinations;  // at least one when parsed
  std::string Mode;                       // "ALL" or "ANY"
};

class DropSubscriptionStatement final : public DatabaseObjectStatement {
 public:
  void appendTo(std::string& out) const override;
  Result<ExecutionPrivileges> RequiredPrivileges() const override { return adminPrivileges(); }

  std::string RetentionPolicy;
};

class ShowSubscriptionsStatement final : public Statement {
 public:
  void appendTo(std::string& out) const override { out += "SHOW SUBSCRIPTIONS"; }
  Result<ExecutionPrivileges> RequiredPrivileges() const override { return adminPrivileges(); }
};

// ---- Deletion ----

// DELETE and DROP SERIES: series chosen by measurement and condition.
class SeriesDeletionStatement : public Statement {
 public:
  Result<ExecutionPrivileges> RequiredPrivileges() const override {
    return ExecutionPrivileges{{false, "", Privilege::WritePrivilege}};
  }
  void walkChildren(WalkChildren& out) override {
    out.push_back({&Sources, false});
    out.push_back({Condition.get(), false});
  }

  korvanql::Sources Sources;        // empty without FROM; measurements only
  std::unique_ptr<Expr> Condition;  // absent without WHERE

 protected:
  void appendWithHead(std::string& out, std::string_view head) const;
};

class DeleteSeriesStatement final : public SeriesDeletionStatement {
 public:
  void appendTo(std::string& out) const override { appendWithHead(out, "DELETE"); }
};

class DropSeriesStatement final : public SeriesDeletionStatement {
 public:
  void appendTo(std::string& out) const override { appendWithHead(out, "DROP SERIES"); }
};

class DropMeasurementStatement final : public Statement {
 public:
  void appendTo(std::string& out) const override;
  Result<ExecutionPrivileges> RequiredPrivileges() const override { return adminPrivileges(); }
  std::string Name;
};

}  // namespace korvand::korvanql
