/*
 * Encodes commands and feeds them to a store's state machine directly, so that a test can seed a
 * state, apply entries and compare encoded contents. Seeding and running draw on one index
 * counter, so indexes stay consecutive however the two are mixed.
 */
#include "meta/store/testing/machine.h"

#include <gtest/gtest.h>

#include "meta/testing/data.h"

namespace korvand::meta::store::testing {

std::string command(CommandType type, const google::protobuf::Message& payload, std::optional<uint32_t> version,
                    std::optional<Time> submitted) {
  auto bytes = internal::encodeCommand(type, version, payload);
  EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error().str());
  std::string out = bytes.value_or("");
  // The time is appended to the finished envelope, so encoding has to come first.
  if (submitted) internal::appendCommandTime(out, submitted->unixNanos());
  return out;
}

MachineFixture::MachineFixture(bool retentionAutoCreate) {
  Config config = NewConfig();
  config.Meta->RetentionAutoCreate = retentionAutoCreate;
  store = std::make_unique<Store>(config, "meta1:8091", "meta1:8089", nullptr);
}

void MachineFixture::seed(Data data) {
  data.Term = 1;
  data.Index = nextIndex++;
  auto bytes = data.MarshalBinary();
  ASSERT_TRUE(bytes.has_value());
  ASSERT_FALSE(store->fsm().restore(*bytes));
}

Error MachineFixture::run(const std::string& bytes) { return store->fsm().apply(term, nextIndex++, bytes); }

DataPtr MachineFixture::state() { return store->snapshot(); }

std::string contentOf(const Data& data) {
  Data copy = data.Clone();
  copy.Term = 0;
  // Term and index move with each entry, so two encodings compare equal only once both are zeroed.
  copy.Index = 0;
  return meta::testing::encode(copy);
}

}  // namespace korvand::meta::store::testing
