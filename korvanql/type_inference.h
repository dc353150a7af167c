// Type inference: the data type of an expression worked out without running
// it, from what mappers say about the fields, tags and functions of the
// sources. Every mapper here is a stateless value that any number of threads
// may share; callers make their own TypeValuerEval.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "korvanql/ast.h"
#include "korvanql/data_type.h"
#include "pkg/errors/errors.h"

namespace korvand::korvanql {

// The type of one name in one measurement; Unknown when it has no such name.
class TypeMapper {
 public:
  virtual ~TypeMapper() = default;
  virtual DataType MapType(const Measurement* measurement, std::string_view field) const = 0;
};

// A mapper that also knows the result types of function calls. Unknown
// without an error means that it has no rule for the call.
class CallTypeMapper : public virtual TypeMapper {
 public:
  virtual Result<DataType> CallType(std::string_view name, const std::vector<DataType>& args) const = 0;
};

using FieldTypes = std::map<std::string, DataType, std::less<>>;
using DimensionSet = std::set<std::string, std::less<>>;

struct FieldDimensionSet {
  FieldTypes fields;
  DimensionSet dimensions;
};

// The fields with their types and the tag keys of one measurement, as the
// storage side knows them.
class FieldMapper : public virtual TypeMapper {
 public:
  virtual Result<FieldDimensionSet> FieldDimensions(const Measurement* measurement) const = 0;
};

// Knows no name.
class nilTypeMapper final : public TypeMapper {
 public:
  DataType MapType(const Measurement*, std::string_view) const override { return DataType::Unknown; }
};

using TypeMapperPtr = std::shared_ptr<const TypeMapper>;

// Asks the given mappers in order; the first known answer wins. For calls,
// the mappers that know no calls are skipped and the first error ends the
// search.
TypeMapperPtr MultiTypeMapper(std::vector<TypeMapperPtr> mappers);

// A failed binary expression; `Expr` points into the tree that was typed.
struct TypeError {
  const korvanql::Expr* Expr = nullptr;
  std::string Message;
  // "type error: <expression>: <message>".
  std::string Error() const;
};

struct TypeValuerEval {
  const korvanql::TypeMapper* TypeMapper = nullptr;  // may be absent
  const korvanql::Sources* Sources = nullptr;        // may be absent (no sources)

  // The type of `expr`; a failure anywhere inside it ends the typing.
  Result<DataType> EvalType(const Expr* expr) const;

 private:
  Result<DataType> evalVarRef(const VarRef& ref) const;
  Result<DataType> evalCall(const Call& call) const;
  Result<DataType> evalBinaryExpr(const BinaryExpr& expr) const;
};

// The type alone, failures read as Unknown; an absent mapper knows no name
// of a measurement, but subqueries are still looked into.
DataType EvalType(const Expr* expr, const Sources* sources, const TypeMapper* typmap);

// The fields and tag keys of all sources merged: a name's type is the
// highest-ranking one found. A failure of the mapper is returned unchanged.
Result<FieldDimensionSet> FieldDimensions(const Sources* sources, const FieldMapper* m);

}  // namespace korvand::korvanql
