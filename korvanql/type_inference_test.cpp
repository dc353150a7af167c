/*
 * Checks how expressions over measurements and subqueries get a data type, and how the fields and
 * tags of a source list are merged. Small hand-written mappers play the schema and the function
 * rules, and two of them count or record what they are asked, so a test can also prove that a
 * lookup did not happen. The fixture fills one mapper with cpu and mem, which disagree about the
 * types of v and w. Tests parse text or build trees, pass them through evalIn with a mapper and
 * sources, and compare the outcome with a type or an exact error text.
 */
#include "korvanql/type_inference.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "korvanql/parser.h"
#include "korvanql/select_statement.h"
#include "korvanql/testing/ast.h"
#include "korvanql/testing/statements.h"

namespace korvand::korvanql {
namespace {

using testing::measurement;
using testing::parseOne;
using testing::typed;

// Fields and tags per measurement name; measurement "broken" fails.
class TestFieldMapper final : public FieldMapper {
 public:
  // A measurement that is not listed here is no error: MapType answers Unknown for it and
  // FieldDimensions an empty set. The tests use the unlisted name "nothing" for that.
  std::map<std::string, FieldDimensionSet, std::less<>> measurements;
  // Mutable because MapType is const. It counts single lookups, so one variable typed over two
  // measurements adds 2.
  mutable int mapTypeCalls = 0;

  // The count goes up before the measurement is looked up, so questions about unlisted
  // measurements count as well. Tags are tested before fields, so a name listed as both would
  // answer Tag.
  DataType MapType(const Measurement* m, std::string_view field) const override {
    ++mapTypeCalls;
    auto it = measurements.find(m->Name);
    if (it == measurements.end()) return DataType::Unknown;
    if (it->second.dimensions.contains(field)) return DataType::Tag;
    auto f = it->second.fields.find(field);
    return f == it->second.fields.end() ? DataType::Unknown : f->second;
  }

  // The name "broken" is tested before the map, so it fails without being registered. Otherwise
  // the caller gets a copy of the stored set.
  Result<FieldDimensionSet> FieldDimensions(const Measurement* m) const override {
    if (m->Name == "broken") return fail(Error::message("shard is offline"));
    auto it = measurements.find(m->Name);
    return it == measurements.end() ? FieldDimensionSet{} : it->second;
  }
};

// mean is float, everything else unknown; "bad" fails.
class TestCallMapper final : public CallTypeMapper {
 public:
  // Answers Unknown for variables, so with this mapper alone the v in mean(v) reaches CallType as
  // Unknown, and only literals and nested calls can bring a known type.
  DataType MapType(const Measurement*, std::string_view) const override { return DataType::Unknown; }
  // The argument types are stored before the name is looked at, so even the failing "bad" leaves
  // its arguments behind. An unchanged lastArgs therefore means that CallType was not reached.
  Result<DataType> CallType(std::string_view name, const std::vector<DataType>& args) const override {
    lastArgs = args;
    if (name == "mean") return DataType::Float;
    if (name == "bad") return fail(Error::message("no such function"));
    return DataType::Unknown;
  }
  mutable std::vector<DataType> lastArgs;
};

// Answers one fixed type for every name and call.
class FixedMapper final : public CallTypeMapper {
 public:
  // Placed last in a multi mapper it shows whether the question got that far, because it has an
  // answer for whatever it is asked.
  explicit FixedMapper(DataType t) : t_(t) {}
  DataType MapType(const Measurement*, std::string_view) const override { return t_; }
  Result<DataType> CallType(std::string_view, const std::vector<DataType>&) const override { return t_; }

 private:
  DataType t_;
};

// Derives from TypeMapper and not from CallTypeMapper, so it has no CallType to offer. That is the
// difference the multi mapper tests rely on when a plain mapper stands in front of one with call
// rules.
class FixedPlainMapper final : public TypeMapper {
 public:
  explicit FixedPlainMapper(DataType t) : t_(t) {}
  DataType MapType(const Measurement*, std::string_view) const override { return t_; }

