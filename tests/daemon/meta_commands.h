// Commands posted to a korvand-meta process and the metadata read back from
// it, for the process-level tests: a write counts as acknowledged only when
// the leader answered it without an error.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "meta/data.h"
#include "meta/internal/envelope.h"
#include "meta/internal/meta.pb.h"
#include "pkg/httpx/client.h"
#include "tests/daemon/meta_process.h"

namespace korvand::daemon_test {

inline std::string createDatabase(const std::string& name) {
  pinternal::CreateDatabaseCommand payload;
  payload.set_name(name);
  auto bytes = meta::internal::encodeCommand(meta::internal::CommandType::CreateDatabaseCommand, std::nullopt, payload);
  EXPECT_TRUE(bytes) << bytes.error().text();
  return bytes.value_or("");
}

inline std::string dropDatabase(const std::string& name) {
  pinternal::DropDatabaseCommand payload;
  payload.set_name(name);
  auto bytes = meta::internal::encodeCommand(meta::internal::CommandType::DropDatabaseCommand, std::nullopt, payload);
  EXPECT_TRUE(bytes) << bytes.error().text();
  return bytes.value_or("");
}

// The databases in a node's current metadata (its long-poll answer for
// index 1, which comes at once once the node has applied past it).
inline std::optional<std::set<std::string>> databasesOn(MetaProcess& node) {
  Answer answer = node.get("/?index=1");
  if (answer.status != 200) return std::nullopt;
  meta::Data data;
  if (data.UnmarshalBinary(answer.body)) return std::nullopt;
  std::set<std::string> names;
  for (const auto& db : data.Databases) names.insert(db.Name);
  return names;
}

// What the node answered a command: the HTTP status and the command's own
// error text (empty when it was applied without one).
struct CommandAnswer {
  int status = 0;
  std::string error;
  bool acknowledged() const { return status == 200 && error.empty(); }
};

// Posts one command to `host`, following a redirect to the leader twice at
// most.
inline CommandAnswer executeOn(MetaProcess& via, std::string host, const std::string& command) {
  for (int hop = 0; hop < 3; ++hop) {
    Answer answer = via.call("POST", "/execute", command, "application/octet-stream", host);
    if (answer.status == 307) {
      auto at = answer.location.find("://");
      if (at == std::string::npos) return {answer.status, "redirect without a host"};
      host = answer.location.substr(at + 3, answer.location.find('/', at + 3) - at - 3);
      continue;
    }
    if (answer.status != 200) return {answer.status, answer.body + answer.error};
    auto response = meta::internal::decodeResponse(answer.body);
    if (!response) return {answer.status, "undecodable answer"};
    return {answer.status, response->Error};
  }
  return {0, "too many redirects"};
}

inline bool execute(MetaProcess& via, std::string host, const std::string& command) {
  return executeOn(via, std::move(host), command).acknowledged();
}

// Posts one encoded command to the command endpoint of the meta node at
// `metaHTTP`, following the redirect to the leader, with `bearer` as the
// token when it is not empty. Fails unless the leader applied the command
// without an error; on success, tells where the leader answered.
inline Result<std::string> postCommand(const std::string& metaHTTP, std::string command,
                                       const std::string& bearer = "") {
  httpx::ClientOptions options;
  options.timeout = std::chrono::seconds(10);
  httpx::Client client(options);
  httpx::ClientRequest req;
  req.method = "POST";
  req.url = "http://" + metaHTTP + "/execute";
  req.header.set("Content-Type", "application/octet-stream");
  if (!bearer.empty()) req.header.set("Authorization", "Bearer " + bearer);
  req.body = std::move(command);
  auto res = client.send(req);
  if (!res) return fail(res.error());
  if (res->status != 200) return fail(errorf("execute: {} {}", res->status, res->body));
  auto response = meta::internal::decodeResponse(res->body);
  if (!response) return fail(response.error());
  if (!response->Error.empty()) return fail(Error::message(response->Error));
  auto url = httpx::parseURL(res->url);
  return url ? url->host : metaHTTP;
}

// One command of `type` with `payload`, posted as postCommand does.
inline Result<std::string> execute(const std::string& metaHTTP, meta::internal::CommandType type,
                                   const google::protobuf::Message& payload) {
  auto bytes = meta::internal::encodeCommand(type, std::nullopt, payload);
  if (!bytes) return fail(bytes.error());
  return postCommand(metaHTTP, std::move(*bytes));
}

// Replaces the whole metadata of the cluster, as one replicated command.
inline Error setData(const std::string& metaHTTP, const meta::Data& data) {
  auto bytes = data.MarshalBinary();
  if (!bytes) return bytes.error();
  pinternal::SetDataCommand payload;
  payload.set_data(*bytes);
  auto command = meta::internal::encodeCommand(meta::internal::CommandType::SetDataCommand, 2, payload);
  if (!command) return command.error();
  auto leader = postCommand(metaHTTP, std::move(*command));
  return leader ? Error{} : leader.error();
}

}  // namespace korvand::daemon_test
