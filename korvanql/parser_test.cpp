/*
 * Drives the parser through its public operations and compares mostly whole strings: canonical
 * text on success, the full error text with its position on failure, so a change of wording or of
 * one column fails a case. Small helpers turn a parse or a single reading operation into such a
 * string, with failures prefixed by "error: ". The tests go from error printing through whole
 * queries and raw token access to the single reading operations. No parser is shared between
 * tests, but within a test the order of calls matters, because each read starts where the last one
 * stopped.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "korvanql/parser.h"

namespace korvand::korvanql {
namespace {

// The count is printed apart from the text, so that an input of nothing but separators and
// comments still gives a visible result, "0 statements: ".
std::string queryText(const std::string& text) {
  Parser p(text);
  auto q = p.ParseQuery();
  if (!q) return "error: " + q.error().str();
  return fmt::format("{} statements: {}", (*q)->Statements.size(), (*q)->String());
}

// ---- Errors --------------------------------------------------------------------

TEST(ParseError, PrintsBothFormsWithPositionsCountedFromOne) {
  EXPECT_EQ(newParseError("SHOW", {";"}, Pos{0, 15}).Error(), "found SHOW, expected ; at line 1, char 16");
  EXPECT_EQ(newParseError("x", {"KEY", "KEYS", "VALUES"}, Pos{2, 0}).Error(),
            "found x, expected KEY, KEYS, VALUES at line 3, char 1");
  EXPECT_EQ((ParseError{"bad things", {}, {}, Pos{1, 4}}).Error(), "bad things at line 2, char 5");
  // A message error without a position prints as the start of the text.
  EXPECT_EQ((ParseError{"too many segments in x", {}, {}, {}}).Error(), "too many segments in x at line 1, char 1");
  // The message wins over found and expected.
  EXPECT_EQ((ParseError{"m", "f", {"e"}, {}}).toError().str(), "m at line 1, char 1");
}

// A token without a literal, such as a keyword or the end of the text, must still give an error
// something to show, so an empty literal falls back to the token's name.
TEST(ParseError, FoundTextIsTheLiteralOrTheTokenName) {
  EXPECT_EQ(tokstr(Token::IDENT, "cpu"), "cpu");
  EXPECT_EQ(tokstr(Token::SELECT, ""), "SELECT");
  EXPECT_EQ(tokstr(Token::STRING, ""), "STRING");
  EXPECT_EQ(tokstr(Token::EOF_, ""), "EOF");
  EXPECT_EQ(tokstr(Token::SEMICOLON, ""), ";");
}

// ---- Statements and separators ---------------------------------------------------

TEST(ParseQuery, SeparatesStatementsAtSemicolons) {
  // Empty statements vanish, whether they come from repeated semicolons or hold only comments. The
  // missing-separator cases report the first token of the next statement: in "SHOW DATABASES SHOW
  // USERS" the second SHOW starts at offset 15 and is reported at char 16.
  const std::pair<const char*, const char*> cases[] = {
      {"", "0 statements: "},
      {" ; ;; -- comment\n /* block */ ;", "0 statements: "},
      {"SHOW DATABASES; SHOW USERS;", "2 statements: SHOW DATABASES;\nSHOW USERS"},
      {";;show databases;;;SHOW USERS", "2 statements: SHOW DATABASES;\nSHOW USERS"},
      {"SHOW DATABASES SHOW USERS", "error: found SHOW, expected ; at line 1, char 16"},
      {"SHOW DATABASES;\nSHOW USERS\nDROP SHARD 1", "error: found DROP, expected ; at line 3, char 1"},
      {"SHOW DATABASES;\nDROP SHARD x", "error: found x, expected integer at line 2, char 12"},
      // The first failure drops the statements read before it.
      {"SHOW USERS; SHOW foo", "error: found foo, expected CONTINUOUS, DATABASES, DIAGNOSTICS, FIELD, GRANTS, "
                               "MEASUREMENT, MEASUREMENTS, QUERIES, RETENTION, SERIES, SHARD, SHARDS, STATS, "
                               "SUBSCRIPTIONS, TAG, USERS at line 1, char 18"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(queryText(text), want) << text;
}

// Unlike ParseQuery, ParseStatement asks for no semicolon, so a second call carries on right after
// USERS. An empty text is an error here, while ParseQuery accepts it as zero statements.
TEST(ParseStatement, ReadsOneStatementAndLeavesTheRest) {
  Parser p("SHOW USERS SHOW DATABASES");
  auto first = p.ParseStatement();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->String(), "SHOW USERS");
  auto second = p.ParseStatement();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->String(), "SHOW DATABASES");

  Parser empty("");
  auto none = empty.ParseStatement();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().str(),
            "found EOF, expected SELECT, DELETE, SHOW, CREATE, DROP, EXPLAIN, GRANT, REVOKE, ALTER, SET, KILL at line "
            "1, char 1");
}

