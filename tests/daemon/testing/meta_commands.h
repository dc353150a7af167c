// Commands posted to a korvand-meta process and the metadata read back from
// it, for the process-level tests: a write counts as acknowledged only when
// the leader answered it without an error.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "meta/data.h"
#include "meta/internal/envelope.h"
#include "pkg/errors/errors.h"
#include "tests/daemon/testing/meta_process.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace korvand::daemon_test {

std::string createDatabase(const std::string& name);

std::string dropDatabase(const std::string& name);

// The databases in a node's current metadata (its long-poll answer for
// index 1, which comes at once once the node has applied past it).
std::optional<std::set<std::string>> databasesOn(MetaProcess& node);

// What the node answered a command: the HTTP status and the command's own
// error text (empty when it was applied without one).
struct CommandAnswer {
  int status = 0;
  std::string error;
  bool acknowledged() const { return status == 200 && error.empty(); }
};

// Posts one command to `host`, following a redirect to the leader twice at
// most.
CommandAnswer executeOn(MetaProcess& via, std::string host, const std::string& command);

bool execute(MetaProcess& via, std::string host, const std::string& command);

// Posts one encoded command to the command endpoint of the meta node at
// `metaHTTP`, following the redirect to the leader, with `bearer` as the
// token when it is not empty. Fails unless the leader applied the command
// without an error; on success, tells where the leader answered.
Result<std::string> postCommand(const std::string& metaHTTP, std::string command, const std::string& bearer = "");

// One command of `type` with `payload`, posted as postCommand does.
Result<std::string> execute(const std::string& metaHTTP, meta::internal::CommandType type,
                            const google::protobuf::Message& payload);

// Replaces the whole metadata of the cluster, as one replicated command.
Error setData(const std::string& metaHTTP, const meta::Data& data);

}  // namespace korvand::daemon_test
