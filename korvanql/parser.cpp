// The parser frame: token access with parameter substitution, the
// statement loop, positioned errors and the reading operations every
// statement parser uses.
#include "korvanql/parser.h"

#include <istream>
#include <utility>

#include <fmt/format.h>

#include "korvanql/parse_tree.h"
#include "pkg/strconv/strconv.h"

namespace korvand::korvanql {

// ---- Errors -----------------------------------------------------------------

std::string ParseError::Error() const {
  if (!Message.empty()) return fmt::format("{} at line {}, char {}", Message, Pos.Line + 1, Pos.Char + 1);
  return fmt::format("found {}, expected {} at line {}, char {}", Found, fmt::join(Expected, ", "), Pos.Line + 1,
                     Pos.Char + 1);
}

// Only the finished text is kept; callers can no longer get at the position or the expected list
// as separate values.
korvand::Error ParseError::toError() const { return korvand::Error::message(Error()); }

// Leaves Message empty, which is what makes Error choose the found/expected form.
ParseError newParseError(std::string found, std::vector<std::string> expected, Pos pos) {
  return ParseError{{}, std::move(found), std::move(expected), pos};
}

// The literal wins if there is one; otherwise the token's name stands in, as for EOF.
std::string tokstr(Token tok, std::string_view lit) {
  return std::string(lit.empty() ? toString(tok) : lit);
}

// With redaction on, the text of complete and broken strings is replaced, while the position and
// the expected list stay. For a parameter that failed to bind, the token's text is the binding
// error, so that message appears after "found".
Error Parser::foundExpected(const ScannedToken& t, std::vector<std::string> expected) const {
  const bool secret =
      redactFoundStrings_ && (t.tok == Token::STRING || t.tok == Token::BADSTRING || t.tok == Token::BADESCAPE);
  return newParseError(secret ? "[REDACTED]" : tokstr(t.tok, t.lit), std::move(expected), t.pos).toError();
}

Error Parser::errorAt(std::string message, Pos pos) { return ParseError{std::move(message), {}, {}, pos}.toError(); }

// An empty Error means the level was entered. At the limit the call fails and leaves nesting_
// unchanged, so the count covers successful entries only.
Error Parser::enterNesting(Pos pos) {
  if (nesting_ >= kMaxNestingDepth) return errorAt(std::string(kNestedTooDeeply), pos);
  ++nesting_;
  return {};
}

// ---- Construction and parameters -------------------------------------------

Parser::Parser(std::string_view text) : s_(text) {}
Parser::Parser(std::istream& in) : s_(in) {}

std::unique_ptr<Parser> NewParser(std::istream& r) { return std::make_unique<Parser>(r); }

// Values are converted once, here, and a bad value does not fail the call. It becomes a BOUNDPARAM
// token and causes an error only where the text uses it and another token is required.
void Parser::SetParams(const ParamMap& params) { params_ = BindParams(params); }

// ---- Statements -------------------------------------------------------------

Result<std::unique_ptr<Query>> Parser::ParseQuery() {
  // Starting with separated set allows the first statement without a semicolon before it. Empty
  // text, or nothing but semicolons, gives a Query without statements.
  auto query = std::make_unique<Query>();
  bool separated = true;
  for (;;) {
    const ScannedToken t = ScanIgnoreWhitespace();
    if (t.tok == Token::EOF_) return query;
    if (t.tok == Token::SEMICOLON) {
      separated = true;
      continue;
    }
    // Two statements need at least one semicolon between them, while extra and trailing ones are
    // accepted. In "SHOW USERS SHOW USERS" the second SHOW is reported as found where ";" was
    // expected.
    if (!separated) return fail(foundExpected(t, {";"}));
    // The tree reads the first keyword itself, so the token just looked at has to go back.
    Unscan();
    auto statement = Language.Parse(*this);
    if (!statement) return fail(statement.error());
    query->Statements.push_back(std::move(*statement));
    separated = false;
  }
}

Result<std::unique_ptr<Statement>> Parser::ParseStatement() { return Language.Parse(*this); }

// ---- Tokens -----------------------------------------------------------------

ScannedToken Parser::substitute(const ScannedToken& raw) const {
  // A parameter replaces exactly one token and its text is not scanned again: the string "x FROM
  // y" stays a single STRING. An unknown or empty name leaves the token as BOUNDPARAM.
  if (raw.tok != Token::BOUNDPARAM || !params_) return raw;
  const std::string_view name = std::string_view(raw.lit).substr(raw.lit.starts_with('$') ? 1 : 0);
  if (name.empty()) return raw;
  const auto found = params_->find(std::string(name));
  if (found == params_->end()) return raw;
  // Keeps the position of the placeholder, so an error about the value points to where the
  // parameter stands in the text.
  return ScannedToken{found->second->TokenType(), raw.pos, found->second->Text()};
}

// The scanner holds the raw token, so a token read again after Unscan is substituted anew.
ScannedToken Parser::Scan() { return substitute(s_.Scan()); }
ScannedToken Parser::ScanRegex() { return substitute(s_.ScanRegex()); }

ScannedToken Parser::ScanIgnoreWhitespace() {
  for (;;) {
    ScannedToken t = Scan();
    if (t.tok != Token::WS && t.tok != Token::COMMENT) return t;
  }
}

void Parser::Unscan() { s_.Unscan(); }

// Skips at most one whitespace token; a comment or any other token is put back.
void Parser::consumeWhitespace() {
  if (Scan().tok != Token::WS) Unscan();
}

char32_t Parser::peekRune() { return s_.peekRune(); }

// ---- Reading operations -----------------------------------------------------

Result<std::string> Parser::ParseIdent() {
  ScannedToken t = ScanIgnoreWhitespace();
  // The check sees the token after substitution, so a parameter bound as an identifier is accepted
  // here like a written one.
  if (t.tok != Token::IDENT) return fail(foundExpected(t, {"identifier"}));
  return std::move(t.lit);
}

// Every comma must be followed by another identifier, so "a, b," fails at what comes after the
// last comma. The first token that is not a comma is put back for the caller.
Result<std::vector<std::string>> Parser::ParseIdentList() {
  std::vector<std::string> idents;
  for (;;) {
    auto ident = ParseIdent();
    if (!ident) return fail(ident.error());
    idents.push_back(std::move(*ident));
    if (ScanIgnoreWhitespace().tok != Token::COMMA) {
      Unscan();
      return idents;
    }
  }
}

// Reads a dotted name in which middle segments may be left out. For "db..m" the first dot is
// followed by another dot, which adds an empty segment; the second dot is followed by m, giving
// "db", "" and "m".
Result<std::vector<std::string>> Parser::parseSegmentedIdents() {
  auto first = ParseIdent();
  if (!first) return fail(first.error());
  std::vector<std::string> idents{std::move(*first)};
  for (;;) {
    // Uses Scan and not ScanIgnoreWhitespace, so a blank before the dot ends the name: "a .b"
    // yields only "a".
    if (Scan().tok != Token::DOT) {
      Unscan();
      break;
    }
    // Looks at the next character without consuming it. A second dot is left for the next round,
    // and a slash or colon for the caller, who decides how to scan it.
    const char32_t next = peekRune();
    if (next == '.') {
      idents.emplace_back();
      continue;
    }
    // A regular expression or a context-specific suffix follows.
    if (next == '/' || next == ':') break;
    auto ident = ParseIdent();
    if (!ident) return fail(ident.error());
    idents.push_back(std::move(*ident));
  }
  // Checked after the whole name has been read, so the message can quote all of it; "a.b.c.d" has
  // four segments and is refused.
  if (idents.size() > 3) return fail(errorAt(fmt::format("too many segments in {}", QuoteIdent(idents)), Pos{}));
  return idents;
}

Result<std::string> Parser::parseString() {
  ScannedToken t = ScanIgnoreWhitespace();
  if (t.tok != Token::STRING) return fail(foundExpected(t, {"string"}));
  return std::move(t.lit);
}

Result<std::vector<std::string>> Parser::parseStringList() {
  std::vector<std::string> texts;
  for (;;) {
    auto text = parseString();
    if (!text) return fail(text.error());
    texts.push_back(std::move(*text));
    if (ScanIgnoreWhitespace().tok != Token::COMMA) {
      Unscan();
      return texts;
    }
  }
}

// Both bounds are inclusive. Text too large for 64 bits fails in strconv before the range check. A
// bound parameter may carry a minus sign in its one token, so -7 with a minimum of 1 is refused by
// the range check.
Result<int64_t> Parser::ParseInt(int64_t min, int64_t max) {
  const ScannedToken t = ScanIgnoreWhitespace();
  if (t.tok != Token::INTEGER) return fail(foundExpected(t, {"integer"}));
  const auto n = strconv::parseInt(t.lit, 10, 64);
  if (!n) return fail(errorAt(n.error().str(), t.pos));
  if (*n < min || *n > max) {
    return fail(errorAt(fmt::format("invalid value {}: must be {} <= n <= {}", *n, min, max), t.pos));
  }
  return *n;
}

// Reads the text as unsigned, beyond the int64_t range. A JSON parameter does not reach that far:
// 9223372036854775808 already fails to bind and is refused here as a token that is no integer.
Result<uint64_t> Parser::ParseUInt64() {
  const ScannedToken t = ScanIgnoreWhitespace();
  if (t.tok != Token::INTEGER) return fail(foundExpected(t, {"integer"}));
  const auto n = strconv::parseUint(t.lit, 10, 64);
  if (!n) return fail(errorAt(n.error().str(), t.pos));
  return *n;
}

// INF is returned as 0, so a caller cannot tell it from a duration of zero. A duration parameter
// arrives as text and is parsed only here: one bound from 3600000000000 comes as "1h", and a bound
// "xyz" fails at the placeholder's position.
Result<int64_t> Parser::ParseDuration() {
  const ScannedToken t = ScanIgnoreWhitespace();
  if (t.tok == Token::INF) return 0;
  if (t.tok != Token::DURATIONVAL) return fail(foundExpected(t, {"duration"}));
  // The qualified name is needed because the member function of the same name hides the free one.
  const auto d = korvanql::ParseDuration(t.lit);
  if (!d) return fail(errorAt(d.error().str(), t.pos));
  return *d;
}

// Checks the tokens in order and stops at the first mismatch, naming only the token wanted at that
// place. Tokens already read, including the wrong one, are not put back.
Error Parser::parseTokens(std::initializer_list<Token> toks) {
  for (const Token want : toks) {
    const ScannedToken t = ScanIgnoreWhitespace();
    if (t.tok != want) return foundExpected(t, {std::string(toString(want))});
  }
  return {};
}

}  // namespace korvand::korvanql
