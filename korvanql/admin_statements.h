// The administrative statements: databases, users, passwords, privileges,
// KILL QUERY, DROP SHARD, SHOW GRANTS FOR and SHOW USERS. Each prints its
// canonical text (passwords as [REDACTED]) and requires the administrator
// right. The records are plain values owned by the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "korvanql/ast.h"

namespace korvand::korvanql {

// Statements only administrators may run.
class AdminStatement : public Statement {
 public:
  Result<ExecutionPrivileges> RequiredPrivileges() const override { return adminPrivileges(); }
};

class CreateDatabaseStatement final : public AdminStatement {
 public:
  void appendTo(std::string& out) const override;

  std::string Name;
  bool RetentionPolicyCreate = false;                   // a WITH clause was given
  std::optional<int64_t> RetentionPolicyDuration;       // nanoseconds; INF is 0
  std::optional<int64_t> RetentionPolicyReplication;
  std::string RetentionPolicyName;
  int64_t RetentionPolicyShardGroupDuration = 0;        // nanoseconds; 0 when not given
};

class DropDatabaseStatement final : public AdminStatement {
 public:
  void appendTo(std::string& out) const override;
  std::string Name;
};

class CreateUserStatement final : public AdminStatement {
 public:
  void appendTo(std::string& out) const override;
  std::string Name;
  std::string Password;  // in the clear, for the caller that runs the statement
  bool Admin = false;
};

class DropUserStatement final : public AdminStatement {
 public:
  void appendTo(std::string& out) const override;
  std::string Name;
};

class SetPasswordUserStatement final : public AdminStatement {
 public:
  void appendTo(std::string& out) const override;
  std::string Password;  // in the clear, for the caller that runs the statement
  std::string Name;
};

class GrantStatement final : public AdminStatement, public HasDefaultDatabase {
 public:
  void appendTo(std::string& out) const override;
  std::string DefaultDatabase() const override { return On; }
  korvanql::Privilege Privilege = korvanql::Privilege::NoPrivileges;
  std::string On;
  std::string User;
};

class GrantAdminStatement final : public AdminStatement {
 public:
  void appendTo(std::string& out) const override;
  std::string User;
};

class RevokeStatement final : public AdminStatement, public HasDefaultDatabase {
 public:
  void appendTo(std::string& out) const override;
  std::string DefaultDatabase() const override { return On; }
  korvanql::Privilege Privilege = korvanql::Privilege::NoPrivileges;
  std::string On;
  std::string User;
};

class RevokeAdminStatement final : public AdminStatement {
 public:
  void appendTo(std::string& out) const override;
  std::string User;
};

class KillQueryStatement final : public AdminStatement {
 public:
  void appendTo(std::string& out) const override;
  uint64_t QueryID = 0;
  std::string Host;  // empty without ON
};

class DropShardStatement final : public AdminStatement {
 public:
  void appendTo(std::string& out) const override;
  uint64_t ID = 0;
};

class ShowGrantsForUserStatement final : public AdminStatement {
 public:
  void appendTo(std::string& out) const override;
  std::string Name;
};

class ShowUsersStatement final : public AdminStatement {
 public:
  void appendTo(std::string& out) const override { out += "SHOW USERS"; }
};

}  // namespace korvand::korvanql