 private:
  DataType t_;
};

// The evaluator's answer; a function so that it reads inside assertions.
Result<DataType> evalIn(const TypeMapper* m, const Sources* s, const Expr* e) { return TypeValuerEval{m, s}.EvalType(e); }

// A fatal ASSERT cannot be used in a function that returns a value, so a parse failure is recorded
// with EXPECT and a null pointer comes back. Evaluating null gives Unknown, so the caller does not
// crash on it.
std::unique_ptr<Expr> parse(const std::string& text) {
  auto e = ParseExpr(text);
  EXPECT_TRUE(e.has_value()) << text;
  return e ? std::move(*e) : nullptr;
}

// Takes an initializer list only; a test that holds its names in a vector has to build the sources
// itself.
Sources measurements(std::initializer_list<const char*> names) {
  Sources s;
  for (const char* n : names) s.push_back(measurement("db", "rp", n));
  return s;
}

// Returns void because ASSERT_TRUE needs it. A parse failure leaves only this function: the test
// goes on with a source list that lacks the subquery. The statement is cloned because the parse
// outcome is a local that ends here, while the SubQuery needs a statement of its own.
void addSubquery(Sources& s, const std::string& select) {
  auto o = parseOne(select);
  ASSERT_TRUE(o.error.empty()) << o.error;
  s.push_back(std::make_unique<SubQuery>(typed<SelectStatement>(o).Clone()));
}

// Typing with one mapper over the measurements cpu and mem.
class TypeInferenceTest : public ::testing::Test {
 protected:
  // The two measurements share only v and w, with different types: v is integer in cpu and float
  // in mem, w is string in cpu and unsigned in mem. Other names are known to one of them at most,
  // so the second answers Unknown for them. Adding a shared name changes the results of tests that
  // use both sources.
  TypeInferenceTest() {
    mapper.measurements["cpu"] = {{{"v", DataType::Integer},
                                   {"s", DataType::String},
                                   {"w", DataType::String},
                                   {"u", DataType::Unsigned},
                                   {"f", DataType::Float},
                                   {"i", DataType::Integer},
                                   {"b", DataType::Boolean},
                                   {"tm", DataType::Time},
                                   {"d", DataType::Duration},
                                   {"fd", DataType::AnyField}},
                                  {"host"}};
    mapper.measurements["mem"] = {{{"v", DataType::Float}, {"w", DataType::Unsigned}}, {"region"}};
    sources = measurements({"cpu", "mem"});
  }

  // The tree is kept in the fixture and not in a local, so it is still alive while the caller
  // inspects the result. The next call replaces it.
  Result<DataType> typeOf(const std::string& text) {
    expr = parse(text);
    return evalIn(&mapper, &sources, expr.get());
  }

  // A hand-built tree and its type, or the error expected (error set).
  struct TreeCase {
    // Owns its tree, which makes a case move-only; the tables are therefore plain arrays
    // initialised in place and walked by reference. When error is set, want is not compared.
    std::unique_ptr<Expr> e;
    DataType want;
    const char* error;
  };
  // The assertions return from this function only, so a failing case does not keep the caller's
  // loop from checking the cases after it.
  void checkTree(const TreeCase& c) {
    auto t = evalIn(&mapper, &sources, c.e.get());
    if (c.error != nullptr) {
      ASSERT_FALSE(t.has_value()) << c.e->String();
      EXPECT_EQ(t.error().str(), c.error);
    } else {
      ASSERT_TRUE(t.has_value()) << c.e->String() << ": " << t.error().str();
      EXPECT_EQ(*t, c.want) << c.e->String();
    }
  }

