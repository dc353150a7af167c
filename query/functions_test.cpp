/*
 * Checks which data type the mappers give to a call, judged by its name and argument types. Each
 * table of cases goes through check(), which compares either the type or the exact error text. The
 * aggregate, function and math mappers are tested alone first, then the default mapper, which asks
 * the function rules before the math rules. The last test passes the default mapper to EvalType
 * over a parsed subquery, where the types of the subquery's columns depend on it.
 */
#include "query/functions.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "korvanql/parser.h"
#include "korvanql/select_statement.h"
#include "query/math.h"

namespace korvand::query {
namespace {

using korvanql::DataType;
using Args = std::vector<DataType>;

// One-letter names keep the tables below narrow. Unsigned is N because U is already taken by
// Unknown.
constexpr DataType U = DataType::Unknown;
constexpr DataType F = DataType::Float;
constexpr DataType I = DataType::Integer;
constexpr DataType N = DataType::Unsigned;
constexpr DataType S = DataType::String;
constexpr DataType B = DataType::Boolean;

struct Case {
  const char* name;
  Args args;
  DataType want;
  // When set, the call must fail with exactly this text and `want` is not looked at.
  const char* error = nullptr;
};

// The ASSERT macros return from this helper only, so the first case that fails one ends its table,
// while the calling test goes on with its next statement.
void check(const korvanql::CallTypeMapper& m, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto t = m.CallType(c.name, c.args);
    std::string label = std::string(c.name) + " with " + std::to_string(c.args.size()) + " argument(s)";
    if (c.error != nullptr) {
      ASSERT_FALSE(t.has_value()) << label;
      EXPECT_EQ(t.error().str(), c.error) << label;
    } else {
      // The message is evaluated only when the assertion fails, so error() is not read from a
      // result that holds a value.
      ASSERT_TRUE(t.has_value()) << label << ": " << t.error().str();
      EXPECT_EQ(*t, c.want) << label;
    }
  }
}

// max, min, sum, first and last take the type of their first argument, so min over an integer and
// a float is an integer. mean is a float even without an argument. A name without a rule here,
// such as median, gives Unknown as a value and not an error.
TEST(CallTypeMapperTest, AggregateRules) {
  check(CallTypeMapper{}, {
                              {"max", {S}, S},
                              {"min", {I, F}, I},
                              {"sum", {N}, N},
                              {"first", {B}, B},
                              {"last", {U}, U},
                              {"last", {}, U},  // no argument: no answer
                              {"mean", {S}, F},
                              {"mean", {}, F},
                              {"count", {S}, I},
                              {"MAX", {S}, U},  // names are compared exactly
                              {"median", {I}, U},
                              {"sin", {I}, U},
                          });
}

// A name without a rule of its own takes its first argument's type, as sin over an integer does
// here, or Unknown when there is no argument. The default mapper's results further down depend on
// this fallback.
TEST(FunctionTypeMapperTest, FunctionRules) {
  std::vector<Case> cases = {
      {"count", {F}, I},
      {"max", {S}, S},
      {"max", {U}, U},  // unknown first argument: still its type
      {"mean", {I}, F},
      {"elapsed", {F}, I},
      {"elapsed", {}, I},
      {"percentile", {I, I}, I},
      {"top", {S, I}, S},
      {"sin", {I}, I},
      {"anything", {}, U},
  };
  // Each of these is tried with an integer, because the fallback to the first argument's type
  // would then give Integer and be noticed.
  for (const char* f : {"median", "stddev", "integral", "derivative", "non_negative_derivative", "moving_average",
                        "exponential_moving_average", "double_exponential_moving_average",
                        "triple_exponential_moving_average", "triple_exponential_derivative", "relative_strength_index",
                        "kaufmans_efficiency_ratio", "kaufmans_adaptive_moving_average", "chande_momentum_oscillator",
                        "holt_winters", "holt_winters_with_fit"}) {
    cases.push_back({f, {I}, F});
  }
  check(FunctionTypeMapper{}, cases);
  EXPECT_EQ(FunctionTypeMapper{}.MapType(nullptr, "x"), U);
}

// Arguments are judged from left to right, so atan2 over a boolean and a string names the first
// one. asin and acos refuse even integers, while pow and atan2 accept them and still give a float.
TEST(MathTypeMapperTest, MathRulesAndRefusals) {
  std::vector<Case> cases = {
      {"asin", {U}, F},
      {"acos", {F}, F},
      {"acos", {I}, U, "invalid argument type for the first argument in acos(): integer"},
      {"asin", {N}, U, "invalid argument type for the first argument in asin(): unsigned"},
      {"pow", {I, F}, F},
      {"atan2", {N, U}, F},
      {"pow", {F}, F},  // a missing argument counts as unknown
      {"pow", {I, S}, U, "invalid argument type for the second argument in pow(): string"},
      {"atan2", {B, S}, U, "invalid argument type for the first argument in atan2(): boolean"},
      {"abs", {I}, I},
      {"ceil", {N}, N},
      {"floor", {U}, U},
      {"round", {}, U},
      {"round", {S}, U, "invalid argument type for the first argument in round(): string"},
      {"mean", {I}, U},
      {"max", {S}, U},
  };
  // These functions judge the first argument alone: the string in second place must cause no
  // error.
  for (const char* f : {"sin", "cos", "tan", "atan", "exp", "ln", "log", "log2", "log10", "sqrt"}) {
    cases.push_back({f, {I, S}, F});
    cases.push_back({f, {}, F});
  }
  cases.push_back({"sqrt", {S}, U, "invalid argument type for the first argument in sqrt(): string"});
  cases.push_back({"sin", {B}, U, "invalid argument type for the first argument in sin(): boolean"});
  cases.push_back({"log", {DataType::Tag}, U, "invalid argument type for the first argument in log(): tag"});
  check(MathTypeMapper{}, cases);
  EXPECT_EQ(MathTypeMapper{}.MapType(nullptr, "x"), U);
}

// Math rules are reached only when the function rules answer Unknown. sqrt over a string is
// therefore a string here, though the math mapper alone refuses it, while pow over an unknown and
// a string gets through to the math rules and fails on its second argument.
TEST(DefaultTypeMapperTest, FunctionRulesFirstThenMath) {
  const auto* m = dynamic_cast<const korvanql::CallTypeMapper*>(DefaultTypeMapper().get());
  ASSERT_NE(m, nullptr);
  // Both calls must yield the same object: callers share one mapper.
  EXPECT_EQ(DefaultTypeMapper().get(), DefaultTypeMapper().get());
  check(*m, {
                {"count", {S}, I},
                {"mean", {I}, F},
                {"max", {S}, S},
                {"elapsed", {F}, I},
                {"percentile", {I, I}, I},
                {"sin", {I}, I},      // the first argument's type wins when known
                {"sqrt", {S}, S},     // with no error
                {"sin", {U}, F},      // math rules only for an unknown first argument
                {"acos", {U}, F},
                {"pow", {U, S}, U, "invalid argument type for the second argument in pow(): string"},
                {"acos", {}, F},
                {"unknown_fn", {U}, U},
            });
  EXPECT_EQ(DefaultTypeMapper()->MapType(nullptr, "x"), U);
}

TEST(DefaultTypeMapperTest, TypesSubqueryFields) {
  korvanql::Parser p("SELECT mean(v) AS m, count(v) AS c, max(v) AS x FROM cpu GROUP BY host");
  auto q = p.ParseQuery();
  ASSERT_TRUE(q.has_value()) << q.error().str();
  auto* select = dynamic_cast<korvanql::SelectStatement*>((*q)->Statements[0]);
  ASSERT_NE(select, nullptr);
  korvanql::Sources sources;
  // The subquery gets a clone, since `select` only points into the parsed query held by `q`.
  sources.push_back(std::make_unique<korvanql::SubQuery>(select->Clone()));

  struct VarCase {
    const char* var;
    // x is Unknown because max passes on the type of v, which nothing here declares, whereas mean
    // and count have fixed types. host is a tag because the subquery groups by it, and v is not a
    // column that the subquery yields.
    DataType want;
  } cases[] = {{"m", F}, {"c", I}, {"x", U}, {"host", DataType::Tag}, {"v", U}};
  for (const auto& c : cases) {
    auto e = korvanql::ParseExpr(c.var);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(korvanql::EvalType(e->get(), &sources, DefaultTypeMapper().get()), c.want) << c.var;
  }
}

}  // namespace
}  // namespace korvand::query
