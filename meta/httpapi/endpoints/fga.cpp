/*
 * Serves the access rules over HTTP: listing, reading, creating, changing and deleting grants and
 * restrictions, and an index of both. A request's path is cleaned first and then tried against the
 * routes in order; a match runs through the handler's middleware into an FgaEndpoints method,
 * whose templates take the grant or the restriction kind. Redirects, unserved methods and unknown
 * paths are answered by the router itself, outside that middleware. Endpoints fetch the store from
 * the handler on each request and finish building a body before they send it.
 */
#include "meta/httpapi/endpoints/fga.h"

#include <memory>
#include <set>
#include <vector>

#include "meta/grants_access.h"
#include "meta/httpapi/endpoints/bind.h"
#include "meta/httpapi/handler.h"
#include "pkg/httpx/router.h"
#include "pkg/jsonio/reader.h"
#include "pkg/jsonio/writer.h"
#include "pkg/strconv/strconv.h"

namespace korvand::meta::httpapi {
namespace {

// What differs between grants and restrictions; the endpoints are the same.
struct GrantKind {
  using Rule = Grant;
  // Used in error texts such as "bad grant id: 0", while listKey is the JSON key around a list and
  // path the route below the prefix.
  static constexpr std::string_view name = "grant";
  static constexpr std::string_view listKey = "grants";
  static constexpr std::string_view path = "/grants";
  // The shared pointer keeps the list alive while a reply is written from it. It may be null,
  // which callers treat as no rules.
  static std::shared_ptr<const std::vector<Rule>> list(store::AccessRuleStore& s) { return s.grants(); }
  static Result<Rule> create(store::AccessRuleStore& s, const Rule& rule) { return s.createGrant(rule); }
  static Result<Rule> update(store::AccessRuleStore& s, const Rule& rule) { return s.updateGrant(rule); }
  static Error remove(store::AccessRuleStore& s, uint64_t id) { return s.deleteGrant(id); }
  static Result<Rule> decode(std::string_view body) { return grantFromJSON(body); }
  static Error notFound(uint64_t id) { return errorf("unable to find grant for ID {}", id); }
};

// Must offer the same member names as GrantKind, because the endpoint templates reach the store
// only through them.
struct RestrictionKind {
  using Rule = Restriction;
  static constexpr std::string_view name = "restriction";
  static constexpr std::string_view listKey = "restrictions";
  static constexpr std::string_view path = "/restrictions";
  static std::shared_ptr<const std::vector<Rule>> list(store::AccessRuleStore& s) { return s.restrictions(); }
  static Result<Rule> create(store::AccessRuleStore& s, const Rule& rule) { return s.createRestriction(rule); }
  static Result<Rule> update(store::AccessRuleStore& s, const Rule& rule) { return s.updateRestriction(rule); }
  static Error remove(store::AccessRuleStore& s, uint64_t id) { return s.deleteRestriction(id); }
  static Result<Rule> decode(std::string_view body) { return restrictionFromJSON(body); }
  // The capital R differs from the name constant above and is part of the reply text that clients
  // and tests see.
  static Error notFound(uint64_t id) { return errorf("unable to find Restriction for ID {}", id); }
};

// The last segment of a matched "{id}" route.
std::string_view pathID(const httpx::Request& r) { return std::string_view(r.path).substr(r.path.rfind('/') + 1); }

// Holds nothing but a reference to the handler, so one object serves all routes and requests; the
// handler must outlive it.
class FgaEndpoints {
 public:
  explicit FgaEndpoints(handler& h) : h_(h) {}

  void Index(httpx::Request& r, httpx::ResponseWriter& w) {
    meta::ACL acl = stores().accessRules->acl();
    jsonio::Writer body;
    body.beginObject().key("acl");
    writeJSON(body, acl);
    body.endObject().endLine();
    writeBody(r, w, body);
  }

  template <typename Kind>
  void List(httpx::Request& r, httpx::ResponseWriter& w) {
    auto rules = Kind::list(store());
    jsonio::Writer body;
    body.beginObject().key(Kind::listKey).beginArray();
    // A null list still gives a well-formed reply, for example {"grants":[]}.
    if (rules) {
      for (const auto& rule : *rules) writeJSON(body, rule);
    }
    body.endArray().endObject().endLine();
    writeBody(r, w, body);
  }

  template <typename Kind>
  void Create(httpx::Request& r, httpx::ResponseWriter& w) {
    auto rule = decodeBody<Kind>(r, w);
    // An empty result means decodeBody has already sent the error reply, so nothing more may be
    // written. The same holds for parseID.
    if (!rule) return;
    // The metadata numbers new rules itself; an ID in the body means nothing here.
    rule->ID = 0;
    auto stored = Kind::create(store(), *rule);
    // Every refusal by the store becomes 503, including invalid rules such as one without
    // permissions; 400 is kept for bodies and IDs that cannot be read.
    if (!stored) return h_.jsonError(stored.error(), w, r, 503);
    writeRule(r, w, *stored);
  }

