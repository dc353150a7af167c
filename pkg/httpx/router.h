// Routing tables. `ExactRouter` maps a method and an exact path to a handler.
// `PatternRouter` matches paths segment by segment against patterns whose
// segments are literal or "{name}" (one whole segment, captured), so that
// "/grants/{id}" matches "/grants/3" with id = "3". Both are filled before
// serving starts and only read afterwards, so lookups need no lock.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/httpx/http.h"

namespace korvand::httpx {

class ExactRouter {
 public:
  void handle(std::string_view method, std::string_view path, Handler handler);
  // The handler for the method and path, or nullptr.
  const Handler* find(std::string_view method, std::string_view path) const;

 private:
  // By method, then path: a lookup compares the request's own strings and
  // makes none.
  std::map<std::string, std::map<std::string, Handler, std::less<>>, std::less<>> routes_;
};

using PathVars = std::map<std::string, std::string, std::less<>>;

class PatternRouter {
 public:
  using VarHandler = std::function<void(Request&, ResponseWriter&, const PathVars&)>;

  // Routes are tried in the order they were added.
  void handle(std::string_view method, std::string_view pattern, VarHandler handler);
  // Runs the first route matching method and path; false when none does.
  bool serve(Request& r, ResponseWriter& w) const;
  // Whether some route matches the path with any method.
  bool matchesPath(std::string_view path) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    VarHandler handler;
  };
  static bool match(const Route& route, std::string_view path, PathVars& vars);
  std::vector<Route> routes_;
};

}  // namespace korvand::httpx
