/*
 * Stores HTTP header fields and query parameters, converts text to and from percent-encoding, and
 * splits URLs into scheme, host and request target. Header fields pass through canonicalKey when
 * added, and lookups rely on that stored form to match names without regard to case. Query text is
 * split first and unescaped afterwards, so an escaped separator stays part of its name or value;
 * encoding escapes each part before joining. Failures in unescaping and URL parsing come back as
 * error results.
 */
#include "pkg/httpx/header.h"

#include <algorithm>
#include <array>

#include "pkg/strconv/hex.h"
#include "pkg/strconv/strconv.h"

namespace korvand::httpx {
namespace {

// Every field of every request and reply is looked at byte by byte: a
// table, not a search of the punctuation per byte.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) table[c] = true;
  return table;
}();

// The unsigned parameter keeps the index within 0 to 255; a negative char would index outside the
// table.
bool isTokenChar(unsigned char c) { return kTokenChars[c]; }

// Only ASCII letters change, and every other byte maps to itself, so the result doesn't depend on
// the locale.
constexpr std::array<unsigned char, 256> kUpperCase = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return table;
}();

constexpr std::array<unsigned char, 256> kLowerCase = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return table;
}();

// Decodes in one pass, so decoded bytes are never examined again: "%2541" becomes "%41", not "A".
// Plus signs turn into spaces only when plusIsSpace is set. The first malformed escape fails the
// whole text.
Result<std::string> unescape(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text before either is read, so a trailing "%4" fails
      // through the -1 values. For "%2F" the digits are 2 and 15, giving byte 47, a slash.
      int hi = i + 2 < text.size() ? strconv::hexDigitValue(text[i + 1]) : -1;
      int lo = i + 2 < text.size() ? strconv::hexDigitValue(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        std::string_view bad = text.substr(i, 3);
        return fail(errorf("invalid URL escape {}", strconv::quote(bad)));
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Whether `stored`, a key in canonical form, is the field `key` names.
// Canonical forms differ only in letter case, so a key of token characters
// names the field whose key equals it but for case; any other key is kept
// as it came and names only itself. Compared in place: looking a field up
// makes no string.
bool namesField(std::string_view stored, std::string_view key) {
  if (stored.size() != key.size()) return false;
  bool token = true;
  for (size_t i = 0; i < key.size(); ++i) {
    unsigned char a = static_cast<unsigned char>(stored[i]);
    unsigned char b = static_cast<unsigned char>(key[i]);
    token = token && isTokenChar(b);
    if (a == b) continue;
    // Setting bit 0x20 folds ASCII case, but it also pairs some punctuation, such as '^' with '~'.
    // The range check accepts the fold for letters only.
    if ((a | 0x20) != (b | 0x20) || (a | 0x20) < 'a' || (a | 0x20) > 'z') return false;
  }
  // A key with a non-token character reaches this point even if only its case differs, so it still
  // needs an exact match.
  return token || stored == key;
}

}  // namespace

// Capitalizes the first letter and each letter after a hyphen and lowers the rest: "content-TYPE"
// becomes "Content-Type". One non-token character makes it return the key untouched, discarding
// any changes already made to the copy.
std::string canonicalKey(std::string_view key) {
  // One pass over a copy: every field a reply carries comes here.
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!isTokenChar(u)) return std::string(key);
    c = static_cast<char>(upper ? kUpperCase[u] : kLowerCase[u]);
    upper = c == '-';
  }
  return out;
}

// Returns the first matching field's value as a view into the stored string, so it must not be
// kept across changes to the header. An absent field and an empty value look the same here; has()
// tells them apart.
std::string_view Header::get(std::string_view key) const {
  for (const auto& [name, value] : fields_) {
    if (namesField(name, key)) return value;
  }
  return {};
}

std::vector<std::string> Header::values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [name, value] : fields_) {
    if (namesField(name, key)) out.push_back(value);
  }
  return out;
}

bool Header::has(std::string_view key) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return namesField(f.first, key); });
}

// Removes every field of that name, then appends one, so a replaced field moves to the end of the
// order.
void Header::set(std::string_view key, std::string_view value) {
  del(key);
  add(key, value);
}

void Header::add(std::string_view key, std::string_view value) {
  // Room for the few fields most headers have, at once rather than in
  // steps of one, two and four.
  if (fields_.capacity() == 0) fields_.reserve(6);
  fields_.emplace_back(canonicalKey(key), std::string(value));
}

void Header::del(std::string_view key) {
  std::erase_if(fields_, [&](const auto& f) { return namesField(f.first, key); });
}