  TestFieldMapper mapper;
  Sources sources;
  std::unique_ptr<Expr> expr;
};

// With several measurements the type is merged over their answers, and a precedence decides, not
// the position. For v over cpu and mem the answers are integer and float, and float stands in both
// orders; for w they are string and unsigned, and unsigned stands. An Unknown answer takes no
// part, and with no sources or no known answer the result is Unknown.
TEST_F(TypeInferenceTest, VariableTypesMergeByPrecedenceOverSources) {
  struct Case {
    std::vector<const char*> from;
    const char* var;
    DataType want;
  } cases[] = {
      {{"cpu", "mem"}, "v", DataType::Float},     // integer and float
      {{"mem", "cpu"}, "v", DataType::Float},     // the order of sources does not matter
      {{"cpu", "mem"}, "w", DataType::Unsigned},  // string and unsigned
      {{"cpu", "nothing"}, "v", DataType::Integer},  // an unknown answer changes nothing
      {{"nothing", "cpu"}, "s", DataType::String},
      {{"cpu"}, "host", DataType::Tag},
      {{"cpu", "mem"}, "absent", DataType::Unknown},
      {{}, "v", DataType::Unknown},
  };
  for (const auto& c : cases) {
    // A fresh list per case, since measurements() cannot take the vector held in the case.
    Sources s;
    for (const char* n : c.from) s.push_back(measurement("db", "rp", n));
    auto e = parse(c.var);
    auto t = evalIn(&mapper, &s, e.get());
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(*t, c.want) << c.var << " over " << s.String();
  }
}

// s is a string field and v a numeric one, yet the cast alone decides their type. The counter has
// to be read between the two groups: it must still be 0 after the casts to tag and string, while
// ::field names no concrete type and needs the lookup.
TEST_F(TypeInferenceTest, CastsWinAndTagCastAsksNoMapper) {
  EXPECT_EQ(*typeOf("s::tag"), DataType::Tag);
  EXPECT_EQ(*typeOf("v::string"), DataType::String);
  EXPECT_EQ(mapper.mapTypeCalls, 0);
  EXPECT_EQ(*typeOf("v::field"), DataType::Float);  // looked up like v
  // One question for cpu, answered integer, and one for mem, answered float, which merge to the
  // float above.
  EXPECT_EQ(mapper.mapTypeCalls, 2);
}

// Compares two ways in: TypeValuerEval with a null mapper and the free EvalType function. Both
// accept the null and answer Unknown for a measurement's field, but they differ for a subquery.
TEST_F(TypeInferenceTest, MissingMapperLeavesVariablesUnknown) {
  auto e = parse("v");
  EXPECT_EQ(*evalIn(nullptr, &sources, e.get()), DataType::Unknown);
  EXPECT_EQ(EvalType(e.get(), &sources, nullptr), DataType::Unknown);

  // The package-level shortcut still looks into subqueries.
  Sources s;
  // The field is a string literal, whose type needs no mapper, so v can be typed as string here
  // even though nothing knows the schema of cpu.
  addSubquery(s, "SELECT 'x' AS v FROM cpu");
  EXPECT_EQ(*evalIn(nullptr, &s, e.get()), DataType::Unknown);
  EXPECT_EQ(EvalType(e.get(), &s, nullptr), DataType::String);
}

// A subquery offers its selected fields under their aliases and its plain group keys as tags.
// Other names of the inner measurement stay hidden from the outer expression.
TEST_F(TypeInferenceTest, SubqueriesResolveFieldsAndGroupedTags) {
  TestCallMapper calls;
  Sources s;
  // m is float by the call mapper's rule for mean. host is a group key and becomes a tag although
  // this mapper knows no tags. time(1m) is a call and not a name, so it adds no tag called time,
  // and v is visible only through m and l.
  addSubquery(s, "SELECT mean(v) AS m, last(v) AS l FROM cpu GROUP BY host, time(1m)");
  struct Case {
    const char* var;
    DataType want;
  } cases[] = {
      {"m", DataType::Float},
      {"l", DataType::Unknown},  // the call mapper has no rule for last
      {"host", DataType::Tag},
      {"time", DataType::Unknown},
      {"v", DataType::Unknown},
  };
  for (const auto& c : cases) {
    auto e = parse(c.var);
    EXPECT_EQ(*evalIn(&calls, &s, e.get()), c.want) << c.var;
  }

  // The subquery's own sources type its fields; a field named like a group
  // key takes the field's type.
  Sources t;
  // Both names are a field and a group key at once. host gives integer, the type of v in cpu, and
  // not tag; mem is not a source here, so v does not widen to float.
  addSubquery(t, "SELECT v AS host, s FROM cpu GROUP BY host, s");
  auto host = parse("host");
  EXPECT_EQ(*evalIn(&mapper, &t, host.get()), DataType::Integer);
  auto str = parse("s");
  EXPECT_EQ(*evalIn(&mapper, &t, str.get()), DataType::String);

  // A failure inside the subquery's field ends the typing.
  Sources bad;
  addSubquery(bad, "SELECT s + 1 AS x FROM cpu");
  auto x = parse("x");
  auto r = evalIn(&mapper, &bad, x.get());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().str(), "type error: s + 1: incompatible types: string and integer");
  // The free function reports the same failure as plain Unknown, without an error, so its caller
  // cannot tell a type conflict from a name nobody knows.
  EXPECT_EQ(EvalType(x.get(), &bad, &mapper), DataType::Unknown);
}

// Parentheses pass on the type of what they hold. Nodes without a type, and an absent expression,
// give Unknown as a successful result and not an error. A duration literal is among them, although
// a field can have the duration type.
TEST_F(TypeInferenceTest, LiteralsAndOtherNodes) {
  struct Case {
    std::unique_ptr<Expr> e;
    DataType want;
  };
  Case cases[] = {
      {testing::integer(1), DataType::Integer},
      {testing::number(1.5), DataType::Float},
      {std::make_unique<UnsignedLiteral>(7), DataType::Unsigned},
      {testing::str("a"), DataType::String},
      {std::make_unique<BooleanLiteral>(true), DataType::Boolean},
      {testing::paren(testing::str("a")), DataType::String},
      {testing::duration(5), DataType::Unknown},
      {testing::regex("a"), DataType::Unknown},
      {std::make_unique<NilLiteral>(), DataType::Unknown},
      {std::make_unique<Wildcard>(), DataType::Unknown},
      {std::make_unique<Distinct>("v"), DataType::Unknown},
      {nullptr, DataType::Unknown},
  };
  for (const auto& c : cases) {
    auto t = evalIn(&mapper, &sources, c.e.get());
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(*t, c.want) << (c.e ? c.e->String() : "absent");
  }
}

// Argument types are worked out first and then handed to CallType in order. In mean(v, 'a', 3) the
// v is Unknown, since this mapper knows no fields, and the two literals type themselves.
TEST_F(TypeInferenceTest, CallsAskTheCallMapperWithArgumentTypes) {
  TestCallMapper calls;
  // Both members are separate objects: a copy of the fixture's mapper as it is now, and a second
  // call mapper. Evaluating through multi therefore leaves calls.lastArgs alone.
  auto multi = MultiTypeMapper({std::make_shared<const TestFieldMapper>(mapper), std::make_shared<const TestCallMapper>()});
  auto e = parse("mean(v, 'a', 3)");
  EXPECT_EQ(*evalIn(&calls, &sources, e.get()), DataType::Float);
  EXPECT_EQ(calls.lastArgs, (std::vector<DataType>{DataType::Unknown, DataType::String, DataType::Integer}));

  // Through a multi mapper the field types come from the field mapper.
  EXPECT_EQ(*evalIn(multi.get(), &sources, e.get()), DataType::Float);
  // The field mapper answers integer for cpu and float for mem, and the merge gives float.
  auto v = parse("v");
  EXPECT_EQ(*evalIn(multi.get(), &sources, v.get()), DataType::Float);

  // A mapper without call rules types no call.
  EXPECT_EQ(*evalIn(&mapper, &sources, e.get()), DataType::Unknown);

  // The mapper's own error comes through word for word, without the "type error:" prefix that
  // operand conflicts carry.
  auto bad = parse("bad(v)");
  auto r = evalIn(&calls, &sources, bad.get());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().str(), "no such function");

