// Commands for the tests that write to several korvand-meta processes, and
// a command executed through the leader.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "meta/internal/envelope.h"
#include "meta/internal/meta.pb.h"
#include "tests/daemon/meta_cluster.h"
#include "tests/daemon/meta_process.h"

namespace korvand::daemon_test {

using meta::internal::CommandType;

inline std::string createDatabase(const std::string& name) {
  pinternal::CreateDatabaseCommand payload;
  payload.set_name(name);
  auto bytes = meta::internal::encodeCommand(CommandType::CreateDatabaseCommand, std::nullopt, payload);
  EXPECT_TRUE(bytes) << bytes.error().text();
  return bytes.value_or("");
}

inline std::string dropDatabase(const std::string& name) {
  pinternal::DropDatabaseCommand payload;
  payload.set_name(name);
  auto bytes = meta::internal::encodeCommand(CommandType::DropDatabaseCommand, std::nullopt, payload);
  EXPECT_TRUE(bytes) << bytes.error().text();
  return bytes.value_or("");
}

// Posts one command to `host`, following a redirect to the leader once.
// True when the leader acknowledged it.
inline bool execute(MetaProcess& via, std::string host, const std::string& command) {
  for (int hop = 0; hop < 3; ++hop) {
    Answer answer = via.call("POST", "/execute", command, "application/octet-stream", host);
    if (answer.status == 307) {
      auto at = answer.location.find("://");
      if (at == std::string::npos) return false;
      host = answer.location.substr(at + 3, answer.location.find('/', at + 3) - at - 3);
      continue;
    }
    if (answer.status != 200) return false;
    auto response = meta::internal::decodeResponse(answer.body);
    return response && response->Error.empty();
  }
  return false;
}

}  // namespace korvand::daemon_test
