// StoreFSM: the store as Raft's state machine. Raft calls it on its own
// thread, one call at a time. It shares the store's fields: the published
// state, the change signal and the lock that guards them.
#pragma once

#include <string_view>

#include "meta/consensus/state.h"
#include "pkg/errors/errors.h"

namespace korvand::meta::store {

class Store;

class StoreFSM final : public consensus::RaftStateMachine {
 public:
  explicit StoreFSM(Store& store) : store_(store) {}

  // Applies one committed entry: the handler's verdict is returned, and in
  // every case a state stamped with the entry's term and index is
  // published. An entry that cannot be applied at all stops the process.
  Error apply(uint64_t term, uint64_t index, std::string_view data) override;
  // The published state, encoded later off the Raft thread (once per state).
  Result<SnapshotEncoder> snapshot() override;
  Error restore(std::string_view data) override;

 private:
  Store& store_;
};

// The message a log entry is refused with (the entry's bytes in lower-case
// hexadecimal), for the process to stop with.
std::string undecodableEntryMessage(std::string_view data);
std::string unappliableEntryMessage(int32_t type, std::string_view data);

}  // namespace korvand::meta::store
