// Client: the control client through which the control tool drives a
// cluster. Every call of the meta node's HTTP control API goes through one
// request layer: it addresses the meta node, adds the fixed headers and
// fresh credentials, replays a request with a body when a follower
// redirects it to the leader with 307, decodes JSON error answers, and
// retries a failed call with growing waits until an overall deadline. The
// client also owns the RPC connection pool, on a small I/O pool of its own,
// through which it reaches data nodes; both are built on the first call to a
// data node, so that a client that never reaches one starts no thread for
// them.
//
// A Client is built by NewClient and not changed afterwards; its calls are
// safe from several threads at once. No request waits forever: connecting
// and the response header are bounded by the `WithTimeout` value, or 30 s
// without one, and a body may stall for no longer than that.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.h"
#include "meta/control/access_records.h"
#include "meta/control/control.h"
#include "meta/control/errors.h"
#include "meta/control/permission.h"
#include "meta/control/shard_transfer.h"
#include "pkg/errors/errors.h"
#include "pkg/httpx/client.h"
#include "pkg/tlsconfig/tlsconfig.h"

namespace korvand::iopool {
class IoPool;
}
namespace korvand::rpc {
class ConnPool;
}
namespace korvand::stream {
class Sink;
class Source;
}

namespace korvand::meta::control {

using Duration = std::chrono::nanoseconds;

// How requests are authenticated. Any other value behaves as None.
enum class AuthType : int { None = 0, Basic = 1, JWT = 2 };

inline constexpr Duration kDefaultTimeout = std::chrono::seconds(10);
// The bound on connecting and on the response header when no `WithTimeout`
// was given: above the meta node's own 10 s waits for a leader or a commit.
inline constexpr Duration kDefaultRequestLimit = std::chrono::seconds(30);
// The bound of the requests a meta node may take minutes to answer (the
// metadata restore, an LDAP verification).
inline constexpr Duration kLongRequestLimit = std::chrono::minutes(5);

// What one HTTP answer may cost: a body over `maxBytes` is refused, and one
// that brings fewer than `minBytes` in any `window` of reading it fails, so
// that neither a huge answer nor one that trickles holds the tool forever.
// A body is held whole, in a buffer no larger than `maxBytes`, so that an
// answer that never ends costs about `maxBytes` before it is refused.
struct ReplyLimits {
  uint64_t maxBytes = uint64_t{256} << 20;
  uint64_t minBytes = uint64_t{64} << 10;
  Duration window = std::chrono::seconds(60);
};

class Client;

namespace detail {
// The credentials, shared with the redirect hook so that it signs each hop
// without holding the client.
struct ClientAuth {
  AuthType type = AuthType::None;
  std::string username;  // also the user named in bearer tokens
  std::string password;
  std::string secret;  // signs bearer tokens
};

// Whether a redirect from `fromURL` to `location` may be followed: only to
// an absolute http or https URL, and never from https to http.
Error checkRedirectTarget(std::string_view fromURL, std::string_view location);
}  // namespace detail

// Changes a Client under construction; NewClient applies them in order.
using ClientOption = std::function<void(Client&)>;

ClientOption UseAuth(AuthType authType, std::string username, std::string password, std::string secret);
// HTTPS towards the meta node and TLS towards data nodes when `useTLS`, with
// the cipher suites and versions of `configuration` (defaults when none),
// verifying certificates against the system's roots unless `skip`.
ClientOption WithTLS(std::optional<tlsconfig::Settings> configuration, bool useTLS, bool skip);
// The overall deadline of one retried call (default 10 s); the longest wait
// between two attempts becomes a third of it. A positive `d` also bounds
// connecting and the response header of each request.
ClientOption WithTimeout(Duration d);
// A missing logger is a programming error: the program stops.
ClientOption WithOutputLogger(std::optional<logger::Logger> logger);
ClientOption WithErrorLogger(std::optional<logger::Logger> logger);

class Client {
 public:
  ~Client();  // closes
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  // Closes the RPC pool's connections and ends its reaper. A data-node call
  // after it fails as the closed pool refuses it.
  void Close();
  // A bearer token valid for `d`, without the "Bearer " prefix. Only with
  // jwt authentication and a shared secret.
  Result<std::string> Token(Duration d) const;

