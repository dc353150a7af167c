/*
 * Pins down the token numbers, texts, groups, precedences and keyword lookup. The first test
 * compares tokens with literal numbers, and the group test then relies on the same numbers as it
 * sweeps the whole range and one step beyond each end. The remaining tests check chosen tokens and
 * spellings from tables of cases. Adding or moving a token means changing the numbers and counts
 * here too.
 */
#include "korvanql/token.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace korvand::korvanql {
namespace {

// A scoped enum does not convert to an integer by itself, so the comparison with a plain number
// needs this cast.
int64_t number(Token t) { return static_cast<int64_t>(t); }

// ---- The token table --------------------------------------------------------

TEST(TokenTable, NumbersAndTextsAreTheContract) {
  // Tokens up to keywordBeg are all listed, the keywords only by samples. A keyword inserted
  // between two samples shifts the later ones, so the next sample fails: one added before CREATE
  // would move it from 55 to 56.
  struct Case {
    Token tok;
    int64_t number;
    const char* text;
  } cases[] = {
      {Token::ILLEGAL, 0, "ILLEGAL"},   {Token::EOF_, 1, "EOF"},          {Token::WS, 2, "WS"},
      {Token::COMMENT, 3, ""},          {Token::literalBeg, 4, ""},       {Token::IDENT, 5, "IDENT"},
      {Token::BOUNDPARAM, 6, ""},       {Token::NUMBER, 7, "NUMBER"},     {Token::INTEGER, 8, ""},
      {Token::DURATIONVAL, 9, "DURATIONVAL"}, {Token::STRING, 10, "STRING"}, {Token::BADSTRING, 11, "BADSTRING"},
      {Token::BADESCAPE, 12, "BADESCAPE"}, {Token::TRUE, 13, "TRUE"},    {Token::FALSE, 14, "FALSE"},
      {Token::REGEX, 15, "REGEX"},      {Token::BADREGEX, 16, ""},        {Token::literalEnd, 17, ""},
      {Token::operatorBeg, 18, ""},     {Token::ADD, 19, "+"},            {Token::SUB, 20, "-"},
      {Token::MUL, 21, "*"},            {Token::DIV, 22, "/"},            {Token::MOD, 23, "%"},
      {Token::BITWISE_AND, 24, "&"},    {Token::BITWISE_OR, 25, "|"},     {Token::BITWISE_XOR, 26, "^"},
      {Token::AND, 27, "AND"},          {Token::OR, 28, "OR"},            {Token::EQ, 29, "="},
      {Token::NEQ, 30, "!="},           {Token::EQREGEX, 31, "=~"},       {Token::NEQREGEX, 32, "!~"},
      {Token::LT, 33, "<"},             {Token::LTE, 34, "<="},           {Token::GT, 35, ">"},
      {Token::GTE, 36, ">="},           {Token::operatorEnd, 37, ""},     {Token::LPAREN, 38, "("},
      {Token::RPAREN, 39, ")"},         {Token::COMMA, 40, ","},          {Token::COLON, 41, ":"},
      {Token::DOUBLECOLON, 42, "::"},   {Token::SEMICOLON, 43, ";"},      {Token::DOT, 44, "."},
      {Token::keywordBeg, 45, ""},      {Token::ALL, 46, "ALL"},          {Token::CREATE, 55, "CREATE"},
      {Token::CONTINUOUS, 56, "CONTINUOUS"}, {Token::FIELD, 71, "FIELD"}, {Token::POLICY, 93, "POLICY"},
      {Token::POLICIES, 94, "POLICIES"}, {Token::TAG, 114, "TAG"},       {Token::WRITE, 121, "WRITE"},
      {Token::keywordEnd, 122, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(number(c.tok), c.number) << c.text;
    // toString returns a string_view, so this compares characters and not pointers.
    EXPECT_EQ(toString(c.tok), c.text) << c.number;
  }
  // One number below the table and one past keywordEnd, which is 122; both must give an empty text
  // and not read outside the array.
  EXPECT_EQ(toString(static_cast<Token>(-1)), "");
  EXPECT_EQ(toString(static_cast<Token>(123)), "");
}

TEST(TokenTable, GroupsFollowTheMarkers) {
  int operators = 0, keywords = 0;
  // The sweep includes the markers and a number outside the enum at each end, so a group test that
  // let its own marker in would fail.
  for (int64_t n = -1; n <= 123; ++n) {
    const auto tok = static_cast<Token>(n);
    EXPECT_EQ(isOperator(tok), n > 18 && n < 37) << n;
    EXPECT_EQ(isKeyword(tok), n > 45 && n < 122) << n;
    operators += isOperator(tok);
    keywords += isKeyword(tok);
    // Every keyword's text is its upper-case name and looks itself up.
    if (isKeyword(tok)) {
      const std::string text(toString(tok));
      // Stops the test at once, because an empty text would pass the letter loop below without a
      // single check.
      ASSERT_FALSE(text.empty());
      for (char c : text) EXPECT_TRUE(std::isupper(static_cast<unsigned char>(c))) << text;
      EXPECT_EQ(Lookup(text), tok) << text;
    }
  }
  // Both markers are excluded, so the counts are 37 - 18 - 1 = 18 and 122 - 45 - 1 = 76.
  EXPECT_EQ(operators, 18);
  EXPECT_EQ(keywords, 76);
}

// The last four cases are an identifier, a bracket, a keyword and ILLEGAL, which must all fall
// through to 0.
TEST(TokenTable, Precedence) {
  struct Case {
    Token tok;
    int want;
  } cases[] = {
      {Token::OR, 1},  {Token::AND, 2},         {Token::EQ, 3},          {Token::NEQ, 3},         {Token::EQREGEX, 3},
      {Token::NEQREGEX, 3}, {Token::LT, 3},     {Token::LTE, 3},         {Token::GT, 3},          {Token::GTE, 3},
      {Token::ADD, 4}, {Token::SUB, 4},         {Token::BITWISE_OR, 4},  {Token::BITWISE_XOR, 4}, {Token::MUL, 5},
      {Token::DIV, 5}, {Token::MOD, 5},         {Token::BITWISE_AND, 5}, {Token::IDENT, 0},       {Token::LPAREN, 0},
      {Token::SELECT, 0}, {Token::ILLEGAL, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Precedence(c.tok), c.want) << toString(c.tok);
  EXPECT_TRUE(IsRegexOp(Token::EQREGEX));
  EXPECT_TRUE(IsRegexOp(Token::NEQREGEX));
  EXPECT_FALSE(IsRegexOp(Token::EQ));
}

// The misses take different paths. "selects" is short enough to be searched for in the map,
// whereas "subscriptionsxyzxyzxyz" has 22 characters and is turned away by the length check,
// although it begins with a keyword. The empty text reaches the map and finds no key.
TEST(TokenTable, LookupIgnoresLetterCase) {
  struct Case {
    const char* text;
    Token want;
  } cases[] = {
      {"SeLeCt", Token::SELECT}, {"select", Token::SELECT}, {"and", Token::AND},   {"OR", Token::OR},
      {"True", Token::TRUE},     {"false", Token::FALSE},   {"cpu", Token::IDENT}, {"", Token::IDENT},
      {"selects", Token::IDENT}, {"subscriptions", Token::SUBSCRIPTIONS},
      {"subscriptionsxyzxyzxyz", Token::IDENT},
      // Only ASCII letters fold.
      {"s\xC3\xA9lect", Token::IDENT},
  };
  for (const auto& c : cases) EXPECT_EQ(Lookup(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace korvand::korvanql
