/*
 * Checks the query tree's text form, naming rules, grouping, sorting, time strings and copying
 * against literal expected results. Many tests fill a table of cases from short builder functions,
 * then loop over it and compare String(), Name(), Normalize() or ToTimeLiteral() with the wanted
 * value. Nodes own their children through unique_ptr, so trees are moved into place and tables of
 * nodes are filled with push_back. Tests share no state, but steps within one test can build on
 * earlier changes, as with the swap that comes before the sort. The zone cases need a time-zone
 * database that knows the named zones.
 */
#include "korvanql/ast.h"

#include <date/tz.h>
#include <re2/re2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "korvanql/testing/ast.h"

namespace korvand::korvanql {
namespace {

using namespace korvand::korvanql::testing;
using timeutil::Civil;
using timeutil::Time;

TEST(PrivilegeText, Names) {
  struct Case {
    int64_t value;
    const char* text;
  } cases[] = {
      {0, "NO PRIVILEGES"}, {1, "READ"}, {2, "WRITE"}, {3, "ALL PRIVILEGES"},
      {4, ""},              {-1, ""},    {INT64_MIN, ""},
  };
  // Numbers that stand for no privilege, such as 4, -1 and INT64_MIN, must give the empty string.
  // The number is streamed because a mismatch in the text alone would not show which row failed.
  for (const auto& c : cases) EXPECT_EQ(toString(static_cast<Privilege>(c.value)), c.text) << c.value;
}

// The meta client walks a FROM list and takes only its measurements.
TEST(SourcesShape, MeasurementsAmongOtherSources) {
  // A Source that is not a Measurement, placed between two that are, so that the walk below has
  // something to pass over.
  class OtherSource : public Source {
   public:
    NodeType type() const override { return NodeType::SubQuery; }
    void appendTo(std::string& out) const override { out += "(other)"; }
  };
  Sources sources;
  auto cpu = std::make_unique<Measurement>();
  cpu->Database = "db0";
  cpu->RetentionPolicy = "rp";
  cpu->Name = "cpu";
  sources.push_back(std::move(cpu));
  sources.push_back(std::make_unique<OtherSource>());
  auto byRegex = std::make_unique<Measurement>();
  // This measurement gets a regex but no database, policy or name, so joining its three strings
  // below gives just "..".
  byRegex->Regex = std::make_unique<RegexLiteral>();
  byRegex->Regex->Val = std::make_shared<const re2::RE2>("^c");
  sources.push_back(std::move(byRegex));

  std::vector<std::string> seen;
  for (const auto& source : sources) {
    // The cast yields null for OtherSource, so two of the three entries are recorded, in list
    // order.
    if (const auto* m = dynamic_cast<const Measurement*>(source.get())) {
      seen.push_back(m->Database + "." + m->RetentionPolicy + "." + m->Name);
      // Nothing above sets these two members, so this checks the defaults of a new Measurement.
      EXPECT_FALSE(m->IsTarget);
      EXPECT_TRUE(m->SystemIterator.empty());
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"db0.rp.cpu", ".."}));
  const auto* last = dynamic_cast<const Measurement*>(sources[2]);
  ASSERT_NE(last, nullptr);
  // The pattern is anchored only at the start, so it needs a partial match; a full match of "cpu"
  // against ^c would fail.
  EXPECT_TRUE(re2::RE2::PartialMatch("cpu", *last->Regex->Val));
  // A regex measurement without database and policy prints no leading dots, unlike the ".." joined
  // by hand above.
  EXPECT_EQ(sources.String(), "db0.rp.cpu, (other), /^c/");
}

// ---- Canonical text ----------------------------------------------------------------

TEST(CanonicalText, Literals) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::unique_ptr<Node> node;
    std::string want;
  };
  std::vector<Case> cases;
  // The unique_ptr makes Case move-only, and an initializer list would have to copy its elements,
  // so each node is moved in through this helper.
  auto add = [&cases](std::unique_ptr<Node> node, std::string want) { cases.push_back({std::move(node), want}); };
  add(number(2.5), "2.500");
  add(number(0.1), "0.100");
  add(number(1.0 / 3), "0.333");
  add(number(0.0625), "0.062");  // an exact tie goes to the even digit
  // Also an exact tie, between 0.187 and 0.188, but here the even digit is the upper one.
  add(number(0.1875), "0.188");
  add(number(2.0005), "2.001");  // the binary value lies just above the tie
  // The sign survives rounding to zero, and negative zero keeps it too, although it compares equal
  // to 0.0.
  add(number(-0.0001), "-0.000");
  add(number(-0.0), "-0.000");
  add(number(-2), "-2.000");
  // Large values are written out in full, without an exponent.
  add(number(1e20), "100000000000000000000.000");
  add(number(inf), "+Inf");
  add(number(-inf), "-Inf");
  add(number(std::nan("")), "NaN");
  add(integer(-7), "-7");
  // The smallest int64 has no positive counterpart, so code that negated the value before printing
  // its digits would overflow here.
  add(integer(INT64_MIN), "-9223372036854775808");
  // This value does not fit in int64; printed as a signed number it would come out as -1.
  add(std::make_unique<UnsignedLiteral>(UINT64_MAX), "18446744073709551615");
  add(std::make_unique<BooleanLiteral>(true), "true");
  add(std::make_unique<BooleanLiteral>(false), "false");
  // Ninety minutes are not a whole number of hours, so the text stays in minutes and is not split
  // into 1h30m.
  add(duration(90 * 60'000'000'000LL), "90m");
  add(duration(0), "0s");
  add(str("it's"), "'it\\'s'");
  add(str("a\\b"), "'a\\\\b'");
  add(str("a\nb"), "'a\\nb'");
  // The slash also delimits the literal, so an unescaped one would end the text after the a.
  add(regex("a/b"), "/a\\/b/");
  // Without a compiled expression there is no text at all, not even the two slashes.
  add(std::make_unique<RegexLiteral>(), "");
  // Entries are quoted as identifiers: the one with a space and the keyword get quotes, the plain
  // a does not.
  add(std::make_unique<ListLiteral>(std::vector<std::string>{"a", "my b", "select"}), "(a, \"my b\", \"select\")");
  add(std::make_unique<ListLiteral>(), "()");
  add(std::make_unique<NilLiteral>(), "nil");
  // 02:00:00.5 at two hours east of UTC is 00:00:00.5 in UTC, and the fraction drops its trailing
  // zeros.
  add(std::make_unique<TimeLiteral>(Time::fromCivil(Civil{2000, 1, 1, 2, 0, 0, 500'000'000}, 2 * 3600)),
      "'2000-01-01T00:00:00.5Z'");
  add(std::make_unique<TimeLiteral>(Time::fromCivil(Civil{2000, 1, 1, 12, 30, 0, 0})), "'2000-01-01T12:30:00Z'");
  // Year 1 must be padded to four digits, and a single nanosecond needs all nine places of the
  // fraction.
  add(std::make_unique<TimeLiteral>(Time::fromCivil(Civil{1, 1, 1, 0, 0, 0, 1})), "'0001-01-01T00:00:00.000000001Z'");
  add(std::make_unique<TimeLiteral>(Time::fromCivil(Civil{9999, 12, 31, 23, 59, 59, 0})), "'9999-12-31T23:59:59Z'");
  // A literal given in another zone prints in UTC.
  add(std::make_unique<TimeLiteral>(Time::fromCivil(Civil{2020, 7, 1, 12, 0, 0, 0}, 2 * 3600),
                                    date::locate_zone("Europe/Berlin")),
      "'2020-07-01T10:00:00Z'");
  for (const auto& c : cases) EXPECT_EQ(c.node->String(), c.want);
}

TEST(CanonicalText, Expressions) {
  struct Case {
    std::unique_ptr<Node> node;
    std::string want;
  };
  std::vector<Case> cases;
  auto add = [&cases](std::unique_ptr<Node> node, std::string want) { cases.push_back({std::move(node), want}); };
  add(ref("value", DataType::Float), "value::float");
  add(ref("value"), "value");
  add(ref("cpu.load"), "\"cpu.load\"");
  add(ref("limit"), "\"limit\"");
  add(ref("x", DataType::AnyField), "x::field");
  add(ref("x", DataType::Tag), "x::tag");
  // The number 10 matches no case in toString(DataType), which then gives "unknown". The suffix is
  // still printed, whereas the reference built without a type above has none.
  add(ref("x", static_cast<DataType>(10)), "x::unknown");
  add(ref("say \"hi\""), "\"say \\\"hi\\\"\"");
  add(std::make_unique<Wildcard>(), "*");
  add(std::make_unique<Wildcard>(Token::FIELD), "*::field");
  add(std::make_unique<Wildcard>(Token::TAG), "*::tag");
  add(std::make_unique<Distinct>("host"), "DISTINCT host");
  // Distinct prints its name unchanged, while a ListLiteral puts quotes around an entry with a
  // space.
  add(std::make_unique<Distinct>("my host"), "DISTINCT my host");
  add(call("now"), "now()");
  add(call("percentile", ref("value"), integer(95)), "percentile(value, 95)");
  // A null argument prints as nothing but keeps its separator, so a partly built tree can still be
  // printed.
  add(call("f", ref("a"), ExprPtr()), "f(a, )");
  // The printer adds no parentheses of its own. Grouping shows only where the tree holds a
  // parenthesis node, as in the next case.
  add(bin(Token::ADD, ref("a"), bin(Token::MUL, ref("b"), ref("c"))), "a + b * c");
  add(bin(Token::MUL, paren(bin(Token::ADD, ref("a"), ref("b"))), ref("c")), "(a + b) * c");
  add(bin(Token::AND, bin(Token::EQREGEX, ref("host"), regex("^w")), bin(Token::NEQ, ref("x"), str("y"))),
      "host =~ /^w/ AND x != 'y'");
  add(bin(Token::SUB, ref("a"), ExprPtr()), "a - ");
  add(paren(ExprPtr()), "()");
  for (const auto& c : cases) EXPECT_EQ(c.node->String(), c.want);
}

TEST(CanonicalText, Clauses) {
  EXPECT_EQ(field(ref("x"), "total usage")->String(), "x AS \"total usage\"");
  EXPECT_EQ(field(call("mean", ref("x")))->String(), "mean(x)");
  Fields fields;
  fields.push_back(field(ref("a")));
  fields.push_back(field(ref("b"), "c"));
  EXPECT_EQ(fields.String(), "a, b AS c");
  EXPECT_EQ(Fields().String(), "");

  Dimensions dims;
  dims.push_back(std::make_unique<Dimension>(call("time", duration(600'000'000'000))));
  dims.push_back(std::make_unique<Dimension>(ref("host")));
  EXPECT_EQ(dims.String(), "time(10m), host");

  // Without a name the direction stands alone, with no space before it.
  EXPECT_EQ(SortField("", false).String(), "DESC");
  EXPECT_EQ(SortField("time", true).String(), "time ASC");
  EXPECT_EQ(SortField("my field", false).String(), "my field DESC");  // never quoted
  SortFields sorts;
  sorts.push_back(std::make_unique<SortField>("time", false));
  sorts.push_back(std::make_unique<SortField>("a", true));
  EXPECT_EQ(sorts.String(), "time DESC, a ASC");
}

TEST(CanonicalText, MeasurementsAndTargets) {
  // The empty policy keeps its dot once a database is given. With a single dot the text would have
  // the same form as the policy and name in the next case.
  EXPECT_EQ(measurement("db0", "", "cpu")->String(), "db0..cpu");
  EXPECT_EQ(measurement("", "rp", "cpu")->String(), "rp.cpu");
  EXPECT_EQ(measurement("my db", "two weeks", "cpu load")->String(), "\"my db\".\"two weeks\".\"cpu load\"");
  EXPECT_EQ(measurement("", "", "cpu")->String(), "cpu");
  auto byRegex = measurement("db0", "rp", "");
  byRegex->Regex = std::make_unique<RegexLiteral>(std::make_shared<const re2::RE2>("^c"));
  EXPECT_EQ(byRegex->String(), "db0.rp./^c/");
  auto system = measurement("", "", "cpu");
  system->SystemIterator = "_fieldKeys";
  // The system iterator takes the place of the name, so "cpu" does not appear.
  EXPECT_EQ(system->String(), "_fieldKeys");
  EXPECT_EQ(measurement("", "", "")->String(), "");

  // Inside a target a missing name prints as :MEASUREMENT, while the empty measurement above
  // prints nothing.
  EXPECT_EQ(Target(measurement("db1", "", "")).String(), "INTO db1..:MEASUREMENT");
  EXPECT_EQ(Target(measurement("db1", "rp", "m")).String(), "INTO db1.rp.m");
  std::string out = "SELECT";
  // A null target leaves the text untouched, without even a trailing space, so the caller needs no
  // check of its own.
  appendTarget(out, nullptr);
  EXPECT_EQ(out, "SELECT");
}

TEST(CanonicalText, QueryAndStatements) {
  Query q;
  EXPECT_EQ(q.String(), "");
  q.Statements.push_back(std::make_unique<TestStatement>("SHOW DATABASES"));
  EXPECT_EQ(q.String(), "SHOW DATABASES");
  q.Statements.push_back(std::make_unique<TestStatement>("SHOW USERS"));
  // The semicolon and line break go between statements, which is why the single statement above
  // ends without them.
  EXPECT_EQ(q.String(), "SHOW DATABASES;\nSHOW USERS");
  auto privileges = q.Statements[0]->RequiredPrivileges();
  // ASSERT ends the test here on failure, before the result is dereferenced below.
  ASSERT_TRUE(privileges);
  EXPECT_EQ(*privileges, (ExecutionPrivileges{{true, "", Privilege::AllPrivileges}}));
}

// ---- Names ------------------------------------------------------------------------------

TEST(FieldNames, Rules) {
  struct Case {
    std::unique_ptr<Field> field;
    std::string want;
  };
  std::vector<Case> cases;
  auto add = [&cases](ExprPtr e, std::string alias, std::string want) {
    cases.push_back({field(std::move(e), std::move(alias)), std::move(want)});
  };
  add(call("mean", ref("x")), "avg", "avg");
  add(integer(1), "one", "one");
  add(integer(1), "", "");
  add(std::make_unique<Wildcard>(), "", "");
  add(std::make_unique<Distinct>("host"), "", "");
  add(ref("cpu.load"), "", "cpu.load");
  add(paren(paren(ref("x"))), "", "x");
  add(paren(call("max", ref("x"))), "", "max");
  add(paren(integer(1)), "", "");
  // Names from both sides are joined with underscores from left to right: a, then b and c out of
  // the product.
  add(bin(Token::ADD, ref("a"), bin(Token::MUL, ref("b"), ref("c"))), "", "a_b_c");
  // The literal 2 adds neither a name nor an underscore.
  add(bin(Token::DIV, call("mean", ref("x")), integer(2)), "", "mean");
  // The parentheses are looked through, the 1 is dropped and the call gives its function name,
  // which leaves a and count.
  add(bin(Token::SUB, paren(bin(Token::ADD, ref("a"), integer(1))), call("count", ref("b"))), "", "a_count");
  add(bin(Token::ADD, integer(1), number(2)), "", "");
  add(std::unique_ptr<Expr>(), "", "");
  for (const auto& c : cases) EXPECT_EQ(c.field->Name(), c.want) << c.field->String();

  Fields fields;
  fields.push_back(field(ref("a"), "x"));
  fields.push_back(field(integer(1)));
  fields.push_back(field(call("max", ref("v"))));
  // There is one entry per field, blank for the unnamed literal, so positions here match positions
  // in the list.
  EXPECT_EQ(fields.AliasNames(), (std::vector<std::string>{"x", "", "max"}));
}

TEST(FieldNames, NamesAndWalkNames) {
  Fields fields;
  fields.push_back(field(call("mean", ref("value"))));
  fields.push_back(field(ref("host"), "alias plays no part"));
  fields.push_back(field(bin(Token::ADD, ref("a"), ref("b"))));
  fields.push_back(field(integer(1)));
  fields.push_back(field(paren(ref("c"))));
  // The names do not line up with the fields: the sum gives both a and b, and the literal gives
  // none.
  EXPECT_EQ(fields.Names(), (std::vector<std::string>{"mean", "host", "a", "b", "c"}));

  Fields product;
  product.push_back(field(bin(Token::MUL, call("max", ref("x")), integer(2))));
  // Inside a binary expression a call gives the reference in its arguments, here x, while a call
  // that is the whole field gives its function name, as mean does above.
  EXPECT_EQ(product.Names(), (std::vector<std::string>{"x"}));

  auto e = bin(Token::ADD, ref("a"), bin(Token::MUL, call("mean", ref("b")), paren(bin(Token::SUB, ref("c"), integer(1)))));
  EXPECT_EQ(walkNames(e.get()), (std::vector<std::string>{"a", "b", "c"}));
  auto nested = call("mean", call("max", ref("x")));
  // The argument of mean is itself a call and not a reference, and the walk goes no deeper, so x
  // is not found.
  EXPECT_TRUE(walkNames(nested.get()).empty());
  EXPECT_TRUE(walkNames(nullptr).empty());
}

TEST(Normalize, IntervalAndTags) {
  // Takes over the expressions, null ones included, and wraps each in a Dimension. The cases build
  // their vectors with push_back because an ExprPtr can only be moved.
  auto dims = [](std::vector<ExprPtr> exprs) {
    Dimensions d;
    for (auto& e : exprs) d.push_back(std::make_unique<Dimension>(std::move(e)));
    return d;
  };
  const int64_t minute = 60'000'000'000;
  struct Case {
    Dimensions dims;
    int64_t interval;
    std::vector<std::string> tags;
  };
  std::vector<Case> cases;
  {
    std::vector<ExprPtr> v;
    v.push_back(ref("host"));
    v.push_back(call("time", duration(10 * minute)));
    v.push_back(ref("region"));
    cases.push_back({dims(std::move(v)), 10 * minute, {"host", "region"}});
  }
  {
    std::vector<ExprPtr> v;
    v.push_back(call("time", duration(60 * minute)));
    v.push_back(call("time", duration(5 * minute)));
    // Two time calls still give one interval, here the 5 minutes of the second, and neither of
    // them becomes a tag.
    cases.push_back({dims(std::move(v)), 5 * minute, {}});
  }
  {
    std::vector<ExprPtr> v;
    v.push_back(ref("host"));
    // With no time call the interval is 0.
    cases.push_back({dims(std::move(v)), 0, {"host"}});
  }
  {
    // Other dimensions and calls without a leading duration are passed over.
    std::vector<ExprPtr> v;
    v.push_back(call("time", duration(minute)));
    v.push_back(regex("^h"));
    v.push_back(std::make_unique<Wildcard>());
    v.push_back(paren(ref("p")));
    v.push_back(call("time"));
    v.push_back(call("time", ref("x")));
    v.push_back(ExprPtr());
    // The valid time(1m) comes first, so this also shows that the later time() and time(x) do not
    // set the interval back to 0. The parenthesised p does not count as a tag.
    cases.push_back({dims(std::move(v)), minute, {}});
  }
  for (const auto& c : cases) {
    const auto got = c.dims.Normalize();
    EXPECT_EQ(got.interval, c.interval) << c.dims.String();
    EXPECT_EQ(got.tags, c.tags) << c.dims.String();
  }
}

TEST(Sorting, FieldsAndVarRefs) {
  Fields fields;
  fields.push_back(field(ref("b")));
  fields.push_back(field(integer(1)));
  fields.push_back(field(ref("a"), "z"));
  fields.push_back(field(ref("ab")));
  EXPECT_EQ(fields.Len(), 4u);
  EXPECT_TRUE(fields.Less(1, 0));  // unnamed first
  EXPECT_FALSE(fields.Less(0, 1));
  // Field 2 is compared by its alias z. By its reference a, which sorts before b, the result would
  // be false.
  EXPECT_TRUE(fields.Less(0, 2));
  fields.Swap(0, 1);
  EXPECT_EQ(fields[0]->String(), "1");
  // After the swap the names are "", b, z and ab. Sorting moves the owning pointers within the
  // list and gives "", ab, b, z.
  std::sort(fields.items().begin(), fields.items().end(),
            [](const auto& a, const auto& b) { return a->Name() < b->Name(); });
  EXPECT_EQ(fields.String(), "1, ab, b, a AS z");

  VarRefs refs{VarRef("b", DataType::Integer), VarRef("a", DataType::String), VarRef("b", DataType::Float)};
  EXPECT_TRUE(refs.Less(1, 0));
  EXPECT_TRUE(refs.Less(2, 0));  // equal names: by type number
  EXPECT_FALSE(refs.Less(0, 2));
  // An element is not less than itself, as std::sort requires of any comparison built on this.
  EXPECT_FALSE(refs.Less(0, 0));
  refs.Swap(0, 2);
  EXPECT_EQ(refs.Strings(), (std::vector<std::string>{"b", "a", "b"}));
  // Both swapped references are called b, so the names look the same as before and only the type
  // shows that the swap happened.
  EXPECT_EQ(refs[0].Type, DataType::Float);
}

// ---- Time strings ---------------------------------------------------------------------------

TEST(TimeStrings, Recognition) {
  struct Case {
    const char* text;
    bool isTime;
  } cases[] = {
      {"2000-01-01", true},  {"2000-01-01T00:00:00Z", true}, {"2000-01-01x", true}, {"2000-1-01", false},
      {"now", false},        {"2000-01-01\n", false},        {"", false},           {"x2000-01-01", false},
  };
  // Only the shape is judged, so "2000-01-01x" passes here although ToTimeLiteral refuses it
  // below. The row ending in a line break fits neither pattern: $ matches only at the very end of
  // the text, and the dot does not match a line break.
  for (const auto& c : cases) EXPECT_EQ(StringLiteral(c.text).IsTimeLiteral(), c.isTime) << c.text;
  EXPECT_TRUE(isDateString("2000-01-01"));
  EXPECT_FALSE(isDateString("2000-01-01 "));
  // One trailing space is enough for the .+ of this pattern and already too much for the $ of the
  // other.
  EXPECT_TRUE(isDateTimeString("2000-01-01 "));
  EXPECT_FALSE(isDateTimeString("2000-01-01"));
}

TEST(TimeStrings, ToTimeLiteral) {
  const date::time_zone* berlin = date::locate_zone("Europe/Berlin");
  const date::time_zone* newYork = date::locate_zone("America/New_York");
  struct Case {
    const char* text;
    const date::time_zone* zone;
    const char* want;  // nullptr: invalid
  } cases[] = {
      {"2000-01-01", nullptr, "2000-01-01T00:00:00Z"},
      {"2000-01-01", berlin, "1999-12-31T23:00:00Z"},
      {"2000-01-01 12:30:00.25", nullptr, "2000-01-01T12:30:00.25Z"},
      {"2000-01-01 12:30:00.25", berlin, "2000-01-01T11:30:00.25Z"},
      {"2000-07-01 2:05:09", berlin, "2000-07-01T00:05:09Z"},
      {"2000-01-01T12:30:00+02:00", nullptr, "2000-01-01T10:30:00Z"},
      {"2000-01-01T12:30:00+02:00", newYork, "2000-01-01T10:30:00Z"},
      {"2000-01-01T12:30:00.123456789Z", berlin, "2000-01-01T12:30:00.123456789Z"},
      {"2000-01-01T12:30:00-05:30", nullptr, "2000-01-01T18:00:00Z"},
      {"0001-01-01", nullptr, "0001-01-01T00:00:00Z"},
      {"9999-12-31 23:59:59.999999999", nullptr, "9999-12-31T23:59:59.999999999Z"},
      // Skipped and repeated local times resolve to the earliest instant.
      {"2021-03-28 02:30:00", berlin, "2021-03-28T01:00:00Z"},
      {"2021-10-31 02:30:00", berlin, "2021-10-31T00:30:00Z"},
      {"2000-02-29", nullptr, "2000-02-29T00:00:00Z"},
      {"2000-02-30", nullptr, nullptr},
      {"1900-02-29", nullptr, nullptr},
      {"2000-13-01", nullptr, nullptr},
      {"2000-01-01 25:00:00", nullptr, nullptr},
      {"2000-01-01 24:00:00", nullptr, nullptr},
      {"2000-01-01 12:60:00", nullptr, nullptr},
      {"2000-01-01 12:00:00.", nullptr, nullptr},
      {"2000-01-01 12:00:00.1234567890", nullptr, nullptr},
      {"2000-01-01 12:00:00 extra", nullptr, nullptr},
      {"2000-01-01T12:00:00", nullptr, nullptr},
      {"2000-01-01T12:00:00+2:00", nullptr, nullptr},
      {"2000-01-01x", nullptr, nullptr},
      {"now", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // The zone matters only for text without an offset. Berlin turns a winter 12:30:00.25 into
    // 11:30:00.25Z, but 12:30:00+02:00 is 10:30:00Z even when New York is passed.
    auto got = StringLiteral(c.text).ToTimeLiteral(c.zone);
    if (c.want == nullptr) {
      // Some rows fail on range, such as hour 24, others on leftover text: the reader takes at
      // most nine fraction digits, so the tenth in .1234567890 stays unread and the end is not
      // reached.
      ASSERT_FALSE(got) << c.text;
      EXPECT_TRUE(got.error().is(ErrInvalidTime)) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ((*got)->Val.rfc3339Nano(), c.want) << c.text;
    // The literal keeps the zone it was given, even where an offset in the text decided the
    // instant.
    EXPECT_EQ((*got)->Zone, c.zone);
  }
}

// ---- Copies --------------------------------------------------------------------------------

TEST(Copies, MeasurementAndRegexLiteral) {
  auto m = measurement("db", "rp", "");
  // The members get values other than their defaults, so one that Clone() left out would show up
  // below.
  m->IsTarget = true;
  m->SystemIterator = "_series";
  m->Regex = std::make_unique<RegexLiteral>(std::make_shared<const re2::RE2>("^c(?i)pu"));
  auto copy = m->Clone();
  EXPECT_EQ(copy->String(), m->String());
  EXPECT_TRUE(copy->IsTarget);
  EXPECT_EQ(copy->SystemIterator, "_series");
  ASSERT_NE(copy->Regex, nullptr);
  // This compares the shared pointers, not the patterns, so sharing one expression between both
  // measurements would fail here.
  EXPECT_NE(copy->Regex->Val, m->Regex->Val);  // its own compiled expression
  EXPECT_EQ(copy->Regex->Val->pattern(), "^c(?i)pu");
  copy->Database = "other";
  EXPECT_EQ(m->Database, "db");

  // A regex literal without a compiled expression is not carried over.
  m->Regex->Val = nullptr;
  EXPECT_EQ(m->Clone()->Regex, nullptr);

  EXPECT_EQ(CloneRegexLiteral(nullptr), nullptr);
  RegexLiteral empty;
  // Called directly, the function turns an empty literal into another empty literal; it is the
  // Clone() of a measurement that drops it.
  auto emptyCopy = CloneRegexLiteral(&empty);
  ASSERT_NE(emptyCopy, nullptr);
  EXPECT_EQ(emptyCopy->Val, nullptr);
  // RE2 defaults to UTF-8, so a copy compiled from the pattern alone, without its options, would
  // fail the encoding check below.
  RegexLiteral full(std::make_shared<const re2::RE2>("a.b", re2::RE2::Latin1));
  auto fullCopy = CloneRegexLiteral(&full);
  EXPECT_NE(fullCopy->Val, full.Val);
  EXPECT_EQ(fullCopy->Val->options().encoding(), re2::RE2::Options::EncodingLatin1);
  EXPECT_TRUE(re2::RE2::FullMatch("axb", *fullCopy->Val));
}

TEST(Copies, DistinctCallForm) {
  // The temporary Distinct is gone after this line, so the call must own the argument that is
  // inspected below.
  const auto call = Distinct("host").NewCall();
  EXPECT_EQ(call->String(), "distinct(host)");
  ASSERT_EQ(call->Args.size(), 1u);
  const auto* arg = nodeAs<VarRef>(call->Args[0].get());
  ASSERT_NE(arg, nullptr);
  EXPECT_EQ(arg->Type, DataType::Unknown);
}

}  // namespace
}  // namespace korvand::korvanql
