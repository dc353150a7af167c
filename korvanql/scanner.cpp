/*
 * Turns query text into tokens and writes identifiers, strings and durations back as text. Bytes
 * pass through bufferedRuneReader, which decodes code points, then reader, which normalises line
 * ends, tracks positions and replays unread characters; Scanner picks a token from the first
 * character, and bufScanner replays whole tokens. The delimited text, string and bare identifier
 * scanners work on a RuneSource, so they need just ReadRune and UnreadRune. Character 0 stands for
 * the end of text throughout. The quoting functions use the same keyword and character tests as
 * the scanner, and their escapes are ones ScanString undoes.
 */
#include "korvanql/scanner.h"

#include <istream>

#include <fmt/core.h>

#include "pkg/strconv/strconv.h"
#include "pkg/strconv/utf8.h"

namespace korvand::korvanql {

namespace {

// A second spelling of the unit "u". It needs its own test beside isLetter, which accepts ASCII
// letters alone.
constexpr char32_t kMicro = U'\u00B5';

// ASCII takes the short path as a single byte; everything else is encoded by strconv.
void appendChar(std::string& out, char32_t ch) {
  if (ch < 0x80) {
    out.push_back(static_cast<char>(ch));
  } else {
    strconv::appendRune(out, ch);
  }
}

std::string charText(char32_t ch) {
  std::string out;
  appendChar(out, ch);
  return out;
}

}  // namespace

// ---- Characters -------------------------------------------------------------

bool isWhitespace(char32_t ch) { return ch == ' ' || ch == '\t' || ch == '\n'; }
bool isLetter(char32_t ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }
bool isIdentChar(char32_t ch) { return isLetter(ch) || strconv::isDigit(ch) || ch == '_'; }
// Digits are left out because Scan sends a leading digit to scanNumber, so a bare identifier
// cannot start with one.
bool isIdentFirstChar(char32_t ch) { return isLetter(ch) || ch == '_'; }

bufferedRuneReader::bufferedRuneReader(std::istream& in) : in_(&in) { buffer_.reserve(kBufferSize); }

// Keeps at least one whole UTF-8 sequence (four bytes) ahead of the reader
// while the stream has more, so that no sequence is decoded cut in half.
void bufferedRuneReader::refill() {
  // window_ is a view into buffer_, so the undecoded tail is copied out before buffer_ is
  // overwritten, then put back at the front.
  std::string rest(window_);
  buffer_.assign(rest);
  buffer_.resize(kBufferSize);
  std::size_t filled = rest.size();
  // One read may deliver fewer than four bytes without being the last, so reading repeats until
  // four are there or a read brings none. Clearing in_ then stops later calls from touching the
  // stream.
  while (filled < 4 && in_ != nullptr) {
    in_->read(buffer_.data() + filled, static_cast<std::streamsize>(kBufferSize - filled));
    const auto got = static_cast<std::size_t>(in_->gcount());
    filled += got;
    if (got == 0) in_ = nullptr;  // the stream is used up
  }
  buffer_.resize(filled);
  // The view must be taken again after the resize, since the old one described the previous
  // contents.
  window_ = buffer_;
}

// Near the end of the stream the window may hold fewer than four bytes; these are still decoded,
// and false is returned once it is empty. A pushed-back character comes first and leaves the
// window alone.
bool bufferedRuneReader::ReadRune(char32_t& ch) {
  if (pushedBack_) {
    pushedBack_ = false;
    ch = last_;
    return true;
  }
  if (window_.size() < 4 && in_ != nullptr) refill();
  if (window_.empty()) {
    haveLast_ = false;
    return false;
  }
  const auto first = static_cast<unsigned char>(window_[0]);
  if (first < 0x80) {
    ch = first;
    window_.remove_prefix(1);
  } else {
    const strconv::DecodedRune decoded = strconv::decodeRune(window_);
    ch = decoded.rune;
    window_.remove_prefix(decoded.width);
  }
  last_ = ch;
  haveLast_ = true;
  return true;
}

// Returns the next character with its position. n_ counts characters that were unread: while it is
// above zero they are replayed from the ring, oldest first. With n_ at 2, the call lowers it to 1
// and returns the character just before the newest. Replayed characters keep their recorded
// positions, so pos_ moves on fresh reads alone.
reader::Char reader::read() {
  if (n_ > 0) {
    --n_;
    return buf_[ringSlot(i_, n_)];
  }
  char32_t ch = 0;
  if (!eof_ && r_.ReadRune(ch) && ch == '\r') {
    // CR LF counts as one line feed; a lone CR is a line feed too.
    char32_t next = 0;
    if (r_.ReadRune(next) && next != '\n') r_.UnreadRune();
    ch = '\n';
  }
  if (eof_) ch = 0;
  // The newest character goes one slot below the previous one, so a character read k steps earlier
  // sits k slots above i_, which is what the replay relies on.
  i_ = ringSlot(i_, -1);
  buf_[i_] = Char{ch, pos_};
  // The first read of the end takes the place just after the last
  // character; every later one the place beyond that.
  if (ch == '\n') {
    ++pos_.Line;
    pos_.Char = 0;
  } else if (!eof_) {
    ++pos_.Char;
  }
  // Set after the position update so that the first end still advances pos_. A character 0 inside
  // the text sets it too, and from then on each fresh read yields 0.
  if (ch == 0) eof_ = true;
  return buf_[i_];
}

// By the time this returns false the end has been consumed like a character, so callers stop
// without unreading it.
bool reader::ReadRune(char32_t& ch) {
  ch = read().ch;
  return ch != 0;
}

// ---- Tokens -----------------------------------------------------------------

ScannedToken Scanner::Scan() {
  const auto [ch, pos] = r_.read();
  if (isWhitespace(ch)) {
    r_.unread();
    return scanWhitespace(pos);
  }
  if (isLetter(ch) || ch == '_' || ch == '"') {
    r_.unread();
    return scanIdent(true);
  }
  if (strconv::isDigit(ch)) {
    r_.unread();
    return scanNumber(pos);
  }
  auto simple = [&pos](Token tok) { return ScannedToken{tok, pos, {}}; };
  // The token `then` when the next character is `next`, else `otherwise`
  // with that character pushed back.
  auto pair = [this, &pos](char32_t next, Token then, Token otherwise) {
    if (r_.read().ch == next) return ScannedToken{then, pos, {}};
    r_.unread();
    return ScannedToken{otherwise, pos, {}};
  };
  switch (ch) {
    case 0: return simple(Token::EOF_);
    case '$': {
      // No keyword lookup here, so a keyword after "$" still names a parameter. The position is
      // moved back to the "$", and error tokens from a quoted name keep their kind.
      ScannedToken ident = scanIdent(false);
      ident.tok = ident.tok == Token::IDENT ? Token::BOUNDPARAM : ident.tok;
      ident.lit.insert(0, 1, '$');
      ident.pos = pos;
      return ident;
    }
    case '\'':
      r_.unread();
      return scanString();
    case '-': {
      if (r_.read().ch != '-') {
        r_.unread();
        return simple(Token::SUB);
      }
      // The line feed is consumed as part of the comment. A comment cut off by the end of text is
      // still a COMMENT.
      for (char32_t c = r_.read().ch; c != '\n' && c != 0; c = r_.read().ch) {
      }
      return simple(Token::COMMENT);
    }
    case '/': {
      if (r_.read().ch != '*') {
        r_.unread();
        return simple(Token::DIV);
      }
      // Block comments do not nest; the first "*/" ends one.
      for (;;) {
        const char32_t c = r_.read().ch;
        if (c == 0) return simple(Token::ILLEGAL);
        if (c != '*') continue;
        if (r_.read().ch == '/') return simple(Token::COMMENT);
        r_.unread();
      }
    }
    case '.': {
      if (strconv::isDigit(r_.read().ch)) {
        // Both the digit and the dot go back, so the ring must hold two characters. For ".5"
        // scanNumber then finds no leading digits, meets the dot and yields the NUMBER ".5".
        r_.unread();
        r_.unread();
        return scanNumber(pos);
      }
      r_.unread();
      return simple(Token::DOT);
    }
    case '!': {
      const char32_t next = r_.read().ch;
      if (next == '=') return simple(Token::NEQ);
      if (next == '~') return simple(Token::NEQREGEX);
      r_.unread();
      return ScannedToken{Token::ILLEGAL, pos, "!"};
    }
    case '<': {
      const char32_t next = r_.read().ch;
      if (next == '=') return simple(Token::LTE);
      if (next == '>') return simple(Token::NEQ);
      r_.unread();
      return simple(Token::LT);
    }
    case '=': return pair('~', Token::EQREGEX, Token::EQ);
    case '>': return pair('=', Token::GTE, Token::GT);
    case ':': return pair(':', Token::DOUBLECOLON, Token::COLON);
    case '+': return simple(Token::ADD);
    case '*': return simple(Token::MUL);
    case '%': return simple(Token::MOD);
    case '&': return simple(Token::BITWISE_AND);
    case '|': return simple(Token::BITWISE_OR);
    case '^': return simple(Token::BITWISE_XOR);
    case '(': return simple(Token::LPAREN);
    case ')': return simple(Token::RPAREN);
    case ',': return simple(Token::COMMA);
    case ';': return simple(Token::SEMICOLON);
    default: return ScannedToken{Token::ILLEGAL, pos, charText(ch)};
  }
}

ScannedToken Scanner::scanWhitespace(Pos pos) {
  ScannedToken out{Token::WS, pos, {}};
  for (;;) {
    const char32_t ch = r_.read().ch;
    if (ch == 0) break;  // the end is not pushed back
    if (!isWhitespace(ch)) {
      r_.unread();
      break;
    }
    out.lit.push_back(static_cast<char>(ch));
  }
  return out;
}

// Reads a bare or quoted identifier. With `lookup` set, bare text that is a keyword becomes that
// keyword's token, without a literal. Quoted text returns before the lookup, so quoting a keyword
// makes it an IDENT.
ScannedToken Scanner::scanIdent(bool lookup) {
  const Pos pos = r_.read().pos;
  r_.unread();
  std::string text;
  for (;;) {
    const char32_t ch = r_.read().ch;
    if (ch == 0) break;  // the end is not pushed back
    if (ch == '"') {
      // A quoted part makes the whole identifier; bare characters before it
      // are dropped.
      r_.unread();
      ScannedToken quoted = scanString();
      if (quoted.tok == Token::BADSTRING || quoted.tok == Token::BADESCAPE) return quoted;
      return ScannedToken{Token::IDENT, pos, std::move(quoted.lit)};
    }
    if (!isIdentChar(ch)) {
      r_.unread();
      break;
    }
    // ScanBareIdent reads its own first character, so this one is returned to it. As it is known
    // to be an identifier character, each pass makes progress.
    r_.unread();
    text += ScanBareIdent(r_);
  }
  if (lookup) {
    const Token keyword = Lookup(text);
    if (keyword != Token::IDENT) return ScannedToken{keyword, pos, {}};
  }
  return ScannedToken{Token::IDENT, pos, std::move(text)};
}

// The opening quote is read for its position, then unread because ScanString expects it. A bad
// escape is reported where the reader stands, other outcomes at the opening quote.
ScannedToken Scanner::scanString() {
  const Pos open = r_.read().pos;
  r_.unread();
  StringText s = ScanString(r_);
  if (s.err.is(errBadString)) return ScannedToken{Token::BADSTRING, open, std::move(s.text)};
  if (s.err.is(errBadEscape)) return ScannedToken{Token::BADESCAPE, r_.curr().pos, std::move(s.text)};
  return ScannedToken{Token::STRING, open, std::move(s.text)};
}

// Appends a possibly empty run of digits. The character that ends the run is pushed back, so the
// caller's next read sees it.
void Scanner::scanDigits(std::string& out) {
  for (;;) {
    const char32_t ch = r_.read().ch;
    if (!strconv::isDigit(ch)) {
      r_.unread();  // also the end of text
      return;
    }
    out.push_back(static_cast<char>(ch));
  }
}

// Reads an INTEGER, a NUMBER once a dot appears, or a DURATIONVAL once a letter or micro sign
// follows the digits. "1h30m" is one duration token, while "1.5h" gives the NUMBER "1.5" and
// leaves "h" for the next token. Unit names are not checked here; ParseDuration does that.
ScannedToken Scanner::scanNumber(Pos pos) {
  ScannedToken out{Token::INTEGER, pos, {}};
  scanDigits(out.lit);
  const char32_t ch = r_.read().ch;
  if (ch == '.') {
    // "5." reads as 5: the dot is consumed but not kept.
    const char32_t next = r_.read().ch;
    if (strconv::isDigit(next)) {
      out.lit.push_back('.');
      out.lit.push_back(static_cast<char>(next));
      scanDigits(out.lit);
    } else {
      r_.unread();
    }
    out.tok = Token::NUMBER;
    return out;
  }
  if (isLetter(ch) || ch == kMicro) {
    appendChar(out.lit, ch);
    for (;;) {
      const char32_t c = r_.read().ch;
      if (!isLetter(c) && !strconv::isDigit(c) && c != kMicro) {
        r_.unread();
        break;
      }
      appendChar(out.lit, c);
    }
    out.tok = Token::DURATIONVAL;
    return out;
  }
  r_.unread();
  return out;
}

// The next character must be the opening slash. "\/" is stored as "/", while other escapes such as
// "\d" keep their backslash for the regular expression engine. On failure the partial text is
// dropped.
ScannedToken Scanner::ScanRegex() {
  static const std::map<char32_t, char32_t> escapes{{'/', '/'}};
  const Pos pos = r_.curr().pos;
  DelimitedText text = ScanDelimited(r_, '/', '/', escapes, true);
  if (text.err) return ScannedToken{Token::BADREGEX, pos, {}};
  return ScannedToken{Token::REGEX, pos, std::move(text.text)};
}

char32_t Scanner::peekRune() {
  const char32_t ch = r_.read().ch;
  // The end need not be pushed back: once eof_ is set, later reads give 0 again.
  if (ch != 0) r_.unread();
  return ch;
}

// `regex` matters for fresh tokens alone; a token that was pushed back is replayed as it was first
// scanned. The reference points into the ring, so a later scan that reuses the slot changes what
// it refers to.
const ScannedToken& bufScanner::scanWith(bool regex) {
  if (n_ > 0) {
    --n_;
    return buf_[ringSlot(i_, n_)];
  }
  i_ = ringSlot(i_, -1);
  buf_[i_] = regex ? s_.ScanRegex() : s_.Scan();
  return buf_[i_];
}

// ---- Delimited text, strings and bare identifiers -----------------------

DelimitedText ScanDelimited(RuneSource& r, char32_t start, char32_t end, const std::map<char32_t, char32_t>& escapes,
                            bool escapesPassThru) {
  DelimitedText out;
  char32_t ch = 0;
  if (!r.ReadRune(ch)) {
    out.err = errEndOfText;
    return out;
  }
  if (ch != start) {
    out.err = errorf("expected {}; found {}", charText(start), charText(ch));
    return out;
  }
  for (;;) {
    if (!r.ReadRune(ch)) {
      out.err = errEndOfText;
      return out;
    }
    if (ch == end) return out;
    if (ch == '\n') {
      out.err = Error::message("delimited text contains new line");
      return out;
    }
    if (ch != '\\') {
      appendChar(out.text, ch);
      continue;
    }
    char32_t escaped = 0;
    if (!r.ReadRune(escaped)) return DelimitedText{{}, errEndOfText};
    if (const auto it = escapes.find(escaped); it != escapes.end()) {
      appendChar(out.text, it->second);
    } else if (escapesPassThru) {
      // The escaped character is read again on its own and may start an
      // escape itself.
      r.UnreadRune();
      out.text.push_back('\\');
    } else {
      out.text = "\\" + charText(escaped);
      out.err = errBadEscape;
      return out;
    }
  }
}

// Whatever character comes first is taken as the quote and must also close the string, so one
// routine serves strings and quoted identifiers. A raw line feed or a missing end gives
// errBadString with the text so far; an unknown escape gives errBadEscape with the escape alone.
StringText ScanString(RuneSource& r) {
  StringText out;
  char32_t quote = 0;
  if (!r.ReadRune(quote)) {
    out.err = errBadString;
    return out;
  }
  for (;;) {
    char32_t ch = 0;
    if (!r.ReadRune(ch) || ch == '\n') {
      out.err = errBadString;
      return out;
    }
    if (ch == quote) return out;
    if (ch != '\\') {
      appendChar(out.text, ch);
      continue;
    }
    char32_t escaped = 0;
    (void)r.ReadRune(escaped);  // the end of text reads as the character 0
    switch (escaped) {
      case 'n': out.text.push_back('\n'); break;
      case '\\': out.text.push_back('\\'); break;
      case '"': out.text.push_back('"'); break;
      case '\'': out.text.push_back('\''); break;
      default: {
        std::string bad = "\\";
        if (escaped == 0) {
          bad.push_back('\0');
        } else {
          appendChar(bad, escaped);
        }
        return StringText{std::move(bad), errBadEscape};
      }
    }
  }
}

std::string ScanBareIdent(RuneSource& r) {
  std::string out;
  char32_t ch = 0;
  while (r.ReadRune(ch)) {
    if (!isIdentChar(ch)) {
      r.UnreadRune();
      break;
    }
    // The cast loses nothing, as isIdentChar has just limited `ch` to ASCII.
    out.push_back(static_cast<char>(ch));
  }
  return out;
}

// ---- Quoting ----------------------------------------------------------------

namespace {

// One pass over `s`, replacing line feed, backslash and the quote character.
void appendEscaped(std::string& out, std::string_view s, char quote) {
  // Working on bytes is enough for UTF-8: bytes of a multi-byte sequence are 0x80 or above and
  // cannot equal these ASCII characters. Line feeds must be escaped because ScanString rejects raw
  // ones.
  for (const char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\\' || c == quote) {
      out.push_back('\\');
      out.push_back(c);
    } else {
      out.push_back(c);
    }
  }
}

void appendSegment(std::string& out, std::string_view segment, bool quote) {
  if (!quote) {
    out += segment;
    return;
  }
  out.push_back('"');
  appendEscaped(out, segment, '"');
  out.push_back('"');
}

}  // namespace