  // An argument's failure comes first; the call is not asked.
  auto inner = parse("mean('a' + 1)");
  // The failed bad(v) left one Unknown in lastArgs. Without clearing it, the emptiness check at
  // the end could not show that mean was not asked.
  calls.lastArgs.clear();
  r = evalIn(&calls, &sources, inner.get());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().str(), "type error: 'a' + 1: incompatible types: string and integer");
  EXPECT_TRUE(calls.lastArgs.empty());
}

// Binary expressions over the fields of cpu: f float, i integer, u unsigned,
// s string, b boolean, tm time, d duration, host tag, fd field, x unknown.
TEST_F(TypeInferenceTest, BinaryExpressionTable) {
  // Of the names used here mem knows none, so cpu alone decides. Comparisons of two known types
  // give boolean even when the types differ, as in f <= s. AND and OR need a boolean on at least
  // one side: b OR s passes, 1 AND 2 does not. Arithmetic on integer and float gives float, while
  // & refuses a float. An Unknown operand skips these rules and the other side's type stands, so x
  // > 5 is integer and not boolean.
  struct Case {
    const char* expr;
    DataType want;  // Unknown with `error` set: the error expected
    const char* error;
  } cases[] = {
      {"1 + 2", DataType::Integer, nullptr},
      {"1 + 2.5", DataType::Float, nullptr},
      {"1 / 2", DataType::Integer, nullptr},
      {"x > 5", DataType::Integer, nullptr},  // the unknown operand gives way
      {"5 > x", DataType::Integer, nullptr},
      {"f > 5", DataType::Boolean, nullptr},
      {"'a' + 'b'", DataType::Unknown, "type error: 'a' + 'b': incompatible types: string and string"},
      {"true AND 1", DataType::Boolean, nullptr},
      {"1 AND 2", DataType::Unknown, "type error: 1 AND 2: incompatible types: integer and integer"},
      {"(1 + 2) * f", DataType::Float, nullptr},
      // boolean left
      {"b + 1", DataType::Unknown, "type error: b + 1: incompatible types: boolean and integer"},
      {"b & 1", DataType::Boolean, nullptr},
      {"b OR s", DataType::Boolean, nullptr},
      {"b = 1", DataType::Boolean, nullptr},
      {"fd | b", DataType::Boolean, nullptr},
      {"fd AND b", DataType::Boolean, nullptr},
      {"b AND fd", DataType::Boolean, nullptr},
      // float left
      {"f - i", DataType::Float, nullptr},
      {"f % u", DataType::Float, nullptr},
      {"f & i", DataType::Unknown, "type error: f & i: incompatible types: float and integer"},
      {"f AND f", DataType::Unknown, "type error: f AND f: incompatible types: float and float"},
      {"f + s", DataType::Unknown, "type error: f + s: incompatible types: float and string"},
      {"f <= s", DataType::Boolean, nullptr},
      // integer left
      {"i * f", DataType::Float, nullptr},
      {"i ^ i", DataType::Integer, nullptr},
      {"i + d", DataType::Unknown, "type error: i + d: incompatible types: integer and duration"},
      {"i != tm", DataType::Boolean, nullptr},
      // unsigned left
      {"u / f", DataType::Float, nullptr},
      {"u & u", DataType::Unsigned, nullptr},
      {"u OR u", DataType::Unknown, "type error: u OR u: incompatible types: unsigned and unsigned"},
      {"u + s", DataType::Unknown, "type error: u + s: incompatible types: unsigned and string"},
      // string and tag left
      {"s =~ /a/", DataType::String, nullptr},  // a regex literal has no type: the left one stands
      {"host < 1", DataType::Boolean, nullptr},
      {"host + s", DataType::Unknown, "type error: host + s: incompatible types: tag and string"},
      // time, duration and field left
      {"tm + d", DataType::Unknown, "type error: tm + d: incompatible types: time and duration"},
      {"d > 1", DataType::Boolean, nullptr},
      {"fd + 1", DataType::Unknown, "type error: fd + 1: incompatible types: field and integer"},
      {"fd = 1", DataType::Boolean, nullptr},
      // the first failure is the left one
      {"(s + 1) + (b + 1)", DataType::Unknown, "type error: s + 1: incompatible types: string and integer"},
  };
  // The ASSERTs sit in the test body, so the first row that breaks one of them ends the table.
  for (const auto& c : cases) {
    auto t = typeOf(c.expr);
    if (c.error != nullptr) {
      ASSERT_FALSE(t.has_value()) << c.expr;
      EXPECT_EQ(t.error().str(), c.error) << c.expr;
    } else {
      ASSERT_TRUE(t.has_value()) << c.expr << ": " << t.error().str();
      EXPECT_EQ(*t, c.want) << c.expr;
    }
  }
}

