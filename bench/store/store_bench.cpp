// The meta store at 0, 10,000 and 100,000 shard groups (1,000 users, ten
// databases, two shards of two owners per group, four data nodes):
//
// - WritePath: commands per second through the whole write path of a
//   single-server store (encode, Raft commit with LMDB syncing, apply,
//   publish) from 64 writers, beside the Raft layer alone committing 100-byte
//   commands into a trivial state machine from 64 writers on one node. The
//   two take turns in short rounds; the medians and their ratio are printed.
// - StateMachine: entries per second that the state machine applies on its
//   own (clone, change, publish), beside the same Raft-alone commit rate,
//   measured in alternating rounds: the state machine must not be what
//   limits the write path.
// - SnapshotEncode: MB/s of the snapshot encoding from the model, beside the
//   protocol-buffer runtime serialising the same state from messages it
//   already holds (the cluster message and the base message within it),
//   alternating rounds.
//
// - ApplyCost: entries per second that the state machine applies of one
//   command kind (a new database, a new shard group, a new user) on states
//   of 0, 10,000 and 100,000 databases (each with one policy and one shard
//   group) and 10,000 users, the three sizes taking turns round by round;
//   the ratio is the rate at the largest state over the rate at the empty
//   one. A command must cost what it changes, not what the state holds.
//
// The command mix is what a running cluster sends most: a user permission
// change, a shard group asked for again (already there), a retention policy
// asked for again (already there), a database dropped that does not exist.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/peers.h"
#include "meta/consensus/state.h"
#include "meta/consensus/testing/key_value_machine.h"
#include "meta/internal/envelope.h"
#include "meta/internal/meta.pb.h"
#include "meta/store/store.h"
#include "pkg/iopool/iopool.h"
#include "services/meta/internal/meta.pb.h"
#include "tests/support/scratch_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using korvand::Error;
using korvand::testsupport::waitUntil;
using korvand::meta::Data;
using korvand::meta::internal::CommandType;
namespace consensus = korvand::meta::consensus;
namespace sm = korvand::services::meta;
namespace store = korvand::meta::store;

constexpr int kInflight = 64;
constexpr int kRounds = 5;
constexpr auto kRound = 1s;
constexpr int kUsers = 1000;
constexpr int kDatabases = 10;
const korvand::timeutil::Time kStart = korvand::timeutil::Time::fromUnixNanos(1'600'000'000'000'000'000);

Data makeState(int shardGroups) {
  Data d;
  for (int i = 1; i <= 4; ++i) (void)d.CreateDataNode("data" + std::to_string(i) + ":8088");
  for (int db = 0; db < kDatabases; ++db) {
    std::string name = "db" + std::to_string(db);
    (void)d.base().CreateDatabase(name);
    sm::RetentionPolicyInfo rp{"autogen", 2, 0, 7 * sm::kDay, {}, {}};
    (void)d.base().CreateRetentionPolicy(name, &rp, true);
    auto& groups = d.Database(name)->RetentionPolicies[0].ShardGroups;
    for (int g = 0; g < shardGroups / kDatabases; ++g) {
      sm::ShardGroupInfo group;
      group.ID = ++d.MaxShardGroupID;
      group.StartTime = kStart.add(int64_t(g) * 7 * sm::kDay);
      group.EndTime = group.StartTime.add(7 * sm::kDay);
      for (int s = 0; s < 2; ++s) {
        sm::ShardInfo shard{++d.MaxShardID, {}};
        shard.Owners = {{uint64_t(1 + 2 * s)}, {uint64_t(2 + 2 * s)}};
        group.Shards.push_back(std::move(shard));
      }
      groups.push_back(std::move(group));
    }
  }
  for (int u = 0; u < kUsers; ++u) {
    korvand::meta::ScopedPermissions perms;
    perms.Add("db" + std::to_string(u % kDatabases), {korvand::meta::Permission{8}, korvand::meta::Permission{9}});
    (void)d.CreateUser("user" + std::to_string(u), "$2a$10$abcdefghijklmnopqrstuuDYb0h6sbSAr3AvpcRX/9m1JRN0sOtWuC", perms);
  }
  return d;
}

std::string encoded(CommandType type, const google::protobuf::Message& payload) {
  return korvand::meta::internal::encodeCommand(type, std::nullopt, payload).value();
}

