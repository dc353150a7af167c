// The client of the usage-statistics endpoint: it posts a JSON document to
// "<URL>/api/v1<path>" and turns the endpoint's error answers into errors.
// Each call makes its own connection and closes it, so a Client holds no
// state beyond its settings and may be used from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/sync/signal.h"

namespace korvand::iopool {
class IoPool;
}

namespace korvand::cmd::korvand_meta::usage_client {

// The endpoint the daemon reports to unless its settings name another.
inline constexpr const char* DefaultURL = "https://usage.zozoruvu.com";

// Anything that can be sent: its path below "/api/v1" and its JSON body.
class Saveable {
 public:
  virtual ~Saveable() = default;
  virtual std::string Path() const = 0;
  virtual Result<std::string> MarshalJSON() const = 0;
};

using Value = std::variant<std::string, int64_t>;

struct UsageData {
  std::optional<std::map<std::string, std::string>> Tags;  // absent: JSON null
  std::map<std::string, Value> Values;
};

// Sent to "/usage/<Product>"; the body is the JSON list of `Data` alone.
struct Usage final : Saveable {
  std::vector<UsageData> Data;
  std::string Product;

  std::string Path() const override { return "/usage/" + Product; }
  Result<std::string> MarshalJSON() const override;
};

// The endpoint's answer; the body has been read in full and the connection
// closed.
struct Response {
  int status = 0;
  std::string body;
};

struct SaveResult {
  std::optional<Response> response;  // absent when no answer arrived
  Error error;
};

struct Client {
  std::string URL = DefaultURL;
  std::string Token;  // sent as "X-Authorization" when not empty
  // Runs the calls' network work; none: a thread of each call's own.
  iopool::IoPool* IO = nullptr;

  // Posts the saveable. 401, 404 and 500 answers fail with the message of
  // their {"error": ...} body, 422 with the JSON text of its
  // {"errors": {...}} body; a body that does not decode fails with the
  // decode error; every other status succeeds. Connecting may take 30 s,
  // the TLS handshake 10 s and the whole call 60 s. Closing `cancel` ends
  // the call at once with an error.
  SaveResult Save(const Saveable& saveable, const sync::SignalPtr& cancel = nullptr) const;
};

// ---- the HTTP exchange, shared with tests ----

struct PostRequest {
  std::string url;  // "http://host[:port]/path" or "https://..."
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string proxy;  // "http://[user:password@]host[:port]"; empty: connect directly
};

struct Timeouts {
  int64_t connectNanos;
  int64_t handshakeNanos;
  int64_t totalNanos;
};

Result<Response> post(const PostRequest& request, const Timeouts& timeouts, const sync::SignalPtr& cancel,
                      iopool::IoPool* io = nullptr);

}  // namespace korvand::cmd::korvand_meta::usage_client