// The parser takes only a regex literal after =~ and !~; trees built by
// hand type any right operand.
TEST_F(TypeInferenceTest, RegexOperatorsOnTypedOperands) {
  using testing::bin;
  using testing::ref;
  using Case = TreeCase;
  // With types on both sides a match gives boolean, unlike s =~ /a/ in the table above, where the
  // untyped regex leaves string standing. Only string and tag are accepted on the left here;
  // boolean, time and float are refused.
  Case cases[] = {
      {bin(Token::EQREGEX, ref("s"), ref("s")), DataType::Boolean, nullptr},
      {bin(Token::NEQREGEX, ref("host"), ref("s")), DataType::Boolean, nullptr},
      {bin(Token::EQREGEX, ref("b"), ref("s")), DataType::Unknown,
       "type error: b =~ s: incompatible types: boolean and string"},
      {bin(Token::EQREGEX, ref("tm"), ref("s")), DataType::Unknown,
       "type error: tm =~ s: incompatible types: time and string"},
      {bin(Token::EQREGEX, ref("f"), ref("s")), DataType::Unknown,
       "type error: f =~ s: incompatible types: float and string"},
  };
  for (const auto& c : cases) checkTree(c);
}

// What decides is which side is a literal. An integer literal adapts to an unsigned field, so 1 +
// u is unsigned. An unsigned literal is refused next to any integer, field or literal, with a
// message of its own. Two operands that are not literals need a cast. These checks come before the
// operator table.
TEST_F(TypeInferenceTest, UnsignedAgainstInteger) {
  using testing::bin;
  using testing::integer;
  using testing::ref;
  // Makes a new node per use, because each tree owns its operands. The value prints as a bare 5 in
  // the error texts, just as an integer would.
  auto ulit = [] { return std::make_unique<UnsignedLiteral>(5); };
  using Case = TreeCase;
  Case cases[] = {
      {bin(Token::ADD, ref("i"), ulit()), DataType::Unknown,
       "type error: i + 5: cannot use + with an integer and unsigned literal"},
      {bin(Token::AND, ulit(), integer(1)), DataType::Unknown,
       "type error: 5 AND 1: cannot use AND with an integer and unsigned literal"},
      {bin(Token::ADD, integer(1), ref("u")), DataType::Unsigned, nullptr},
      {bin(Token::MUL, ref("u"), integer(2)), DataType::Unsigned, nullptr},
      {bin(Token::ADD, ref("i"), ref("u")), DataType::Unknown,
       "type error: i + u: cannot use + between an integer and unsigned, an explicit cast is required"},
      // A parenthesised literal is no literal.
      {bin(Token::SUB, testing::paren(integer(1)), ref("u")), DataType::Unknown,
       "type error: (1) - u: cannot use - between an integer and unsigned, an explicit cast is required"},
      {bin(Token::ADD, testing::paren(ulit()), ref("i")), DataType::Unknown,
       "type error: (5) + i: cannot use + between an integer and unsigned, an explicit cast is required"},
      // Integer literal with unsigned non-literal continues to the operator
      // table, where AND is refused.
      {bin(Token::AND, integer(1), ref("u")), DataType::Unknown,
       "type error: 1 AND u: incompatible types: integer and unsigned"},
  };
  for (const auto& c : cases) checkTree(c);
}