// The text is about 32 KB, so the 4096-byte stream buffer has to be refilled several times in the
// middle of the input. The result must match the in-memory parse, which a token lost or cut at a
// refill would break.
TEST(ParseQuery, ReadsAStreamLikeTheSameTextInMemory) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += fmt::format("DROP SHARD {};\n", i);
  std::istringstream in(text);
  auto fromStream = NewParser(in)->ParseQuery();
  ASSERT_TRUE(fromStream);
  // queryText puts the count in front of the canonical text; the substr cuts that prefix off
  // before the comparison.
  EXPECT_EQ((*fromStream)->String(), queryText(text).substr(std::string("2000 statements: ").size()));
}

// ---- Token access --------------------------------------------------------------

TEST(ParserTokens, WhitespaceCommentsAndPushback) {
  // The text spans two lines because the "--" comment ends at the line break. ScanIgnoreWhitespace
  // therefore has to pass two comments and the blanks around them before it reaches b.
  Parser p("a /* c */ -- d\n b  c");
  EXPECT_EQ(p.Scan().lit, "a");
  EXPECT_EQ(p.Scan().tok, Token::WS);
  EXPECT_EQ(p.ScanIgnoreWhitespace().lit, "b");
  // One whitespace token is consumed, not more; a comment is not.
  p.consumeWhitespace();
  // Peeking leaves the character in the input: the Scan that follows still returns c.
  EXPECT_EQ(p.peekRune(), U'c');
  const ScannedToken c = p.Scan();
  EXPECT_EQ(c.lit, "c");
  EXPECT_EQ(c.pos, (Pos{1, 4}));
  p.Unscan();
  EXPECT_EQ(p.Scan().lit, "c");
  EXPECT_EQ(p.Scan().tok, Token::EOF_);
  EXPECT_EQ(p.peekRune(), U'\0');

  Parser comment("/* x */ a");
  comment.consumeWhitespace();
  EXPECT_EQ(comment.Scan().tok, Token::COMMENT);
}

// A pushed-back parameter must come out substituted a second time, with the position of the "$db"
// in the text. An unbound "$other" is no error at this level; it stays a BOUNDPARAM token, and the
// operation that reads it decides.
TEST(ParserTokens, SubstitutesBoundParametersAgainAfterPushback) {
  Parser p("$db $other $");
  auto parsed = ParseParams(R"({"db": {"identifier": "telegraf"}})");
  ASSERT_TRUE(parsed);
  p.SetParams(*parsed);
  const ScannedToken db = p.ScanIgnoreWhitespace();
  EXPECT_EQ(db.tok, Token::IDENT);
  EXPECT_EQ(db.lit, "telegraf");
  EXPECT_EQ(db.pos, (Pos{0, 0}));
  p.Unscan();
  EXPECT_EQ(p.ScanIgnoreWhitespace().lit, "telegraf");
  const ScannedToken other = p.ScanIgnoreWhitespace();
  EXPECT_EQ(other.tok, Token::BOUNDPARAM);
  EXPECT_EQ(other.lit, "$other");
  EXPECT_EQ(p.ScanIgnoreWhitespace().lit, "$");

  // A later SetParams replaces every parameter.
  Parser again("$db");
  again.SetParams(*parsed);
  // An empty map removes the earlier binding of db instead of merging with it, so the parameter
  // comes back unsubstituted.
  again.SetParams(ParamMap{});
  EXPECT_EQ(again.Scan().tok, Token::BOUNDPARAM);
}

// ---- Reading operations ----------------------------------------------------------

// Runs one reading operation on a text; its result as text, or its error.
template <typename Op>
std::string read(const std::string& text, Op op) {
  // The parser is passed on by reference, so an operation may scan further afterwards to show what
  // was left unread.
  Parser p(text);
  return op(p);
}

// The bars keep empty segments visible: db..m gives "[db||m]".
std::string joined(const Result<std::vector<std::string>>& r) {
  if (!r) return "error: " + r.error().str();
  return fmt::format("[{}]", fmt::join(*r, "|"));
}

template <typename T>
std::string value(const Result<T>& r) {
  if (!r) return "error: " + r.error().str();
  return fmt::format("{}", *r);
}

