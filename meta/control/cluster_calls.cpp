// The control client's calls for cluster membership, data nodes, shards,
// leases, the cluster views and the metadata snapshot. Each is one request
// of the meta API wrapped in an attempt that the retry loop repeats; an
// attempt decodes into the call's own result, so a failed call can hand back
// what its last attempt read.
#include <algorithm>

#include "meta/control/client.h"
#include "pkg/jsonio/decoder.h"
#include "pkg/timeutil/duration.h"

namespace korvand::meta::control {

namespace {

// Marks a 206 answer as a failure, so that the retry loop asks again; callers see its text inside
// the timeout error if the answers stay partial.
inline const ErrorDef ErrPartialResponse{"partial response"};

// Reads the first JSON value of a body, as a streaming decoder would.
template <typename T>
Error decodeFirst(std::string_view body, T& out) {
  // Anything after the first value is ignored. A decoding failure is returned as a plain error, so
  // the retry loop treats it like any other failed attempt.
  return UnmarshalJSON(jsonio::firstValue(body), out);
}

bool serverError(const APIError& e) { return e.Code >= 500 && e.Code <= 599; }

bool succeeded(int status) { return status == 200 || status == 204; }

// The pairs only view their text, so callers keep converted numbers and flags in named strings
// that outlive this call.
httpx::Values form(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  httpx::Values values;
  for (const auto& [name, value] : pairs) values.add(name, value);
  return values;
}

std::string boolText(bool b) { return b ? "true" : "false"; }

// Keeps the first failure of a call, or success.
template <typename T>
Result<T> resultOf(Error err, T value) {
  // On failure the value is dropped, even if an attempt has filled part of it. Calls that must
  // hand back both return a struct instead.
  if (err) return fail(err);
  return value;
}

}  // namespace

Result<DataNode> Client::AddDataNode(std::string_view addr) const {
  // Checked before the retry loop, so a missing address fails at once and sends no request.
  if (addr.empty()) return fail(ErrTCPAddressMissing);
  DataNode node;
  const httpx::Values values = form({{"addr", addr}});
  Error err = retryWithBackoff([&]() -> Error {
    auto res = postForm("/add-data", values);
    if (!res) return res.error();
    if (res->status == 200) return decodeFirst(res->body, node);
    // A server error or a 403 ends the retries: a 503 returns after one attempt, while a 404 is
    // asked again until the timeout.
    return answerError(*res, [](const APIError& e) { return serverError(e) || e.Code == 403; });
  });
  return resultOf(err, std::move(node));
}

Result<MetaNode> Client::AddMetaNode(std::string_view httpAddr) const {
  if (httpAddr.empty()) return fail(ErrHTTPAddressMissing);
  MetaNode node;
  const httpx::Values values = form({{"addr", httpAddr}});
  Error err = retryWithBackoff([&]() -> Error {
    auto res = postForm("/join", values);
    if (!res) return res.error();
    if (res->status == 200) return decodeFirst(res->body, node);
    // Stricter than AddDataNode: any client or server error ends the retries, and a failed
    // connection is still tried again.
    return answerError(*res, [](const APIError& e) { return e.Code >= 400 && e.Code <= 599; });
  });
  return resultOf(err, std::move(node));
}

Error Client::LeaveCluster() const {
  return retryWithBackoff([&]() -> Error {
    auto res = doRequest("POST", "", "/leave", {}, "", std::nullopt);
    if (!res) return res.error();
    // Success needs no body here, so 200 and 204 count alike and whatever the body holds is not
    // read.
    if (succeeded(res->status)) return {};
    return answerError(*res);
  });
}

Result<control::Lease> Client::Lease(std::string_view name, int64_t nodeID) const {
  if (name.empty()) return fail(ErrLeaseNameMissing);
  control::Lease lease;
  const std::string id = std::to_string(nodeID);
  const httpx::Values query = form({{"name", name}, {"node_id", id}});
  Error err = retryWithBackoff([&]() -> Error {
    auto res = doRequest("GET", "", "/lease", query, kJSON, std::nullopt);
    if (!res) return res.error();
    if (res->status == 200) return decodeFirst(res->body, lease);
    // Returned as an ordinary error, so a held lease is asked for again until the timeout. The
    // conflict can still be recognized inside the timeout error.
    if (res->status == 409) return ErrLeaseConflict;
    return answerError(*res);
  });
  return resultOf(err, std::move(lease));
}

Result<std::string> Client::Ping(bool all) const {
  Node node;
  httpx::Values query;
  // The parameter is left out when not wanted, not sent as "false".
  if (all) query.set("all", "true");
  Error err = retryWithBackoff([&]() -> Error {
    auto res = doRequest("GET", "", "/ping", query, kJSON, std::nullopt);
    if (!res) return res.error();
    if (res->status == 200) return decodeFirst(res->body, node);
    return answerError(*res);
  });
  return resultOf(err, std::move(node.Addr));
}

Error Client::removeNodeByAddress(std::string_view path, std::string_view httpAddr, std::string_view tcpAddr,
                                  bool force) const {
  // The path selects both the name of the address parameter and the error for a missing address:
  // "/remove" takes httpAddr, and the data node path takes addr.
  const bool meta = path == "/remove";
  if (httpAddr.empty()) return meta ? ErrHTTPAddressMissing : ErrAddressMissing;
  const std::string forced = boolText(force);
  // The TCP address is sent even when empty, as it is for data nodes, whose form reads
  // "addr=h%3A1&force=false&tcpAddr=".
  const httpx::Values values =
      form({{meta ? "httpAddr" : "addr", httpAddr}, {"tcpAddr", tcpAddr}, {"force", forced}});
  return retryWithBackoff([&]() -> Error {
    auto res = postForm(path, values);
    if (!res) return res.error();
    if (succeeded(res->status)) return {};
    return answerError(*res);
  });
}

Error Client::RemoveDataNode(std::string_view addr, bool force) const {
  return removeNodeByAddress("/remove-data", addr, "", force);
}

Error Client::RemoveMetaNode(std::string_view httpAddr, std::string_view tcpAddr, bool force) const {
  return removeNodeByAddress("/remove", httpAddr, tcpAddr, force);
}

Result<Cluster> Client::ShowCluster() const {
  Cluster cluster;
  Error err = retryWithBackoff([&]() -> Error {
    auto res = doRequest("GET", "", "/show-cluster", {}, kJSON, std::nullopt);
    if (!res) return res.error();
    if (res->status == 200) return decodeFirst(res->body, cluster);
    // An empty cluster counts as a failure to be retried, so the caller learns of it only when the
    // timeout has passed.
    if (res->status == 204) return ErrEmptyCluster;
    return answerError(*res);
  });
  return resultOf(err, std::move(cluster));
}

Result<MetaNodeStatus> Client::Status(std::string_view httpAddr) const {
  MetaNodeStatus status;
  Error err = retryWithBackoff([&]() -> Error {
    // The request goes to the node given by the caller; the other calls here leave the host empty
    // and use the client's own address.
    auto res = doRequest("GET", httpAddr, "/status", {}, kJSON, std::nullopt);
    if (!res) return res.error();
    if (res->status == 200) return decodeFirst(res->body, status);
    return answerError(*res);
  });
  return resultOf(err, std::move(status));
}

Result<DataNode> Client::UpdateDataNode(std::string_view oldAddr, std::string_view newAddr) const {
  if (oldAddr.empty() || newAddr.empty()) return fail(ErrAddressMissing);
  DataNode node;
  const httpx::Values values = form({{"oldAddr", oldAddr}, {"newAddr", newAddr}});
  Error err = retryWithBackoff([&]() -> Error {
    auto res = postForm("/update-data", values);
    if (!res) return res.error();
    if (res->status == 200) return decodeFirst(res->body, node);
    // A missing parameter is answered with a message naming it "required".
    return answerError(*res, [](const APIError& e) {
      // The match is on the message, whatever the status: a 400 saying "newAddr required" ends the
      // retries, while a 400 with other text is tried again.
      return serverError(e) || e.Message.find("required") != std::string::npos;
    });
  });
  return resultOf(err, std::move(node));
}

Error Client::CopyShard(std::string_view src, std::string_view dest, uint64_t shardID) const {
  if (src.empty() || dest.empty()) return ErrAddressMissing;
  const std::string shard = std::to_string(shardID);
  const httpx::Values values = form({{"src", src}, {"dest", dest}, {"shard", shard}});
  return retryWithBackoff([&]() -> Error {
    auto res = postForm("/copy-shard", values);
    // Every failure is made fatal, a lost connection included, so the loop makes no second attempt
    // at starting the copy. Only 204 is a success; a 200 fails as well.
    if (!res) return FatalError{res.error()};
    if (res->status == 204) return {};
    return FatalError{answerError(*res)};
  });
}

Client::CopyShardStatusResult Client::CopyShardStatus() const {
  CopyShardStatusResult out;
  out.err = retryWithBackoff([&]() -> Error {
    auto res = doRequest("GET", "", "/copy-shard-status", {}, kJSON, std::nullopt);
    if (!res) return res.error();
    switch (res->status) {
      case 200:
        return decodeFirst(res->body, out.statuses);
      case 204:
        // Drops the list that an earlier partial answer may have left, since 204 says there is
        // nothing to report.
        out.statuses.clear();
        return {};
      case 206:
        // Some data node's tasks are missing: the list is kept, and asked again.
        if (Error err = decodeFirst(res->body, out.statuses)) return err;
        // If the answers stay partial until the timeout, the caller gets the error together with
        // the last list read.
        return ErrPartialResponse;
      default:
        return answerError(*res);
    }
  });
  return out;
}

Client::ShardsResult Client::ShowShards(bool verbose) const {
  ShardsResult out;
  httpx::Values query;
  if (verbose) query.set("verbose", "true");
  out.err = retryWithBackoff([&]() -> Error {
    auto res = doRequest("GET", "", "/show-shards", query, kJSON, std::nullopt);
    if (!res) return res.error();
    // Decodes straight into the result, so the shards stay available next to the error.
    if (res->status == 200) return decodeFirst(res->body, out.shards);
    return answerError(*res);
  });
  return out;
}

namespace {

// The shard calls whose only success is 204 and which are retried on
// anything else.
template <typename Post>
Error noContentCall(const Post& post) {
  auto res = post();
  if (!res) return res.error();
  // A 200 is a failure here, unlike in the calls that use succeeded().
  if (res->status == 204) return {};
  return answerError(*res);
}

}  // namespace

Error Client::KillCopyShard(std::string_view src, std::string_view dest, uint64_t shardID) const {
  if (src.empty() || dest.empty()) return ErrAddressMissing;
  const std::string shard = std::to_string(shardID);
  const httpx::Values values = form({{"src", src}, {"dest", dest}, {"shard", shard}});
  // The inner function sends the form, noContentCall judges the answer, and the outer one is what
  // the loop repeats. The form is built once and reused for each attempt.
  return retryWithBackoff([&] { return noContentCall([&] { return postForm("/kill-copy-shard", values); }); });
}

Error Client::RemoveShard(std::string_view src, uint64_t shardID) const {
  if (src.empty()) return ErrAddressMissing;
  const std::string shard = std::to_string(shardID);
  const httpx::Values values = form({{"src", src}, {"shard", shard}});
  return retryWithBackoff([&] { return noContentCall([&] { return postForm("/remove-shard", values); }); });
}

Error Client::TruncateShards(Duration delay) const {
  // The delay is turned into text once, from its count of nanoseconds, and sent without a range
  // check of its own.
  const std::string text = timeutil::formatDuration(delay.count());
  const httpx::Values values = form({{"delay", text}});
  return retryWithBackoff([&] { return noContentCall([&] { return postForm("/truncate-shards", values); }); });
}

Client::BytesResult Client::GetSnapshot() const {
  BytesResult out;
  const httpx::Values query = form({{"index", "0"}});
  out.err = retryWithBackoff([&]() -> Error {
    auto res = doRequest("GET", "", "/", query, kJSON, std::nullopt);
    if (!res) return res.error();
    // Taken before the status is looked at, so after a failure the caller finds the body of the
    // last answer here. A later attempt that gets no answer leaves it as it was.
    out.bytes = std::move(res->body);
    if (res->status == 200) return {};
    // A body without text would leave the text ending in its separator.
    if (out.bytes.find_first_not_of(" \t\r\n") == std::string::npos) {
      // For an empty 500 the text ends in "500 Internal Server Error"; with a body it would be
      // "500 - " followed by that body.
      return errorf("error fetching snapshot: {}", statusLine(res->status, res->reason));
    }
    return errorf("error fetching snapshot: {} - {}", res->status, out.bytes);
  });
  return out;
}

Client::BytesResult Client::RestoreMeta(const RestoreMetaOptions& options) const {
  BytesResult out;
  // Encoded once and kept outside the loop, because each attempt sends a view of this string.
  const std::string body = MarshalJSON(options);
  // Importing a large snapshot may take the meta node minutes.
  const Duration limit = std::max(requestLimit(), kLongRequestLimit);
  out.err = retryWithBackoff([&]() -> Error {
    auto res = doRequest("POST", "", "/restore-meta", {}, kJSON, std::string_view(body), limit);
    if (!res) return res.error();
    // The bytes are filled on success only, unlike in GetSnapshot, so an error answer's body
    // reaches the caller just through the error.
    if (res->status == 200) {
      out.bytes = std::move(res->body);
      return {};
    }
    // Only a 400 ends the retries; a 500 is sent again with the same body.
    return answerError(*res, [](const APIError& e) { return e.Code == 400; });
  });
  return out;
}

}  // namespace korvand::meta::control