// The tallest trees the parser builds are typed without exhausting the stack.
TEST_F(TypeInferenceTest, TallestParsedTreesAreTyped) {
  // The single i counts as the first level and each added term puts one more operator on top, so
  // starting at 1 reaches the limit without passing it. The lone integer sits at the bottom, and
  // the float from the first addition has to be carried up through the whole chain.
  std::string chain = "i";
  for (int k = 1; k < kMaxExpressionHeight; ++k) chain += " + f";
  EXPECT_EQ(*typeOf(chain), DataType::Float);

  // Each round wraps the text once more: i, (i * 2), ((i * 2) * 2) and so on, one pair short of
  // kMaxNestingDepth. All operands are integers, so the type stays integer.
  std::string nested = "i";
  for (int k = 1; k < kMaxNestingDepth; ++k) nested = "(" + nested + " * 2)";
  EXPECT_EQ(*typeOf(nested), DataType::Integer);
}

// The error only puts together the prefix, the printed expression and the given message. No mapper
// is involved, so the word integer for a is just the text passed in.
TEST(TypeErrorTest, TextNamesExpressionAndMessage) {
  auto e = parse("a + 'b'");
  EXPECT_EQ((TypeError{e.get(), "incompatible types: integer and string"}.Error()),
            "type error: a + 'b': incompatible types: integer and string");
}

// Within a multi mapper the position decides, with no merging by precedence: the same two mappers
// in reverse order give the other type. An empty list still yields a usable mapper, which answers
// Unknown.
TEST(MultiTypeMapperTest, FirstKnownAnswerInOrder) {
  auto m = measurement("db", "rp", "cpu");
  struct Case {
    std::vector<TypeMapperPtr> mappers;
    DataType want;
  };
  Case cases[] = {
      {{}, DataType::Unknown},
      {{std::make_shared<nilTypeMapper>()}, DataType::Unknown},
      {{std::make_shared<nilTypeMapper>(), std::make_shared<FixedPlainMapper>(DataType::String),
        std::make_shared<FixedMapper>(DataType::Float)},
       DataType::String},
      {{std::make_shared<FixedMapper>(DataType::Float), std::make_shared<FixedPlainMapper>(DataType::String)},
       DataType::Float},
  };
  for (const auto& c : cases) EXPECT_EQ(MultiTypeMapper(c.mappers)->MapType(m.get(), "x"), c.want);
}

