/*
 * Runs the token scanner, its look-back buffer and the quoting and duration functions over fixed
 * tables of input and expected result. For the token scanner, expectScans has scanAll run a fresh
 * Scanner over a text and compares the whole token list, positions and literals included.
 * ScanDelimited, ScanString and ScanBareIdent are called directly on a bufferedRuneReader, so
 * their own texts and errors can be checked before a Scanner turns them into tokens. Quoting and
 * durations are checked both against fixed texts and by reading back what was written. The tests
 * share no state, so none depends on another having run.
 */
#include "korvanql/scanner.h"

#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace korvand::korvanql {
namespace {

using T = Token;

// A flat copy of a scanned token with the equality and printing that gtest needs to compare and
// report lists. The position is held as two plain numbers, so a table row reads as token, line,
// character, literal.
struct Tok {
  Token tok;
  int64_t line;
  int64_t ch;
  std::string lit;
  bool operator==(const Tok&) const = default;
};

// gtest finds this operator through the namespace of its argument, so it has to stay beside Tok;
// without it a failed comparison would not show readable tokens. The literal goes through
// PrintToString, which shows line feeds and NULs as escapes.
std::ostream& operator<<(std::ostream& os, const Tok& t) {
  return os << toString(t.tok) << "(" << static_cast<int64_t>(t.tok) << ") " << t.line << ":" << t.ch << " "
            << testing::PrintToString(t.lit);
}

// Every token up to and including the first EOF.
template <typename Source>
std::vector<Tok> scanAll(Source&& source) {
  // The argument type picks the constructor: a string_view is scanned in place, a stream through
  // the reader's block buffer.
  Scanner s(source);
  std::vector<Tok> out;
  // The bound ends the loop even if EOF never comes. A text of more than 1000 tokens comes back
  // cut at that count, without a closing EOF.
  for (int guard = 0; guard < 1000; ++guard) {
    ScannedToken t = s.Scan();
    out.push_back({t.tok, t.pos.Line, t.pos.Char, t.lit});
    if (t.tok == T::EOF_) break;
  }
  return out;
}

// The viewed text has to live just for this call, because the returned tokens own their literals.
// A temporary string is therefore fine as the argument.
std::vector<Tok> scanText(std::string_view text) { return scanAll(text); }

// ---- The token scanner ------------------------------------------------------

struct ScanCase {
  // A std::string rather than a C string, because some rows hold a NUL inside the text and need
  // the length kept.
  std::string text;
  std::vector<Tok> want;
};

// Whole lists are compared, so a row must also name the whitespace and comment tokens and the
// closing EOF. A mismatch does not stop the loop, and the text printed with it tells which row
// failed.
void expectScans(const std::vector<ScanCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(scanText(c.text), c.want) << testing::PrintToString(c.text);
}

// The end of text that a scan consumed without pushing it back moves the
// next EOF one place further; a pushed-back end is read again in place.
TEST(Scan, EndOfTextPositions) {
  // In "ab" the identifier reads the end at character 2 while looking for more letters and keeps
  // it consumed, so EOF stands at 3. In "1" and "<" the look-ahead is pushed back and EOF stands
  // at 1, and in 's' the closing quote finishes the token before the end is touched. In the row
  // with a NUL the identifier consumes the NUL at 1, which puts EOF at 2.
  expectScans({
      {"", {{T::EOF_, 0, 0, ""}}},
      {"ab", {{T::IDENT, 0, 0, "ab"}, {T::EOF_, 0, 3, ""}}},
      {"ab ", {{T::IDENT, 0, 0, "ab"}, {T::WS, 0, 2, " "}, {T::EOF_, 0, 4, ""}}},
      {"1", {{T::INTEGER, 0, 0, "1"}, {T::EOF_, 0, 1, ""}}},
      {"'s'", {{T::STRING, 0, 0, "s"}, {T::EOF_, 0, 3, ""}}},
      {"(", {{T::LPAREN, 0, 0, ""}, {T::EOF_, 0, 1, ""}}},
      {"<", {{T::LT, 0, 0, ""}, {T::EOF_, 0, 1, ""}}},
      {"--x", {{T::COMMENT, 0, 0, ""}, {T::EOF_, 0, 4, ""}}},
      {"CREATE DATABASE db WITH", {{T::CREATE, 0, 0, ""}, {T::WS, 0, 6, " "}, {T::DATABASE, 0, 7, ""},
                                   {T::WS, 0, 15, " "}, {T::IDENT, 0, 16, "db"}, {T::WS, 0, 18, " "},
                                   {T::WITH, 0, 19, ""}, {T::EOF_, 0, 24, ""}}},
      // A NUL ends the text like its real end.
      {std::string("a\0b", 3), {{T::IDENT, 0, 0, "a"}, {T::EOF_, 0, 2, ""}}},
      {std::string("\0", 1), {{T::EOF_, 0, 0, ""}}},
  });
}

TEST(Scan, ScansAfterTheEndStayAtTheEnd) {
  // The explicit length keeps the NUL and the semicolon in the text. The identifier takes the NUL
  // at character 1 as the end, so EOF is at 2 and stays there on the repeated calls; the semicolon
  // never becomes a token.
  Scanner s(std::string_view("x\0;", 3));
  EXPECT_EQ(s.Scan().tok, T::IDENT);
  for (int i = 0; i < 3; ++i) {
    const ScannedToken t = s.Scan();
    EXPECT_EQ(t.tok, T::EOF_);
    EXPECT_EQ(t.pos, (Pos{0, 2}));
  }
}

TEST(Scan, IdentifiersAndKeywords) {
  // Keywords match in any letter case, but a quoted one stays an identifier. A quoted part after
  // bare letters replaces them: a"b"c gives "b" at 0, and scanning resumes at c, character 4. A
  // bad escape is reported at the escaped character, not at the start of the name, so the q in
  // x"a\qb" puts BADESCAPE at 4.
  expectScans({
      {"SeLeCt", {{T::SELECT, 0, 0, ""}, {T::EOF_, 0, 7, ""}}},
      {"\"select\"", {{T::IDENT, 0, 0, "select"}, {T::EOF_, 0, 8, ""}}},
      {"a\"b\"c", {{T::IDENT, 0, 0, "b"}, {T::IDENT, 0, 4, "c"}, {T::EOF_, 0, 6, ""}}},
      {"_x1 TRUE false", {{T::IDENT, 0, 0, "_x1"}, {T::WS, 0, 3, " "}, {T::TRUE, 0, 4, ""},
                          {T::WS, 0, 8, " "}, {T::FALSE, 0, 9, ""}, {T::EOF_, 0, 15, ""}}},
      {"db.rp.m", {{T::IDENT, 0, 0, "db"}, {T::DOT, 0, 2, ""}, {T::IDENT, 0, 3, "rp"},
                   {T::DOT, 0, 5, ""}, {T::IDENT, 0, 6, "m"}, {T::EOF_, 0, 8, ""}}},
      {"\"a\\\"b\\n\"", {{T::IDENT, 0, 0, "a\"b\n"}, {T::EOF_, 0, 8, ""}}},
      {"\"ab", {{T::BADSTRING, 0, 0, "ab"}, {T::EOF_, 0, 4, ""}}},
      // After the bad escape, b"... starts another quoted part, left open.
      {"x\"a\\qb\"", {{T::BADESCAPE, 0, 4, "\\q"}, {T::BADSTRING, 0, 6, ""}, {T::EOF_, 0, 8, ""}}},
  });
}

TEST(Scan, LineEnds) {
  expectScans({
      {"a\r\nb", {{T::IDENT, 0, 0, "a"}, {T::WS, 0, 1, "\n"}, {T::IDENT, 1, 0, "b"}, {T::EOF_, 1, 2, ""}}},
      {"a\rb", {{T::IDENT, 0, 0, "a"}, {T::WS, 0, 1, "\n"}, {T::IDENT, 1, 0, "b"}, {T::EOF_, 1, 2, ""}}},
      {"\t \n x", {{T::WS, 0, 0, "\t \n "}, {T::IDENT, 1, 1, "x"}, {T::EOF_, 1, 3, ""}}},
      {"a\r", {{T::IDENT, 0, 0, "a"}, {T::WS, 0, 1, "\n"}, {T::EOF_, 1, 1, ""}}},
  });
}

TEST(Scan, Comments) {
  expectScans({
      {"--x\n1", {{T::COMMENT, 0, 0, ""}, {T::INTEGER, 1, 0, "1"}, {T::EOF_, 1, 1, ""}}},
      {"/*x", {{T::ILLEGAL, 0, 0, ""}, {T::EOF_, 0, 4, ""}}},
      {"/**/", {{T::COMMENT, 0, 0, ""}, {T::EOF_, 0, 4, ""}}},
      {"/* a **/1", {{T::COMMENT, 0, 0, ""}, {T::INTEGER, 0, 8, "1"}, {T::EOF_, 0, 9, ""}}},
      {"/* /* */*/", {{T::COMMENT, 0, 0, ""}, {T::MUL, 0, 8, ""}, {T::DIV, 0, 9, ""}, {T::EOF_, 0, 10, ""}}},
      {"a--b", {{T::IDENT, 0, 0, "a"}, {T::COMMENT, 0, 1, ""}, {T::EOF_, 0, 5, ""}}},
      {"/*\n*/x", {{T::COMMENT, 0, 0, ""}, {T::IDENT, 1, 2, "x"}, {T::EOF_, 1, 4, ""}}},
  });
}

TEST(Scan, Strings) {
  expectScans({
      {"'it\\'s'", {{T::STRING, 0, 0, "it's"}, {T::EOF_, 0, 7, ""}}},
      {"'a\\\"\\\\\\n'", {{T::STRING, 0, 0, "a\"\\\n"}, {T::EOF_, 0, 9, ""}}},
      {"'a\\qb'", {{T::BADESCAPE, 0, 3, "\\q"}, {T::IDENT, 0, 4, "b"}, {T::BADSTRING, 0, 5, ""},
                   {T::EOF_, 0, 7, ""}}},
      {"'ab", {{T::BADSTRING, 0, 0, "ab"}, {T::EOF_, 0, 4, ""}}},
      {"'a\nb", {{T::BADSTRING, 0, 0, "a"}, {T::IDENT, 1, 0, "b"}, {T::EOF_, 1, 2, ""}}},
      // At the end of text the escaped character is the character 0.
      {"'a\\", {{T::BADESCAPE, 0, 3, std::string("\\\0", 2)}, {T::EOF_, 0, 4, ""}}},
      {"''", {{T::STRING, 0, 0, ""}, {T::EOF_, 0, 2, ""}}},
      {"'\xC2\xB5'", {{T::STRING, 0, 0, "\xC2\xB5"}, {T::EOF_, 0, 3, ""}}},
  });
}

TEST(Scan, NumbersAndDurations) {
  // A letter straight after the digits makes the whole run a DURATIONVAL, without a check of the
  // units: "1e5" passes here and is refused later by ParseDuration. After a fraction no unit is
  // taken, so "10.5m" splits into a number and an identifier. A trailing dot is consumed but
  // missing from the literal, so "5." gives "5" with EOF at 2.
  expectScans({
      {"10", {{T::INTEGER, 0, 0, "10"}, {T::EOF_, 0, 2, ""}}},
      {"10.0", {{T::NUMBER, 0, 0, "10.0"}, {T::EOF_, 0, 4, ""}}},
      {"10m", {{T::DURATIONVAL, 0, 0, "10m"}, {T::EOF_, 0, 3, ""}}},
      {"10.5m", {{T::NUMBER, 0, 0, "10.5"}, {T::IDENT, 0, 4, "m"}, {T::EOF_, 0, 6, ""}}},
      {"1e5", {{T::DURATIONVAL, 0, 0, "1e5"}, {T::EOF_, 0, 3, ""}}},
      {"1h30m", {{T::DURATIONVAL, 0, 0, "1h30m"}, {T::EOF_, 0, 5, ""}}},
      {"5\xC2\xB5s", {{T::DURATIONVAL, 0, 0, "5\xC2\xB5s"}, {T::EOF_, 0, 3, ""}}},
      {".5", {{T::NUMBER, 0, 0, ".5"}, {T::EOF_, 0, 2, ""}}},
      {"5.", {{T::NUMBER, 0, 0, "5"}, {T::EOF_, 0, 2, ""}}},
      {"5.x", {{T::NUMBER, 0, 0, "5"}, {T::IDENT, 0, 2, "x"}, {T::EOF_, 0, 4, ""}}},
      {"1.2.3", {{T::NUMBER, 0, 0, "1.2"}, {T::NUMBER, 0, 3, ".3"}, {T::EOF_, 0, 5, ""}}},
      {"3s+4", {{T::DURATIONVAL, 0, 0, "3s"}, {T::ADD, 0, 2, ""}, {T::INTEGER, 0, 3, "4"}, {T::EOF_, 0, 4, ""}}},
      {".x", {{T::DOT, 0, 0, ""}, {T::IDENT, 0, 1, "x"}, {T::EOF_, 0, 3, ""}}},
  });
}

TEST(Scan, OperatorsAndPunctuation) {
  // The longest operator wins, and a character that does not extend it is pushed back: ":::" is
  // DOUBLECOLON at 5 and COLON at 7. There is no "==" operator, so it reads as two EQ tokens. A
  // character that starts no token comes back as ILLEGAL with itself as the literal.
  expectScans({
      {"<>", {{T::NEQ, 0, 0, ""}, {T::EOF_, 0, 2, ""}}},
      {"!", {{T::ILLEGAL, 0, 0, "!"}, {T::EOF_, 0, 1, ""}}},
      {"!x", {{T::ILLEGAL, 0, 0, "!"}, {T::IDENT, 0, 1, "x"}, {T::EOF_, 0, 3, ""}}},
      {"==", {{T::EQ, 0, 0, ""}, {T::EQ, 0, 1, ""}, {T::EOF_, 0, 2, ""}}},
      {"+-*/%&|^", {{T::ADD, 0, 0, ""}, {T::SUB, 0, 1, ""}, {T::MUL, 0, 2, ""}, {T::DIV, 0, 3, ""},
                    {T::MOD, 0, 4, ""}, {T::BITWISE_AND, 0, 5, ""}, {T::BITWISE_OR, 0, 6, ""},
                    {T::BITWISE_XOR, 0, 7, ""}, {T::EOF_, 0, 8, ""}}},
      {"=~!~!=<=>=><", {{T::EQREGEX, 0, 0, ""}, {T::NEQREGEX, 0, 2, ""}, {T::NEQ, 0, 4, ""},
                        {T::LTE, 0, 6, ""}, {T::GTE, 0, 8, ""}, {T::GT, 0, 10, ""}, {T::LT, 0, 11, ""},
                        {T::EOF_, 0, 12, ""}}},
      {"(),;.:::", {{T::LPAREN, 0, 0, ""}, {T::RPAREN, 0, 1, ""}, {T::COMMA, 0, 2, ""},
                    {T::SEMICOLON, 0, 3, ""}, {T::DOT, 0, 4, ""}, {T::DOUBLECOLON, 0, 5, ""},
                    {T::COLON, 0, 7, ""}, {T::EOF_, 0, 8, ""}}},
      {"#", {{T::ILLEGAL, 0, 0, "#"}, {T::EOF_, 0, 1, ""}}},
      // Positions count characters, not bytes; a bad byte reads as U+FFFD.
      {"\xC3\xA9x", {{T::ILLEGAL, 0, 0, "\xC3\xA9"}, {T::IDENT, 0, 1, "x"}, {T::EOF_, 0, 3, ""}}},
      {"\xFF\xFE", {{T::ILLEGAL, 0, 0, "\xEF\xBF\xBD"}, {T::ILLEGAL, 0, 1, "\xEF\xBF\xBD"}, {T::EOF_, 0, 2, ""}}},
  });
}

TEST(Scan, BoundParameters) {
  // The literal keeps the "$" but loses the quotes. A lone "$" is still a BOUNDPARAM, and looking
  // for its name consumes the end at 1, so EOF is at 2. Unlike in a plain quoted name, a bad
  // escape here is reported at the "$", position 0.
  expectScans({
      {"$ ", {{T::BOUNDPARAM, 0, 0, "$"}, {T::WS, 0, 1, " "}, {T::EOF_, 0, 3, ""}}},
      {"$", {{T::BOUNDPARAM, 0, 0, "$"}, {T::EOF_, 0, 2, ""}}},
      {"$x1)", {{T::BOUNDPARAM, 0, 0, "$x1"}, {T::RPAREN, 0, 3, ""}, {T::EOF_, 0, 4, ""}}},
      {"$\"my param\"", {{T::BOUNDPARAM, 0, 0, "$my param"}, {T::EOF_, 0, 11, ""}}},
      // Keywords are not looked up after "$".
      {"$select", {{T::BOUNDPARAM, 0, 0, "$select"}, {T::EOF_, 0, 8, ""}}},
      {"$\"bad", {{T::BADSTRING, 0, 0, "$bad"}, {T::EOF_, 0, 6, ""}}},
      {"$\"a\\x\"", {{T::BADESCAPE, 0, 0, "$\\x"}, {T::BADSTRING, 0, 5, ""}, {T::EOF_, 0, 7, ""}}},
  });
}

// A text read from a stream scans exactly as the same text in memory, also
// when multi-byte characters straddle the 4096-byte blocks.
TEST(Scan, StreamsScanLikeTextInMemory) {
  std::string text;
  for (int i = 0; text.size() < 3 * bufferedRuneReader::kBufferSize; ++i) {
    text += "SELECT \"m\xC2\xB5\" FROM db..cpu WHERE x = 'caf\xC3\xA9' --c\r\n";
    text.append(static_cast<std::size_t>(i % 5), ' ');
  }
  std::istringstream stream(text);
  EXPECT_EQ(scanAll(stream), scanText(text));
}

// ---- Regular expressions ------------------------------------------------------

TEST(ScanRegex, TextAndPosition) {
  // The slash is the one escape that is resolved; "\d" keeps its backslash for the regular
  // expression. A failed scan gives BADREGEX with an empty literal, whether the opening slash is
  // missing, the text ends early or a line feed comes first.
  struct Case {
    const char* text;
    Token tok;
    const char* lit;
  } cases[] = {
      {"/a\\/b/", T::REGEX, "a/b"},
      {"/a\\d+/", T::REGEX, "a\\d+"},
      {"//", T::REGEX, ""},
      {"/ab", T::BADREGEX, ""},
      {"/a\nb/", T::BADREGEX, ""},
      {"x/", T::BADREGEX, ""},
      {"", T::BADREGEX, ""},
      {"/a\\", T::BADREGEX, ""},
  };
  for (const auto& c : cases) {
    Scanner s{std::string_view(c.text)};
    const ScannedToken t = s.ScanRegex();
    EXPECT_EQ(t.tok, c.tok) << c.text;
    EXPECT_EQ(t.lit, c.lit) << c.text;
  }
  // The position is that of the character read last before the expression.
  Scanner s{std::string_view("a =~ /x/ b")};
  // The four tokens are a, a space, "=~" and a space. That leaves the opening slash at character 5
  // as the next character, which ScanRegex needs, while the space at 4 is the one read last and
  // gives the position.
  for (int i = 0; i < 4; ++i) (void)s.Scan();
  const ScannedToken t = s.ScanRegex();
  EXPECT_EQ(t.tok, T::REGEX);
  EXPECT_EQ(t.lit, "x");
  EXPECT_EQ(t.pos, (Pos{0, 4}));
  EXPECT_EQ(s.Scan().tok, T::WS);
  EXPECT_EQ(s.Scan().lit, "b");
}

TEST(ScanDelimited, OutcomesAndErrors) {
  // The closing delimiter is the one known escape, so the outcome of "\q" depends on passThru
  // alone. When it is refused, the text holds just the two offending characters and the "a" before
  // them is gone, whereas a missing end or a line feed returns what was read so far.
  const std::map<char32_t, char32_t> slash{{'/', '/'}};
  struct Case {
    const char* text;
    bool passThru;
    const char* want;
    const char* err;  // nullptr for success
  } cases[] = {
      {"/a\\/b/", false, "a/b", nullptr},
      {"/a\\\\/b/", true, "a\\/b", nullptr},  // the pushed-back backslash starts an escape of its own
      {"/a\\qb/", true, "a\\qb", nullptr},
      {"/a\\qb/", false, "\\q", "bad escape"},
      {"", false, "", "EOF"},
      {"x/", false, "", "expected /; found x"},
      {"/abc", false, "abc", "EOF"},
      {"/a\nb/", false, "a", "delimited text contains new line"},
      {"/a\\", false, "", "EOF"},
  };
  for (const auto& c : cases) {
    bufferedRuneReader r{std::string_view(c.text)};
    const DelimitedText got = ScanDelimited(r, '/', '/', slash, c.passThru);
    EXPECT_EQ(got.text, c.want) << c.text;
    if (c.err == nullptr) {
      EXPECT_TRUE(got.err.ok()) << c.text << ": " << got.err.text();
    } else {
      EXPECT_EQ(got.err.text(), c.err) << c.text;
    }
  }
  bufferedRuneReader r{std::string_view("/a\\qb/")};
  // The table compares message texts; this checks that the error also matches its definition,
  // which callers can test for.
  EXPECT_TRUE(ScanDelimited(r, '/', '/', slash, false).err.is(errBadEscape));
}

TEST(ScanString, OutcomesAndErrors) {
  struct Case {
    std::string text;
    std::string want;
    const ErrorDef* err;
  } cases[] = {
      {"'abc'", "abc", nullptr},
      {"\"a\\\"b\\'c\"", "a\"b'c", nullptr},
      {"'x'rest", "x", nullptr},
      {"", "", &errBadString},
      {"'ab", "ab", &errBadString},
      {"'a\nb'", "a", &errBadString},
      {"'a\\tb'", "\\t", &errBadEscape},
      {"'a\\", std::string("\\\0", 2), &errBadEscape},
  };
  for (const auto& c : cases) {
    bufferedRuneReader r{std::string_view(c.text)};
    const StringText got = ScanString(r);
    EXPECT_EQ(got.text, c.want) << c.text;
    if (c.err == nullptr) {
      EXPECT_TRUE(got.err.ok()) << c.text;
    } else {
      EXPECT_TRUE(got.err.is(*c.err)) << c.text;
    }
  }
}

TEST(ScanBareIdent, StopsAtTheFirstOtherCharacter) {
  bufferedRuneReader r{std::string_view("ab_1 c")};
  EXPECT_EQ(ScanBareIdent(r), "ab_1");
  // The character that ends the identifier has been pushed back, so the next read delivers the
  // space again.
  char32_t next = 0;
  ASSERT_TRUE(r.ReadRune(next));
  EXPECT_EQ(next, U' ');
  bufferedRuneReader empty{std::string_view("-")};
  EXPECT_EQ(ScanBareIdent(empty), "");
}

// ---- The look-back buffer ------------------------------------------------------

TEST(BufScanner, PushedBackTokensComeBackInOrder) {
  bufScanner s{std::string_view("a b /c/")};
  EXPECT_EQ(s.Scan().lit, "a");
  EXPECT_EQ(s.Scan().tok, T::WS);
  EXPECT_EQ(s.Scan().lit, "b");
  s.Unscan();
  s.Unscan();
  // Three pushbacks are the most the ring can hold; one more would reach a slot that has already
  // been reused.
  s.Unscan();
  EXPECT_EQ(s.Scan().lit, "a");
  // A pending token comes back as stored, even when a regex is asked for.
  EXPECT_EQ(s.ScanRegex().tok, T::WS);
  EXPECT_EQ(s.Scan().lit, "b");
  // The space has to be scanned first, because ScanRegex expects the slash as the next character.
  EXPECT_EQ(s.Scan().tok, T::WS);
  const ScannedToken& regex = s.ScanRegex();
  EXPECT_EQ(regex.tok, T::REGEX);
  EXPECT_EQ(regex.lit, "c");
  s.Unscan();
  // The pushed-back expression returns whole as a REGEX, and its slashes are not scanned again as
  // DIV.
  EXPECT_EQ(s.Scan().tok, T::REGEX);
  EXPECT_EQ(s.Scan().tok, T::EOF_);
}

// ---- Quoting --------------------------------------------------------------------

TEST(Quoting, Identifiers) {
  struct Case {
    std::initializer_list<std::string_view> segments;
    const char* want;
  } cases[] = {
      {{"db", "rp", "cpu"}, "\"db\".\"rp\".cpu"},
      {{"db", "", "cpu"}, "\"db\"..cpu"},
      {{""}, "\"\""},
      {{"select"}, "\"select\""},
      {{"SeLeCt"}, "\"SeLeCt\""},
      {{"my db", "autogen", "m"}, "\"my db\".\"autogen\".m"},
      {{"a"}, "a"},
      {{"a\"b"}, "\"a\\\"b\""},
      {{"a\\b\nc"}, "\"a\\\\b\\nc\""},
      {{"1abc"}, "\"1abc\""},
      {{"_x9"}, "_x9"},
      {{"caf\xC3\xA9"}, "\"caf\xC3\xA9\""},
      {{"true"}, "\"true\""},
      {{"", "cpu"}, "\"\".cpu"},
      {{"db", ""}, "\"db\".\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteIdent(c.segments), c.want);

  // An empty name does not count as needing quotes, so a caller that wants "" written must test
  // for emptiness itself.
  EXPECT_FALSE(IdentNeedsQuotes(""));
  EXPECT_FALSE(IdentNeedsQuotes("cpu_load"));
  EXPECT_TRUE(IdentNeedsQuotes("and"));
  EXPECT_TRUE(IdentNeedsQuotes("a-b"));
}

TEST(Quoting, Strings) {
  EXPECT_EQ(QuoteString("it's"), "'it\\'s'");
  EXPECT_EQ(QuoteString("a\\b"), "'a\\\\b'");
  EXPECT_EQ(QuoteString("a\nb"), "'a\\nb'");
  EXPECT_EQ(QuoteString("say \"x\""), "'say \"x\"'");
  EXPECT_EQ(QuoteString(""), "''");
}

// What the quoting writes, the scanner reads back to the same value.
TEST(Quoting, ScannerReadsQuotedTextBack) {
  const char* texts[] = {"select", "my db", "a\"b", "a\\b\nc", "it's", "", "caf\xC3\xA9", "_x", "1x"};
  for (const char* text : texts) {
    // The first token must carry the entire text back; had the quoting left a quote or line feed
    // unescaped, the literal would end early.
    const auto ident = scanText(QuoteIdent({text}));
    EXPECT_EQ(ident[0].tok, T::IDENT) << text;
    EXPECT_EQ(ident[0].lit, text);
    const auto str = scanText(QuoteString(text));
    EXPECT_EQ(str[0].tok, T::STRING) << text;
    EXPECT_EQ(str[0].lit, text);
  }
}

// ---- Durations ------------------------------------------------------------------

TEST(Durations, Parse) {
  // The limit is INT64_MAX nanoseconds: 15250w is about 9.2232e18 and fits, 15251w is about
  // 9.2238e18 and does not. A count that itself exceeds int64 is invalid, while a product or sum
  // that exceeds it is an overflow. The message names the last part read, without the sign, so
  // "15251w1s" reports 1s.
  const std::string overflow = ": choose a smaller duration or INF";
  struct Case {
    std::string text;
    int64_t want;
    std::string err;  // empty for success
  } cases[] = {
      {"1h30m", 5'400'000'000'000, ""},
      {"-5m", -300'000'000'000, ""},
      {"1d1d", 2 * 86'400'000'000'000, ""},
      {"0s", 0, ""},
      {"10ns", 10, ""},
      {"3u", 3000, ""},
      {"3\xC2\xB5", 3000, ""},
      {"2ms", 2'000'000, ""},
      {"1w", 604'800'000'000'000, ""},
      {"15250w", 15250 * 604'800'000'000'000, ""},
      {"9223372036854775807ns", INT64_MAX, ""},
      {"-9223372036854775807ns", -INT64_MAX, ""},
      {"000000000000000000000000000001s", 1'000'000'000, ""},
      {"1", 0, "invalid duration"},
      {"-", 0, "invalid duration"},
      {"1x", 0, "invalid duration"},
      {"5us", 0, "invalid duration"},
      {"5\xC2\xB5s", 0, "invalid duration"},
      {"s5", 0, "invalid duration"},
      {"1h30", 0, "invalid duration"},
      {"1n", 0, "invalid duration"},
      {"1e5", 0, "invalid duration"},
      {"--5m", 0, "invalid duration"},
      {"9223372036854775808ns", 0, "invalid duration"},
      {"99999999999999999999999999s", 0, "invalid duration"},
      {"15251w", 0, "overflowed duration 15251w" + overflow},
      {"-15251w", 0, "overflowed duration 15251w" + overflow},
      {"15251w1s", 0, "overflowed duration 1s" + overflow},
      {"15251w1ms", 0, "overflowed duration 1ms" + overflow},
      {"15251w1\xC2\xB5", 0, "overflowed duration 1\xC2\xB5" + overflow},
      {"9223372036854775807ns1ns", 0, "overflowed duration 1ns" + overflow},
      {"-9223372036854775807ns1ns", 0, "overflowed duration 1ns" + overflow},
      {"9223372036854775807h", 0, "overflowed duration 9223372036854775807h" + overflow},
      // An invalid part after the overflow makes the text invalid.
      {"15251w1x", 0, "invalid duration"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    if (c.err.empty()) {
      // ASSERT rather than EXPECT, because the next line reads the value, which exists only on
      // success; the other branch guards error() in the same way.
      ASSERT_TRUE(got) << c.text << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().text(), c.err) << c.text;
    }
  }
  EXPECT_TRUE(ParseDuration("1x").error().is(ErrInvalidDuration));
}

// One unit is used for the whole count, so 90 minutes print as 90m and not 1h30m, and 1001 falls
// back to ns. Zero needs its own answer, since every unit divides it. INT64_MIN is in the table
// because its magnitude does not fit in int64_t, so a plain negation would overflow.
TEST(Durations, Format) {
  struct Case {
    int64_t d;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1000, "1u"},
      {90 * 60'000'000'000LL, "90m"},
      {1'500'000'000, "1500ms"},
      {-604'800'000'000'000, "-1w"},
      {86'400'000'000'000, "1d"},
      {3'600'000'000'000, "1h"},
      {2'000'000'000, "2s"},
      {1001, "1001ns"},
      {INT64_MAX, "9223372036854775807ns"},
      {INT64_MIN, "-9223372036854775808ns"},
      {INT64_MIN + 1, "-9223372036854775807ns"},
      {15250 * 604'800'000'000'000, "15250w"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d;
}

TEST(Durations, FormattedTextParsesBack) {
  // The fixed seed makes a failing value come up again on the next run.
  std::mt19937_64 rng(12);
  for (int i = 0; i < 20000; ++i) {
    // Whole units of every size, and raw counts.
    const int64_t units[] = {1, 1000, 1'000'000, 1'000'000'000, 60'000'000'000, 3'600'000'000'000};
    // The cast turns the upper half of the 64-bit range into negative counts, so odd rounds try
    // both signs.
    int64_t d = static_cast<int64_t>(rng());
    // The largest product is 999,999 hours, about 3.6e18 nanoseconds, so the multiplication stays
    // within int64_t.
    if (i % 2 == 0) d = static_cast<int64_t>(rng() % 1'000'000) * units[rng() % 6] * (rng() % 2 ? 1 : -1);
    if (d == INT64_MIN) continue;  // its magnitude does not fit the parser's count
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back) << FormatDuration(d);
    ASSERT_EQ(*back, d) << FormatDuration(d);
  }
}

}  // namespace
}  // namespace korvand::korvanql
