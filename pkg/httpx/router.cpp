/*
 * Stores handlers and finds the one for a request, by map lookup for whole paths or by a linear
 * scan over patterns. Patterns are split once when added and a request's path on each comparison,
 * both by the same function, so their segments line up by index.
 */
#include "pkg/httpx/router.h"

namespace korvand::httpx {
namespace {

// The views point into `path`, so its text must outlive them. Empty segments are kept: "/" gives
// one empty segment and "/a/" gives "a" and "", so "/a/" does not match the pattern "/a".
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

void ExactRouter::handle(std::string_view method, std::string_view path, Handler handler) {
  // Adding the same method and path again replaces the earlier handler.
  routes_[std::string(method)][std::string(path)] = std::move(handler);
}

const Handler* ExactRouter::find(std::string_view method, std::string_view path) const {
  auto paths = routes_.find(method);
  if (paths == routes_.end()) return nullptr;
  auto it = paths->second.find(path);
  return it == paths->second.end() ? nullptr : &it->second;
}

void PatternRouter::handle(std::string_view method, std::string_view pattern, VarHandler handler) {
  Route route{std::string(method), {}, std::move(handler)};
  for (std::string_view s : splitPath(pattern)) route.segments.emplace_back(s);
  routes_.push_back(std::move(route));
}

bool PatternRouter::match(const Route& route, std::string_view path, PathVars& vars) {
  std::vector<std::string_view> parts = splitPath(path);
  if (parts.size() != route.segments.size()) return false;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& seg = route.segments[i];
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      // A capture needs text: "/grants/" does not match "/grants/{id}".
      if (parts[i].empty()) return false;
      // Captures made before a later segment fails stay in `vars`, so callers pass a fresh map for
      // each route.
      vars[seg.substr(1, seg.size() - 2)] = std::string(parts[i]);
    } else if (seg != parts[i]) {
      return false;
    }
  }
  return true;
}

bool PatternRouter::serve(Request& r, ResponseWriter& w) const {
  for (const Route& route : routes_) {
    if (route.method != r.method) continue;
    PathVars vars;
    if (match(route, r.path, vars)) {
      // `vars` ends with this call, so a deferred continuation must copy what it needs.
      route.handler(r, w, vars);
      return true;
    }
  }
  return false;
}

bool PatternRouter::matchesPath(std::string_view path) const {
  for (const Route& route : routes_) {
    PathVars vars;
    if (match(route, path, vars)) return true;
  }
  return false;
}

}  // namespace korvand::httpx
