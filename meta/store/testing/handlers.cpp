/*
 * Runs command cases against a state machine without Raft and builds the states and encoded
 * commands they start from. Each case gets its own machine, is seeded, runs one command and has
 * the published state compared before and after. The starting states build on each other: policies
 * are added to the database, which is added to one data node.
 */
#include "meta/store/testing/handlers.h"

#include "meta/internal/meta.pb.h"

namespace korvand::meta::store::testing {

void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MachineFixture machine(c.autoCreate);
    machine.seed(c.before());
    DataPtr before = machine.state();
    // Read after seeding and before the run, since both advance it: the seed takes index 2, the
    // command 3.
    uint64_t index = machine.nextIndex;
    Error err = machine.run(c.command);
    EXPECT_EQ(err.str(), c.error);
    DataPtr after = machine.state();
    EXPECT_EQ(after->Index, index);
    EXPECT_EQ(after->Term, machine.term);
    // A refused command also publishes a new state object, because the index must move on.
    EXPECT_NE(before.get(), after.get());
    if (!c.error.empty()) {
      EXPECT_EQ(contentOf(*after), contentOf(*before));
    }
    c.after(*after);
  }
}

Data empty() { return Data{}; }

Data withDatabase() {
  Data d = withDataNodes(1);
  EXPECT_FALSE(d.base().CreateDatabase("db"));
  return d;
}

Data withPolicies() {
  Data d = withDatabase();
  sm::RetentionPolicyInfo autogen{"autogen", 1, 0, 7 * kDay, {}, {}};
  sm::RetentionPolicyInfo rp1{"rp1", 1, kDay, kHour, {}, {}};
  EXPECT_FALSE(d.base().CreateRetentionPolicy("db", &autogen, true));
  EXPECT_FALSE(d.base().CreateRetentionPolicy("db", &rp1, false));
  return d;
}

std::string specBytes(std::string name, std::optional<int64_t> replicaN, std::optional<sm::Nanos> duration,
                      sm::Nanos shardGroupDuration) {
  sm::RetentionPolicySpec spec{std::move(name), replicaN, duration, shardGroupDuration};
  return spec.MarshalBinary().value();
}

std::string createDatabase(const std::string& name, std::string spec) {
  pinternal::CreateDatabaseCommand p;
  p.set_name(name);
  // An empty spec leaves the field unset instead of sending it with no bytes.
  if (!spec.empty()) p.set_retentionpolicy(spec);
  return command(CommandType::CreateDatabaseCommand, p);
}

std::string createPolicy(const std::string& spec, bool makeDefault, const std::string& db) {
  pinternal::CreateRetentionPolicyCommand p;
  p.set_database(db);
  p.set_retentionpolicy(spec);
  p.set_makedefault(makeDefault);
  return command(CommandType::CreateRetentionPolicyCommand, p);
}

const sm::RetentionPolicyInfo& policy(const Data& d, const std::string& name, const std::string& db) {
  // Static, so the returned reference stays valid after a failure, which does not stop the test.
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

}  // namespace korvand::meta::store::testing
