// The SHOW statements on the schema of stored data: series, measurements,
// tag keys, tag values and field keys, listed or counted. Each reads a
// fixed sequence of optional clauses after its head words; the records are
// plain values owned by the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "korvanql/ast.h"
#include "korvanql/token.h"

namespace korvand::korvanql {

// The clauses of the schema statements, each read at most once in the
// order a statement lists them.
enum class SchemaClause : int {
  On,
  From,
  WithMeasurement,
  WithKey,
  Where,
  OrderBy,
  GroupBy,
  Limit,
  Offset,
  SLimit,
  SOffset,
};

// What the schema statements have in common; a statement uses the fields
// of its own clauses only.
class ShowSchemaStatement : public Statement, public HasDefaultDatabase {
 public:
  void appendTo(std::string& out) const override;
  // READ on the ON database, or, for a statement that counts per source,
  // what its FROM list needs when it has one.
  Result<ExecutionPrivileges> RequiredPrivileges() const override;
  std::string DefaultDatabase() const override { return Database; }
  // The clauses the statement reads and writes, in order.
  virtual std::span<const SchemaClause> clauses() const = 0;

  std::string Database;  // empty without ON
  bool Exact = false;    // EXACT stood before CARDINALITY
  korvanql::Sources Sources;  // empty without FROM; measurements only
  std::unique_ptr<korvanql::Source> Source;  // WITH MEASUREMENT; absent without it
  Token Op = Token::ILLEGAL;                 // the WITH KEY operator
  std::unique_ptr<Literal> TagKeyExpr;       // the WITH KEY operand
  std::unique_ptr<Expr> Condition;           // absent without WHERE
  korvanql::SortFields SortFields;
  korvanql::Dimensions Dimensions;
  int64_t Limit = 0;
  int64_t Offset = 0;
  int64_t SLimit = 0;
  int64_t SOffset = 0;

 protected:
  virtual void appendHead(std::string& out) const = 0;
  // Whether a FROM list decides the privileges.
  virtual bool privilegesBySources() const { return false; }
  void appendCardinalityHead(std::string& out, std::string_view subject) const;
};

class ShowSeriesStatement final : public ShowSchemaStatement {
 public:
  std::span<const SchemaClause> clauses() const override;
  void walkChildren(WalkChildren& out) override;

 protected:
  void appendHead(std::string& out) const override { out += "SHOW SERIES"; }
};

class ShowMeasurementsStatement final : public ShowSchemaStatement {
 public:
  std::span<const SchemaClause> clauses() const override;
  // Its source and condition are not offered.

 protected:
  void appendHead(std::string& out) const override { out += "SHOW MEASUREMENTS"; }
};

class ShowTagKeysStatement final : public ShowSchemaStatement {
 public:
  std::span<const SchemaClause> clauses() const override;
  void walkChildren(WalkChildren& out) override;

 protected:
  void appendHead(std::string& out) const override { out += "SHOW TAG KEYS"; }
};

class ShowTagValuesStatement final : public ShowSchemaStatement {
 public:
  std::span<const SchemaClause> clauses() const override;
  void walkChildren(WalkChildren& out) override;

 protected:
  void appendHead(std::string& out) const override { out += "SHOW TAG VALUES"; }
};

class ShowFieldKeysStatement final : public ShowSchemaStatement {
 public:
  std::span<const SchemaClause> clauses() const override;
  void walkChildren(WalkChildren& out) override;

 protected:
  void appendHead(std::string& out) const override { out += "SHOW FIELD KEYS"; }
};

// The counting statements offer their sources and condition to a walk.
class ShowCardinalityStatement : public ShowSchemaStatement {
 public:
  std::span<const SchemaClause> clauses() const override;
  void walkChildren(WalkChildren& out) override;
};

class ShowSeriesCardinalityStatement final : public ShowCardinalityStatement {
 protected:
  void appendHead(std::string& out) const override { appendCardinalityHead(out, "SHOW SERIES"); }
  bool privilegesBySources() const override { return Exact; }
};

class ShowMeasurementCardinalityStatement final : public ShowCardinalityStatement {
 protected:
  void appendHead(std::string& out) const override { appendCardinalityHead(out, "SHOW MEASUREMENT"); }
  bool privilegesBySources() const override { return Exact; }
};

class ShowTagKeyCardinalityStatement final : public ShowCardinalityStatement {
 protected:
  void appendHead(std::string& out) const override { appendCardinalityHead(out, "SHOW TAG KEY"); }
  bool privilegesBySources() const override { return true; }
};

class ShowTagValuesCardinalityStatement final : public ShowCardinalityStatement {
 public:
  std::span<const SchemaClause> clauses() const override;

 protected:
  void appendHead(std::string& out) const override { appendCardinalityHead(out, "SHOW TAG VALUES"); }
  bool privilegesBySources() const override { return true; }
};

class ShowFieldKeyCardinalityStatement final : public ShowCardinalityStatement {
 protected:
  void appendHead(std::string& out) const override { appendCardinalityHead(out, "SHOW FIELD KEY"); }
  bool privilegesBySources() const override { return true; }
};

}  // namespace korvand::korvanql