// The i-th command of the mix.
std::string mixCommand(uint64_t i) {
  switch (i % 4) {
    case 0: {
      pinternal::AddUserPermissionsCommand p;
      p.set_name("user" + std::to_string(i % kUsers));
      auto* perm = p.add_permissions();
      perm->set_resource("db" + std::to_string(i % kDatabases));
      perm->add_permissions(int32_t(1 + i % 14));
      return encoded(CommandType::AddUserPermissionsCommand, p);
    }
    case 1: {
      pinternal::CreateShardGroupCommand p;
      p.set_database("db" + std::to_string(i % kDatabases));
      p.set_policy("autogen");
      p.set_timestamp(kStart.unixNanos() + sm::kDay);
      return encoded(CommandType::CreateShardGroupCommand, p);
    }
    case 2: {
      sm::RetentionPolicySpec spec{"autogen", 2, 0, 7 * sm::kDay};
      pinternal::CreateRetentionPolicyCommand p;
      p.set_database("db" + std::to_string(i % kDatabases));
      p.set_retentionpolicy(spec.MarshalBinary().value());
      return encoded(CommandType::CreateRetentionPolicyCommand, p);
    }
    default: {
      pinternal::DropDatabaseCommand p;
      p.set_name("absent" + std::to_string(i));
      return encoded(CommandType::DropDatabaseCommand, p);
    }
  }
}

// Calls per second of `op(i)` from `inflight` threads for one round; -1 when
// a call failed.
template <typename Op>
double rate(int inflight, Op op) {
  std::atomic<uint64_t> next{0}, done{0};
  std::atomic<bool> failed{false};
  auto start = Clock::now(), stop = start + kRound;
  std::vector<std::thread> workers;
  for (int w = 0; w < inflight; ++w) {
    workers.emplace_back([&] {
      while (Clock::now() < stop && !failed) {
        if (!op(next++)) failed = true;
        ++done;
      }
    });
  }
  for (auto& t : workers) t.join();
  if (failed) return -1;
  return double(done) / std::chrono::duration<double>(Clock::now() - start).count();
}

// A single-node Raft layer with a trivial state machine: the rate the
// consensus alone allows.
struct RaftAlone {
  korvand::iopool::IoPool pool{2};
  korvand::testsupport::ScratchDir dir;
  std::shared_ptr<consensus::TcpRaftListener> listener;
  consensus::testing::KeyValueMachine fsm;
  std::unique_ptr<consensus::RaftState> raft;

  RaftAlone() {
    listener = *consensus::TcpRaftListener::listen(pool.executor(), "127.0.0.1:0");
    consensus::RaftStateConfig config;
    config.dir = dir / "raft";
    config.addr = listener->address();
    config.singleServer = true;
    config.applyEnvironment = false;
    config.network = pool.executor();
    raft = std::make_unique<consensus::RaftState>(config);
    if (raft->open(fsm, listener)) std::abort();
    waitUntil([&] { return raft->isLeader(); }, 10s);
  }
  ~RaftAlone() {
    raft->close();
    listener->close();
  }
  bool apply(uint64_t i) {
    static const std::string value(100 - 13, 'v');
    char key[16];
    std::snprintf(key, sizeof key, "k%07llu", static_cast<unsigned long long>(i % 100000));
    return !raft->apply(std::string("set ") + key + " " + value);
  }
};

// A single-server store holding `state`.
struct StoreNode {
  korvand::iopool::IoPool pool{2};
  korvand::testsupport::ScratchDir dir;
  std::shared_ptr<consensus::TcpRaftListener> listener;
  std::unique_ptr<store::Store> s;

  explicit StoreNode(const Data& state) {
    listener = *consensus::TcpRaftListener::listen(pool.executor(), "127.0.0.1:0");
    korvand::meta::Config config = korvand::meta::NewConfig();
    config.Meta->Dir = dir / "meta";
    config.Meta->SingleServer = true;
    s = std::make_unique<store::Store>(config, "http:8091", listener->address(), nullptr);
    s->setNetwork(pool.executor());
    s->setRaftEnvironment(false);
    Data seeded = state.Clone();
    seeded.Index = 1;
    if (s->fsm().restore(seeded.MarshalBinary().value())) std::abort();
    if (Error err = s->open(listener)) {
      std::fprintf(stderr, "open: %s\n", err.str().c_str());
      std::abort();
    }
  }
  ~StoreNode() {
    (void)s->close();
    listener->close();
  }
};

