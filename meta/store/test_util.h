// Helpers for the store's tests: encoded commands, and a store driven
// straight through its state machine, without Raft.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "meta/data_test_util.h"
#include "meta/internal/envelope.h"
#include "meta/internal/meta.pb.h"
#include "meta/store/store.h"

namespace korvand::meta::store::testing {

using internal::CommandType;

// The envelope of `payload`, optionally with a version and a submission time.
inline std::string command(CommandType type, const google::protobuf::Message& payload,
                           std::optional<uint32_t> version = std::nullopt,
                           std::optional<Time> submitted = std::nullopt) {
  auto bytes = internal::encodeCommand(type, version, payload);
  EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error().str());
  std::string out = bytes.value_or("");
  if (submitted) internal::appendCommandTime(out, submitted->unixNanos());
  return out;
}

// A store that is never opened: entries go straight to its state machine,
// one index after the other.
class MachineFixture {
 public:
  explicit MachineFixture(bool retentionAutoCreate = true) {
    Config config = NewConfig();
    config.Meta->RetentionAutoCreate = retentionAutoCreate;
    store = std::make_unique<Store>(config, "meta1:8091", "meta1:8089", nullptr);
  }
  // Replaces the state, as a Raft snapshot would.
  void seed(Data data) {
    data.Term = 1;
    data.Index = nextIndex++;
    auto bytes = data.MarshalBinary();
    ASSERT_TRUE(bytes.has_value());
    ASSERT_FALSE(store->fsm().restore(*bytes));
  }
  Error run(const std::string& bytes) { return store->fsm().apply(term, nextIndex++, bytes); }
  DataPtr state() { return store->snapshot(); }

  std::unique_ptr<Store> store;
  uint64_t term = 2;
  uint64_t nextIndex = 2;
};

// The encoding of `data` as it would be at another index: what a refused
// command must leave behind.
inline std::string contentOf(const Data& data) {
  Data copy = data.Clone();
  copy.Term = 0;
  copy.Index = 0;
  return test::encode(copy);
}

}  // namespace korvand::meta::store::testing
