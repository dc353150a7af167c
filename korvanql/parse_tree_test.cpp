/*
 * These tests check the keyword tree in two ways: Language as built for the real grammar, and
 * small or cloned trees with handlers that record their call. The grammar tests feed text to the
 * tree and compare either the statement printed back or the whole error message, which also fixes
 * the order of the expected keywords. The building tests cover shared nodes, conflicts that end
 * the process, and clones that can change without affecting Language. Recording handlers write to
 * one shared string, so a test must read it right after the parse it belongs to.
 */
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "korvanql/parse_tree.h"
#include "korvanql/parser.h"
#include "korvanql/testing/ast.h"

namespace korvand::korvanql {
namespace {

// Turns both outcomes into one string, so a table can hold statements and errors alike. The prefix
// keeps an error from being mistaken for a printed statement.
std::string statementText(const std::string& text) {
  Parser p(text);
  auto s = Language.Parse(p);
  return s ? (*s)->String() : "error: " + s.error().str();
}

// ---- The language's paths ----------------------------------------------------------

TEST(Language, EachNodeExpectsItsKeywordsInOrder) {
  // Each path stops at an inner node, and the second column is that node's complete Keys list in
  // the order buildLanguage adds it. A new keyword in the language must be added here at the same
  // place.
  const std::pair<const char*, const char*> cases[] = {
      {"", "SELECT, DELETE, SHOW, CREATE, DROP, EXPLAIN, GRANT, REVOKE, ALTER, SET, KILL"},
      {"SHOW", "CONTINUOUS, DATABASES, DIAGNOSTICS, FIELD, GRANTS, MEASUREMENT, MEASUREMENTS, QUERIES, RETENTION, "
               "SERIES, SHARD, SHARDS, STATS, SUBSCRIPTIONS, TAG, USERS"},
      {"SHOW CONTINUOUS", "QUERIES"},
      {"SHOW FIELD", "KEY, KEYS"},
      {"SHOW GRANTS", "FOR"},
      {"SHOW MEASUREMENT", "EXACT, CARDINALITY"},
      {"SHOW RETENTION", "POLICIES"},
      {"SHOW SHARD", "GROUPS"},
      {"SHOW TAG", "KEY, KEYS, VALUES"},
      {"CREATE", "CONTINUOUS, DATABASE, USER, RETENTION, SUBSCRIPTION"},
      {"CREATE CONTINUOUS", "QUERY"},
      {"DROP CONTINUOUS", "QUERY"},
      {"CREATE RETENTION", "POLICY"},
      {"DROP RETENTION", "POLICY"},
      {"ALTER RETENTION", "POLICY"},
      {"DROP", "CONTINUOUS, DATABASE, MEASUREMENT, RETENTION, SERIES, SHARD, SUBSCRIPTION, USER"},
      {"ALTER", "RETENTION"},
      {"SET", "PASSWORD"},
      {"SET PASSWORD", "FOR"},
      {"KILL", "QUERY"},
  };
  for (const auto& [path, keys] : cases) {
    // The word zzz is no keyword, so it leaves the tree at exactly the node under test. Its first
    // letter is at size - 2 counted from one: "SHOW zzz" has 8 characters and the error is at char
    // 6; for the empty path zzz alone gives char 1.
    const std::string text = std::string(path) + (*path ? " " : "") + "zzz";
    EXPECT_EQ(statementText(text), fmt::format("error: found zzz, expected {} at line 1, char {}", keys,
                                               text.size() - 2))
        << path;
  }
}

// Covers tokens other than plain words. A string is shown by its content without quotes but placed
// at its opening quote, char 14 in the last case. At the end of the text the token has no literal,
// so its name EOF is shown.
TEST(Language, FailuresArePlacedAtTheTokenThatLeavesTheTree) {
  const std::pair<const char*, const char*> cases[] = {
      {"foo", "found foo, expected SELECT, DELETE, SHOW, CREATE, DROP, EXPLAIN, GRANT, REVOKE, ALTER, SET, KILL at "
              "line 1, char 1"},
      {"SHOW TAG x", "found x, expected KEY, KEYS, VALUES at line 1, char 10"},
      {"DROP RETENTION x", "found x, expected POLICY at line 1, char 16"},
      {"SHOW", "found EOF, expected CONTINUOUS, DATABASES, DIAGNOSTICS, FIELD, GRANTS, MEASUREMENT, MEASUREMENTS, "
               "QUERIES, RETENTION, SERIES, SHARD, SHARDS, STATS, SUBSCRIPTIONS, TAG, USERS at line 1, char 6"},
      {"KILL 5", "found 5, expected QUERY at line 1, char 6"},
      {"SET PASSWORD 'x'", "found x, expected FOR at line 1, char 14"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(statementText(text), std::string("error: ") + message);
}

// Whitespace and comments between keywords are skipped by ScanIgnoreWhitespace, including a line
// comment that ends at the newline. The printed statement uses the canonical upper-case form
// whatever the input looked like.
TEST(Language, KeywordsMatchInAnyCaseAcrossCommentsAndLines) {
  EXPECT_EQ(statementText("show databases"), "SHOW DATABASES");
  EXPECT_EQ(statementText("ShOw DaTaBaSeS"), "SHOW DATABASES");
  EXPECT_EQ(statementText("SHOW /* c */ DATABASES"), "SHOW DATABASES");
  EXPECT_EQ(statementText("show\n-- why\nshard\tgroups"), "SHOW SHARD GROUPS");
}

// Each path reaches its own parser: the statement read back, or the first
// error of that parser.
TEST(Language, PathsReachTheirParsers) {
  const std::pair<const char*, const char*> cases[] = {
      {"DELETE FROM m", "DELETE FROM m"},
      {"SHOW SUBSCRIPTIONS", "SHOW SUBSCRIPTIONS"},
      {"CREATE CONTINUOUS QUERY c ON d BEGIN SELECT v INTO x FROM m END",
       "CREATE CONTINUOUS QUERY c ON d BEGIN SELECT v INTO x FROM m END"},
      {"CREATE RETENTION POLICY r ON d DURATION 1h REPLICATION 1",
       "CREATE RETENTION POLICY r ON d DURATION 1h REPLICATION 1"},
      {"CREATE SUBSCRIPTION s ON d.r DESTINATIONS ALL 'x'", "CREATE SUBSCRIPTION s ON d.r DESTINATIONS ALL 'x'"},
      {"DROP CONTINUOUS QUERY c ON d", "DROP CONTINUOUS QUERY c ON d"},
      {"DROP MEASUREMENT m", "DROP MEASUREMENT m"},
      {"DROP RETENTION POLICY r ON d", "DROP RETENTION POLICY r ON d"},
      {"DROP SERIES FROM m", "DROP SERIES FROM m"},
      {"DROP SUBSCRIPTION s ON d.r", "DROP SUBSCRIPTION s ON d.r"},
      {"ALTER RETENTION POLICY r ON d DEFAULT", "ALTER RETENTION POLICY r ON d DEFAULT"},
      {"SHOW FIELD KEY CARDINALITY", "SHOW FIELD KEY CARDINALITY"},
      {"SHOW FIELD KEYS", "SHOW FIELD KEYS"},
      {"SHOW MEASUREMENT EXACT CARDINALITY", "SHOW MEASUREMENT EXACT CARDINALITY"},
      {"SHOW MEASUREMENT CARDINALITY", "SHOW MEASUREMENT CARDINALITY"},
      {"SHOW MEASUREMENTS", "SHOW MEASUREMENTS"},
      {"SHOW SERIES", "SHOW SERIES"},
      {"SHOW TAG KEY EXACT CARDINALITY", "SHOW TAG KEY EXACT CARDINALITY"},
      {"SHOW TAG KEYS", "SHOW TAG KEYS"},
      {"SHOW TAG VALUES WITH KEY = k", "SHOW TAG VALUES WITH KEY = k"},
  };
  for (const auto& [text, canonical] : cases) {
    EXPECT_EQ(statementText(text), canonical) << text;
    // A parser consumes its text, so the second check needs a fresh one. It goes through
    // ParseStatement to show that this entry point gives the same result as calling the tree
    // directly.
    Parser p(text);
    auto statement = p.ParseStatement();
    ASSERT_TRUE(statement) << text << ": " << statement.error().str();
    EXPECT_EQ((*statement)->String(), canonical) << text;
  }
}

// ---- Building, conflicts and copies ----------------------------------------------

// Records which handler ran and what followed its path.
std::string lastHandled;

// The name is a template argument because a handler is a plain function pointer; each letter gives
// a distinct function.
template <char kName>
Result<std::unique_ptr<Statement>> recordingHandler(Parser& p) {
  // Reads one token past the path, which shows where the tree stopped reading. The empty literal
  // makes tokstr return the token's name, so the end of text is recorded as "EOF".
  lastHandled = fmt::format("{} then {}", kName, tokstr(p.ScanIgnoreWhitespace().tok, ""));
  return std::make_unique<testing::TestStatement>(std::string(1, kName));
}

// SHOW is grouped three times in all and still appears once in the root's Keys. Comparing
// addresses proves that equal paths lead to the same node and not to an equal copy.
TEST(ParseTree, GroupAndHandleBuildPathsOnce) {
  ParseTree root;
  ParseTree& a = root.Group(Token::SHOW, Token::TAG);
  ParseTree& b = root.Group(Token::SHOW, Token::TAG);
  EXPECT_EQ(&a, &b);
  root.Group(Token::SHOW).Handle(Token::USERS, recordingHandler<'u'>);
  a.Handle(Token::KEYS, recordingHandler<'k'>);
  root.With([](ParseTree& t) { t.Handle(Token::SELECT, recordingHandler<'s'>); });
  EXPECT_EQ(root.Keys, (std::vector<std::string>{"SHOW", "SELECT"}));
  EXPECT_EQ(root.Tokens.at(Token::SHOW)->Keys, (std::vector<std::string>{"TAG", "USERS"}));

  Parser p("SHOW tag KEYS ON");
  ASSERT_TRUE(root.Parse(p));
  EXPECT_EQ(lastHandled, "k then ON");
}

// EXPECT_DEATH runs its statement in a child process, so Language stays intact here. SHOW is a
// child node and cannot become a handler; SELECT is a handler and cannot become a node. In the
// last case the walk stops at DATABASES, before KEY is looked at.
TEST(ParseTreeDeathTest, ConflictsStopTheProgram) {
  EXPECT_DEATH(Language.Handle(Token::SHOW, recordingHandler<'x'>), "conflict for token SHOW");
  EXPECT_DEATH(Language.Group(Token::SELECT), "conflict for token SELECT");
  EXPECT_DEATH(Language.Group(Token::SHOW).Handle(Token::USERS, recordingHandler<'x'>), "conflict for token USERS");
  EXPECT_DEATH(Language.Group(Token::SHOW, Token::DATABASES, Token::KEY), "conflict for token DATABASES");
}

TEST(ParseTree, CloneIsIndependentOfLanguage) {
  auto copy = Language.Clone();
  // Failures at the root and at deeper nodes print the Keys lists, so equal messages show that the
  // clone kept their order at these nodes.
  for (const char* text : {"SHOW zzz", "DROP RETENTION zzz", "zzz", "SET PASSWORD zzz"}) {
    Parser inCopy(text);
    Parser inLanguage(text);
    auto a = copy->Parse(inCopy);
    auto b = Language.Parse(inLanguage);
    ASSERT_FALSE(a);
    ASSERT_FALSE(b);
    EXPECT_EQ(a.error().str(), b.error().str());
  }

  // What the copy gains, and the handlers replaced in it, stay out of Language.
  copy->Group(Token::SHOW).Handle(Token::KEYS, recordingHandler<'n'>);
  // Writes to the map directly because Handle would stop the process for a token already present.
  // Keys needs no change, since the keyword is already listed.
  copy->Tokens.at(Token::SHOW)->Tokens.at(Token::MEASUREMENT)->Handlers[Token::EXACT] = recordingHandler<'e'>;
  copy->Tokens.at(Token::SHOW)->Tokens.at(Token::MEASUREMENT)->Handlers[Token::CARDINALITY] = recordingHandler<'c'>;
  Parser exact("SHOW MEASUREMENT EXACT CARDINALITY");
  ASSERT_TRUE(copy->Parse(exact));
  // The handler runs as soon as EXACT is read, so CARDINALITY is the token it finds next.
  EXPECT_EQ(lastHandled, "e then CARDINALITY");
  Parser cardinality("SHOW MEASUREMENT CARDINALITY");
  ASSERT_TRUE(copy->Parse(cardinality));
  EXPECT_EQ(lastHandled, "c then EOF");
  Parser keys("SHOW KEYS");
  ASSERT_TRUE(copy->Parse(keys));
  EXPECT_EQ(lastHandled, "n then EOF");

  // Compares only the first 18 characters, the length of the expected prefix, to avoid repeating
  // the list of SHOW keywords.
  EXPECT_EQ(statementText("SHOW KEYS").substr(0, 18), "error: found KEYS,");
  EXPECT_EQ(statementText("SHOW MEASUREMENT EXACT CARDINALITY"), "SHOW MEASUREMENT EXACT CARDINALITY");
  // The clone's SHOW node now has 17 keywords; the original must still have 16.
  EXPECT_EQ(Language.Tokens.at(Token::SHOW)->Keys.size(), 16U);
}

}  // namespace
}  // namespace korvand::korvanql
