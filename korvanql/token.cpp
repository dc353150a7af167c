/*
 * Turns tokens into texts and texts into tokens, and classifies tokens by their number. One array
 * indexed by token number is the source of both directions: toString reads it directly, and the
 * keyword map is filled from lower-case copies of its entries. Lookup folds the letter case into a
 * stack buffer and hands over to lookupLower, which searches that map. The array must therefore
 * stay in step with the enum, and the map is not changed once it is built.
 */
#include "korvanql/token.h"

#include <array>
#include <string>
#include <unordered_map>

namespace korvand::korvanql {

namespace {

// Numbering starts at 0, so this is 122 and the last entry belongs to WRITE, 121. The end marker
// itself has no entry.
constexpr std::size_t kTokenCount = static_cast<std::size_t>(Token::keywordEnd);

// Position is the token number, so tokens without a text and the markers still need their empty
// entry. A missing entry would compile, shift the later texts by one and leave an empty one at the
// end; one too many does not compile.
constexpr std::array<std::string_view, kTokenCount> kTokenTexts = {
    "ILLEGAL", "EOF", "WS", "",
    // literals
    "", "IDENT", "", "NUMBER", "", "DURATIONVAL", "STRING", "BADSTRING", "BADESCAPE", "TRUE", "FALSE", "REGEX", "",
    "",
    // operators
    "", "+", "-", "*", "/", "%", "&", "|", "^", "AND", "OR", "=", "!=", "=~", "!~", "<", "<=", ">", ">=", "",
    // punctuation
    "(", ")", ",", ":", "::", ";", ".",
    // keywords
    "", "ALL", "ALTER", "ANALYZE", "ANY", "AS", "ASC", "BEGIN", "BY", "CARDINALITY", "CREATE", "CONTINUOUS",
    "DATABASE", "DATABASES", "DEFAULT", "DELETE", "DESC", "DESTINATIONS", "DIAGNOSTICS", "DISTINCT", "DROP",
    "DURATION", "END", "EVERY", "EXACT", "EXPLAIN", "FIELD", "FOR", "FROM", "GRANT", "GRANTS", "GROUP", "GROUPS",
    "IN", "INF", "INSERT", "INTO", "KEY", "KEYS", "KILL", "LIMIT", "MEASUREMENT", "MEASUREMENTS", "NAME", "OFFSET",
    "ON", "ORDER", "PASSWORD", "POLICY", "POLICIES", "PRIVILEGES", "QUERIES", "QUERY", "READ", "REPLICATION",
    "RESAMPLE", "RETENTION", "REVOKE", "SELECT", "SERIES", "SET", "SHOW", "SHARD", "SHARDS", "SLIMIT", "SOFFSET",
    "STATS", "SUBSCRIPTION", "SUBSCRIPTIONS", "TAG", "TO", "USER", "USERS", "VALUES", "WHERE", "WITH", "WRITE",
};

// The longest keyword has 13 letters; a longer text is never looked up.
constexpr std::size_t kLongestKeyword = 16;

// The map keys are views into `lowerTexts`, so a copied or moved table could hold keys that point
// into the old one. It is used only as the single static object in keywordTable.
struct KeywordTable {
  std::array<std::string, kTokenCount> lowerTexts;  // owns the keys of `map`
  std::unordered_map<std::string_view, Token> map;

  KeywordTable() {
    auto add = [this](Token tok) {
      std::string& text = lowerTexts[static_cast<std::size_t>(tok)];
      for (const char c : kTokenTexts[static_cast<std::size_t>(tok)]) {
        text.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
      }
      // The key is taken after the last push_back, since a growing string may move its characters
      // and its length is part of the view.
      map.emplace(text, tok);
    };
    for (auto t = static_cast<int64_t>(Token::keywordBeg) + 1; t < static_cast<int64_t>(Token::keywordEnd); ++t) {
      add(static_cast<Token>(t));
    }
    // These four sit in the operator and literal groups, outside the loop's range. Lookup finds
    // them, yet isKeyword is false for them.
    for (const Token tok : {Token::AND, Token::OR, Token::TRUE, Token::FALSE}) add(tok);
  }
};

// The local static is built on first use, so a lookup made by another file's static initialiser
// also finds a complete table.
const KeywordTable& keywordTable() {
  static const KeywordTable table;
  return table;
}

// Built during static initialisation, before any caller can run concurrently.
[[maybe_unused]] const KeywordTable& kKeywordsAtStart = keywordTable();

}  // namespace

std::string_view toString(Token tok) {
  const auto index = static_cast<int64_t>(tok);
  // The signed index lets a negative number be rejected before the cast to an unsigned one: -1 and
  // 122 both give an empty text.
  if (index < 0 || index >= static_cast<int64_t>(kTokenCount)) return {};
  return kTokenTexts[static_cast<std::size_t>(index)];
}

// The operators listed here are exactly those between the operator markers, so 0 also means that
// the token is not a binary operator. A new operator needs a case here as well.
int Precedence(Token tok) {
  switch (tok) {
    case Token::OR: return 1;
    case Token::AND: return 2;
    case Token::EQ:
    case Token::NEQ:
    case Token::EQREGEX:
    case Token::NEQREGEX:
    case Token::LT:
    case Token::LTE:
    case Token::GT:
    case Token::GTE: return 3;
    case Token::ADD:
    case Token::SUB:
    case Token::BITWISE_OR:
    case Token::BITWISE_XOR: return 4;
    case Token::MUL:
    case Token::DIV:
    case Token::MOD:
    case Token::BITWISE_AND: return 5;
    default: return 0;
  }
}

bool isOperator(Token tok) { return tok > Token::operatorBeg && tok < Token::operatorEnd; }

bool isKeyword(Token tok) { return tok > Token::keywordBeg && tok < Token::keywordEnd; }

bool IsRegexOp(Token tok) { return tok == Token::EQREGEX || tok == Token::NEQREGEX; }

Token lookupLower(std::string_view lower) {
  const auto& map = keywordTable().map;
  const auto it = map.find(lower);
  return it == map.end() ? Token::IDENT : it->second;
}

Token Lookup(std::string_view ident) {
  // This check also protects the buffer: 16 characters just fit, 17 return here.
  if (ident.size() > kLongestKeyword) return Token::IDENT;
  char lowered[kLongestKeyword];
  for (std::size_t i = 0; i < ident.size(); ++i) {
    const char c = ident[i];
    // Must fold just as the table constructor does. Bytes outside A to Z, those of UTF-8 sequences
    // included, pass through unchanged, whatever the locale.
    lowered[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  }
  return lookupLower(std::string_view(lowered, ident.size()));
}

}  // namespace korvand::korvanql