TEST(ReadingOperations, IdentifiersAndDottedNames) {
  const auto ident = [](Parser& p) { return value(p.ParseIdent()); };
  const auto list = [](Parser& p) {
    auto r = p.ParseIdentList();
    // Passing an empty literal makes tokstr print the kind of the next token, not its text.
    return joined(r) + " then " + tokstr(p.ScanIgnoreWhitespace().tok, "");
  };
  const auto dotted = [](Parser& p) { return joined(p.parseSegmentedIdents()); };
  EXPECT_EQ(read(" cpu", ident), "cpu");
  EXPECT_EQ(read("\"my \\\"db\\\"\"", ident), "my \"db\"");
  EXPECT_EQ(read("SELECT", ident), "error: found SELECT, expected identifier at line 1, char 1");
  EXPECT_EQ(read("'str'", ident), "error: found str, expected identifier at line 1, char 1");
  // The list ends where no comma follows, and d stays unread. In the failing case below, the 5 has
  // been consumed, so the next token is the end of the text.
  EXPECT_EQ(read("a, b ,c d", list), "[a|b|c] then IDENT");
  EXPECT_EQ(read("a, 5", list), "error: found 5, expected identifier at line 1, char 4 then EOF");
  EXPECT_EQ(read("\"db\".\"rp\".m", dotted), "[db|rp|m]");
  EXPECT_EQ(read("db..m", dotted), "[db||m]");
  // A blank before the dot ends the name after its first segment. A blank after the dot, as in "a.
  // 5", does not: the parser skips it and then requires an identifier.
  EXPECT_EQ(read("db . m", dotted), "[db]");
  EXPECT_EQ(read("a.b.c.d", dotted), "error: too many segments in \"a\".\"b\".\"c\".d at line 1, char 1");
  EXPECT_EQ(read("a. 5", dotted), "error: found 5, expected identifier at line 1, char 4");
  EXPECT_EQ(read("a.5", dotted), "[a]");  // ".5" is a number

  // Before a regular expression or a suffix the dot is consumed and the
  // name ends.
  Parser regex("db./m/");
  // Callers depend on the dot being gone here: the next character has to be the slash for the
  // regular expression to be read from it.
  EXPECT_EQ(joined(regex.parseSegmentedIdents()), "[db]");
  EXPECT_EQ(regex.peekRune(), U'/');
  Parser suffix("db.rp.:MEASUREMENT");
  EXPECT_EQ(joined(suffix.parseSegmentedIdents()), "[db|rp]");
  EXPECT_EQ(suffix.Scan().tok, Token::COLON);
}

// The two failures of large integers differ. 2147483648 fits 64 bits and fails the bounds check,
// while twenty nines already fail the conversion, so the bounds are never consulted. Durations
// come back in nanoseconds, 1h as 3600 * 10^9, and INF as 0.
TEST(ReadingOperations, StringsIntegersAndDurations) {
  const auto str = [](Parser& p) { return value(p.parseString()); };
  const auto strings = [](Parser& p) { return joined(p.parseStringList()); };
  const auto replication = [](Parser& p) { return value(p.ParseInt(1, 2147483647)); };
  const auto id = [](Parser& p) { return value(p.ParseUInt64()); };
  const auto duration = [](Parser& p) { return value(p.ParseDuration()); };
  const std::pair<std::string, std::string> cases[] = {
      {read("'it\\'s'", str), "it's"},
      {read("it", str), "error: found it, expected string at line 1, char 1"},
      {read("'a', 'b','c' d", strings), "[a|b|c]"},
      {read("'a', b", strings), "error: found b, expected string at line 1, char 6"},
      {read("3", replication), "3"},
      {read("2147483647", replication), "2147483647"},
      {read("  0", replication), "error: invalid value 0: must be 1 <= n <= 2147483647 at line 1, char 3"},
      {read("2147483648", replication),
       "error: invalid value 2147483648: must be 1 <= n <= 2147483647 at line 1, char 1"},
      {read("99999999999999999999", replication),
       "error: strconv.ParseInt: parsing \"99999999999999999999\": value out of range at line 1, char 1"},
      {read("1.5", replication), "error: found 1.5, expected integer at line 1, char 1"},
      {read("18446744073709551615", id), "18446744073709551615"},
      {read("18446744073709551616", id),
       "error: strconv.ParseUint: parsing \"18446744073709551616\": value out of range at line 1, char 1"},
      {read("x", id), "error: found x, expected integer at line 1, char 1"},
      {read("INF", duration), "0"},
      {read("inf", duration), "0"},
      {read("1h", duration), "3600000000000"},
      {read(" 1x", duration), "error: invalid duration at line 1, char 2"},
      {read("5", duration), "error: found 5, expected duration at line 1, char 1"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(ReadingOperations, FixedTokenSequences) {
  Parser ok("with  PASSWORD");
  // An Error converts to true when it holds a failure, so EXPECT_FALSE here means that both tokens
  // matched.
  EXPECT_FALSE(ok.parseTokens({Token::WITH, Token::PASSWORD}));
  EXPECT_EQ(ok.Scan().tok, Token::EOF_);

  Parser mismatch("WITH x y");
  EXPECT_EQ(mismatch.parseTokens({Token::WITH, Token::PASSWORD}).str(),
            "found x, expected PASSWORD at line 1, char 6");
  // The differing token stays read.
  EXPECT_EQ(mismatch.ScanIgnoreWhitespace().lit, "y");
}

TEST(ReadingOperations, BoundIdentifierReadsAsAnIdentifier) {
  Parser p("$db");
  p.SetParams(*ParseParams(R"({"db": {"identifier": "my db"}})"));
  // The bound value is taken as one identifier although it holds a blank, which in the query text
  // would need quotes.
  EXPECT_EQ(value(p.ParseIdent()), "my db");

  Parser unbound("$db");
  EXPECT_EQ(value(unbound.ParseIdent()), "error: found $db, expected identifier at line 1, char 1");
}

}  // namespace
}  // namespace korvand::korvanql
