// The table of command cases that the command-handler tests share: the
// state before, the command, and the state after or the exact error. A
// refused command must leave the content of the published state as it was
// while its index moves on to the command's entry.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "meta/data_test_util.h"
#include "meta/store/test_util.h"
#include "services/meta/data.h"

namespace korvand::meta::store::command_cases {

namespace sm = services::meta;
using internal::CommandType;
using meta::test::addGroup;
using meta::test::at;
using meta::test::withDataNodes;
using testing::command;
using testing::contentOf;
using testing::MachineFixture;

constexpr sm::Nanos kHour = sm::kHour;
constexpr sm::Nanos kDay = sm::kDay;

// The aggregate is filled in field order, so a case that should succeed but has its own check must
// still give an empty error before it.
struct Case {
  std::string name;
  std::function<Data()> before;
  std::string command;
  std::string error;  // empty: the command succeeds
  // The do-nothing default lets runCases call this without testing for an empty function.
  std::function<void(const Data&)> after = [](const Data&) {};
  bool autoCreate = true;
};

// Each case gets its own MachineFixture, so no state carries over from one row to the next. The
// checks are non-fatal EXPECTs, and the trace puts the case name in their failure messages.
inline void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MachineFixture machine(c.autoCreate);
    machine.seed(c.before());
    DataPtr before = machine.state();
    // Read before run, because the published Index is expected to equal the value nextIndex had
    // before the command.
    uint64_t index = machine.nextIndex;
    Error err = machine.run(c.command);
    EXPECT_EQ(err.str(), c.error);
    DataPtr after = machine.state();
    EXPECT_EQ(after->Index, index);
    EXPECT_EQ(after->Term, machine.term);
    // Compares addresses, not contents: even a refused command must publish a new Data object
    // instead of changing the old one in place.
    EXPECT_NE(before.get(), after.get());
    if (!c.error.empty()) {
      EXPECT_EQ(contentOf(*after), contentOf(*before));
    }
    // Runs for refused commands too, after the content comparison.
    c.after(*after);
  }
}

inline Data empty() { return Data{}; }

inline Data withDatabase() {
  Data d = withDataNodes(1);
  EXPECT_FALSE(d.base().CreateDatabase("db"));
  return d;
}

// "db" with the default policy "autogen" (1 replica, forever) and "rp1"
// (1 replica, 1 day).
inline Data withPolicies() {
  Data d = withDatabase();
  // The numbers are replicas, duration and shard group duration: here 1 replica, 0 for no expiry,
  // and 7-day shard groups.
  sm::RetentionPolicyInfo autogen{"autogen", 1, 0, 7 * kDay, {}, {}};
  sm::RetentionPolicyInfo rp1{"rp1", 1, kDay, kHour, {}, {}};
  EXPECT_FALSE(d.base().CreateRetentionPolicy("db", &autogen, true));
  EXPECT_FALSE(d.base().CreateRetentionPolicy("db", &rp1, false));
  return d;
}

// An empty optional means the setting is not given, which differs from an explicit 0. A
// marshalling failure is not turned into a test message here; value() is called directly on the
// result.
inline std::string specBytes(std::string name, std::optional<int64_t> replicaN, std::optional<sm::Nanos> duration,
                      sm::Nanos shardGroupDuration = 0) {
  sm::RetentionPolicySpec spec{std::move(name), replicaN, duration, shardGroupDuration};
  return spec.MarshalBinary().value();
}

inline std::string createDatabase(const std::string& name, std::string spec = "") {
  pinternal::CreateDatabaseCommand p;
  p.set_name(name);
  // An empty spec leaves the field unset, so the command carries no policy at all; createPolicy
  // sets its field even when the spec is empty.
  if (!spec.empty()) p.set_retentionpolicy(spec);
  return command(CommandType::CreateDatabaseCommand, p);
}

inline std::string createPolicy(const std::string& spec, bool makeDefault = false, const std::string& db = "db") {
  pinternal::CreateRetentionPolicyCommand p;
  p.set_database(db);
  p.set_retentionpolicy(spec);
  p.set_makedefault(makeDefault);
  return command(CommandType::CreateRetentionPolicyCommand, p);
}

// The result is a reference reached through d, so keep d alive while using it. A failed lookup
// records a non-fatal failure and returns the static empty policy, so the caller carries on and
// its later checks may fail as well.
inline const sm::RetentionPolicyInfo& policy(const Data& d, const std::string& name, const std::string& db = "db") {
  static const sm::RetentionPolicyInfo none;
  const DatabaseInfo* info = d.Database(db);
  if (info == nullptr) {
    ADD_FAILURE() << "no database " << db;
    return none;
  }
  const sm::RetentionPolicyInfo* rp = info->RetentionPolicy(name);
  if (rp == nullptr) {
    ADD_FAILURE() << "no policy " << name;
    return none;
  }
  return *rp;
}

}  // namespace korvand::meta::store::command_cases