  // ---- cluster, node and shard calls ----
  Result<DataNode> AddDataNode(std::string_view addr) const;
  Result<MetaNode> AddMetaNode(std::string_view httpAddr) const;
  Error LeaveCluster() const;
  // The record types whose names the calls share are written qualified here.
  Result<control::Lease> Lease(std::string_view name, int64_t nodeID) const;
  // The "addr" of the node that answered.
  Result<std::string> Ping(bool all) const;
  Error RemoveDataNode(std::string_view addr, bool force) const;
  Error RemoveMetaNode(std::string_view httpAddr, std::string_view tcpAddr, bool force) const;
  Result<Cluster> ShowCluster() const;
  // Asks `httpAddr`, or the bound meta node when it is empty.
  Result<MetaNodeStatus> Status(std::string_view httpAddr) const;
  Result<DataNode> UpdateDataNode(std::string_view oldAddr, std::string_view newAddr) const;
  // One attempt only: a copy is not repeated on a guess.
  Error CopyShard(std::string_view src, std::string_view dest, uint64_t shardID) const;
  Error KillCopyShard(std::string_view src, std::string_view dest, uint64_t shardID) const;
  Error RemoveShard(std::string_view src, uint64_t shardID) const;
  Error TruncateShards(Duration delay) const;

  // These four hand back what their last attempt decoded or read also when
  // they fail, beside the error (none on success).
  struct CopyShardStatusResult {
    std::vector<control::CopyShardStatus> statuses;
    Error err;
  };
  CopyShardStatusResult CopyShardStatus() const;
  struct ShardsResult {
    std::vector<Shard> shards;
    Error err;
  };
  ShardsResult ShowShards(bool verbose) const;
  struct BytesResult {
    std::string bytes;
    Error err;
  };
  // The encoded cluster metadata snapshot.
  BytesResult GetSnapshot() const;
  // The cluster's encoded metadata after the import.
  BytesResult RestoreMeta(const RestoreMetaOptions& options) const;

  // ---- users, access rules and LDAP ----
  // Retried until the overall deadline.
  Result<std::vector<User>> Users(std::string_view name) const;
  Error SetLDAPConfig(std::string_view toml) const;
  Result<std::string> GetLDAPConfig() const;
  Error LDAPCachePurge() const;
  // One request each. "config" is sent only when `toml` is not empty, the
  // credentials only as a pair; the answer is the node's verification log.
  Result<std::string> LDAPVerify(std::string_view toml, std::string_view username, std::string_view password) const;
  Error StartLDAPCacheWarm() const;
  Error CancelLDAPCacheWarm() const;
  Result<std::string> LDAPCacheWarmStatus() const;
  // One request each; an error answer fails with its status line ("404 Not
  // Found"). Update and delete address the rule by its ID.
  Result<control::ACL> ACL() const;
  Result<std::vector<Restriction>> Restrictions() const;
  Result<Restriction> CreateRestriction(const Restriction& restriction) const;
  Result<Restriction> UpdateRestriction(const Restriction& restriction) const;
  Error DeleteRestriction(const Restriction& restriction) const;
  Result<std::vector<Grant>> Grants() const;
  Result<Grant> CreateGrant(const Grant& grant) const;
  Result<Grant> UpdateGrant(const Grant& grant) const;
  Error DeleteGrant(const Grant& grant) const;

  // ---- data nodes' HTTP service ----
  // The status record of the data node at `httpAddr`.
  Result<control::DataNodeStatus> DataNodeStatus(std::string_view httpAddr) const;
  // The anti-entropy service of the data node the client is bound to.
  Result<EntropyStatus> ShowEntropy() const;
  Error RepairEntropy(std::string_view shardID) const;
  Error CancelRepairEntropy(std::string_view shardID) const;

  // ---- shard transfer with data nodes, at their cluster TCP address ----
  Result<control::ShardStatus> ShardStatus(std::string_view addr, uint64_t shardID) const;
  // Has the node snapshot the shard (retried until the overall deadline),
  // then streams the archive into `sink` as the node sends it.
  Error BackupShard(std::string_view addr, uint64_t shardID, stream::Sink& sink) const;
  // Sends exactly `size` bytes of `source`, which must end there, as the
  // shard's content. Only the calling thread touches `source`.
  Error RestoreShard(std::string_view addr, std::string_view database, std::string_view policy, uint64_t shardID,
                     uint64_t size, stream::Source& source) const;

 private:
  friend struct ClientTestPeer;  // reaches the request layer in tests
  friend struct ShardTransferTestPeer;  // shortens the transfer limits in tests
  friend struct ReplyLimitsTestPeer;    // and those of HTTP answers
  friend Client NewClient(std::string addr, std::vector<ClientOption> options);
  friend ClientOption UseAuth(AuthType, std::string, std::string, std::string);
  friend ClientOption WithTLS(std::optional<tlsconfig::Settings>, bool, bool);
  friend ClientOption WithTimeout(Duration);
  friend ClientOption WithOutputLogger(std::optional<logger::Logger>);
  friend ClientOption WithErrorLogger(std::optional<logger::Logger>);