// True for keywords and for text the bare identifier rules would not read back whole. Empty text
// gives false, so callers that must print it as "" test for that themselves.
bool IdentNeedsQuotes(std::string_view ident) {
  if (ident.empty()) return false;
  if (Lookup(ident) != Token::IDENT) return true;
  if (!isIdentFirstChar(static_cast<unsigned char>(ident[0]))) return true;
  for (std::size_t i = 1; i < ident.size(); ++i) {
    if (!isIdentChar(static_cast<unsigned char>(ident[i]))) return true;
  }
  return false;
}

namespace {

// One body for both list types of QuoteIdent. The segments "db", "" and "cpu" print as "db"..cpu:
// the first is quoted for not being last, the empty middle one prints nothing, and the last stays
// bare unless it needs quotes.
template <typename Segments>
std::string quoteSegments(const Segments& segments) {
  std::string out;
  std::size_t i = 0;
  // Wraps around for an empty list, which is harmless because the loop then has no pass and the
  // result is empty.
  const std::size_t last = segments.size() - 1;
  for (const std::string_view segment : segments) {
    if (i > 0) out.push_back('.');
    // Every segment before the last keeps its quotes so that the dots
    // between them stay unambiguous; an empty first or last one prints "".
    const bool quote = IdentNeedsQuotes(segment) || (i != last && !segment.empty()) ||
                       ((i == 0 || i == last) && segment.empty());
    appendSegment(out, segment, quote);
    ++i;
  }
  return out;
}

}  // namespace

