/*
 * Checks how Raft settings are overridden from environment variables, first with the loader alone
 * and then through RaftState::open. The loader tests hand a map-backed lookup to
 * loadConfigEnvOverrides and look at the RaftSettings it changed or the error it returned, so they
 * leave the process environment alone. The fixture at the end needs real variables, since open
 * reads them with getenv: its tests set them before openWith opens and closes a node, and TearDown
 * removes them again.
 */
#include <stdlib.h>

#include <map>

#include <gtest/gtest.h>

#include "meta/consensus/settings_env.h"
#include "meta/consensus/state.h"
#include "meta/consensus/testing/key_value_machine.h"
#include "pkg/iopool/iopool.h"
#include "tests/support/scratch_dir.h"

namespace korvand::meta::consensus {
namespace {

using namespace std::chrono_literals;

struct FakeEnv {
  std::map<std::string, std::string> vars;
  GetEnv get() const {
    // The lambda keeps a pointer to this FakeEnv and returns pointers into the strings of `vars`,
    // so the object must outlive the lookup and an entry must not change while its text is in use.
    // A missing name gives null, as getenv does, which differs from a variable set to "".
    return [this](const char* name) -> const char* {
      auto it = vars.find(name);
      return it == vars.end() ? nullptr : it->second.c_str();
    };
  }
};

// Compares field by field: a setting added to RaftSettings must be added here too, or a change to
// it goes unnoticed.
bool sameSettings(const RaftSettings& a, const RaftSettings& b) {
  return a.heartbeatTimeout == b.heartbeatTimeout && a.electionTimeout == b.electionTimeout &&
         a.commitTimeout == b.commitTimeout && a.maxAppendEntries == b.maxAppendEntries &&
         a.shutdownOnRemove == b.shutdownOnRemove && a.disableBootstrapAfterElect == b.disableBootstrapAfterElect &&
         a.trailingLogs == b.trailingLogs && a.snapshotInterval == b.snapshotInterval &&
         a.snapshotThreshold == b.snapshotThreshold && a.enableSingleNode == b.enableSingleNode &&
         a.leaderLeaseTimeout == b.leaderLeaseTimeout && a.startAsLeader == b.startAsLeader;
}

// In a run of capitals the last one starts the next word when lower case follows, so "HTTPAddr"
// gives "HTTP" and "Addr". Digits and punctuation form words of their own. The byte 0xff cannot
// occur in UTF-8, and a name holding it stays in one piece.
TEST(RaftSettings, SplitWords) {
  struct Case {
    std::string name;
    std::vector<std::string> words;
  } cases[] = {
      {"HeartbeatTimeout", {"Heartbeat", "Timeout"}},
      {"MaxAppendEntries", {"Max", "Append", "Entries"}},
      {"HTTPAddr", {"HTTP", "Addr"}},
      {"EnableSingleNode", {"Enable", "Single", "Node"}},
      {"lowerCase", {"lower", "Case"}},
      {"Bind2Addr", {"Bind", "2", "Addr"}},
      {"a-b", {"a", "-", "b"}},
      {"", {}},
      {"Bad\xffName", {"Bad\xffName"}},
  };
  for (const Case& c : cases) EXPECT_EQ(splitWords(c.name), c.words) << c.name;
}

// The names are spelled out instead of being built from the words, so a change in splitting that
// would rename a variable fails here.
TEST(RaftSettings, VariableNames) {
  std::pair<const char*, const char*> cases[] = {
      {"HeartbeatTimeout", "ZOZORUVU_RAFT_HEARTBEAT_TIMEOUT"},
      {"ElectionTimeout", "ZOZORUVU_RAFT_ELECTION_TIMEOUT"},
      {"CommitTimeout", "ZOZORUVU_RAFT_COMMIT_TIMEOUT"},
      {"MaxAppendEntries", "ZOZORUVU_RAFT_MAX_APPEND_ENTRIES"},
      {"ShutdownOnRemove", "ZOZORUVU_RAFT_SHUTDOWN_ON_REMOVE"},
      {"DisableBootstrapAfterElect", "ZOZORUVU_RAFT_DISABLE_BOOTSTRAP_AFTER_ELECT"},
      {"TrailingLogs", "ZOZORUVU_RAFT_TRAILING_LOGS"},
      {"SnapshotInterval", "ZOZORUVU_RAFT_SNAPSHOT_INTERVAL"},
      {"SnapshotThreshold", "ZOZORUVU_RAFT_SNAPSHOT_THRESHOLD"},
      {"EnableSingleNode", "ZOZORUVU_RAFT_ENABLE_SINGLE_NODE"},
      {"LeaderLeaseTimeout", "ZOZORUVU_RAFT_LEADER_LEASE_TIMEOUT"},
      {"StartAsLeader", "ZOZORUVU_RAFT_START_AS_LEADER"},
  };
  for (auto [setting, variable] : cases) EXPECT_EQ(raftEnvName(setting), variable);
}

TEST(RaftSettings, NothingSetKeepsTheTable) {
  RaftSettings s;
  FakeEnv env;
  env.vars["ZOZORUVU_RAFT_HEARTBEAT_TIMEOUT"] = "";  // empty changes nothing
  ASSERT_FALSE(loadConfigEnvOverrides(s, env.get()));
  EXPECT_TRUE(sameSettings(s, RaftSettings{}));
  // The comparison above would follow a changed default; these literals pin the defaults
  // themselves.
  EXPECT_EQ(s.heartbeatTimeout, 1s);
  EXPECT_EQ(s.electionTimeout, 1s);
  EXPECT_EQ(s.commitTimeout, 50ms);
  EXPECT_EQ(s.maxAppendEntries, 64);
  EXPECT_FALSE(s.shutdownOnRemove);
  EXPECT_TRUE(s.disableBootstrapAfterElect);
  EXPECT_EQ(s.trailingLogs, 1u);
  EXPECT_EQ(s.snapshotInterval, 120s);
  EXPECT_EQ(s.snapshotThreshold, 1u);
  EXPECT_FALSE(s.enableSingleNode);
  EXPECT_EQ(s.leaderLeaseTimeout, 500ms);
  EXPECT_FALSE(s.startAsLeader);
}

TEST(RaftSettings, ValuesParseByKind) {
  FakeEnv env;
  env.vars = {
      {"ZOZORUVU_RAFT_HEARTBEAT_TIMEOUT", "2s"},     {"ZOZORUVU_RAFT_ELECTION_TIMEOUT", "1h30m"},
      {"ZOZORUVU_RAFT_COMMIT_TIMEOUT", "1.5ms"},     {"ZOZORUVU_RAFT_MAX_APPEND_ENTRIES", "0x10"},
      {"ZOZORUVU_RAFT_SHUTDOWN_ON_REMOVE", "T"},     {"ZOZORUVU_RAFT_DISABLE_BOOTSTRAP_AFTER_ELECT", "False"},
      {"ZOZORUVU_RAFT_TRAILING_LOGS", "0b11"},       {"ZOZORUVU_RAFT_SNAPSHOT_INTERVAL", "-5m"},
      {"ZOZORUVU_RAFT_SNAPSHOT_THRESHOLD", "1_000"}, {"ZOZORUVU_RAFT_ENABLE_SINGLE_NODE", "1"},
      {"ZOZORUVU_RAFT_LEADER_LEASE_TIMEOUT", "300µs"}, {"ZOZORUVU_RAFT_START_AS_LEADER", "true"},
  };
  RaftSettings s;
  ASSERT_FALSE(loadConfigEnvOverrides(s, env.get()));
  EXPECT_EQ(s.heartbeatTimeout, 2s);
  // 1h30m is 60 + 30 minutes; below, 1.5ms is 1500us, so fractions of a unit survive.
  EXPECT_EQ(s.electionTimeout, 90min);
  EXPECT_EQ(s.commitTimeout, 1500us);
  EXPECT_EQ(s.maxAppendEntries, 16);
  EXPECT_TRUE(s.shutdownOnRemove);
  EXPECT_FALSE(s.disableBootstrapAfterElect);
  EXPECT_EQ(s.trailingLogs, 3u);
  // A negative duration is accepted by the loader as it stands.
  EXPECT_EQ(s.snapshotInterval, -5min);
  EXPECT_EQ(s.snapshotThreshold, 1000u);
  EXPECT_TRUE(s.enableSingleNode);
  EXPECT_EQ(s.leaderLeaseTimeout, 300us);
  EXPECT_TRUE(s.startAsLeader);

  // A bare leading zero means octal, so "010" is 8. `s` still holds 16 from the first load, so the
  // 8 must come from this one.
  env.vars = {{"ZOZORUVU_RAFT_MAX_APPEND_ENTRIES", "010"}};
  ASSERT_FALSE(loadConfigEnvOverrides(s, env.get()));
  EXPECT_EQ(s.maxAppendEntries, 8);
}

// Each value fails for its own kind: "2" lacks a unit, "-1" has a sign an unsigned setting cannot
// take, 9223372036854775808 is 2^63, one above the largest int64, and "yes" is no accepted bool.
TEST(RaftSettings, BadValuesStopWithTheirMessage) {
  struct Case {
    const char* variable;
    const char* value;
    const char* message;
  } cases[] = {
      {"ZOZORUVU_RAFT_HEARTBEAT_TIMEOUT", "2",
       "failed to apply ZOZORUVU_RAFT_HEARTBEAT_TIMEOUT to HeartbeatTimeout using type Duration and value '2'"},
      {"ZOZORUVU_RAFT_TRAILING_LOGS", "-1",
       "failed to apply ZOZORUVU_RAFT_TRAILING_LOGS to TrailingLogs using type uint64 and value '-1'"},
      {"ZOZORUVU_RAFT_MAX_APPEND_ENTRIES", "9223372036854775808",
       "failed to apply ZOZORUVU_RAFT_MAX_APPEND_ENTRIES to MaxAppendEntries using type int and value "
       "'9223372036854775808'"},
      {"ZOZORUVU_RAFT_ENABLE_SINGLE_NODE", "yes",
       "failed to apply ZOZORUVU_RAFT_ENABLE_SINGLE_NODE to EnableSingleNode using type bool and value 'yes'"},
  };
  for (const Case& c : cases) {
    FakeEnv env;
    env.vars = {{c.variable, c.value}};
    RaftSettings s;
    EXPECT_EQ(loadConfigEnvOverrides(s, env.get()).str(), c.message);
  }
  // The first bad value stops the overrides: later settings stay.
  FakeEnv env;
  // The map sorts ELECTION before HEARTBEAT, yet the election timeout keeps its default of 1s: the
  // loader goes by its own order of settings, not by that of the environment.
  env.vars = {{"ZOZORUVU_RAFT_HEARTBEAT_TIMEOUT", "2"}, {"ZOZORUVU_RAFT_ELECTION_TIMEOUT", "3s"}};
  RaftSettings s;
  EXPECT_TRUE(loadConfigEnvOverrides(s, env.get()));
  EXPECT_EQ(s.electionTimeout, 1s);
}

// Open reads the process environment.
class RaftSettingsOpen : public ::testing::Test {
 protected:
  // The variables belong to the whole process and would reach later tests. TearDown also runs
  // after a failed ASSERT, which a cleanup at the end of a test body would not.
  void TearDown() override {
    unsetenv("ZOZORUVU_RAFT_HEARTBEAT_TIMEOUT");
    unsetenv("ZOZORUVU_RAFT_ENABLE_SINGLE_NODE");
  }
  // Opens a node on `dir`, closes it and returns its address, or the error of open. `out` receives
  // the settings even when open fails.
  Result<std::string> openWith(bool single, testsupport::ScratchDir& dir, RaftSettings* out = nullptr) {
    // Port 0 lets the system choose a free port, so the node's address has to be read back from
    // the listener.
    auto listener = TcpRaftListener::listen(pool.executor(), "127.0.0.1:0");
    RaftStateConfig config;
    config.dir = dir / "meta";
    config.addr = (*listener)->address();
    config.singleServer = single;
    config.network = pool.executor();
    RaftState raft(config);
    testing::KeyValueMachine fsm;
    // The error is held back until the settings are copied and everything is closed, so both
    // outcomes take the same path.
    Error err = raft.open(fsm, *listener);
    if (out) *out = raft.settings();
    // The node keeps a pointer to `fsm`, which is declared after `raft` and so destroyed before
    // it: close has to end that use here, not in the destructor. After a failed open it does
    // nothing.
    raft.close();
    (*listener)->close();
    if (err) return fail(err);
    return config.addr;
  }
  // One network thread. As a member of the fixture it outlives the node and the listener that
  // openWith runs on it.
  iopool::IoPool pool{1};
};

// Open applies the overrides before it creates the directory or starts a thread, and returns the
// loader's error without a prefix, so the whole message can be compared.
TEST_F(RaftSettingsOpen, BadOverrideFailsOpen) {
  testsupport::ScratchDir dir;
  setenv("ZOZORUVU_RAFT_HEARTBEAT_TIMEOUT", "2", 1);
  auto opened = openWith(true, dir);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().str(),
            "failed to apply ZOZORUVU_RAFT_HEARTBEAT_TIMEOUT to HeartbeatTimeout using type Duration and value '2'");
}

// Open loads the environment first and sets enableSingleNode for a single server afterwards, so
// "false" is parsed and then overwritten. The 2s heartbeat shows that the environment was read at
// all.
TEST_F(RaftSettingsOpen, SingleServerWinsOverEnvironment) {
  testsupport::ScratchDir dir;
  setenv("ZOZORUVU_RAFT_ENABLE_SINGLE_NODE", "false", 1);
  setenv("ZOZORUVU_RAFT_HEARTBEAT_TIMEOUT", "2s", 1);
  RaftSettings settings;
  ASSERT_TRUE(openWith(true, dir, &settings));
  EXPECT_TRUE(settings.enableSingleNode);
  EXPECT_EQ(settings.heartbeatTimeout, 2s);
}

}  // namespace
}  // namespace korvand::meta::consensus
