/*
 * Encodes metadata commands, posts them to a meta node's "/execute" and decodes the envelope that
 * comes back. There are two ways to post: executeOn goes through a MetaProcess, whose client
 * leaves redirects alone, and follows them itself, while postCommand has a client of its own and
 * leaves redirects to that. Both look past HTTP status 200 at the error inside the response, since
 * a command can be answered and still have failed. databasesOn reads the metadata back, so that a
 * test can compare it with what was acknowledged.
 */
#include "tests/daemon/testing/meta_commands.h"

#include <gtest/gtest.h>

#include <chrono>

#include "meta/internal/meta.pb.h"
#include "pkg/httpx/client.h"

namespace korvand::daemon_test {

std::string createDatabase(const std::string& name) {
  pinternal::CreateDatabaseCommand payload;
  payload.set_name(name);
  auto bytes = meta::internal::encodeCommand(meta::internal::CommandType::CreateDatabaseCommand, std::nullopt, payload);
  // EXPECT marks the test as failed but lets it run on, so a failed encoding still returns, as an
  // empty string.
  EXPECT_TRUE(bytes) << bytes.error().text();
  return bytes.value_or("");
}

std::string dropDatabase(const std::string& name) {
  pinternal::DropDatabaseCommand payload;
  payload.set_name(name);
  auto bytes = meta::internal::encodeCommand(meta::internal::CommandType::DropDatabaseCommand, std::nullopt, payload);
  EXPECT_TRUE(bytes) << bytes.error().text();
  return bytes.value_or("");
}

std::optional<std::set<std::string>> databasesOn(MetaProcess& node) {
  Answer answer = node.get("/?index=1");
  if (answer.status != 200) return std::nullopt;
  meta::Data data;
  // UnmarshalBinary returns an Error, which is true on failure: undecodable metadata gives
  // nullopt, not an empty set.
  if (data.UnmarshalBinary(answer.body)) return std::nullopt;
  std::set<std::string> names;
  for (const auto& db : data.Databases) names.insert(db.Name);
  return names;
}

CommandAnswer executeOn(MetaProcess& via, std::string host, const std::string& command) {
  // Three posts allow two redirects; a third 307 ends the loop with status 0, which never counts
  // as acknowledged.
  for (int hop = 0; hop < 3; ++hop) {
    Answer answer = via.call("POST", "/execute", command, "application/octet-stream", host);
    if (answer.status == 307) {
      auto at = answer.location.find("://");
      if (at == std::string::npos) return {answer.status, "redirect without a host"};
      host = answer.location.substr(at + 3, answer.location.find('/', at + 3) - at - 3);
      continue;
    }
    // When no HTTP answer came, the status is 0 and the body empty, so the text comes from
    // `error`.
    if (answer.status != 200) return {answer.status, answer.body + answer.error};
    auto response = meta::internal::decodeResponse(answer.body);
    if (!response) return {answer.status, "undecodable answer"};
    return {answer.status, response->Error};
  }
  return {0, "too many redirects"};
}

bool execute(MetaProcess& via, std::string host, const std::string& command) {
  return executeOn(via, std::move(host), command).acknowledged();
}

Result<std::string> postCommand(const std::string& metaHTTP, std::string command, const std::string& bearer) {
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
  // The host is taken from the URL in the response; if that does not parse, the address first
  // asked is returned.
  return url ? url->host : metaHTTP;
}

Result<std::string> execute(const std::string& metaHTTP, meta::internal::CommandType type,
                            const google::protobuf::Message& payload) {
  auto bytes = meta::internal::encodeCommand(type, std::nullopt, payload);
  if (!bytes) return fail(bytes.error());
  return postCommand(metaHTTP, std::move(*bytes));
}

Error setData(const std::string& metaHTTP, const meta::Data& data) {
  auto bytes = data.MarshalBinary();
  if (!bytes) return bytes.error();
  // The metadata is wrapped twice: its own binary form becomes a field of the payload, which then
  // goes into the command envelope.
  pinternal::SetDataCommand payload;
  payload.set_data(*bytes);
  auto command = meta::internal::encodeCommand(meta::internal::CommandType::SetDataCommand, 2, payload);
  if (!command) return command.error();
  auto leader = postCommand(metaHTTP, std::move(*command));
  return leader ? Error{} : leader.error();
}

}  // namespace korvand::daemon_test