// Asked for a call type, the multi mapper goes past members without call rules and past Unknown
// answers, and ends at the first known type or the first error.
TEST(MultiTypeMapperTest, CallTypeSkipsPlainMappersAndStopsAtErrors) {
  // MultiTypeMapper returns a plain mapper pointer, so CallType is reached by a cast. The result
  // is a borrowed pointer, valid only while the mapper passed in is alive.
  auto asCalls = [](const TypeMapperPtr& p) { return dynamic_cast<const CallTypeMapper*>(p.get()); };
  auto plainThenFixed = MultiTypeMapper(
      {std::make_shared<FixedPlainMapper>(DataType::String), std::make_shared<TestCallMapper>(),
       std::make_shared<FixedMapper>(DataType::Integer)});
  ASSERT_NE(asCalls(plainThenFixed), nullptr);
  // The plain mapper in front would say string for a variable but has no say about a call, so the
  // float comes from the second member.
  EXPECT_EQ(*asCalls(plainThenFixed)->CallType("mean", {}), DataType::Float);
  EXPECT_EQ(*asCalls(plainThenFixed)->CallType("other", {}), DataType::Integer);  // unknown moves on
  auto r = asCalls(plainThenFixed)->CallType("bad", {});
  ASSERT_FALSE(r.has_value());  // later mappers are not asked
  EXPECT_EQ(r.error().str(), "no such function");

  // The result has a CallType even when none of its members does; it answers Unknown, not the
  // plain mapper's string.
  auto none = MultiTypeMapper({std::make_shared<FixedPlainMapper>(DataType::String)});
  EXPECT_EQ(*asCalls(none)->CallType("mean", {}), DataType::Unknown);
}

// Types of the same name merge as they do for a single variable, here over three measurements and
// a subquery. The unlisted "nothing" adds no entries and no error.
TEST_F(TypeInferenceTest, FieldDimensionsMergesMeasurementsAndSubqueries) {
  Sources s = measurements({"cpu", "mem", "nothing"});
  // Each part lands differently: 'b' has no name and is listed under "", vv is integer because
  // only cpu is inside, and i + s cannot be typed, so bad is listed as Unknown and does not fail
  // the whole call. host and zone become dimensions, time(1m) does not.
  addSubquery(s, "SELECT 'a' AS s, 'b', v AS vv, i + s AS bad FROM cpu GROUP BY host, zone, time(1m)");
  auto got = FieldDimensions(&s, &mapper);
  ASSERT_TRUE(got.has_value()) << got.error().str();
  FieldTypes want{{"v", DataType::Float},  {"s", DataType::String}, {"u", DataType::Unsigned},
                  {"f", DataType::Float},  {"i", DataType::Integer}, {"b", DataType::Boolean},
                  {"tm", DataType::Time},  {"d", DataType::Duration}, {"fd", DataType::AnyField},
                  {"", DataType::String},  {"vv", DataType::Integer}, {"w", DataType::Unsigned},  {"bad", DataType::Unknown}};
  // w: string from cpu, unsigned from mem.
  EXPECT_EQ(got->fields, want);
  // host comes from both cpu and the subquery and appears once. zone is no tag of cpu; being named
  // in GROUP BY is enough.
  EXPECT_EQ(got->dimensions, (DimensionSet{"host", "region", "zone"}));

  // Only the subquery: a literal field without alias is listed under "".
  Sources only;
  addSubquery(only, "SELECT 'a' AS s, 1 FROM cpu");
  got = FieldDimensions(&only, &mapper);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->fields, (FieldTypes{{"s", DataType::String}, {"", DataType::Integer}}));
  // cpu has the tag host, but without GROUP BY the subquery does not pass it on.
  EXPECT_TRUE(got->dimensions.empty());
}

// One failing measurement turns the whole answer into its error, even though cpu, listed before
// it, can be read; there is no partial result. An empty source list, by contrast, succeeds with
// empty sets.
TEST_F(TypeInferenceTest, FieldDimensionsReturnsTheMapperError) {
  Sources s = measurements({"cpu", "broken", "mem"});
  auto got = FieldDimensions(&s, &mapper);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().str(), "shard is offline");

  Sources none;
  got = FieldDimensions(&none, &mapper);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->fields.empty() && got->dimensions.empty());
}

}  // namespace
}  // namespace korvand::korvanql