std::string QuoteIdent(std::initializer_list<std::string_view> segments) { return quoteSegments(segments); }
std::string QuoteIdent(const std::vector<std::string>& segments) { return quoteSegments(segments); }

void appendQuotedIdent(std::string& out, std::string_view ident) {
  appendSegment(out, ident, ident.empty() || IdentNeedsQuotes(ident));
}

std::string QuoteString(std::string_view s) {
  std::string out;
  appendQuotedString(out, s);
  return out;
}

void appendQuotedString(std::string& out, std::string_view s) {
  out.push_back('\'');
  appendEscaped(out, s, '\'');
  out.push_back('\'');
}

// ---- Durations --------------------------------------------------------------

namespace {

// Durations are counted in nanoseconds, so each constant is the number of nanoseconds in its unit.
constexpr int64_t kMicrosecond = 1000;
constexpr int64_t kMillisecond = 1000 * kMicrosecond;
constexpr int64_t kSecond = 1000 * kMillisecond;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;
constexpr int64_t kWeek = 7 * kDay;

}  // namespace

// Adds up number and unit pairs after an optional minus sign. "1h30m" gives 3600000000000 +
// 1800000000000 = 5400000000000. The text is decoded first so that the two-byte micro sign counts
// as one unit character. Two bytes is the least a digit and a unit can take.
Result<int64_t> ParseDuration(std::string_view s) {
  if (s.size() < 2) return fail(ErrInvalidDuration);
  std::u32string chars;
  for (std::string_view rest = s; !rest.empty();) {
    const strconv::DecodedRune decoded = strconv::decodeRune(rest);
    chars.push_back(decoded.rune);
    rest.remove_prefix(decoded.width);
  }
  std::size_t i = 0;
  const bool negative = chars[0] == '-';
  if (negative) ++i;

  // The exact total exceeds int64 as soon as one step does, since every part
  // is positive; the rest of the text must still be valid, and the message
  // names the last part.
  uint64_t total = 0;
  bool overflowed = false;
  int64_t lastNumber = 0;
  std::string lastUnit;
  while (i < chars.size()) {
    const std::size_t digitsStart = i;
    uint64_t number = 0;
    bool tooLarge = false;
    for (; i < chars.size() && strconv::isDigit(chars[i]); ++i) {
      const auto digit = static_cast<uint64_t>(chars[i] - '0');
      // Tests before multiplying, so `number` stays within int64. After 922337203685477580 a digit
      // 7 still fits, as the limit is that same value; for 8 the limit drops by one and the number
      // is refused as invalid, not as an overflow.
      if (number > (static_cast<uint64_t>(INT64_MAX) - digit) / 10) tooLarge = true;
      if (!tooLarge) number = number * 10 + digit;
    }
    if (i == digitsStart || i == chars.size() || tooLarge) return fail(ErrInvalidDuration);
    uint64_t factor = 0;
    const char32_t unit = chars[i++];
    switch (unit) {
      case 'n':
        if (i == chars.size() || chars[i] != 's') return fail(ErrInvalidDuration);
        ++i;
        factor = 1;
        lastUnit = "ns";
        break;
      case 'u':
      case kMicro: factor = kMicrosecond; break;
      case 'm':
        // "m" needs a look at the next character: "1ms" is a millisecond, while in "1m5s" the 5
        // shows that a minute was meant.
        if (i < chars.size() && chars[i] == 's') {
          ++i;
          factor = kMillisecond;
          lastUnit = "ms";
        } else {
          factor = kMinute;
        }
        break;
      case 's': factor = kSecond; break;
      case 'h': factor = kHour; break;
      case 'd': factor = kDay; break;
      case 'w': factor = kWeek; break;
      default: return fail(ErrInvalidDuration);
    }
    // The two-letter units set their name in the switch; the others are named by their single
    // character, which keeps "u" or the micro sign as written.
    if (factor != 1 && factor != static_cast<uint64_t>(kMillisecond)) lastUnit = charText(unit);
    lastNumber = static_cast<int64_t>(number);
    uint64_t part = 0;
    // `total` is at most INT64_MAX after every step that fits. Once one does not, the sum is left
    // alone while parsing goes on.
    if (!overflowed && (__builtin_mul_overflow(number, factor, &part) || __builtin_add_overflow(total, part, &total) ||
                        total > static_cast<uint64_t>(INT64_MAX))) {
      overflowed = true;
    }
  }
  if (overflowed) {
    return fail(errorf("overflowed duration {}{}: choose a smaller duration or INF", lastNumber, lastUnit));
  }
  const auto value = static_cast<int64_t>(total);
  // `value` is between 0 and INT64_MAX, so the negation cannot overflow.
  return negative ? -value : value;
}

std::string FormatDuration(int64_t d) {
  std::string out;
  appendDuration(out, d);
  return out;
}

// Prints a single number in the largest unit that divides `d` exactly: 90 minutes is "90m", not
// "1h30m", and seven days is "1w". For negative values the quotient carries the sign, so minus 120
// seconds gives "-2m".
void appendDuration(std::string& out, int64_t d) {
  // Zero is divisible by every unit and would otherwise print as "0w".
  if (d == 0) {
    out += "0s";
    return;
  }
  struct Unit {
    int64_t size;
    const char* suffix;
  };
  static constexpr Unit kUnits[] = {{kWeek, "w"},        {kDay, "d"},         {kHour, "h"}, {kMinute, "m"},
                                    {kSecond, "s"},      {kMillisecond, "ms"}, {kMicrosecond, "u"}};
  // Every divisor is positive, so INT64_MIN divides without overflow.
  for (const Unit& unit : kUnits) {
    if (d % unit.size == 0) {
      fmt::format_to(std::back_inserter(out), "{}{}", d / unit.size, unit.suffix);
      return;
    }
  }
  fmt::format_to(std::back_inserter(out), "{}ns", d);
}

}  // namespace korvand::korvanql
