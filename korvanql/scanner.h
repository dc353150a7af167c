// The character reader and token scanner of the query language, the
// three-token look-back buffer the parser reads through, the quoting of
// names and strings that every canonical text uses, and duration text.
//
// A Scanner, its reader and a bufScanner belong to one parse on one thread;
// they hold a view of, or a stream over, the text being read. The quoting
// and duration functions keep no state and may be called from any thread.
//
// The scanner never fails: every problem becomes a token (ILLEGAL,
// BADSTRING, BADESCAPE, BADREGEX) for the parser to report.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "korvanql/token.h"
#include "pkg/errors/errors.h"

namespace korvand::korvanql {

inline const ErrorDef errBadString{"bad string"};
inline const ErrorDef errBadEscape{"bad escape"};
inline const ErrorDef ErrInvalidDuration{"invalid duration"};
// What a character source reports once the text is used up.
inline const ErrorDef errEndOfText{"EOF"};

// A zero-based line and character (code point) position.
struct Pos {
  int64_t Line = 0;
  int64_t Char = 0;
  auto operator<=>(const Pos&) const = default;
};

// A source of characters that can give back the character it delivered last.
class RuneSource {
 public:
  virtual ~RuneSource() = default;
  // The next character; false once the text is used up.
  virtual bool ReadRune(char32_t& ch) = 0;
  virtual void UnreadRune() = 0;
};

// UTF-8 decoding over a text in memory (read in place) or a byte stream
// (read through a 4096-byte buffer). A byte that starts no valid sequence
// reads as U+FFFD. One character can be pushed back.
class bufferedRuneReader final : public RuneSource {
 public:
  static constexpr std::size_t kBufferSize = 4096;

  explicit bufferedRuneReader(std::string_view text) : window_(text) {}
  explicit bufferedRuneReader(std::istream& in);
  bufferedRuneReader(const bufferedRuneReader&) = delete;
  bufferedRuneReader& operator=(const bufferedRuneReader&) = delete;

  bool ReadRune(char32_t& ch) override;
  void UnreadRune() override { pushedBack_ = haveLast_; }

 private:
  void refill();

  std::istream* in_ = nullptr;  // null when the whole text is in `window_`
  std::string buffer_;          // the bytes of a stream, read in blocks
  std::string_view window_;     // the bytes not yet decoded
  char32_t last_ = 0;
  bool haveLast_ = false;
  bool pushedBack_ = false;
};

// The slot `back` places before slot `newest` of a three-slot ring (-1 is
// the slot after it), without a division on the scanner's hot path.
constexpr int ringSlot(int newest, int back) {
  const int slot = newest - back;
  return slot < 0 ? slot + 3 : (slot > 2 ? slot - 3 : slot);
}

// Positioned characters over a text, with a ring of the last three
// characters read so that the scanner can push back up to two of them. The
// end of text reads as the character 0, and so does a NUL in the text: once
// it has been read, nothing further is taken from the source.
class reader final : public RuneSource {
 public:
  struct Char {
    char32_t ch = 0;
    Pos pos;
  };

  explicit reader(std::string_view text) : r_(text) {}
  explicit reader(std::istream& in) : r_(in) {}

  Char read();
  void unread() { ++n_; }
  // The character delivered last, counting pushbacks.
  const Char& curr() const { return buf_[ringSlot(i_, n_)]; }

  bool ReadRune(char32_t& ch) override;
  void UnreadRune() override { unread(); }

