/*
 * Checks subscription URLs by hand against the RFC 3986 grammar and lower-cases UTF-8 text one
 * code point at a time. The URL check cuts the text into scheme, authority, path, query and
 * fragment, and tests each piece against the characters allowed there; the first bad piece refuses
 * the whole URL. Lower-casing decodes a rune, maps it through a sorted range table and appends the
 * result. The two halves share no state and work on views of the caller's text.
 */
#include "services/meta/text.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

#include "pkg/addr/addr.h"
#include "pkg/strconv/strconv.h"
#include "pkg/strconv/utf8.h"

namespace korvand::services::meta {
namespace {

// ---- URL syntax (RFC 3986) ----

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isHex(char c) { return strconv::isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || strconv::isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// True when every character of `s` is unreserved, a sub-delimiter, one of
// `extra`, or part of a well-formed percent-encoding.
bool allOf(std::string_view s, std::string_view extra) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both hex digits must lie inside the text: "%41" passes, while "%4" at the end fails before
      // anything past it is read.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      i += 2;
    } else if (!isUnreserved(c) && !isSubDelim(c) && extra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The first character must be a letter, so "1http" is refused; digits and "+", "-", "." may only
// follow.
bool validScheme(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return isAlpha(c) || strconv::isDigit(c) || c == '+' || c == '-' || c == '.'; });
}

// Only `a` is folded, and only its ASCII letters; `lowerB` must already be in lower case or it can
// never match.
bool equalsFolded(std::string_view a, std::string_view lowerB) {
  if (a.size() != lowerB.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerB[i]) return false;
  }
  return true;
}

bool validIPLiteral(std::string_view inner) {
  // "v" is not a hex digit and cannot begin an IPv6 address, so the first character is enough to
  // tell the two forms apart.
  if (!inner.empty() && (inner[0] == 'v' || inner[0] == 'V')) {
    // IPvFuture: "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
    size_t dot = inner.find('.');
    // A dot at index 1, as in "v.x", leaves no version digits; "v1.x" has it at index 2 and
    // passes.
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == inner.size()) return false;
    if (!std::all_of(inner.begin() + 1, inner.begin() + static_cast<long>(dot), isHex)) return false;
    std::string_view rest = inner.substr(dot + 1);
    return std::all_of(rest.begin(), rest.end(), [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; });
  }
  // inet_pton needs a null-terminated string, which a view does not provide.
  std::string text(inner);
  in6_addr addr{};
  return inet_pton(AF_INET6, text.c_str(), &addr) == 1;
}

// The authority must split into host and a non-empty numeric port.
bool validAuthority(std::string_view authority) {
  // User information ends at the first "@". A second one would stay in the host and be refused
  // there.
  if (size_t at = authority.find('@'); at != std::string_view::npos) {
    if (!allOf(authority.substr(0, at), ":")) return false;
    authority.remove_prefix(at + 1);
  }
  // No port, a second colon outside brackets or a stray bracket fails the split.
  auto hostPort = addr::splitHostPort(authority);
  if (!hostPort) return false;
  const auto& [host, port] = *hostPort;
  if (authority[0] == '[' ? !validIPLiteral(host) : !allOf(host, "")) return false;
  // all_of is true for an empty range, so "host:" has to be caught by the separate check for an
  // empty port.
  return !port.empty() && std::all_of(port.begin(), port.end(), strconv::isDigit);
}

bool validURL(std::string_view s) {
  // In "host:80" the text before the first colon is "host", which is well formed as a scheme but
  // not one of the accepted three.
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view scheme = s.substr(0, colon);
  if (!validScheme(scheme)) return false;
  if (!equalsFolded(scheme, "udp") && !equalsFolded(scheme, "http") && !equalsFolded(scheme, "https")) return false;
  std::string_view rest = s.substr(colon + 1);
  if (!rest.starts_with("//")) return false;  // no authority, so no host and port
  rest.remove_prefix(2);
  // When none of these characters occurs, `end` is npos and substr takes the whole rest as the
  // authority.
  size_t end = rest.find_first_of("/?#");
  if (!validAuthority(rest.substr(0, end))) return false;
  if (end == std::string_view::npos) return true;
  rest.remove_prefix(end);
  // The fragment is cut off before the query is sought, because a "?" after "#" belongs to the
  // fragment.
  size_t hash = rest.find('#');
  std::string_view fragment = hash == std::string_view::npos ? std::string_view() : rest.substr(hash + 1);
  std::string_view beforeFragment = rest.substr(0, hash);
  size_t query = beforeFragment.find('?');
  std::string_view path = beforeFragment.substr(0, query);
  std::string_view queryText = query == std::string_view::npos ? std::string_view() : beforeFragment.substr(query + 1);
  return allOf(path, ":@/") && allOf(queryText, ":@/?") && allOf(fragment, ":@/?");
}

// ---- Unicode simple lower-case mapping ----

struct CaseRange {
  // Both bounds are inclusive, and only every `stride`-th code point from `lo` is mapped. With lo
  // 0x100 and stride 2, 0x102 is mapped and 0x101 is left alone.
  uint32_t lo, hi, stride;
  int32_t delta;
};

// Entries must be in ascending order and must not overlap, because lowerRune searches them by
// bisection.
constexpr CaseRange kLowerRanges[] = {
#include "services/meta/lowercase_table.inc"
};

char32_t lowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  // Finds the first range that starts after `r`; the one before it is the only range that can
  // contain `r`.
  auto it = std::upper_bound(std::begin(kLowerRanges), std::end(kLowerRanges), static_cast<uint32_t>(r),
                             [](uint32_t v, const CaseRange& cr) { return v < cr.lo; });
  if (it == std::begin(kLowerRanges)) return r;
  const CaseRange& cr = *std::prev(it);
  if (r > cr.hi || (r - cr.lo) % cr.stride != 0) return r;
  // The sum is signed because a mapping can go down: U+0130 becomes U+0069, a delta of -199.
  return static_cast<char32_t>(static_cast<int32_t>(r) + cr.delta);
}

}  // namespace

Error validateURL(std::string_view destination) {
  if (validURL(destination)) return {};
  return errorf("invalid subscription URL: {}", destination);
}

std::string toLowerUnicode(std::string_view text) {
  std::string out;
  // Only an estimate: an invalid byte grows to the three bytes of U+FFFD, while U+0130 shrinks
  // from two bytes to one.
  out.reserve(text.size());
  while (!text.empty()) {
    strconv::DecodedRune r = strconv::decodeRune(text);
    strconv::appendRune(out, lowerRune(r.rune));
    text.remove_prefix(r.width);
  }
  return out;
}

}  // namespace korvand::services::meta
