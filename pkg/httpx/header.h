// Header fields and URL-encoded values, the two maps every request and
// response carries. Header keys are kept in canonical form (each
// dash-separated word capitalised, the rest lower case), so that
// "content-type" and "Content-Type" name one field; values keep the order in
// which they were added. Plain values: a request's maps belong to the thread
// handling it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"

namespace korvand::httpx {

// "zozoruvu-metaindex" -> "Zozoruvu-Metaindex". A key holding a space or a
// byte that is not a token character is returned unchanged.
std::string canonicalKey(std::string_view key);

class Header {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;  // canonical key, value

  // The first value of the field, or empty.
  std::string_view get(std::string_view key) const;
  std::vector<std::string> values(std::string_view key) const;
  bool has(std::string_view key) const;
  // Replaces every value of the field by this one.
  void set(std::string_view key, std::string_view value);
  void add(std::string_view key, std::string_view value);
  void del(std::string_view key);

  const Fields& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  Fields fields_;
};

// Names to their values, in ascending name order; a name may repeat.
class Values {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // The first value of the name, or empty.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const { return map_.find(name) != map_.end(); }
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  // "a=1&b=x+y": names ascending, each name's values in order, query-escaped.
  std::string encode() const;
  const Map& map() const { return map_; }
  bool empty() const { return map_.empty(); }

 private:
  Map map_;
};

// Parses "a=1&b=x+y". Pairs that fail to unescape are skipped; the first
// such failure is returned beside the values that did parse.
std::pair<Values, Error> parseQuery(std::string_view query);
// Escaping for a query component: letters, digits and "-_.~" stay, a space
// becomes "+", every other byte "%XX".
std::string queryEscape(std::string_view text);
// The reverse; "+" is a space. Fails with "invalid URL escape %q".
Result<std::string> queryUnescape(std::string_view text);
// Decoding of a path ("+" stays "+").
Result<std::string> pathUnescape(std::string_view text);

// An absolute "http" or "https" URL split into its parts.
struct URL {
  std::string scheme;  // "http" or "https"
  std::string host;    // "host:port" as written, port possibly absent
  std::string target;  // path and query, "/" when empty

  // "host:port" with the scheme's default port filled in.
  std::string hostPort() const;
  std::string hostName() const;
  std::string string() const { return scheme + "://" + host + target; }
};
// Fails with "parse %q: ..." for anything but an absolute http(s) URL.
Result<URL> parseURL(std::string_view text);
// `location` resolved against `base`: absolute URLs stand, "/path" keeps the
// scheme and host, anything else is relative to the base's directory.
Result<URL> resolveReference(const URL& base, std::string_view location);

}  // namespace korvand::httpx