void BM_WritePath(benchmark::State& state) {
  Data data = makeState(int(state.range(0)));
  StoreNode node(data);
  RaftAlone raft;
  std::vector<std::string> commands;
  for (uint64_t i = 0; i < 4096; ++i) commands.push_back(mixCommand(i));
  for (auto _ : state) {
    std::vector<double> ours, alone;
    for (int round = 0; round < kRounds; ++round) {
      auto runOurs = [&] {
        ours.push_back(rate(kInflight, [&](uint64_t i) {
          Error err = node.s->apply(commands[i % commands.size()]);
          return !err || (!err.is(consensus::ErrNotLeader) && !err.is(korvand::meta::ErrStoreNotOpen));
        }));
      };
      auto runAlone = [&] { alone.push_back(rate(kInflight, [&](uint64_t i) { return raft.apply(i); })); };
      if (round % 2) {
        runOurs();
        runAlone();
      } else {
        runAlone();
        runOurs();
      }
    }
    double o = korvand::bench::median(ours), a = korvand::bench::median(alone);
    if (o <= 0 || a <= 0) {
      state.SkipWithError("requests failed");
      return;
    }
    state.counters["store_per_s"] = o;
    state.counters["raft_alone_per_s"] = a;
    state.counters["ratio"] = o / a;
  }
}
BENCHMARK(BM_WritePath)->Arg(0)->Arg(10000)->Arg(100000)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_StateMachine(benchmark::State& state) {
  Data data = makeState(int(state.range(0)));
  korvand::meta::Config config = korvand::meta::NewConfig();
  store::Store machine(config, "http:8091", "raft:8089", nullptr);
  if (machine.fsm().restore(data.MarshalBinary().value())) std::abort();
  RaftAlone raft;
  std::vector<std::string> commands;
  for (uint64_t i = 0; i < 4096; ++i) commands.push_back(mixCommand(i));
  uint64_t index = 2;
  for (auto _ : state) {
    std::vector<double> ours, alone;
    for (int round = 0; round < kRounds; ++round) {
      alone.push_back(rate(kInflight, [&](uint64_t i) { return raft.apply(i); }));
      // Raft calls the state machine from one thread.
      ours.push_back(rate(1, [&](uint64_t i) {
        (void)machine.fsm().apply(1, index++, commands[i % commands.size()]);
        return true;
      }));
    }
    double o = korvand::bench::median(ours), a = korvand::bench::median(alone);
    state.counters["state_machine_per_s"] = o;
    state.counters["raft_alone_per_s"] = a;
    state.counters["ratio"] = o / a;
  }
}
BENCHMARK(BM_StateMachine)->Arg(0)->Arg(10000)->Arg(100000)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// ---- ApplyCost ----

constexpr int kCostUsers = 10000;
constexpr int kTargets = 64;       // databases the shard-group commands write into
constexpr int kCostApplies = 4000;  // per round, each on a fresh copy of the state

// `databases` databases with a policy and one shard group each, the
// shard-group targets and 10,000 users over four data nodes.
Data makeLargeState(int databases) {
  Data d;
  for (int i = 1; i <= 4; ++i) (void)d.CreateDataNode("data" + std::to_string(i) + ":8088");
  auto addDatabase = [&](const std::string& name, int groups) {
    (void)d.base().CreateDatabase(name);
    sm::RetentionPolicyInfo rp{"autogen", 2, 0, 7 * sm::kDay, {}, {}};
    (void)d.base().CreateRetentionPolicy(name, &rp, true);
    for (int g = 0; g < groups; ++g) {
      (void)d.CreateShardGroup(name, "autogen", kStart.add(int64_t(g) * 7 * sm::kDay), false);
    }
  };
  for (int i = 0; i < kTargets; ++i) addDatabase("target" + std::to_string(i), 0);
  for (int i = 0; i < databases; ++i) addDatabase("db" + std::to_string(i), 1);
  for (int u = 0; u < kCostUsers; ++u) {
    korvand::meta::ScopedPermissions perms;
    perms.Add("db" + std::to_string(u % std::max(databases, 1)), {korvand::meta::Permission{8}});
    (void)d.CreateUser("user" + std::to_string(u), "$2a$10$abcdefghijklmnopqrstuuDYb0h6sbSAr3AvpcRX/9m1JRN0sOtWuC", perms);
  }
  return d;
}