  template <typename Kind>
  void Patch(httpx::Request& r, httpx::ResponseWriter& w) {
    auto id = parseID<Kind>(r, w);
    if (!id) return;
    auto rule = decodeBody<Kind>(r, w);
    if (!rule) return;
    // The path names the rule; a body naming another one is a mistake, not
    // a request to change that other rule.
    if (rule->ID == 0) rule->ID = *id;
    // For /grants/2 a body without an ID has just been given 2 and passes, while a body with ID 1
    // gets 400 before the store is touched.
    if (rule->ID != *id) {
      return h_.jsonError(errorf("{} id {} in the body does not match id {} in the path", Kind::name, rule->ID, *id),
                          w, r, 400);
    }
    auto stored = Kind::update(store(), *rule);
    if (!stored) return h_.jsonError(stored.error(), w, r, 503);
    writeRule(r, w, *stored);
  }

  template <typename Kind>
  void Delete(httpx::Request& r, httpx::ResponseWriter& w) {
    auto id = parseID<Kind>(r, w);
    if (!id) return;
    if (Error err = Kind::remove(store(), *id)) return h_.jsonError(err, w, r, 503);
    w.writeHeader(200);
  }

  template <typename Kind>
  void Get(httpx::Request& r, httpx::ResponseWriter& w) {
    auto id = parseID<Kind>(r, w);
    if (!id) return;
    auto rules = Kind::list(store());
    if (rules) {
      for (const auto& rule : *rules) {
        if (rule.ID == *id) return writeRule(r, w, rule);
      }
    }
    // Reached both when no rule has the ID and when the list is null.
    h_.jsonError(Kind::notFound(*id), w, r, 404);
  }

 private:
  const store::Stores& stores() const { return h_.stores(); }
  store::AccessRuleStore& store() { return *stores().accessRules; }

  // The {id} of the path: a signed decimal above 0.
  template <typename Kind>
  std::optional<uint64_t> parseID(httpx::Request& r, httpx::ResponseWriter& w) {
    std::string_view text = pathID(r);
    // Parsing as signed lets "-3" through to the range check, which answers "bad grant id: -3";
    // "abc" fails here with the parser's own message.
    auto id = strconv::parseInt(text, 10, 64);
    if (!id) {
      h_.jsonError(id.error(), w, r, 400);
      return std::nullopt;
    }
    // Zero is refused too, since a rule ID of 0 stands for "none given" in Create and Patch. The
    // check also makes the cast to unsigned below lossless.
    if (*id <= 0) {
      h_.jsonError(errorf("bad {} id: {}", Kind::name, text), w, r, 400);
      return std::nullopt;
    }
    return static_cast<uint64_t>(*id);
  }

  // One record, read as a streaming decoder reads it: what follows the first
  // value is ignored.
  template <typename Kind>
  std::optional<typename Kind::Rule> decodeBody(httpx::Request& r, httpx::ResponseWriter& w) {
    auto body = r.body();
    if (!body) {
      h_.jsonError(body.error(), w, r, 400);
      return std::nullopt;
    }
    auto rule = Kind::decode(jsonio::firstValue(*body));
    if (!rule) {
      h_.jsonError(rule.error(), w, r, 400);
      return std::nullopt;
    }
    return std::move(*rule);
  }

  template <typename Rule>
  void writeRule(httpx::Request& r, httpx::ResponseWriter& w, const Rule& rule) {
    jsonio::Writer body;
    writeJSON(body, rule);
    body.endLine();
    writeBody(r, w, body);
  }

  void writeBody(httpx::Request& r, httpx::ResponseWriter& w, const jsonio::Writer& body) {
    // The writer keeps its error until asked, so it is checked before any header or body goes out;
    // a failed body becomes a clean 503 rather than a partial reply.
    if (body.error()) return h_.jsonError(body.error(), w, r, 503);
    w.header().set("Content-Type", "application/json");
    w.write(body.str());
  }

  handler& h_;
};

// One path pattern with the methods it serves.
struct FgaRoute {
  // Each pattern has a router of its own, so a path that matches with an unserved method (405) can
  // be told from a path that does not match at all.
  httpx::PatternRouter router;
  std::set<std::string> methods;  // ascending, as the "Allow" header lists them
};

// The routes are filled in by the constructor and only read while serving.
class FgaRouter {
 public:
  explicit FgaRouter(handler& h) : h_(h), endpoints_(std::make_shared<FgaEndpoints>(h)) {
    using E = FgaEndpoints;
    add("/", {{"GET", "acl-index", &E::Index}});
    addKind<RestrictionKind>("restrictions");
    addKind<GrantKind>("grants");
  }

