// The table of command cases that the command-handler tests share: the
// state before, the command, and the state after or the exact error. A
// refused command must leave the content of the published state as it was
// while its index moves on to the command's entry.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "meta/store/testing/machine.h"
#include "meta/testing/data.h"
#include "services/meta/data.h"

namespace korvand::meta::store::testing {

namespace sm = services::meta;
using internal::CommandType;
using meta::testing::addGroup;
using meta::testing::at;
using meta::testing::withDataNodes;
using testing::command;
using testing::contentOf;
using testing::MachineFixture;

constexpr sm::Nanos kHour = sm::kHour;
constexpr sm::Nanos kDay = sm::kDay;

struct Case {
  std::string name;
  std::function<Data()> before;
  std::string command;
  std::string error;  // empty: the command succeeds
  std::function<void(const Data&)> after = [](const Data&) {};
  bool autoCreate = true;
};

// Runs each case on a fresh state machine seeded with its state before.
void runCases(const std::vector<Case>& cases);

Data empty();
// One data node and the database "db" without policies.
Data withDatabase();
// "db" with the default policy "autogen" (1 replica, forever) and "rp1"
// (1 replica, 1 day).
Data withPolicies();

// The encoded retention-policy spec that a create command carries.
std::string specBytes(std::string name, std::optional<int64_t> replicaN, std::optional<sm::Nanos> duration,
                      sm::Nanos shardGroupDuration = 0);
std::string createDatabase(const std::string& name, std::string spec = "");
std::string createPolicy(const std::string& spec, bool makeDefault = false, const std::string& db = "db");
// The policy `name` of `db`; a missing one fails the test.
const sm::RetentionPolicyInfo& policy(const Data& d, const std::string& name, const std::string& db = "db");

}  // namespace korvand::meta::store::testing
