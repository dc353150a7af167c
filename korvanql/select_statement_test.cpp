/*
 * Checks SELECT statements from their text through to their edited tree: printing, cloning,
 * required privileges, wildcards, GROUP BY time, time ranges, walking and rewriting. Many tests
 * get an owned statement from select() and run a table of cases against it; others fill in a
 * SelectStatement by hand where the parser is not needed. Expected trees are mostly compared as
 * printed text, so the printing tests underpin the rest. Functions returning an Error are checked
 * with ASSERT_FALSE, because an Error that converts to true is a failure.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <date/tz.h>

#include "korvanql/select_statement.h"
#include "korvanql/testing/ast.h"
#include "korvanql/testing/statements.h"

namespace korvand::korvanql {
namespace {

using namespace korvand::korvanql::testing;  // NOLINT(google-build-using-namespace)

// Intervals and offsets are counted in nanoseconds. An hour is 3.6e12 of them, which does not fit
// in 32 bits, so the constants are int64_t.
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;

// A parsed SELECT that the test may change.
std::unique_ptr<SelectStatement> select(const std::string& text) {
  Parser p(text);
  auto q = p.ParseQuery();
  EXPECT_TRUE(q) << text << ": " << (q ? "" : q.error().str());
  // A gtest ASSERT cannot be used in a function that returns a value. The failure is therefore
  // recorded by EXPECT and an empty statement is returned, so that callers can dereference the
  // result without a check.
  if (!q) return std::make_unique<SelectStatement>();
  // Taken by reference, because ownership is lifted out of the query's own list below.
  auto& slot = (*q)->Statements.items()[0];
  auto* s = dynamic_cast<SelectStatement*>(slot.get());
  EXPECT_NE(s, nullptr) << text;
  if (s == nullptr) return std::make_unique<SelectStatement>();
  // Released only after the cast has succeeded. On the earlier return the query still owns the
  // node and frees it; here the query is left with an empty slot and the raw pointer is wrapped at
  // once.
  slot.release();
  return std::unique_ptr<SelectStatement>(s);
}

TEST(SelectStatementText, ClausesInTheirOrder) {
  SelectStatement s;
  s.Fields.push_back(field(ref("v")));
  // Without sources there is no FROM clause, so a statement under construction can still be
  // printed.
  EXPECT_EQ(s.String(), "SELECT v");
  auto m = std::make_unique<Measurement>();
  m->Name = "cpu";
  s.Sources.push_back(std::move(m));
  EXPECT_EQ(s.String(), "SELECT v FROM cpu");

  // Every clause in one statement: the text is already in canonical form, so parsing and printing
  // must give it back unchanged.
  auto full = select(
      "SELECT mean(value) INTO db0.rp0.m1 FROM cpu WHERE host = 'a' GROUP BY time(1m) fill(0) ORDER BY time DESC "
      "LIMIT 10 OFFSET 2 SLIMIT 3 SOFFSET 4 TZ('America/New_York')");
  EXPECT_EQ(full->String(),
            "SELECT mean(value) INTO db0.rp0.m1 FROM cpu WHERE host = 'a' GROUP BY time(1m) fill(0) ORDER BY time DESC "
            "LIMIT 10 OFFSET 2 SLIMIT 3 SOFFSET 4 TZ('America/New_York')");
}

TEST(SelectStatementText, FillFormsAndCounts) {
  // NullFill is the default and prints nothing, even when a number is left in the value. The
  // number cases sit on both sides of the switch to exponent form: 100000 and 0.0001 stay plain,
  // while 1e6 becomes 1e+06 and 2.5e-5 becomes 2.5e-05. A whole double such as 5.0 prints without
  // a decimal point.
  struct Case {
    FillOption fill;
    FillValue value;
    const char* text;
  } cases[] = {
      {FillOption::NullFill, {}, ""},
      {FillOption::NullFill, int64_t{5}, ""},
      {FillOption::NoFill, {}, " fill(none)"},
      {FillOption::PreviousFill, {}, " fill(previous)"},
      {FillOption::LinearFill, {}, " fill(linear)"},
      {FillOption::NumberFill, 0.5, " fill(0.5)"},
      {FillOption::NumberFill, int64_t{-1}, " fill(-1)"},
      {FillOption::NumberFill, 1e6, " fill(1e+06)"},
      {FillOption::NumberFill, 100000.0, " fill(100000)"},
      {FillOption::NumberFill, 2.5e-5, " fill(2.5e-05)"},
      {FillOption::NumberFill, 0.0001, " fill(0.0001)"},
      {FillOption::NumberFill, 5.0, " fill(5)"},
  };
  for (const Case& c : cases) {
    SelectStatement s;
    s.Fields.push_back(field(ref("v")));
    s.Fill = c.fill;
    s.FillValue = c.value;
    EXPECT_EQ(s.String(), std::string("SELECT v") + c.text);
  }
  SelectStatement s;
  s.Fields.push_back(field(ref("v")));
  // Zero means that the clause is absent, so LIMIT 0 and OFFSET 0 are not printed.
  s.Limit = 0;
  s.Offset = 0;
  EXPECT_EQ(s.String(), "SELECT v");
  s.Limit = 10;
  EXPECT_EQ(s.String(), "SELECT v LIMIT 10");
  // The counts are independent of each other: SOFFSET appears although there is no SLIMIT.
  s.SOffset = 1;
  s.Location = date::locate_zone("America/New_York");
  EXPECT_EQ(s.String(), "SELECT v LIMIT 10 SOFFSET 1 TZ('America/New_York')");
}

TEST(SelectStatement, CloneSharesNoNode) {
  auto original = select(
      "SELECT mean(v) AS m, /^u/ INTO db.rp.t FROM cpu, /^d/, (SELECT x FROM y WHERE x > 1) WHERE a = 'b' "
      "GROUP BY time(1h), host fill(linear) ORDER BY time DESC LIMIT 3 TZ('UTC')");
  // Set before the text is taken, so that any later difference in the original's text can come
  // only from the edits made to the copy.
  original->TimeAlias = "ts";
  original->Dedupe = true;
  const std::string text = original->String();
  auto copy = original->Clone();
  EXPECT_EQ(copy->String(), text);
  EXPECT_EQ(copy->TimeAlias, "ts");
  EXPECT_TRUE(copy->Dedupe);
  // The zone is compared by address. It belongs to the time zone database of the date library and
  // not to the statement, so both may point to it.
  EXPECT_EQ(copy->Location, original->Location);

  // Each edit below reaches a different branch of the copy: call, alias, target, source, subquery,
  // condition, dimension and sort field. A branch held in common would change the original's text
  // too. The unchecked casts rely on the query above, where field 0 is a call and the condition is
  // a comparison.
  static_cast<Call&>(*copy->Fields[0]->Expr).Name = "max";
  copy->Fields[0]->Alias = "z";
  copy->Target->Measurement->Name = "other";
  nodeAs<Measurement>(copy->Sources[0])->Name = "mem";
  nodeAs<SubQuery>(copy->Sources[2])->Statement->Limit = 9;
  static_cast<BinaryExpr&>(*copy->Condition).Op = Token::NEQ;
  copy->Dimensions[1]->Expr = ref("region");
  copy->SortFields[0]->Ascending = true;
  EXPECT_EQ(original->String(), text);
  // Guards the check before it: if the edits did not show in the text at all, an unchanged
  // original would prove nothing.
  EXPECT_NE(copy->String(), text);
  // Regular expressions are compiled afresh, not shared.
  EXPECT_NE(nodeAs<Measurement>(copy->Sources[1])->Regex->Val, nodeAs<Measurement>(original->Sources[1])->Regex->Val);
}

TEST(SelectStatement, PrivilegesOfSourcesThenTarget) {
  // Privileges are listed as the sources stand, and a statement's INTO target comes after its own
  // sources. In the second case a gives user//READ, the subquery gives READ on db1 and then WRITE
  // on dbs, c gives user//READ, and the outer target dbt comes last. Repeated sources are not
  // merged, and a missing database stays empty.
  struct Case {
    const char* text;
    const char* privileges;
  } cases[] = {
      {"SELECT * INTO m2 FROM db0..m1", "user/db0/READ; user//WRITE"},
      {"SELECT * INTO dbt..m2 FROM a, (SELECT * INTO dbs..x FROM db1..b), c",
       "user//READ; user/db1/READ; user/dbs/WRITE; user//READ; user/dbt/WRITE"},
      {"SELECT * FROM db0..m1, db0..m1", "user/db0/READ; user/db0/READ"},
  };
  for (const Case& c : cases) EXPECT_EQ(privileges(*select(c.text)), c.privileges) << c.text;
}

TEST(SelectStatement, Wildcards) {
  // A regular expression counts as a wildcard just as * does, and both are also found inside the
  // arguments of a call, as in count(*) and mean(/^u/). Fields and dimensions are judged apart:
  // GROUP BY * does not make the fields a wildcard.
  struct Case {
    const char* text;
    bool field;
    bool dimension;
  } cases[] = {
      {"SELECT v FROM m GROUP BY host", false, false},
      {"SELECT * FROM m", true, false},
      {"SELECT count(*) FROM m", true, false},
      {"SELECT mean(/^u/) FROM m", true, false},
      {"SELECT *::field FROM m", true, false},
      {"SELECT a + b FROM m GROUP BY *", false, true},
      {"SELECT a FROM m GROUP BY /t/", false, true},
      {"SELECT a FROM m GROUP BY time(1h), host", false, false},
  };
  for (const Case& c : cases) {
    auto s = select(c.text);
    EXPECT_EQ(s->HasFieldWildcard(), c.field) << c.text;
    EXPECT_EQ(s->HasDimensionWildcard(), c.dimension) << c.text;
    EXPECT_EQ(s->HasWildcard(), c.field || c.dimension) << c.text;
  }
}

TEST(SelectStatement, GroupByIntervalAndOffset) {
  // The offset is reduced by the interval and keeps its sign: 75m in 1h leaves 15m, and -10m stays
  // -10m. A zero interval gives a zero offset whatever the second argument is. Where several
  // time() dimensions stand in the list, the first one counts, so time(5m), time(1h) gives 5m.
  struct Case {
    const char* text;
    int64_t interval;
    int64_t offset;
    const char* error;  // of both, when set
  } cases[] = {
      {"SELECT v FROM m GROUP BY time(1h)", kHour, 0, nullptr},
      {"SELECT v FROM m GROUP BY time(1h, 15m)", kHour, 15 * kMinute, nullptr},
      {"SELECT v FROM m GROUP BY time(1h, 75m)", kHour, 15 * kMinute, nullptr},
      {"SELECT v FROM m GROUP BY time(1h, 90m)", kHour, 30 * kMinute, nullptr},
      {"SELECT v FROM m GROUP BY time(1h, -10m)", kHour, -10 * kMinute, nullptr},
      {"SELECT v FROM m GROUP BY time(0s, 1m)", 0, 0, nullptr},
      {"SELECT v FROM m GROUP BY host", 0, 0, nullptr},
      {"SELECT v FROM m GROUP BY host, time(5m), time(1h)", 5 * kMinute, 0, nullptr},
      {"SELECT v FROM m GROUP BY time()", 0, 0, "time dimension expected 1 or 2 arguments"},
      {"SELECT v FROM m GROUP BY time(1h, 1m, 1s)", 0, 0, "time dimension expected 1 or 2 arguments"},
      {"SELECT v FROM m GROUP BY time(host)", 0, 0, "time dimension must have duration argument"},
      {"SELECT v FROM m GROUP BY time(1h, 'x')", kHour, 0, nullptr},
  };
  for (const Case& c : cases) {
    auto s = select(c.text);
    auto interval = s->GroupByInterval();
    auto offset = s->GroupByOffset();
    if (c.error != nullptr) {
      ASSERT_FALSE(interval) << c.text;
      EXPECT_EQ(interval.error().str(), c.error);
      ASSERT_FALSE(offset) << c.text;
      EXPECT_EQ(offset.error().str(), c.error);
      // Both results hold errors here, so there is no value to dereference below.
      continue;
    }
    ASSERT_TRUE(interval) << c.text;
    EXPECT_EQ(*interval, c.interval) << c.text;
    // The error column stands for a failure of both calls. A bad second argument fails the offset
    // alone, as the interval is read from the first argument, so this case is picked out by its
    // text.
    if (std::string(c.text).find("'x'") != std::string::npos) {
      ASSERT_FALSE(offset);
      EXPECT_EQ(offset.error().str(), "invalid time dimension offset: 'x'");
      continue;
    }
    ASSERT_TRUE(offset) << c.text;
    EXPECT_EQ(*offset, c.offset) << c.text;
  }
}

TEST(SelectStatement, IntervalIsKeptOnceFound) {
  auto s = select("SELECT v FROM m GROUP BY time(1h)");
  ASSERT_EQ(*s->GroupByInterval(), kHour);
  // The first call stored its answer in the statement. Replacing the dimension afterwards does not
  // change it, so a dimension has to be edited before the interval is first asked for.
  s->Dimensions[0]->Expr = call("time", duration(kMinute));
  EXPECT_EQ(*s->GroupByInterval(), kHour);
  // The clone's dimension says one minute, yet it answers one hour: the stored interval is copied
  // along with the tree.
  EXPECT_EQ(*s->Clone()->GroupByInterval(), kHour);
}

TEST(SelectStatement, OffsetOfAFoldedTimeCountsFromYearOne) {
  // 1970 is not a whole number of weeks after year 1, so the two origins
  // give different offsets for a one-week interval.
  const int64_t week = 7 * 24 * kHour;
  // The Unix epoch is chosen because an origin of 1970 would give an offset of exactly zero, which
  // the checks below can tell apart.
  const timeutil::Time at = timeutil::Time::fromUnixNanos(0);
  SelectStatement s;
  s.Fields.push_back(field(ref("v")));
  s.Dimensions.push_back(std::make_unique<Dimension>(call("time", duration(week), std::make_unique<TimeLiteral>(at))));
  auto offset = s.GroupByOffset();
  ASSERT_TRUE(offset);
  // 719162 days lie between the start of year 1 and the start of 1970, and 719162 modulo 7 is 3,
  // so the offset is three days.
  EXPECT_EQ(*offset, at.sub(at.truncate(week)));
  EXPECT_NE(*offset, 0);
  EXPECT_LT(*offset, week);
  // A zero interval gives offset zero for a time literal as well as for a duration.
  SelectStatement zero;
  zero.Dimensions.push_back(std::make_unique<Dimension>(call("time", duration(0), std::make_unique<TimeLiteral>(at))));
  EXPECT_EQ(*zero.GroupByOffset(), 0);
}

TEST(SelectStatement, TimeOrderColumnAndFieldLookup) {
  // Ascending is the default when there is no ORDER BY.
  EXPECT_TRUE(select("SELECT v FROM m")->TimeAscending());
  EXPECT_FALSE(select("SELECT v FROM m ORDER BY time DESC")->TimeAscending());
  EXPECT_TRUE(select("SELECT v FROM m ORDER BY time ASC")->TimeAscending());
  auto s = select("SELECT mean(v) AS m, top(value, host, region, 3), bottom(value, dc, 2), x, top(value, zone) FROM t");
  EXPECT_EQ(s->TimeFieldName(), "time");
  s->TimeAlias = "ts";
  EXPECT_EQ(s->TimeFieldName(), "ts");
  // A name matches an alias, a call or a plain reference. The arguments of top and bottom between
  // the first and the last are found too, under the index of their call: host and region give 1.
  // The first argument is not found, nor is zone, which is the last argument of its call. A miss
  // has index -1 and an expression that prints as nothing.
  struct Case {
    const char* name;
    int index;
    const char* expr;
  } cases[] = {
      {"m", 0, "mean(v)"}, {"host", 1, "host"}, {"region", 1, "region"}, {"top", 1, "top(value, host, region, 3)"},
      {"dc", 2, "dc"},      {"x", 3, "x"}, {"zone", -1, ""},       {"value", -1, ""},       {"nothing", -1, ""},
  };
  for (const Case& c : cases) {
    const auto found = s->FieldExprByName(c.name);
    EXPECT_EQ(found.index, c.index) << c.name;
    std::string text;
    appendExpr(text, found.expr);
    EXPECT_EQ(text, c.expr) << c.name;
  }
}

TEST(SelectStatement, SetTimeRange) {
  // The range includes its start and excludes its end, which lies 1.5 seconds later.
  const timeutil::Time start = timeutil::Time::fromUnix(946684800, 0);
  const timeutil::Time end = timeutil::Time::fromUnix(946684801, 500'000'000);
  const std::string range = "time >= '2000-01-01T00:00:00Z' AND time < '2000-01-01T00:00:01.5Z'";
  // In the second case time > 0 is replaced by true, and the AND then folds to host = 'a' alone
  // before the range is added. A call in the condition is replaced by true as well, which is why
  // mean(x) > 5 turns into true > 5.
  struct Case {
    const char* where;  // empty: no condition
    std::string want;
  } cases[] = {
      {"", range},
      // The old time comparison became true, and folding drops it.
      {"host = 'a' AND time > 0", "host = 'a' AND " + range},
      {"host = 'a'", "host = 'a' AND " + range},
      // The whole of an OR condition is limited, not its last term.
      {"a = 1 OR b = 2", "(a = 1 OR b = 2) AND " + range},
      // Printed with three decimals, kept with every digit (below).
      {"v > 1.23456789", "v > 1.235 AND " + range},
      {"(host = 'a')", "(host = 'a') AND " + range},
      {"mean(x) > 5", "true > 5 AND " + range},
  };
  for (const Case& c : cases) {
    auto s = select(std::string("SELECT v FROM m") + (c.where[0] != 0 ? std::string(" WHERE ") + c.where : ""));
    ASSERT_FALSE(s->SetTimeRange(start, end));
    ASSERT_NE(s->Condition, nullptr);
    EXPECT_EQ(s->Condition->String(), c.want) << c.where;
  }
  // The number is the very value written, not its three-decimal text.
  auto s = select("SELECT v FROM m WHERE v > 1.23456789");
  ASSERT_FALSE(s->SetTimeRange(start, end));
  // The range is added as two nested ANDs, ((v > n AND time >= start) AND time < end), so the
  // original comparison lies two left operands down. The casts depend on this shape.
  const auto& top = static_cast<const BinaryExpr&>(*s->Condition);
  const auto& lhs = static_cast<const BinaryExpr&>(*top.LHS);
  const auto& cmp = static_cast<const BinaryExpr&>(*lhs.LHS);
  ASSERT_NE(nodeAs<NumberLiteral>(cmp.RHS.get()), nullptr);
  EXPECT_EQ(nodeAs<NumberLiteral>(cmp.RHS.get())->Val, 1.23456789);
  // The OR condition's range applies to both branches.
  auto either = select("SELECT v FROM m WHERE a = 1 OR b = 2");
  ASSERT_FALSE(either->SetTimeRange(start, end));
  const auto& outer = static_cast<const BinaryExpr&>(*either->Condition);
  // With OR at the top, rows matching a = 1 would be accepted outside the range.
  EXPECT_EQ(outer.Op, Token::AND);
}

TEST(SelectStatement, RewriteWithoutTimeDimensionsLeavesTheConditionAlone) {
  // A comparison is replaced only when its left side is the plain reference time. With time on the
  // right, in other letter case or in parentheses it stays as it is. The true that is put in is
  // not folded away here, unlike in SetTimeRange.
  struct Case {
    const char* where;
    const char* want;
  } cases[] = {
      {"host = 'a' AND time > now() - 1h", "host = 'a' AND true"},
      {"mean(x) > 5", "true > 5"},
      {"0 < time", "0 < time"},
      {"\"Time\" > 0", "Time > 0"},
      {"(time) > 0", "(time) > 0"},
  };
  for (const Case& c : cases) {
    auto s = select(std::string("SELECT v FROM m WHERE ") + c.where);
    const std::string before = s->Condition->String();
    EXPECT_EQ(s->rewriteWithoutTimeDimensions(), c.want) << c.where;
    // The result is returned as text, and the statement's own condition must not have been touched
    // on the way.
    EXPECT_EQ(s->Condition->String(), before);
  }
  EXPECT_EQ(select("SELECT v FROM m")->rewriteWithoutTimeDimensions(), "");
}

// Records each node offered as its type, "absent" for an absent one.
struct Recorder final : Visitor {
  // Returning this makes Walk go on into the children with the same recorder; returning null ends
  // that branch. The null check comes first because an absent child has no type to ask for.
  Visitor* Visit(Node* node) override {
    if (node == nullptr) {
      seen.push_back("absent");
      return nullptr;
    }
    if (dynamic_cast<SelectStatement*>(node) != nullptr) {
      seen.push_back("select");
    } else {
      seen.push_back(std::to_string(static_cast<int>(node->type())));
    }
    return this;
  }
  std::vector<std::string> seen;
};

// Spells a type the way Recorder does, so that expected lists can be compared as strings.
std::string name(NodeType t) { return std::to_string(static_cast<int>(t)); }

TEST(SelectStatementWalk, ChildrenInOrderWithAnAbsentTarget) {
  auto s = select("SELECT v FROM m");
  // An empty source list is still visited as a node, just without children.
  s->Sources = Sources{};
  Recorder r;
  Walk(r, s.get());
  // The single "absent" is the missing INTO target. The missing condition is not offered to the
  // visitor at all, so nothing stands between Sources and SortFields.
  const std::vector<std::string> want{"select", name(NodeType::Fields),     name(NodeType::Field),
                                      name(NodeType::VarRef), "absent",     name(NodeType::Dimensions),
                                      name(NodeType::Sources), name(NodeType::SortFields)};
  EXPECT_EQ(r.seen, want);
}

TEST(SelectStatementWalk, SubqueryBetweenDimensionsAndCondition) {
  auto s = select("SELECT v FROM (SELECT w FROM n) WHERE x");
  Recorder r;
  Walk(r, s.get());
  // The subquery is walked to its end, SortFields included, before the outer condition x is
  // visited as the second-last entry.
  const std::vector<std::string> want{
      "select", name(NodeType::Fields), name(NodeType::Field), name(NodeType::VarRef), "absent",
      name(NodeType::Dimensions), name(NodeType::Sources), name(NodeType::SubQuery),
      // the subquery's own statement
      "select", name(NodeType::Fields), name(NodeType::Field), name(NodeType::VarRef), "absent",
      name(NodeType::Dimensions), name(NodeType::Sources), name(NodeType::Measurement), name(NodeType::SortFields),
      // back in the outer statement
      name(NodeType::VarRef), name(NodeType::SortFields)};
  EXPECT_EQ(r.seen, want);
}

TEST(SelectStatementRewrite, SlotsInOrderSourcesWholeConditionEvenWhenAbsent) {
  // Released and wrapped again because RewriteFunc takes and returns a plain Node, which the
  // callback may exchange for another one.
  auto s = std::unique_ptr<Node>(select("SELECT v FROM (SELECT w FROM n)").release());
  std::vector<std::string> seen;
  // The callback owns the node it is given and has to return one for the slot. Children come
  // before their parents, so the field's reference is seen first and the statement itself last.
  s = RewriteFunc(std::move(s), [&](std::unique_ptr<Node> n) -> std::unique_ptr<Node> {
    if (n == nullptr) {
      seen.push_back("absent");
      return ref("added");
    }
    seen.push_back(dynamic_cast<SelectStatement*>(n.get()) != nullptr ? "select" : name(n->type()));
    return n;
  });
  // The subquery is not entered; the absent condition is offered and
  // filled.
  const std::vector<std::string> want{name(NodeType::VarRef),  name(NodeType::Field),   name(NodeType::Fields),
                                      name(NodeType::Dimensions), name(NodeType::Sources), "absent", "select"};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(s->String(), "SELECT v FROM (SELECT w FROM n) WHERE added");
}

TEST(SubQuery, TextAndRewriteOfItsStatement) {
  SubQuery sub(select("SELECT w FROM n"));
  EXPECT_EQ(sub.String(), "(SELECT w FROM n)");
  RewriteSlots slots;
  sub.rewriteSlots(slots);
  ASSERT_EQ(slots.size(), 1U);
  // take moves the statement out of the subquery, so the changed statement has to go back through
  // put before the subquery is printed again.
  auto taken = slots[0].take(slots[0].place);
  static_cast<SelectStatement&>(*taken).Limit = 2;
  slots[0].put(slots[0].place, std::move(taken));
  EXPECT_EQ(sub.String(), "(SELECT w FROM n LIMIT 2)");
}

}  // namespace
}  // namespace korvand::korvanql
