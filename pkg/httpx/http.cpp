/*
 * Gives handlers a request's body, form values and credentials, lets them put off a reply until a
 * signal closes, and writes error and redirect replies. The body is read from its source on first
 * use and cached; form and formValue build on it. A deferred reply is stored by defer and
 * collected with takeDeferral, and steps given to whenComplete meanwhile are kept until complete
 * runs them.
 */
#include "pkg/httpx/http.h"

#include "pkg/jsonio/base64.h"

namespace korvand::httpx {

std::string Request::requestURI() const {
  std::string uri = rawPath.empty() ? "/" : rawPath;
  if (!rawQuery.empty()) uri += "?" + rawQuery;
  return uri;
}

// Body values go in before the query's, so a lookup of the first value prefers the body. One bad
// escape in either fails the whole call, although parseQuery also returned the pairs that did
// parse.
Result<Values> Request::form() {
  Values out;
  bool hasBody = method == "POST" || method == "PUT" || method == "PATCH";
  std::string_view type = header.get("Content-Type");
  // Drops parameters such as "; charset=utf-8"; without a semicolon the whole value stays.
  type = type.substr(0, type.find(';'));
  if (hasBody && type == "application/x-www-form-urlencoded") {
    auto b = body();
    if (!b) return fail(b.error());
    auto [bodyValues, err] = parseQuery(*b);
    if (err) return fail(err);
    out = std::move(bodyValues);
  }
  auto [queryValues, err] = parseQuery(rawQuery);
  for (const auto& [name, values] : queryValues.map()) {
    for (const std::string& v : values) out.add(name, v);
  }
  if (err) return fail(err);
  return out;
}

std::string Request::formValue(std::string_view name) {
  auto values = form();
  if (!values) {
    // A malformed body still leaves the query to read from.
    return std::string(query().get(name));
  }
  return std::string(values->get(name));
}

std::optional<std::pair<std::string, std::string>> Request::basicAuth() const {
  std::string_view auth = header.get("Authorization");
  constexpr std::string_view prefix = "Basic ";
  if (auth.size() < prefix.size()) return std::nullopt;
  for (size_t i = 0; i < prefix.size(); ++i) {
    // The scheme matches in any case; tolower is undefined for a negative char, hence the casts.
    if (std::tolower(static_cast<unsigned char>(auth[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return std::nullopt;
    }
  }
  auto decoded = jsonio::decodeBase64(auth.substr(prefix.size()));
  if (!decoded) return std::nullopt;
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(decoded->substr(0, colon), decoded->substr(colon + 1));
}

// The view points into body_, so it holds only until setBody or the end of the request. Without a
// source the body is empty, not an error.
Result<std::string_view> Request::body() {
  if (!body_) {
    if (!source_) {
      body_.emplace();
    } else {
      // The connection delivers a body once: a failed read stays failed.
      if (bodyError_) return fail(bodyError_);
      auto read = source_(bodyLimit_);
      if (!read) {
        bodyError_ = read.error();
        return fail(bodyError_);
      }
      body_ = std::move(*read);
    }
  }
  return std::string_view(*body_);
}

// From here on body() returns these bytes without reading the source, even after a failed read.
void Request::setBody(std::string bytes) { body_ = std::move(bytes); }

int bodyErrorStatus(const Error& err) {
  if (err.is(ErrBodyTooLarge)) return 413;
  if (err.is(ErrMalformedBody)) return 400;
  return 500;
}

Request::~Request() {
  // A writer refers to the writer it wraps, made before it.
  while (held_ != nullptr) {
    HeldBase* last = std::exchange(held_, held_->before);
    // Compared as integers, because the order of pointers into unrelated objects is unspecified. A
    // writer built inside heldRoom_ has no allocation of its own, so only its destructor runs.
    auto at = reinterpret_cast<std::uintptr_t>(last);
    auto room = reinterpret_cast<std::uintptr_t>(heldRoom_);
    bool inRoom = at >= room && at < room + kHeldRoom;
    if (inRoom) {
      last->~HeldBase();
    } else {
      delete last;
    }
  }
}

// Where the request cannot be deferred, the calling thread blocks until one signal closes, and
// `then` has run by the time this returns. Otherwise both are stored and it returns at once.
void Request::defer(std::vector<sync::SignalPtr> signals, Continuation then) {
  if (!deferrable_) {
    AnySignal any(signals);
    any.signal()->wait();
    then(WaitEnd::Signalled);
    return;
  }
  waited_ = true;
  deferred_.emplace(Deferral{std::move(signals), std::move(then)});
}

void Request::whenComplete(std::function<void()> fn) {
  if (waited_) {
    completion_.push_back(std::move(fn));
  } else {
    fn();
  }
}

std::optional<Request::Deferral> Request::takeDeferral() {
  std::optional<Deferral> taken;
  // Swapped, not moved: a moved-from optional still holds a value, and the deferral could be taken
  // twice.
  taken.swap(deferred_);
  return taken;
}

void Request::complete() {
  std::vector<std::function<void()>> steps;
  // The list is emptied and waited_ cleared before the steps run, so a step that calls
  // whenComplete has its function run at once and does not grow the list being walked.
  steps.swap(completion_);
  waited_ = false;
  for (auto& step : steps) step();
}

AnySignal::AnySignal(const std::vector<sync::SignalPtr>& signals) {
  for (const sync::SignalPtr& s : signals) {
    // The callback holds the combined signal, never this object, so it may
    // still run while this object goes away.
    uint64_t id = s->subscribe([any = any_] { any->close(); });
    // An id of 0 is taken as a signal already closed: the combined one closes too, and the
    // remaining signals need no subscription.
    if (id == 0) {
      any_->close();
      break;
    }
    subscriptions_.emplace_back(s, id);
  }
}

AnySignal::~AnySignal() {
  for (auto& [s, id] : subscriptions_) s->unsubscribe(id);
}

std::string_view statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return {};
  }
}

void writeError(ResponseWriter& w, std::string_view message, int status) {
  Header& h = w.header();
  // A length set earlier would describe another body.
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(message);
  body.push_back('\n');
  w.write(body);
}

// Each input character is replaced once, so the ampersand of an added escape is not escaped again.
std::string htmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void redirect(ResponseWriter& w, const Request& r, std::string_view url, int status) {
  Header& h = w.header();
  h.set("Location", url);
  // Noted before the type is set below. A handler that chose its own type gets no link written
  // here; HEAD gets the type a GET would, but no body.
  bool hadType = h.has("Content-Type");
  if (!hadType && (r.method == "GET" || r.method == "HEAD")) h.set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(status);
  if (!hadType && r.method == "GET") {
    w.write("<a href=\"" + htmlEscape(url) + "\">" + std::string(statusText(status)) + "</a>.\n\n");
  }
}

}  // namespace korvand::httpx
