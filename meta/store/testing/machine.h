// Helpers for the store's tests: encoded commands, and a store driven
// straight through its state machine, without Raft.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "meta/internal/envelope.h"
#include "meta/store/store.h"

namespace google::protobuf {
class Message;
}

namespace korvand::meta::store::testing {

using internal::CommandType;

// The envelope of `payload`, optionally with a version and a submission
// time; an encoding failure fails the test and gives no bytes.
std::string command(CommandType type, const google::protobuf::Message& payload,
                    std::optional<uint32_t> version = std::nullopt, std::optional<Time> submitted = std::nullopt);

// A store that is never opened: entries go straight to its state machine,
// one index after the other.
class MachineFixture {
 public:
  explicit MachineFixture(bool retentionAutoCreate = true);
  // Replaces the state, as a Raft snapshot would.
  void seed(Data data);
  Error run(const std::string& bytes);
  DataPtr state();

  std::unique_ptr<Store> store;
  uint64_t term = 2;
  uint64_t nextIndex = 2;
};

// The encoding of `data` as it would be at another index: what a refused
// command must leave behind.
std::string contentOf(const Data& data);

}  // namespace korvand::meta::store::testing
