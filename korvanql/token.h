// The lexical vocabulary of the query language: numbered tokens with their
// texts, operator precedence and the keyword map. The numbering is part of
// the contract: code tests the literal, operator and keyword groups by the
// marker tokens around them. The tables are built once and only read
// afterwards, so every function here may be called from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvand::korvanql {

// `EOF_` carries a trailing underscore because EOF is a macro of <cstdio>.
enum class Token : int64_t {
  ILLEGAL = 0,
  EOF_,
  WS,
  COMMENT,

  literalBeg,
  IDENT,
  BOUNDPARAM,
  NUMBER,
  INTEGER,
  DURATIONVAL,
  STRING,
  BADSTRING,
  BADESCAPE,
  TRUE,
  FALSE,
  REGEX,
  BADREGEX,
  literalEnd,

  operatorBeg,
  ADD,
  SUB,
  MUL,
  DIV,
  MOD,
  BITWISE_AND,
  BITWISE_OR,
  BITWISE_XOR,
  AND,
  OR,
  EQ,
  NEQ,
  EQREGEX,
  NEQREGEX,
  LT,
  LTE,
  GT,
  GTE,
  operatorEnd,

  LPAREN,
  RPAREN,
  COMMA,
  COLON,
  DOUBLECOLON,
  SEMICOLON,
  DOT,

  keywordBeg,
  ALL,
  ALTER,
  ANALYZE,
  ANY,
  AS,
  ASC,
  BEGIN,
  BY,
  CARDINALITY,
  CREATE,
  CONTINUOUS,
  DATABASE,
  DATABASES,
  DEFAULT,
  DELETE,
  DESC,
  DESTINATIONS,
  DIAGNOSTICS,
  DISTINCT,
  DROP,
  DURATION,
  END,
  EVERY,
  EXACT,
  EXPLAIN,
  FIELD,
  FOR,
  FROM,
  GRANT,
  GRANTS,
  GROUP,
  GROUPS,
  IN,
  INF,
  INSERT,
  INTO,
  KEY,
  KEYS,
  KILL,
  LIMIT,
  MEASUREMENT,
  MEASUREMENTS,
  NAME,
  OFFSET,
  ON,
  ORDER,
  PASSWORD,
  POLICY,
  POLICIES,
  PRIVILEGES,
  QUERIES,
  QUERY,
  READ,
  REPLICATION,
  RESAMPLE,
  RETENTION,
  REVOKE,
  SELECT,
  SERIES,
  SET,
  SHOW,
  SHARD,
  SHARDS,
  SLIMIT,
  SOFFSET,
  STATS,
  SUBSCRIPTION,
  SUBSCRIPTIONS,
  TAG,
  TO,
  USER,
  USERS,
  VALUES,
  WHERE,
  WITH,
  WRITE,
  keywordEnd,
};

// The table text ("IDENT", "+", "SELECT"); empty for the tokens without one
// and for any number outside the table.
std::string_view toString(Token tok);

// OR 1, AND 2, comparisons 3, + - | ^ 4, * / % & 5, everything else 0.
int Precedence(Token tok);

// True for the binary operators, strictly between operatorBeg and operatorEnd.
bool isOperator(Token tok);
bool isKeyword(Token tok);
bool IsRegexOp(Token tok);

// The keyword for `ident` in any letter case ("SeLeCt" is SELECT, "true" is
// TRUE), else IDENT.
Token Lookup(std::string_view ident);

// The keyword for an already lower-case text, else IDENT.
Token lookupLower(std::string_view lower);

}  // namespace korvand::korvanql
