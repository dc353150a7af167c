// The query scanner reads any bytes to the end without failing: it stops,
// its token positions never go backwards, and a stream reads exactly like
// the same text in memory. Quoting and duration text read back what they
// write.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "korvanql/params.h"
#include "korvanql/scanner.h"
#include "pkg/strconv/utf8.h"

using namespace korvand;
using namespace korvand::korvanql;

namespace {

// Every token up to the first EOF. Each token but EOF consumes at least one
// character, so more tokens than characters (plus the end) means a loop.
std::vector<ScannedToken> scanToEnd(Scanner& s, std::size_t size) {
  std::vector<ScannedToken> out;
  Pos last;
  for (;;) {
    ScannedToken t = s.Scan();
    FUZZ_CHECK(!(t.pos < last));
    last = t.pos;
    const bool end = t.tok == Token::EOF_;
    out.push_back(std::move(t));
    if (end) return out;
    FUZZ_CHECK(out.size() <= size + 1);
  }
}

bool sameTokens(const std::vector<ScannedToken>& a, const std::vector<ScannedToken>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].tok != b[i].tok || a[i].pos != b[i].pos || a[i].lit != b[i].lit) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  Scanner inMemory(text);
  const auto tokens = scanToEnd(inMemory, size);
  std::istringstream stream{std::string(text)};
  Scanner fromStream(stream);
  FUZZ_CHECK(sameTokens(tokens, scanToEnd(fromStream, size)));

  // The look-back buffer, with regular expressions wherever a "/" starts.
  bufScanner buffered(text);
  for (std::size_t n = 0; n <= size + 1; ++n) {
    const ScannedToken& t = (n % 3 == 0) ? buffered.ScanRegex() : buffered.Scan();
    if (t.tok == Token::EOF_) break;
    if (n % 5 == 0) {
      buffered.Unscan();
      (void)buffered.Scan();
    }
  }

  // Text without the characters that the reader turns into others (CR into
  // a line feed, NUL into the end, bad bytes into U+FFFD) reads back.
  if (strconv::validUTF8(text) && text.find('\r') == std::string_view::npos &&
      text.find('\0') == std::string_view::npos) {
    const std::string ident = QuoteIdent({text});
    Scanner identScanner(ident);
    const ScannedToken i = identScanner.Scan();
    FUZZ_CHECK(i.tok == Token::IDENT && i.lit == text);
    const std::string quoted = QuoteString(text);
    Scanner stringScanner(quoted);
    const ScannedToken s = stringScanner.Scan();
    FUZZ_CHECK(s.tok == Token::STRING && s.lit == text);
  }

  if (auto d = ParseDuration(text)) FUZZ_CHECK(ParseDuration(FormatDuration(*d)) == *d);
  if (size >= 8) {
    int64_t d;
    std::memcpy(&d, data, sizeof d);
    if (d != INT64_MIN) FUZZ_CHECK(ParseDuration(FormatDuration(d)) == d);
  }

  if (auto params = ParseParams(text)) (void)BindParams(*params);
  return 0;
}