  Client() = default;

  // ---- the request layer ----
  // What the calls ask for and send: JSON.
  static constexpr std::string_view kJSON = "application/json";
  // Sends one request to `host` (empty: the bound meta node) and returns its
  // answer, whatever its status, once it is not a 307. With a body, a 307 is
  // replayed to its "Location" with the same bytes and fresh credentials, up
  // to 6 times; without one the HTTP client follows redirects itself through
  // the hook. An empty `query` adds no "?". `limit` bounds connecting, the
  // response header and each stall of the body; zero means the client's.
  Result<httpx::ClientResponse> doRequest(std::string_view method, std::string_view host, std::string_view path,
                                          const httpx::Values& query, std::string_view contentType,
                                          std::optional<std::string_view> body, Duration limit = Duration{0}) const;
  Result<httpx::ClientResponse> postForm(std::string_view path, const httpx::Values& values) const;
  // Runs `attempt` until it succeeds, returns a FatalError (returned as it
  // is), or the overall deadline passes (a TimeoutError around the last
  // error). The deadline is tested between attempts only.
  Error retryWithBackoff(const std::function<Error()>& attempt) const;
  Error setAuth(httpx::Header& header) const;
  // The shared call of RemoveDataNode ("/remove-data") and RemoveMetaNode
  // ("/remove").
  Error removeNodeByAddress(std::string_view path, std::string_view httpAddr, std::string_view tcpAddr,
                            bool force) const;
  // The single-request ACL calls with a JSON body (create and update).
  template <typename T>
  Result<T> sendRule(std::string_view method, std::string_view path, const T& rule) const;
  Error deleteRule(std::string_view path) const;
  Error entropyRequest(std::string_view path, std::string_view shardID) const;
  // Builds the HTTP client with the redirect hook, from the settings the
  // options left.
  void setRedirectClient();
  Duration requestLimit() const;
  // The RPC pool to data nodes, built on the first call.
  rpc::ConnPool& dataNodePool() const;

  std::optional<httpx::Client> client_;
  struct DataNodePool;
  std::unique_ptr<DataNodePool> dataNodes_;
  std::string metaBind_;  // host:port of the meta node's HTTP API
  bool useTLS_ = false;
  std::optional<tlsconfig::Settings> tls_;  // set only with useTLS_
  bool skipTLS_ = false;
  Duration timeout_ = kDefaultTimeout;
  Duration backoffCap_ = kDefaultTimeout / 3;
  Duration responseHeaderTimeout_{0};  // set by WithTimeout; zero: kDefaultRequestLimit
  std::shared_ptr<detail::ClientAuth> auth_ = std::make_shared<detail::ClientAuth>();
  logger::Logger outputLogger_ = logger::Logger::nop();  // the client itself writes nothing to it
  logger::Logger errorLogger_ = logger::Logger::nop();   // receives the retry messages
  ShardTransferLimits transferLimits_{};
  ReplyLimits replyLimits_{};
};

// The texts that parse as unsigned 64-bit decimals, in input order.
std::vector<uint64_t> strsToUint64(const std::vector<std::string>& texts);

// `addr` is the meta node's HTTP address (host:port). Never fails.
Client NewClient(std::string addr, std::vector<ClientOption> options = {});

// A bearer token for `username` valid for `d`, signed with `secret`, without
// the "Bearer " prefix: what Client::Token gives for these credentials,
// without a client. Only with jwt authentication and a secret.
Result<std::string> NewToken(AuthType type, const std::string& username, const std::string& secret, Duration d);

// The `APIError` of an error answer: the first JSON value of `body` read as
// an object with "error", and `statusCode`. An empty body gives an empty
// message; a body that is not such JSON gives the decoder's error instead.
Result<APIError> errorFromResponse(std::string_view body, int statusCode);

// The error of an answer that is not the call's success, as every call
// reports it: the `APIError` of its body, whose message, when the body gives
// none (an empty body, an error object without one), is the status line as
// received ("400 Bad Request"), so that no failure reads empty; a
// `FatalError` around it when `fatal` holds for the error as the body gave
// it. A body that cannot be read gives the decoder's error, never fatal.
Error answerError(const httpx::ClientResponse& res, const std::function<bool(const APIError&)>& fatal = {});

}  // namespace korvand::meta::control