 private:
  bufferedRuneReader r_;
  int i_ = 0;  // newest slot
  int n_ = 0;  // characters pushed back and not yet re-read
  Pos pos_;    // position of the next new character
  Char buf_[3];
  bool eof_ = false;
};

// One token as scanned: its number, the position of its first character and
// its literal text (empty for operators, punctuation, keywords, TRUE, FALSE,
// EOF and COMMENT).
struct ScannedToken {
  Token tok = Token::ILLEGAL;
  Pos pos;
  std::string lit;
};

class Scanner {
 public:
  explicit Scanner(std::string_view text) : r_(text) {}
  explicit Scanner(std::istream& in) : r_(in) {}
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  ScannedToken Scan();
  // A regular expression between slashes, escaped "/" standing for itself.
  // The parser calls it when the next character is the opening "/".
  ScannedToken ScanRegex();
  // The next character of the text, left unread; 0 at the end, which is
  // consumed like any read of the end.
  char32_t peekRune();

 private:
  ScannedToken scanWhitespace(Pos pos);
  ScannedToken scanIdent(bool lookup);
  ScannedToken scanString();
  ScannedToken scanNumber(Pos pos);
  void scanDigits(std::string& out);

  reader r_;
};

// The parser's look-back of three tokens over a Scanner: Unscan pushes back
// the last token, up to three pending tokens come back in the order they
// were first scanned.
class bufScanner {
 public:
  explicit bufScanner(std::string_view text) : s_(text) {}
  explicit bufScanner(std::istream& in) : s_(in) {}

  const ScannedToken& Scan() { return scanWith(false); }
  // A pushed-back token comes back as it was stored, even here.
  const ScannedToken& ScanRegex() { return scanWith(true); }
  void Unscan() { ++n_; }
  // The character after the last token the scanner read, whatever is
  // pending here.
  char32_t peekRune() { return s_.peekRune(); }
  // The token delivered last, counting pushbacks.
  const ScannedToken& curr() const { return buf_[ringSlot(i_, n_)]; }

 private:
  const ScannedToken& scanWith(bool regex);

  Scanner s_;
  int i_ = 0;
  int n_ = 0;
  ScannedToken buf_[3];
};

// Delimited text from `start` to `end`; `escapes` maps a character after a
// backslash to what it stands for. With `escapesPassThru` another escaped
// character keeps its backslash and is read again as an ordinary character;
// without it, it stops reading with errBadEscape and the two characters.
struct DelimitedText {
  std::string text;
  Error err;
};
DelimitedText ScanDelimited(RuneSource& r, char32_t start, char32_t end, const std::map<char32_t, char32_t>& escapes,
                            bool escapesPassThru);

// A string quoted by its first character (single or double quote), with the
// escapes backslash-n, two backslashes, and a backslash before either quote.
// Fails with errBadString (text read so far) at a line feed or the
// end of text, and with errBadEscape (the backslash and the character) at
// any other escape.
struct StringText {
  std::string text;
  Error err;
};
StringText ScanString(RuneSource& r);

// Letters, digits and underscores, possibly none.
std::string ScanBareIdent(RuneSource& r);

bool isWhitespace(char32_t ch);
bool isLetter(char32_t ch);
bool isIdentChar(char32_t ch);
bool isIdentFirstChar(char32_t ch);

// Names print bare when they are plain identifiers that are no keyword, else
// in double quotes with line feed, backslash and double quote escaped.
bool IdentNeedsQuotes(std::string_view ident);
std::string QuoteIdent(std::initializer_list<std::string_view> segments);
std::string QuoteIdent(const std::vector<std::string>& segments);
// One segment standing alone: quoted exactly when IdentNeedsQuotes or empty.
void appendQuotedIdent(std::string& out, std::string_view ident);
// Text in single quotes with line feed, backslash and single quote escaped.
std::string QuoteString(std::string_view s);
void appendQuotedString(std::string& out, std::string_view s);

// Duration literals: digits and a unit, repeated ("1h30m", "5u", "1d1d"),
// units ns, u or µ, ms, s, m, h, d, w, optionally negated as a whole.
Result<int64_t> ParseDuration(std::string_view s);
// The largest unit that divides the count exactly: "90m", "1500ms", "1u",
// "-1w"; "0s" for 0.
std::string FormatDuration(int64_t d);
void appendDuration(std::string& out, int64_t d);

}  // namespace korvand::korvanql