// Gives the first value only. A missing name and an empty first value both yield an empty view.
std::string_view Values::get(std::string_view name) const {
  auto it = map_.find(name);
  if (it == map_.end() || it->second.empty()) return {};
  return it->second.front();
}

void Values::set(std::string_view name, std::string_view value) {
  map_[std::string(name)] = {std::string(value)};
}

void Values::add(std::string_view name, std::string_view value) {
  map_[std::string(name)].emplace_back(value);
}

void Values::del(std::string_view name) {
  auto it = map_.find(name);
  if (it != map_.end()) map_.erase(it);
}

// Repeats the name for each of its values, so a with values 1 and 2 gives "a=1&a=2". A name
// without values adds nothing.
std::string Values::encode() const {
  std::string out;
  for (const auto& [name, values] : map_) {
    std::string key = queryEscape(name);
    for (const std::string& v : values) {
      // Even an empty name and value write "=", so a non-empty result reliably means that a pair
      // came before.
      if (!out.empty()) out.push_back('&');
      out += key;
      out.push_back('=');
      out += queryEscape(v);
    }
  }
  return out;
}

// A bad pair is skipped rather than ending the parse, so the caller can receive usable values
// together with the first error. For "a=1&b;c&d" the result holds a as "1" and d as empty, plus
// the semicolon error.
std::pair<Values, Error> parseQuery(std::string_view query) {
  Values values;
  Error first;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = Error::message("invalid semicolon separator in query");
      continue;
    }
    // Only the first equals sign separates, so "a=b=c" gives a the value "b=c"; without one the
    // value is empty.
    size_t eq = pair.find('=');
    auto name = queryUnescape(pair.substr(0, eq));
    auto value = queryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!name || !value) {
      if (!first) first = name ? value.error() : name.error();
      continue;
    }
    values.add(*name, *value);
  }
  return {std::move(values), first};
}

std::string queryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Works on bytes, so a multi-byte UTF-8 character becomes several escapes.
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '.' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      strconv::appendHex(out, c, 2, strconv::kUpperHexDigits);
    }
  }
  return out;
}

Result<std::string> queryUnescape(std::string_view text) { return unescape(text, true); }
Result<std::string> pathUnescape(std::string_view text) { return unescape(text, false); }

std::string URL::hostPort() const {
  auto colon = host.rfind(':');
  auto bracket = host.rfind(']');
  // Colons inside a bracketed IPv6 address are not port separators: "[::1]" has no port, while
  // "[::1]:8080" has one because its last colon follows the bracket.
  bool hasPort = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
  if (hasPort) return host;
  return host + (scheme == "https" ? ":443" : ":80");
}

std::string URL::hostName() const {
  std::string hp = hostPort();
  // hostPort() guarantees a port, so the last colon is the one before it. "[::1]" becomes
  // "[::1]:80", is cut back to "[::1]", and then loses its brackets.
  std::string name = hp.substr(0, hp.rfind(':'));
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  return name;
}

Result<URL> parseURL(std::string_view text) {
  URL url;
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return fail(errorf("parse {}: missing scheme", strconv::quote(text)));
  url.scheme = std::string(text.substr(0, sep));
  std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (url.scheme != "http" && url.scheme != "https") {
    return fail(errorf("parse {}: unsupported protocol scheme {}", strconv::quote(text), strconv::quote(url.scheme)));
  }
  std::string_view rest = text.substr(sep + 3);
  size_t slash = rest.find_first_of("/?");
  url.host = std::string(rest.substr(0, slash));
  if (url.host.empty()) return fail(errorf("parse {}: no host in request URL", strconv::quote(text)));
  if (url.host.find('@') != std::string::npos) {
    return fail(errorf("parse {}: user information is not supported", strconv::quote(text)));
  }
  url.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (url.target.front() == '?') url.target.insert(url.target.begin(), '/');
  return url;
}

Result<URL> resolveReference(const URL& base, std::string_view location) {
  if (location.find("://") != std::string_view::npos) return parseURL(location);
  URL out = base;
  // A location starting with two slashes names a new host and borrows only the base's scheme. It
  // must be tested before the single-slash case, which would match it too.
  if (location.starts_with("//")) return parseURL(base.scheme + ":" + std::string(location));
  if (location.starts_with("/")) {
    out.target = std::string(location);
    return out;
  }
  // The query is cut off first so that a slash inside it can't be taken for the last path slash.
  // With base target "/a/b?x=/y", the location "c" gives "/a/c".
  std::string dir = base.target.substr(0, base.target.find('?'));
  dir = dir.substr(0, dir.rfind('/') + 1);
  out.target = dir + std::string(location);
  return out;
}

}  // namespace korvand::httpx