  void ServeHTTP(httpx::Request& r, httpx::ResponseWriter& w) {
    // Cleaning comes before matching, so /grants/./3 is redirected to /grants/3 and the routes
    // below see only clean paths.
    std::string clean = cleanPath(r.path);
    if (clean != r.path) return redirectTo(r, w, clean);
    for (const FgaRoute& route : routes_) {
      if (route.router.serve(r, w)) return;
      if (route.router.matchesPath(r.path)) return methodReply(r, w, route);
    }
    // No route matched as given, so the path is tried with its final slash removed or added:
    // /grants/ leads to /grants, and the bare prefix to the prefix with a slash.
    std::string other = r.path.ends_with('/') ? r.path.substr(0, r.path.size() - 1) : r.path + "/";
    for (const FgaRoute& route : routes_) {
      if (route.router.matchesPath(other)) return redirectTo(r, w, other);
    }
    w.writeHeader(404);
    w.write("file not found. path provided: " + r.path);
  }

 private:
  using Endpoint = void (FgaEndpoints::*)(httpx::Request&, httpx::ResponseWriter&);
  struct Method {
    std::string method;
    std::string name;
    Endpoint endpoint;
  };

  template <typename Kind>
  void addKind(const std::string& noun) {
    using E = FgaEndpoints;
    const std::string path(Kind::path);
    add(path, {{"GET", "acl-" + noun + "-list", &E::List<Kind>}, {"POST", "acl-" + noun + "-create", &E::Create<Kind>}});
    add(path + "/{id}", {{"GET", "acl-" + noun + "-get", &E::Get<Kind>},
                         {"PATCH", "acl-" + noun + "-patch", &E::Patch<Kind>},
                         {"DELETE", "acl-" + noun + "-delete", &E::Delete<Kind>}});
  }

  void add(const std::string& pattern, std::vector<Method> methods) {
    // This reference holds only until routes_ grows again, so nothing in the loop below may add a
    // route.
    FgaRoute& route = routes_.emplace_back();
    for (const Method& m : methods) {
      // The middleware is wrapped around each endpoint rather than the whole router, which is why
      // the router's own replies do not pass through it.
      httpx::Handler wrapped = h_.WrapHandler(m.name, bindEndpoint(endpoints_, m.endpoint));
      route.router.handle(m.method, std::string(kACLPrefix) + pattern,
                          [wrapped](httpx::Request& r, httpx::ResponseWriter& w, const httpx::PathVars&) {
                            wrapped(r, w);
                          });
      route.methods.insert(m.method);
    }
  }

  static void methodReply(httpx::Request& r, httpx::ResponseWriter& w, const FgaRoute& route) {
    std::string allow;
    // The set is sorted, so the header reads "DELETE, GET, PATCH" whatever the order of
    // registration.
    for (const std::string& m : route.methods) allow += (allow.empty() ? "" : ", ") + m;
    w.header().set("Allow", allow);
    if (r.method == "OPTIONS") return w.writeHeader(200);
    httpx::writeError(w, "Method not allowed", 405);
  }

  static void redirectTo(httpx::Request& r, httpx::ResponseWriter& w, const std::string& path) {
    std::string url = path;
    if (!r.rawQuery.empty()) url += "?" + r.rawQuery;
    httpx::redirect(w, r, url, 301);
  }

  handler& h_;
  std::shared_ptr<FgaEndpoints> endpoints_;
  std::vector<FgaRoute> routes_;
};

}  // namespace

// Splits at slashes and keeps a stack of segments: /a/x/../b collects a and x, drops x at "..",
// adds b and yields /a/b. The segments are views into the argument, copied only when the result is
// built.
std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t start = 0;
  // The bound includes path.size(), so a path ending in a slash yields one last empty segment,
  // which is skipped; start then passes the end and the loop stops.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      // At the root there is nothing to drop, so /../a becomes /a.
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string out;
  for (std::string_view segment : segments) {
    out += '/';
    out += segment;
  }
  // A trailing slash (or a last segment that names a directory) stays.
  bool trailing = path.ends_with('/') || path.ends_with("/.") || path.ends_with("/..");
  // An empty result becomes "/", and /a/. becomes /a/. The single test keeps "/" itself from
  // getting two slashes.
  if (out.empty() || trailing) out += '/';
  return out;
}

httpx::Handler accessRuleRouter(handler& h) {
  // The returned function shares ownership of the router, which lives as long as any copy of that
  // function. The handler is only referenced and must outlive them all.
  auto router = std::make_shared<FgaRouter>(h);
  return [router](httpx::Request& r, httpx::ResponseWriter& w) { router->ServeHTTP(r, w); };
}

}  // namespace korvand::meta::httpapi