// The i-th command of one kind; each changes the state.
std::string costCommand(int kind, uint64_t i) {
  switch (kind) {
    case 0: {
      pinternal::CreateDatabaseCommand p;
      p.set_name("new" + std::to_string(i));
      return encoded(CommandType::CreateDatabaseCommand, p);
    }
    case 1: {
      pinternal::CreateShardGroupCommand p;
      p.set_database("target" + std::to_string(i % kTargets));
      p.set_policy("autogen");
      p.set_timestamp(kStart.add(int64_t(i / kTargets) * 7 * sm::kDay).unixNanos());
      return encoded(CommandType::CreateShardGroupCommand, p);
    }
    default: {
      pinternal::CreateUserCommand p;
      p.set_name("newuser" + std::to_string(i));
      p.set_hash("$2a$10$abcdefghijklmnopqrstuuDYb0h6sbSAr3AvpcRX/9m1JRN0sOtWuC");
      return encoded(CommandType::CreateUserCommand, p);
    }
  }
}

void BM_ApplyCost(benchmark::State& state) {
  const int kind = int(state.range(0));
  const int sizes[] = {0, 10000, 100000};
  korvand::meta::Config config = korvand::meta::NewConfig();
  std::vector<std::string> snapshots;
  std::vector<std::unique_ptr<store::Store>> machines;
  for (int size : sizes) {
    snapshots.push_back(makeLargeState(size).MarshalBinary().value());
    machines.push_back(std::make_unique<store::Store>(config, "http:8091", "raft:8089", nullptr));
  }
  std::vector<std::string> commands;
  for (uint64_t i = 0; i < kCostApplies; ++i) commands.push_back(costCommand(kind, i));
  for (auto _ : state) {
    std::vector<std::vector<double>> rates(std::size(sizes));
    for (int round = 0; round < kRounds; ++round) {
      for (size_t s = 0; s < std::size(sizes); ++s) {
        store::Store& machine = *machines[s];
        if (machine.fsm().restore(snapshots[s])) std::abort();
        auto start = Clock::now();
        for (uint64_t i = 0; i < kCostApplies; ++i) {
          if (machine.fsm().apply(1, 2 + i, commands[i])) std::abort();
        }
        rates[s].push_back(kCostApplies / std::chrono::duration<double>(Clock::now() - start).count());
      }
    }
    double empty = korvand::bench::median(rates[0]);
    state.counters["per_s_at_0"] = empty;
    state.counters["per_s_at_10k"] = korvand::bench::median(rates[1]);
    state.counters["per_s_at_100k"] = korvand::bench::median(rates[2]);
    state.counters["ratio_100k_to_0"] = korvand::bench::median(rates[2]) / empty;
  }
}
BENCHMARK(BM_ApplyCost)
    ->ArgName("CreateDatabase_ShardGroup_User")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

void BM_SnapshotEncode(benchmark::State& state) {
  Data data = makeState(int(state.range(0)));
  std::string bytes = data.MarshalBinary().value();
  // The runtime's side holds the state as parsed messages already.
  pinternal::ClusterData cluster;
  ::meta::Data base;
  if (!cluster.ParseFromString(bytes) || !base.ParseFromString(cluster.data())) std::abort();
  for (auto _ : state) {
    std::vector<double> ours, runtime;
    for (int round = 0; round < kRounds; ++round) {
      ours.push_back(rate(1, [&](uint64_t) { return data.MarshalBinary().has_value(); }) * double(bytes.size()) / 1e6);
      runtime.push_back(rate(1, [&](uint64_t) {
                          std::string inner, outer;
                          base.SerializeToString(&inner);
                          cluster.SerializeToString(&outer);
                          return inner.size() + outer.size() > 0;
                        }) *
                        double(bytes.size()) / 1e6);
    }
    double o = korvand::bench::median(ours), r = korvand::bench::median(runtime);
    state.counters["encode_MB_per_s"] = o;
    state.counters["runtime_MB_per_s"] = r;
    state.counters["ratio"] = o / r;
    state.counters["snapshot_MB"] = double(bytes.size()) / 1e6;
  }
}
BENCHMARK(BM_SnapshotEncode)->Arg(10000)->Arg(100000)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
