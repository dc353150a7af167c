// The control client's calls to a data node's HTTP service: its status
// record, and its anti-entropy service (the inconsistent shards, and the
// repair of one shard or its cancellation). They share the meta node's
// scheme, credentials and retries; only a disabled anti-entropy service
// ends the retries at once.
#include <charconv>

#include "meta/control/client.h"
#include "pkg/jsonio/decoder.h"

namespace korvand::meta::control {

std::vector<uint64_t> strsToUint64(const std::vector<std::string>& texts) {
  std::vector<uint64_t> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) {
    uint64_t v = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, v);
    // An entry that is not an unsigned decimal (a sign, letters, overflow,
    // nothing) is dropped without a word: a data node's odd ID must not
    // hide the others from the operator.
    if (text.empty() || ec != std::errc() || ptr != end) continue;
    out.push_back(v);
  }
  return out;
}

Result<control::DataNodeStatus> Client::DataNodeStatus(std::string_view httpAddr) const {
  if (httpAddr.empty()) return fail(Error::message("httpAddr is required"));
  control::DataNodeStatus status;
  Error err = retryWithBackoff([&]() -> Error {
    auto res = doRequest("GET", httpAddr, "/status", {}, kJSON, std::nullopt);
    if (!res) return res.error();
    if (res->status == 200) {
      status = {};
      return UnmarshalJSON(jsonio::firstValue(res->body), status);
    }
    return answerError(*res);
  });
  if (err) return fail(err);
  return status;
}

Result<EntropyStatus> Client::ShowEntropy() const {
  EntropyStatusBody body;
  Error err = retryWithBackoff([&]() -> Error {
    auto res = doRequest("GET", "", "/shard-repair/status", {}, kJSON, std::nullopt);
    if (!res) return res.error();
    if (res->status == 200) {
      body = {};
      return UnmarshalJSON(jsonio::firstValue(res->body), body);
    }
    if (res->status == 204) return ErrEmptyStatus;
    if (res->status == 501) return FatalError{ErrAntiEntropyDisabled};
    return answerError(*res);
  });
  if (err) return fail(err);
  EntropyStatus out;
  out.Shards = std::move(body.Shards);
  out.QueuedShards = strsToUint64(body.QueuedShards);
  out.ProcessingShards = strsToUint64(body.ProcessingShards);
  return out;
}

Error Client::entropyRequest(std::string_view path, std::string_view shardID) const {
  httpx::Values query;
  query.set("id", shardID);  // as the caller gave it; the node judges it
  return retryWithBackoff([&]() -> Error {
    auto res = doRequest("POST", "", path, query, kJSON, std::nullopt);
    if (!res) return res.error();
    if (res->status == 200 || res->status == 204) return {};
    if (res->status == 501) return FatalError{ErrAntiEntropyDisabled};
    return answerError(*res);
  });
}

Error Client::RepairEntropy(std::string_view shardID) const {
  return entropyRequest("/shard-repair/repair", shardID);
}

Error Client::CancelRepairEntropy(std::string_view shardID) const {
  return entropyRequest("/shard-repair/cancel-repair", shardID);
}

}  // namespace korvand::meta::control
